/*
 * Runs the listing, creation, renaming and switching of Sets as coroutines on one serial queue,
 * and keeps the locked writes of the current-Set setting. Each public operation is a thin wrapper
 * that starts its private body on the queue, shielded from the caller's cancellation. The bodies
 * reach the database through its read and write jobs and send their notices through the main
 * queue, so other Set operations can run during those waits. State used only on the queue, such as
 * the switch counter, needs no mutex; the replaceable maintenance hooks have their own, and the
 * stored current id has a process-wide recursive lock.
 */
#include "database/sources/SetManager.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/clips/BrowserClipsSafety.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/BackgroundProcessingMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Exact, so that an id differing only by blanks or letter case never counts as the Set.
constexpr std::string_view kSetRowCountSql = "SELECT COUNT(*) FROM sets WHERE id = ?";

PlatformError setManagerError(std::int64_t code, std::string_view message) {
  return PlatformError(std::string(SetManager::kErrorDomain), code, std::string(message));
}

// Write queue: whether a row has exactly this id, read on the write connection so that it sees the
// write made just before in the same job. False when the query fails: the Set cannot be vouched for.
bool setRowExistsOnWriteQueue(SourcesDatabase& database, std::string_view id) {
  try {
    return database.executeReturningInt64Throwing(
               kSetRowCountSql, "set.exists",
               [&](sqlite3_stmt* statement) { database.bindText(id, statement, 1); }) > 0;
  } catch (const std::exception&) {
    // Callers see a failed query as a missing row: createSet then ends with kCreateFailedCode and
    // renameSet with kSetNotFoundCode.
    return false;
  }
}

}  // namespace

// ---- The actor ------------------------------------------------------------------------------------

SetManager& SetManager::shared() {
  // Never destroyed: operations may still be running on the global queue at exit.
  static auto* const manager = new SetManager(SourcesDatabase::shared(), Options{});
  return *manager;
}

// Null pointers and empty functions in options are replaced here, so later code uses defaults_,
// center_, mainQueue_, clock_ and clipsDirectory_ without checks. Settings and clock fall back to
// those of the given database, not to process-wide ones, which keeps a manager over another
// database consistent with it. The two maintenance hooks may stay empty and are tested at each
// call.
SetManager::SetManager(SourcesDatabase& database, Options options)
    : database_(database),
      defaults_(options.defaults != nullptr ? options.defaults : &database.defaults()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      clock_(options.clock != nullptr ? options.clock : &database.clock()),
      clipsDirectory_(options.clipsDirectory ? std::move(options.clipsDirectory)
                                             : [] { return ChromeClipStorage::clipsDirectoryURL(); }),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      highChurnNotifier_(std::move(options.notifyHighChurn)),
      maintenanceEnqueuer_(std::move(options.enqueueMaintenance)),
      safetyBackups_(std::move(options.safetyBackups)),
      alertPresenter_(options.alertPresenter),
      publicDemo_(options.publicDemo ? std::move(*options.publicDemo) : sharedPublicDemoLibrary()) {}

// Defined here because the header only forward-declares SerialQueue, and the unique_ptr needs the
// complete type to destroy it.
SetManager::~SetManager() = default;

// A notifyHighChurn call that copied the previous hook before this replacement may still run it
// afterwards, so whatever the old hook refers to must outlive such a call.
void SetManager::setHighChurnNotifier(HighChurnNotifier notifier) {
  std::lock_guard lock(highChurnMutex_);
  highChurnNotifier_ = std::move(notifier);
}

void SetManager::setMaintenanceEnqueuer(MaintenanceEnqueuer enqueuer) {
  std::lock_guard lock(highChurnMutex_);
  maintenanceEnqueuer_ = std::move(enqueuer);
}

// The hook is copied under the mutex and called after its release. The mutex is not recursive, so
// a hook that installed another hook while it was held would deadlock; a slow hook would also
// block the setters.
void SetManager::notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems) {
  HighChurnNotifier notifier;
  {
    std::lock_guard lock(highChurnMutex_);
    notifier = highChurnNotifier_;
  }
  if (notifier) notifier(estimatedDeletedItems);
}

// Same copy-then-call pattern as notifyHighChurn, and the same mutex, since highChurnMutex_ guards
// both hooks.
void SetManager::enqueueMaintenance(DatabaseMaintenanceTrigger trigger) {
  MaintenanceEnqueuer enqueuer;
  {
    std::lock_guard lock(highChurnMutex_);
    enqueuer = maintenanceEnqueuer_;
  }
  if (enqueuer) enqueuer(trigger);
}

