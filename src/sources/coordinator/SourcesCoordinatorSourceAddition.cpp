// Adding a folder or an Obsidian vault to the current Set: the panel, the duplicate check over every
// Set, the choice between vault and folder, the mixed-mode recommendation, the row written under
// the current-Set lock, the online cost meter and the activation that indexes the new source. Also
// the Mail accounts the Mail sheet offers.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/AIModeRecommendationPolicy.h"
#include "ai/online/CostWarningMetering.h"
#include "ai/online/OnlineSourceCostWarningPolicy.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourcePathUtilities.h"
#include "platform/Bookmark.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/SourcesCoordinatorSourceAdditionSteps.h"
#include "sources/mail/MailAccountDiscovery.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderType = "folder";
constexpr std::string_view kObsidianType = "obsidian";
constexpr std::string_view kTagExceptionsFileName = "Quorvel_Tag_Exceptions.md";

constexpr std::string_view kAddAsVaultButton = "Add as Obsidian Vault";
constexpr std::string_view kCancelButton = "Cancel";
constexpr std::string_view kAddAsFolderSourceButton = "Add as Folder Source";

// The panel's folder as the source keeps it: the path as chosen, without a trailing "/".
std::string panelPath(const fs::path& url) { return SourcePathUtilities::trimTrailingSlashes(url.string()); }

// Becomes the display name of the source. A path without a last component falls back to the whole
// path, so the name is empty only if the path is.
std::string lastComponent(const std::string& path) {
  const std::string_view name = lastPathComponent(path);
  return name.empty() ? path : std::string(name);
}

// The counting walk already skips names that begin with a dot, so there node_modules is the one
// name that depends on this test.
bool isPrunedFolderName(std::string_view name) {
  return name == ".git" || name == ".obsidian" || name == "node_modules";
}

// Decides which files count towards the two warnings. The type matters: a PDF in a vault is not
// counted for a vault source, but is for a folder source if its extension is among the adapter's
// supported ones.
bool countsAsSupportedFile(const fs::path& path, std::string_view sourceType) {
  const std::string text = path.string();
  const std::string name = path.filename().string();
  // Lowercased so that "Plan.MD" counts like "Plan.md".
  const std::string extension = asciiLowercased(pathExtension(text));
  if (sourceType == kObsidianType) {
    return extension == "md" && text.find("/.obsidian/") == std::string::npos &&
           name != kTagExceptionsFileName;
  }
  if (sourceType == kFolderType) {
    return FolderSourceAdapter::sharedSupportedExtensions().contains(extension) &&
           text.find("/.git/") == std::string::npos && text.find("/node_modules/") == std::string::npos &&
           name != ".DS_Store";
  }
  // Any other source type counts no files, so an estimate for it is zero.
  return false;
}

}  // namespace

// ---- The panels -----------------------------------------------------------------------------------------

void SourcesCoordinator::selectFolderSource() {
  // The spawned task gets a weak pointer, since the panel may stay open for a long time and should
  // not keep the coordinator alive.
  assertOnMain("selectFolderSource");
  platform::coSpawn(mainQueue_->executor(),
                    SourceAdditionSteps::runSourceFolderSelection(weak_from_this(), false));
}

void SourcesCoordinator::selectNoteSource() {
  assertOnMain("selectNoteSource");
  platform::coSpawn(mainQueue_->executor(),
                    SourceAdditionSteps::runSourceFolderSelection(weak_from_this(), true));
}

asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::runSourceFolderSelection(
    std::weak_ptr<SourcesCoordinator> weak, bool vaultPanel) {
  FolderPicker* picker = nullptr;
  {
    // The strong reference lives in this inner scope only and is gone before the panel is awaited.
    // Widening the scope would hold the coordinator for as long as the user takes to choose.
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    picker = self->options_.folderPicker;
  }
  if (picker == nullptr) co_return;
  FolderPickerRequest request;
  request.title = vaultPanel ? "Select Obsidian Vault" : "Select Folder";
  request.message = vaultPanel ? "Choose your Obsidian vault folder" : "Choose a folder to add as a source";
  request.canCreateDirectories = false;
  auto choosing = picker->chooseFolder(std::move(request));
  const std::optional<fs::path> chosen = co_await std::move(choosing);
  if (!chosen || chosen->empty()) co_return;
  // Locked again after the panel. From here this frame's reference keeps the coordinator alive for
  // the whole awaited chain below, whose steps take it as a plain reference.
  const std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  auto handling = handleChosenSourceFolder(*self, *chosen, vaultPanel);
  co_await std::move(handling);
}

