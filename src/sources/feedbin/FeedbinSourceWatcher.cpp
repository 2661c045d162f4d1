#include "sources/feedbin/FeedbinSourceWatcher.h"

#include <algorithm>
#include <any>
#include <charconv>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/feedbin/FeedbinSyncErrorAlert.h"
#include "sources/feedbin/FeedbinSyncIncomplete.h"

namespace quorvel {

namespace {

constexpr std::string_view kLinePrefix = "FeedbinSourceWatcher: ";

void info(std::string_view message) {
  LogInfo(std::string(kLinePrefix) + std::string(message), LogCategory::sources);
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (const platform::UrlError& failure) {
    return failure.code() == platform::UrlError::Code::cancelled;
  } catch (...) {
  }
  return false;
}

// Whether the keyring refused the password while locked: once it is unlocked the password is read
// again, so the syncs that waited for it come back.
bool isLockedKeyring(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeychainHelperError& failure) {
    return failure.kind() == KeychainHelperErrorKind::unexpectedStatus &&
           isKeyringLockedStatus(failure.status());
  } catch (...) {
  }
  return false;
}

// Whether the timer has to stop: the account's credentials are wrong or cannot be read.
bool stopsTimedSyncs(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FeedbinClientError& failure) {
    return failure.kind() == FeedbinClientError::Kind::unauthorized;
  } catch (const KeychainHelperError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string secondsText(double seconds) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return error == std::errc() ? std::string(buffer, end) : std::string("none");
}

// The error's case with its values, as the fallback line writes it.
std::string caseDescription(const FeedbinClientError& error) {
  switch (error.kind()) {
    case FeedbinClientError::Kind::server:
      return "server(status: " + std::to_string(error.status()) + ", body: " + error.body().value_or("none") +
             ")";
    case FeedbinClientError::Kind::rateLimited:
      return "rateLimited(retryAfter: " + (error.retryAfter() ? secondsText(*error.retryAfter()) : "none") +
             ")";
    case FeedbinClientError::Kind::decoding:
      return "decoding(" + std::string(error.underlying() ? error.underlying()->what() : "") + ")";
    default:
      return std::string(toString(error.kind()));
  }
}

}  // namespace

struct FeedbinSourceWatcher::SyncTask {
  platform::TaskHandle handle;
  Changes result;
  // Whether the user asked for the run now due; under the watcher's state lock.
  bool userAsked = false;
};

// A one-shot clock timer re-armed at each expiry; touched only on the watcher's queue.
struct FeedbinSourceWatcher::RepeatingTimer {
  std::unique_ptr<platform::Timer> timer;
  std::chrono::seconds interval{0};
};

std::shared_ptr<FeedbinSourceWatcher> FeedbinSourceWatcher::make(
    std::string sourceNamespace, FeedbinSourceConfig config, std::shared_ptr<FeedbinClientProtocol> client,
    std::shared_ptr<const FeedbinCredentialsStoreProtocol> credentials, SourcesDatabase& database,
    SourceWatcherOptions options) {
  return std::shared_ptr<FeedbinSourceWatcher>(
      new FeedbinSourceWatcher(std::move(sourceNamespace), std::move(config), std::move(client),
                               std::move(credentials), database, std::move(options)));
}

FeedbinSourceWatcher::FeedbinSourceWatcher(std::string sourceNamespace, FeedbinSourceConfig config,
                                           std::shared_ptr<FeedbinClientProtocol> client,
                                           std::shared_ptr<const FeedbinCredentialsStoreProtocol> credentials,
                                           SourcesDatabase& database, SourceWatcherOptions options)
    : namespace_(std::move(sourceNamespace)),
      client_(std::move(client)),
      credentials_(std::move(credentials)),
      database_(database),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : platform::Clock::system()),
      main_(options_.mainQueue != nullptr ? *options_.mainQueue : platform::MainQueue::shared()),
      center_(options_.notificationCenter != nullptr ? *options_.notificationCenter
                                                     : platform::NotificationCenter::shared()),
      syncExecutor_(options_.manualExecutor != nullptr ? options_.manualExecutor->executor()
                    : options_.queueExecutor           ? options_.queueExecutor
                                                       : platform::GlobalQueue::shared().executor()),
      queue_(options_.makeQueue(std::string(kQueueLabel))),
      changes_(*client_, clock_),
      config_(std::move(config)) {}

FeedbinSourceWatcher::~FeedbinSourceWatcher() = default;

std::shared_ptr<SourceWatcherDelegate> FeedbinSourceWatcher::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void FeedbinSourceWatcher::setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void FeedbinSourceWatcher::setOnConfigUpdated(ConfigUpdated onConfigUpdated) {
  std::lock_guard lock(stateLock_);
  onConfigUpdated_ = std::move(onConfigUpdated);
}

FeedbinSourceConfig FeedbinSourceWatcher::config() const {
  std::lock_guard lock(stateLock_);
  return config_;
}

