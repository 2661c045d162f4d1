// The web server's own listeners on 127.0.0.1 under load and abuse from raw clients on several
// loopback addresses: one address cannot take every connection, a trickled head is closed at the
// head's time limit (virtual time), clients that never finish a request cannot shut out another,
// the loopback API keeps its room when the browser listener is full, a handler that throws is
// answered 500 and the next request is served, a body is not read before its request's session is
// checked, large login bodies are refused from their heads, and the requests' usage counters
// replace the settings file at most once in their delay. Then the origin check of a cookie's state
// changes.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DriveManualExecutor.h"
#include "support/FreeLoopbackPort.h"
#include "support/PrintedLines.h"
#include "support/RawTcpClient.h"
#include "support/ResidentMemory.h"
#include "web/WebRouteTableWorld.h"
#include "web/server/WebServerListener.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveToEnd;
using testing_support::driveUntil;
using testing_support::RawTcpClient;
using Clients = std::vector<std::unique_ptr<RawTcpClient>>;

class WebServerUnderAbuseTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  // Connections that each sent the start of a head, none of them whole, once the server read them.
  Clients trickling(std::uint16_t port, const std::string& from, std::size_t count) {
    Clients clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawTcpClient>("127.0.0.1", port, true, from));
      clients.back()->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    EXPECT_TRUE(driveUntil(manual, [&] { return allRead(clients); }));
    return clients;
  }
  static bool allRead(Clients& clients) {
    for (auto& client : clients) {
      if (!client->serverHasReadEverything()) return false;
    }
    return true;
  }
  static std::size_t closedCount(const Clients& clients) {
    std::size_t closed = 0;
    for (const auto& client : clients) closed += client->closed() ? 1 : 0;
    return closed;
  }

  static constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator keeps freed blocks in quarantine and has no heap of glibc's: what
// memory a request gives back cannot be seen there.
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif

TEST_F(WebServerUnderAbuseTest, OneAddressAtItsCapIsRefusedAnotherIsServedAndTrickledHeadsEndAtTheLimit) {
  const std::uint16_t port = startBrowserListener();
  Clients held = trickling(port, "127.0.0.1", kWebServerMaxOpenConnectionsPerAddress);

  // One more from the same address is closed unanswered; another address is answered.
  RawTcpClient over("127.0.0.1", port);
  over.send(std::string(kHealth));
  ASSERT_TRUE(driveUntil(manual, [&] { return over.closed(); }));
  EXPECT_EQ(over.received(), "");
  const std::string other = exchange(port, std::string(kHealth), "127.0.0.2");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n")) << other;

  // A header line every few seconds does not extend the head's time.
  at(4);
  for (auto& client : held) client->send("X-Trickle: 1\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return allRead(held); }));
  at(8);
  for (auto& client : held) client->send("X-Trickle: 2\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return allRead(held); }));
  at(9.9);
  manual.runUntilIdle();
  EXPECT_EQ(closedCount(held), 0u);
  at(10);
  ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(held) == held.size(); }));
  for (const auto& client : held) EXPECT_EQ(client->received(), "");

  // Their room is free again.
  const std::string again = exchange(port, std::string(kHealth));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << again;
}

