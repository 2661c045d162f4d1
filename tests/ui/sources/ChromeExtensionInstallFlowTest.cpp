// The Chromium install flow on a manual main queue over the real stager and host installer, both on
// folders in a temporary folder (the program's resources, the support folder, the browsers'
// configuration folder), with scripted alerts, a scripted folder dialog, the clipboard in memory
// and a panel fake that records what the flow asks of it.
#include "ui/sources/ChromeExtensionInstallFlow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/BuildInfo.h"
#include "core/shell/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Drives the install flow from the Chrome tile to the instructions panel and checks what the user
// sees and what lands on disk. A run stages the extension folder, looks for browsers, asks for
// confirmation, writes the connector manifests, then creates or updates the panel. The fixture
// holds every alert until a test answers it, so run and answer have to alternate. Alerts, panel
// calls and folder requests pile up over a whole test, which is why later runs use higher indexes.
// The last two tests check text functions directly, without the fixture.
constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// Left unset, no browser in the confirmation list is marked as the default.
struct FakeDefaultBrowser : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override { return desktopId; }
  std::optional<std::string> desktopId;
};

// Kept apart from the panels because the flow owns and destroys those, while the tests still need
// to read what was asked of them afterwards.
struct PanelLog {
  std::vector<ChromeExtensionInstallFlow::PanelRequest> created;
  Strings calls;
  Strings updatedTexts;
};

// Holds a reference to the fixture's log, so the log has to outlive the panel. The fixture
// declares the log before the flow, and members are destroyed in reverse order, so the flow goes
// first.
struct FakePanel final : ChromeExtensionInstructionsPanel {
  explicit FakePanel(PanelLog& log) : log(log) {}
  void update(const fs::path& stagedURL, const std::string& instructionsText) override {
    log.calls.push_back("update " + stagedURL.string());
    // Holds texts from later runs only. The first text of a panel arrives in its creation request,
    // so updatedTexts[0] belongs to the second run that reaches the same panel.
    log.updatedTexts.push_back(instructionsText);
  }
  void show() override { log.calls.emplace_back("show"); }
  PanelLog& log;
};