bool FeedbinSourceWatcher::hasSyncTaskForTesting() const {
  std::lock_guard lock(stateLock_);
  return syncTask_ != nullptr;
}

bool FeedbinSourceWatcher::hasTimerForTesting() const {
  std::lock_guard lock(stateLock_);
  return timer_ != nullptr;
}

bool FeedbinSourceWatcher::isRunCurrent(std::uint64_t token) const {
  std::lock_guard lock(stateLock_);
  return isWatching_ && lifecycleToken_ == token;
}

void FeedbinSourceWatcher::startWatching() {
  stopWatching();
  std::uint64_t token = 0;
  {
    std::lock_guard lock(stateLock_);
    ++lifecycleToken_;
    isWatching_ = true;
    pendingSync_ = false;
    token = lifecycleToken_;
  }
  scheduleTimer(token);
  (void)enqueueSync("startup", token, false);
}

void FeedbinSourceWatcher::stopWatching() {
  std::shared_ptr<SyncTask> task;
  std::shared_ptr<RepeatingTimer> timer;
  {
    std::lock_guard lock(stateLock_);
    ++lifecycleToken_;
    isWatching_ = false;
    pendingSync_ = false;
    pendingUserAsked_ = false;
    timerWaitsForCredentials_ = false;
    task = std::move(syncTask_);
    timer = std::move(timer_);
  }
  cancelTimer(std::move(timer));
  if (task) task->handle.cancel();
}

void FeedbinSourceWatcher::cancelTimer(std::shared_ptr<RepeatingTimer> timer) {
  if (!timer) return;
  asio::post(queue_->executor(), [timer = std::move(timer)] { timer->timer->cancel(); });
}

void FeedbinSourceWatcher::scheduleTimer(std::uint64_t expectedToken) {
  std::shared_ptr<RepeatingTimer> old;
  std::shared_ptr<RepeatingTimer> made;
  {
    std::lock_guard lock(stateLock_);
    old = std::move(timer_);
    if (isWatching_ && lifecycleToken_ == expectedToken) {
      if (const std::optional<std::chrono::seconds> interval = timeInterval(config_.refreshInterval)) {
        made = std::make_shared<RepeatingTimer>();
        made->timer = clock_.makeTimer(queue_->executor());
        made->interval = *interval;
        timer_ = made;
        timerWaitsForCredentials_ = false;
      }
    }
  }
  cancelTimer(std::move(old));
  if (!made) return;
  // The first timed sync comes one whole interval after arming; the start-up sync covers the start.
  const auto firstDeadline = clock_.steadyNow() + made->interval;
  asio::post(queue_->executor(), [made, firstDeadline, weakSelf = weak_from_this(), expectedToken] {
    made->timer->expiresAt(firstDeadline);
    waitForTimer(made, weakSelf, expectedToken);
  });
}

void FeedbinSourceWatcher::resumeTimedSyncs(std::uint64_t token) {
  {
    std::lock_guard lock(stateLock_);
    if (!timerWaitsForCredentials_ || !isWatching_ || lifecycleToken_ != token) return;
    timerWaitsForCredentials_ = false;
  }
  info("credentials read and taken again, timed syncs resume");
  scheduleTimer(token);
}

void FeedbinSourceWatcher::waitForTimer(const std::shared_ptr<RepeatingTimer>& timer,
                                        std::weak_ptr<FeedbinSourceWatcher> weakSelf,
                                        std::uint64_t expectedToken) {
  // The pending wait holds the timer only weakly: cancelling and dropping it ends the chain.
  timer->timer->asyncWait([weakTimer = std::weak_ptr<RepeatingTimer>(timer), weakSelf = std::move(weakSelf),
                           expectedToken](std::error_code error) {
    if (error) return;
    const std::shared_ptr<RepeatingTimer> fired = weakTimer.lock();
    if (!fired) return;
    fired->timer->expiresAt(fired->timer->expiry() + fired->interval);
    waitForTimer(fired, weakSelf, expectedToken);
    if (const std::shared_ptr<FeedbinSourceWatcher> self = weakSelf.lock()) {
      (void)self->enqueueSync("timer", expectedToken, false);
    }
  });
}

std::shared_ptr<FeedbinSourceWatcher::SyncTask> FeedbinSourceWatcher::enqueueSync(
    std::string_view reason, std::optional<std::uint64_t> expectedToken, bool userAsked) {
  {
    std::lock_guard lock(stateLock_);
    if (isWatching_ && (!expectedToken || *expectedToken == lifecycleToken_)) {
      if (syncTask_) {
        pendingSync_ = true;
        pendingUserAsked_ = pendingUserAsked_ || userAsked;
        return syncTask_;
      }
      auto task = std::make_shared<SyncTask>();
      task->userAsked = userAsked;
      // The task's body begins by yielding, so spawning it here never runs any of it under the lock.
      task->handle = platform::coSpawn(syncExecutor_, runSyncTask(weak_from_this(), task, lifecycleToken_));
      syncTask_ = task;
      return task;
    }
  }
  info("ignored stale/inactive sync request (" + std::string(reason) + ")");
  return nullptr;
}

