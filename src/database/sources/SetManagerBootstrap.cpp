// The Set manager's launch bootstrap: the Set "Main" and a valid current Set at every launch, the
// one-time move of a library from before Sets into Main (after a safety backup), the one-time demo
// seeding, and the per-Set settings, safety folders and Main's Browser Clips source checked every
// time. It runs once per process on the actor; callers arriving meanwhile are parked and resumed
// when it ends. Nothing here throws to the caller: each step logs and the bootstrap goes on.
#include <any>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/BuildInfo.h"
#include "core/text/TextUtils.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/AIOperationalModeBootstrap.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kChromeSourceType = "chrome";
constexpr std::string_view kMissing = "<missing>";
constexpr std::string_view kSetRowCountSql = "SELECT COUNT(*) FROM sets WHERE id = ?";

constexpr std::string_view kBackupFailedTitle = "Automatic backup failed";
constexpr std::string_view kBackupFailedMessage =
    "tessaro could not create a safety backup before migrating to Sets. Migration will continue, but "
    "it\u2019s recommended to create a manual backup after launch.";
constexpr std::string_view kBackupFailedButton = "OK";

void logStartup(const std::string& message) { LogInfo(message, LogCategory::startup); }

// Write queue: whether the row is there, read on the write connection right after the upsert. The
// upsert is lenient (an ignored insert reports success), and a Main that was never stored must not
// become current or receive the old library. False when the query fails.
bool setRowWritten(SourcesDatabase& database, std::string_view id) {
  try {
    return database.executeReturningInt64Throwing(
               kSetRowCountSql, "set.exists",
               [&](sqlite3_stmt* statement) { database.bindText(id, statement, 1); }) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- Launch services ----------------------------------------------------------------------------

void SetManager::setSafetyBackups(SafetyBackups backups) {
  std::lock_guard lock(launchServicesMutex_);
  safetyBackups_ = std::move(backups);
}

void SetManager::setAlertPresenter(AlertPresenter* presenter) {
  std::lock_guard lock(launchServicesMutex_);
  alertPresenter_ = presenter;
}

SetManager::SafetyBackups SetManager::safetyBackups() const {
  std::lock_guard lock(launchServicesMutex_);
  return safetyBackups_;
}

AlertPresenter* SetManager::alertPresenter() const {
  std::lock_guard lock(launchServicesMutex_);
  return alertPresenter_;
}

SetManager::PublicDemoLibrary SetManager::sharedPublicDemoLibrary() {
  // The shared manager is reached only when a step runs, never while this manager is built.
  return PublicDemoLibrary{
      [](bool onFirstLaunch) { return PublicDemoManager::shared().installIfMissing(onFirstLaunch); },
      [] { return PublicDemoManager::shared().publicDemoSetId(); },
      [] { return PublicDemoManager::shared().repairExistingDemoSetIfNeeded(); },
  };
}

// ---- Pure rules -----------------------------------------------------------------------------------

std::vector<SetManager::BootstrapPhase> SetManager::bootstrapPhases(bool didMigrateToSets,
                                                                    bool didSeedPublicDemo) {
  std::vector<BootstrapPhase> phases;
  if (!didMigrateToSets) phases.push_back(BootstrapPhase::migrateLegacySets);
  if (!didSeedPublicDemo) phases.push_back(BootstrapPhase::seedPublicDemo);
  return phases;
}

bool SetManager::shouldMigrateExistingBrowserSource(std::string_view sourceNamespace,
                                                    std::string_view desiredNamespace) {
  return sourceNamespace == desiredNamespace || !sourceNamespace.starts_with(kBrowserClipsNamespacePrefix);
}

// ---- The bootstrap --------------------------------------------------------------------------------

asio::awaitable<void> SetManager::bootstrapIfNeeded() {
  // Detached: the bootstrap writes the first Set and its settings, which must land together.
  return platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), bootstrapOnQueue()));
}

