// The JSON login and logout, sessions and their expiry, the login throttle with its IPv6 key, the
// one login queue, and the end of every session on a password change.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "platform/Keychain.h"
#include "support/DriveManualExecutor.h"
#include "support/Threading.h"
#include "web/WebServerTestWorld.h"
#include "web/credentials/WebServerPasswordStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::PendingResult;

const IPAddress kClient = testing_support::WebServerWorld::address("192.168.1.20");
// A neighbour of kClient in the same subnet, used to show that IPv4 clients are counted by their
// full address.
const IPAddress kOtherClient = testing_support::WebServerWorld::address("192.168.1.21");

// 64 hex digits stand for 32 bytes. Upper case is refused as well, so the token has a single
// spelling.
bool isLowerHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Makes one name=value pair; a caller that wants several cookies joins the pairs with "; " itself.
std::string cookieHeader(std::string_view name, std::string_view token) {
  return std::string(name) + "=" + std::string(token);
}

class WebServerLoginTest : public testing::Test, protected testing_support::WebServerWorld {
 protected:
  // Each test starts with a stored password, since a login without one ends in 500 before the
  // password is checked.
  void SetUp() override { storePassword(); }

  // Login and logout answer JSON on success and on failure, so the content type is checked for
  // each of them. at() throws when the header is absent, which gtest reports as a failed test.
  void expectAnswer(const HTTPResponse& response, int status, std::string_view body) {
    EXPECT_EQ(response.statusCode, status);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.at("Content-Type"), "application/json; charset=utf-8");
  }
  // Adds one failure to the count of the address. It expects 401, so it fits only while the
  // address is below five failures in the window.
  void failLogin(const IPAddress& from) {
    expectAnswer(login("wrong", from), 401, R"({"error":"Invalid password."})");
  }
  // Returns the token that was accepted, not just whether one was, so tests can tell which of
  // several credentials in a request won.
  std::optional<std::string> sessionOf(const HTTPRequest& request) {
    return run(server->validatedSessionToken(request));
  }
};

TEST_F(WebServerLoginTest, RightPasswordGivesATokenThatWorksAsBearerAndAsCookie) {
  const HTTPResponse response = login(kPassword, kClient);
  ASSERT_EQ(response.statusCode, 200);
  const auto answer = response.decodeJSON<WebServer::APIErrorResponse>();
  EXPECT_FALSE(answer);  // no error member
  const std::string token = nlohmann::json::parse(response.body).at("token");
  EXPECT_TRUE(isLowerHex64(token)) << token;
  // The body is rebuilt from the token and compared whole, which shows that it has no other
  // member.
  EXPECT_EQ(response.body, "{\"token\":\"" + token + "\"}");
  // Max-Age is 14 × 24 × 3600 = 1209600 seconds, so the browser drops the cookie when the
  // fourteen-day session ends.
  EXPECT_EQ(response.headers.at("Set-Cookie"),
            "tessaro_session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=1209600");
  EXPECT_EQ(response.headers.at("Cache-Control"), "no-store");

  EXPECT_EQ(sessionOf(withHeaders({{"authorization", "Bearer " + token}})), token);
  EXPECT_EQ(sessionOf(withHeaders({{"cookie", cookieHeader("tessaro_session", token)}})), token);
  EXPECT_EQ(sessionOf(withHeaders({})), std::nullopt);
}

TEST_F(WebServerLoginTest, WithoutAStoredHashEveryLoginIs500AndNothingIsCounted) {
  ASSERT_EQ(keychain.deleteAllPasswords(WebServerPasswordStore::kKeychainService),
            platform::kKeychainSuccess);
  // Six attempts are one more than the five failures that throttle an address, so if these were
  // counted the last would be 429.
  for (int attempt = 0; attempt < 6; ++attempt) {
    expectAnswer(login("wrong", kClient), 500, R"({"error":"Password not configured."})");
  }
  expectAnswer(login(kPassword, kClient), 500, R"({"error":"Password not configured."})");
  storePassword();
  EXPECT_EQ(login(kPassword, kClient).statusCode, 200);
}

