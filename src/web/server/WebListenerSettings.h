#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvel {

// The fixed names, keys and times of the two listeners' lifecycle, and the restart back-off.
struct WebListenerSettings {
  static constexpr std::string_view kListenerQueueLabel = "qiv.quorvel.webserver.listener";
  // The last loopback port that became ready, tried first by the next scan.
  static constexpr std::string_view kLocalAPIPortKey = "webLocalAPIPort";
  static constexpr std::chrono::seconds localStartTimeout{2};
  // Bonjour: only the browser listener, only while it is ready.
  static constexpr std::string_view kBonjourType = "_dravik._tcp";
  static constexpr std::string_view kBonjourName = "tessaro";
  static constexpr std::string_view kBonjourDomain = "local.";

  // The delay before restart attempt n (from 1): min(2^(n-1), 30) s plus the jitter.
  static std::chrono::nanoseconds restartDelay(std::int64_t attempt, double jitterSeconds);
};

}  // namespace quorvel
