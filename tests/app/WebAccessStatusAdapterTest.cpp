// The web server's status as the web-access indicator reads it: the browser listener's state, its
// Tailscale addresses and its error; the loopback API's part is left out.
#include "app/composition/WebAccessStatusAdapter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "web/server/WebServerStatus.h"

namespace quorvel {
namespace {

TEST(WebAccessStatusAdapter, KeepsTheBrowserListenersPartOnly) {
  using Full = WebServerStatus::State;
  using Browser = WebAccessServerStatus::State;
  const std::vector<std::pair<Full, Browser>> states = {
      {Full::stopped, Browser::stopped},
      {Full::starting, Browser::starting},
      {Full::running, Browser::running},
      {Full::failed, Browser::failed},
  };
  for (const auto& [full, browser] : states) {
    WebServerStatus status;
    status.state = full;
    status.port = 8080;
    status.localIPv4Addresses = {"192.168.1.4"};
    status.tailscaleIPv4Addresses = {"100.64.0.2"};
    status.lastError = "Server failed: Address already in use";
    status.localAPI.state = WebServerStatus::LocalAPIStatus::State::failed;
    status.localAPI.lastError = "loopback";
    const WebAccessServerStatus shown = WebAccessStatusAdapter::browserStatus(status);
    EXPECT_EQ(shown,
              (WebAccessServerStatus{browser, {"100.64.0.2"}, "Server failed: Address already in use"}));
  }
  EXPECT_EQ(WebAccessStatusAdapter::browserStatus(WebServerStatus{}), WebAccessServerStatus{});
}

}  // namespace
}  // namespace quorvel
