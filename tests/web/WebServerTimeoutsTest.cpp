// Time limits of request handlers: answers within the limit, the timeout answered once the
// cancelled operation has stopped, failures and a cancelled caller, the limit's floor, many races
// ending on a thread pool at once, and the health answer.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/thread_pool.hpp>

#include "core/shell/BuildInfo.h"
#include "platform/Coroutines.h"
#include "support/CoroutineGate.h"
#include "support/Threading.h"
#include "web/WebServerTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

HTTPResponse doneResponse() { return HTTPResponse::text("done", 200, {}); }

// The sleep is on the clock passed in: with the manual clock it ends only when a test advances it.
// A cancelled sleep throws, so the answer is then never made. The clock is held by reference and
// must outlive the coroutine.
asio::awaitable<HTTPResponse> answerAfter(platform::Clock& clock, std::chrono::nanoseconds delay) {
  co_await clock.sleep(delay);
  co_return doneResponse();
}

// Waits for the gate whatever happens meanwhile, then tells whether it was asked to stop (the
// next await of a cancelled coroutine throws).
asio::awaitable<HTTPResponse> answerWhenOpened(testing_support::Gate& gate, bool& askedToStop) {
  co_await gate.wait();
  try {
    askedToStop = co_await platform::isCancelled();
  } catch (const std::system_error& error) {
    // The await that asks about cancellation can itself throw. The abort is noted here and thrown
    // on, so that the operation ends as cancelled and not with an answer.
    askedToStop = error.code() == asio::error::operation_aborted;
    throw;
  }
  co_return doneResponse();
}

// The co_return is never reached, but it makes this a coroutine: without it the exception would
// leave the call itself, before the time limit had an operation to watch. The message is taken by
// value because the body runs later, when the caller's temporary may be gone.
asio::awaitable<HTTPResponse> failWith(std::string message) {
  throw std::runtime_error(message);
  co_return doneResponse();
}

class WebServerTimeoutsTest : public testing::Test, protected testing_support::WebServerWorld {};

TEST_F(WebServerTimeoutsTest, AnAnswerWithinTheLimitIsPassedOn) {
  const auto timed = start(server->withStandardLocalRouteTimeout(answerAfter(clock, 29s)));
  // The operation has to reach its sleep before the clock moves, or its 29 s would be counted from
  // the later time.
  manual.runUntilIdle();
  clock.advance(29s);
  ASSERT_TRUE(timed->finished);
  EXPECT_EQ(timed->get().statusCode, 200);
  EXPECT_EQ(timed->get().body, "done");
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the limit's sleep was cancelled
}