asio::awaitable<void> FeedbinSourceWatcher::runSyncTask(std::weak_ptr<FeedbinSourceWatcher> weak,
                                                        std::shared_ptr<SyncTask> task, std::uint64_t token) {
  co_await platform::yieldNow();
  while (true) {
    const std::shared_ptr<FeedbinSourceWatcher> self = weak.lock();
    if (!self || (co_await platform::isCancelled()) || !self->isRunCurrent(token)) break;
    info("Starting Feedbin sync for " + self->namespace_ + "…");
    bool userAsked = false;
    {
      std::lock_guard lock(self->stateLock_);
      userAsked = task->userAsked;
    }
    try {
      task->result = co_await self->performSync(token, userAsked);
    } catch (...) {
      // performSync hands its failures to the failure path; what escapes it ends this sync only.
      task->result.clear();
      if (isCancellation(std::current_exception())) break;
    }
    info("Sync complete for " + self->namespace_ + " (emitted " + std::to_string(task->result.size()) +
         " changes)");
    std::lock_guard lock(self->stateLock_);
    if (!self->isWatching_ || self->lifecycleToken_ != token) break;
    if (!self->pendingSync_) {
      self->syncTask_.reset();
      break;
    }
    self->pendingSync_ = false;
    task->userAsked = self->pendingUserAsked_;
    self->pendingUserAsked_ = false;
  }
}

asio::awaitable<std::vector<SourceChange>> FeedbinSourceWatcher::checkForChanges() {
  const std::shared_ptr<SyncTask> task = enqueueSync("manual", std::nullopt, true);
  if (!task) co_return Changes{};
  co_await task->handle.completion();
  co_return task->result;
}

void FeedbinSourceWatcher::refreshNow() {
  platform::coSpawn(syncExecutor_, [weak = weak_from_this()]() -> asio::awaitable<void> {
    std::shared_ptr<SyncTask> task;
    if (const std::shared_ptr<FeedbinSourceWatcher> self = weak.lock())
      task = self->enqueueSync("manual", std::nullopt, true);
    if (task) co_await task->handle.completion();
  });
}

void FeedbinSourceWatcher::updateRefreshInterval(FeedbinRefreshInterval interval) {
  std::optional<FeedbinSourceConfig> copy;
  std::uint64_t token = 0;
  ConfigUpdated callback;
  {
    std::lock_guard lock(stateLock_);
    config_.refreshInterval = interval;
    if (!isWatching_) return;
    copy = config_;
    token = lifecycleToken_;
    callback = onConfigUpdated_;
  }
  scheduleTimer(token);
  if (!callback) return;
  // The report runs on its own; the task keeps the watcher and the copy alive until it has ended.
  platform::coSpawn(syncExecutor_,
                    [self = shared_from_this(), callback = std::move(callback),
                     copy = *std::move(copy)]() -> asio::awaitable<void> { co_await callback(*self, copy); });
}

asio::awaitable<FeedbinSubscriptionMap> FeedbinSourceWatcher::fetchSubscriptionMap(
    FeedbinCredentials credentials) {
  const std::vector<FeedbinSubscription> subscriptions =
      co_await client_->fetchSubscriptions(std::move(credentials));
  info("fetched " + std::to_string(subscriptions.size()) + " subscriptions");
  FeedbinSubscriptionMap map;
  // A later subscription of the same feed wins.
  for (const FeedbinSubscription& subscription : subscriptions)
    map.insert_or_assign(subscription.feedID, subscription);
  co_return map;
}

asio::awaitable<void> FeedbinSourceWatcher::emit(Changes changes, std::uint64_t token) {
  auto deliver = [self = shared_from_this(), changes = std::move(changes), token]() mutable {
    if (changes.empty() || !self->isRunCurrent(token)) return;
    info("emitting " + std::to_string(changes.size()) + " changes to delegate");
    if (const std::shared_ptr<SourceWatcherDelegate> delegate = self->delegate()) {
      delegate->sourceWatcherDidDetectChanges(self, std::move(changes));
    }
  };
  co_await platform::runOn(main_.executor(), std::move(deliver));
}

asio::awaitable<void> FeedbinSourceWatcher::emit(std::exception_ptr error, std::uint64_t token) {
  auto deliver = [self = shared_from_this(), error, token] {
    if (!self->isRunCurrent(token)) return;
    const std::shared_ptr<SourceWatcherDelegate> delegate = self->delegate();
    if (!delegate) return;
    asio::post(self->main_.executor(),
               [self, delegate, error] { delegate->sourceWatcherDidEncounterError(self, error); });
  };
  co_await platform::runOn(main_.executor(), std::move(deliver));
}

