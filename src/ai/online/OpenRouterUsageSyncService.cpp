/*
 * Runs one sync at a time: pick the key, fetch its monthly usage, flush the locally buffered
 * costs, then overwrite the month with the reported figure. The work is done by static functions
 * over a shared State on the service's serial queue, so a sync already started does not depend on
 * the service object. Reported activity schedules one delayed sync, which schedules another if the
 * activity is still uncovered afterwards. Changes of state are announced on the main queue, and
 * listeners read the details through snapshot().
 */
#include "ai/online/OpenRouterUsageSyncService.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "ai/online/OpenRouterBackgroundCostAccumulator.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// The client is a local of this coroutine so that it lives until the request has finished; the
// default fetchUsage only returns the awaitable.
asio::awaitable<OpenRouterClient::KeyUsage> fetchWithNewClient(std::string apiKey) {
  OpenRouterClient client{OpenRouterClient::Options{}};
  co_return co_await client.currentKeyUsage(std::move(apiKey));
}

asio::awaitable<void> replaceSharedMonth(platform::MainQueue* mainQueue, double cost) {
  auto replace = [cost] { OpenRouterCostTracker::shared().replaceCurrentMonthCost(cost, true); };
  co_await platform::runOn(mainQueue->executor(), std::move(replace));
}

}  // namespace

// The actor's state; the waiting activity sync holds it weakly, so a service that goes away ends
// the wait without a sync.
struct OpenRouterUsageSyncService::State {
  asio::any_io_executor executor;
  std::function<asio::awaitable<OpenRouterClient::KeyUsage>(std::string)> fetchUsage;
  std::function<std::optional<std::string>()> keyProvider;
  std::function<asio::awaitable<void>()> flushPendingLocalCosts;
  std::function<asio::awaitable<void>(double)> applyMonthlyCost;
  platform::NotificationCenter* center = nullptr;
  platform::MainQueue* mainQueue = nullptr;
  platform::Clock* clock = nullptr;

  // Acts as the lock for sync(): the serial queue alone would let a second call in while the first
  // waits for the network.
  bool isSyncing = false;
  // Set by each attempt that goes on to fetch, failed ones included; the 300-second interval
  // counts from it.
  std::optional<Date> lastSyncAttemptAt;
  std::optional<Date> lastSyncedAt;
  std::optional<double> lastSyncedMonthlyCost;
  std::optional<std::string> lastErrorMessage;
  // Raised by noteOpenRouterActivity(), cleared by a successful sync or a missing key, and left up
  // by a failed fetch so that the activity is tried again.
  bool hasOpenRouterActivitySinceLastSync = false;
  std::optional<platform::TaskHandle> scheduledActivitySyncTask;
  // Which wait scheduledActivitySyncTask is, so that an older wait ending never clears a newer one.
  std::uint64_t scheduleGeneration = 0;
};

OpenRouterUsageSyncService& OpenRouterUsageSyncService::shared() {
  static OpenRouterUsageSyncService* service = new OpenRouterUsageSyncService(Options{});
  return *service;
}

OpenRouterUsageSyncService::OpenRouterUsageSyncService(Options options)
    : queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      state_(std::make_shared<State>()) {
  State& state = *state_;
  state.executor = queue_->executor();
  state.center = options.notificationCenter != nullptr ? options.notificationCenter
                                                       : &platform::NotificationCenter::shared();
  state.mainQueue = options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared();
  state.clock = options.clock != nullptr ? options.clock : &platform::Clock::system();
  state.fetchUsage = options.fetchUsage ? std::move(options.fetchUsage) : [](std::string apiKey) {
    return fetchWithNewClient(std::move(apiKey));
  };
  state.keyProvider = options.keyProvider ? std::move(options.keyProvider)
                                          : [] { return OpenRouterAPIKeyStore::loadTrimmed(); };
  state.flushPendingLocalCosts =
      options.flushPendingLocalCosts ? std::move(options.flushPendingLocalCosts) : [] {
        return OpenRouterBackgroundCostAccumulator::shared().flushNow();
      };
  if (options.applyMonthlyCost) {
    state.applyMonthlyCost = std::move(options.applyMonthlyCost);
  } else {
    // Captures the queue's pointer, not state_: State owns this function, and a shared pointer to
    // State inside it would keep State alive forever.
    platform::MainQueue* mainQueue = state.mainQueue;
    state.applyMonthlyCost = [mainQueue](double cost) { return replaceSharedMonth(mainQueue, cost); };
  }
}

