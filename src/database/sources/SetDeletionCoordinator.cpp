/*
 * Deletes one Set, first moving the selection to another Set when the target is the current one.
 * deleteSet hops to the main queue and reserves the id; runDeletion then lists the Sets, switches
 * if needed, quiesces the target's sources, collects Feedbin accounts, deletes the rows and
 * finally cleans up outside the database. From quiescing up to the commit, a failing step goes
 * through rehydratingOnFailure, which registers the sources again; after the commit nothing is
 * rolled back. The step methods use options_.dependencies when it is set, and the account lookup
 * is then skipped.
 */
#include "database/sources/SetDeletionCoordinator.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/FolderNames.h"
#include "core/files/QuorvelPaths.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFeedbinType = "feedbin";
// This folder and the next lie beside the database file and hold one subfolder per Set, named by
// the Set id.
constexpr std::string_view kSafetyFolderName = "BrowserClipsSafety";
constexpr std::string_view kDemoFolderName = "PublicDemo";

// Removes the Set's id from the running deletions on every way out of a deletion.
class DeletionReservation {
 public:
  // Does not insert the id itself: the caller has already done so. The referenced set must outlive
  // this object.
  DeletionReservation(std::set<std::string, std::less<>>& ids, std::string id)
      : ids_(ids), id_(std::move(id)) {}
  // A copy destroyed early would erase the id while the deletion is still running.
  DeletionReservation(const DeletionReservation&) = delete;
  DeletionReservation& operator=(const DeletionReservation&) = delete;
  ~DeletionReservation() { ids_.erase(id_); }

 private:
  std::set<std::string, std::less<>>& ids_;
  std::string id_;
};

}  // namespace

// ---- Errors -----------------------------------------------------------------------------------------

SetDeletionCoordinator::Error::Error(Case errorCase)
    : std::runtime_error(std::string(description(errorCase))), case_(errorCase) {}

std::string_view SetDeletionCoordinator::Error::description(Case errorCase) {
  switch (errorCase) {
    case Case::operationAlreadyRunning:
      return "A Set deletion is already in progress.";
    case Case::noFallback:
      return "No fallback Set is available.";
    case Case::switchRejected:
      return "The fallback Set switch could not be started.";
    case Case::switchTimedOut:
      return "The fallback Set did not finish loading in time.";
    case Case::fallbackNotCurrent:
      return "The fallback Set was not selected after switching.";
    case Case::currentSetChanged:
      return "The selected Set changed while deletion was being prepared.";
    case Case::sourcesUnavailable:
      return "Source lifecycle coordination is not ready; the Set was not deleted.";
    case Case::setNotFound:
      return "The Set was not found.";
  }
  // Reached when the value matches none of the cases above. Like the other texts this is a
  // literal, so the returned view stays valid.
  return "";
}

// ---- Construction and wiring --------------------------------------------------------------------------

SetDeletionCoordinator& SetDeletionCoordinator::shared() {
  // Never destroyed: a deletion may still be finishing on the main queue at exit.
  static auto* const coordinator = new SetDeletionCoordinator();
  return *coordinator;
}

SetDeletionCoordinator::SetDeletionCoordinator() : SetDeletionCoordinator(Options{}) {}

SetDeletionCoordinator::SetDeletionCoordinator(Options options) : options_(std::move(options)) {}

SourcesDatabase& SetDeletionCoordinator::database() const {
  return options_.database ? *options_.database : SourcesDatabase::shared();
}
SetManager& SetDeletionCoordinator::setManager() const {
  return options_.setManager ? *options_.setManager : SetManager::shared();
}
SetSwitchAwaiter& SetDeletionCoordinator::switchAwaiter() const {
  return options_.switchAwaiter ? *options_.switchAwaiter : SetSwitchAwaiter::shared();
}
platform::MainQueue& SetDeletionCoordinator::mainQueue() const {
  return options_.mainQueue ? *options_.mainQueue : platform::MainQueue::shared();
}
platform::NotificationCenter& SetDeletionCoordinator::notificationCenter() const {
  return options_.notificationCenter ? *options_.notificationCenter : platform::NotificationCenter::shared();
}
// Falls back to the settings of the Set manager in use, not to a global store, so an injected
// manager and this class read the same current Set.
platform::UserDefaults& SetDeletionCoordinator::defaults() const {
  return options_.defaults ? *options_.defaults : setManager().defaults();
}
FeedbinCredentialsStore& SetDeletionCoordinator::feedbinCredentials() const {
  // One store shared by all coordinators, built on the first call even when an injected store is
  // returned.
  static FeedbinCredentialsStore systemStore;
  return options_.feedbinCredentials ? *options_.feedbinCredentials : systemStore;
}

