// What the web server's two listeners are doing, as the settings pane and the status bar show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct WebServerStatus {
  // The browser listener.
  enum class State { stopped, starting, running, failed };

  struct LocalAPIStatus {
    // The loopback listener: it never stays failed, a restart follows at once.
    enum class State { stopped, starting, running, restarting, failed };

    State state = State::stopped;
    std::optional<std::uint16_t> port;
    std::optional<std::string> lastError;
    std::int64_t restartAttempt = 0;

    bool operator==(const LocalAPIStatus&) const = default;
  };

  State state = State::stopped;
  // The port the browser listener uses or last tried.
  std::optional<std::uint16_t> port;
  // This machine's private and link-local IPv4 addresses and its Tailscale ones, each sorted;
  // read anew for every status.
  std::vector<std::string> localIPv4Addresses;
  std::vector<std::string> tailscaleIPv4Addresses;
  std::optional<std::string> lastError;
  LocalAPIStatus localAPI;

  bool operator==(const WebServerStatus&) const = default;
};

// "stopped", "starting", "running", "failed" (and "restarting" for the loopback listener).
std::string_view rawValue(WebServerStatus::State state);
std::string_view rawValue(WebServerStatus::LocalAPIStatus::State state);
// Nothing for an unknown text.
std::optional<WebServerStatus::State> webServerStateFromRawValue(std::string_view raw);
std::optional<WebServerStatus::LocalAPIStatus::State> localAPIStateFromRawValue(std::string_view raw);

}  // namespace quorvel