asio::awaitable<void> FeedbinSourceWatcher::postNotification(std::string_view name, std::uint64_t token,
                                                             std::any payload) {
  auto post = [this, name, token, payload = std::move(payload)] {
    if (isRunCurrent(token)) center_.post(name, payload);
  };
  co_await platform::runOn(main_.executor(), std::move(post));
}

asio::awaitable<std::vector<SourceChange>> FeedbinSourceWatcher::fail(std::exception_ptr error,
                                                                      std::uint64_t token) {
  if (isCancellation(error)) co_return Changes{};
  if (stopsTimedSyncs(error)) {
    std::shared_ptr<RepeatingTimer> timer;
    {
      std::lock_guard lock(stateLock_);
      if (isWatching_ && lifecycleToken_ == token) {
        timer = std::move(timer_);
        // A timed sync would only meet the same refusal again, and tell it again; the first sync
        // whose credentials are taken (the user's Refresh once the password is fixed or the keyring
        // unlocked, or the service answering again) arms the timer again.
        if (timer) timerWaitsForCredentials_ = true;
      }
    }
    if (isLockedKeyring(error)) info("keyring locked, timed syncs wait for a sync that reads the password");
    cancelTimer(std::move(timer));
  }
  // The row tells it whatever the alerts show meanwhile; the notice follows once that is stored.
  SyncRecord record{false, toldEntries().stored(), syncErrorText(error)};
  auto recording = recordSync(token, std::move(record));
  co_await std::move(recording);
  if (isRunCurrent(token)) {
    std::any payload = FeedbinSyncFailure{namespace_, error};
    co_await postNotification(quorvelFeedbinSyncFailed, token, std::move(payload));
    co_await emit(error, token);
  }
  co_return Changes{};
}

namespace {

// The host an article address names, as the sync keeps its failures apart; nothing for an address
// that names none.
std::optional<std::string> articleHost(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const std::optional<Url> url = Url::parse(*address);
  if (!url) return std::nullopt;
  const std::optional<std::string> host = url->hostName();
  if (!host) return std::nullopt;
  return asciiLowercased(*host);
}

std::optional<std::string> pendingArticleHost(const SourceChange& change) {
  if (!change.metadata || !change.metadata->is_object()) return std::nullopt;
  const auto address = change.metadata->find(FeedbinEntryChanges::kExtractedContentURLKey);
  if (address == change.metadata->end() || !address->is_string()) return std::nullopt;
  return articleHost(address->get<std::string>());
}

}  // namespace

void FeedbinSourceWatcher::rememberPendingContent(std::int64_t entryId, const SourceChange& change) {
  std::lock_guard lock(pendingMutex_);
  pendingContent_.insert_or_assign(entryId, change);
}

void FeedbinSourceWatcher::forgetPendingContent(std::int64_t entryId) {
  std::lock_guard lock(pendingMutex_);
  pendingContent_.erase(entryId);
  pendingTriedAt_.erase(entryId);
}

void FeedbinSourceWatcher::notePendingTried(std::int64_t entryId) {
  std::lock_guard lock(pendingMutex_);
  pendingTriedAt_.insert_or_assign(entryId, clock_.steadyNow());
}

void FeedbinSourceWatcher::noteArticleHost(const std::optional<std::string>& host,
                                           const FeedbinEntryChanges::ArticleTry& tried) {
  if (!host) return;
  const auto now = clock_.steadyNow();
  std::lock_guard lock(pendingMutex_);
  if (tried.outcome != FeedbinEntryChanges::ArticleTry::Outcome::passing) {
    hostFailedAt_.erase(*host);
    hostNotBefore_.erase(*host);
    return;
  }
  hostFailedAt_.insert_or_assign(*host, now);
  if (!tried.retryAfter || !(*tried.retryAfter > 0)) return;
  // Compared in seconds before any conversion: a delay of 1e300 seconds fits no clock.
  const auto wait =
      *tried.retryAfter >= static_cast<double>(std::chrono::seconds(kLongestArticleHostWait).count())
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestArticleHostWait)
          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(*tried.retryAfter));
  hostNotBefore_.insert_or_assign(*host, now + wait);
}

bool FeedbinSourceWatcher::articleHostWaits(const std::optional<std::string>& host) const {
  if (!host) return false;
  std::lock_guard lock(pendingMutex_);
  const auto until = hostNotBefore_.find(*host);
  return until != hostNotBefore_.end() && clock_.steadyNow() < until->second;
}