class ChromeExtensionInstallFlowTest : public testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  // Lays out a small installed program under the temporary folder and wires the real stager and
  // installer to it. No browser folder or program is created here, so a test that adds nothing
  // gets the "No Supported Browser Found" path.
  ChromeExtensionInstallFlowTest()
      : searchPath("PATH", (root.path() / "bin").string()),
        dataHome("XDG_DATA_HOME", (root.path() / "data").string()),
        dataDirs("XDG_DATA_DIRS", (root.path() / "share").string()),
        defaults(root.path() / "settings.json"),
        buildInfo(BuildInfo::Values{
            {std::string(BuildInfo::kChromeExtensionIdKey), "__SET_CHROME_EXTENSION_ID__"}}),
        prompt(&main) {
    testing_support::writeTextFile(resources / "ChromeExtension" / "manifest.json", R"({"name": "Clipper"})");
    // The program folder is opt/bin, so the helper lies at opt/libexec/quorvel/QuorvelClipperHost,
    // beside bin. One test removes it to make the manifest itself impossible to produce.
    testing_support::writeTextFile(programFolder.parent_path() / "libexec/quorvel/QuorvelClipperHost",
                                   "#!/bin/sh\n");
    fs::create_directories(support);
    fs::create_directories(config);
    defaults.setString("chromeExtensionIdOverride", kExtensionId);
    ChromeHostInstaller::Options options;
    // The installer gets plain pointers to fixture members. They are declared before it and
    // therefore outlive it.
    options.defaults = &defaults;
    options.buildInfo = &buildInfo;
    options.programDirectoryProvider = [this]() -> std::optional<fs::path> { return programFolder; };
    options.browserConfigurationDirectoryProvider = [this]() -> std::optional<fs::path> { return config; };
    options.defaultBrowser = &defaultBrowser;
    options.folderPrompt = &prompt;
    options.mainQueue = &main;
    installer = std::make_unique<ChromeHostInstaller>(std::move(options));

    ChromeExtensionInstallFlow::Services services;
    services.mainQueue = &main;
    services.alerts = &alerts;
    services.pasteboard = &pasteboard;
    services.stager = &stager;
    services.installer = installer.get();
    // Saving the request keeps the first instructions text and the onClose callback within reach,
    // so a test can later close the panel as a user would.
    services.makePanel = [this](ChromeExtensionInstallFlow::PanelRequest request) {
      panels.created.push_back(std::move(request));
      return std::make_unique<FakePanel>(panels);
    };
    // The flow is shared with launchFlows, while the fixture keeps its own pointer to ask whether
    // a panel is still open.
    flow = ChromeExtensionInstallFlow::make(std::move(services));
    launchFlows =
        std::make_unique<SourceSetupFlows>(SourceSetupFlows::Collaborators{&main, &alerts, {}, {}, flow});
  }

  // The flow from the empty state's Chrome tile, run until it waits for the user or ends.
  void run() {
    // Only starts the flow on the main queue; draining the queue below is what carries it on to
    // its first alert or its end.
    onMain([&] { launchFlows->runChromeExtensionInstallFlow("timeline_empty_state_chrome"); });
    manual.runUntilIdle();
  }
  // Both numbers count from zero. The alert index covers the whole test, not the current run, and
  // the button index follows the alert's buttons: with "Install Connector" and "Cancel", 0
  // installs and 1 cancels. The ASSERT leaves only this helper, so the calling test carries on
  // after a failure.
  void answer(std::size_t alert, std::size_t button) {
    ASSERT_GT(alerts.handlers.size(), alert);
    // Alerts that only inform take no handler.
    if (alerts.handlers[alert]) alerts.handlers[alert](button);
    manual.runUntilIdle();
  }
  // Lists the titles of every alert shown since the test began, in order, so comparing the full
  // list also proves that no extra alert came up.
  Strings titles() const {
    Strings shown;
    for (const Alert& alert : alerts.shown) shown.push_back(alert.title);
    return shown;
  }
  // Takes the browser's folder relative to the configuration folder, such as
  // "BraveSoftware/Brave-Browser". It only builds the path, so it serves for checks that the file
  // is absent too.
  fs::path manifestOf(const std::string& folder) const {
    return config / folder / "NativeMessagingHosts" / "com.tarvin.quorvel.clipper.json";
  }
  fs::path staged() const { return support / "ChromeExtension"; }

  // Has to stay ahead of the members below: their initialisers call root.path(), and members are
  // initialised in declaration order.
  testing_support::TempDir root;
  // Where the browsers a system has are found: empty unless a test puts one there.
  testing_support::ScopedEnvironmentVariable searchPath;
  // Pointed into the temporary folder along with the data directories, so what the developer's own
  // machine has installed there does not change a result.
  testing_support::ScopedEnvironmentVariable dataHome;
  testing_support::ScopedEnvironmentVariable dataDirs;
  fs::path resources = root.path() / "resources";
  fs::path support = root.path() / "support";
  fs::path config = root.path() / "config";
  fs::path programFolder = root.path() / "opt" / "bin";
  platform::UserDefaults defaults;
  BuildInfo buildInfo;
  FakeDefaultBrowser defaultBrowser;
  testing_support::ScriptedFolderPrompt prompt;
  // The stager's callback reads this when it is called, not when it is built, so a test can still
  // swap the folder before its run.
  std::optional<fs::path> resourcesProvided = resources;
  // Staging work goes to the manual queue's executor, so it moves forward only while a helper
  // drains that queue.
  ChromeExtensionStager stager{[this] { return resourcesProvided; },
                               [this]() -> std::optional<fs::path> { return support; }, manual.executor(),
                               &clock};
  std::unique_ptr<ChromeHostInstaller> installer;
  testing_support::HeldAlerts alerts;
  InMemoryPasteboard pasteboard;
  PanelLog panels;
  std::shared_ptr<ChromeExtensionInstallFlow> flow;
  std::unique_ptr<SourceSetupFlows> launchFlows;
};

