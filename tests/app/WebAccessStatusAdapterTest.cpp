// The web server's status as the web-access indicator reads it: the browser listener's state, its
// Tailscale addresses and its error; the loopback API's part is left out. And a real browser
// listener whose port another program holds, as the settings pane and the indicator tell it.
#include "app/composition/WebAccessStatusAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/DriveManualExecutor.h"
#include "ui/settings/WebAccessSettingsModel.h"
#include "ui/status/TimelineStatusController.h"
#include "web/WebRouteTableWorld.h"
#include "web/server/WebServerStatus.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Every row fills the same status with values for both listeners, so a port, local network address
// or loopback error that slipped through would break the comparison.
TEST(WebAccessStatusAdapter, KeepsTheBrowserListenersPartOnly) {
  using Full = WebServerStatus::State;
  using Browser = WebAccessServerStatus::State;
  // The two states are separate enum types, so each pairing is spelled out rather than cast.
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
    // The loopback part fails in every row: in the running row, a state taken from it would show
    // as failed.
    status.localAPI.state = WebServerStatus::LocalAPIStatus::State::failed;
    status.localAPI.lastError = "loopback";
    const WebAccessServerStatus shown = WebAccessStatusAdapter::browserStatus(status);
    EXPECT_EQ(shown,
              (WebAccessServerStatus{browser, {"100.64.0.2"}, "Server failed: Address already in use"}));
  }
  EXPECT_EQ(WebAccessStatusAdapter::browserStatus(WebServerStatus{}), WebAccessServerStatus{});
}

// The world is a protected base, so test bodies use its members, such as defaults, manual and
// server, directly.
class HeldWebServerPortTest : public testing::Test, protected testing_support::WebRouteTableWorld {};

TEST_F(HeldWebServerPortTest, ThePaneAndTheIndicatorSayThatThePortIsInUse) {
  storePassword();
  asio::io_context context;
  // Port 0 lets the system pick a free port, and this constructor binds and listens at once. The
  // acceptor must outlive the checks, or the port would be released.
  asio::ip::tcp::acceptor otherProgram(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = otherProgram.local_endpoint().port();
  defaults.setBool("webServerEnabled", true);
  defaults.setInteger("webServerPort", port);
  // Loaded only after both defaults are set, so the config carries the held port.
  const WebServerConfig config = WebServerConfig::load(defaults);
  testing_support::driveToEnd(manual, manual.executor(), server->apply(config, false));
  WebServerStatus status;
  // The status is asked for repeatedly until it reads failed; the last answer stays in the outer
  // variable for the checks below.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] {
    status = testing_support::driveToEnd(manual, manual.executor(), server->status());
    return status.state == WebServerStatus::State::failed;
  }));

  // Both places give this same sentence, each behind its own prefix.
  const std::string inUse =
      "Port " + std::to_string(port) + " is already in use by another program. Choose another port.";
  EXPECT_EQ(WebAccessSettingsModel::statusLabelText(config, status), "Error\n" + inUse);
  EXPECT_EQ(TimelineStatusController::webAccessIndicator(true, false,
                                                         WebAccessStatusAdapter::browserStatus(status)),
            std::make_pair(WebAccessIndicatorState::inactive, "Web Server error: " + inUse));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