// Ends the program instead of throwing, because the members used behind this check have no lock
// and rely on one queue.
void SetDeletionCoordinator::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue().isCurrent()) {
    platform::fatalError("SetDeletionCoordinator." + std::string(operation) + " called off the main queue");
  }
}

void SetDeletionCoordinator::registerSourcesCoordinator(
    std::weak_ptr<SetDeletionSourceLifecycle> coordinator) {
  assertOnMainQueue("register(sourcesCoordinator:)");
  // Held weakly, so registration does not keep the lifecycle object alive. A later call replaces
  // the earlier one.
  sourcesCoordinator_ = std::move(coordinator);
}

void SetDeletionCoordinator::setCostWarningCleanup(CostWarningCleanup cleanup) {
  assertOnMainQueue("setCostWarningCleanup");
  options_.costWarningCleanup = std::move(cleanup);
}

// ---- The deletion -----------------------------------------------------------------------------------

asio::awaitable<SetDeletionOutcome> SetDeletionCoordinator::deleteSet(std::string id) {
  asio::any_io_executor main = mainQueue().executor();
  // Creating the awaitable does not run its body. The body starts when awaitOn awaits it on the
  // main executor, which is why the queue check inside it holds even if deleteSet is called from
  // elsewhere.
  asio::awaitable<SetDeletionOutcome> body = deleteSetOnMainQueue(std::move(id));
  // Detached: once started, a deletion runs to its end and its caller waits for the answer.
  co_return co_await platform::detachedFromCancellation(platform::awaitOn(std::move(main), std::move(body)));
}

asio::awaitable<SetDeletionOutcome> SetDeletionCoordinator::deleteSetOnMainQueue(std::string id) {
  assertOnMainQueue("deleteSet(id:)");
  // Trimmed before the reservation, so "a" and " a " count as the same Set. An id of blanks only
  // becomes empty and is reported as not found.
  std::string target = trimWhitespaceAndNewlines(id);
  if (target.empty()) throw Error(Error::Case::setNotFound);
  // A second deletion of the same Set is refused while the first keeps its reservation.
  if (!deletingSetIds_.insert(target).second) throw Error(Error::Case::operationAlreadyRunning);
  // Built only after the insert succeeded; otherwise a refused second call would erase the
  // reservation of the first on its way out.
  const DeletionReservation reservation(deletingSetIds_, target);
  // Awaited here rather than handed on, so target and the reservation stay alive in this frame
  // while runDeletion uses target by reference.
  co_return co_await runDeletion(target);
}

asio::awaitable<SetDeletionOutcome> SetDeletionCoordinator::runDeletion(const std::string& target) {
  const std::vector<SetManager::DataSet> sets = co_await listSets();
  bool listed = false;
  for (const SetManager::DataSet& set : sets) listed = listed || set.id == target;
  // Ends without cleanup and without a notification, since nothing has been changed yet.
  if (!listed) co_return SetDeletionOutcome::alreadyAbsent();

  // The setting is compared trimmed, as the guard around the database step compares it.
  if (trimWhitespaceAndNewlines(co_await currentSetId()) == target) {
    // Points into sets, which lives in this coroutine's frame and is not modified, so the pointer
    // stays valid across the awaits below.
    const SetManager::DataSet* fallback = nullptr;
    // Takes the first other Set in list order: with A, B, C listed and A being deleted, B is
    // chosen.
    for (const SetManager::DataSet& set : sets) {
      if (set.id != target) {
        fallback = &set;
        break;
      }
    }
    if (!fallback) throw Error(Error::Case::noFallback);
    const std::uint64_t requestId = co_await switchToSet(fallback->id);
    // Request id 0 means that no switch was started, so there is nothing to wait for.
    if (requestId == 0) throw Error(Error::Case::switchRejected);
    if (!co_await waitForSwitch(requestId)) throw Error(Error::Case::switchTimedOut);
    // Read again because a finished request does not prove the selection: another switch may have
    // been made since.
    if (trimWhitespaceAndNewlines(co_await currentSetId()) != fallback->id) {
      throw Error(Error::Case::fallbackNotCurrent);
    }
  }

  // Wrapped as well, so that sources already stopped are registered again when quiescing fails
  // halfway.
  const SourceList cleanupSources = co_await rehydratingOnFailure(target, quiesceSources(target));

  // Read after quiescing, since the selection can change during that wait. This value is what the
  // database step later compares with the setting.
  const std::string capturedCurrentSetId = trimWhitespaceAndNewlines(co_await currentSetId());
  if (capturedCurrentSetId == target) {
    // This throw is outside rehydratingOnFailure, so the sources have to be given back by hand
    // first.
    co_await rehydrateSources(target);
    throw Error(Error::Case::fallbackNotCurrent);
  }

  // Read while the sources and their configurations still exist.
  std::vector<std::string> feedbinAccounts;
  // With injected dependencies the list stays empty, and postCommit passes it on that way.
  if (!options_.dependencies) {
    feedbinAccounts = co_await rehydratingOnFailure(target, feedbinAccountsForCleanup(cleanupSources));
  }

  const std::function<void(const std::exception_ptr&)> logRollback = [&target](
                                                                         const std::exception_ptr& failure) {
    LogError("[SourceLifecycle] Set delete rolled back setId=" + target + ": " + describeException(failure),
             LogCategory::database);
  };
  const SetDeletionOutcome outcome =
      co_await rehydratingOnFailure(target, deleteAtomically(target, capturedCurrentSetId), logRollback);

  // Also after alreadyAbsent: the row may have vanished since the listing, and what the Set left
  // outside the database must still go.
  co_await postCommit(target, cleanupSources, feedbinAccounts);
  LogInfo("[SourceLifecycle] Set delete committed setId=" + target, LogCategory::sources);
  co_return outcome;
}

