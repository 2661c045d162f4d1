// Floods of wrong logins from many loopback addresses at the server's own browser listener on
// 127.0.0.1, its password checks on an executor of their own that runs them only when the test
// lets it, each taking a quarter second of virtual time, as bcrypt takes on a current machine: a
// session is answered while the checks wait, the checks that run stay within the login queue's
// bound, a login whose client has gone is dropped unchecked, the rest are refused at once, a
// waiting login is refused at the queue's longest wait, the right password logs in once the flood
// has passed, and partial requests that fill the listener, reopened as they are closed, never
// close a login read whole. Then, without sockets, the queue's order: one address's logins take
// turns while another address's pass them.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ManualExecutor.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/credentials/WebLoginQueue.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::driveUntil;
using testing_support::RawTcpClient;
using Clients = std::vector<std::unique_ptr<RawTcpClient>>;

constexpr auto kCheckTime = 250ms;
constexpr std::size_t kLineLength = WebLoginQueue::kMaxRunning + WebLoginQueue::kMaxWaiting;

std::string jsonLogin(std::string_view password) {
  const std::string body = "{\"password\":\"" + std::string(password) + "\"}";
  return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string formLogin(std::string_view password) {
  const std::string body = "password=" + std::string(password);
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t closedCount(const Clients& clients) {
  std::size_t closed = 0;
  for (const auto& client : clients) closed += client->closed() ? 1 : 0;
  return closed;
}

// Declared first, so the server goes before the executor its checks run on.
struct HeldPasswordChecks {
  platform::ManualExecutor checks;
};

class LoginFloodTest : public testing::Test,
                       protected HeldPasswordChecks,
                       protected testing_support::WebRouteTableWorld {
 protected:
  LoginFloodTest() {
    makeRouteTableServer(manual.executor(), checks.executor());
    // The program's own form login; the chat routes, behind the session gate, record their calls.
    content = std::make_unique<WebServerContentHandlers>(*server, &handlers);
    WebServer::RouteTableSinks sinks;
    sinks.handlers = content.get();
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    sinks.postEvent = [this](std::function<void()> job) { postedEvents.push_back(std::move(job)); };
    server->setRouteTableSinks(std::move(sinks));
  }
  ~LoginFloodTest() override {
    // Every check still held ends before the server goes.
    driveUntil(manual, [&] { return runChecks() == 0; });
    server.reset();
    manual.runUntilIdle();
  }

  // Runs the checks that wait; the clock moves on by their time. How many ran.
  std::size_t runChecks() {
    const std::size_t ran = checks.runUntilIdle();
    checksRun += ran;
    if (ran > 0) clock.advance(ran * kCheckTime);
    return ran;
  }
  // Runs the server, with the checks let through, until done holds.
  bool driveWithChecks(const std::function<bool()>& done) {
    return driveUntil(manual, [&] {
      runChecks();
      return done();
    });
  }

  // startBrowserListener's, with the checks let through: the start reads the stored hash on their
  // executor too, which counts as no login's check.
  std::uint16_t startBrowserListenerWithChecks() {
    storePassword();
    const std::uint16_t port = testing_support::freeLoopbackPort();
    defaults.setBool("webServerEnabled", true);
    defaults.setInteger("webServerPort", port);
    const auto applying = start(server->apply(WebServerConfig::load(defaults), false));
    EXPECT_TRUE(driveWithChecks([&] { return applying->finished; }));
    EXPECT_EQ(run(server->status()).state, WebServerStatus::State::running);
    checksRun = 0;
    return port;
  }
  std::string sessionToken() {
    const auto login = start(server->handleLogin(passwordRequest(kPassword), address("127.0.0.1")));
    EXPECT_TRUE(driveWithChecks([&] { return login->finished; }));
    const auto answer = nlohmann::json::parse(login->get().body, nullptr, false);
    return answer.is_object() && answer.contains("token") ? answer["token"].get<std::string>()
                                                          : std::string();
  }
  static std::string sessionRequest(const std::string& token) {
    return "GET /api/chat/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
           std::string(WebServer::sessionCookieName) + "=" + token + "\r\n\r\n";
  }
  // Every request the browser listener has answered (or dropped with its client) so far.
  std::int64_t requestsDone() const { return counter("analytics_web_access_local_requests_total"); }

  std::unique_ptr<WebServerContentHandlers> content;
  std::size_t checksRun = 0;
};

TEST_F(LoginFloodTest, SixHundredWrongLoginsClosedAtOnceRunTwoChecksAndTheRightPasswordFollows) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  const std::string token = sessionToken();
  const std::size_t checksBefore = checksRun;
  const std::int64_t doneBefore = requestsDone();

  // 150 addresses, 4 each: no address reaches the throttle. The checks are held throughout.
  for (int sent = 1; sent <= 600; ++sent) {
    RawTcpClient flood("127.0.0.1", port, false, "127.0.1." + std::to_string(1 + (sent - 1) % 150));
    flood.send(jsonLogin("wrong"));
    flood.closeSending();
    if (sent % 50 != 0) continue;
    // The first two took the places to run; every other login was refused at once or dropped
    // while it waited, once its end of file was read.
    ASSERT_TRUE(driveUntil(manual, [&] { return requestsDone() == doneBefore + sent - 2; })) << sent;
  }
  EXPECT_EQ(checksRun, checksBefore) << "no check ran while they were held";

  // A session is answered while the two checks still run, the clock standing still.
  const auto asked = clock.steadyNow();
  const std::string session = exchange(port, sessionRequest(token), "127.0.0.1");
  EXPECT_TRUE(session.starts_with("HTTP/1.1 200 OK\r\n")) << session;
  EXPECT_TRUE(session.ends_with("\r\n\r\nhandleChatSessionsListAPI")) << session;
  EXPECT_EQ(clock.steadyNow(), asked);

  // The right password from a fresh address waits for the two checks, not for the flood.
  RawTcpClient right("127.0.0.1", port, true, "127.0.2.1");
  right.send(jsonLogin(kPassword));
  ASSERT_TRUE(driveWithChecks([&] { return right.closed(); }));
  EXPECT_TRUE(right.received().starts_with("HTTP/1.1 200 OK\r\n")) << right.received();
  EXPECT_NE(right.received().find("\r\nSet-Cookie: " + WebServer::sessionCookieNameFor(port) + "="),
            std::string::npos);
  EXPECT_EQ(checksRun - checksBefore, 3u) << "the flood's two, then the right one";
  EXPECT_LE(clock.steadyNow() - asked, 3 * kCheckTime);
}

TEST_F(LoginFloodTest, HeldLoginsBeyondTheLineAreRefusedAtOnceAndTheWaitingOnesAtTheLongestWait) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  const std::string token = sessionToken();
  const std::size_t checksBefore = checksRun;

  // 128 whole logins whose clients wait for their answers, form and JSON in turn.
  Clients held;
  for (std::size_t i = 0; i < kWebServerMaxOpenConnections; ++i) {
    held.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.3." + std::to_string(1 + i)));
    held.back()->send(i % 2 == 0 ? formLogin("wrong") : jsonLogin("wrong"));
  }
  ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(held) == held.size() - kLineLength; }));
  std::size_t refusedForms = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]->closed()) continue;
    const std::string answer = held[i]->received();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    if (i % 2 == 0) {
      ++refusedForms;
      EXPECT_NE(answer.find("Too many logins at once. Try again in 1s."), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(answer.ends_with(R"({"error":"Too many logins at once. Try again in 1s."})")) << answer;
    }
  }
  EXPECT_GT(refusedForms, 0u);

  // The line holds no more than ten connections: a new one with a session is answered at once.
  const std::string session = exchange(port, sessionRequest(token), "127.0.0.1");
  EXPECT_TRUE(session.ends_with("\r\n\r\nhandleChatSessionsListAPI")) << session;

  // The eight behind the two running checks are refused at the longest wait.
  clock.advance(WebLoginQueue::kMaxWait - 1ms);
  manual.runUntilIdle();
  EXPECT_EQ(closedCount(held), held.size() - kLineLength);
  clock.advance(1ms);
  ASSERT_TRUE(
      driveUntil(manual, [&] { return closedCount(held) == held.size() - WebLoginQueue::kMaxRunning; }));
  EXPECT_EQ(checksRun, checksBefore);

  // The two running ones are answered as wrong passwords once their checks end.
  ASSERT_TRUE(driveWithChecks([&] { return closedCount(held) == held.size(); }));
  EXPECT_EQ(checksRun - checksBefore, WebLoginQueue::kMaxRunning);
  std::size_t wrong = 0;
  for (const auto& client : held) {
    const std::string answer = client->received();
    if (answer.starts_with("HTTP/1.1 401 Unauthorized\r\n") ||
        answer.find("\r\nLocation: /login?error=1\r\n") != std::string::npos)
      ++wrong;
  }
  EXPECT_EQ(wrong, WebLoginQueue::kMaxRunning);

  // The form's right password logs in as before.
  RawTcpClient right("127.0.0.1", port, true, "127.0.2.2");
  right.send(formLogin(kPassword));
  ASSERT_TRUE(driveWithChecks([&] { return right.closed(); }));
  EXPECT_TRUE(right.received().starts_with("HTTP/1.1 302 Found\r\n")) << right.received();
  EXPECT_NE(right.received().find("\r\nLocation: /\r\n"), std::string::npos) << right.received();
  EXPECT_NE(right.received().find("\r\nSet-Cookie: " + WebServer::sessionCookieNameFor(port) + "="),
            std::string::npos);
}

