// The Set manager: the one place where Sets are listed, created, renamed and made current. It is an
// actor: its Set operations are coroutines that run on its own serial queue, one at a time between
// their waits for the database, and resume their callers on the callers' executors. It owns each
// Set's Browser Clips source and the counter of switch requests. Its static members hold the
// process-wide rules of the current-Set setting: the lock every write of it takes, its raw read,
// its write and removal, the guard that runs an operation only while a given Set is current, and
// the repair decision of the launch; the store reads the setting through these on any thread.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/DatabaseMaintenanceTrigger.h"
#include "database/Statement.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class AlertPresenter;
class SourcesDatabase;

class SetManager {
 public:
  static constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.setmanager";
  static constexpr std::string_view kErrorDomain = "SetManager";
  static constexpr std::int64_t kCreateEmptyNameCode = 1;
  static constexpr std::int64_t kRenameEmptyNameCode = 2;
  static constexpr std::int64_t kCreateFailedCode = 3;
  static constexpr std::int64_t kSetNotFoundCode = 4;
  static constexpr std::string_view kEmptyNameMessage = "Set name cannot be empty.";
  static constexpr std::string_view kCreateFailedMessage = "The Set could not be created.";
  static constexpr std::string_view kSetNotFoundMessage = "Set not found.";

  static constexpr std::string_view kBrowserClipsNamespacePrefix = "browser-clips:";
  static constexpr std::string_view kBrowserClipsDisplayName = "Browser Clips";

  // The launch bootstrap's settings and the safety backup it makes before the one-time migration.
  static constexpr std::string_view kMainSetName = "Main";
  static constexpr std::string_view kDidMigrateToSetsKey = "dataSets.didMigrateToSets.v1";
  static constexpr std::string_view kDidSeedPublicDemoKey = "publicDemo.didSeed.v1";
  static constexpr std::string_view kBackupIncludeOpenRouterApiKeyKey = "backupIncludeOpenRouterApiKey";
  static constexpr std::string_view kSetsMigrationBackupNote = "Automatic backup before Sets migration";

  // The optional one-time phases of the bootstrap, in the order they run.
  enum class BootstrapPhase { migrateLegacySets, seedPublicDemo };

  // A Set as the rest of the program sees it, made field by field from the store's row.
  struct DataSet {
    std::string id;
    std::string name;
    std::optional<DbDate> createdAt;
    bool operator==(const DataSet&) const = default;
  };

  // Asks the database maintenance for a run after many rows changed; no estimate is passed today.
  using HighChurnNotifier = std::function<void(std::optional<std::int64_t> estimatedDeletedItems)>;
  // Asks the database maintenance for a pass for the trigger.
  using MaintenanceEnqueuer = std::function<void(DatabaseMaintenanceTrigger trigger)>;

  // The backups, reached through the maintenance, which the database does not depend on; the
  // program installs them at launch. Without a creator no safety backup can be made, which the
  // bootstrap treats as a failed backup.
  struct SafetyBackups {
    // Whether a listed backup of kind safety carries exactly this note.
    std::function<asio::awaitable<bool>(std::string note)> hasSafetyBackup;
    // Makes a backup of kind safety with the note; throws when it fails.
    std::function<asio::awaitable<void>(bool includeOpenRouterApiKey, std::string note)> createSafetyBackup;
  };

  // The demo library as the bootstrap uses it; an empty function is a step with nothing to do.
  struct PublicDemoLibrary {
    std::function<asio::awaitable<void>(bool onFirstLaunch)> installIfMissing;
    std::function<asio::awaitable<std::optional<std::string>>()> publicDemoSetId;
    std::function<asio::awaitable<void>()> repairExistingDemoSetIfNeeded;
  };

  struct Options {
    platform::UserDefaults* defaults = nullptr;                  // the database's settings when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the database's clock when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // The shared clip folder; throws when there is none. ChromeClipStorage's folder when empty.
    std::function<std::filesystem::path()> clipsDirectory;
    // Nothing is asked when empty (until the maintenance registers through setHighChurnNotifier).
    HighChurnNotifier notifyHighChurn;
    // Nothing is asked when empty (until the maintenance registers through setMaintenanceEnqueuer).
    MaintenanceEnqueuer enqueueMaintenance;
    // None until installed here or through setSafetyBackups.
    SafetyBackups safetyBackups;
    // Shows the bootstrap's alert on the main queue; nothing is shown while there is none.
    AlertPresenter* alertPresenter = nullptr;
    // PublicDemoManager::shared() when unset.
    std::optional<PublicDemoLibrary> publicDemo;
  };

  // The program's manager over the shared database, created on first use.
  static SetManager& shared();

  SetManager(SourcesDatabase& database, Options options);
  // Calls still running must have finished: they refer to the manager.
  ~SetManager();
  SetManager(const SetManager&) = delete;
  SetManager& operator=(const SetManager&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }
  platform::UserDefaults& defaults() const { return *defaults_; }

