// The OpenRouter health picture: the classifier's rules for HTTP, stream and URL errors, and the
// monitor actor's counts, issues and coalesced notices in virtual time on a manual executor.
#include "ai/online/OpenRouterHealthMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OpenRouterClient.h"
#include "database/ItemNotifications.h"
#include "platform/UrlError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = OpenRouterHealthIssueKind;
using Classifier = OpenRouterHealthIssueClassifier;
using platform::UrlError;

// make_exception_ptr stores the static type E, so callers must pass the exact error type; one
// passed through a base class would be sliced and classified differently.
template <class E>
std::exception_ptr ptr(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Takes the message ahead of the body, since most cases need no body; the constructor expects them
// the other way round.
OpenRouterClient::OpenRouterError httpError(int status, std::string message, std::string body = "",
                                            std::optional<std::string> code = std::nullopt) {
  return OpenRouterClient::OpenRouterError(status, std::move(body), std::nullopt, std::move(message),
                                           std::move(code));
}

// Cancellation in the form asio reports it, for the monitor's tests. The URL error with the code
// cancelled is the other form they cover.
std::exception_ptr cancellation() { return ptr(std::system_error(asio::error::operation_aborted)); }

TEST(OpenRouterHealthIssueClassifier, HttpErrorsByStatusThenWords) {
  const std::string invalidKey(Classifier::kInvalidApiKeyMessage);
  const std::string noCredits(Classifier::kNoCreditsMessage);
  const std::string rateLimited(Classifier::kRateLimitedMessage);
  struct Case {
    const char* name;
    OpenRouterClient::OpenRouterError error;
    Kind kind;
    std::string message;
  };
  // The statuses 401, 402, 403 and 429 decide by themselves, whatever the words. With 400 the
  // words decide, in any case and from the message or the body. The 418 cases match nothing and
  // become a general error that names the provider code only when it isn't empty.
  const Case cases[] = {
      {"401", httpError(401, "No auth"), Kind::invalidApiKey(), invalidKey},
      {"403", httpError(403, "Forbidden"), Kind::invalidApiKey(), invalidKey},
      {"402", httpError(402, "Pay"), Kind::noCredits(), noCredits},
      {"429", httpError(429, "Slow"), Kind::rateLimited(), rateLimited},
      {"400 invalid key in any case", httpError(400, "Invalid API Key"), Kind::invalidApiKey(), invalidKey},
      {"400 api key and invalid apart", httpError(400, "the API key you sent is invalid"),
       Kind::invalidApiKey(), invalidKey},
      {"400 credits in the body", httpError(400, "Refused", "Insufficient credits"), Kind::noCredits(),
       noCredits},
      {"400 rate limit in the message", httpError(400, "Rate-Limit reached"), Kind::rateLimited(),
       rateLimited},
      {"503", httpError(503, "busy"), Kind::server(503),
       "OpenRouter server error (503). Please try again later."},
      {"500 without a body", httpError(500, ""), Kind::server(500),
       "OpenRouter server error (500). Please try again later."},
      {"418 with a code", httpError(418, "I am short", "", "teapot"), Kind::other(),
       "OpenRouter error (teapot, status 418)."},
      {"418 with an empty code", httpError(418, "I am short", "", ""), Kind::other(),
       "OpenRouter error (status 418)."},
      {"418 without a code", httpError(418, "I am short"), Kind::other(), "OpenRouter error (status 418)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenRouterHealthIssueClassification result = Classifier::classify(ptr(c.error));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.message, c.message);
    // Details repeat the error's message. For the 500 with an empty message that means an empty
    // string, not a missing value, as a missing one would not compare equal.
    EXPECT_EQ(result.details, c.error.message);
  }
}

TEST(OpenRouterHealthIssueClassifier, StreamErrorsByCodeThenWords) {
  using StreamError = OpenRouterClient::OpenRouterStreamError;
  struct Case {
    const char* name;
    StreamError error;
    Kind kind;
    std::string message;
  };
  // The code is text and is read as a number first, with a leading plus allowed, so "+402" means
  // no credits. 600 is no server status and "x" is no number, so both fall through to the words.
  // Among these, rate-limit words go before key words: "too many requests for this key" is a rate
  // limit.
  const Case cases[] = {
      {"429", StreamError("429", "x"), Kind::rateLimited(), std::string(Classifier::kRateLimitedMessage)},
      {"+402", StreamError("+402", "x"), Kind::noCredits(), std::string(Classifier::kNoCreditsMessage)},
      {"502", StreamError("502", "x"), Kind::server(502), Classifier::serverMessage(502)},
      {"600 and neutral words", StreamError("600", "Upstream hiccup"), Kind::other(),
       std::string(Classifier::kStreamErrorMessage)},
      {"no code, a key", StreamError(std::nullopt, "Bad KEY"), Kind::invalidApiKey(),
       std::string(Classifier::kInvalidApiKeyMessage)},
      {"401 before rate-limit words", StreamError("401", "rate limit exceeded"), Kind::invalidApiKey(),
       std::string(Classifier::kInvalidApiKeyMessage)},
      {"rate words before key words", StreamError("x", "too many requests for this key"), Kind::rateLimited(),
       std::string(Classifier::kRateLimitedMessage)},
      {"a quota", StreamError(std::nullopt, "Quota reached"), Kind::noCredits(),
       std::string(Classifier::kNoCreditsMessage)},
      {"insufficient is not a stream word", StreamError(std::nullopt, "insufficient"), Kind::other(),
       std::string(Classifier::kStreamErrorMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenRouterHealthIssueClassification result = Classifier::classify(ptr(c.error));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.details, c.error.message);
  }
}

TEST(OpenRouterHealthIssueClassifier, UrlAndOtherErrors) {
  const OpenRouterHealthIssueClassification timeout =
      Classifier::classify(ptr(UrlError(UrlError::Code::timedOut)));
  // The URL code is part of the kind, so a timeout and a lost connection are different kinds. The
  // numeric value -1001 is checked separately, which keeps the enum from being renumbered
  // unnoticed.
  EXPECT_EQ(timeout.kind, Kind::network(UrlError::Code::timedOut));
  EXPECT_EQ(timeout.kind.code, static_cast<UrlError::Code>(-1001));
  EXPECT_EQ(timeout.message, "OpenRouter request timed out while waiting for generation.");
  EXPECT_EQ(timeout.details, std::string(UrlError::description(UrlError::Code::timedOut)));

  const OpenRouterHealthIssueClassification lost =
      Classifier::classify(ptr(UrlError(UrlError::Code::networkConnectionLost)));
  EXPECT_EQ(lost.kind, Kind::network(UrlError::Code::networkConnectionLost));
  // A timeout has its own message, while the lost connection gets the general network one; the
  // details tell what happened.
  EXPECT_EQ(lost.message, "Network error while contacting OpenRouter.");
  EXPECT_EQ(lost.details, std::string(UrlError::description(UrlError::Code::networkConnectionLost)));

  const OpenRouterHealthIssueClassification other =
      Classifier::classify(ptr(std::runtime_error("encoder broke")));
  EXPECT_EQ(other.kind, Kind::other());
  // For an unrecognised exception the message is its what() text. There is nothing further to say,
  // so details stay absent.
  EXPECT_EQ(other.message, "encoder broke");
  EXPECT_EQ(other.details, std::nullopt);
}

class OpenRouterHealthMonitorTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // The monitor gets a manual executor and the test's clock, so its work and its delayed notices
  // move only when a test drives them. The options hold plain pointers into the world, which must
  // outlive the monitor.
  OpenRouterHealthMonitorTest() {
    OpenRouterHealthMonitor::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    monitor = std::make_unique<OpenRouterHealthMonitor>(options);
  }
  // Time moves on first, so that a notice still waiting for its delay can go out while the monitor
  // exists. Only then is the monitor destroyed, ahead of the queue and clock it points to.
  ~OpenRouterHealthMonitorTest() override {
    clock.advance(1s);
    monitor.reset();
  }

  // Drives the actor's coroutine to its end and returns a copy of the state. Each call asks
  // afresh, so two calls may differ if something ran in between.
  OpenRouterHealthMonitor::Snapshot snapshot() { return run(monitor->snapshot()); }
  std::optional<OpenRouterHealthIssue> issue() { return snapshot().issue; }
  int healthNotices() const { return noticeCount(quorvelOpenRouterHealthChanged); }
  // A complete failed request. Begin and end are paired, so the number of requests in flight is
  // the same afterwards as before.
  void fail(std::exception_ptr error) {
    run(monitor->beginRequest());
    run(monitor->endRequest(std::move(error)));
  }

  std::unique_ptr<OpenRouterHealthMonitor> monitor;
};

TEST_F(OpenRouterHealthMonitorTest, FailuresBecomeTheIssueAndOneSuccessClearsIt) {
  EXPECT_EQ(snapshot(), OpenRouterHealthMonitor::Snapshot{});

  fail(ptr(httpError(429, "slow")));
  // The gap lets the check on the issue's time tell the second failure from the first: the later
  // one replaces both the kind and the time.
  clock.advance(2s);
  fail(ptr(httpError(503, "  down  ")));
  OpenRouterHealthMonitor::Snapshot state = snapshot();
  EXPECT_EQ(state.inFlightRequests, 0);
  ASSERT_TRUE(state.issue);
  EXPECT_EQ(state.issue->kind, Kind::server(503));
  // The error carried "  down  ", so the monitor trims details before storing them.
  EXPECT_EQ(state.issue->details, "down");
  EXPECT_EQ(state.issue->at, clock.wallNow());

  // No request is involved here; the report alone replaces the server issue.
  run(monitor->reportMissingAPIKey());
  ASSERT_TRUE(issue());
  EXPECT_EQ(issue()->kind, Kind::missingApiKey());
  EXPECT_EQ(issue()->message, "OpenRouter API key required");
  EXPECT_EQ(issue()->details, "Add your API key in Settings \u2192 AI \u2192 Global.");

  run(monitor->beginRequest());
  // Time passes between begin and end, so the check below shows that the success is stamped when
  // the request ends. The success also clears the missing-key issue, which did not come from a
  // request.
  clock.advance(1s);
  run(monitor->endRequest());
  state = snapshot();
  EXPECT_EQ(state.issue, std::nullopt);
  EXPECT_EQ(state.lastSuccessAt, clock.wallNow());
}

TEST_F(OpenRouterHealthMonitorTest, DetailsAreCutAt600Characters) {
  // The ellipsis is added after the 600 kept characters, so a cut text has 601. Exactly 600
  // characters stay whole.
  run(monitor->reportIssue(Kind::other(), "m", std::string(1000, 'd')));
  EXPECT_EQ(issue()->details, std::string(600, 'd') + "\u2026");
  run(monitor->reportIssue(Kind::other(), "m", std::string(600, 'd')));
  EXPECT_EQ(issue()->details, std::string(600, 'd'));
  // The same limit holds for details that arrive through the classifier with a failed request.
  fail(ptr(httpError(418, std::string(1000, 'e'))));
  EXPECT_EQ(issue()->details, std::string(600, 'e') + "\u2026");
  // Messages have a smaller limit than details: 221 characters become 220 and an ellipsis.
  run(monitor->reportIssue(Kind::other(), std::string(221, 'm')));
  EXPECT_EQ(issue()->message, std::string(220, 'm') + "\u2026");
  EXPECT_EQ(issue()->details, std::nullopt);
}

TEST_F(OpenRouterHealthMonitorTest, CancellationOnlyLowersTheCount) {
  // Leaves an issue behind, so the test can see that a cancellation neither clears nor replaces
  // it.
  fail(ptr(httpError(429, "slow")));
  const std::optional<OpenRouterHealthIssue> before = issue();
  run(monitor->beginRequest());
  run(monitor->beginRequest());
  // Both forms of cancellation are tried, one per request: the count goes from 2 to 1 and then to
  // 0. Neither counts as a success, so lastSuccessAt stays empty.
  run(monitor->endRequest(cancellation()));
  EXPECT_EQ(snapshot().inFlightRequests, 1);
  run(monitor->endRequest(ptr(UrlError(UrlError::Code::cancelled))));
  EXPECT_EQ(snapshot().inFlightRequests, 0);
  EXPECT_EQ(issue(), before);
  EXPECT_EQ(snapshot().lastSuccessAt, std::nullopt);
  // An end without a begin keeps the count at 0.
  run(monitor->endRequest(cancellation()));
  // Going below 0 would make a later request look as if nothing were in flight.
  EXPECT_EQ(snapshot().inFlightRequests, 0);
}

TEST_F(OpenRouterHealthMonitorTest, WaitingForConnectivityKeepsTheFirstTime) {
  run(monitor->beginRequest());
  run(monitor->reportWaitingForConnectivity());
  const auto first = clock.wallNow();
  // The second report comes three seconds later and must not move the start, or the waiting time
  // would seem to begin again with every report.
  clock.advance(3s);
  run(monitor->reportWaitingForConnectivity());
  EXPECT_EQ(snapshot().waitingForConnectivitySince, first);
  // A failure with a request still in flight keeps it; the last end clears it.
  run(monitor->beginRequest());
  // Two requests are in flight, so this end leaves one, which may still be waiting. The next end
  // brings the count to 0 and clears the time.
  run(monitor->endRequest(ptr(UrlError(UrlError::Code::notConnectedToInternet))));
  EXPECT_EQ(snapshot().waitingForConnectivitySince, first);
  run(monitor->endRequest(ptr(UrlError(UrlError::Code::notConnectedToInternet))));
  EXPECT_EQ(snapshot().waitingForConnectivitySince, std::nullopt);
}

TEST_F(OpenRouterHealthMonitorTest, ClearIssueNeedsTheSameKindAndPayload) {
  run(monitor->reportIssue(Kind::rateLimited(), "slow"));
  // Lets the notice for the report above go out before the count is taken; otherwise it would be
  // mistaken for one caused by clearIssue.
  clock.advance(1s);
  const int notices = healthNotices();
  run(monitor->clearIssue(Kind::noCredits()));
  // Gives a delayed notice time to appear, so an unchanged count means that the refused clear
  // announced nothing.
  clock.advance(1s);
  EXPECT_EQ(issue()->kind, Kind::rateLimited());
  EXPECT_EQ(healthNotices(), notices);

  run(monitor->reportIssue(Kind::server(503), "down"));
  // Server without a status is a different kind from server(503), so the issue stays until the
  // same status is named.
  run(monitor->clearIssue(Kind::server()));
  EXPECT_TRUE(issue());
  run(monitor->clearIssue(Kind::server(503)));
  EXPECT_EQ(issue(), std::nullopt);
}

TEST_F(OpenRouterHealthMonitorTest, BurstsShareOneNoticeOnTheMainQueue) {
  // Twenty changes in 10 × 9 = 90 ms, with gaps of 4 or 5 ms. None has been announced by the end
  // of the loop, and 10 ms later, 100 ms after the first change, one notice stands for them all.
  for (int i = 0; i < 10; ++i) {
    run(monitor->beginRequest());
    clock.advance(5ms);
    run(monitor->endRequest());
    clock.advance(4ms);
  }
  EXPECT_EQ(healthNotices(), 0);
  clock.advance(10ms);
  EXPECT_EQ(healthNotices(), 1);
  // The change is made on the monitor's own executor, yet observers are called on the main queue.
  EXPECT_TRUE(notices.back().onMainQueue);
  // A further second brings nothing more, so the burst leaves no second notice waiting.
  clock.advance(1s);
  EXPECT_EQ(healthNotices(), 1);

  // A change after a notice has gone out gets its own.
  run(monitor->reportMissingAPIKey());
  // The wait covers the delay, since a single change is held back just as a burst is.
  clock.advance(100ms);
  EXPECT_EQ(healthNotices(), 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
