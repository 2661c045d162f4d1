#include "core/settings/EnvironmentSwitch.h"

#include "platform/SystemPaths.h"

namespace quorvel {

bool isEnvironmentSwitchOn(std::optional<std::string_view> value) {
  return value.has_value() && *value != "0";
}

bool environmentSwitch(const char* variable) {
  const auto value = platform::environmentValue(variable);
  return value ? isEnvironmentSwitchOn(std::string_view(*value)) : false;
}

}  // namespace quorvel