// Guards the bodies that rely on the queue for exclusion: the switch counter has no lock, so a
// call from another thread would be a data race.
void SetManager::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("SetManager." + std::string(operation) + " ran off the Set manager's queue");
  }
}

// The Set operations are detached from their callers' cancellation: a Set written halfway (created
// without its settings, switched without its notices) would be worse than one a caller no longer
// waits for, and the callers that read the list decide by generation what they apply.
asio::awaitable<std::vector<SetManager::DataSet>> SetManager::listSets() {
  // Calling listSetsOnQueue() here only creates the coroutine; its body, including the queue
  // assertion, starts once it is awaited on the queue's executor.
  return platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), listSetsOnQueue()));
}

asio::awaitable<SetManager::DataSet> SetManager::createSet(std::string name, AILanguage outputLanguage,
                                                           AIOperationalMode operationalMode) {
  return platform::detachedFromCancellation(platform::awaitOn(
      queue_->executor(), createSetOnQueue(std::move(name), outputLanguage, operationalMode)));
}

asio::awaitable<void> SetManager::renameSet(std::string id, std::string name) {
  return platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), renameSetOnQueue(std::move(id), std::move(name))));
}

// The id is taken by value and moved into the coroutine, so the caller's string need not outlive
// the call.
asio::awaitable<std::uint64_t> SetManager::switchToSet(std::string id) {
  return platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), switchToSetOnQueue(std::move(id))));
}

// Also awaited directly by switchToSetOnQueue, which is already on the queue and so needs no
// second hop through listSets().
asio::awaitable<std::vector<SetManager::DataSet>> SetManager::listSetsOnQueue() {
  assertOnQueue("listSets()");
  auto read = [](SourcesDatabase& database) { return database.sources().listDataSets(); };
  // The queue is free during this wait, so another Set operation may start before the rows arrive;
  // the result is a snapshot of the moment of the read.
  const std::vector<SourceStore::DataSetInfo> rows = co_await database_.performRead(std::move(read));
  std::vector<DataSet> sets;
  sets.reserve(rows.size());
  for (const SourceStore::DataSetInfo& row : rows) sets.push_back(DataSet{row.id, row.name, row.createdAt});
  co_return sets;
}

asio::awaitable<SetManager::DataSet> SetManager::createSetOnQueue(std::string name, AILanguage outputLanguage,
                                                                  AIOperationalMode operationalMode) {
  assertOnQueue("createSet(name:outputLanguage:operationalMode:)");
  const std::string trimmed = trimWhitespaceAndNewlines(name);
  if (trimmed.empty()) throw setManagerError(kCreateEmptyNameCode, kEmptyNameMessage);
  const std::string id = platform::randomUuidString();

  // The upsert itself is lenient; a row that is not there afterwards stops the creation before a
  // source, a setting or a notice could describe a Set that does not exist.
  auto insert = [this, id, trimmed] {
    database_.sources().upsertDataSet(id, trimmed);
    return setRowExistsOnWriteQueue(database_, id);
  };
  const bool stored = co_await database_.performWrite(std::move(insert));
  if (!stored) throw setManagerError(kCreateFailedCode, kCreateFailedMessage);

  // Runs before the announcement, so that observers of the new Set can already find its source. A
  // missing clip folder or a failed write does not stop the creation.
  auto ensureSource = ensureBrowserSourceExists(id);
  co_await std::move(ensureSource);

  // The new Set starts with the background mode of the Set that is current now.
  platform::UserDefaults& defaults = *defaults_;
  // Read after the database waits, so a switch that finished during them counts. Creating a Set
  // does not make it current: the current-Set key is not written here.
  const BackgroundProcessingMode background = BackgroundProcessingModeSettings::current(defaults);
  defaults.setString(LanguageSettings::userDefaultsKey(id), rawValue(outputLanguage));
  defaults.setString(AIOperationalModeSettings::userDefaultsKey(id), rawValue(operationalMode));
  RemoteModelOption::initializeMissingSelections(id, defaults);
  defaults.setString(BackgroundProcessingModeSettings::userDefaultsKey(id), rawValue(background));
  // The result is only logged; a failed synchronize does not fail the creation.
  const bool synchronized = defaults.synchronize();
  LogInfo("[Sets] created new set defaults: lang=" + std::string(rawValue(outputLanguage)) +
              " mode=" + std::string(rawValue(operationalMode)) + " automaticModel=" +
              RemoteModelOption::defaultOption(RemoteModelSelection::automatic).storageId +
              " manualModel=" + RemoteModelOption::defaultOption(RemoteModelSelection::manual).storageId +
              " background=" + std::string(rawValue(background)) + " synchronize=" + boolText(synchronized),
          LogCategory::startup);

  // By now the row and the settings exist, so a missing folder is logged and the Set is kept.
  if (!BrowserClipsSafety::safetyFolderURL(id, true)) {
    LogError("[Sets] failed creating BrowserClipsSafety folder for new set (setId=" + id + ")",
             LogCategory::startup);
  }

  auto announce = postOnMainQueue(quorvelDataSetsChanged, std::any());
  co_await std::move(announce);
  // The name is the trimmed one that was stored. The date is read from the clock here, not from
  // the row, so it need not equal the createdAt a later listSets() reports.
  co_return DataSet{id, trimmed, clock_->wallNow()};
}