// The login closed is the last to come: the ones before it keep their places in the line, and the
// checks under way are not wasted.
TEST_F(LoginFloodTest, AFullListenerMakesRoomForASessionByClosingTheNewestLogin) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  const std::string token = sessionToken();
  Clients logins;
  for (std::size_t i = 0; i < kLineLength; ++i) {
    logins.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.3." + std::to_string(1 + i)));
    logins.back()->send(jsonLogin("wrong"));
  }
  // The rest of the room goes to session requests that take their time.
  handlers.delay = 60s;
  Clients slow;
  for (std::size_t i = 0; i < kWebServerMaxOpenConnections - kLineLength; ++i) {
    slow.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.4." + std::to_string(1 + i % 4)));
    slow.back()->send(sessionRequest(token));
  }
  ASSERT_TRUE(driveUntil(manual, [&] { return handlers.calls.size() == slow.size(); }));

  const std::string check = exchange(port,
                                     "GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                         std::string(WebServer::sessionCookieName) + "=" + token + "\r\n\r\n",
                                     "127.0.0.1");
  EXPECT_TRUE(check.ends_with(R"({"ok":true})")) << check;
  ASSERT_TRUE(driveUntil(manual, [&] { return logins.back()->closed(); }));
  EXPECT_EQ(logins.back()->received(), "");
  EXPECT_EQ(closedCount(logins), 1u);
  EXPECT_EQ(closedCount(slow), 0u);

  // The other logins are checked and answered as before.
  ASSERT_TRUE(driveWithChecks([&] { return closedCount(logins) == logins.size(); }));
  for (std::size_t i = 0; i + 1 < logins.size(); ++i)
    EXPECT_TRUE(logins[i]->received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << logins[i]->received();
  clock.advance(60s);
  ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(slow) == slow.size(); }));
}