// A keyring that keeps the entry back does not hold no password: the login says what the Web
// Server pane says, counts no failure, and the right password works once the keyring is unlocked.
TEST_F(WebServerLoginTest, WhileTheKeyringIsLockedEveryLoginSaysSoAndNothingIsCounted) {
  // A locked keyring is told apart from an absent entry: the answer is 503 with advice, not the
  // 500 for a password that was not configured.
  keychain.setLocked(true);
  const std::string locked =
      R"({"error":"The keyring is locked, so the server password could not be read. Unlock it (your )"
      R"(desktop's passwords and keys manager does, or logging in again), then log in again."})";
  for (int attempt = 0; attempt < 6; ++attempt) {
    const HTTPResponse answer = login("wrong", kClient);
    expectAnswer(answer, 503, locked);
    EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);
  }
  expectAnswer(login(kPassword, kClient), 503, locked);
  keychain.setLocked(false);
  EXPECT_EQ(login(kPassword, kClient).statusCode, 200);
}

TEST_F(WebServerLoginTest, BodiesThatAreNoLoginRequestAre400AndNotCounted) {
  // The bodies are empty, not an object, of the wrong member type, without the member, not JSON,
  // and null. Five tries of each make thirty refusals from one address, so a single counted kind
  // would already throttle the login that follows.
  for (const std::string_view body :
       {"", "[]", R"({"password":5})", "{}", "password=x", R"({"password":null})"}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      expectAnswer(run(server->handleLogin(loginRequest(body), kClient)), 400,
                   R"({"error":"Invalid request."})");
    }
  }
  EXPECT_EQ(login(kPassword, kClient).statusCode, 200);
}

TEST_F(WebServerLoginTest, FiveFailuresInAMinuteThrottleTheAddressUntilTheOldestIsAMinuteOld) {
  // The failures are spread out so that they leave the one-minute window one by one.
  for (const double second : {0.0, 10.0, 20.0, 30.0, 40.0}) {
    at(second);
    failLogin(kClient);
  }
  // The oldest failure, at 0 s, leaves the window at 60 s, so 60 - 45 = 15 s remain. Even the
  // right password is refused until then.
  at(45);
  const HTTPResponse throttled = login(kPassword, kClient);
  expectAnswer(throttled, 429, R"({"error":"Too many login attempts. Try again in 15s."})");
  EXPECT_EQ(throttled.headers.at("Retry-After"), "15");
  EXPECT_EQ(throttled.headers.count("Set-Cookie"), 0u);
  // A throttled body is not even read.
  EXPECT_EQ(run(server->handleLogin(loginRequest("[]"), kClient)).statusCode, 429);
  EXPECT_EQ(login(kPassword, kOtherClient).statusCode, 200);

  // No time is left by the subtraction, yet the address is still throttled, so Retry-After is 1
  // and not 0.
  at(60);  // the failure at 0 s is still in the window
  EXPECT_EQ(login(kPassword, kClient).headers.at("Retry-After"), "1");
  // The failure at 0 s has now dropped out; the four that remain are below the limit, and the
  // password is checked again.
  at(60.5);
  EXPECT_EQ(login(kPassword, kClient).statusCode, 200);
  // The success cleared the count: the four failures still in the window no longer count.
  failLogin(kClient);
  // Had the four old failures been kept, the one just made would be the fifth and this login would
  // get 429.
  EXPECT_EQ(login(kPassword, kClient).statusCode, 200);
}

TEST_F(WebServerLoginTest, SixWrongLoginsSentAtOnceCheckFiveAndRefuseTheSixth) {
  std::vector<std::shared_ptr<PendingResult<HTTPResponse>>> logins;
  // All six are started before the executor runs, so none has failed yet when the last one is
  // sent. The count has to be looked at when each login gets its turn, not when it arrives.
  for (int i = 0; i < 6; ++i) logins.push_back(start(server->handleLogin(passwordRequest("wrong"), kClient)));
  manual.runUntilIdle();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(logins[i]->get().statusCode, 401) << i;
  EXPECT_EQ(logins[5]->get().statusCode, 429);
  // The clock has not moved, so the oldest failure is 0 s old and the full minute remains.
  EXPECT_EQ(logins[5]->get().headers.at("Retry-After"), "60");
}