asio::awaitable<void> SetManager::bootstrapOnQueue() {
  assertOnQueue("bootstrapIfNeeded()");
  if (hasBootstrapped_) co_return;
  if (isBootstrapping_) {
    // Parked on the actor without holding it: the running bootstrap (and every other Set
    // operation) goes on while this caller waits.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { bootstrapWaiters_.push_back(platform::resumptionOf(std::move(handler))); },
        asio::use_awaitable);
    co_return;
  }

  isBootstrapping_ = true;
  LibraryStorageHealth& health = database_.storageHealth();
  const std::uint64_t faultsBefore = health.faultsBegun();
  std::exception_ptr failure;
  try {
    auto run = runBootstrap();
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged, never rethrown: the waiters must be resumed whatever happened.
  if (failure) LogError("[Sets] bootstrapIfNeeded failed: " + describe(failure), LogCategory::startup);

  hasBootstrapped_ = true;
  isBootstrapping_ = false;
  // The steps write leniently: one whose writes the disk refused logged its failure and the run went
  // on, or the run stopped before Main. Every step does only what is missing, so the whole run is
  // made again.
  if (health.faultsBegun() != faultsBefore || health.fault()) runBootstrapAgainOnceTheDiskTakesWrites();
  std::vector<std::function<void()>> waiters = std::move(bootstrapWaiters_);
  bootstrapWaiters_.clear();
  for (std::function<void()>& resume : waiters) resume();
}

void SetManager::runBootstrapAgainOnceTheDiskTakesWrites() {
  LogError(
      "[Sets] the library's disk refused writes during the bootstrap; it runs again once the disk takes "
      "writes",
      LogCategory::startup);
  bootstrapWaitsForTheDisk_ = true;
  LibraryStorageHealth& health = database_.storageHealth();
  // Told on the write queue, behind the job that finishes the library's own start there once the
  // disk takes writes: the run's writes come after it and find the library's tables migrated.
  diskRecovery_ = health.observe(database_.dbQueue().executor(), [this](std::optional<StorageFault> fault) {
    if (!fault) platform::coSpawn(queue_->executor(), runBootstrapAgainForTheDisk());
  });
  // The fault may have ended before the observation began.
  if (!health.fault()) platform::coSpawn(queue_->executor(), runBootstrapAgainForTheDisk());
}

asio::awaitable<void> SetManager::runBootstrapAgainForTheDisk() {
  assertOnQueue("bootstrapIfNeeded()");
  if (!bootstrapWaitsForTheDisk_ || isBootstrapping_) co_return;
  bootstrapWaitsForTheDisk_ = false;
  diskRecovery_ = {};
  logStartup("[Sets] the library's disk takes writes again; the bootstrap runs again");
  hasBootstrapped_ = false;
  auto again = bootstrapOnQueue();
  co_await std::move(again);
  if (bootstrapWaitsForTheDisk_) co_return;
  // The window took the Set the first run left (none, or one without the sources it was to get):
  // it follows the current Set as after a switch to it.
  const std::string id = trimWhitespaceAndNewlines(currentSetId(*defaults_));
  if (id.empty()) co_return;
  auto announce = postOnMainQueue(quorvelCurrentSetChanged,
                                  SetSwitchNotificationPayload::userInfo(id, nextSetSwitchRequestId()));
  co_await std::move(announce);
}

