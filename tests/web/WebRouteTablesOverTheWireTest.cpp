// Both route tables behind the server's own listeners on 127.0.0.1: what a client writes reaches the
// table with its address, and the table's answer comes back on the wire.
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "support/DriveManualExecutor.h"
#include "support/FreeLoopbackPort.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveToEnd;
using testing_support::driveUntil;
using testing_support::RawTcpClient;

class WebRouteTablesOverTheWireTest : public testing::Test, protected testing_support::WebRouteTableWorld {};

TEST_F(WebRouteTablesOverTheWireTest, TheLoopbackTableAnswersOverTheSocket) {
  const std::uint16_t port = startLoopbackListener();
  const std::string health = exchange(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:18765\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with(R"j({"appVersion":"1.2 (45)","ok":true})j")) << health;

  const std::string items =
      exchange(port, "GET /api/items?page=2 HTTP/1.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(items.starts_with("HTTP/1.1 200 OK\r\n")) << items;
  EXPECT_TRUE(items.ends_with("\r\n\r\nhandleItemsAPI")) << items;
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 1);

  const std::string foreign = exchange(port, "GET /api/health HTTP/1.1\r\nHost: evil.example:18765\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  EXPECT_TRUE(foreign.ends_with("\r\n\r\nForbidden")) << foreign;
}

TEST_F(WebRouteTablesOverTheWireTest, TheBrowserTableAnswersOverTheSocket) {
  const std::uint16_t port = startBrowserListener();
  const std::string check = exchange(port, "GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(check.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << check;
  EXPECT_TRUE(check.ends_with(R"({"ok":false})")) << check;

  const std::string chat = exchange(port, "GET /chat HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(chat.starts_with("HTTP/1.1 302 Found\r\n")) << chat;
  EXPECT_NE(chat.find("\r\nLocation: /login\r\n"), std::string::npos) << chat;
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 2);
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