asio::awaitable<void> SetManager::renameSetOnQueue(std::string id, std::string name) {
  assertOnQueue("renameSet(id:name:)");
  const std::string trimmed = trimWhitespaceAndNewlines(name);
  if (trimmed.empty()) throw setManagerError(kRenameEmptyNameCode, kEmptyNameMessage);

  // Checked in the same write-queue job as the rename, so that a Set deleted meanwhile is not
  // brought back as a row without its Browser Clips source.
  auto rename = [this, id, trimmed] {
    if (!setRowExistsOnWriteQueue(database_, id)) return false;
    database_.sources().upsertDataSet(id, trimmed);
    return true;
  };
  const bool renamed = co_await database_.performWrite(std::move(rename));
  if (!renamed) throw setManagerError(kSetNotFoundCode, kSetNotFoundMessage);

  // One main-queue job does both, so observers get the notice before maintenance is asked for. The
  // maintenance hook therefore runs on the main queue in this case, and without an estimate.
  auto announce = [this] {
    center_->post(quorvelDataSetsChanged);
    notifyHighChurn();
  };
  co_await platform::runOn(mainQueue_->executor(), std::move(announce));
}

asio::awaitable<std::uint64_t> SetManager::switchToSetOnQueue(std::string id) {
  assertOnQueue("switchToSet(id:)");
  const std::vector<DataSet> sets = co_await listSetsOnQueue();
  // The comparison is exact, without trimming: with a stored Set "a1", a request for " a1" returns
  // 0.
  const bool known = std::any_of(sets.begin(), sets.end(), [&](const DataSet& set) { return set.id == id; });
  if (!known) co_return 0;

  // Taken only after the id is known to exist, so a refused switch uses up no number: a valid
  // switch, an unknown id and another valid switch return 1, 0 and 2. Switching to the Set that is
  // already current still gets a new id and a notice.
  const std::uint64_t requestId = nextSetSwitchRequestId();
  // Stored before the notice goes out, so an observer that reads the setting finds the new id. The
  // call blocks while a guarded operation holds the current-Set lock. A failed synchronize is
  // logged and the switch goes on.
  const bool synchronized = persistCurrentSetId(id, *defaults_);
  LogInfo("[Sets] switchToSet persisted currentSetId=" + id + " synchronize=" + boolText(synchronized),
          LogCategory::startup);
  auto announce =
      postOnMainQueue(quorvelCurrentSetChanged, SetSwitchNotificationPayload::userInfo(id, requestId));
  // Observers receive the request id before the caller of switchToSet does.
  co_await std::move(announce);
  co_return requestId;
}

// Finds the clip folder and hands over to the static overload, which does the lookup and the
// write.
asio::awaitable<void> SetManager::ensureBrowserSourceExists(std::string setId) {
  std::filesystem::path clipsURL;
  try {
    clipsURL = clipsDirectory_();
  } catch (const std::exception&) {
    // Without a clip folder the Set simply has no Browser Clips source yet; the launch tries again.
    co_return;
  }
  auto ensure = ensureBrowserSourceExists(database_, std::move(setId), std::move(clipsURL));
  co_await std::move(ensure);
}

