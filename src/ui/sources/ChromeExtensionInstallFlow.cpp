/*
 * Runs one coroutine that stages the extension folder, asks whether to install the connector,
 * installs it, offers a retry for browsers whose folders could not be written, and ends by showing
 * instructions. The task holds a weak pointer to the flow and locks it again after each wait, so
 * it stops quietly once the flow is gone. A staging failure ends in an alert and a refusal ends
 * the run. On the other paths, a ConnectorOutcome gathers what was found, served and failed, and
 * the instruction text is chosen from those three lists.
 */
#include "ui/sources/ChromeExtensionInstallFlow.h"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/Pasteboard.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/clips/ChromeExtensionStager.h"

namespace quorvel {

namespace {

// The enumerators follow the order of the button labels in the matching alert, since the answer is
// compared as a button index: installConnector is 0, as "Install Connector" comes first.
// Reordering the labels means reordering these.
enum ConfirmationButton : std::size_t { installConnector, cancelConfirmation };
enum GrantButton : std::size_t { grantAccess, skipGrant };

// "A", "A or B", "A, B or C" with the last separator given.
std::string joinedNames(const std::vector<std::string>& names, std::string_view last) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The caller's last separator brings its own spaces, as in " or ". With two names it is the
    // one separator used; with one name none is added.
    if (i > 0) joined += i + 1 == names.size() ? std::string(last) : std::string(", ");
    joined += names[i];
  }
  return joined;
}

}  // namespace

// ---- The panel's texts -----------------------------------------------------------------------------

std::string ChromeExtensionInstructionsPanel::chipTitle(const std::filesystem::path& stagedURL) {
  // A trailing slash would make filename() empty, so "/a/ChromeExtension/" is trimmed first and
  // gives "ChromeExtension". A bare "/" is kept by the length test, has no file name, and falls
  // back to the default title, as an empty path does.
  std::string path = stagedURL.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string(kChipDefaultTitle) : name;
}

std::string ChromeExtensionInstructionsPanel::chipTooltip(const std::filesystem::path& stagedURL) {
  return "Drag " + stagedURL.string() + " onto chrome://extensions with Developer Mode enabled.";
}

// ---- The flow ------------------------------------------------------------------------------------------

std::shared_ptr<ChromeExtensionInstallFlow> ChromeExtensionInstallFlow::make(Services services) {
  // The flow has to be owned by a shared_ptr: run and runFlow pass weak_from_this to the task, and
  // without a shared owner that pointer is empty and the task ends at its first lock.
  return std::shared_ptr<ChromeExtensionInstallFlow>(new ChromeExtensionInstallFlow(std::move(services)));
}

ChromeExtensionInstallFlow::ChromeExtensionInstallFlow(Services services) : services_(std::move(services)) {}

// Starts the task on the main queue and hands back nothing; runFlow is the same task for a
// coroutine that wants to wait for its end.
void ChromeExtensionInstallFlow::run(std::string trigger) {
  platform::coSpawn(services_.mainQueue->executor(), runTask(weak_from_this(), std::move(trigger)));
}

asio::awaitable<void> ChromeExtensionInstallFlow::runFlow(std::string trigger) {
  auto flow = runTask(weak_from_this(), std::move(trigger));
  co_await std::move(flow);
}