// A request whose bytes have all arrived while the server has not read them yet is no request still
// arriving: a full listener does not close it to make room.
TEST_F(LoginFloodTest, ARequestSentWholeAndNotYetReadIsNotClosedToMakeRoom) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  const std::string token = sessionToken();
  handlers.delay = 60s;
  Clients slow;
  for (std::size_t i = 0; i + 1 < kWebServerMaxOpenConnections; ++i) {
    slow.push_back(
        std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.4." + std::to_string(1 + i % 4)));
    slow.back()->send(sessionRequest(token));
  }
  ASSERT_TRUE(driveUntil(manual, [&] { return handlers.calls.size() == slow.size(); }));

  // Both arrive before the server runs again: the first, sent whole, takes the last place.
  RawTcpClient whole("127.0.0.1", port, true, "127.0.2.6");
  whole.send("GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
             std::string(WebServer::sessionCookieName) + "=" + token + "\r\n\r\n");
  RawTcpClient newcomer("127.0.0.1", port, true, "127.0.2.7");
  ASSERT_TRUE(driveUntil(manual, [&] { return whole.closed() && newcomer.closed(); }));
  EXPECT_TRUE(whole.received().ends_with(R"({"ok":true})")) << whole.received();
  EXPECT_EQ(newcomer.received(), "") << "no room was left";
  EXPECT_EQ(closedCount(slow), 0u);
  clock.advance(60s);
  ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(slow) == slow.size(); }));
}