TEST_F(ChromeExtensionInstallFlowTest, AFailedStagingShowsOnlyItsAlertWithItsLoggedReason) {
  // A folder that was never created, so staging has no extension to copy.
  resourcesProvided = root.path() / "missing";
  // The log line goes to standard output, so capturing has to start before the run and end before
  // the text is checked.
  testing::internal::CaptureStdout();
  run();
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(titles(), Strings{"Could Not Install Chrome Extension"});
  EXPECT_EQ(alerts.shown[0].message, "The bundled Chrome extension is missing from the app.");
  EXPECT_NE(logged.find("ChromeExtensionInstallFlow: staging the extension failed: The bundled Chrome "
                        "extension is missing from the app."),
            std::string::npos)
      << logged;
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"OK"});
  // Dismissing the alert must lead nowhere: no second alert, no panel and an untouched clipboard.
  answer(0, 0);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_TRUE(panels.created.empty());
  EXPECT_FALSE(pasteboard.string());
}

TEST_F(ChromeExtensionInstallFlowTest, WithoutABrowserTheFolderIsReadyAndThePanelFollows) {
  run();
  ASSERT_EQ(titles(), Strings{"No Supported Browser Found"});
  // It is a tile, not a command: the text says which to click again.
  EXPECT_EQ(
      alerts.shown[0].message,
      "No supported Chromium browser was detected, so the connector is not set up. The extension folder "
      "is ready: install a supported browser (such as Chromium, Google Chrome or Brave), then click the "
      "Chrome tile in Settings \u2192 Sources again to add the connector.");
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"Continue"});
  // Staging comes before the browser search, so the folder is ready even though no connector can
  // be set up.
  EXPECT_TRUE(fs::exists(staged() / "manifest.json"));
  // The panel waits for "Continue"; it must not open behind the alert.
  EXPECT_TRUE(panels.created.empty());
  answer(0, 0);
  ASSERT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.created[0].stagedURL, staged());
  EXPECT_EQ(panels.created[0].extensionsURL, "chrome://extensions");
  // No connector was set up, and the panel says so and what to do, not how to save a page.
  EXPECT_EQ(
      panels.created[0].instructionsText,
      "The extension folder is ready. The browser setup page, chrome://extensions, has been copied to "
      "the clipboard.\n\nThe connector is not set up: no supported Chromium browser was found. Until it "
      "is, the extension cannot save pages to tessaro. Install one (such as Chromium, Google Chrome or "
      "Brave), then click the Chrome tile in Settings \u2192 Sources again.\n\n1. Open your Chromium "
      "browser (Chromium, Brave or Google Chrome).\n2. Paste chrome://extensions into the address "
      "bar.\n3. Turn on Developer mode, at the top right of that page.\n4. Click Load unpacked and "
      "choose the ChromeExtension folder whose path is shown below, or drag the folder chip below onto "
      "the extensions page.");
  // No "update" here: a new panel receives its folder and text in the creation request and only
  // needs showing.
  EXPECT_EQ(panels.calls, Strings{"show"});
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));
}

