// The JSON API over a real socket on 127.0.0.1: the loopback table with the server's own handlers
// reads the library and its answer comes back on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <asio/ip/address.hpp>

#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/WebContentWorld.h"
#include "web/http/HTTPConnectionHandler.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;

// Bytes from the client pass through the listener and an HTTPConnectionHandler to routeLocal, and
// the answer returns the same way. The work posted to the manual executor moves only while a test
// drives it, hence the driveUntil calls around each wait.
class WebAPIOverTheWireTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  void SetUp() override {
    addStandardSources();
    // Port 0 lets the system choose a free port, so parallel runs do not collide; exchange asks
    // the listener which one it got.
    listener_ =
        std::make_unique<platform::TcpListener>(listenerQueue_, asio::ip::make_address("127.0.0.1"), 0);
    // Both handlers are installed before start(), so neither the ready state nor an early
    // connection can be missed.
    listener_->setStateHandler([this](platform::TcpListener::State state, std::error_code) {
      ready_ = state == platform::TcpListener::State::ready;
    });
    listener_->setNewConnectionHandler([this](std::shared_ptr<platform::TcpConnection> connection) {
      auto handler = HTTPConnectionHandler::make(
          std::move(connection), manual.executor(), clock,
          [this](HTTPRequest request, std::optional<IPAddress> client) -> asio::awaitable<HTTPHandlerResult> {
            return server->routeLocal(std::move(request), std::move(client));
          });
      handler->start();
    });
    listener_->start();
    ASSERT_TRUE(driveUntil(manual, [this] { return ready_; }));
  }
  void TearDown() override {
    // The listener goes first; running the executor afterwards lets work queued by closing finish
    // while the fixture's members still exist.
    listener_.reset();
    manual.runUntilIdle();
  }

  // Opens a new connection for each call and waits until it is closed, so the returned text is the
  // complete answer, headers included.
  std::string exchange(const std::string& bytes) {
    RawTcpClient client("127.0.0.1", listener_->port());
    client.send(bytes);
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  }

  // Declared before listener_, which is built on it and must be destroyed first.
  platform::SerialQueue listenerQueue_{"qiv.quorvel.webserver.listener", manual};
  std::unique_ptr<platform::TcpListener> listener_;
  bool ready_ = false;
};

TEST_F(WebAPIOverTheWireTest, AnItemPageAndAnItemDetailComeBackOnTheWire) {
  const auto id = addItem(1, "wire", newYork("2024-05-01 10:15"), "Over the wire");
  const std::string uuid = stableUUIDOf(id);
  const std::string page =
      exchange("GET /api/items?pageSize=5 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: mcp\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("title":"Over the wire")"), std::string::npos) << page;
  // One item was added and five fit on a page, hence one item and one page in total. Matching the
  // end of the text also shows that the body arrived uncut.
  EXPECT_TRUE(page.ends_with(R"(],"page":1,"pageSize":5,"totalItems":1,"totalPages":1})")) << page;

  const std::string detail =
      exchange("GET /api/items/" + uuid + " HTTP/1.1\r\nX-Zel-Local-Client: mcp\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(detail.starts_with("HTTP/1.1 200 OK\r\n")) << detail;
  EXPECT_NE(detail.find(R"("stableUUID":")" + uuid + "\""), std::string::npos) << detail;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