// The namespace is the prefix plus the Set id, so Set "a1" looks for "browser-clips:a1". The read
// comes first so that an existing source costs no write job. Only the write is inside the try
// block; an error thrown by the lookup reaches the caller.
asio::awaitable<void> SetManager::ensureBrowserSourceExists(SourcesDatabase& database, std::string setId,
                                                            std::filesystem::path clipsURL) {
  const std::string sourceNamespace = std::string(kBrowserClipsNamespacePrefix) + setId;
  auto lookup = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace).has_value();
  };
  if (co_await database.performRead(std::move(lookup))) co_return;

  // The strings and the path are copied into the job, but the database is held by reference and
  // must outlive the write.
  auto ensure = [&database, sourceNamespace, setId, clipsURL] {
    database.sources().ensureBrowserSourcePreservingExistingActivation(kBrowserClipsDisplayName,
                                                                       sourceNamespace, setId, clipsURL);
  };
  try {
    co_await database.performWriteThrowing(std::move(ensure));
  } catch (const std::exception& error) {
    LogError("Failed ensuring Browser source for Set " + setId + ": " + error.what(), LogCategory::sources);
  }
}

// For example, 7 gives 8, and the largest 64-bit value gives 1 instead of wrapping to 0.
std::uint64_t SetManager::requestIdAfter(std::uint64_t counter) {
  // 0 means "no switch happened", so the count never lands on it.
  return counter == std::numeric_limits<std::uint64_t>::max() ? 1 : counter + 1;
}

// The counter starts at 0, so the first id is 1. It lives in the manager and is not stored, so ids
// are only comparable within one manager's lifetime.
std::uint64_t SetManager::nextSetSwitchRequestId() {
  assertOnQueue("nextSetSwitchRequestId()");
  setSwitchRequestCounter_ = requestIdAfter(setSwitchRequestCounter_);
  return setSwitchRequestCounter_;
}

// The payload is moved into the job and on into the post, so the job can run only once. The name
// stays a view, so its text must live until the notice is delivered; the callers here pass
// notice-name constants.
asio::awaitable<void> SetManager::postOnMainQueue(std::string_view name, std::any payload) {
  auto post = [this, name, payload = std::move(payload)]() mutable {
    center_->post(name, std::move(payload));
  };
  co_await platform::runOn(mainQueue_->executor(), std::move(post));
}

// ---- The current-Set setting ----------------------------------------------------------------------

std::recursive_mutex& SetManager::currentSetMutationLock() {
  // Leaked on purpose: a thread still holding or taking it during exit must not find it destroyed.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Takes no lock, so the value may change right after the read; code that must rely on it for a
// whole operation uses withCurrentSetIdMutationGuard, which reads it through here under the lock.
std::string SetManager::currentSetId(const platform::UserDefaults& defaults) {
  return defaults.string(kCurrentSetIdKey).value_or("");
}

// The lock spans both the write and the synchronize, so the setting cannot change beneath an
// operation running in withCurrentSetIdMutationGuard on another thread. The same thread may call
// this from inside the guard because the mutex is recursive.
bool SetManager::persistCurrentSetId(std::string_view id, platform::UserDefaults& defaults) {
  std::lock_guard lock(currentSetMutationLock());
  defaults.setString(kCurrentSetIdKey, id);
  return defaults.synchronize();
}

// Afterwards currentSetId() returns "", which currentSetRepairDecision treats as fillMissing.
bool SetManager::removeCurrentSetId(platform::UserDefaults& defaults) {
  std::lock_guard lock(currentSetMutationLock());
  defaults.remove(kCurrentSetIdKey);
  return defaults.synchronize();
}

// With "a1" as the only valid id and "m" as fallback, " a1 " gives keep with "a1", "zz" gives
// replaceInvalid with "zz" and "m", and a missing value or "  " gives fillMissing with "m". Only
// the stored id is trimmed; the valid ids are compared as given, and fallbackId is not checked
// against them.
SetManager::CurrentSetRepairDecision SetManager::currentSetRepairDecision(
    std::optional<std::string_view> currentRaw, const std::vector<std::string>& validSetIds,
    std::string_view fallbackId) {
  const std::string current = trimWhitespaceAndNewlines(currentRaw.value_or(""));
  using Kind = CurrentSetRepairDecision::Kind;
  // Tested before the search, so a blank setting is reported as missing even if the list held an
  // empty id.
  if (current.empty()) return {Kind::fillMissing, "", std::string(fallbackId)};
  if (std::find(validSetIds.begin(), validSetIds.end(), current) != validSetIds.end()) {
    return {Kind::keep, current, ""};
  }
  return {Kind::replaceInvalid, current, std::string(fallbackId)};
}

}  // namespace quorvel