// The step has not started when it is passed in; it runs inside the try below, so whatever it
// throws is caught here. A successful step returns its value and touches nothing else.
template <class T>
asio::awaitable<T> SetDeletionCoordinator::rehydratingOnFailure(
    const std::string& target, asio::awaitable<T> step,
    const std::function<void(const std::exception_ptr&)>& beforeRethrow) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(step);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and rehydration has
    // to be awaited.
    failure = std::current_exception();
  }
  // A failure before the commit gives the Set's sources back to the lifecycle registry.
  co_await rehydrateSources(target);
  // Empty when the caller gave no callback; only the database step passes one, to log the
  // rollback.
  if (beforeRethrow) beforeRethrow(failure);
  std::rethrow_exception(failure);
}

// ---- Steps ------------------------------------------------------------------------------------------

asio::awaitable<std::vector<SetManager::DataSet>> SetDeletionCoordinator::listSets() {
  if (options_.dependencies) co_return co_await options_.dependencies->listSets();
  co_return co_await setManager().listSets();
}

asio::awaitable<std::string> SetDeletionCoordinator::currentSetId() {
  if (options_.dependencies) co_return co_await options_.dependencies->currentSetId();
  co_return SetManager::currentSetId(defaults());
}

asio::awaitable<std::uint64_t> SetDeletionCoordinator::switchToSet(const std::string& setId) {
  if (options_.dependencies) co_return co_await options_.dependencies->switchToSet(setId);
  co_return co_await setManager().switchToSet(setId);
}

asio::awaitable<bool> SetDeletionCoordinator::waitForSwitch(std::uint64_t requestId) {
  if (options_.dependencies) co_return co_await options_.dependencies->waitForSwitch(requestId);
  co_return co_await switchAwaiter().waitForCompletion(requestId, SetSwitchAwaiter::kStandardTimeout);
}

asio::awaitable<SetDeletionCoordinator::SourceList> SetDeletionCoordinator::quiesceSources(
    const std::string& setId) {
  if (options_.dependencies) co_return co_await options_.dependencies->quiesceSources(setId);
  // The locked pointer keeps the lifecycle object alive for the whole await.
  const std::shared_ptr<SetDeletionSourceLifecycle> coordinator = sourcesCoordinator_.lock();
  // Without a lifecycle object running sources could not be stopped, so the deletion ends before
  // any row is touched.
  if (!coordinator) throw Error(Error::Case::sourcesUnavailable);
  co_return co_await coordinator->quiesceSourcesForSetDeletion(setId);
}

asio::awaitable<void> SetDeletionCoordinator::rehydrateSources(const std::string& setId) {
  if (options_.dependencies) {
    co_await options_.dependencies->rehydrateSources(setId);
    co_return;
  }
  const std::shared_ptr<SetDeletionSourceLifecycle> coordinator = sourcesCoordinator_.lock();
  // Unlike quiescing, a missing lifecycle object is no error here, so the failure that led to this
  // call is the one reported.
  if (coordinator) co_await coordinator->registerActiveLifecycleSources(setId);
}