asio::awaitable<void> SetManager::runBootstrap() {
  platform::UserDefaults& defaults = *defaults_;
  logStartup("[Sets] bootstrapIfNeeded start (bundleId=" +
             BuildInfo::main().bundleIdentifier().value_or("<nil>") + ")");
  logStartup("[Sets] defaults state: currentSetId=" +
             defaults.string(kCurrentSetIdKey).value_or(std::string(kMissing)) +
             " didMigrate=" + boolText(defaults.boolean(kDidMigrateToSetsKey)));

  auto ensureMain = ensureMainSetExists();
  const std::optional<DataSet> main = co_await std::move(ensureMain);
  // Without a stored Main every later step would name a Set that does not exist: the current Set,
  // the migrated library and the migration flag. The next launch tries again from here.
  if (!main) co_return;
  const std::string mainId = main->id;
  logStartup("[Sets] ensured default set: Main=" + mainId);

  auto ensureCurrent = ensureCurrentSetId(mainId);
  const bool repaired = co_await std::move(ensureCurrent);
  logStartup(std::string(repaired ? "[Sets] currentSetId repair complete: "
                                  : "[Sets] currentSetId already valid: ") +
             defaults.string(kCurrentSetIdKey).value_or(std::string(kMissing)));

  const std::vector<BootstrapPhase> phases =
      bootstrapPhases(defaults.boolean(kDidMigrateToSetsKey), defaults.boolean(kDidSeedPublicDemoKey));
  for (BootstrapPhase phase : phases) {
    switch (phase) {
      case BootstrapPhase::migrateLegacySets: {
        auto migrate = migrateLegacySets(mainId);
        co_await std::move(migrate);
        break;
      }
      case BootstrapPhase::seedPublicDemo: {
        auto seed = seedPublicDemo();
        co_await std::move(seed);
        break;
      }
    }
  }

  ensurePerSetAIDefaultsIfNeeded(mainId);

  if (publicDemo_.repairExistingDemoSetIfNeeded) {
    try {
      auto repair = publicDemo_.repairExistingDemoSetIfNeeded();
      co_await std::move(repair);
    } catch (const std::exception& error) {
      LogError(std::string("[Sets] demo library repair failed: ") + error.what(), LogCategory::startup);
    }
  }

  auto mode = AIOperationalModeBootstrap::bootstrapIfNeeded(
      database_, AIOperationalModeChangeNotice{*mainQueue_, *center_});
  co_await std::move(mode);

  auto perSet = ensureEverySetsSelectionsAndSafetyFolder();
  co_await std::move(perSet);

  if (defaults.boolean(kDidMigrateToSetsKey)) {
    logStartup("[Sets] ensuring Main browser source exists");
    auto ensureSource = ensureBrowserSourceExists(mainId);
    co_await std::move(ensureSource);
  }

  logStartup("[Sets] bootstrapIfNeeded done");
}

asio::awaitable<std::optional<SetManager::DataSet>> SetManager::ensureMainSetExists() {
  auto list = listSetsOnQueue();
  const std::vector<DataSet> sets = co_await std::move(list);
  for (const DataSet& set : sets) {
    if (set.name == kMainSetName) co_return set;
  }
  // A disk that refuses writes would refuse the new Set too, and the list read meanwhile may have
  // missed the Sets the library has: nothing is made in a library that cannot be written.
  if (database_.storageHealth().fault()) {
    LogError("[Sets] the library's disk refuses writes; default set Main is not created until it takes them",
             LogCategory::startup);
    co_return std::nullopt;
  }

  const std::string id = platform::randomUuidString();
  auto insert = [this, id] {
    database_.sources().upsertDataSet(id, kMainSetName);
    return setRowWritten(database_, id);
  };
  const bool stored = co_await database_.performWrite(std::move(insert));
  if (!stored) {
    LogError("[Sets] failed creating default set Main (setId=" + id + "); bootstrap stops for this launch",
             LogCategory::startup);
    co_return std::nullopt;
  }
  auto announce = postOnMainQueue(quorvelDataSetsChanged, std::any());
  co_await std::move(announce);
  co_return DataSet{id, std::string(kMainSetName), clock_->wallNow()};
}

asio::awaitable<bool> SetManager::ensureCurrentSetId(std::string fallbackId) {
  auto list = listSetsOnQueue();
  const std::vector<DataSet> sets = co_await std::move(list);
  std::vector<std::string> ids;
  ids.reserve(sets.size());
  for (const DataSet& set : sets) ids.push_back(set.id);

  // Read, decided and written under the lock, so a Set deletion cannot change the setting between.
  const auto repair = [&]() -> bool {
    std::lock_guard lock(currentSetMutationLock());
    const std::optional<std::string> raw = defaults_->string(kCurrentSetIdKey);
    const CurrentSetRepairDecision decision =
        currentSetRepairDecision(raw ? std::optional<std::string_view>(*raw) : std::nullopt, ids, fallbackId);
    switch (decision.kind) {
      case CurrentSetRepairDecision::Kind::keep:
        return false;
      case CurrentSetRepairDecision::Kind::replaceInvalid: {
        const bool synchronized = persistCurrentSetId(decision.fallbackId, *defaults_);
        LogWarning("[Sets] repaired invalid currentSetId=" + decision.currentId + " -> " +
                       decision.fallbackId + " synchronize=" + boolText(synchronized),
                   LogCategory::startup);
        return true;
      }
      case CurrentSetRepairDecision::Kind::fillMissing: {
        const bool synchronized = persistCurrentSetId(decision.fallbackId, *defaults_);
        LogWarning("[Sets] repaired missing currentSetId -> " + decision.fallbackId +
                       " synchronize=" + boolText(synchronized),
                   LogCategory::startup);
        return true;
      }
    }
    return false;
  };
  co_return repair();
}

