/*
 * Carries power and session events from post() to their observers through a notification centre,
 * with toString()'s text as the name on both sides, so each event needs a text of its own or
 * observers of one would hear another.
 */
#include "platform/SystemPowerEvents.h"

#include <string>
#include <utility>

namespace quorvel::platform {

std::string_view toString(SystemPowerEvent event) {
  switch (event) {
    case SystemPowerEvent::willSleep:
      return "willSleep";
    case SystemPowerEvent::didWake:
      return "didWake";
    case SystemPowerEvent::sessionDidBecomeActive:
      return "sessionDidBecomeActive";
    case SystemPowerEvent::sessionDidResignActive:
      return "sessionDidResignActive";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

SystemPowerEvents& SystemPowerEvents::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static SystemPowerEvents* events = new SystemPowerEvents();
  return *events;
}

SystemPowerEvents::Observation SystemPowerEvents::addObserver(SystemPowerEvent event,
                                                              asio::any_io_executor deliverOn,
                                                              std::function<void()> handler) {
  return center_.addObserver(std::string(toString(event)), std::move(deliverOn),
                             [handler = std::move(handler)](const Notification&) { handler(); });
}

void SystemPowerEvents::post(SystemPowerEvent event) { center_.post(toString(event)); }

}  // namespace quorvel::platform