TEST_F(WebServerTimeoutsTest, AnOperationStillRunningAtTheLimitIsAnswered504OnceItHasStopped) {
  testing_support::Gate gate;
  bool askedToStop = false;
  const auto timed = start(server->withStandardLocalRouteTimeout(answerWhenOpened(gate, askedToStop)));
  manual.runUntilIdle();
  clock.advance(29s);
  EXPECT_FALSE(timed->finished);
  // 29 s + 1 s reaches the 30 s limit. The gate is still closed, so the operation cannot react to
  // its cancellation yet.
  clock.advance(1s);
  EXPECT_FALSE(timed->finished);  // cancelled, but it has not stopped yet
  gate.open();
  manual.runUntilIdle();
  ASSERT_TRUE(timed->finished);
  EXPECT_TRUE(askedToStop);
  EXPECT_EQ(timed->get().statusCode, 504);
  EXPECT_EQ(timed->get().body, R"({"error":"Request timed out."})");

  // One that stops when cancelled is answered at the limit.
  const auto sleeping = start(server->withStandardLocalRouteTimeout(answerAfter(clock, 1h)));
  manual.runUntilIdle();
  // The limit counts from this operation's start: the clock already stands at 30 s, so this one
  // ends at 60 s.
  clock.advance(30s);
  ASSERT_TRUE(sleeping->finished);
  EXPECT_EQ(sleeping->get().statusCode, 504);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(WebServerTimeoutsTest, AFailureOfTheOperationIsAnswered500WithItsText) {
  const HTTPResponse answer = run(server->withStandardLocalRouteTimeout(failWith("boom")));
  EXPECT_EQ(answer.statusCode, 500);
  EXPECT_EQ(answer.body, R"({"error":"boom"})");
  EXPECT_EQ(answer.headers.at("Content-Type"), "application/json; charset=utf-8");
  // The general form passes the exception on to its caller; only the standard route form above
  // turns it into a JSON answer.
  EXPECT_THROW(run(server->withRequestTimeout(20, failWith("boom"))), std::runtime_error);
}

TEST_F(WebServerTimeoutsTest, ACancelledCallerIsAnswered500NotATimeout) {
  const auto timed = start(server->withStandardLocalRouteTimeout(answerAfter(clock, 1h)));
  manual.runUntilIdle();
  // The clock never moves here, so the limit cannot be what ends the operation.
  timed->task.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(timed->finished);
  EXPECT_EQ(timed->get().statusCode, 500);
  EXPECT_NE(timed->get().body, R"({"error":"Request timed out."})");
}

TEST_F(WebServerTimeoutsTest, ALimitBelowAMillisecondIsAMillisecond) {
  // NaN compares false with everything, so a plain "less than the minimum" test would let it
  // through.
  for (const double seconds : {0.0, -5.0, 0.0001, std::numeric_limits<double>::quiet_NaN()}) {
    // The operation takes 2 ms, so at 1 ms only the limit can have ended it.
    const auto timed = start(server->withRequestTimeout(seconds, answerAfter(clock, 2ms)));
    manual.runUntilIdle();
    clock.advance(999us);
    EXPECT_FALSE(timed->finished) << seconds;
    clock.advance(1us);
    ASSERT_TRUE(timed->finished) << seconds;
    EXPECT_THROW(timed->get(), WebServer::WebRequestTimeoutError) << seconds;
    // Brings the round to 2 ms, when the operation itself was due, before the next one starts.
    clock.advance(1ms);
  }
}

TEST_F(WebServerTimeoutsTest, ManyRacesEndingTogetherOnAThreadPoolEachEndOnce) {
  // Each operation and its limit end at about the same moment on different pool threads; a race
  // that let both arms finish at once would show in the sanitizer build.
  asio::thread_pool pool(8);
  WebServer::Options options;
  options.queueExecutor = pool.get_executor();
  options.clock = &platform::Clock::system();
  WebServer pooled(std::move(options));
  constexpr int kRequests = 500;
  std::atomic<int> answered = 0;
  std::atomic<int> timedOut = 0;
  std::atomic<int> finished = 0;
  testing_support::Latch allFinished;
  for (int i = 0; i < kRequests; ++i) {
    platform::coSpawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
      try {
        // The limit of 0.001 s equals the operation's 1 ms, so either side may win and both
        // outcomes are counted.
        auto timed = pooled.withRequestTimeout(0.001, answerAfter(platform::Clock::system(), 1ms));
        if ((co_await std::move(timed)).statusCode == 200) ++answered;
      } catch (const WebServer::WebRequestTimeoutError&) {
        ++timedOut;
      }
      // The increment and its result are one atomic step, so a single task sees 500 and sets the
      // latch. An exception of another type would skip this line and leave the latch unset.
      if (++finished == kRequests) allFinished.set();
    });
  }
  // An ASSERT would return here and destroy the server, the counters and the latch before the
  // pool, which is declared first, while tasks might still use them.
  EXPECT_TRUE(allFinished.wait());
  // The latch is set inside the last task, which may still be ending; join waits until the pool's
  // threads are done with the locals.
  pool.join();
  // An answer with a status other than 200 is in neither count, so it would make the sum fall
  // short.
  EXPECT_EQ(answered + timedOut, kRequests);
}

TEST_F(WebServerTimeoutsTest, HealthNamesTheVersionAndBuild) {
  const HTTPResponse health = server->handleHealth();
  EXPECT_EQ(health.statusCode, 200);
  // The version and build are those the world's makeServer sets. The raw string needs its own
  // delimiter because the text contains a closing parenthesis followed by a quote, which would end
  // a plain one.
  const std::string expected = R"json({"appVersion":"1.2 (45)","ok":true})json";
  EXPECT_EQ(health.body, expected);
  EXPECT_EQ(health.headers.at("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WebServerTimeoutsTest, HealthAnswersPlaceholdersForMissingVersionKeys) {
  struct Case {
    BuildInfo::Values values;
    std::string appVersion;
  };
  // Each key falls back on its own: with only the version "2.1" the build becomes 0, with only the
  // build "77" the version becomes 0.0.0.
  const std::vector<Case> cases = {
      {{}, "0.0.0 (0)"},
      {{{std::string(BuildInfo::kVersionKey), "2.1"}}, "2.1 (0)"},
      {{{std::string(BuildInfo::kBuildKey), "77"}}, "0.0.0 (77)"},
  };
  for (const Case& c : cases) {
    WebServer::Options options;
    options.passwordStore = &passwords;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = manual.executor();
    options.appVersion = AppVersionInfo(BuildInfo(c.values));
    const WebServer unversioned(std::move(options));
    EXPECT_EQ(unversioned.handleHealth().body, R"({"appVersion":")" + c.appVersion + R"(","ok":true})");
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