TEST_F(LoginFloodTest, PartialRequestsReopenedAsTheyAreClosedNeverCloseALoginReadWhole) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  // Half a login's body, or a session request's head without its end: neither ever arrives whole.
  const std::string login = formLogin("wrong");
  const auto partialFrom = [&](std::size_t n) {
    auto client = std::make_unique<RawTcpClient>("127.0.0.1", port, true, "127.0.5." + std::to_string(1 + n));
    client->send(n % 2 == 0 ? std::string_view(login).substr(0, login.size() - 3)
                            : "GET /api/chat/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    return client;
  };
  Clients partial;
  for (std::size_t n = 0; n < kWebServerMaxOpenConnections; ++n) partial.push_back(partialFrom(n));
  const auto allRead = [&] {
    return std::all_of(partial.begin(), partial.end(), [](const auto& client) {
      return client->closed() || client->serverHasReadEverything();
    });
  };
  ASSERT_TRUE(driveUntil(manual, allRead));
  EXPECT_EQ(closedCount(partial), 0u) << "the listener is just full";

  // The right password from one more address makes room by closing the oldest partial request,
  // and goes into its check, which is held.
  RawTcpClient right("127.0.0.1", port, true, "127.0.2.5");
  right.send(jsonLogin(kPassword));
  ASSERT_TRUE(
      driveUntil(manual, [&] { return right.serverHasReadEverything() && closedCount(partial) == 1; }));
  manual.runUntilIdle();

  // Every partial request closed is sent again from its address at once, and each newcomer makes
  // room in turn: twice round the listener, the login older than every partial request by then.
  std::size_t reopened = 0;
  while (reopened < 2 * kWebServerMaxOpenConnections) {
    ASSERT_TRUE(driveUntil(manual, [&] { return closedCount(partial) > 0; }));
    for (std::size_t n = 0; n < partial.size(); ++n) {
      if (!partial[n]->closed()) continue;
      EXPECT_EQ(partial[n]->received(), "") << n;
      partial[n] = partialFrom(n);
      ++reopened;
    }
    ASSERT_TRUE(driveUntil(manual, allRead));
    ASSERT_FALSE(right.closed()) << "after " << reopened << " reopened: " << right.received();
  }

  // The check ends and the right password is answered with its cookie.
  ASSERT_TRUE(driveWithChecks([&] { return right.closed(); }));
  EXPECT_TRUE(right.received().starts_with("HTTP/1.1 200 OK\r\n")) << right.received();
  EXPECT_NE(right.received().find("\r\nSet-Cookie: " + WebServer::sessionCookieNameFor(port) + "="),
            std::string::npos);
  EXPECT_EQ(checksRun, 1u);
}

TEST_F(LoginFloodTest, ALoginWhoseClientOnlyStopsSendingIsStillAnswered) {
  const std::uint16_t port = startBrowserListenerWithChecks();
  RawTcpClient halfClosed("127.0.0.1", port, true, "127.0.2.3");
  halfClosed.send(jsonLogin(kPassword));
  halfClosed.closeSending();
  ASSERT_TRUE(driveWithChecks([&] { return halfClosed.closed(); }));
  EXPECT_TRUE(halfClosed.received().starts_with("HTTP/1.1 200 OK\r\n")) << halfClosed.received();
  EXPECT_EQ(checksRun, 1u);
}

class LoginQueueOrderTest : public testing::Test,
                            protected HeldPasswordChecks,
                            protected testing_support::WebServerWorld {
 protected:
  LoginQueueOrderTest() {
    makeServer(checks.executor());
    storePassword();
  }
  ~LoginQueueOrderTest() override {
    while (checks.runUntilIdle() + manual.runUntilIdle() > 0) {
    }
    server.reset();
  }
  // Lets the checks that wait run, then the server take their results; how many ran.
  std::size_t checkRound() {
    manual.runUntilIdle();
    const std::size_t ran = checks.runUntilIdle();
    manual.runUntilIdle();
    return ran;
  }
};