std::vector<std::pair<std::int64_t, SourceChange>> FeedbinSourceWatcher::pendingContentInTurn() const {
  std::lock_guard lock(pendingMutex_);
  using Moment = std::optional<std::chrono::steady_clock::time_point>;
  const auto latest = [](Moment a, Moment b) { return a < b ? b : a; };
  // When an entry had its last turn: its own try, or its host's last fetch that found no answer.
  std::vector<std::pair<Moment, std::pair<std::int64_t, SourceChange>>> keyed;
  for (const auto& [entryId, change] : pendingContent_) {
    Moment turn;
    if (const auto tried = pendingTriedAt_.find(entryId); tried != pendingTriedAt_.end())
      turn = tried->second;
    if (const std::optional<std::string> host = pendingArticleHost(change)) {
      if (const auto failed = hostFailedAt_.find(*host); failed != hostFailedAt_.end())
        turn = latest(turn, failed->second);
    }
    keyed.emplace_back(turn, std::pair{entryId, change});
  }
  // Hosts that never answer must not take every sync's budget for good: each sync begins where
  // the ones before it have not been (a nothing comes first), and equals keep the order of their ids.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });
  std::vector<std::pair<std::int64_t, SourceChange>> inTurn;
  inTurn.reserve(keyed.size());
  for (auto& [turn, entry] : keyed) inTurn.push_back(std::move(entry));
  return inTurn;
}

FeedbinToldEntries FeedbinSourceWatcher::toldEntries() const {
  std::lock_guard lock(stateLock_);
  return FeedbinToldEntries(config_.toldSkippedEntries);
}

std::string FeedbinSourceWatcher::syncErrorText(const std::exception_ptr& error) {
  const FeedbinSyncErrorAlertDescriptor descriptor =
      FeedbinSyncErrorAlertDescriptor::build(error, std::nullopt);
  std::string text = descriptor.title + ": " + descriptor.reason;
  // One line in the row, however the description breaks its paragraphs.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    const std::size_t end = text.find_first_not_of('\n', at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, " ");
  }
  if (characterCount(text) <= kMaximumSyncErrorCharacters) return text;
  return std::string(characterPrefix(text, kMaximumSyncErrorCharacters - 1)) + "\u2026";
}

asio::awaitable<void> FeedbinSourceWatcher::recordSync(std::uint64_t token, SyncRecord record) {
  std::optional<FeedbinSourceConfig> copy;
  ConfigUpdated callback;
  {
    std::lock_guard lock(stateLock_);
    if (isWatching_ && lifecycleToken_ == token &&
        (record.recordTime || config_.toldSkippedEntries != record.told ||
         config_.lastSyncError != record.error)) {
      if (record.recordTime) config_.lastSyncAt = clock_.wallNow();
      config_.toldSkippedEntries = std::move(record.told);
      config_.lastSyncError = std::move(record.error);
      copy = config_;
      callback = onConfigUpdated_;
    }
  }
  if (!copy) co_return;
  if (callback) {
    auto storing = callback(*this, *copy);
    co_await std::move(storing);
  }
  if (record.recordTime) {
    std::any payload = namespace_;
    co_await postNotification(quorvelFeedbinConfigUpdated, token, std::move(payload));
  }
}

asio::awaitable<void> FeedbinSourceWatcher::seedPendingContent() {
  {
    std::lock_guard lock(pendingMutex_);
    if (pendingContentSeeded_) co_return;
  }
  // Once per watcher: the items an earlier run stored with the feed's own content only.
  auto read = [ns = namespace_](SourcesDatabase& db) {
    PendingContent pending;
    for (const Item& item : db.items().getAllItemsThrowing(ns)) {
      const std::optional<std::int64_t> entryId = FeedbinEntryChanges::entryId(item.itemId);
      if (!entryId || !item.metadata || !item.metadata->is_object()) continue;
      nlohmann::json metadata = *item.metadata;
      metadata["display_name"] = item.displayName;
      metadata["content"] = item.content;
      SourceChange change{SourceChangeType::added(), item.itemId, item.createdAt, std::move(metadata)};
      // A mark on an address never fetched ends at the next sync, so the item stops carrying it.
      if (FeedbinEntryChanges::carriesPendingMark(change)) pending.emplace(*entryId, std::move(change));
    }
    return pending;
  };
  PendingContent stored;
  bool readOk = true;
  try {
    stored = co_await database_.performRead(std::move(read));
  } catch (...) {
    readOk = false;
    LogManager::shared().error(std::string(kLinePrefix) + "could not read items awaiting their article: " +
                                   describeException(std::current_exception()),
                               LogCategory::sources);
  }
  std::lock_guard lock(pendingMutex_);
  if (!readOk || pendingContentSeeded_) co_return;
  pendingContentSeeded_ = true;
  // Entries this run already remembered keep their newer change.
  for (auto& [entryId, change] : stored) pendingContent_.try_emplace(entryId, std::move(change));
}

