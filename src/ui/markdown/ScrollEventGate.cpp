/*
 * A flag, a lease token and one timer describe the current burst: the first movement takes the
 * token, each movement sets the timer again, and its expiry or the destructor gives the token
 * back.
 */
#include "ui/markdown/ScrollEventGate.h"

#include <system_error>

#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"

namespace quorvel {

ScrollEventGate::ScrollEventGate(ScrollStateController& controller, platform::MainQueue& mainQueue,
                                 platform::Clock& clock, ScrollStateController::Source source)
    : controller_(controller),
      mainQueue_(mainQueue),
      source_(source),
      debounceTimer_(clock.makeTimer(mainQueue.executor())),
      liveness_(std::make_shared<ScrollEventGate*>(this)) {}

ScrollEventGate::~ScrollEventGate() {
  liveness_.reset();
  debounceTimer_->cancel();
  if (scrollToken_) controller_.end(scrollToken_);
}

void ScrollEventGate::liveScrolled() {
  if (!mainQueue_.isCurrent()) platform::fatalError("ScrollEventGate must be used on the main queue");
  if (!isScrolling_) {
    isScrolling_ = true;
    scrollToken_ = controller_.begin(ScrollStateController::Kind::userScroll, source_);
  }
  controller_.refresh(scrollToken_);
  debounceTimer_->expiresAfter(kQuietInterval);
  // The wait holds the gate weakly, so an expiry that comes after destruction finds no object.
  debounceTimer_->asyncWait([weak = std::weak_ptr<ScrollEventGate*>(liveness_)](std::error_code error) {
    if (error) return;
    if (ScrollEventGate* gate = platform::aliveObject(weak)) gate->endBurst();
  });
}

void ScrollEventGate::endBurst() {
  isScrolling_ = false;
  // Moving from an optional leaves it engaged, so the reset empties it. Both happen before end(),
  // so a movement reported from inside that call would start a new burst and keep its token.
  const std::optional<ScrollStateController::Token> token = std::move(scrollToken_);
  scrollToken_.reset();
  controller_.end(token);
}

}  // namespace quorvel