TEST_F(LoginQueueOrderTest, LoginsOfOneAddressTakeTurnsWhileAnotherAddressPassesThem) {
  const IPAddress first = address("192.168.1.20");
  const IPAddress second = address("192.168.1.21");
  std::vector<std::shared_ptr<testing_support::PendingResult<HTTPResponse>>> fromFirst;
  for (int i = 0; i < 6; ++i)
    fromFirst.push_back(start(server->handleLogin(passwordRequest("wrong"), first)));
  const auto fromSecond = start(server->handleLogin(passwordRequest(kPassword), second));

  // The second address's check runs beside the first address's first, not after all six.
  EXPECT_EQ(checkRound(), 2u);
  ASSERT_TRUE(fromSecond->finished);
  EXPECT_EQ(fromSecond->get().statusCode, 200);
  EXPECT_TRUE(fromFirst[0]->finished);
  EXPECT_FALSE(fromFirst[1]->finished);
  // One at a time from then on, each seeing the failures before it: five checked, the sixth
  // throttled without a check.
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(checkRound(), 1u) << i;
    EXPECT_EQ(fromFirst[i]->get().statusCode, 401) << i;
  }
  EXPECT_EQ(checkRound(), 0u);
  EXPECT_EQ(fromFirst[5]->get().statusCode, 429);
}

TEST_F(LoginQueueOrderTest, AWaitingLoginWhoseTaskIsCancelledIsDroppedUnchecked) {
  std::vector<std::shared_ptr<testing_support::PendingResult<HTTPResponse>>> logins;
  for (std::size_t i = 0; i < kLineLength + 1; ++i)
    logins.push_back(
        start(server->handleLogin(passwordRequest("wrong"), address("10.0.0." + std::to_string(1 + i)))));
  manual.runUntilIdle();
  // The eleventh found the line full.
  ASSERT_TRUE(logins.back()->finished);
  EXPECT_EQ(logins.back()->get().statusCode, 503);
  EXPECT_EQ(logins.back()->get().headers.at("Retry-After"), "1");

  // Cancelled while it waits (its client gone), the third is dropped and its place given on.
  logins[2]->task.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(logins[2]->finished);
  EXPECT_EQ(logins[2]->get().statusCode, 503);
  const auto later = start(server->handleLogin(passwordRequest(kPassword), address("10.0.0.99")));
  std::size_t checked = 0;
  while (const std::size_t ran = checkRound()) checked += ran;
  EXPECT_EQ(checked, kLineLength) << "the ten in line, less the dropped one, and the later one";
  EXPECT_EQ(later->get().statusCode, 200);
}

// A flood of wrong passwords from many addresses: while the line is full, the logins of addresses
// that failed within the throttle's window are the ones refused, and each such refusal counts as a
// failure, so the flood's addresses soon meet the throttle; a login of an address that has not
// failed takes the place of one that has, and its check goes first.
TEST_F(LoginQueueOrderTest, AFullLineRefusesTheAddressesThatFailedFirstAndCountsTheirRefusals) {
  using Pending = std::shared_ptr<testing_support::PendingResult<HTTPResponse>>;
  const auto from = [&](int n) { return address("10.0.1." + std::to_string(n)); };
  const auto login = [&](std::string_view password, const IPAddress& client) {
    return start(server->handleLogin(passwordRequest(password), client));
  };
  const auto drain = [&] {
    while (checkRound() > 0) {
    }
  };
  // Eleven addresses fail once each, in two goes: the line holds ten.
  std::vector<Pending> first;
  for (int n = 1; n <= 11; ++n) {
    first.push_back(login("wrong", from(n)));
    if (n == 10) drain();
  }
  drain();
  for (const Pending& failed : first) EXPECT_EQ(failed->get().statusCode, 401);

  // Ten of them fill the line again: two run, eight wait.
  std::vector<Pending> line;
  for (int n = 1; n <= 10; ++n) line.push_back(login("wrong", from(n)));
  manual.runUntilIdle();
  // The eleventh is refused at once four times; with its checked failure that makes five, and its
  // next login is throttled without a place.
  for (int i = 0; i < 4; ++i) {
    const Pending refused = login("wrong", from(11));
    manual.runUntilIdle();
    ASSERT_TRUE(refused->finished) << i;
    EXPECT_EQ(refused->get().statusCode, 503) << i;
  }
  const Pending throttled = login("wrong", from(11));
  manual.runUntilIdle();
  EXPECT_EQ(throttled->get().statusCode, 429);

  // The right password from an address that has not failed takes the place of the last one to
  // come of those that have, and is checked next, before the six older ones still waiting.
  const Pending right = login(kPassword, address("10.0.2.1"));
  manual.runUntilIdle();
  ASSERT_TRUE(line.back()->finished);
  EXPECT_EQ(line.back()->get().statusCode, 503);
  EXPECT_FALSE(right->finished);
  EXPECT_EQ(checkRound(), 2u);
  EXPECT_EQ(checkRound(), 2u);
  ASSERT_TRUE(right->finished);
  EXPECT_EQ(right->get().statusCode, 200);
  EXPECT_FALSE(line[8]->finished);
  drain();
}

