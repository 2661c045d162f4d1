// The program's online cost warning alerts: the meter's warnings, one alert at a time, each asking
// whether to continue processing the source or abort it; the answer goes to the handler the source
// coordinator installs. One warning per source is queued or on screen at any moment.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"
#include "sources/coordinator/CostWarningPresenting.h"

namespace quorvel {

class AlertPresenter;
namespace platform {
class MainQueue;
}

class OnlineSourceCostWarningAlerts final : public OnlineSourceCostWarningAlertPresenter,
                                            public CostWarningPresenting {
 public:
  // Whether alerts stay hidden and every warning continues: the policy's automation answer when empty.
  using SuppressAlerts = std::function<bool()>;

  OnlineSourceCostWarningAlerts(AlertPresenter& alerts, platform::MainQueue& mainQueue,
                                SuppressAlerts suppressAlerts = {});

  // Main queue, all of them.
  void configure(ActionHandler actionHandler) override;
  // A warning for a source already queued or on screen is dropped.
  void enqueue(OnlineSourceCostWarningPending pending) override;

  const std::set<std::int64_t>& queuedSourceIds() const { return queuedSourceIds_; }
  bool isPresenting() const { return isPresenting_; }

  static constexpr const char* kTitle = "Continue processing this source?";
  static constexpr const char* kAbortInfoTitle = "Source deselected";

 private:
  void drainQueueIfNeeded();
  asio::awaitable<void> present(OnlineSourceCostWarningPending pending);
  asio::awaitable<void> presentAbortInfo(const OnlineSourceCostWarningPending& pending);
  asio::awaitable<void> callHandler(SourceAction action);

  AlertPresenter& alerts_;
  platform::MainQueue& mainQueue_;
  SuppressAlerts suppressAlerts_;
  std::deque<OnlineSourceCostWarningPending> queue_;
  std::set<std::int64_t> queuedSourceIds_;
  bool isPresenting_ = false;
  ActionHandler actionHandler_;
};

}  // namespace quorvel
