// What the system tells the program about sleep, wake and the user's session. Observers register
// for one event and are called on the executor they name. A platform backend reports events
// through post() (LogindPowerEvents, which the desktop program starts on the shared instance); without
// one nothing is ever reported, so observers wait harmlessly. Tests post through the same call.
#pragma once

#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "platform/NotificationCenter.h"

namespace quorvel::platform {

enum class SystemPowerEvent { willSleep, didWake, sessionDidBecomeActive, sessionDidResignActive };

std::string_view toString(SystemPowerEvent event);

class SystemPowerEvents {
 public:
  // Removes the observer when destroyed, like every notification-centre token.
  using Observation = NotificationCenter::Observation;

  SystemPowerEvents() = default;
  virtual ~SystemPowerEvents() = default;
  SystemPowerEvents(const SystemPowerEvents&) = delete;
  SystemPowerEvents& operator=(const SystemPowerEvents&) = delete;

  // The program's instance.
  static SystemPowerEvents& shared();

  // Any thread.
  [[nodiscard]] Observation addObserver(SystemPowerEvent event, asio::any_io_executor deliverOn,
                                        std::function<void()> handler);
  // Any thread: delivers to the observers of the event registered when the call starts.
  void post(SystemPowerEvent event);

 private:
  NotificationCenter center_;
};

}  // namespace quorvel::platform