TEST_F(WebServerLoginTest, IPv6ClientsShareTheCountOfTheirSlash64AndMappedIPv4ClientsDoNot) {
  struct Case {
    const char* failing;
    const char* other;
    int otherStatus;
  };
  // In each row five failures come from the first address and one login from the second: 429 means
  // they share a count, 401 means the password was really checked. Mapped IPv4 addresses all lie
  // in one /64, so cutting them to their prefix would let one IPv4 client lock out the others.
  for (const Case& c :
       {Case{"fe80::1", "fe80::2", 429}, Case{"fd00:1:2:3::a", "fd00:1:2:3:ffff::b", 429},
        Case{"fd00:1:2:3::a", "fd00:1:2:4::a", 401}, Case{"::ffff:192.168.1.5", "::ffff:192.168.1.6", 401},
        Case{"192.168.1.5", "192.168.1.6", 401}}) {
    // Clears the counts of the row before. fd00:1:2:3::a fails in two rows, and without this its
    // second round would meet 429 where failLogin expects 401.
    run(server->endAllSessions());
    for (int i = 0; i < 5; ++i) failLogin(address(c.failing));
    EXPECT_EQ(login("wrong", address(c.other)).statusCode, c.otherStatus) << c.failing << " then " << c.other;
  }
  // The key keeps the upper 64 bits of an IPv6 address and zeroes the rest; a mapped address is
  // its own key.
  EXPECT_EQ(WebServer::loginThrottleAddress(address("fe80::1:2:3:4")), address("fe80::"));
  EXPECT_EQ(WebServer::loginThrottleAddress(address("::ffff:10.0.0.1")), address("::ffff:10.0.0.1"));
}

TEST_F(WebServerLoginTest, ASessionLastsFourteenDaysFromLoginAndIsRemovedWhenMetExpired) {
  const std::string token = loggedInToken(kClient);
  // One second before the end the session still holds; at exactly sessionLifetime it is over, so
  // the end itself is outside the lifetime.
  clock.advance(WebServer::sessionLifetime - 1s);
  EXPECT_TRUE(valid(token));  // a check does not extend it
  clock.advance(1s);
  EXPECT_FALSE(valid(token));
  // Removed, not merely expired: a wall clock set back does not bring it back.
  clock.setWallNow(clock.wallNow() - 24h);
  EXPECT_FALSE(valid(token));
  EXPECT_FALSE(valid(""));
  EXPECT_FALSE(valid("unknown"));
}

TEST_F(WebServerLoginTest, AnInvalidBearerTokenFallsBackToTheCookies) {
  const std::string token = loggedInToken(kClient);
  // A second login from the same client opens a second session and leaves the first one valid.
  const std::string other = loggedInToken(kClient);
  // A bearer token that fails does not reject the request; the cookie is still tried.
  EXPECT_EQ(sessionOf(withHeaders(
                {{"authorization", "Bearer nonsense"}, {"cookie", cookieHeader("tessaro_session", token)}})),
            token);
  // With two valid tokens the bearer one wins over the cookie.
  EXPECT_EQ(sessionOf(withHeaders(
                {{"authorization", "Bearer " + other}, {"cookie", cookieHeader("tessaro_session", token)}})),
            other);
  // A stale tessaro_session does not end the search: the dravik_session cookie is accepted as well
  // and is tried after it.
  EXPECT_EQ(
      sessionOf(withHeaders({{"cookie", "tessaro_session=stale; " + cookieHeader("dravik_session", token)}})),
      token);
}

TEST_F(WebServerLoginTest, LogoutEndsTheSessionAndExpiresOnlyTheCurrentCookie) {
  const std::string token = loggedInToken(kClient);
  // The session is found through the dravik_session cookie, but the answer expires
  // tessaro_session, the one name that login sets.
  HTTPRequest logout = withHeaders({{"cookie", cookieHeader("dravik_session", token)}});
  logout.method = "POST";
  const HTTPResponse ended = run(server->handleLogout(logout));
  expectAnswer(ended, 200, R"({"ok":true})");
  EXPECT_EQ(ended.headers.at("Set-Cookie"), "tessaro_session=deleted; Path=/; Max-Age=0");
  EXPECT_FALSE(valid(token));

  // Without a session (the same request again, or none at all): ok, and no cookie.
  for (const HTTPRequest& request : {logout, withHeaders({})}) {
    // The first request carries a token that has just been ended, so logging out twice is harmless
    // and gives the same answer.
    const HTTPResponse answer = run(server->handleLogout(request));
    expectAnswer(answer, 200, R"({"ok":true})");
    EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);
  }
}