asio::awaitable<bool> FeedbinSourceWatcher::refetchPendingContent(
    std::vector<std::pair<std::int64_t, SourceChange>> pending,
    const std::unordered_set<std::int64_t>& stored, const std::unordered_set<std::int64_t>& starred,
    FeedbinCredentials credentials, std::chrono::nanoseconds& articleTime,
    std::unordered_set<std::string>& failedHosts, std::uint64_t token, Changes& refreshed) {
  for (auto& [entryId, change] : pending) {
    if (!starred.contains(entryId) || !stored.contains(entryId)) {
      forgetPendingContent(entryId);
      continue;
    }
    const std::chrono::nanoseconds left = std::chrono::nanoseconds(kExtractedContentBudget) - articleTime;
    if (left <= std::chrono::nanoseconds(0)) break;
    const std::optional<std::string> host = pendingArticleHost(change);
    // Its host answered no fetch of this sync, or asked to be left alone for now: it keeps its turn.
    if (host && (failedHosts.contains(*host) || articleHostWaits(host))) continue;
    if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return false;
    FeedbinEntryChanges::ArticleTry tried;
    const auto fetchingSince = clock_.steadyNow();
    notePendingTried(entryId);
    auto fetching = changes_.refetchPendingContent(
        change, credentials, std::min<std::chrono::nanoseconds>(left, kArticleFetchLimit), tried);
    std::optional<SourceChange> modified = co_await std::move(fetching);
    articleTime += clock_.steadyNow() - fetchingSince;
    if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return false;
    const bool stillPending = tried.outcome == FeedbinEntryChanges::ArticleTry::Outcome::passing;
    if (!stillPending) forgetPendingContent(entryId);
    noteArticleHost(host, tried);
    if (stillPending && host) failedHosts.insert(*host);
    if (!modified) continue;
    info(tried.outcome == FeedbinEntryChanges::ArticleTry::Outcome::fetched
             ? "emitting .modified with its article for feedbin entry " + std::to_string(entryId)
             : "emitting .modified without its pending mark for feedbin entry " + std::to_string(entryId) +
                   ": its article cannot be had");
    refreshed.push_back(*modified);
    Changes batchOfOne{*std::move(modified)};
    co_await emit(std::move(batchOfOne), token);
  }
  co_return true;
}

