// Native-messaging frames for the host's tests: building the browser's frames and splitting the
// host's output into reply bodies.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing_support {

inline std::string lengthPrefix(std::uint32_t length) {
  std::string prefix(sizeof length, '\0');
  std::memcpy(prefix.data(), &length, sizeof length);
  return prefix;
}

inline std::string frame(std::string_view body) {
  return lengthPrefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The reply bodies in order; nothing when the output is not a whole number of frames.
inline std::optional<std::vector<std::string>> replyBodies(std::string_view output) {
  std::vector<std::string> bodies;
  while (!output.empty()) {
    std::uint32_t length = 0;
    if (output.size() < sizeof length) return std::nullopt;
    std::memcpy(&length, output.data(), sizeof length);
    output.remove_prefix(sizeof length);
    if (output.size() < length) return std::nullopt;
    bodies.emplace_back(output.substr(0, length));
    output.remove_prefix(length);
  }
  return bodies;
}

constexpr std::string_view kAcceptanceMessage =
    R"({"url":"HTTPS://Example.com:443/a/?utm_source=x&b=2#f","title":"T","content":"C","timestamp":"2025-03-04T11:15:27+02:00"})";
constexpr std::string_view kAcceptanceFileName =
    "2025-03-04T09:15:27Z-39bd791a2952a31558ccdcd51bdde25b84b1858ae2b8f4b595e2876a0209a8e3.json";

}  // namespace quorvel::testing_support
