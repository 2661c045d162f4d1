// The streams and requests of browser sessions over the server's own listener on 127.0.0.1: a
// session's end (a logout, a new password, its expiry) ends its event streams, each with its last
// chunk, and closes the requests in flight for it unanswered, and nothing of another session; a session keeps
// four event streams and a fifth ends its oldest; and a listener full of event streams closes the oldest to
// let a newcomer in.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/server/WebSessionWork.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::driveToEnd;
using testing_support::driveUntil;
using testing_support::RawTcpClient;
using Clients = std::vector<std::unique_ptr<RawTcpClient>>;

constexpr std::string_view kFirstEvent = "data: hello";

class WebSessionStreamsTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  WebSessionStreamsTest() {
    port = startBrowserListener();
    handlers.holdStreams = true;
  }

  static std::string withSession(std::string_view method, std::string_view path, const std::string& token) {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) + "=" +
           token + "\r\n\r\n";
  }
  // An event stream of the session, open once its first event has come.
  std::unique_ptr<RawTcpClient> openStream(const std::string& token, const std::string& from = "127.0.0.1") {
    auto client = std::make_unique<RawTcpClient>("127.0.0.1", port, true, from);
    client->send(withSession("GET", "/api/chat/sessions/1/stream", token));
    EXPECT_TRUE(driveUntil(manual, [&] { return client->receivedOrClosed(kFirstEvent); }));
    EXPECT_FALSE(client->closed()) << client->received();
    return client;
  }
  std::size_t callsOf(std::string_view name) const {
    return static_cast<std::size_t>(std::count(handlers.calls.begin(), handlers.calls.end(), name));
  }

  std::uint16_t port = 0;
};

TEST_F(WebSessionStreamsTest, ASessionsEndEndsItsStreamsAndItsRequestsInFlightAndNoOtherSessions) {
  struct Ending {
    const char* name;
    std::function<void(const std::string& token)> end;
    bool endsEverySession;
  };
  const std::vector<Ending> endings = {
      {"a logout",
       [&](const std::string& token) {
         const std::string answer = exchange(port, withSession("POST", "/api/auth/logout", token));
         EXPECT_TRUE(answer.ends_with(R"({"ok":true})")) << answer;
       },
       false},
      {"a saved password",
       [&](const std::string&) { WebServerPasswordStore::savePasswordToKeychain(kPassword, keychain); },
       true},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::string token = loggedInToken(address("127.0.0.1"));
    const std::string other = loggedInToken(address("127.0.0.1"));
    const auto stream = openStream(token);
    const auto otherStream = openStream(other);
    // A request of the session that is still being answered.
    handlers.delay = 1h;
    RawTcpClient inFlight("127.0.0.1", port);
    inFlight.send(withSession("GET", "/api/items", token));
    const std::size_t asked = callsOf("handleItemsAPI") + 1;
    ASSERT_TRUE(driveUntil(manual, [&] { return callsOf("handleItemsAPI") == asked; }));

    ending.end(token);
    ASSERT_TRUE(driveUntil(manual, [&] {
      return stream->closed() && inFlight.closed() && (!ending.endsEverySession || otherStream->closed());
    }));
    EXPECT_EQ(inFlight.received(), "") << "nobody is answered for a session that has ended";
    // The stream ended as a stream ends, with its last chunk, so the page sees no broken answer.
    EXPECT_TRUE(stream->received().ends_with("\r\n0\r\n\r\n")) << stream->received();
    if (!ending.endsEverySession) {
      EXPECT_FALSE(otherStream->closed());
      // The other session goes on being served.
      handlers.delay.reset();
      const std::string served = exchange(port, withSession("GET", "/api/items", other));
      EXPECT_TRUE(served.ends_with("\r\n\r\nhandleItemsAPI")) << served;
    }
    handlers.delay.reset();
  }
}

TEST_F(WebSessionStreamsTest, AStreamEndsWhenItsSessionExpires) {
  const std::string token = loggedInToken(address("127.0.0.1"));
  const auto stream = openStream(token);
  clock.advance(WebServer::sessionLifetime - 1s);
  manual.runUntilIdle();
  EXPECT_FALSE(stream->closed());
  clock.advance(1s);
  ASSERT_TRUE(driveUntil(manual, [&] { return stream->closed(); }));
  // It ended as a stream ends: with its last chunk.
  EXPECT_TRUE(stream->received().ends_with("\r\n0\r\n\r\n")) << stream->received();
}

TEST_F(WebSessionStreamsTest, ASessionKeepsFourEventStreamsAndAFifthEndsTheOldest) {
  const std::string token = loggedInToken(address("127.0.0.1"));
  Clients streams;
  for (std::size_t i = 0; i < WebSessionWork::kMaxEventStreamsPerSession; ++i)
    streams.push_back(openStream(token));
  const std::string other = loggedInToken(address("127.0.0.1"));
  const auto otherStream = openStream(other);
  EXPECT_EQ(std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->closed(); }), 0);

  streams.push_back(openStream(token));
  ASSERT_TRUE(driveUntil(manual, [&] { return streams.front()->closed(); }));
  EXPECT_TRUE(streams.front()->received().ends_with("\r\n0\r\n\r\n")) << streams.front()->received();
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_FALSE(streams[i]->closed()) << i;
  EXPECT_FALSE(otherStream->closed());
}

TEST_F(WebSessionStreamsTest, AListenerFullOfEventStreamsClosesTheOldestToLetANewcomerIn) {
  // Thirty-two sessions of four streams each, from four addresses: the listener is full.
  Clients streams;
  for (std::size_t session = 0; session < kWebServerMaxOpenConnections / 4; ++session) {
    const std::string token = loggedInToken(address("127.0.0.1"));
    for (int i = 0; i < 4; ++i) streams.push_back(openStream(token, "127.0.4." + std::to_string(1 + i)));
  }
  const std::string page = exchange(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  ASSERT_TRUE(driveUntil(manual, [&] { return streams.front()->closed(); }));
  EXPECT_EQ(std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->closed(); }), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
