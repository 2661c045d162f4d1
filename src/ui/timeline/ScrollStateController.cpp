/*
 * Keeps a set of leases and announces only its changes between empty and not empty. Beginning a
 * lease stores its token and arms a timer; refreshing moves the deadline, and ending or expiry
 * removes the token, timer and deadline together. These maps are touched only on the main queue,
 * so they need no lock. Queued calls and timer handlers reach the controller through a weak
 * reference.
 */
#include "ui/timeline/ScrollStateController.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FatalError.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "ui/timeline/TimelineHasher.h"

namespace quorvel {

// The names go into the expiry warning and the token's hash. The return after the switch covers a
// value outside the enumerators.
std::string_view toString(ScrollStateController::Kind kind) {
  switch (kind) {
    case ScrollStateController::Kind::userScroll:
      return "userScroll";
    case ScrollStateController::Kind::programmaticSwap:
      return "programmaticSwap";
  }
  return "userScroll";
}

std::string_view toString(ScrollStateController::Source source) {
  switch (source) {
    case ScrollStateController::Source::timeline:
      return "timeline";
    case ScrollStateController::Source::originalPreviewScrollView:
      return "originalPreviewScrollView";
    case ScrollStateController::Source::originalPreviewDeclarativeScrollView:
      return "originalPreviewDeclarativeScrollView";
    case ScrollStateController::Source::summarySidebarDeclarativeScrollView:
      return "summarySidebarDeclarativeScrollView";
  }
  return "timeline";
}

// Allocated and never deleted, so no destructor runs for it at program exit.
ScrollStateController& ScrollStateController::shared() {
  static auto* controller = new ScrollStateController(Options{});
  return *controller;
}

ScrollStateController::ScrollStateController(Options options)
    : mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      liveness_(std::make_shared<ScrollStateController*>(this)) {}

ScrollStateController::~ScrollStateController() {
  liveness_.reset();
  for (auto& [id, timer] : tokenExpiryTimers_) timer->cancel();
}

std::chrono::nanoseconds ScrollStateController::leaseInterval(Kind kind) {
  switch (kind) {
    case Kind::userScroll:
      return std::chrono::seconds(5);
    case Kind::programmaticSwap:
      return std::chrono::seconds(15);
  }
  return std::chrono::seconds(5);
}

ScrollStateController::Token ScrollStateController::begin(Kind kind, Source source) {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("ScrollStateController.begin(kind:source:) must be called on the main thread");
  }
  Token token(platform::randomUuidString(), kind, source);
  activeTokens_.insert_or_assign(token.id, token);
  scheduleExpiry(token);
  updateClampState();
  return token;
}

void ScrollStateController::refresh(const std::optional<Token>& token) {
  onMainQueue(token, &ScrollStateController::refreshOnMain);
}

void ScrollStateController::end(const std::optional<Token>& token) {
  onMainQueue(token, &ScrollStateController::endOnMain);
}

// On the main queue the action runs at once, and so can overtake calls that other threads queued
// earlier. Elsewhere the token is copied into the queued call, because the caller's own may be
// gone by then.
void ScrollStateController::onMainQueue(const std::optional<Token>& token,
                                        void (ScrollStateController::*action)(const Token&)) {
  if (!token) return;
  if (mainQueue_.isCurrent()) {
    (this->*action)(*token);
    return;
  }
  // Later, in order, on the main queue, where the state lives.
  mainQueue_.post([weak = std::weak_ptr(liveness_), token = *token, action] {
    if (ScrollStateController* self = platform::aliveObject(weak)) (self->*action)(token);
  });
}

void ScrollStateController::refreshOnMain(const Token& token) {
  // An ended or expired lease is not revived.
  if (activeTokens_.find(token.id) == activeTokens_.end()) return;
  scheduleExpiry(token);
}

// An id that is no longer held passes through harmlessly: both erasures find nothing, and
// updateClampState sees no change.
void ScrollStateController::endOnMain(const Token& token) {
  activeTokens_.erase(token.id);
  cancelExpiry(token.id);
  updateClampState();
}

// Serves both the start and the refresh of a lease, reusing its timer. A user scroll begun at 0 s
// is due at 5 s; refreshed at 3 s, it is due at 8 s.
void ScrollStateController::scheduleExpiry(const Token& token) {
  const auto deadline = clock_.steadyNow() + leaseInterval(token.kind);
  tokenExpiryDeadlines_.insert_or_assign(token.id, deadline);
  auto timer = tokenExpiryTimers_.find(token.id);
  if (timer == tokenExpiryTimers_.end()) {
    timer = tokenExpiryTimers_.emplace(token.id, clock_.makeTimer(mainQueue_.executor())).first;
  }
  // Moving the expiry ends the earlier wait, whose handler then sees the error and does nothing.
  timer->second->expiresAt(deadline);
  timer->second->asyncWait([weak = std::weak_ptr(liveness_), id = token.id](std::error_code error) {
    if (error) return;
    if (ScrollStateController* self = platform::aliveObject(weak)) self->expire(id);
  });
}

void ScrollStateController::expire(const std::string& id) {
  const auto token = activeTokens_.find(id);
  if (token == activeTokens_.end()) return;
  const auto deadline = tokenExpiryDeadlines_.find(id);
  // A wait may have completed, with its handler already queued, just before a refresh moved the
  // deadline. Such a handler finds the deadline still ahead and leaves the lease to the newer
  // wait.
  if (deadline != tokenExpiryDeadlines_.end() && deadline->second > clock_.steadyNow()) return;
  // Copied because the erase below invalidates the iterator, while the warning still needs the
  // kind and source.
  const Token stale = token->second;
  activeTokens_.erase(token);
  cancelExpiry(id);
  std::string message = "[ScrollState] auto-ending stale ";
  message.append(toString(stale.kind));
  message.append(" token source=");
  message.append(toString(stale.source));
  logger_.warning(message, LogCategory::governor);
  updateClampState();
}

void ScrollStateController::cancelExpiry(const std::string& id) {
  if (const auto timer = tokenExpiryTimers_.find(id); timer != tokenExpiryTimers_.end()) {
    timer->second->cancel();
    tokenExpiryTimers_.erase(timer);
  }
  tokenExpiryDeadlines_.erase(id);
}

// Posts only when the set turns empty or stops being so: with leases A and B overlapping, the
// start of A and the end of B post, and nothing in between does. The flag is set before the post,
// so an observer called from it already reads the new state.
void ScrollStateController::updateClampState() {
  const bool should = !activeTokens_.empty();
  if (should == hasActiveClamp_) return;
  hasActiveClamp_ = should;
  center_.post(should ? quorvelScrollingBegan : quorvelScrollingEnded);
}

}  // namespace quorvel

// Covers the same three fields that equality compares, so equal tokens hash alike.
std::size_t std::hash<quorvel::ScrollStateController::Token>::operator()(
    const quorvel::ScrollStateController::Token& token) const noexcept {
  quorvel::TimelineHasher hasher;
  hasher.addText(token.id);
  hasher.addText(quorvel::toString(token.kind));
  hasher.addText(quorvel::toString(token.source));
  return static_cast<std::size_t>(hasher.finish());
}
