// Why the database maintenance is asked for a pass: its scheduler, the program going to the
// background, a wake of the machine, many rows changed at once, or the launch. Writers of large
// changes ask with highChurn through the Set manager's maintenance hooks.
#pragma once

#include <string_view>

namespace quorvel {

enum class DatabaseMaintenanceTrigger { scheduler, appBackgrounded, wake, highChurn, startup };

// The case name ("highChurn").
constexpr std::string_view toString(DatabaseMaintenanceTrigger trigger) {
  switch (trigger) {
    case DatabaseMaintenanceTrigger::scheduler:
      return "scheduler";
    case DatabaseMaintenanceTrigger::appBackgrounded:
      return "appBackgrounded";
    case DatabaseMaintenanceTrigger::wake:
      return "wake";
    case DatabaseMaintenanceTrigger::highChurn:
      return "highChurn";
    case DatabaseMaintenanceTrigger::startup:
      return "startup";
  }
  return "scheduler";
}

}  // namespace quorvel