// Gathers what both panels need, namely the duplicate, the bookmark and whether the folder is a
// vault, and then hands over to the handler for the panel that was used. Nothing is written to the
// database at this stage.
asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::handleChosenSourceFolder(
    SourcesCoordinator& self, fs::path url, bool vaultPanel) {
  self.assertOnMain("handleChosenSourceFolder");
  const std::string sourceNamespace = panelPath(url);
  const std::string key = SourcePathUtilities::pathComparisonKey(sourceNamespace);
  const bool isObsidianVault = SourcePathUtilities::isObsidianVault(url);

  // No Set is given, so sources of other Sets are found too. A folder can therefore be refused
  // because of a Set that is not the current one.
  auto listAll = [](SourcesDatabase& db) { return db.sources().listSources(false, std::nullopt); };
  const std::vector<SourceStore::SourceInfo> sources = co_await self.read(std::move(listAll));
  std::optional<SourceStore::SourceInfo> existing;
  for (const SourceStore::SourceInfo& source : sources) {
    // Both sides go through the same key function, so spellings that it treats as equal are
    // recognised as one folder. Comparing the raw namespaces would miss them.
    if (SourcePathUtilities::pathComparisonKey(source.sourceNamespace) == key) {
      existing = source;
      break;
    }
  }

  std::vector<std::uint8_t> bookmark;
  // An empty string means success, which is why an exception with an empty message is given a text
  // of its own below.
  std::string failure;
  try {
    auto create = [bookmarked = fs::path(sourceNamespace)] { return platform::Bookmark::create(bookmarked); };
    // Creating the bookmark runs on the utility executor to keep that work off the main thread.
    auto creating = platform::runOn(self.utilityExecutor(), std::move(create));
    bookmark = co_await std::move(creating);
  } catch (const std::exception& error) {
    failure = error.what();
    if (failure.empty()) failure = "unknown error";
  }
  // Without a bookmark the addition ends with a log line and no alert. This comes before the
  // duplicate is reported, so a folder that is already known also ends here if its bookmark fails.
  if (!failure.empty()) {
    LogError((vaultPanel ? "Failed to create bookmark: " : "Failed to create folder bookmark: ") + failure,
             LogCategory::sources);
    co_return;
  }

  std::string name = lastComponent(sourceNamespace);
  const fs::path folder(sourceNamespace);
  auto handling = vaultPanel
                      ? handleSelectedObsidianVault(self, std::move(name), folder, sourceNamespace,
                                                    std::move(bookmark), std::move(existing), isObsidianVault)
                      : handleSelectedFolder(self, std::move(name), folder, sourceNamespace,
                                             std::move(bookmark), std::move(existing), isObsidianVault);
  co_await std::move(handling);
}

// Continues from the folder panel. An ordinary folder is added without a question about its type;
// a vault leads to a choice, since the type decides which files are counted and is stored with the
// row.
asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::handleSelectedFolder(
    SourcesCoordinator& self, std::string name, fs::path url, std::string sourceNamespace,
    std::vector<std::uint8_t> bookmark, std::optional<SourceStore::SourceInfo> existingSource,
    bool isObsidianVault) {
  // Tested before anything is asked, so the user does not answer questions about a folder that
  // cannot be added.
  if (existingSource) {
    auto warning = presentDuplicateSourceAlert(self, std::move(*existingSource));
    co_await std::move(warning);
    co_return;
  }
  std::string type(kFolderType);
  if (isObsidianVault) {
    // The type of a vault cannot be settled without asking, so with no presenter nothing is added.
    if (self.options_.alertPresenter == nullptr) co_return;
    Alert alert;
    alert.style = Alert::Style::informational;
    alert.title = "This Folder Looks Like an Obsidian Vault";
    alert.message =
        "This folder contains a “.obsidian” directory. If you add it as a Folder source, tessaro will index "
        "all "
        "supported files inside it (not just notes), which can be useful if you keep PDFs, images, or other "
        "attachments in your vault — but it can take longer and may incur additional processing cost.";
    alert.buttons = {std::string(kAddAsVaultButton), "Add as Folder Anyway", std::string(kCancelButton)};
    auto asking = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
    const std::size_t answer = co_await std::move(asking);
    // Answers are positions in the button list above: 0 is the vault, 1 the folder, and anything
    // else cancels. Reordering the buttons means changing these tests.
    if (answer == 0) {
      type = kObsidianType;
    } else if (answer != 1) {
      co_return;
    }
  }
  // Asked after the type is settled, because the estimate counts different files for a vault and
  // for a folder.
  auto confirming = self.confirmMixedModeSourceAdditionIfNeeded(url, type);
  if (!co_await std::move(confirming)) co_return;
  auto adding = addFilesystemSource(self, std::move(type), std::move(name), std::move(url),
                                    std::move(sourceNamespace), std::move(bookmark));
  co_await std::move(adding);
}