TEST_F(LoginQueueOrderTest, AFullLineOfAddressesThatDidNotFailRefusesANewcomerWithoutCountingIt) {
  std::vector<std::shared_ptr<testing_support::PendingResult<HTTPResponse>>> line;
  for (std::size_t i = 0; i < kLineLength; ++i)
    line.push_back(
        start(server->handleLogin(passwordRequest("wrong"), address("10.0.3." + std::to_string(1 + i)))));
  const IPAddress newcomer = address("10.0.4.1");
  for (int i = 0; i < 6; ++i) {
    const auto refused = start(server->handleLogin(passwordRequest("wrong"), newcomer));
    manual.runUntilIdle();
    EXPECT_EQ(refused->get().statusCode, 503) << i;
  }
  while (checkRound() > 0) {
  }
  // Six refusals counted nothing: the password is checked.
  const auto checked = start(server->handleLogin(passwordRequest(kPassword), newcomer));
  while (checkRound() > 0) {
  }
  EXPECT_EQ(checked->get().statusCode, 200);
}

// A line full of logins from addresses nothing is known against: a newcomer refused there that
// comes back as it was told (once its wait is over) takes the place of the last of them and is
// checked next; one that comes back sooner is refused again; and an address that gave the right
// password within the minute passes them too. So a flood of fresh addresses keeps the owner out
// for no more than one try.
TEST_F(LoginQueueOrderTest, ALoginBackAsItWasToldOrOfAnAddressThatLoggedInPassesALineOfFreshOnes) {
  using Pending = std::shared_ptr<testing_support::PendingResult<HTTPResponse>>;
  int next = 0;
  const auto fillLine = [&] {
    std::vector<Pending> line;
    for (std::size_t i = 0; i < kLineLength; ++i)
      line.push_back(start(
          server->handleLogin(passwordRequest("wrong"), address("10.0.5." + std::to_string(1 + next++)))));
    manual.runUntilIdle();
    return line;
  };
  const auto drain = [&] {
    while (checkRound() > 0) {
    }
  };
  const IPAddress owner = address("10.0.6.1");
  const auto ownerLogin = [&] { return start(server->handleLogin(passwordRequest(kPassword), owner)); };

  std::vector<Pending> line = fillLine();
  const Pending first = ownerLogin();
  manual.runUntilIdle();
  EXPECT_EQ(first->get().statusCode, 503);
  // Back at once, before the second it was told to wait: refused again.
  const Pending impatient = ownerLogin();
  manual.runUntilIdle();
  EXPECT_EQ(impatient->get().statusCode, 503);
  EXPECT_FALSE(line.back()->finished);

  at(WebLoginQueue::kRetryAfter.count());
  const Pending back = ownerLogin();
  manual.runUntilIdle();
  ASSERT_TRUE(line.back()->finished);
  EXPECT_EQ(line.back()->get().statusCode, 503);
  // The two running checks end, then the owner's runs first.
  EXPECT_EQ(checkRound(), 2u);
  EXPECT_EQ(checkRound(), 2u);
  ASSERT_TRUE(back->finished);
  EXPECT_EQ(back->get().statusCode, 200);
  EXPECT_FALSE(line[8]->finished);
  drain();

  // Logged in a moment ago, the owner passes a new line of fresh addresses at its first try.
  line = fillLine();
  const Pending again = ownerLogin();
  manual.runUntilIdle();
  EXPECT_FALSE(again->finished);
  EXPECT_EQ(line.back()->get().statusCode, 503);
  drain();
  EXPECT_EQ(again->get().statusCode, 200);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
