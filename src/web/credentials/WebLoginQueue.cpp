#include "web/credentials/WebLoginQueue.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

WebLoginQueue::WebLoginQueue(platform::Clock& clock, asio::any_io_executor executor,
                             FailedRecently failedRecently)
    : clock_(clock), executor_(std::move(executor)), failedRecently_(std::move(failedRecently)) {}

// The server ends every request before it goes, so no login waits here any more.
WebLoginQueue::~WebLoginQueue() = default;

bool WebLoginQueue::canRun(const LoginThrottleKey& key) const {
  // Every waiter's key is running whenever a place is free (startWaitersThatMayRun sees to it), so
  // a login that may run passes no waiter that could.
  return runningKeys_.size() < kMaxRunning && !runningKeys_.contains(key);
}

int WebLoginQueue::rank(const LoginThrottleKey& key, Standing standing) const {
  constexpr int kFailed = static_cast<int>(Standing::impatient) + 1;
  return failedRecently_(key) ? kFailed : static_cast<int>(standing);
}

asio::awaitable<WebLoginQueue::Place> WebLoginQueue::enter(LoginThrottleKey key, Standing standing) {
  if (canRun(key)) {
    runningKeys_.insert(key);
    co_return Place::taken;
  }
  if (waiters_.size() >= kMaxWaiting) {
    // The last one to come of those that stand worst gives its place up, when it stands worse than
    // the newcomer: of them it would have waited longest.
    const int newcomer = rank(key, standing);
    auto worst = waiters_.rend();
    int worstRank = newcomer;
    for (auto waiter = waiters_.rbegin(); waiter != waiters_.rend(); ++waiter) {
      const int waiting = rank(waiter->key, waiter->standing);
      if (waiting > worstRank) {
        worst = waiter;
        worstRank = waiting;
      }
    }
    if (worst == waiters_.rend()) co_return Place::full;
    endWait(worst->id, Place::displaced);
  }
  // A cancellation that came before the wait began would never reach it.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Place::clientGone;
  auto initiation = [this, &key, standing](auto handler) { wait(key, standing, std::move(handler)); };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Place)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_return co_await std::move(waiting);
}

template <class Handler>
void WebLoginQueue::wait(const LoginThrottleKey& key, Standing standing, Handler handler) {
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = ++nextWaiterId_;
  std::unique_ptr<platform::Timer> deadline = clock_.makeTimer(executor_);
  deadline->expiresAfter(kMaxWait);
  deadline->asyncWait([this, id](std::error_code error) {
    if (!error) endWait(id, Place::timedOut);
  });
  waiters_.push_back(
      Waiter{id, key, standing, platform::resumptionOf<Place>(std::move(handler)), std::move(deadline)});
  // A cancellation between the end of the wait and its resumption finds no waiter by the id.
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) endWait(id, Place::clientGone);
    });
  }
}

void WebLoginQueue::endWait(std::uint64_t id, Place place) {
  const auto found =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& waiter) { return waiter.id == id; });
  if (found == waiters_.end()) return;
  Waiter waiter = std::move(*found);
  waiters_.erase(found);
  if (place == Place::taken) runningKeys_.insert(waiter.key);
  // Dropped here also from inside its own expiry, as the connection handler drops its deadlines.
  waiter.deadline.reset();
  waiter.resume(place);
}

void WebLoginQueue::leave(const LoginThrottleKey& key) {
  runningKeys_.erase(key);
  startWaitersThatMayRun();
}

void WebLoginQueue::startWaitersThatMayRun() {
  // The best standing first, each standing in arrival order.
  constexpr int kRanks = static_cast<int>(Standing::impatient) + 2;
  for (int wanted = 0; wanted < kRanks; ++wanted) {
    for (std::size_t i = 0; i < waiters_.size() && runningKeys_.size() < kMaxRunning;) {
      if (runningKeys_.contains(waiters_[i].key) || rank(waiters_[i].key, waiters_[i].standing) != wanted) {
        ++i;
        continue;
      }
      // Removes the waiter at i, so the next one moves there.
      endWait(waiters_[i].id, Place::taken);
    }
  }
}

}  // namespace quorvel