asio::awaitable<std::vector<std::string>> SetDeletionCoordinator::feedbinAccountsForCleanup(
    const SourceList& sources) {
  std::vector<std::string> namespaces;
  for (const SourceStore::SourceInfo& source : sources) {
    if (source.type == kFeedbinType) namespaces.push_back(source.sourceNamespace);
  }
  if (namespaces.empty()) co_return std::vector<std::string>{};
  // The closure owns the namespaces, as it is handed over to the database to run.
  auto lookUp = [namespaces = std::move(namespaces)](SourcesDatabase& db) {
    std::vector<std::string> accounts;
    for (const std::string& sourceNamespace : namespaces) {
      // Sources without a configuration are skipped: three Feedbin sources of which one has none
      // give two accounts.
      if (const auto config = db.sources().getFeedbinConfig(std::string_view(sourceNamespace))) {
        accounts.push_back(config->keychainAccount);
      }
    }
    return accounts;
  };
  co_return co_await database().performRead(std::move(lookUp));
}

asio::awaitable<SetDeletionOutcome> SetDeletionCoordinator::deleteAtomically(
    const std::string& setId, const std::string& capturedCurrentSetId) {
  if (options_.dependencies) {
    co_return co_await options_.dependencies->deleteAtomically(setId, capturedCurrentSetId);
  }
  SourcesDatabase& db = database();
  platform::UserDefaults& settings = defaults();
  // Write queue first, then the current-Set lock: a switch persisted by the Set manager takes the
  // same lock, so none can land between the comparison and the commit.
  auto guarded = [&db, &settings, setId, capturedCurrentSetId]() -> std::optional<SetDeletionOutcome> {
    // The first callback answers for a setting that no longer matches, the second deletes. If "B"
    // was captured and "C" is now selected, the result is an empty optional and no row is deleted.
    return SetManager::withCurrentSetIdMutationGuard(
        capturedCurrentSetId, settings, [] { return std::optional<SetDeletionOutcome>(); },
        [&] { return std::optional<SetDeletionOutcome>(db.sources().deleteSetAtomically(setId)); });
  };
  std::optional<SetDeletionOutcome> outcome = co_await db.performWriteThrowing(std::move(guarded));
  // Thrown outside the write, and runDeletion's wrapper then registers the sources again and logs
  // the rollback.
  if (!outcome) throw Error(Error::Case::currentSetChanged);
  co_return std::move(*outcome);
}

asio::awaitable<void> SetDeletionCoordinator::postCommit(const std::string& setId,
                                                         const SourceList& cleanupSources,
                                                         const std::vector<std::string>& feedbinAccounts) {
  if (options_.dependencies) {
    co_await options_.dependencies->postCommit(setId, cleanupSources, feedbinAccounts);
    co_return;
  }
  if (options_.costWarningCleanup) {
    for (const SourceStore::SourceInfo& source : cleanupSources)
      co_await options_.costWarningCleanup(source.id);
  }
  for (const std::string& account : feedbinAccounts) {
    // Caught per account, so one failing password does not keep the others, the files or the
    // notification from their turn. The rows are already gone, so the failure is only logged.
    try {
      feedbinCredentials().deletePassword(account);
    } catch (const std::exception& error) {
      LogError(
          "Set deletion committed but Feedbin credential cleanup failed setId=" + setId + ": " + error.what(),
          LogCategory::sources);
    }
  }
  removePostCommitFiles(setId);
  // Posted last, so observers that reload on it run after the credential and file cleanup.
  notificationCenter().post(quorvelDataSetsChanged);
}

void SetDeletionCoordinator::removePostCommitFiles(std::string_view setId) const {
  const std::optional<fs::path> databaseFile =
      options_.databaseFile ? options_.databaseFile() : QuorvelPaths::resolveDatabaseFileURL();
  if (!databaseFile) return;
  // The id becomes the last component of a path that is removed with all its contents; an id such
  // as ".." would name the parent folder instead.
  if (!isSafeFolderName(setId)) {
    LogError("Set deletion committed but file cleanup skipped setId=" + std::string(setId) +
                 ": the Set id cannot name a folder",
             LogCategory::sources);
    return;
  }
  // For a database at /data/q.db and Set id s1, the loop visits /data/BrowserClipsSafety/s1 and
  // /data/PublicDemo/s1.
  const fs::path folder = databaseFile->parent_path();
  for (const fs::path& path : {folder / kSafetyFolderName / setId, folder / kDemoFolderName / setId}) {
    std::error_code error;
    // A link is removed itself, never followed.
    if (!fs::exists(fs::symlink_status(path, error))) continue;
    // The error_code overload reports file system failures without throwing, so a failure in the
    // first folder is logged and the second is still tried.
    fs::remove_all(path, error);
    if (error) {
      LogError("Set deletion committed but file cleanup failed setId=" + std::string(setId) +
                   " path=" + path.string() + ": " + error.message(),
               LogCategory::sources);
    }
  }
}

}  // namespace quorvel