asio::awaitable<void> SetManager::migrateLegacySets(std::string mainSetId) {
  logStartup("[Sets] migration v1 starting");
  auto backup = createSafetyBackupBeforeSetsMigrationIfPossible();
  co_await std::move(backup);
  LibraryStorageHealth& health = database_.storageHealth();
  const std::uint64_t faultsBefore = health.faultsBegun();

  auto assign = [this, mainSetId] {
    database_.sources().assignDataSetIdToSourcesWhereMissing(mainSetId);
    database_.knowledge().chat().assignDataSetIdToChatSessionsWhereMissing(mainSetId);
  };
  co_await database_.performWrite(std::move(assign));
  logStartup("[Sets] migration v1: assigned set_id to sources + chat_sessions where missing");

  auto browser = migrateLegacyBrowserSourceToMain(mainSetId);
  co_await std::move(browser);
  logStartup("[Sets] migration v1: migrated legacy Browser Clips source (Main)");

  // Its writes are lenient: a library whose disk refused them keeps its sources outside Main, and
  // the migration is made again.
  if (health.faultsBegun() != faultsBefore || health.fault()) {
    LogError("[Sets] migration v1: the library's disk refused its writes; didMigrateToSets.v1 stays false",
             LogCategory::startup);
    co_return;
  }
  defaults_->setBool(kDidMigrateToSetsKey, true);
  const bool synchronized = defaults_->synchronize();
  logStartup("[Sets] migration v1 completed: didMigrateToSets.v1=true synchronize=" + boolText(synchronized));
}

asio::awaitable<void> SetManager::createSafetyBackupBeforeSetsMigrationIfPossible() {
  const SafetyBackups backups = safetyBackups();
  const std::string note(kSetsMigrationBackupNote);

  // An earlier launch that ended during the migration already made it; one is enough.
  if (backups.hasSafetyBackup) {
    bool exists = false;
    try {
      auto check = backups.hasSafetyBackup(note);
      exists = co_await std::move(check);
    } catch (const std::exception&) {
      exists = false;
    }
    if (exists) co_return;
  }

  std::optional<std::string> failure;
  if (!backups.createSafetyBackup) {
    failure = "no backup service installed";
  } else {
    try {
      auto create = backups.createSafetyBackup(defaults_->boolean(kBackupIncludeOpenRouterApiKeyKey), note);
      co_await std::move(create);
    } catch (...) {
      failure = describe(std::current_exception());
    }
  }
  if (!failure) co_return;

  LogError("[Sets] safety backup before Sets migration failed: " + *failure, LogCategory::startup);
  AlertPresenter* presenter = alertPresenter();
  if (presenter == nullptr) co_return;
  // Modal: the migration goes on only once the user has dismissed it.
  auto show = [presenter] {
    presenter->present(Alert{Alert::Style::warning,
                             std::string(kBackupFailedTitle),
                             std::string(kBackupFailedMessage),
                             {std::string(kBackupFailedButton)}});
  };
  co_await platform::runOn(mainQueue_->executor(), std::move(show));
}

asio::awaitable<void> SetManager::seedPublicDemo() {
  std::optional<std::string> demoSetId;
  try {
    if (publicDemo_.installIfMissing) {
      auto install = publicDemo_.installIfMissing(true);
      co_await std::move(install);
    }
    if (publicDemo_.publicDemoSetId) {
      auto lookup = publicDemo_.publicDemoSetId();
      demoSetId = co_await std::move(lookup);
    }
  } catch (const std::exception& error) {
    LogError(std::string("[Sets] demo library seeding failed: ") + error.what(), LogCategory::startup);
  }
  // Without a demo Set the phase runs again at the next launch.
  if (!demoSetId) co_return;
  defaults_->setBool(kDidSeedPublicDemoKey, true);
  defaults_->synchronize();
}

void SetManager::ensurePerSetAIDefaultsIfNeeded(const std::string& mainSetId) {
  platform::UserDefaults& defaults = *defaults_;
  const std::string key = LanguageSettings::userDefaultsKey(mainSetId);
  if (defaults.contains(key)) return;

  AILanguage language = LanguageSettings::kDefaultLanguage;
  if (const std::optional<std::string> legacy = defaults.string(LanguageSettings::kLegacyKey)) {
    if (const std::optional<AILanguage> parsed = aiLanguageFromRawValue(*legacy)) language = *parsed;
  }
  const std::string code(rawValue(language));
  defaults.setString(key, code);
  logStartup("[Sets] set Main output language default: " + code);
  const bool synchronized = defaults.synchronize();
  logStartup("[Sets] set-scoped AI defaults synchronize=" + boolText(synchronized));
}

