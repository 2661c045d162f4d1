/*
 * Reads the web server's settings from the store, replacing an unusable port with the default.
 */
#include "web/server/WebServerConfig.h"

#include "platform/UserDefaults.h"

namespace quorvel {

WebServerConfig WebServerConfig::load(const platform::UserDefaults& defaults) {
  WebServerConfig config;
  config.enabled = defaults.boolean("webServerEnabled");
  const std::int64_t port = defaults.integer("webServerPort");
  // The range is checked before narrowing: 65617 would otherwise wrap to 81.
  config.port = port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : kDefaultPort;
  config.remoteAccessEnabled = defaults.boolean("webServerRemoteAccessEnabled");
  return config;
}

}  // namespace quorvel
