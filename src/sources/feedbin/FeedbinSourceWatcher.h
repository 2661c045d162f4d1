// The live watcher of one Feedbin source: at start, on a repeating timer and on request it syncs
// the account's starred entries with the source's stored items and hands the difference to its
// delegate, one addition at a time (then the articles earlier syncs could not fetch, the least
// recently tried first) and all deletions in one batch at the end. A sync that could not reach
// every new entry it was asked for is reported as a failure and records no sync time; an entry
// skipped for a fault of its own (unreadable, too large) is told once (again when its cause
// changes), is remembered in the source's configuration across starts, and never keeps a sync from
// being complete; one too large to read is not asked for again while it stays starred. An article
// whose fetch failed for a cause that may pass stays pending and is tried again in turn; one that
// cannot be had ends its tries and its item loses the pending mark. Every failure
// is also kept in the configuration for the source's row until a sync goes through. It never writes
// items itself. Every timer, sync and delivery carries the generation it was started in; a start or
// a stop begins a new one, and work of an older generation delivers nothing.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "sources/feedbin/FeedbinClient.h"
#include "sources/feedbin/FeedbinEntryChanges.h"
#include "sources/feedbin/FeedbinSourceWatching.h"
#include "sources/feedbin/FeedbinToldEntries.h"
#include "sources/watchers/SourceWatcherOptions.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class Timer;
}  // namespace platform

class SourcesDatabase;

// The payload of quorvelFeedbinSyncFailed: the source's namespace and why its sync failed.
struct FeedbinSyncFailure {
  std::optional<std::string> sourceNamespace;
  std::exception_ptr error;
};