TEST_F(ChromeExtensionInstallFlowTest, TheConfirmationListsTheBrowsersAndCancelWritesNothing) {
  EXPECT_EQ(ChromeExtensionInstallFlow::browserListText({{"Chromium", false}, {"Google Chrome", true}}),
            "Chromium\nGoogle Chrome (default)");
  // An existing configuration folder is enough for a browser to count as detected; no program is
  // put on the search path here.
  fs::create_directories(config / "google-chrome");
  fs::create_directories(config / "chromium");
  // Names Chromium as the default, which adds "(default)" to its line but does not move it ahead
  // of Google Chrome.
  defaultBrowser.desktopId = "chromium.desktop";
  run();
  ASSERT_EQ(titles(), Strings{"Install Browser Connector"});
  EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Install Connector", "Cancel"}));
  const std::string& text = alerts.shown[0].message;
  EXPECT_TRUE(
      text.starts_with("tessaro will install the connector helper (native-messaging manifest) for all "
                       "detected supported browsers listed below.\n\n"));
  EXPECT_TRUE(text.ends_with("\n\nDetected browsers:\nGoogle Chrome\nChromium (default)")) << text;
  // Button 1 is "Cancel". It ends the run before the installer writes and before a panel opens.
  answer(0, 1);
  EXPECT_FALSE(fs::exists(manifestOf("google-chrome")));
  EXPECT_FALSE(fs::exists(manifestOf("chromium")));
  EXPECT_TRUE(panels.created.empty());
  // The staged folder stays.
  EXPECT_TRUE(fs::exists(staged() / "manifest.json"));
}

TEST_F(ChromeExtensionInstallFlowTest, InstallingWritesEveryManifestAndTheInstructionsNameTheBrowsers) {
  fs::create_directories(config / "google-chrome");
  // Brave's folder is nested one level deeper than the others, so this also covers a browser path
  // with two parts.
  fs::create_directories(config / "BraveSoftware/Brave-Browser");
  fs::create_directories(config / "chromium");
  run();
  answer(0, 0);
  for (const char* folder : {"google-chrome", "BraveSoftware/Brave-Browser", "chromium"})
    EXPECT_TRUE(fs::exists(manifestOf(folder))) << folder;
  // The confirmation remains the only alert: when every direct write succeeds, the user is asked
  // for no folder access.
  EXPECT_EQ(titles(), Strings{"Install Browser Connector"});
  EXPECT_TRUE(prompt.requests.empty());
  ASSERT_EQ(panels.created.size(), 1u);
  const std::string& instructions = panels.created[0].instructionsText;
  // The same three browsers are joined in two ways: with "and" where the connector was set up, and
  // with "or" in step 1, since opening one of them is enough.
  EXPECT_TRUE(instructions.starts_with(
      "The extension folder is ready. The browser setup page, chrome://extensions, has been copied to the "
      "clipboard.\n\nThe connector is set up for Google Chrome in " +
      (config / "google-chrome").string() + ", Brave in " +
      (config / "BraveSoftware/Brave-Browser").string() + " and Chromium in " +
      (config / "chromium").string() + ".\n\n1. Open Google Chrome, Brave or Chromium.\n"))
      << instructions;
  EXPECT_NE(
      instructions.find("\n\nThen save a page with the tessaro Clipper toolbar button, Ctrl+Shift+Y, or "
                        "Save to tessaro in the page's context menu."),
      std::string::npos)
      << instructions;
  // The manifests went into each browser's own folder, which its profiles share; a browser started
  // with a folder of its own is told which file to copy where.
  EXPECT_TRUE(instructions.ends_with(
      "\n\nA browser started with a folder of its own (--user-data-dir) does not find the connector there: "
      "copy com.tarvin.quorvel.clipper.json from NativeMessagingHosts in the browser's folder into a "
      "NativeMessagingHosts folder inside its own, then restart it."))
      << instructions;
}

