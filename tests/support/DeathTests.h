// Helpers for death tests that expect the process to stop with one exact fatal message.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing_support {

// The regular expression that matches exactly this fatal message.
inline std::string fatalMessage(std::string_view message) {
  std::string pattern;
  for (char c : std::string("Fatal error: ") + std::string(message)) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

}  // namespace quorvel::testing_support