class FeedbinSourceWatcher final : public FeedbinSourceWatching,
                                   public std::enable_shared_from_this<FeedbinSourceWatcher> {
 public:
  static constexpr std::string_view kSourceType = "feedbin";
  static constexpr std::string_view kQueueLabel = "quorvel.feedbin.watcher";
  static constexpr std::int64_t kEntriesChunkSize = 50;
  static constexpr std::int64_t kStarredPerPage = 50;
  static constexpr std::int64_t kStarredMaxPages = 20;
  // The time one sync spends on fetching articles, first tries and retries together. An article
  // host that answers nothing would otherwise hold a sync for its request time-out per entry; the
  // entries it leaves with the feed's own content get their article at a later sync. A host whose
  // fetch found no answer is not asked again in the same sync.
  static constexpr std::chrono::seconds kExtractedContentBudget{60};
  // The longest one article fetch may take of that budget: a host that never answers leaves the
  // rest to the others.
  static constexpr std::chrono::seconds kArticleFetchLimit{30};
  // The longest an article host that asked to be left alone ("Retry-After") is passed over: a
  // longer wait is cut to this.
  static constexpr std::chrono::hours kLongestArticleHostWait{24};
  // What the Sources row quotes of a failure at most, in characters.
  static constexpr std::int64_t kMaximumSyncErrorCharacters = 400;

  // Starts nothing. The client, the store and the database must outlive the watcher's work.
  static std::shared_ptr<FeedbinSourceWatcher> make(
      std::string sourceNamespace, FeedbinSourceConfig config, std::shared_ptr<FeedbinClientProtocol> client,
      std::shared_ptr<const FeedbinCredentialsStoreProtocol> credentials, SourcesDatabase& database,
      SourceWatcherOptions options = {});
  ~FeedbinSourceWatcher() override;

  const std::string& sourceType() const override { return sourceType_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override;

  // Begins a generation: arms the timer of the refresh interval and runs the start-up sync. Never
  // throws.
  void startWatching() override;
  // Ends the generation: the timer and a running sync are cancelled.
  void stopWatching() override;
  // A manual sync (or the running one, with its follow-up); its changes have been delivered to the
  // delegate by the time they are returned. Nothing while stopped.
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override;

  void setOnConfigUpdated(ConfigUpdated onConfigUpdated) override;
  // Stores the interval; while watching, re-arms the timer from now and reports the configuration.
  void updateRefreshInterval(FeedbinRefreshInterval interval) override;
  // A manual sync in a task of its own.
  void refreshNow() override;

  FeedbinSourceConfig config() const;
  bool hasSyncTaskForTesting() const;
  bool hasTimerForTesting() const;

 private:
  struct SyncTask;
  struct RepeatingTimer;
  using Changes = std::vector<SourceChange>;
  // The additions that kept the feed's own content, by entry id.
  using PendingContent = std::map<std::int64_t, SourceChange>;
  // What a sync ends with in the stored configuration.
  struct SyncRecord {
    bool recordTime = false;
    FeedbinToldEntries::Stored told;
    std::optional<std::string> error;
  };

  FeedbinSourceWatcher(std::string sourceNamespace, FeedbinSourceConfig config,
                       std::shared_ptr<FeedbinClientProtocol> client,
                       std::shared_ptr<const FeedbinCredentialsStoreProtocol> credentials,
                       SourcesDatabase& database, SourceWatcherOptions options);

  bool isRunCurrent(std::uint64_t token) const;
  void scheduleTimer(std::uint64_t expectedToken);
  // Arms the timer again when credentials that were refused or could not be read stopped it in this
  // generation, now that they were read and taken.
  void resumeTimedSyncs(std::uint64_t token);
  // userAsked: the user asked for it (a manual sync), so reading the password may ask to unlock
  // the keyring; a timed or start-up sync never does.
  std::shared_ptr<SyncTask> enqueueSync(std::string_view reason, std::optional<std::uint64_t> expectedToken,
                                        bool userAsked);
  static asio::awaitable<void> runSyncTask(std::weak_ptr<FeedbinSourceWatcher> weak,
                                           std::shared_ptr<SyncTask> task, std::uint64_t token);
  asio::awaitable<Changes> performSync(std::uint64_t token, bool userAsked);
  asio::awaitable<Changes> fail(std::exception_ptr error, std::uint64_t token);
  asio::awaitable<FeedbinSubscriptionMap> fetchSubscriptionMap(FeedbinCredentials credentials);
  void rememberPendingContent(std::int64_t entryId, const SourceChange& change);
  void forgetPendingContent(std::int64_t entryId);
  // The pending entries, the least recently tried first (those never tried this run before all),
  // an entry whose host found no answer counting as tried when that was.
  std::vector<std::pair<std::int64_t, SourceChange>> pendingContentInTurn() const;
  void notePendingTried(std::int64_t entryId);
  // How an article host's last fetch of this run went: a passing failure is its last failure, and
  // the wait it asked for holds it back; anything else is an answer.
  void noteArticleHost(const std::optional<std::string>& host, const FeedbinEntryChanges::ArticleTry& tried);
  // Whether the host asked to be left alone until later than now.
  bool articleHostWaits(const std::optional<std::string>& host) const;
  asio::awaitable<void> seedPendingContent();
  // Fetches the articles of the pending entries still stored and starred while the budget lasts
  // (articleTime is what this sync spent so far, and grows), each delivered as a modification,
  // passing over those of a host that answered no fetch of this sync (failedHosts, which grows) or
  // asked to be left alone; an entry whose tries end is delivered without its mark. False when the
  // sync has to stop.
  asio::awaitable<bool> refetchPendingContent(std::vector<std::pair<std::int64_t, SourceChange>> pending,
                                              const std::unordered_set<std::int64_t>& stored,
                                              const std::unordered_set<std::int64_t>& starred,
                                              FeedbinCredentials credentials,
                                              std::chrono::nanoseconds& articleTime,
                                              std::unordered_set<std::string>& failedHosts,
                                              std::uint64_t token, Changes& refreshed);
  // Stores what the sync ended with in the configuration (the time only when recordTime) and
  // reports it: the callback first, then, once that has ended, quorvelFeedbinConfigUpdated when
  // the time was recorded. Nothing when nothing changed and no time is recorded.
  asio::awaitable<void> recordSync(std::uint64_t token, SyncRecord record);
  FeedbinToldEntries toldEntries() const;
  // What the Sources row says of a failed sync.
  static std::string syncErrorText(const std::exception_ptr& error);
  asio::awaitable<void> emit(Changes changes, std::uint64_t token);
  asio::awaitable<void> emit(std::exception_ptr error, std::uint64_t token);
  asio::awaitable<void> postNotification(std::string_view name, std::uint64_t token, std::any payload);
  void cancelTimer(std::shared_ptr<RepeatingTimer> timer);
  static void waitForTimer(const std::shared_ptr<RepeatingTimer>& timer,
                           std::weak_ptr<FeedbinSourceWatcher> weakSelf, std::uint64_t expectedToken);

  const std::string sourceType_{kSourceType};
  const std::string namespace_;
  std::shared_ptr<FeedbinClientProtocol> client_;
  std::shared_ptr<const FeedbinCredentialsStoreProtocol> credentials_;
  SourcesDatabase& database_;
  SourceWatcherOptions options_;
  platform::Clock& clock_;
  platform::MainQueue& main_;
  platform::NotificationCenter& center_;
  asio::any_io_executor syncExecutor_;
  std::unique_ptr<platform::SerialQueue> queue_;
  FeedbinEntryChanges changes_;

  // Touched by the sync task only, but a cancelled sync may still be finishing beside the next one.
  mutable std::mutex pendingMutex_;
  PendingContent pendingContent_;
  // When this run last tried each pending entry's article, and when each article host last found no
  // answer (until it answers again).
  std::map<std::int64_t, std::chrono::steady_clock::time_point> pendingTriedAt_;
  std::map<std::string, std::chrono::steady_clock::time_point> hostFailedAt_;
  // Until when each article host that asked to be left alone is passed over.
  std::map<std::string, std::chrono::steady_clock::time_point> hostNotBefore_;
  bool pendingContentSeeded_ = false;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;

  // Guards everything below; never held across a wait, a call out, or a cancel.
  mutable std::mutex stateLock_;
  FeedbinSourceConfig config_;
  std::shared_ptr<RepeatingTimer> timer_;
  bool isWatching_ = false;
  std::uint64_t lifecycleToken_ = 0;
  bool pendingSync_ = false;
  // A request folded into the pending sync was the user's.
  bool pendingUserAsked_ = false;
  // The timer was stopped because the credentials were refused or could not be read: the first sync
  // that reads and gets them taken again (the password fixed, the keyring unlocked, the service
  // back) arms it again.
  bool timerWaitsForCredentials_ = false;
  std::shared_ptr<SyncTask> syncTask_;
  ConfigUpdated onConfigUpdated_;
};

}  // namespace quorvel
