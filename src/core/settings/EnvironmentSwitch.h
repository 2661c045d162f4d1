// Developer switches read from the process environment (start-up trace, chat diagnostics,
// UI-automation log): a variable that is present and not exactly "0" switches its feature on, so
// "1", any other text and even an empty value mean on.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel {

bool isEnvironmentSwitchOn(std::optional<std::string_view> value);

// Reads the variable now; callers keep the answer once per process.
bool environmentSwitch(const char* variable);

}  // namespace quorvel
