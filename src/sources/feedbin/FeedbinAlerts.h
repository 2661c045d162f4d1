// Turns quorvelFeedbinSyncFailed into one modal alert at a time that explains the failure and
// offers to open the source settings. The same problem is not shown again within ten minutes of
// the last alert shown, whichever Feedbin source it came from; failures that arrive while an alert
// is open are dropped. Main queue only.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/NotificationCenter.h"

namespace quorvel {

class AlertPresenter;

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class FeedbinAlerts {
 public:
  static constexpr std::chrono::seconds kRepeatSuppression{600};

  struct Options {
    platform::NotificationCenter* notificationCenter = nullptr;  // shared() when null
    platform::MainQueue* mainQueue = nullptr;                    // shared() when null, looked up late
    platform::Clock* clock = nullptr;                            // system() when null
    AlertPresenter* alertPresenter = nullptr;                    // none: nothing is shown
  };

  // The program's instance on the shared queues; its presenter is set by the launch.
  static FeedbinAlerts& shared();

  // Starts observing at once.
  explicit FeedbinAlerts(Options options);
  FeedbinAlerts(const FeedbinAlerts&) = delete;
  FeedbinAlerts& operator=(const FeedbinAlerts&) = delete;

  void setAlertPresenter(AlertPresenter* presenter) { options_.alertPresenter = presenter; }
  bool isShowing() const { return showing_; }

 private:
  asio::awaitable<void> presentSyncFailedAlert(std::optional<std::string> sourceNamespace,
                                               std::exception_ptr error);
  bool shouldPresent(const std::string& signature);

  Options options_;
  bool showing_ = false;
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> lastPresented_;
  std::shared_ptr<FeedbinAlerts*> liveness_;
  platform::NotificationCenter::Observation observation_;
};

}  // namespace quorvel