TEST_F(WebServerUnderAbuseTest, TheLoopbackAPIKeepsRoomWhenTheBrowserListenerIsFull) {
  const std::uint16_t local = startLoopbackListener();
  const std::uint16_t port = startBrowserListener();
  std::vector<Clients> groups;
  for (std::size_t a = 0; a * kWebServerMaxOpenConnectionsPerAddress < kWebServerMaxOpenConnections; ++a)
    groups.push_back(
        trickling(port, "127.0.0." + std::to_string(10 + a), kWebServerMaxOpenConnectionsPerAddress));

  // The browser listener is full: a new client is served in the place of the oldest unfinished
  // request.
  RawTcpClient over("127.0.0.1", port, true, "127.0.0.99");
  over.send(std::string(kHealth));
  ASSERT_TRUE(driveUntil(manual, [&] { return over.closed(); }));
  EXPECT_TRUE(over.received().starts_with("HTTP/1.1 200 OK\r\n")) << over.received();
  ASSERT_TRUE(driveUntil(manual, [&] { return groups.front().front()->closed(); }));
  EXPECT_EQ(groups.front().front()->received(), "");

  const std::string health =
      exchange(local, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
}

TEST_F(WebServerUnderAbuseTest, ClientsThatNeverFinishARequestCannotShutOutAnother) {
  using namespace std::chrono_literals;
  const std::uint16_t port = startBrowserListener();
  // One request whose answer takes its time: its connection has its request whole and keeps it.
  handlers.delay = 60s;
  RawTcpClient running("127.0.0.1", port, true, "127.0.0.2");
  running.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return handlers.calls.size() == 1; }));

  // The rest of the room, from four addresses: silent connections, then heads trickled, then
  // bodies trickled to /login. Connections are taken in turn, so once the later ones are read,
  // the silent ones are in too.
  Clients silent;
  Clients heads;
  Clients bodies;
  for (std::size_t i = 1; i < kWebServerMaxOpenConnections; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 4);
    Clients& kind = i < 43 ? silent : i < 86 ? heads : bodies;
    kind.push_back(std::make_unique<RawTcpClient>("127.0.0.1", port, true, from));
    if (&kind == &heads) kind.back()->send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (&kind == &bodies) {
      kind.back()->send(
          "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 100\r\n\r\npass");
    }
  }
  ASSERT_TRUE(driveUntil(manual, [&] { return allRead(heads) && allRead(bodies); }));

  // A fifth address is answered with the clock standing still: the oldest connection without its
  // request makes room, not the one whose request runs.
  const std::string fifth = exchange(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.6");
  EXPECT_TRUE(fifth.starts_with("HTTP/1.1 200 OK\r\n")) << fifth;
  ASSERT_TRUE(driveUntil(manual, [&] { return silent.front()->closed(); }));
  EXPECT_EQ(closedCount(silent) + closedCount(heads) + closedCount(bodies), 1u);
  EXPECT_FALSE(running.closed());

  // None of them can hold its place either: a byte a second is no request in time.
  for (int second = 1; second < 10; ++second) {
    at(second);
    manual.runUntilIdle();
    for (auto& client : heads) client->send("X-Trickle: 1\r\n");
    for (auto& client : bodies) client->send("w");
    ASSERT_TRUE(driveUntil(manual, [&] { return allRead(heads) && allRead(bodies); }));
    if (second == 4) {
      EXPECT_EQ(closedCount(silent), 1u);
    }
    if (second == 5) {
      ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(silent) == silent.size(); }));
    }
  }
  EXPECT_EQ(closedCount(heads) + closedCount(bodies), 0u);
  at(10.01);
  ASSERT_TRUE(driveUntil(
      manual, [&] { return closedCount(heads) == heads.size() && closedCount(bodies) == bodies.size(); }));
  for (const Clients* kind : {&silent, &heads, &bodies}) {
    for (const auto& client : *kind) EXPECT_EQ(client->received(), "");
  }
  EXPECT_FALSE(running.closed());
  at(60);
  ASSERT_TRUE(driveUntil(manual, [&] { return running.closed(); }));
  EXPECT_TRUE(running.received().ends_with("\r\n\r\nhandleIndex")) << running.received();
}