TEST_F(WebServerLoginTest, APasswordChangeEndsEverySessionMadeBeforeIt) {
  const std::string before = loggedInToken(kClient);
  WebServerPasswordStore::savePasswordToKeychain("new", keychain);
  // Lets the server's reaction to the change run on its queue before the old session is looked up.
  manual.runUntilIdle();
  EXPECT_FALSE(valid(before));
  EXPECT_EQ(login(kPassword, kClient).statusCode, 401);
  const HTTPResponse after = login("new", kClient);
  ASSERT_EQ(after.statusCode, 200);
  EXPECT_TRUE(valid(nlohmann::json::parse(after.body).at("token")));
}

TEST_F(WebServerLoginTest, EndingAllSessionsForgetsSessionsFailuresAndWriteCounts) {
  const std::string token = loggedInToken(kClient);
  // Fills all three kinds of state: a session, five failures that throttle kOtherClient, and the
  // ten clip writes kClient is allowed.
  for (int i = 0; i < 5; ++i) failLogin(kOtherClient);
  for (int i = 0; i < 10; ++i)
    run(server->consumeWriteRateLimit(WebServer::WriteRateLimitBucket::clip, kClient));
  // A value means the write is refused and nullopt that it may go ahead, so the eleventh write
  // shows that the allowance was used up before the reset.
  ASSERT_TRUE(run(server->consumeWriteRateLimit(WebServer::WriteRateLimitBucket::clip, kClient)));

  run(server->endAllSessions());
  EXPECT_FALSE(valid(token));
  EXPECT_EQ(login(kPassword, kOtherClient).statusCode, 200);
  EXPECT_EQ(run(server->consumeWriteRateLimit(WebServer::WriteRateLimitBucket::clip, kClient)), std::nullopt);
}

// Keychain reads pass through, except that the chosen one, once read, waits until the test lets
// it go.
class HeldReadKeychain final : public platform::Keychain {
 public:
  // heldRead counts from 1. The inner keychain is held by reference and must outlive this object.
  explicit HeldReadKeychain(platform::Keychain& inner, int heldRead) : inner_(inner), heldRead_(heldRead) {}
  ReadResult copyPassword(std::string_view service, std::string_view account) override {
    // The entry is read before the wait, so a held caller goes on with the old value even if the
    // password changes meanwhile. The race test depends on this order.
    ReadResult result = inner_.copyPassword(service, account);
    // The comparison is for equality, so one read is held and later ones pass straight through.
    if (++reads_ == heldRead_) {
      reached.set();
      EXPECT_TRUE(release.wait());
    }
    return result;
  }
  // Writes are not held, which lets a password change go through while a read is waiting.
  platform::KeychainStatus updatePassword(std::string_view s, std::string_view a,
                                          std::string_view d) override {
    return inner_.updatePassword(s, a, d);
  }
  platform::KeychainStatus addPassword(std::string_view s, std::string_view a, std::string_view d) override {
    return inner_.addPassword(s, a, d);
  }
  platform::KeychainStatus deletePassword(std::string_view s, std::string_view a) override {
    return inner_.deletePassword(s, a);
  }
  platform::KeychainStatus deleteAllPasswords(std::string_view s) override {
    return inner_.deleteAllPasswords(s);
  }

  // Set on the reading thread once the value is in hand; the test waits for it to know that a
  // check is under way.
  testing_support::Latch reached;
  // Set by the test, or by the fixture's destructor, to let the held read return.
  testing_support::Latch release;

 private:
  platform::Keychain& inner_;
  const int heldRead_;
  // Atomic because password checks read the keychain on pool threads.
  std::atomic<int> reads_ = 0;
};

