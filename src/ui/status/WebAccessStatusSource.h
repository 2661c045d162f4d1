// The web server as the status bar's web-access indicator reads it: its stored settings, the
// browser listener's state, this machine's Tailscale IPv4 addresses and the listener's last error.
// The program adapts its web server to this; tests pass a recording fake. The loopback API's state
// is not part of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

struct WebAccessServerStatus {
  enum class State { stopped, starting, running, failed };

  State state = State::stopped;
  std::vector<std::string> tailscaleIPv4Addresses;
  std::optional<std::string> lastError;

  bool operator==(const WebAccessServerStatus&) const = default;
};

// The stored web-server settings the indicator needs, read afresh at every call.
struct WebAccessSettings {
  bool enabled = false;
  bool remoteAccessEnabled = false;
};

class WebAccessStatusSource {
 public:
  virtual ~WebAccessStatusSource() = default;
  virtual WebAccessSettings settings() const = 0;
  // Awaited from the main queue; resumes there.
  virtual asio::awaitable<WebAccessServerStatus> status() = 0;
};

}  // namespace quorvel
