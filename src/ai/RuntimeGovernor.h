// The one switchboard that says how much background AI work may run now: a throttle mode, a pause
// that remembers the mode it interrupted, and a scroll clamp that stops every lane while the user
// scrolls the timeline. The pipeline rebuilds its admission limits from it on every
// quorvelRuntimeGovernorChanged; the toolbar toggles the pause, the background controller sets the
// mode. Everything runs on the main queue; kills of the local helper and pipeline kicks run as tasks
// nobody awaits. Nothing is persisted: every launch starts balanced, unpaused and unclamped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/PipelineControlServices.h"
#include "ai/ThrottleMode.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/WeakObserverTable.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class LogManager;
class RuntimeGovernor;

namespace platform {
class Clock;
class MainQueue;
class Timer;
class UserDefaults;
}  // namespace platform

// Told on the main queue of every change of the governor's mode or clamp (the toolbar shows its
// pause button by it). Held weakly.
class RuntimeGovernorObserver {
 public:
  virtual ~RuntimeGovernorObserver() = default;
  virtual void runtimeGovernor(RuntimeGovernor& governor, ThrottleMode mode, bool clampActive) = 0;
};

class RuntimeGovernor {
 public:
  // The developers' online concurrency maximum; 0 or less, or absent, counts as 50, above 2000 as
  // 2000.
  static constexpr std::string_view kOnlineConcurrencyKey = "onlineConcurrency";
  static constexpr std::int64_t kDefaultOnlineConcurrency = 50;
  static constexpr std::int64_t kMaximumOnlineConcurrency = 2000;
  // A scroll end releases the clamp only when no new scroll began within this time.
  static constexpr std::chrono::milliseconds kScrollEndDebounce{200};

  struct Options : PipelineControlServices {
    LogManager* logger = nullptr;  // the shared logger when null
    // Whether a scroll lease of the timeline is still open, asked on the main queue; false when
    // empty.
    std::function<bool()> isScrollClamping;
  };

  // The program's governor, made on first use and never released.
  static RuntimeGovernor& shared();

  // Observes the timeline's scroll notices on the main queue from now on.
  explicit RuntimeGovernor(Options options);
  // On the main queue. Pending scroll-end confirmations find the governor gone and do nothing.
  ~RuntimeGovernor();
  RuntimeGovernor(const RuntimeGovernor&) = delete;
  RuntimeGovernor& operator=(const RuntimeGovernor&) = delete;

  // Everything below runs on the main queue only.
  ThrottleMode mode() const;
  bool clampActive() const;

  // 0 on every lane while clamped; the mode's row in mixed mode or while paused; otherwise (online)
  // the online concurrency on the embedding and language-model lanes and the row's OCR lane.
  LaneLimits currentLimits() const;
  // Stores the mode (and, unless paused, as the mode to return to after a pause) and notifies;
  // touches neither the clamp nor any work.
  void setMode(ThrottleMode mode);
  // Pauses (starting a kill of the local helper), or leaves the pause for the last mode before it,
  // clearing the clamp, and kicks the pipeline. Notifies before it returns; the kill and the kick
  // are not awaited.
  void togglePause();
  // Adds the observer unless it is already there; there is no removal, a released observer drops
  // out by itself.
  void addObserver(const std::shared_ptr<RuntimeGovernorObserver>& observer);
  // Replaces the question whether a scroll lease is still open (the timeline's scroll-state
  // controller answers it once it exists); an empty function answers false.
  void setScrollClampingQuery(std::function<bool()> isScrollClamping);

  // The reaction to a write of a Set's operational mode, run right after its change notice: a Set
  // going online leaves the pause (mixed work stops while paused, online work should not stay
  // stopped by a pause meant for the local helper); a switch to mixed, or to online while not
  // paused, changes nothing. The program installs it as the mode's change hook.
  void operationalModeDidChange(AIOperationalMode mode);

 private:
  using Liveness = std::shared_ptr<RuntimeGovernor*>;

  void handleScrollStart();
  void handleScrollEnd();
  static asio::awaitable<void> confirmScrollEnd(std::weak_ptr<RuntimeGovernor*> governor,
                                                platform::Clock& clock);
  void setClamp(bool on);
  void notifyChanged();
  void startKill(AISubprocessKillReason reason, std::string_view afterwards);
  void startKick();
  void startDetached(asio::awaitable<void> task);
  platform::NotificationCenter::Observation observeScrolling(std::string_view name,
                                                             void (RuntimeGovernor::*handler)());
  void info(std::string_view message) const;
  void log(std::string_view message) const;
  void assertOnMainQueue(std::string_view operation) const;

  PipelineControlServices services_;
  LogManager* logger_;
  std::function<bool()> isScrollClamping_;

  // Main-queue state.
  ThrottleMode mode_ = ThrottleMode::balanced;
  bool clampActive_ = false;
  ThrottleMode lastNonPausedMode_ = ThrottleMode::balanced;
  // A ramp back up after the clamp would live here; nothing starts one, but the clamp still clears it.
  std::unique_ptr<platform::Timer> rampTimer_;
  // The pending scroll-end confirmation; an empty handle when none.
  platform::TaskHandle scrollDebounceTask_;
  bool isScrolling_ = false;
  WeakObserverTable<RuntimeGovernorObserver> observers_;

  // What the scroll handlers and the confirmation reach the governor through; reset first on
  // destruction.
  Liveness liveness_;
  platform::NotificationCenter::Observation scrollBeganObservation_;
  platform::NotificationCenter::Observation scrollEndedObservation_;
};

}  // namespace quorvel
