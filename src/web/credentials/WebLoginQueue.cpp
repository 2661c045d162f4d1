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

bool WebLoginQueue::canRun(const IPAddress& key) const {
  // Every waiter's key is running whenever a place is free (startWaitersThatMayRun sees to it), so
  // a login that may run passes no waiter that could.
  return runningKeys_.size() < kMaxRunning && !runningKeys_.contains(key);
}

asio::awaitable<WebLoginQueue::Place> WebLoginQueue::enter(IPAddress key) {
  if (canRun(key)) {
    runningKeys_.insert(key);
    co_return Place::taken;
  }
  if (waiters_.size() >= kMaxWaiting) {
    if (failedRecently_(key)) co_return Place::full;
    // The last one to come of those that failed gives its place up: it would have waited longest.
    const auto failed = std::find_if(waiters_.rbegin(), waiters_.rend(),
                                     [this](const Waiter& waiter) { return failedRecently_(waiter.key); });
    if (failed == waiters_.rend()) co_return Place::full;
    endWait(failed->id, Place::displaced);
  }
  // A cancellation that came before the wait began would never reach it.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Place::clientGone;
  auto initiation = [this, &key](auto handler) { wait(key, std::move(handler)); };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Place)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_return co_await std::move(waiting);
}

template <class Handler>
void WebLoginQueue::wait(const IPAddress& key, Handler handler) {
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = ++nextWaiterId_;
  std::unique_ptr<platform::Timer> deadline = clock_.makeTimer(executor_);
  deadline->expiresAfter(kMaxWait);
  deadline->asyncWait([this, id](std::error_code error) {
    if (!error) endWait(id, Place::timedOut);
  });
  waiters_.push_back(Waiter{id, key, platform::resumptionOf<Place>(std::move(handler)), std::move(deadline)});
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

void WebLoginQueue::leave(const IPAddress& key) {
  runningKeys_.erase(key);
  startWaitersThatMayRun();
}

void WebLoginQueue::startWaitersThatMayRun() {
  // First the keys that have not failed, then the others, each in arrival order.
  for (const bool failed : {false, true}) {
    for (std::size_t i = 0; i < waiters_.size() && runningKeys_.size() < kMaxRunning;) {
      if (runningKeys_.contains(waiters_[i].key) || failedRecently_(waiters_[i].key) != failed) {
        ++i;
        continue;
      }
      // Removes the waiter at i, so the next one moves there.
      endWait(waiters_[i].id, Place::taken);
    }
  }
}

}  // namespace quorvel