// A fresh home where Debian's chromium is installed but was never started: no folder of its yet.
TEST_F(ChromeExtensionInstallFlowTest, AChromiumThatNeverRanIsFoundAndGetsItsManifestBeforeItsFirstStart) {
  // The search path holds just this bin folder, so this small script is the only sign of a
  // browser. Nothing is created under the configuration folder.
  testing_support::writeTextFile(root.path() / "bin/chromium", "#!/bin/sh\n");
  // A plainly written file is normally not executable, so the run permission is added for it to
  // pass as an installed program.
  fs::permissions(root.path() / "bin/chromium", fs::perms::owner_all);
  run();
  ASSERT_EQ(titles(), Strings{"Install Browser Connector"});
  EXPECT_TRUE(alerts.shown[0].message.ends_with("\n\nDetected browsers:\nChromium"))
      << alerts.shown[0].message;
  answer(0, 0);
  // The browser had no folder before, so the installer must have created the whole path down to
  // the manifest.
  EXPECT_TRUE(fs::exists(manifestOf("chromium")));
  ASSERT_EQ(panels.created.size(), 1u);
  const std::string& instructions = panels.created[0].instructionsText;
  EXPECT_NE(instructions.find("\n\nThe connector is set up for Chromium in " +
                              (config / "chromium").string() + ".\n\n1. Open Chromium.\n"),
            std::string::npos)
      << instructions;
}