// Continues from the vault panel. Both branches ask something, so unlike the folder panel this one
// needs a presenter even for an ordinary folder. A folder without the vault marker cannot be added
// as a vault from here.
asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::handleSelectedObsidianVault(
    SourcesCoordinator& self, std::string name, fs::path url, std::string sourceNamespace,
    std::vector<std::uint8_t> bookmark, std::optional<SourceStore::SourceInfo> existingSource,
    bool isObsidianVault) {
  if (existingSource) {
    auto warning = presentDuplicateSourceAlert(self, std::move(*existingSource));
    co_await std::move(warning);
    co_return;
  }
  if (self.options_.alertPresenter == nullptr) co_return;
  Alert alert;
  std::string type;
  if (isObsidianVault) {
    alert.style = Alert::Style::informational;
    alert.title = "Obsidian Vaults Index Notes Only";
    alert.message =
        "Added as an Obsidian vault source, tessaro indexes only Markdown (.md) files. If you want PDFs, "
        "images, "
        "and other attachments inside this vault to be indexed too, add it as a Folder source instead.";
    alert.buttons = {std::string(kAddAsVaultButton), std::string(kAddAsFolderSourceButton),
                     std::string(kCancelButton)};
    auto asking = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
    const std::size_t answer = co_await std::move(asking);
    if (answer == 0) {
      type = kObsidianType;
    } else if (answer == 1) {
      type = kFolderType;
    } else {
      co_return;
    }
  } else {
    alert.style = Alert::Style::warning;
    alert.title = "Not an Obsidian Vault";
    alert.message =
        "This folder doesn’t look like an Obsidian vault because it doesn’t contain a “.obsidian” folder. "
        "You can "
        "cancel, or add it as a Folder source instead.";
    // Cancel comes first in this list, so 0 means stop here, whereas in the branch above it means
    // adding a vault.
    alert.buttons = {std::string(kCancelButton), std::string(kAddAsFolderSourceButton)};
    auto asking = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
    const std::size_t answer = co_await std::move(asking);
    if (answer != 1) co_return;
    type = kFolderType;
  }
  auto confirming = self.confirmMixedModeSourceAdditionIfNeeded(url, type);
  if (!co_await std::move(confirming)) co_return;
  auto adding = addFilesystemSource(self, std::move(type), std::move(name), std::move(url),
                                    std::move(sourceNamespace), std::move(bookmark));
  co_await std::move(adding);
}

// Runs the steps that follow the user's consent, in an order that matters: the row and its
// lifecycle identity come first, because the cost meter looks up a token by namespace and the
// activation needs the identity.
asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::addFilesystemSource(
    SourcesCoordinator& self, std::string type, std::string name, fs::path url, std::string sourceNamespace,
    std::vector<std::uint8_t> bookmark) {
  auto registering =
      self.registerSourceCreateOnly(type, sourceNamespace, name, std::nullopt, std::move(bookmark));
  const std::optional<SourceIdentity> identity = co_await std::move(registering);
  // Registration has already logged or shown the reason, where there is one to give, so this just
  // stops.
  if (!identity) co_return;
  LogInfo("Stored security-scoped bookmark for " + type + " source: " + sourceNamespace,
          LogCategory::sources);
  // Awaited before the activation, so the meter has its registration by the time this method
  // activates the source. The type and the names are still needed for that call, while the URL is
  // not needed again and is moved.
  auto metering = self.registerOnlineSourceCostWarningIfNeeded(std::move(url), type, sourceNamespace, name);
  co_await std::move(metering);
  co_await self.reloadNoteSources();
  auto activating = self.toggleSourceActive(*identity, true);
  co_await std::move(activating);
}

