// Both route tables behind the connection handler over a real socket on 127.0.0.1: what a client
// writes reaches the table with its address, and the table's answer comes back on the wire.
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/HTTPConnectionHandler.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;

class WebRouteTablesOverTheWireTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  void SetUp() override {
    listener_ =
        std::make_unique<platform::TcpListener>(listenerQueue_, asio::ip::make_address("127.0.0.1"), 0);
    listener_->setStateHandler([this](platform::TcpListener::State state, std::error_code) {
      ready_ = state == platform::TcpListener::State::ready;
    });
    listener_->setNewConnectionHandler([this](std::shared_ptr<platform::TcpConnection> connection) {
      auto handler = HTTPConnectionHandler::make(
          std::move(connection), manual.executor(), clock,
          [this](HTTPRequest request, std::optional<IPAddress> client) -> asio::awaitable<HTTPHandlerResult> {
            return browserTable_ ? server->route(std::move(request), std::move(client))
                                 : server->routeLocal(std::move(request), std::move(client));
          });
      handler->start();
    });
    listener_->start();
    ASSERT_TRUE(driveUntil(manual, [this] { return ready_; }));
  }
  void TearDown() override {
    listener_.reset();
    manual.runUntilIdle();
  }

  // The bytes the server wrote back before it closed the connection.
  std::string exchange(const std::string& bytes) {
    RawTcpClient client("127.0.0.1", listener_->port());
    client.send(bytes);
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  }

  bool browserTable_ = false;
  platform::SerialQueue listenerQueue_{"qiv.quorvel.webserver.listener", manual};
  std::unique_ptr<platform::TcpListener> listener_;
  bool ready_ = false;
};

TEST_F(WebRouteTablesOverTheWireTest, TheLoopbackTableAnswersOverTheSocket) {
  const std::string health = exchange("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:18765\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with(R"j({"appVersion":"1.2 (45)","ok":true})j")) << health;

  const std::string items = exchange("GET /api/items?page=2 HTTP/1.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(items.starts_with("HTTP/1.1 200 OK\r\n")) << items;
  EXPECT_TRUE(items.ends_with("\r\n\r\nhandleItemsAPI")) << items;
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 1);

  const std::string foreign = exchange("GET /api/health HTTP/1.1\r\nHost: evil.example:18765\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  EXPECT_TRUE(foreign.ends_with("\r\n\r\nForbidden")) << foreign;
}

TEST_F(WebRouteTablesOverTheWireTest, TheBrowserTableAnswersOverTheSocket) {
  browserTable_ = true;
  const std::string check = exchange("GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(check.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << check;
  EXPECT_TRUE(check.ends_with(R"({"ok":false})")) << check;

  const std::string chat = exchange("GET /chat HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(chat.starts_with("HTTP/1.1 302 Found\r\n")) << chat;
  EXPECT_NE(chat.find("\r\nLocation: /login\r\n"), std::string::npos) << chat;
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 2);
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