TEST_F(ChromeExtensionInstallFlowTest, AManifestThatCannotBeWrittenAsksAndRetriesOnlyThatBrowser) {
  fs::create_directories(config / "google-chrome");
  // Brave's manifest folder is a file: the direct write fails.
  fs::create_directories(config / "BraveSoftware/Brave-Browser");
  // A plain file occupies the name of the folder, so no manifest can be created inside it. This
  // fails whatever rights the user has, unlike a permission change, which root would bypass.
  testing_support::writeTextFile(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts", "not a folder");
  run();
  answer(0, 0);
  // Chrome's success does not hide Brave's failure: the second alert appears and lists only Brave.
  ASSERT_EQ(titles(), (Strings{"Install Browser Connector", "Browser Folder Access Required"}));
  EXPECT_EQ(alerts.shown[1].style, Alert::Style::warning);
  EXPECT_EQ(
      alerts.shown[1].message,
      "tessaro could not write connector manifests directly for these browsers:\n\nBrave\n\ntessaro will "
      "ask you to grant access to each listed NativeMessagingHosts folder.");
  EXPECT_EQ(alerts.shown[1].buttons, (Strings{"Grant Access", "Skip"}));
  // Neither the folder dialog nor the panel may come before the user has answered the access
  // alert.
  EXPECT_TRUE(prompt.requests.empty());
  EXPECT_TRUE(panels.created.empty());
  // Taken between the first write and the retry, so an equal time afterwards shows that Chrome's
  // manifest was not written again.
  const auto chromeWritten = fs::last_write_time(manifestOf("google-chrome"));

  // Button 0 is "Grant Access", which starts the retry.
  answer(1, 0);
  // The retry may ask the user, and only for Brave's folder; Chrome's manifest is left alone.
  ASSERT_EQ(prompt.requests.size(), 1u);
  EXPECT_NE(prompt.requests[0].message.find("Brave"), std::string::npos) << prompt.requests[0].message;
  EXPECT_EQ(fs::last_write_time(manifestOf("google-chrome")), chromeWritten);
  ASSERT_EQ(panels.created.size(), 1u);
  // The user gave no folder: the panel says which browser has the connector and which has not.
  const std::string setUpForChromeOnly =
      "The connector is set up for Google Chrome in " + (config / "google-chrome").string() +
      ". It could not be set up for Brave: its NativeMessagingHosts folder could not be written. Make "
      "that folder writable, then click the Chrome tile in Settings \u2192 Sources again.\n\n1. Open Google "
      "Chrome.\n";
  EXPECT_NE(panels.created[0].instructionsText.find(setUpForChromeOnly), std::string::npos)
      << panels.created[0].instructionsText;

  // "Skip" goes on to the instructions without asking, and they say the same.
  run();
  // The second run's alerts are 2 and 3: the confirmation is accepted, then button 1 skips the
  // access request.
  answer(2, 0);
  answer(3, 1);
  // Still the one request from the first run, so "Skip" opened no folder dialog.
  EXPECT_EQ(prompt.requests.size(), 1u);
  EXPECT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.calls, (Strings{"show", "update " + staged().string(), "show"}));
  ASSERT_EQ(panels.updatedTexts.size(), 1u);
  EXPECT_NE(panels.updatedTexts[0].find(setUpForChromeOnly), std::string::npos) << panels.updatedTexts[0];

  // The folder given in the dialog serves Brave too.
  prompt.steps.push_back([&](const FolderPromptRequest&) -> std::optional<fs::path> {
    // The obstacle is cleared inside the dialog step, after the direct write has already failed.
    // Clearing it earlier would let that write succeed, and the dialog would never be reached.
    fs::remove(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts");
    fs::create_directories(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts");
    // The answer is Brave's own folder, one level above NativeMessagingHosts, and the manifest
    // still has to end up in the inner folder.
    return config / "BraveSoftware/Brave-Browser";
  });
  run();
  // Alerts 4 and 5 are the third run's confirmation and access request.
  answer(4, 0);
  answer(5, 0);
  EXPECT_TRUE(fs::exists(manifestOf("BraveSoftware/Brave-Browser")));
  // Three runs reached the panel: the first created it, the next two updated it. Index 1 is
  // therefore this run's text.
  ASSERT_EQ(panels.updatedTexts.size(), 2u);
  EXPECT_NE(panels.updatedTexts[1].find("The connector is set up for Google Chrome in " +
                                        (config / "google-chrome").string() + " and Brave in " +
                                        (config / "BraveSoftware/Brave-Browser").string() + ".\n\n"),
            std::string::npos)
      << panels.updatedTexts[1];
}

TEST_F(ChromeExtensionInstallFlowTest, AConnectorWrittenForNoBrowserIsNeverShownAsSetUp) {
  // The one browser's manifest folder is a file: nothing is written, and the user skips the grant.
  fs::create_directories(config / "chromium");
  testing_support::writeTextFile(config / "chromium/NativeMessagingHosts", "not a folder");
  run();
  answer(0, 0);
  // Button 1 skips the access request, so the only detected browser ends up without a manifest.
  answer(1, 1);
  ASSERT_EQ(panels.created.size(), 1u);
  const std::string& instructions = panels.created[0].instructionsText;
  EXPECT_NE(
      instructions.find("\n\nThe connector is not set up: the NativeMessagingHosts folder of Chromium "
                        "could not be written. Until it is, the extension cannot save pages to tessaro. "
                        "Make that folder writable, then click the Chrome tile in Settings \u2192 "
                        "Sources again.\n\n1. Open Chromium.\n"),
      std::string::npos)
      << instructions;
  // These two checks catch a text that reports the failure but still adds the success wording or
  // the steps for saving a page.
  EXPECT_EQ(instructions.find("The connector is set up"), std::string::npos) << instructions;
  EXPECT_EQ(instructions.find("Then save a page"), std::string::npos) << instructions;

  // Found, but the installer could not make a manifest at all (no clip receiver beside the program).
  fs::remove(programFolder.parent_path() / "libexec/quorvel/QuorvelClipperHost");
  run();
  // Only the confirmation needs an answer this time. Access to a folder would not help when the
  // manifest cannot be made, so the flow goes straight to the panel with a different reason,
  // although the blocking file is still in place.
  answer(2, 0);
  ASSERT_EQ(panels.updatedTexts.size(), 1u);
  EXPECT_NE(
      panels.updatedTexts[0].find("\n\nThe connector is not set up: tessaro could not write its manifest "
                                  "(its log says why)."),
      std::string::npos)
      << panels.updatedTexts[0];
}

TEST_F(ChromeExtensionInstallFlowTest, OnePanelServesEveryRunUntilItCloses) {
  run();
  answer(0, 0);
  run();
  // Alert 1 is the second run's "No Supported Browser Found"; continuing from it updates the open
  // panel instead of creating another.
  answer(1, 0);
  ASSERT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.calls, (Strings{"show", "update " + staged().string(), "show"}));
  EXPECT_TRUE(flow->hasInstructionsPanel());

  // A later run's panel shows that run's outcome: here a browser found since.
  fs::create_directories(config / "chromium");
  run();
  answer(2, 0);
  ASSERT_EQ(panels.updatedTexts.size(), 2u);
  // Index 0 holds the second run's text and index 1 the third's. The pair shows that the reused
  // panel does not keep an old outcome.
  EXPECT_NE(panels.updatedTexts[0].find("The connector is not set up"), std::string::npos);
  EXPECT_NE(panels.updatedTexts[1].find("The connector is set up for Chromium"), std::string::npos)
      << panels.updatedTexts[1];

  // Uses the callback from the creation request, on the main queue, as closing the panel would.
  // The flow then lets go of the panel, and the next run has to create a new one.
  onMain([&] { panels.created[0].onClose(); });
  EXPECT_FALSE(flow->hasInstructionsPanel());
  run();
  answer(3, 0);
  EXPECT_EQ(panels.created.size(), 2u);
}

TEST(ChromeExtensionInstructionsPanelTexts, SeveralBrowsersWithoutTheConnectorAreNamedTogether) {
  using Outcome = ChromeExtensionInstallFlow::ConnectorOutcome;
  // The flag marks the default browser. Chromium carries it but stays last in the texts, and
  // "(default)" does not appear in the instructions.
  const std::vector<InstalledBrowserTarget> found = {
      {"Brave", false}, {"Vivaldi", false}, {"Chromium", true}};
  // The outcome lists the browsers found, those set up with their folders, and those that failed.
  // With an empty middle list the text opens with "not set up", and step 1 falls back to naming
  // every browser found.
  const std::string none = ChromeExtensionInstallFlow::installInstructionsText(
      Outcome{found, {}, {"Brave", "Vivaldi", "Chromium"}});
  EXPECT_NE(
      none.find("\n\nThe connector is not set up: the NativeMessagingHosts folders of Brave, Vivaldi and "
                "Chromium could not be written. Until it is, the extension cannot save pages to tessaro. "
                "Make those folders writable, then click the Chrome tile in Settings \u2192 Sources "
                "again.\n\n1. Open Brave, Vivaldi or Chromium.\n"),
      std::string::npos)
      << none;
  // Once one browser has the connector, step 1 names only that one: opening Brave or Vivaldi would
  // lead to an extension that cannot save pages.
  const std::string some = ChromeExtensionInstallFlow::installInstructionsText(
      Outcome{found, {{"Chromium", "/home/me/.config/chromium"}}, {"Brave", "Vivaldi"}});
  EXPECT_NE(
      some.find("\n\nThe connector is set up for Chromium in /home/me/.config/chromium. It could not be "
                "set up for Brave and Vivaldi: their NativeMessagingHosts folders could not be written. "
                "Make those folders writable, then click the Chrome tile in Settings \u2192 Sources "
                "again.\n\n1. Open Chromium.\n"),
      std::string::npos)
      << some;
}

TEST(ChromeExtensionInstructionsPanelTexts, TheChipNamesTheFolder) {
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/home/me/.local/share/Quorvel/ChromeExtension"),
            "ChromeExtension");
  // A path ending in a slash has an empty file name in std::filesystem, so the title has to come
  // from the part before it.
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/srv/Other/"), "Other");
  // The root and the empty path have no last folder name to show, so both get the fixed text
  // instead of an empty chip.
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/"), "ChromeExtension folder");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle(""), "ChromeExtension folder");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTooltip("/x/ChromeExtension"),
            "Drag /x/ChromeExtension onto chrome://extensions with Developer Mode enabled.");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