// ---- The row --------------------------------------------------------------------------------------------

asio::awaitable<std::optional<SourceIdentity>> SourcesCoordinator::registerSourceCreateOnly(
    std::string type, std::string sourceNamespace, std::string displayName, std::optional<std::string> config,
    std::optional<std::vector<std::uint8_t>> bookmark) {
  assertOnMain("registerSourceCreateOnly");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // Read once and carried in the request, so that the guard can compare the Set the user was
  // adding to with the one current at the time of the write.
  const std::string setId = currentSetIdentifier();
  if (setId.empty()) co_return std::nullopt;

  SourceRegistrationRequest request;
  request.type = std::move(type);
  // Copied, not moved, because the log line for an abandoned registration needs it again.
  request.sourceNamespace = sourceNamespace;
  request.setId = setId;
  request.displayName = displayName;
  request.config = std::move(config);
  request.bookmark = std::move(bookmark);
  request.isActive = true;
  request.isInternal = false;

  // Abandoned (nothing) when the current Set is no longer the one read above.
  auto guardedInsert = [&db = database_, &defaults = *defaults_, request] {
    return SetManager::withCurrentSetIdMutationGuard(
        request.setId, defaults, [] { return std::optional<SourceRegistrationResult>(); },
        [&] { return std::optional<SourceRegistrationResult>(db.sources().registerSource(request)); });
  };
  std::optional<SourceRegistrationResult> result;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
  // alert is awaited after the handler has ended.
  std::exception_ptr failure;
  try {
    auto inserting = writeThrowing(std::move(guardedInsert));
    result = co_await std::move(inserting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (options_.alertPresenter != nullptr) {
      Alert alert;
      alert.style = Alert::Style::warning;
      alert.title = "Could not add Source";
      alert.message = describeForAlert(failure);
      alert.buttons = {"OK"};
      auto presenting = presentAwaitingChoice(*options_.alertPresenter, std::move(alert));
      (void)co_await std::move(presenting);
    }
    co_return std::nullopt;
  }
  if (!result) {
    LogInfo("Source registration abandoned after Set switch namespace=" + sourceNamespace,
            LogCategory::sources);
    co_return std::nullopt;
  }
  // The list checked earlier can be out of date by now, since alerts and a file walk may lie
  // between it and this write. The insert therefore reports a duplicate of its own, which gets the
  // same alert.
  if (const SourceOwnership* ownership = result->duplicateOwnership()) {
    auto warning = SourceAdditionSteps::presentDuplicateSourceAlert(*this, *ownership);
    co_await std::move(warning);
    co_return std::nullopt;
  }
  // The abandoned and duplicate results have returned above, so what is left is a created row and
  // the identity can be read.
  const SourceIdentity identity = *result->createdIdentity();
  // The new identity enters the registry before the caller goes on, so later token lookups can
  // find it. The timeline is told that loading has begun only if the registry hands back tokens
  // and an update can be made from them.
  if (const std::optional<SourceLifecycleRegistry::Tokens> tokens =
          lifecycleRegistry_.registerIdentity(identity)) {
    if (const std::optional<SourceTimelineLoadUpdate> update = SourceTimelineLoadUpdate::fromToken(
            tokens->ingestion, request.displayName, SourceTimelineLoadUpdate::Phase::began)) {
      PublishingSteps::notifySourceTimelineLoad(*this, *update);
    }
  }
  co_return identity;
}

// Serves the duplicate found in the listing, which carries a Set id but no Set name. It looks the
// name up and passes on to the overload that shows the alert.
asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::presentDuplicateSourceAlert(
    SourcesCoordinator& self, SourceStore::SourceInfo existing) {
  auto readName = [setId = existing.setId](SourcesDatabase& db) {
    return db.sources().getDataSetName(setId);
  };
  std::optional<std::string> setName = co_await self.read(std::move(readName));
  SourceOwnership ownership{existing.identity(), std::move(setName)};
  auto warning = presentDuplicateSourceAlert(self, std::move(ownership));
  co_await std::move(warning);
}

asio::awaitable<void> SourcesCoordinator::SourceAdditionSteps::presentDuplicateSourceAlert(
    SourcesCoordinator& self, SourceOwnership ownership) {
  if (self.options_.alertPresenter == nullptr) co_return;
  // A missing name and one made of blanks are treated alike: both lead to the general message
  // instead of an empty pair of quotation marks.
  const std::string setName = trimWhitespaceAndNewlines(ownership.setName.value_or(""));
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = "Source Already Added";
  alert.message = setName.empty() ? std::string("This source already exists in another Set.")
                                  : "This source already belongs to the Set “" + setName + "”.";
  alert.buttons = {"OK"};
  auto presenting = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
  (void)co_await std::move(presenting);
}

// ---- The warnings ---------------------------------------------------------------------------------------

std::int64_t SourcesCoordinatorRules::countSupportedFilesystemItems(
    const fs::path& url, std::string_view sourceType, std::optional<std::int64_t> maximumCount) {
  std::error_code error;
  if (!fs::is_directory(url, error)) return 0;
  // Folders that deny access are skipped, so one locked folder does not end the walk.
  fs::recursive_directory_iterator entries(url, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  std::int64_t count = 0;
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    std::error_code statusError;
    // A link is not followed: a link to a folder is an entry like a file.
    const fs::file_status status = entries->symlink_status(statusError);
    const bool isDirectory = !statusError && fs::is_directory(status);
    if (name.starts_with('.') || (isDirectory && isPrunedFolderName(name))) {
      // Hidden entries, and the folders whose content is never a source's, are not entered.
      if (isDirectory) entries.disable_recursion_pending();
      continue;
    }
    // A folder is not counted but is still entered by the next increment. A folder named
    // "notes.md" therefore adds nothing itself, while the files in it may.
    if (isDirectory || !countsAsSupportedFile(entries->path(), sourceType)) continue;
    ++count;
    // With a maximum the result means "at least this many". For a maximum of 60 the walk stops at
    // the 60th match, however many files follow, which keeps large folders cheap.
    if (maximumCount && count >= *maximumCount) break;
  }
  return count;
}

// Runs the walk on the given executor. It takes values and no coordinator, so the walk does not
// touch state that belongs to the main thread.
asio::awaitable<std::int64_t> SourcesCoordinator::SourceAdditionSteps::estimateSupportedFilesystemItemCount(
    asio::any_io_executor executor, fs::path url, std::string sourceType,
    std::optional<std::int64_t> maximumCount) {
  auto walk = [url = std::move(url), sourceType = std::move(sourceType), maximumCount] {
    // The folder may need its access opened first. The stop below is tied to this result so that
    // starts and stops stay balanced.
    const bool didStartAccess = platform::Bookmark::startAccessing(url);
    const std::int64_t count = countSupportedFilesystemItems(url, sourceType, maximumCount);
    if (didStartAccess) platform::Bookmark::stopAccessing(url);
    return count;
  };
  auto walking = platform::runOn(std::move(executor), std::move(walk));
  co_return co_await std::move(walking);
}

// True means that the addition may go on, which is also the answer when there is nothing to warn
// about: no Set, another mode, a warning already shown, or too few items. False comes from a Set
// switch during the count or from the warning itself.
asio::awaitable<bool> SourcesCoordinator::confirmMixedModeSourceAdditionIfNeeded(fs::path sourceURL,
                                                                                 std::string sourceType) {
  assertOnMain("confirmMixedModeSourceAdditionIfNeeded");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string setId = currentSetIdentifier();
  if (setId.empty()) co_return true;
  if (AIOperationalModeSettings::mode(setId, *defaults_) != AIOperationalMode::mixed) co_return true;
  const std::int64_t threshold = AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(*defaults_);
  if (AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning(setId, threshold, *defaults_))
    co_return true;

  auto countItems = [setId](SourcesDatabase& db) {
    return db.sources().countNonDeletedNonInternalItems(setId);
  };
  const std::int64_t current = co_await read(std::move(countItems));
  // With a threshold of 1000 and 940 items, 60 remain and the walk stops at 60. Finding 60 gives
  // 1000 and leads to the warning; finding 59 gives 999 and does not. With 1200 items already
  // there, remaining is -200, the walk is skipped and finalCount stays 1200.
  const std::int64_t remaining = threshold - current;
  std::int64_t finalCount = current;
  if (remaining > 0) {
    auto estimating = SourceAdditionSteps::estimateSupportedFilesystemItemCount(
        utilityExecutor(), std::move(sourceURL), std::move(sourceType), remaining);
    finalCount = current + co_await std::move(estimating);
  }

  // The Set, its mode and the mark may all have changed while the count and the walk ran.
  if (currentSetIdentifier() != setId) co_return false;
  if (AIOperationalModeSettings::mode(setId, *defaults_) != AIOperationalMode::mixed) co_return true;
  // Another addition may have shown the warning while this one was counting, so the mark is read a
  // second time.
  if (AIModeRecommendationPolicy::hasShownMixedModeThresholdWarning(setId, threshold, *defaults_))
    co_return true;
  if (finalCount < threshold) co_return true;

  // Marked before it is shown: whatever the answer, the Set meets it once per threshold.
  AIModeRecommendationPolicy::markMixedModeThresholdWarningShown(setId, threshold, *defaults_);
  // If the walk ran, finalCount is exactly the threshold here, because the walk was capped. It is
  // not the full number of items the Set would hold.
  co_return co_await aiServices().runSourceAdditionWarning(current, finalCount, threshold);
}

// Hands the meter a registration for a large new source in an online Set. It does not ask the user
// anything and reports nothing back, so the addition goes on whichever way it ends.
asio::awaitable<void> SourcesCoordinator::registerOnlineSourceCostWarningIfNeeded(fs::path sourceURL,
                                                                                  std::string sourceType,
                                                                                  std::string sourceNamespace,
                                                                                  std::string displayName) {
  assertOnMain("registerOnlineSourceCostWarningIfNeeded");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string setId = currentSetIdentifier();
  if (setId.empty()) co_return;
  // The cheap tests on mode, threshold and type come before the walk, which has no limit here and
  // can take long on a large folder.
  if (AIOperationalModeSettings::mode(setId, *defaults_) != AIOperationalMode::online) co_return;
  const double threshold = co_await OnlineSourceCostWarningPolicy::currentThresholdUSD();
  if (!OnlineSourceCostWarningPolicy::isEnabled(threshold)) co_return;
  if (sourceType != kFolderType && sourceType != kObsidianType) co_return;

  // No maximum is given, unlike in the mixed-mode check, because the count is stored as the total
  // for the source. The type is copied since it is used again below.
  auto estimating = SourceAdditionSteps::estimateSupportedFilesystemItemCount(
      utilityExecutor(), std::move(sourceURL), sourceType, std::nullopt);
  const std::int64_t count = co_await std::move(estimating);
  if (!OnlineSourceCostWarningPolicy::shouldRegisterSource(sourceType, count, threshold)) co_return;
  // The walk may have outlasted a Set switch or a change of mode, and a registration for the
  // earlier state would then be wrong.
  if (currentSetIdentifier() != setId ||
      AIOperationalModeSettings::mode(setId, *defaults_) != AIOperationalMode::online) {
    co_return;
  }

  // The token gives the source id and the generation of its lifecycle, which tie the registration
  // to this particular row and not just to its path. It can be found only after the source has
  // been registered.
  auto finding = lifecycleToken(sourceNamespace, SourceRunDomain::pipeline);
  const std::optional<SourceRunToken> token = co_await std::move(finding);
  if (!token) {
    LogWarning("Online source cost warning skipped: source id not found for " + sourceNamespace,
               LogCategory::sources);
    co_return;
  }
  OnlineSourceCostWarningRegistration registration;
  registration.sourceId = token->sourceId;
  registration.sourceLifecycleGeneration = token->sourceGeneration;
  registration.setId = setId;
  registration.sourceNamespace = std::move(sourceNamespace);
  registration.displayName = std::move(displayName);
  registration.sourceType = std::move(sourceType);
  registration.totalItemCount = count;
  // The threshold read before the walk is stored, so the registration carries the same figure that
  // the decision above was based on.
  registration.thresholdUSD = threshold;
  registration.registeredAt = clock_->wallNow();
  auto handing = costWarningMeter().registerSource(std::move(registration));
  co_await std::move(handing);
}

// ---- Mail accounts --------------------------------------------------------------------------------------

std::vector<MailAccountCandidate> SourcesCoordinator::discoverMailAccounts() const {
  const std::optional<fs::path> home = platform::homeDirectory();
  // Without a home folder there is nowhere to look, and the caller gets an empty list instead of
  // an error.
  if (!home) return {};
  return MailAccountDiscovery::discoverMailAccounts(*home);
}

}  // namespace quorvel