asio::awaitable<std::vector<SourceChange>> FeedbinSourceWatcher::performSync(std::uint64_t token,
                                                                             bool userAsked) {
  if (!isRunCurrent(token)) co_return Changes{};
  const FeedbinSourceConfig config = this->config();
  auto readSourceId = [ns = namespace_](SourcesDatabase& db) { return db.getSourceIdByNamespaceRead(ns); };
  const std::optional<std::int64_t> sourceId = co_await database_.performRead(std::move(readSourceId));
  if (!isRunCurrent(token)) co_return Changes{};
  if (!sourceId) {
    LogManager::shared().error("Feedbin watcher could not resolve source id for " + namespace_,
                               LogCategory::sources);
    co_return Changes{};
  }

  FeedbinCredentials credentials;
  std::vector<std::int64_t> starred;
  std::exception_ptr failure;
  try {
    {
      // A sync nobody asked for now reads a locked keyring as locked: its prompt would come up out
      // of nowhere, over whatever the user is doing.
      std::optional<platform::Keychain::NoPromptsHere> promptsOff;
      if (!userAsked) promptsOff.emplace();
      credentials = FeedbinCredentials{config.email, credentials_->loadPassword(config.keychainAccount)};
    }
    starred = co_await client_->fetchStarredEntryIDs(credentials);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return co_await fail(failure, token);
  if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
  info("fetched " + std::to_string(starred.size()) + " starred IDs from Feedbin");
  resumeTimedSyncs(token);

  auto readItemIds = [id = *sourceId](SourcesDatabase& db) { return db.items().getAllItemIdsForSource(id); };
  const std::vector<std::string> itemIds = co_await database_.performRead(std::move(readItemIds));
  if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
  info("found " + std::to_string(itemIds.size()) + " local Feedbin items");

  std::unordered_set<std::int64_t> stored;
  for (const std::string& itemId : itemIds) {
    if (const std::optional<std::int64_t> entryId = FeedbinEntryChanges::entryId(itemId))
      stored.insert(*entryId);
  }
  // What earlier syncs told: an entry too large for any answer is not asked for again while it
  // stays starred.
  FeedbinToldEntries told(config.toldSkippedEntries);
  const std::unordered_set<std::int64_t> tooLarge = told.tooLargeIds();
  const std::unordered_set<std::int64_t> starredSet(starred.begin(), starred.end());
  std::vector<std::int64_t> toAdd;
  std::int64_t passedOver = 0;
  for (const std::int64_t id : starredSet) {
    if (stored.contains(id)) continue;
    if (tooLarge.contains(id)) {
      ++passedOver;
    } else {
      toAdd.push_back(id);
    }
  }
  std::vector<std::int64_t> toRemove;
  for (const std::int64_t id : stored) {
    if (!starredSet.contains(id)) toRemove.push_back(id);
  }
  info("delta toAdd=" + std::to_string(toAdd.size()) + " toRemove=" + std::to_string(toRemove.size()));
  if (passedOver > 0) {
    info("not asking again for " + std::to_string(passedOver) + " entries told as too large to read");
  }

  // The articles earlier syncs could not fetch; those this sync adds wait for the next one.
  auto seeding = seedPendingContent();
  co_await std::move(seeding);
  if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
  std::vector<std::pair<std::int64_t, SourceChange>> earlierPending = pendingContentInTurn();

  std::optional<FeedbinSubscriptionMap> subscriptions;
  try {
    subscriptions = co_await fetchSubscriptionMap(credentials);
  } catch (...) {
    // The additions go without feed titles; a cancelled sync stops at its next check.
  }

  Changes all;
  // Every article fetch of this sync, first or again, spends from one budget, and a host that
  // answered none of them is not asked again before the next sync.
  std::chrono::nanoseconds articleTime{0};
  std::unordered_set<std::string> failedHosts;
  std::vector<FeedbinUnreadableEntry> skipped;
  // The new entries the answers listed, read or not.
  std::unordered_set<std::int64_t> accounted;
  std::int64_t unreached = 0;
  // The failure that ends this sync once the entries read before it are delivered.
  std::exception_ptr endingFailure;
  bool fallback = false;
  if (!toAdd.empty()) {
    const std::unordered_set<std::int64_t> wanted(toAdd.begin(), toAdd.end());
    FeedbinEntryBatch batch;
    failure = nullptr;
    try {
      batch = co_await client_->fetchEntries(toAdd, credentials, kEntriesChunkSize);
      failure = batch.failure;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
    // A refused password would only be refused again by the starred pages; the service's other
    // refusals are worked around by them. Either way what came before the failing chunk is kept.
    bool refused = false;
    bool byTheService = false;
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const FeedbinClientError& error) {
      byTheService = true;
      refused = error.kind() == FeedbinClientError::Kind::unauthorized;
    } catch (...) {
    }
    fallback = failure && byTheService && !refused;
    if (failure && !fallback) endingFailure = failure;
    std::string_view addedLine = "emitting .added for feedbin entry ";
    if (fallback) {
      try {
        std::rethrow_exception(failure);
      } catch (const FeedbinClientError& error) {
        LogManager::shared().error(std::string(kLinePrefix) + "primary entries fetch failed (" +
                                       caseDescription(error) + "). Falling back to starred pagination.",
                                   LogCategory::sources);
      }
      failure = nullptr;
      FeedbinEntryBatch paged;
      try {
        paged = co_await client_->fetchStarredEntriesPaged(credentials, kStarredPerPage, kStarredMaxPages);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
      if (failure) {
        endingFailure = failure;
      } else {
        info("fallback fetched " + std::to_string(paged.entries.size()) + " entries");
        addedLine = "emitting .added (fallback) for feedbin entry ";
        batch.reachedPageLimit = paged.reachedPageLimit;
        batch.append(std::move(paged));
      }
    } else if (endingFailure) {
      info("the entries request ended early, " + std::to_string(batch.entries.size()) +
           " full entries read before it");
    } else {
      info("fetched " + std::to_string(batch.entries.size()) + " full entries for toAdd");
    }

    std::int64_t unasked = 0;
    for (FeedbinEntry& entry : batch.entries) {
      // Only what was asked for becomes an item, once: an answer is not trusted to list only that.
      if (!wanted.contains(entry.id) || !accounted.insert(entry.id).second) {
        ++unasked;
        continue;
      }
      if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
      const std::int64_t entryId = entry.id;
      const std::optional<std::string> host = articleHost(entry.extractedContentURL);
      // A host that answered no fetch of this sync is not waited for again, nor one that asked to be
      // left alone for now: the entry keeps its own content until a later sync.
      const std::chrono::nanoseconds articleLimit =
          host && (failedHosts.contains(*host) || articleHostWaits(host))
              ? std::chrono::nanoseconds(0)
              : std::min<std::chrono::nanoseconds>(
                    std::chrono::nanoseconds(kExtractedContentBudget) - articleTime, kArticleFetchLimit);
      const auto building = clock_.steadyNow();
      std::optional<SourceChange> built;
      FeedbinEntryChanges::ArticleTry tried;
      try {
        built = co_await changes_.buildAdditionChange(
            std::move(entry), subscriptions ? &*subscriptions : nullptr, credentials, articleLimit, &tried);
      } catch (const HtmlParserUnavailable& unavailable) {
        // Its text cannot be read now: the entry is not stored, so the next sync adds it again.
        info("feedbin entry " + std::to_string(entryId) +
             " waits for the HTML parser: " + unavailable.what());
      }
      articleTime += clock_.steadyNow() - building;
      if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
      if (!built) continue;
      SourceChange change = std::move(*built);
      info(std::string(addedLine) + std::to_string(entryId));
      // Passed over without a fetch (its host failed, the budget is spent), it keeps its turn and
      // its host's failure stands as it was.
      const bool fetched = articleLimit > std::chrono::nanoseconds(0);
      if (FeedbinEntryChanges::isContentPending(change)) {
        rememberPendingContent(entryId, change);
        if (fetched) {
          notePendingTried(entryId);
          noteArticleHost(host, tried);
        }
        if (host) failedHosts.insert(*host);
      } else if (fetched) {
        noteArticleHost(host, tried);
      }
      all.push_back(change);
      Changes batchOfOne{std::move(change)};
      co_await emit(std::move(batchOfOne), token);
    }
    // An entry that cannot be read is left out alone; one of an entry already stored (the pages
    // list every starred entry) is no concern of this sync.
    for (FeedbinUnreadableEntry& entry : batch.unreadable) {
      if (entry.id && (!wanted.contains(*entry.id) || !accounted.insert(*entry.id).second)) continue;
      skipped.push_back(std::move(entry));
    }
    if (unasked > 0 && !fallback) {
      LogManager::shared().warning(std::string(kLinePrefix) + "ignored " + std::to_string(unasked) +
                                       " entries that were not asked for",
                                   LogCategory::sources);
    }
    // The entries delivered stay delivered; the sync itself fails.
    if (endingFailure) co_return co_await fail(endingFailure, token);
    // What the answers did not list was not brought in: however the pages ended (at their limit, a
    // short page, a 404), or left out of the answer to the request for them, where an entry whose
    // id could not be read stands for one of them.
    unreached = static_cast<std::int64_t>(wanted.size()) - static_cast<std::int64_t>(accounted.size());
    if (!fallback) {
      for (const FeedbinUnreadableEntry& entry : skipped) unreached -= entry.id ? 0 : 1;
      unreached = std::max<std::int64_t>(unreached, 0);
    }
    if (unreached > 0 && fallback) {
      LogManager::shared().error(std::string(kLinePrefix) + "starred pages ended " +
                                     (batch.reachedPageLimit ? "at their limit" : "before their limit") +
                                     " with " + std::to_string(unreached) + " new entries not reached",
                                 LogCategory::sources);
    } else if (unreached > 0) {
      LogManager::shared().error(std::string(kLinePrefix) + "the answer left out " +
                                     std::to_string(unreached) + " of the new entries asked for",
                                 LogCategory::sources);
    }
  }

  {
    Changes refreshed;
    auto refetching = refetchPendingContent(std::move(earlierPending), stored, starredSet, credentials,
                                            articleTime, failedHosts, token, refreshed);
    if (!co_await std::move(refetching)) co_return Changes{};
    all.insert(all.end(), std::make_move_iterator(refreshed.begin()),
               std::make_move_iterator(refreshed.end()));
  }

  if (!toRemove.empty()) {
    Changes deletions;
    for (const std::int64_t id : toRemove) {
      if (!isRunCurrent(token) || (co_await platform::isCancelled())) co_return Changes{};
      info("emitting .deleted for feedbin entry " + std::to_string(id));
      SourceChange change = changes_.deletionChange(id);
      all.push_back(change);
      deletions.push_back(std::move(change));
    }
    co_await emit(std::move(deletions), token);
  }

  // An entry that cannot be read fails the same way at every sync: it is told once, and again only
  // when its cause changes, and it keeps no sync from being complete. Entries the pages never
  // reached may come in at the next sync: those keep it incomplete, with no time recorded.
  const std::vector<FeedbinUnreadableEntry> untold = told.untold(skipped);
  if (untold.empty() && !skipped.empty()) {
    info("skipped " + std::to_string(skipped.size()) + " unreadable entries told at an earlier sync");
  }
  told.update({starredSet, stored, accounted, unreached == 0, skipped});
  std::exception_ptr shortfall;
  if (!untold.empty() || unreached > 0) {
    shortfall = std::make_exception_ptr(FeedbinSyncIncomplete(
        untold, unreached, static_cast<std::int64_t>(toAdd.size()),
        fallback ? FeedbinSyncIncomplete::Unreached::pagesEnded : FeedbinSyncIncomplete::Unreached::leftOut));
  }
  // What was delivered stays delivered, and the deletions stand on the whole starred list.
  SyncRecord record{unreached == 0, told.stored(),
                    shortfall ? std::optional<std::string>(syncErrorText(shortfall)) : std::nullopt};
  auto recording = recordSync(token, std::move(record));
  co_await std::move(recording);
  if (shortfall && isRunCurrent(token)) {
    std::any payload = FeedbinSyncFailure{namespace_, shortfall};
    co_await postNotification(quorvelFeedbinSyncFailed, token, std::move(payload));
    co_await emit(shortfall, token);
  }
  co_return all;
}

}  // namespace quorvel
