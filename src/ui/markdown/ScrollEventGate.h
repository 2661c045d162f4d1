// Turns the live scrolling of one scroll view the application does not subclass (a Markdown view,
// the preview's scroll views) into one scroll lease per burst: begun at the first movement,
// refreshed at each, ended a quiet time after the last. Releasing the gate ends its lease at once.
// The Qt layer feeds it the user's movements (wheel, touch, scroll-bar actions), never programmatic
// ones. Main queue only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "ui/timeline/ScrollStateController.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class Timer;
}  // namespace platform

class ScrollEventGate {
 public:
  static constexpr std::chrono::milliseconds kQuietInterval{150};

  ScrollEventGate(ScrollStateController& controller, platform::MainQueue& mainQueue, platform::Clock& clock,
                  ScrollStateController::Source source);
  ~ScrollEventGate();
  ScrollEventGate(const ScrollEventGate&) = delete;
  ScrollEventGate& operator=(const ScrollEventGate&) = delete;

  // One movement the user made.
  void liveScrolled();

  ScrollStateController::Source source() const { return source_; }
  bool isScrolling() const { return isScrolling_; }

 private:
  void endBurst();

  ScrollStateController& controller_;
  platform::MainQueue& mainQueue_;
  ScrollStateController::Source source_;
  std::unique_ptr<platform::Timer> debounceTimer_;
  bool isScrolling_ = false;
  std::optional<ScrollStateController::Token> scrollToken_;
  // The pending end holds it weakly.
  std::shared_ptr<ScrollEventGate*> liveness_;
};

}  // namespace quorvel
