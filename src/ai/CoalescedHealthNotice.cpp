/*
 * Turns a burst of state changes into one notice on the main queue. The first schedule() of a
 * burst sets pending_ and spawns a coroutine on the serial queue; further calls return early until
 * that coroutine has waited out the interval and cleared the flag, after which it hands the post
 * to the main queue. The coroutine reaches the object through a weak liveness pointer and carries
 * its own copy of the name, so it can finish after the object is gone.
 */
#include "ai/CoalescedHealthNotice.h"

#include <system_error>
#include <utility>

#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

CoalescedHealthNotice::CoalescedHealthNotice(std::string_view queueLabel, std::string_view noticeName,
                                             std::string_view owner, std::chrono::milliseconds coalescing,
                                             const Options& options)
    : noticeName_(noticeName),
      owner_(owner),
      coalescing_(coalescing),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(queueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      liveness_(std::make_shared<CoalescedHealthNotice*>(this)) {}

CoalescedHealthNotice::~CoalescedHealthNotice() { *liveness_ = nullptr; }

// With limit 5, " abcdefgh " is trimmed to 8 characters, cut to "abcde" and given the ellipsis, so
// a cut text ends up one character longer than limit; "abcde" comes back unchanged.
std::string CoalescedHealthNotice::sanitize(std::string_view text, std::int64_t limit) {
  const std::string_view trimmed = trimmedView(text);
  const std::string_view prefix = characterPrefix(trimmed, limit);
  if (prefix.size() == trimmed.size()) return std::string(trimmed);
  return std::string(prefix) + std::string(kEllipsis);
}

// The interval runs from the first change and later ones do not extend it: at 500 ms, changes at
// 0, 200 and 400 ms share one notice due at about 500 ms.
void CoalescedHealthNotice::schedule() {
  if (pending_) return;
  pending_ = true;
  task_ = platform::coSpawn(queue_->executor(), postAfterCoalescing(liveness_, noticeName_, coalescing_,
                                                                    *clock_, *mainQueue_, *center_));
}

void CoalescedHealthNotice::clearPending() {
  assertOnQueue("clearNotifyTask()");
  pending_ = false;
  task_ = {};
}

// Static, with the clock, main queue and centre passed by reference: those three must outlive the
// task, which can outlast the object.
asio::awaitable<void> CoalescedHealthNotice::postAfterCoalescing(
    std::weak_ptr<CoalescedHealthNotice*> notice, std::string name, std::chrono::milliseconds coalescing,
    platform::Clock& clock, platform::MainQueue& mainQueue, platform::NotificationCenter& center) {
  try {
    co_await clock.sleep(coalescing);
  } catch (const std::system_error&) {
    // An interrupted wait ends the coalescing early; the notice is still due.
  }
  // Cleared before the post, not after it: a change made while observers handle this notice (and
  // read the state it announces) would otherwise find a notice still pending and never be
  // announced.
  if (const Liveness alive = notice.lock(); alive && *alive != nullptr) (*alive)->clearPending();
  auto post = [&center, name = std::move(name)] { center.post(name); };
  co_await platform::runOn(mainQueue.executor(), std::move(post));
}

void CoalescedHealthNotice::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError(owner_ + "." + std::string(operation) + " ran off the monitor's queue");
  }
}

}  // namespace quorvel