OpenRouterUsageSyncService::~OpenRouterUsageSyncService() {
  if (state_->scheduledActivitySyncTask) state_->scheduledActivitySyncTask->cancel();
}

asio::awaitable<OpenRouterUsageSyncService::Outcome> OpenRouterUsageSyncService::syncIfNeeded(
    Trigger trigger, bool force, std::optional<std::string> apiKeyOverride) {
  // Detached: a sync in flight answers every later call with alreadySyncing, so it is not one
  // caller's to stop, and once the month's figure is in it must be written whole.
  co_return co_await platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), sync(state_, trigger, force, std::move(apiKeyOverride))));
}

asio::awaitable<void> OpenRouterUsageSyncService::noteOpenRouterActivity() {
  auto note = [state = state_] {
    state->hasOpenRouterActivitySinceLastSync = true;
    scheduleActivitySyncIfNeeded(state);
  };
  co_await platform::runOn(queue_->executor(), std::move(note));
}

asio::awaitable<OpenRouterUsageSyncService::Snapshot> OpenRouterUsageSyncService::snapshot() {
  auto read = [state = state_] {
    return Snapshot{state->isSyncing, state->lastSyncedAt, state->lastSyncedMonthlyCost,
                    state->lastErrorMessage};
  };
  co_return co_await platform::runOn(queue_->executor(), std::move(read));
}

asio::awaitable<OpenRouterUsageSyncService::Outcome> OpenRouterUsageSyncService::sync(
    std::shared_ptr<State> state, Trigger trigger, bool force, std::optional<std::string> apiKeyOverride) {
  const Date now = state->clock->wallNow();
  if (state->isSyncing) co_return Outcome::of(Outcome::Kind::alreadySyncing);
  if (!force && !shouldSync(*state, trigger, now)) co_return Outcome::of(Outcome::Kind::skippedNotDue);

  const std::optional<std::string> key = apiKeyOverride ? std::move(apiKeyOverride) : state->keyProvider();
  const std::string trimmed = key ? trimWhitespaceAndNewlines(*key) : std::string();
  if (trimmed.empty()) {
    state->lastErrorMessage.reset();
    // Also stops the retry loop: runScheduledActivitySync() schedules again while this is true,
    // and with no earlier attempt the delay is 0, so it would spin until a key appeared.
    state->hasOpenRouterActivitySinceLastSync = false;
    postStatusChanged(*state);
    co_return Outcome::of(Outcome::Kind::skippedMissingAPIKey);
  }

  // Set before the first suspension: every call arriving meanwhile finds a sync in flight.
  state->isSyncing = true;
  state->lastSyncAttemptAt = now;
  state->lastErrorMessage.reset();
  postStatusChanged(*state);

  std::optional<OpenRouterClient::KeyUsage> usage;
  std::exception_ptr failure;
  try {
    usage = co_await state->fetchUsage(trimmed);
  } catch (...) {
    // Caught whatever its type, because an exception leaving here would keep isSyncing true and
    // every later call would get alreadySyncing.
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = sanitizedError(failure);
    // The fields are settled before the notice is posted, so a snapshot taken in response can show
    // the result. The last good time and cost stay as they were.
    state->lastErrorMessage = message;
    state->isSyncing = false;
    postStatusChanged(*state);
    co_return Outcome::failed(std::move(message));
  }

  const double reported = usage->usageMonthly;
  // A reported amount that is not a number is never written: the month would become unreadable.
  const double cost = std::isfinite(reported) ? std::max(reported, 0.0) : 0.0;
  // The order matters: buffered spend is landed first and then overwritten. With 0.20 buffered and
  // 5.00 reported the month ends at 5.00; flushed afterwards, the buffer would be added on top and
  // give 5.20.
  co_await state->flushPendingLocalCosts();
  co_await state->applyMonthlyCost(cost);

  state->lastSyncedAt = state->clock->wallNow();
  state->lastSyncedMonthlyCost = cost;
  state->lastErrorMessage.reset();
  state->hasOpenRouterActivitySinceLastSync = false;
  state->isSyncing = false;
  postStatusChanged(*state);
  co_return Outcome::synced(cost);
}

bool OpenRouterUsageSyncService::shouldSync(const State& state, Trigger trigger, Date at) {
  switch (trigger) {
    case Trigger::launch:
    case Trigger::apiKeySaved:
    case Trigger::apiKeyTested:
    case Trigger::manual:
      return true;
    case Trigger::settingsOpened:
      return isPastMinimumInterval(state, at);
    case Trigger::activity:
      return state.hasOpenRouterActivitySinceLastSync && isPastMinimumInterval(state, at);
  }
  return false;
}