asio::awaitable<void> ChromeExtensionInstallFlow::runTask(std::weak_ptr<ChromeExtensionInstallFlow> weak,
                                                          std::string trigger) {
  // The stager pointer is copied out under a short lock, so staging does not keep the flow alive.
  // The stager itself must therefore outlive the staging, even if the flow does not.
  ChromeExtensionStager* stager = nullptr;
  if (const std::shared_ptr<ChromeExtensionInstallFlow> self = weak.lock())
    stager = self->services_.stager;
  else
    co_return;
  // The copying runs on the stager's background executor; this task waits on the main queue.
  std::filesystem::path stagedURL;
  // Holds a value when staging threw, whatever the exception's type; stagedURL is used further
  // down only when this is empty.
  std::optional<std::string> failure;
  try {
    auto staging = stager->stageOrRefreshFromBundleAsync(std::move(trigger));
    stagedURL = co_await std::move(staging);
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  // Ends the run before the user is asked anything, so the installer is not called unless a folder
  // has been staged.
  if (failure) {
    if (const std::shared_ptr<ChromeExtensionInstallFlow> self = weak.lock()) self->showError(*failure);
    co_return;
  }

  BrowserScopeChoice choice;
  // This strong reference lasts through the wait, because the question runs as a member coroutine
  // of the flow. It is released at the end of the block, hence the fresh lock below.
  if (const std::shared_ptr<ChromeExtensionInstallFlow> self = weak.lock()) {
    auto confirming = self->confirmConnectorInstall();
    choice = co_await std::move(confirming);
  } else {
    co_return;
  }
  // Cancelling leaves the staged folder in place and the clipboard and panel untouched. Continuing
  // without a connector goes on to the instructions.
  if (choice.kind == BrowserScopeChoice::Kind::cancel) co_return;

  std::shared_ptr<ChromeExtensionInstallFlow> self = weak.lock();
  if (!self) co_return;
  // Served and failed start empty and stay so when no connector is installed, in which case the
  // browser list is empty too and the text says that no browser was found.
  ConnectorOutcome outcome{choice.browsers, {}, {}};
  if (choice.kind == BrowserScopeChoice::Kind::install) {
    const InstallReport report =
        self->services_.installer->installOrUpdateHost(false, true, InstallScope::allInstalled());
    outcome.served = report.servedTargets;
    outcome.failed = report.failedTargets;
    if (report.needsPermissionPrompt()) {
      auto prompting = self->promptForFailedBrowserGrants(report.failedTargets);
      // The strong reference is dropped before waiting, so an open prompt does not hold the flow;
      // the lock after the wait finds out whether it still exists.
      self.reset();
      const std::optional<InstallReport> retried = co_await std::move(prompting);
      self = weak.lock();
      if (!self) co_return;
      // The retry covered the failed browsers alone: what it served joins the rest, what still
      // failed is all that failed.
      if (retried) {
        // If the first pass served A and failed B and C, and the retry served B alone, served
        // becomes A, B and failed becomes C. If the user skipped the prompt there is no report,
        // and B and C stay listed as failed.
        outcome.served.insert(outcome.served.end(), retried->servedTargets.begin(),
                              retried->servedTargets.end());
        outcome.failed = retried->failedTargets;
      }
    }
  }
  self->showInstallInstructions(stagedURL, outcome);
}

void ChromeExtensionInstallFlow::showError(const std::string& reason) {
  // The stager's errors carry no recovery suggestion: their description is what tells the user
  // what went wrong.
  LogError("ChromeExtensionInstallFlow: staging the extension failed: " + reason, LogCategory::sources);
  services_.alerts->present(Alert{Alert::Style::warning, std::string(kStagingFailedTitle), reason, {"OK"}});
}

std::string ChromeExtensionInstallFlow::browserListText(const std::vector<InstalledBrowserTarget>& browsers) {
  std::string list;
  for (const InstalledBrowserTarget& browser : browsers) {
    if (!list.empty()) list += '\n';
    list += browser.name;
    if (browser.isDefaultBrowser) list += " (default)";
  }
  return list;
}

asio::awaitable<ChromeExtensionInstallFlow::BrowserScopeChoice>
ChromeExtensionInstallFlow::confirmConnectorInstall() {
  // One snapshot of the browsers serves both the list shown to the user and the choice returned,
  // so the later text speaks of the same browsers.
  const std::vector<InstalledBrowserTarget> browsers = services_.installer->installedBrowserTargetsForUI();
  if (browsers.empty()) {
    auto telling = presentAwaitingChoice(*services_.alerts, Alert{Alert::Style::informational,
                                                                  std::string(kNoBrowserTitle),
                                                                  std::string(kNoBrowserText),
                                                                  {"Continue"}});
    // The answer is dropped because the alert has a single button.
    co_await std::move(telling);
    co_return BrowserScopeChoice{BrowserScopeChoice::Kind::continueWithoutConnector, {}};
  }
  auto asking = presentAwaitingChoice(*services_.alerts,
                                      Alert{Alert::Style::informational,
                                            "Install Browser Connector",
                                            connectorConfirmationInformativeText(browserListText(browsers)),
                                            {"Install Connector", "Cancel"}});
  const std::size_t answer = co_await std::move(asking);
  // An answer other than the first button counts as cancel, so the installer runs on an explicit
  // yes.
  co_return BrowserScopeChoice{
      answer == installConnector ? BrowserScopeChoice::Kind::install : BrowserScopeChoice::Kind::cancel,
      browsers};
}

std::string ChromeExtensionInstallFlow::connectorConfirmationInformativeText(std::string_view browserList) {
  return "tessaro will install the connector helper (native-messaging manifest) for all detected supported "
         "browsers listed below.\n\ntessaro writes into other apps\u2019 folders only to install or update "
         "its connector file in the detected browsers\u2019 configuration folders.\n\nThe connector setup "
         "itself grants tessaro no access to browser content. You still choose whether to load the extension "
         "in each browser.\n\nDetected browsers:\n" +
         std::string(browserList);
}

asio::awaitable<std::optional<InstallReport>> ChromeExtensionInstallFlow::promptForFailedBrowserGrants(
    std::vector<std::string> failedNames) {
  if (failedNames.empty()) co_return std::nullopt;
  std::string names;
  for (const std::string& name : failedNames) {
    if (!names.empty()) names += '\n';
    names += name;
  }
  // The weak pointer and the installer are copied into locals before the wait, because the caller
  // has released its own reference and the flow may be destroyed while the alert is open. Nothing
  // after the wait may use a member.
  std::weak_ptr<ChromeExtensionInstallFlow> weak = weak_from_this();
  ChromeHostInstaller* installer = services_.installer;
  auto asking = presentAwaitingChoice(
      *services_.alerts,
      Alert{Alert::Style::warning,
            "Browser Folder Access Required",
            "tessaro could not write connector manifests directly for these browsers:\n\n" + names +
                "\n\ntessaro will ask you to grant access to each listed NativeMessagingHosts folder.",
            {"Grant Access", "Skip"}});
  const std::size_t answer = co_await std::move(asking);
  // Nothing is written if the flow went away during the prompt, even when access was granted. The
  // caller treats the empty result as no retry.
  if (answer != grantAccess || weak.expired()) co_return std::nullopt;
  // Only the browsers named; the installer asks for each folder it still cannot write.
  co_return installer->installOrUpdateHost(
      true, true, InstallScope::browserNames(std::set<std::string>(failedNames.begin(), failedNames.end())));
}

void ChromeExtensionInstallFlow::showInstallInstructions(const std::filesystem::path& stagedURL,
                                                         const ConnectorOutcome& outcome) {
  std::vector<std::string> served;
  for (const ServedBrowserTarget& browser : outcome.served) served.push_back(browser.name);
  LogInfo("ChromeExtensionInstallFlow: Showing the instructions (browsersFound=" +
              std::to_string(outcome.browsers.size()) +
              " connectorSetUpFor=" + ChromeHostInstaller::logList(served) +
              " connectorNotSetUpFor=" + ChromeHostInstaller::logList(outcome.failed) + ")",
          LogCategory::sources);
  const std::string instructions = installInstructionsText(outcome);
  // Happens before the panel appears, since the instructions tell the user that the page address
  // is already on the clipboard. It replaces what the clipboard held.
  services_.pasteboard->clearAndSetString(std::string(kExtensionsURL));
  // A panel from an earlier run is updated and shown again, so a repeated run does not open a
  // second one.
  if (instructionsPanel_ != nullptr) {
    instructionsPanel_->update(stagedURL, instructions);
    instructionsPanel_->show();
    return;
  }
  if (!services_.makePanel) return;
  std::weak_ptr<ChromeExtensionInstallFlow> weak = weak_from_this();
  // The flow owns the panel, so a strong capture here could keep both alive in a cycle for as long
  // as the panel holds the callback. Clearing the pointer makes the next run ask for a new panel.
  PanelRequest request{stagedURL, instructions, std::string(kExtensionsURL), [weak] {
                         if (const std::shared_ptr<ChromeExtensionInstallFlow> self = weak.lock())
                           self->instructionsPanel_.reset();
                       }};
  instructionsPanel_ = services_.makePanel(std::move(request));
  // The factory may return null; then nothing is shown, and the next run asks it again.
  if (instructionsPanel_ != nullptr) instructionsPanel_->show();
}

std::string ChromeExtensionInstallFlow::installInstructionsText(const ConnectorOutcome& outcome) {
  // The first step names the browsers that were served, else those detected, else a general hint.
  // With Chromium and Brave detected and only Chromium served it reads "1. Open Chromium."; with
  // neither served, "1. Open Chromium or Brave."
  std::vector<std::string> opened;
  for (const ServedBrowserTarget& browser : outcome.served) opened.push_back(browser.name);
  if (opened.empty()) {
    for (const InstalledBrowserTarget& browser : outcome.browsers) opened.push_back(browser.name);
  }
  const std::string openStep = opened.empty()
                                   ? "1. Open your Chromium browser (Chromium, Brave or Google Chrome).\n"
                                   : "1. Open " + joinedNames(opened, " or ") + ".\n";
  const std::string steps =
      openStep +
      "2. Paste chrome://extensions into the address bar.\n"
      "3. Turn on Developer mode, at the top right of that page.\n"
      "4. Click Load unpacked and choose the ChromeExtension folder whose path is shown "
      "below, or drag the folder chip below onto the extensions page.";
  const std::string intro =
      "The extension folder is ready. The browser setup page, chrome://extensions, has been copied to the "
      "clipboard.\n\n";
  const std::string again = "then click the Chrome tile in Settings \u2192 Sources again.";
  // Picks singular or plural wording for the failed folders. It is false for zero failures too,
  // but the sentences built from it are used only when the failed list is not empty.
  const bool oneFailed = outcome.failed.size() == 1;
  const std::string makeWritable =
      std::string(oneFailed ? "Make that folder writable, " : "Make those folders writable, ") + again;

  // Nothing was served, so the text gives a reason and a remedy and returns before the advice on
  // saving pages. The order of the tests matters: named failures come first, then no browser
  // found, and what remains is browsers detected but reported neither as served nor as failed.
  if (outcome.served.empty()) {
    std::string reason;
    std::string remedy;
    if (!outcome.failed.empty()) {
      reason = std::string(oneFailed ? "the NativeMessagingHosts folder of "
                                     : "the NativeMessagingHosts folders of ") +
               joinedNames(outcome.failed, " and ") + " could not be written";
      remedy = makeWritable;
    } else if (outcome.browsers.empty()) {
      reason = "no supported Chromium browser was found";
      remedy = "Install one (such as Chromium, Google Chrome or Brave), " + again;
    } else {
      reason = "tessaro could not write its manifest (its log says why)";
      remedy = "Click the Chrome tile in Settings \u2192 Sources to try again.";
    }
    return intro + "The connector is not set up: " + reason +
           ". Until it is, the extension cannot save pages to tessaro. " + remedy + "\n\n" + steps;
  }

  // At least one browser was served from here on. Failures are added to the success sentence, so
  // serving Chromium and failing Brave reports both, followed by the remedy for Brave's folder.
  std::vector<std::string> places;
  for (const ServedBrowserTarget& browser : outcome.served)
    places.push_back(browser.name + " in " + browser.browserFolder.string());
  std::string status = "The connector is set up for " + joinedNames(places, " and ") + ".";
  if (!outcome.failed.empty()) {
    status += " It could not be set up for " + joinedNames(outcome.failed, " and ") +
              (oneFailed ? ": its NativeMessagingHosts folder could not be written. "
                         : ": their NativeMessagingHosts folders could not be written. ") +
              makeWritable;
  }
  // The ".json" ending is added to kManifestName here, so that constant has to hold the name
  // without its extension.
  return intro + status + "\n\n" + steps +
         "\n\nThen save a page with the tessaro Clipper toolbar button, Ctrl+Shift+Y, or Save to tessaro in "
         "the page's context menu. After a future tessaro update, the app refreshes this folder in the "
         "background. Reload the extension or restart the browser to pick up the new version.\n\n"
         "A browser started with a folder of its own (--user-data-dir) does not find the connector there: "
         "copy " +
         std::string(ChromeHostInstaller::kManifestName) +
         ".json from NativeMessagingHosts in the browser's folder into a NativeMessagingHosts folder inside "
         "its own, then restart it.";
}

}  // namespace quorvel
