// The direct profile request: its form, and its answers from a real collector on 127.0.0.1 and
// from a port where nothing listens.
#include "analytics/ZuviRezedProfileIdentifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/TelemetryCollector.h"
#include "analytics/ZuviRezedRequest.h"
#include "core/diagnostics/LogManager.h"
#include "platform/HttpClient.h"
#include "support/AwaitResult.h"
#include "support/PrintedLines.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using testing_support::awaitResult;
using testing_support::printedLines;
using testing_support::ScopedLogLevel;
using testing_support::TelemetryCollector;

// Used only to build a request that is compared and not sent, so nothing has to answer at this
// host.
const BackendServicesConfig::AnalyticsEndpoint kEndpoint{{"cid", "csecret"}, "https://collector.example/v1"};

// Builds the line that the log prints for a warning, so that the tests spell its prefix in one
// place.
std::string warningLine(std::string_view message) { return ".debug - \u26A0\uFE0F " + std::string(message); }

TEST(ZuviRezedProfileIdentifierTest, TheRequestCarriesTheSixHeadersInOrderAndTheProfile) {
  const platform::HttpRequest request = LiveZuviRezedProfileIdentifier::makeRequest(
      kEndpoint, "id-1", Json{{"sets_total", 2}, {"mode", "online"}});
  EXPECT_EQ(request.method, "POST");
  // The path "/track" is appended to the base URL, whose own path "/v1" is kept.
  EXPECT_EQ(request.url, "https://collector.example/v1/track");
  EXPECT_EQ(request.idleTimeout, std::chrono::milliseconds(60'000));
  // Comparing the whole list fixes the order and spelling of the headers and shows that there is
  // no seventh.
  EXPECT_EQ(request.headers, (std::vector<platform::HttpHeader>{
                                 {"Content-Type", "application/json"},
                                 {"zuvirezed-client-id", "cid"},
                                 {"zuvirezed-client-secret", "csecret"},
                                 {"zuvirezed-sdk-name", "quorvel-analytics"},
                                 {"zuvirezed-sdk-version", "0.0.1"},
                                 {"User-Agent", LiveZuviRezedProfileIdentifier::userAgent()},
                             }));
  // The body is parsed before it is compared, so the order of keys in the text does not matter.
  EXPECT_EQ(
      Json::parse(request.body),
      (Json{{"type", "identify"},
            {"payload", {{"profileId", "id-1"}, {"properties", {{"mode", "online"}, {"sets_total", 2}}}}}}));
}

TEST(ZuviRezedProfileIdentifierTest, TheUserAgentNamesTheMachine) {
  EXPECT_EQ(ZuviRezedRequest::userAgentFor("x86_64"), "Mozilla/5.0 (X11; Linux x86_64) ZuviRezed/0.0.1");
  // An empty machine name is replaced by "Unknown", which keeps the form of the agent intact.
  EXPECT_EQ(ZuviRezedRequest::userAgentFor(""), "Mozilla/5.0 (X11; Linux Unknown) ZuviRezed/0.0.1");
  // The live value depends on the machine that runs the test, so only the fixed text around its
  // name is checked.
  const std::string agent = LiveZuviRezedProfileIdentifier::userAgent();
  EXPECT_EQ(agent.rfind("Mozilla/5.0 (X11; Linux ", 0), 0U) << agent;
  EXPECT_NE(agent.find(") ZuviRezed/0.0.1"), std::string::npos) << agent;
}

TEST(ZuviRezedProfileIdentifierTest, OnlyA2xxAnswerIsSuccessAndOtherStatusesAreNotLogged) {
  // The fullest log level makes sure that an empty list of lines means that nothing was logged,
  // not that it was filtered out.
  ScopedLogLevel full(LogLevel::full);
  TelemetryCollector collector;
  platform::HttpClient http;
  LiveZuviRezedProfileIdentifier identifier(http);
  struct Case {
    int status;
    bool success;
  };
  for (const Case& c :
       {Case{204, true}, Case{200, true}, Case{301, false}, Case{404, false}, Case{500, false}}) {
    collector.answerWith(c.status);
    // Starting from the opposite of the expected answer makes the case fail if the call leaves the
    // result untouched.
    bool result = !c.success;
    const std::vector<std::string> lines = printedLines([&] {
      result = awaitResult(identifier.identify(collector.endpoint(), "id-1", Json{{"sets_total", 1}}));
    });
    EXPECT_EQ(result, c.success) << c.status;
    EXPECT_TRUE(lines.empty()) << c.status;
  }
  // Five cases gave five requests: neither the 301 nor the error statuses led to a second attempt.
  EXPECT_EQ(collector.count(), 5U);
}

// Both failures happen before any status exists: the first finds no listener, the second does not
// get as far as sending. Each gives false and one warning.
TEST(ZuviRezedProfileIdentifierTest, ATransportFailureOrAnUnencodableBodyIsFalseWithAWarning) {
  ScopedLogLevel full(LogLevel::full);
  platform::HttpClient http;
  LiveZuviRezedProfileIdentifier identifier(http);
  std::string closedBase;
  {
    // The collector's server lives only in this block. Its address is kept, and once the server is
    // gone nothing listens on that port, so the connection is refused.
    TelemetryCollector gone;
    closedBase = gone.baseURL();
  }
  bool result = true;
  std::vector<std::string> lines = printedLines([&] {
    result = awaitResult(identifier.identify({{"cid", "csecret"}, closedBase}, "id-1", Json::object()));
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(lines,
            (std::vector<std::string>{warningLine("ZuviRezed profile identify failed: " +
                                                  std::string(platform::UrlError::description(
                                                      platform::UrlError::Code::cannotConnectToHost)))}));
  // The secret appears in no log line.
  for (const std::string& line : lines) EXPECT_EQ(line.find("csecret"), std::string::npos);

  TelemetryCollector collector;
  // The result is set back to true, because the false from the first half would otherwise hide a
  // call that does not report.
  result = true;
  lines = printedLines([&] {
    // The byte begins a UTF-8 sequence that does not continue, so the JSON library throws when it
    // writes the text out.
    result = awaitResult(identifier.identify(collector.endpoint(), "id-1", Json{{"note", "\xc3"}}));
  });
  EXPECT_FALSE(result);
  ASSERT_EQ(lines.size(), 1U);
  // Only the start of the line is compared, since the rest is the encoder's own wording.
  EXPECT_EQ(lines[0].rfind(warningLine("ZuviRezed profile identify failed: "), 0), 0U) << lines[0];
  // The collector is running and would have accepted the request, so a count of 0 shows that
  // nothing was sent.
  EXPECT_EQ(collector.count(), 0U);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
