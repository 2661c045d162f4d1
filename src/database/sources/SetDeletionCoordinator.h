// The one way to delete a Set. The Set must not be current while it goes, so a current Set is first
// switched away from (and the switch awaited); its sources' work is stopped; the database deletion
// runs under the current-Set lock and only while the Set captured as current still is; afterwards
// what the Set leaves outside the database (cost-warning state, Feedbin passwords, its safety and
// demo folders) is cleared and the Set list announced. A failure before the database step leaves
// the Set in place and hands its sources back to the lifecycle registry; a failure after it is
// logged and never undoes the deletion.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/sources/SetManager.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class FeedbinCredentialsStore;
class SetSwitchAwaiter;
class SourcesDatabase;

// What the source coordinator does for a Set deletion. It registers itself weakly when it is created
// in automatic mode; both run on the main queue.
class SetDeletionSourceLifecycle {
 public:
  virtual ~SetDeletionSourceLifecycle() = default;
  // The Set's ordinary sources, after their run tokens were invalidated and their work cancelled and
  // awaited (at most 10 s; longer throws).
  virtual asio::awaitable<std::vector<SourceStore::SourceInfo>> quiesceSourcesForSetDeletion(
      const std::string& setId) = 0;
  // Registers the Set's active sources with the lifecycle registry again. Never fails.
  virtual asio::awaitable<void> registerActiveLifecycleSources(const std::string& setId) = 0;
};

class SetDeletionCoordinator {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Case {
      operationAlreadyRunning,
      noFallback,
      switchRejected,
      switchTimedOut,
      fallbackNotCurrent,
      currentSetChanged,
      sourcesUnavailable,
      // A blank id names no Set; reported as such rather than as a change of the current Set.
      setNotFound,
    };
    explicit Error(Case errorCase);
    static std::string_view description(Case errorCase);
    Case errorCase() const { return case_; }
    bool operator==(const Error& other) const { return case_ == other.case_; }

   private:
    Case case_;
  };

  using SourceList = std::vector<SourceStore::SourceInfo>;

  // Replaces the default wiring of each step one for one. With them, the Feedbin account lookup is
  // skipped and postCommit receives no accounts.
  struct Dependencies {
    std::function<asio::awaitable<std::vector<SetManager::DataSet>>()> listSets;
    std::function<asio::awaitable<std::string>()> currentSetId;
    std::function<asio::awaitable<std::uint64_t>(const std::string& setId)> switchToSet;
    std::function<asio::awaitable<bool>(std::uint64_t requestId)> waitForSwitch;
    std::function<asio::awaitable<SourceList>(const std::string& setId)> quiesceSources;
    std::function<asio::awaitable<void>(const std::string& setId)> rehydrateSources;
    std::function<asio::awaitable<SetDeletionOutcome>(const std::string& setId,
                                                      const std::string& capturedCurrentSetId)>
        deleteAtomically;
    std::function<asio::awaitable<void>(const std::string& setId, const SourceList& cleanupSources,
                                        const std::vector<std::string>& feedbinAccounts)>
        postCommit;
  };

  // Forgets a removed source's online cost-warning state.
  using CostWarningCleanup = std::function<asio::awaitable<void>(std::int64_t sourceId)>;

  // Null members take the program's shared objects.
  struct Options {
    SourcesDatabase* database = nullptr;
    SetManager* setManager = nullptr;
    SetSwitchAwaiter* switchAwaiter = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // The settings holding the current Set; the database's when null.
    platform::UserDefaults* defaults = nullptr;
    FeedbinCredentialsStore* feedbinCredentials = nullptr;
    // The database file, whose folder holds the Sets' folders; QuorvelPaths' when empty.
    std::function<std::optional<std::filesystem::path>()> databaseFile;
    // Nothing is asked when empty (until the meter registers through setCostWarningCleanup).
    CostWarningCleanup costWarningCleanup;
    std::optional<Dependencies> dependencies;
  };

  static SetDeletionCoordinator& shared();

  // Over the program's shared objects.
  SetDeletionCoordinator();
  explicit SetDeletionCoordinator(Options options);
  SetDeletionCoordinator(const SetDeletionCoordinator&) = delete;
  SetDeletionCoordinator& operator=(const SetDeletionCoordinator&) = delete;

  // From any executor; runs on the main queue and resumes the caller on its own executor. Deletes
  // the Set with the trimmed id: deleted with the database's report, or alreadyAbsent when no
  // listed Set has it. Throws Error, the source coordinator's quiescing error, a DBWriteError or
  // the database's start-up refusal.
  asio::awaitable<SetDeletionOutcome> deleteSet(std::string id);

  // Main queue. The source coordinator, held weakly.
  void registerSourcesCoordinator(std::weak_ptr<SetDeletionSourceLifecycle> coordinator);
  // Main queue. Replaces the cost-warning hook.
  void setCostWarningCleanup(CostWarningCleanup cleanup);

  // Main queue: removes the Set's browser-clip safety folder and demo folder beside the database
  // file. Missing folders are no error; a failed removal is logged; an id that could name another
  // folder is never joined to a path.
  void removePostCommitFiles(std::string_view setId) const;

 private:
  asio::awaitable<SetDeletionOutcome> deleteSetOnMainQueue(std::string target);
  asio::awaitable<SetDeletionOutcome> runDeletion(const std::string& target);

  // Awaits step; when it throws, rehydrates the Set's sources, runs beforeRethrow and rethrows.
  template <class T>
  asio::awaitable<T> rehydratingOnFailure(
      const std::string& target, asio::awaitable<T> step,
      const std::function<void(const std::exception_ptr&)>& beforeRethrow = {});

  // The steps, each from dependencies_ when present.
  asio::awaitable<std::vector<SetManager::DataSet>> listSets();
  asio::awaitable<std::string> currentSetId();
  asio::awaitable<std::uint64_t> switchToSet(const std::string& setId);
  asio::awaitable<bool> waitForSwitch(std::uint64_t requestId);
  asio::awaitable<SourceList> quiesceSources(const std::string& setId);
  asio::awaitable<void> rehydrateSources(const std::string& setId);
  asio::awaitable<std::vector<std::string>> feedbinAccountsForCleanup(const SourceList& sources);
  asio::awaitable<SetDeletionOutcome> deleteAtomically(const std::string& setId,
                                                       const std::string& capturedCurrentSetId);
  asio::awaitable<void> postCommit(const std::string& setId, const SourceList& cleanupSources,
                                   const std::vector<std::string>& feedbinAccounts);

  void assertOnMainQueue(std::string_view operation) const;

  SourcesDatabase& database() const;
  SetManager& setManager() const;
  SetSwitchAwaiter& switchAwaiter() const;
  platform::MainQueue& mainQueue() const;
  platform::NotificationCenter& notificationCenter() const;
  platform::UserDefaults& defaults() const;
  FeedbinCredentialsStore& feedbinCredentials() const;

  Options options_;
  // Main queue only.
  std::weak_ptr<SetDeletionSourceLifecycle> sourcesCoordinator_;
  std::set<std::string, std::less<>> deletingSetIds_;
};

}  // namespace quorvel
