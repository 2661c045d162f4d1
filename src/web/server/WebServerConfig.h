// The web server's settings as one value, read afresh from the settings store at every call.
#pragma once

#include <cstdint>

namespace quorvel {

namespace platform {
class UserDefaults;
}  // namespace platform

struct WebServerConfig {
  static constexpr std::uint16_t kDefaultPort = 8080;

  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  bool remoteAccessEnabled = false;

  // "webServerEnabled" and "webServerRemoteAccessEnabled" (false when absent) and "webServerPort"
  // (8080 when absent, 0 or less, or 65536 or more). Nothing is cached. Never fails.
  static WebServerConfig load(const platform::UserDefaults& defaults);

  bool operator==(const WebServerConfig&) const = default;
};

}  // namespace quorvel