TEST_F(WebServerUnderAbuseTest, AHandlerThatThrowsIsAnswered500AndTheNextRequestIsServed) {
  const std::uint16_t local = startLoopbackListener();
  const std::uint16_t port = startBrowserListener();
  handlers.throwingHandlers = {"handleIndex", "handleSearchAPI"};

  std::string index;
  const std::vector<std::string> printed = testing_support::printedLines(
      [&] { index = exchange(port, "GET /?q=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
  EXPECT_TRUE(index.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << index;
  EXPECT_NE(index.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << index;
  EXPECT_TRUE(index.ends_with(R"({"error":"Internal Server Error"})")) << index;
  bool logged = false;
  for (const std::string& line : printed) {
    if (line.find("Web server route GET / failed: ") != std::string::npos &&
        line.find(testing_support::RecordingWebContentHandlers::kThrownText) != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged) << "the failure is logged with its route";
  const std::string next = exchange(port, std::string(kHealth));
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;

  // The search route has no time limit of its own to catch its failures on the way.
  const std::string search =
      exchange(local, "GET /api/search?q=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(search.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << search;
  EXPECT_TRUE(search.ends_with(R"({"error":"Internal Server Error"})")) << search;
  const std::string sources =
      exchange(local, "GET /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: MCP\r\n\r\n");
  EXPECT_TRUE(sources.ends_with("\r\n\r\nhandleSourcesAPI")) << sources;
}

TEST_F(WebServerUnderAbuseTest, UnauthenticatedLargePostsAreAnsweredFromTheirHeadWithoutTheBody) {
  const std::uint16_t port = startBrowserListener();
  // Heads alone: an answer to them cannot have waited for a body that was never sent.
  Clients clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.0." + std::to_string(1 + i % 4)));
    clients.back()->send(
        "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2097152\r\n\r\n");
  }
  ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(clients) == clients.size(); }));
  for (const auto& client : clients) {
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << client->received();
    EXPECT_TRUE(client->received().ends_with(R"({"error":"Unauthorized"})")) << client->received();
  }
  const std::string page =
      exchange(port, "POST /clip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 302 Found\r\n")) << page;
  EXPECT_NE(page.find("\r\nLocation: /login\r\n"), std::string::npos) << page;
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 100);

  // With a session the body is read and the request routed.
  const std::string token = loggedInToken(address("127.0.0.1"));
  RawTcpClient session("127.0.0.1", port);
  session.send("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
               std::string(WebServer::sessionCookieName) + "=" + token + "\r\nContent-Length: 12\r\n\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return session.serverHasReadEverything(); }));
  session.send(R"({"q":"abc"})");
  session.send(" ");
  ASSERT_TRUE(driveUntil(manual, [&] { return session.closed(); }));
  EXPECT_TRUE(session.received().ends_with("\r\n\r\nhandleSearchAPI")) << session.received();
}

TEST_F(WebServerUnderAbuseTest, LargeLoginBodiesAreRefusedFromTheirHeadsWithoutBeingRead) {
  const std::uint16_t port = startBrowserListener();
  const std::size_t length = 2 << 20;
  // All but the last byte: a server that reads these bodies holds every one of them at once.
  const auto body = std::make_shared<const std::string>(length - 1, 'x');
  const std::size_t before = testing_support::residentKiB();
  std::size_t peak = before;
  Clients clients;
  for (std::size_t i = 0; i < kWebServerMaxOpenConnections; ++i) {
    clients.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.0." + std::to_string(1 + i % 4)));
    clients.back()->send(
        "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n\r\n");
    clients.back()->sendInBackground(body);
  }
  EXPECT_TRUE(driveUntil(manual, [&] {
    peak = std::max(peak, testing_support::residentKiB());
    return closedCount(clients) == clients.size();
  }));
  for (const auto& client : clients) {
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << client->received();
  }
  EXPECT_LT(peak - before, std::size_t{64} << 10) << "KiB more at the peak";
  EXPECT_EQ(counter("analytics_web_access_auth_failures_total"), 0);

  // The other open routes take no more, and a login within the limit is read and checked.
  for (const std::string route : {"POST /login", "POST /api/auth/logout", "GET /login"}) {
    const std::string refused =
        exchange(port, route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8193\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << route << ": " << refused;
  }
  const std::string login = R"({"password":"correct horse"})";
  const std::string answer =
      exchange(port,
               "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
                   std::to_string(login.size()) + "\r\n\r\n" + login);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST_F(WebServerUnderAbuseTest, TheBodiesOfSessionRequestsGiveTheirMemoryBackAfterTheRequests) {
  const std::uint16_t port = startBrowserListener();
  const std::string head =
      "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(WebServer::sessionCookieName) +
      "=" + loggedInToken(address("127.0.0.1")) + "\r\nContent-Length: 2097152\r\n\r\n";
  // All but the last byte, so the server holds every body at once before it routes any.
  const auto body = std::make_shared<const std::string>(2097151, 'x');
  const std::size_t before = testing_support::residentKiB();
  // The allocator's heap, apart from the blocks it maps on their own: what a heap grew to is not
  // given back while any block above the bodies' lives on.
  const auto heapBytes = [] { return mallinfo2().arena; };
  const std::size_t heapBefore = heapBytes();
  std::size_t heapPeak = heapBefore;
  // The second round's bodies come after the first round's were freed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Clients clients;
    for (std::size_t i = 0; i < 32; ++i) {
      clients.push_back(
          std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.0." + std::to_string(1 + i % 4)));
      clients.back()->send(head);
      clients.back()->sendInBackground(body);
    }
    ASSERT_TRUE(driveUntil(manual, [&] {
      heapPeak = std::max(heapPeak, heapBytes());
      return std::all_of(clients.begin(), clients.end(), [](auto& client) {
        return client->backgroundSent() && client->serverHasReadEverything();
      });
    }));
    for (auto& client : clients) client->send("x");
    ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(clients) == clients.size(); }));
    for (const auto& client : clients)
      EXPECT_TRUE(client->received().ends_with("\r\n\r\nhandleSearchAPI")) << client->received();
  }
  manual.runUntilIdle();
  if (!kSystemAllocator) return;
  EXPECT_LT(heapPeak - heapBefore, std::size_t{32} << 20) << "bytes of heap taken for 32 bodies of 2 MiB";
  EXPECT_LT(testing_support::residentKiB() - before, std::size_t{32} << 10)
      << "KiB kept after 2 x 32 bodies of 2 MiB";
}

ino_t settingsInode(const std::filesystem::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

nlohmann::json settingsFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// Browser requests with and without a session, refused ones and the MCP connector's loopback
// requests all count themselves; none of them rewrites the settings file before the counters'
// delay, and what they counted is in the file after it and at quit.
TEST_F(WebServerUnderAbuseTest, RequestsRewriteTheSettingsFileAtMostOnceInTheCountersDelay) {
  const std::uint16_t local = startLoopbackListener();
  const std::uint16_t port = startBrowserListener();
  const std::string token = loggedInToken(address("127.0.0.1"));
  // The listener's own settings are written first, at the store's short delay.
  clock.advance(platform::UserDefaults::kWriteDelay);
  const std::filesystem::path file = defaults.filePath();
  const ino_t before = settingsInode(file);
  ASSERT_NE(before, 0u);
  const std::int64_t requests = counter("analytics_web_access_local_requests_total");
  const std::int64_t failures = counter("analytics_web_access_auth_failures_total");
  const std::int64_t mcp = counter("analytics_mcp_requests_total");

  const auto round = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string from = "127.0.0." + std::to_string(1 + i % 4);
      EXPECT_TRUE(exchange(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from)
                      .starts_with("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(exchange(port, "GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from)
                      .starts_with("HTTP/1.1 401 Unauthorized\r\n"));
      EXPECT_TRUE(exchange(port,
                           "GET /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                               "\r\n\r\n",
                           from)
                      .starts_with("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(
          exchange(local, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zel-Local-Client: MCP\r\n\r\n")
              .starts_with("HTTP/1.1 200 OK\r\n"));
    }
  };
  // Two rounds every five seconds of the delay, the last a millisecond before its end.
  using std::chrono::milliseconds;
  const milliseconds delay = platform::UserDefaults::kCounterWriteDelay;
  int rounds = 0;
  for (milliseconds elapsed{0}; elapsed < delay; elapsed += milliseconds(5000)) {
    round(2);
    rounds += 2;
    clock.advance(std::min(milliseconds(5000), delay - elapsed - milliseconds(1)));
  }
  EXPECT_EQ(settingsInode(file), before) << "a request rewrote the settings file within the delay";
  EXPECT_EQ(counter("analytics_web_access_local_requests_total"), requests + rounds * 3);

  clock.advance(milliseconds(1));
  const nlohmann::json written = settingsFile(file);
  EXPECT_EQ(written.value("analytics_web_access_local_requests_total", 0), requests + rounds * 3);
  EXPECT_EQ(written.value("analytics_web_access_auth_failures_total", 0), failures + rounds);
  EXPECT_EQ(written.value("analytics_mcp_requests_total", 0), mcp + rounds);

  // The program's quit writes what the last requests counted.
  round(1);
  ASSERT_TRUE(defaults.synchronize());
  const nlohmann::json atQuit = settingsFile(file);
  EXPECT_EQ(atQuit.value("analytics_web_access_local_requests_total", 0), requests + (rounds + 1) * 3);
  EXPECT_EQ(atQuit.value("analytics_web_access_auth_failures_total", 0), failures + rounds + 1);
  EXPECT_EQ(atQuit.value("analytics_mcp_requests_total", 0), mcp + rounds + 1);
}

class CrossOriginWritesTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  CrossOriginWritesTest() {
    storePassword();
    token_ = loggedInToken(address("192.168.1.20"));
  }
  std::map<std::string, std::string> cookie(std::optional<std::string> origin,
                                            std::string host = "192.168.1.5:8080") const {
    std::map<std::string, std::string> headers = {
        {"cookie", std::string(WebServer::sessionCookieName) + "=" + token_}, {"host", std::move(host)}};
    if (origin) headers["origin"] = *origin;
    return headers;
  }
  std::map<std::string, std::string> bearer(std::string origin) const {
    return {
        {"authorization", "Bearer " + token_}, {"host", "192.168.1.5:8080"}, {"origin", std::move(origin)}};
  }
  HTTPResponse answer(std::string_view method, std::string_view path,
                      std::map<std::string, std::string> headers) {
    return plain(browser(request(method, path, std::move(headers))));
  }

  std::string token_;
};

TEST_F(CrossOriginWritesTest, ACookiesStateChangeFromAnotherOriginIsRefused) {
  const HTTPResponse star = answer("POST", "/api/items/u/star", cookie("http://evil.example"));
  EXPECT_EQ(star.statusCode, 403);
  EXPECT_EQ(star.body, R"({"error":"Forbidden"})");
  const HTTPResponse form = answer("post", "/clip", cookie("http://192.168.1.5:8081"));
  EXPECT_EQ(form.statusCode, 403);
  EXPECT_EQ(form.body, "Forbidden");
  EXPECT_EQ(answer("DELETE", "/api/chat/sessions/1", cookie("null")).statusCode, 403);
  EXPECT_EQ(answer("PUT", "/api/search", cookie("https://192.168.1.5:8080")).statusCode, 403);
  EXPECT_EQ(answer("POST", "/api/chat/sessions/1/messages", cookie("http://192.168.1.5:8080", "")).statusCode,
            403)
      << "no host to compare with";
  EXPECT_EQ(answer("POST", "/logout", cookie("http://evil.example")).statusCode, 403);
  EXPECT_EQ(answer("POST", "/api/auth/logout", cookie("http://evil.example")).statusCode, 403);
  // A browser's own word on where the request comes from is taken first.
  auto fromAnotherSite = cookie("http://192.168.1.5:8080");
  fromAnotherSite["sec-fetch-site"] = "cross-site";
  EXPECT_EQ(answer("POST", "/api/items/u/star", fromAnotherSite).statusCode, 403);
  fromAnotherSite["sec-fetch-site"] = "same-site";
  EXPECT_EQ(answer("POST", "/api/items/u/star", fromAnotherSite).statusCode, 403);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(valid(token_)) << "the refused logouts ended nothing";
}

TEST_F(CrossOriginWritesTest, TheServersOwnOriginNoOriginReadsTokensAndTheShortcutPass) {
  EXPECT_EQ(answer("POST", "/api/items/u/star", cookie("http://192.168.1.5:8080")).body,
            "handleItemStarAPI u");
  EXPECT_EQ(answer("POST", "/item/u/star", cookie("HTTP://Tessaro.Local", "tessaro.local:80")).body,
            "handleItemStarRedirect u");
  EXPECT_EQ(answer("POST", "/clip", cookie(std::nullopt)).body, "handleClipStart");
  // This server's pages send no referrer: a browser then sends their form posts with the origin
  // "null", and tells they are its own.
  auto ownPage = cookie("null");
  ownPage["sec-fetch-site"] = "same-origin";
  EXPECT_EQ(answer("POST", "/logout", ownPage).body, "handleLogoutRedirect");
  EXPECT_EQ(answer("GET", "/api/items", cookie("http://evil.example")).body, "handleItemsAPI");
  EXPECT_EQ(answer("POST", "/api/search", bearer("http://evil.example")).body, "handleSearchAPI");
  EXPECT_EQ(
      answer("POST", "/login", {{"origin", "http://192.168.1.5:8080"}, {"host", "192.168.1.5:8080"}}).body,
      "handleLoginForm 192.168.1.20");
  EXPECT_EQ(answer("POST", "/login", {{"host", "192.168.1.5:8080"}}).body, "handleLoginForm 192.168.1.20");
  EXPECT_EQ(answer("POST", "/login", {{"origin", "http://evil.example"}, {"host", "192.168.1.5:8080"}}).body,
            "Forbidden");

  const std::string clipToken = tokens.generateAndSaveToken();
  const HTTPResponse clip = answer("POST", "/api/clip",
                                   {{"authorization", "Bearer " + clipToken},
                                    {"origin", "http://evil.example"},
                                    {"host", "192.168.1.5:8080"}});
  EXPECT_EQ(clip.body, "handleClipAPI");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
