// Both route tables behind the server's own listeners on 127.0.0.1: what a client writes reaches the
// table with its address, and the table's answer comes back on the wire; the answers made from
// memory come without a request task.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "support/DriveManualExecutor.h"
#include "support/FreeLoopbackPort.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"
#include "web/credentials/WebServerPasswordStore.h"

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
      exchange(port, "GET /api/items?page=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(items.starts_with("HTTP/1.1 200 OK\r\n")) << items;
  EXPECT_TRUE(items.ends_with("\r\n\r\nhandleItemsAPI")) << items;
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 1);

  const std::string foreign = exchange(port, "GET /api/health HTTP/1.1\r\nHost: evil.example:18765\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  EXPECT_TRUE(foreign.ends_with("\r\n\r\nForbidden")) << foreign;
}

// The loopback API has no password: only the user who runs the program may read the library
// through it. Another user's connection is refused before any route, health too, whatever client
// it says it is; the program's own user is served on the same connection kinds.
TEST_F(WebRouteTablesOverTheWireTest, TheLoopbackTableAnswersOnlyTheProgramsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs the administrator's rights";
  const std::uint16_t port = startLoopbackListener();
  const std::vector<std::string> requests = {
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/items HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: raycast\r\n\r\n",
      "GET /api/sources HTTP/1.1\r\nHost: localhost\r\nX-Zel-Local-Client: mcp\r\n\r\n",
      "POST /api/clip HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: raycast\r\nContent-Length: "
      "2\r\n\r\n{}",
  };
  const auto answerTo = [&](RawTcpClient& client, const std::string& bytes) {
    client.send(bytes);
    EXPECT_TRUE(driveUntil(manual, [&] { return client.closed(); }));
    return client.received();
  };
  // An IPv4 socket, and an IPv6 one that reaches 127.0.0.1 in its v4-mapped form (the default
  // socket of several runtimes), which the kernel reports as the IPv6 socket it is.
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    ::close(probe);
    hosts.push_back("::ffff:127.0.0.1");
  }
  for (const std::string& host : hosts) {
    for (const std::string& bytes : requests) {
      SCOPED_TRACE(host + " " + bytes);
      RawTcpClient other(RawTcpClient::OtherUser{65534, 65534}, host, port);
      const std::string refused = answerTo(other, bytes);
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
      EXPECT_TRUE(refused.ends_with(
          R"({"error":"The tessaro local API answers only the user who runs tessaro; this connection belongs )"
          R"(to another user of this computer."})"))
          << refused;
    }
  }
  EXPECT_EQ(handlers.calls, std::vector<std::string>{});
  EXPECT_EQ(counter("analytics_mcp_requests_total"), 0);

  for (const std::string& host : hosts) {
    for (const std::string& bytes : requests) {
      SCOPED_TRACE(host + " " + bytes);
      RawTcpClient own(host, port);
      const std::string served = answerTo(own, bytes);
      EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
    }
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    expected.insert(expected.end(), {"handleItemsAPI", "handleSourcesAPI", "handleClipAPI"});
  EXPECT_EQ(handlers.calls, expected);
}

TEST_F(WebRouteTablesOverTheWireTest, TheBrowserTableAnswersOverTheSocket) {
  const std::uint16_t port = startBrowserListener();
  const std::string check = exchange(port, "GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(check.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << check;
  EXPECT_TRUE(check.ends_with(R"({"ok":false})")) << check;

  const std::string chat = exchange(port, "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(chat.starts_with("HTTP/1.1 302 Found\r\n")) << chat;
  EXPECT_NE(chat.find("\r\nLocation: /login\r\n"), std::string::npos) << chat;
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 2);
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 1);
}

TEST_F(WebRouteTablesOverTheWireTest, ARequestAfterTheEndOfAllSessionsIsRefusedWithItsEndedSession) {
  const std::uint16_t port = startBrowserListener();
  const auto items = [&](const std::string& token) {
    return exchange(
        port, "GET /api/items HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tessaro_session=" + token + "\r\n\r\n");
  };
  struct Ending {
    const char* name;
    std::function<void()> end;
  };
  // The request goes right after the end, with nothing of the server's run in between.
  const std::vector<Ending> endings = {
      {"endAllSessions", [&] { driveToEnd(manual, manual.executor(), server->endAllSessions()); }},
      {"a saved password", [&] { WebServerPasswordStore::savePasswordToKeychain(kPassword, keychain); }},
  };
  for (const Ending& ending : endings) {
    const std::string token = loggedInToken(address("127.0.0.1"));
    const std::string before = items(token);
    EXPECT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n")) << ending.name << ": " << before;
    ending.end();
    const std::string after = items(token);
    EXPECT_TRUE(after.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << ending.name << ": " << after;
  }
  EXPECT_EQ(std::count(handlers.calls.begin(), handlers.calls.end(), "handleItemsAPI"), 2);
}

TEST_F(WebRouteTablesOverTheWireTest, ASessionInAnyOfTheRequestsCookieLinesIsFound) {
  const std::uint16_t port = startBrowserListener();
  const std::string session = "tessaro_session=" + loggedInToken(address("127.0.0.1"));
  struct Case {
    std::string cookieLines;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"Cookie: " + session + "\r\nCookie: theme=dark\r\n", "HTTP/1.1 200 OK\r\n"},
      {"Cookie: theme=dark\r\nCookie: " + session + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"cookie: a=1; " + session + "\r\nCOOKIE: b=2\r\nCookie: c=3\r\n", "HTTP/1.1 200 OK\r\n"},
      {"Cookie: theme=dark\r\nCookie: lang=en\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookieLines);
    const std::string answer =
        exchange(port, "GET /api/items HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.cookieLines + "\r\n");
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer;
  }
  EXPECT_EQ(std::count(handlers.calls.begin(), handlers.calls.end(), "handleItemsAPI"), 3);
}

// Request tasks that run only when the test drives them: the answers made from memory come from
// the connection's own queue without them, the others wait for them.
struct HeldRequestTasks {
  platform::ManualExecutor requests;
};

class AnswersAtOnceOverTheWireTest : public testing::Test,
                                     protected HeldRequestTasks,
                                     protected testing_support::WebRouteTableWorld {
 protected:
  AnswersAtOnceOverTheWireTest() { makeRouteTableServer(requests.executor()); }
  // The held tasks run before the server and its queues go.
  ~AnswersAtOnceOverTheWireTest() override {
    requests.runUntilIdle();
    manual.runUntilIdle();
  }
};

TEST_F(AnswersAtOnceOverTheWireTest, TheLoginPageStylesheetAndHealthNeedNoRequestTask) {
  const std::uint16_t port = startBrowserListener();
  for (const char* path : {"/login", "/static/styles.css", "/api/health"}) {
    const std::string answer =
        exchange(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << answer;
  }
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), 3);

  // A route that reads the library waits for its task, and is answered once it runs.
  const std::string token = loggedInToken(address("127.0.0.1"));
  RawTcpClient sources("127.0.0.1", port);
  sources.send("GET /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return sources.serverHasReadEverything(); }));
  manual.runUntilIdle();
  EXPECT_FALSE(sources.closed());
  EXPECT_EQ(sources.received(), "");
  ASSERT_TRUE(driveUntil(manual, [&] {
    requests.runUntilIdle();
    return sources.closed();
  }));
  EXPECT_TRUE(sources.received().ends_with("\r\n\r\nhandleSourcesAPI")) << sources.received();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