  // Any thread. Replaces the maintenance hook; an empty function asks nothing.
  void setHighChurnNotifier(HighChurnNotifier notifier);
  void setMaintenanceEnqueuer(MaintenanceEnqueuer enqueuer);
  // Any thread; hand the request to the installed hook, if any, and return at once.
  void notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems = std::nullopt);
  void enqueueMaintenance(DatabaseMaintenanceTrigger trigger);
  // Any thread, before the bootstrap: what the launch installs.
  void setSafetyBackups(SafetyBackups backups);
  void setAlertPresenter(AlertPresenter* presenter);

  // ---- The launch bootstrap -------------------------------------------------------------------------

  // From any executor; never fails. Once per process: ensures the Set "Main" and a valid current
  // Set, runs the one-time migration of a library from before Sets into Main (after a safety
  // backup) and the one-time demo seeding, and checks every Set's settings, safety folder and Main's
  // Browser Clips source. A call while it runs returns when it has ended, callers in the order they
  // came; a call afterwards returns at once. Other Set operations run between its waits. A
  // bootstrap during which the library's disk refused writes (full, or failing) runs again once the
  // disk takes writes, and then posts quorvelCurrentSetChanged for the current Set, as a switch to
  // it would, so that the window shows the Set it settled.
  asio::awaitable<void> bootstrapIfNeeded();

  // Pure: migrateLegacySets unless migrated, then seedPublicDemo unless seeded.
  static std::vector<BootstrapPhase> bootstrapPhases(bool didMigrateToSets, bool didSeedPublicDemo);
  // Pure: a Browser Clips namespace may be moved into Main when it is Main's own or is not some
  // other Set's ("browser-clips:" prefix).
  static bool shouldMigrateExistingBrowserSource(std::string_view sourceNamespace,
                                                 std::string_view desiredNamespace);
  // From any executor: moves the oldest "chrome" row into the Main Set under Main's namespace when
  // it has no Set or is Main's and its namespace is not another Set's; leaves it under its old
  // namespace when Main's namespace is taken. A row it may not move is left alone with a warning.
  // Main gets its own Browser Clips source whenever no row was there to move or it was refused.
  static asio::awaitable<void> migrateLegacyBrowserSourceToMain(SourcesDatabase& database,
                                                                std::string mainSetId,
                                                                std::filesystem::path clipsURL);

  // ---- Set operations: on the actor's queue, from any executor --------------------------------------

  // Every Set, oldest first.
  asio::awaitable<std::vector<DataSet>> listSets();
  // A Set named by the trimmed name, with a new lower-case UUID, its Browser Clips source, its
  // per-Set settings (language, mode, the two model selections and the current Set's background
  // mode) and its safety folder; posts quorvelDataSetsChanged on the main queue. Throws
  // PlatformError "SetManager" 1 for a blank name and 3 when the row could not be written, both
  // before anything is written.
  asio::awaitable<DataSet> createSet(std::string name, AILanguage outputLanguage,
                                     AIOperationalMode operationalMode);
  // Renames the Set with exactly that id, posts quorvelDataSetsChanged and asks for a maintenance
  // run. Throws "SetManager" 2 for a blank name and 4 when no Set has the id; neither writes or posts.
  asio::awaitable<void> renameSet(std::string id, std::string name);
  // Makes the Set with exactly that id current: a new request id (from 1, wrapping to 1), the
  // setting stored under the current-Set lock, then quorvelCurrentSetChanged on the main queue with
  // the id and the request id. 0, with nothing written, logged or posted, when no Set has the id.
  // The switch has taken effect only once SetSwitchAwaiter reports the request id completed.
  asio::awaitable<std::uint64_t> switchToSet(std::string id);

  // From any executor: gives the Set its Browser Clips source unless a row of any type already
  // holds "browser-clips:<setId>". A failed write is logged, not reported.
  static asio::awaitable<void> ensureBrowserSourceExists(SourcesDatabase& database, std::string setId,
                                                         std::filesystem::path clipsURL);

  // The request id that follows the counter's value: one more, or 1 after the largest value.
  static std::uint64_t requestIdAfter(std::uint64_t counter);

  // ---- The current-Set setting: any thread, without entering the actor ------------------------------

  // The outcome of checking the stored current Set id against the ids of the existing Sets.
  struct CurrentSetRepairDecision {
    enum class Kind {
      keep,            // currentId names an existing Set
      replaceInvalid,  // currentId (trimmed) names no Set; store fallbackId instead
      fillMissing,     // nothing (or only white space) is stored; store fallbackId
    };
    Kind kind = Kind::keep;
    std::string currentId;   // the trimmed stored id; empty for fillMissing
    std::string fallbackId;  // the id to store; empty for keep
    bool operator==(const CurrentSetRepairDecision&) const = default;
  };

  // Held by every write and removal of the setting, and by guarded operations for their whole
  // run. Recursive, so a guarded operation may itself persist the setting. Created on first use
  // and never destroyed.
  static std::recursive_mutex& currentSetMutationLock();

  // Any thread: the setting exactly as stored (no trimming, no check against the table), or ""
  // when the key is missing or holds no text.
  static std::string currentSetId(const platform::UserDefaults& defaults);

  // Any thread: under the lock, writes (or removes) the setting and synchronizes; returns the
  // synchronize result. A failed synchronize leaves the new value in memory.
  static bool persistCurrentSetId(std::string_view id, platform::UserDefaults& defaults);
  static bool removeCurrentSetId(platform::UserDefaults& defaults);

  // Any thread: holding the lock, runs operation when the stored id, trimmed, equals matching
  // exactly; otherwise returns onMismatch() and runs nothing. The lock is released on every path;
  // an error of operation (or onMismatch) propagates after the release. A caller on the database
  // write queue takes the queue first and the lock second; operation must never wait for the
  // write queue.
  template <class OnMismatch, class Operation>
  static auto withCurrentSetIdMutationGuard(std::string_view matching, const platform::UserDefaults& defaults,
                                            OnMismatch&& onMismatch, Operation&& operation)
      -> std::remove_cvref_t<std::invoke_result_t<Operation&>>;

  // Pure: keep a trimmed id that is one of validSetIds, replace one that is not, fill a missing or
  // blank one; the caller stores fallbackId and logs.
  static CurrentSetRepairDecision currentSetRepairDecision(std::optional<std::string_view> currentRaw,
                                                           const std::vector<std::string>& validSetIds,
                                                           std::string_view fallbackId);

 private:
  // The bodies of the Set operations, run on the actor's queue.
  asio::awaitable<std::vector<DataSet>> listSetsOnQueue();
  asio::awaitable<DataSet> createSetOnQueue(std::string name, AILanguage outputLanguage,
                                            AIOperationalMode operationalMode);
  asio::awaitable<void> renameSetOnQueue(std::string id, std::string name);
  asio::awaitable<std::uint64_t> switchToSetOnQueue(std::string id);
  // The clip folder, or nothing (silently) when it cannot be had.
  asio::awaitable<void> ensureBrowserSourceExists(std::string setId);
  std::uint64_t nextSetSwitchRequestId();
  // Posts the notice on the main queue and returns once it has been delivered there.
  asio::awaitable<void> postOnMainQueue(std::string_view name, std::any payload);
  void assertOnQueue(std::string_view operation) const;

  // The bootstrap and its steps, on the actor's queue.
  asio::awaitable<void> bootstrapOnQueue();
  asio::awaitable<void> runBootstrap();
  // Arms the run again for when the library's disk takes writes (at once when it already does).
  void runBootstrapAgainOnceTheDiskTakesWrites();
  asio::awaitable<void> runBootstrapAgainForTheDisk();
  // The oldest Set named "Main", else a new one; nothing when the new row could not be written.
  asio::awaitable<std::optional<DataSet>> ensureMainSetExists();
  // True when the setting was rewritten to fallbackId.
  asio::awaitable<bool> ensureCurrentSetId(std::string fallbackId);
  asio::awaitable<void> migrateLegacySets(std::string mainSetId);
  asio::awaitable<void> createSafetyBackupBeforeSetsMigrationIfPossible();
  asio::awaitable<void> seedPublicDemo();
  asio::awaitable<void> migrateLegacyBrowserSourceToMain(std::string mainSetId);
  void ensurePerSetAIDefaultsIfNeeded(const std::string& mainSetId);
  // Every Set's model selections and safety folder.
  asio::awaitable<void> ensureEverySetsSelectionsAndSafetyFolder();
  SafetyBackups safetyBackups() const;
  AlertPresenter* alertPresenter() const;
  // The demo library of the shared PublicDemoManager, reached only when a step runs.
  static PublicDemoLibrary sharedPublicDemoLibrary();

  SourcesDatabase& database_;
  platform::UserDefaults* defaults_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  std::function<std::filesystem::path()> clipsDirectory_;
  std::unique_ptr<platform::SerialQueue> queue_;

  mutable std::mutex highChurnMutex_;
  HighChurnNotifier highChurnNotifier_;
  MaintenanceEnqueuer maintenanceEnqueuer_;

  mutable std::mutex launchServicesMutex_;
  SafetyBackups safetyBackups_;
  AlertPresenter* alertPresenter_ = nullptr;
  PublicDemoLibrary publicDemo_;

  // Actor state: touched only on queue_.
  std::uint64_t setSwitchRequestCounter_ = 0;
  bool hasBootstrapped_ = false;
  bool isBootstrapping_ = false;
  // Resumes one parked caller of bootstrapIfNeeded on its own executor.
  std::vector<std::function<void()>> bootstrapWaiters_;
  // The last run met a disk that refused writes: it runs again once the disk takes them.
  bool bootstrapWaitsForTheDisk_ = false;
  platform::NotificationCenter::Observation diskRecovery_;
};

template <class OnMismatch, class Operation>
auto SetManager::withCurrentSetIdMutationGuard(std::string_view matching,
                                               const platform::UserDefaults& defaults,
                                               OnMismatch&& onMismatch, Operation&& operation)
    -> std::remove_cvref_t<std::invoke_result_t<Operation&>> {
  std::lock_guard lock(currentSetMutationLock());
  if (trimWhitespaceAndNewlines(currentSetId(defaults)) != matching) {
    return std::forward<OnMismatch>(onMismatch)();
  }
  return std::forward<Operation>(operation)();
}

}  // namespace quorvel