// Password checks on a real thread pool, the check's keychain read (right before bcrypt) held
// until the test lets it go.
class WebServerLoginQueueTest : public testing::Test, protected testing_support::WebServerWorld {
 protected:
  // Replaces the world's server with one whose password checks go to the pool, while its queue
  // stays on the manual executor that the test drives. This fixture stores no password, so each
  // test does that itself.
  WebServerLoginQueueTest() {
    WebServer::Options options;
    options.passwordStore = &heldStore;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = pool.get_executor();
    server = std::make_unique<WebServer>(std::move(options));
  }
  ~WebServerLoginQueueTest() override {
    // A test that stops at a failed ASSERT may leave a check held, and join() would then wait for
    // a thread that is itself waiting. Joining here also ends the checks before the store and
    // keychain they use are destroyed.
    held.release.set();
    pool.join();
  }

  // The check ends on a pool thread but the login continues on the manual executor, so the test
  // has to keep driving it. The limit is 60 s of real time, since bcrypt is slow on purpose.
  template <class T>
  T await(const std::shared_ptr<PendingResult<T>>& pending) {
    EXPECT_TRUE(testing_support::driveUntil(
        manual, [&] { return pending->finished; }, std::chrono::seconds(60)));
    return pending->get();
  }

  // Declared before heldStore, which refers to it, and set to hold the first read, which is the
  // first login's check.
  HeldReadKeychain held{keychain, 1};
  WebServerPasswordStore heldStore{held};
  // With two threads, one stays free while a check is held, so a second login that waits does so
  // for its turn and not for a thread.
  asio::thread_pool pool{2};
};

TEST_F(WebServerLoginQueueTest, ARealCost12CheckRunsOffTheQueueWhileOtherRequestsAreAnswered) {
  // Saved through the inner keychain, so it does not use up the one read that is held.
  WebServerPasswordStore::savePasswordToKeychain(kPassword, keychain);
  manual.runUntilIdle();
  const auto first = start(server->handleLogin(passwordRequest(kPassword), kClient));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return held.reached.isSet(); }));

  // The first login is in its check: the address's turn is taken, the queue is free.
  const auto second = start(server->handleLogin(passwordRequest("wrong"), kClient));
  // run() comes back only with an answer, so these three calls show that the held check does not
  // block the queue.
  EXPECT_FALSE(run(server->validateSessionToken("unknown")));
  EXPECT_EQ(run(server->consumeWriteRateLimit(WebServer::WriteRateLimitBucket::itemStar, kClient)),
            std::nullopt);
  EXPECT_EQ(run(server->handleLogout(withHeaders({}))).statusCode, 200);
  EXPECT_FALSE(first->finished);
  // The second login comes from the same address and has to wait until the first one's check is
  // over.
  EXPECT_FALSE(second->finished);

  held.release.set();
  const HTTPResponse answer = await(first);
  ASSERT_EQ(answer.statusCode, 200);
  EXPECT_TRUE(valid(nlohmann::json::parse(answer.body).at("token")));
  // The second login gets its turn once the first is done, and its wrong password is checked in
  // the normal way.
  EXPECT_EQ(await(second).statusCode, 401);
}

TEST_F(WebServerLoginQueueTest, ACheckThatRacedAPasswordChangeOpensNoSession) {
  storePassword();
  const auto racing = start(server->handleLogin(passwordRequest(kPassword), kClient));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return held.reached.isSet(); }));
  // The check holds the old hash, which the password it was given matches.
  WebServerPasswordStore::savePasswordToKeychain("new", keychain);
  // The change must be handled on the queue before the check is released, so that its result
  // arrives after the old password has lost its force.
  manual.runUntilIdle();
  held.release.set();
  const HTTPResponse answer = await(racing);
  // The password matched the hash that was read, but that hash is no longer the current one, so
  // the match counts as a wrong password.
  EXPECT_EQ(answer.statusCode, 401);
  EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);

  // The one held read is used up, so this login's check runs through without waiting.
  const HTTPResponse fresh = await(start(server->handleLogin(passwordRequest("new"), kClient)));
  ASSERT_EQ(fresh.statusCode, 200);
  EXPECT_TRUE(valid(nlohmann::json::parse(fresh.body).at("token")));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