// The bound is inclusive: after an attempt at 12:00:00, 12:04:59 is too early and 12:05:00 is due.
bool OpenRouterUsageSyncService::isPastMinimumInterval(const State& state, Date at) {
  return !state.lastSyncAttemptAt || at - *state.lastSyncAttemptAt >= kMinimumInterval;
}

// Gives the time left of the interval: an attempt 100 seconds ago leaves 200, and one 400 seconds
// ago gives -100, raised to 0.
std::chrono::duration<double> OpenRouterUsageSyncService::activitySyncDelay(const State& state, Date at) {
  if (!state.lastSyncAttemptAt) return std::chrono::duration<double>(0);
  const std::chrono::duration<double> remaining = kMinimumInterval - (at - *state.lastSyncAttemptAt);
  return std::max(remaining, std::chrono::duration<double>(0));
}

void OpenRouterUsageSyncService::scheduleActivitySyncIfNeeded(const std::shared_ptr<State>& state) {
  // At most one activity sync waits at a time.
  if (state->scheduledActivitySyncTask) return;
  const std::chrono::duration<double> delay = activitySyncDelay(*state, state->clock->wallNow());
  const std::uint64_t generation = ++state->scheduleGeneration;
  std::weak_ptr<State> weak = state;
  // The clock and executor are captured on their own because the wait must not hold State, which
  // it reaches only through the weak pointer afterwards.
  auto task = [weak, generation, delay, clock = state->clock,
               executor = state->executor]() -> asio::awaitable<void> {
    // The delay is rounded up to whole nanoseconds: rounded down, the wait could end just short of
    // the interval and the sync would be skipped as not due.
    if (delay.count() > 0) {
      bool waited = true;
      try {
        co_await clock->sleep(executor, std::chrono::ceil<std::chrono::nanoseconds>(delay));
      } catch (const std::exception&) {
        waited = false;
      }
      if (!waited) {
        // A wait that broke off empties the slot, or the guard at the top would block every later
        // activity sync.
        if (const std::shared_ptr<State> alive = weak.lock()) {
          if (alive->scheduleGeneration == generation) alive->scheduledActivitySyncTask.reset();
        }
        co_return;
      }
    } else {
      // Lets the caller store the handle first: spawned from the queue, the task starts inline.
      co_await platform::yieldNow();
    }
    const std::shared_ptr<State> alive = weak.lock();
    if (!alive) co_return;
    if (alive->scheduleGeneration != generation) co_return;
    co_await runScheduledActivitySync(alive);
  };
  state->scheduledActivitySyncTask = platform::coSpawn(state->executor, std::move(task));
}

asio::awaitable<void> OpenRouterUsageSyncService::runScheduledActivitySync(std::shared_ptr<State> state) {
  // Emptied first, or the scheduling at the end would return at its guard. It also puts the
  // running sync out of the destructor's reach.
  state->scheduledActivitySyncTask.reset();
  if (!state->hasOpenRouterActivitySinceLastSync) co_return;
  co_await sync(state, Trigger::activity, false, std::nullopt);
  // Failed, not due or another sync in flight: try again once the interval allows.
  if (state->hasOpenRouterActivitySinceLastSync) scheduleActivitySyncIfNeeded(state);
}

// The lambda copies the center pointer because it runs later on the main queue, when the State
// behind the reference may be gone.
void OpenRouterUsageSyncService::postStatusChanged(const State& state) {
  platform::NotificationCenter* center = state.center;
  state.mainQueue->post([center] { center->post(quorvelOpenRouterUsageSyncStatusUpdated); });
}

// Rethrows to get at the message. A null pointer or an exception not derived from std::exception
// has no text to keep and takes the last return.
std::string OpenRouterUsageSyncService::sanitizedError(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return sanitizedDescription(failure.what());
  } catch (...) {
  }
  return sanitizedDescription("");
}

std::string OpenRouterUsageSyncService::sanitizedDescription(std::string_view description) {
  const std::string text = trimWhitespaceAndNewlines(description);
  if (text.empty()) return std::string(kFallbackErrorMessage);
  // The limit counts characters while size() counts bytes; equal sizes mean nothing was cut. A
  // text of 180 characters comes back whole, one of 200 as its first 180 plus "...", so 183 in
  // all.
  const std::string_view prefix = characterPrefix(text, kMaximumErrorCharacters);
  if (prefix.size() == text.size()) return text;
  return std::string(prefix) + "...";
}

}  // namespace quorvel