asio::awaitable<void> SetManager::ensureEverySetsSelectionsAndSafetyFolder() {
  auto list = listSetsOnQueue();
  const std::vector<DataSet> sets = co_await std::move(list);
  platform::UserDefaults& defaults = *defaults_;
  bool wroteSelections = false;
  for (const DataSet& set : sets) {
    if (RemoteModelOption::initializeMissingSelections(set.id, defaults)) wroteSelections = true;
    // An id that could leave the safety root (a separator, a leading dot) gets no folder at all.
    if (!BrowserClipsSafety::safetyFolderURL(set.id, true)) {
      LogError("[Sets] failed creating BrowserClipsSafety folder (setId=" + set.id + ")",
               LogCategory::startup);
    }
  }
  if (!wroteSelections) co_return;
  const bool synchronized = defaults.synchronize();
  logStartup("[Sets] initialized missing Automatic/Manual model defaults synchronize=" +
             boolText(synchronized));
}

// ---- The legacy Browser Clips source ----------------------------------------------------------------

asio::awaitable<void> SetManager::migrateLegacyBrowserSourceToMain(std::string mainSetId) {
  std::filesystem::path clipsURL;
  try {
    clipsURL = clipsDirectory_();
  } catch (const std::exception&) {
    // Without the clip folder neither a move nor a new source makes sense; the launch tries again.
    co_return;
  }
  auto migrate = migrateLegacyBrowserSourceToMain(database_, std::move(mainSetId), std::move(clipsURL));
  co_await std::move(migrate);
}

asio::awaitable<void> SetManager::migrateLegacyBrowserSourceToMain(SourcesDatabase& database,
                                                                   std::string mainSetId,
                                                                   std::filesystem::path clipsURL) {
  const std::string desired = std::string(kBrowserClipsNamespacePrefix) + mainSetId;

  auto readFirst = [](SourcesDatabase& db) { return db.sources().getFirstSourceInfo(kChromeSourceType); };
  const std::optional<SourceStore::SourceInfo> legacy = co_await database.performRead(std::move(readFirst));
  if (!legacy) {
    auto ensure = ensureBrowserSourceExists(database, mainSetId, clipsURL);
    co_await std::move(ensure);
    co_return;
  }

  const std::string current = legacy->sourceNamespace;
  auto readSet = [current](SourcesDatabase& db) { return db.sources().getSourceSetId(current); };
  const std::optional<std::string> ownerSetId = co_await database.performRead(std::move(readSet));

  const bool movable =
      (!ownerSetId || *ownerSetId == mainSetId) && shouldMigrateExistingBrowserSource(current, desired);
  if (!movable) {
    // Another Set's Browser Clips source stays that Set's; Main gets one of its own.
    LogWarning("[Sets] refusing to migrate browser source namespace=" + current +
                   " setId=" + ownerSetId.value_or("<none>") + " into Main",
               LogCategory::startup);
    auto ensure = ensureBrowserSourceExists(database, mainSetId, clipsURL);
    co_await std::move(ensure);
    co_return;
  }

  auto adopt = [&database, current, mainSetId] {
    database.sources().setSourceDataSetId(current, mainSetId);
    database.sources().setSourceActive(current, true);
  };
  co_await database.performWrite(std::move(adopt));
  if (current == desired) co_return;

  auto lookupDesired = [desired](SourcesDatabase& db) {
    return db.sources().getSourceType(desired).has_value();
  };
  // Main's namespace is taken: the legacy source stays in Main under its old namespace.
  if (co_await database.performRead(std::move(lookupDesired))) co_return;

  auto rename = [&database, current, desired, mainSetId, clipsURL] {
    database.sources().updateChromeSourceNamespace(current, desired, clipsURL);
    database.sources().setSourceDataSetId(desired, mainSetId);
    database.sources().setSourceActive(desired, true);
  };
  co_await database.performWrite(std::move(rename));
}

}  // namespace quorvel
