// The pipeline request log: the outcome words, the line and the automation event of a request made
// for an item's stage, nothing for one made outside the pipeline, and each of two overlapping
// requests attributed to the context it carried.
#include "ai/online/OpenRouterClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OnlineRequestContext.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Coroutines.h"
#include "platform/HttpClient.h"
#include "platform/SerialQueue.h"
#include "platform/UrlError.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Client = OpenRouterClient;
using platform::UrlError;
using testing_support::FakeGate;
using testing_support::FakeOpenRouterServer;
using testing_support::FakeReply;

// The input is an array with one text, which the fake server's handler reads back as input[0] to
// tell the requests apart.
std::string embeddingsBody(const std::string& input) {
  return nlohmann::json{{"model", "m"}, {"input", {input}}}.dump();
}

// The error is taken by its concrete type, so the pointer holds that type and not a base class,
// and the outcome can be chosen by it.
template <class E>
std::exception_ptr ptr(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(OpenRouterRequestOutcome, WordsForEachKindOfEnd) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string outcome;
  };
  // A null pointer stands for success. The type alone does not decide: a system_error with
  // operation_aborted is a cancellation, one with connection_reset a plain error. In the same way
  // the code of a UrlError separates cancelled, timeout and transportError.
  const Case cases[] = {
      {"none", nullptr, "success"},
      {"task cancellation", ptr(std::system_error(asio::error::operation_aborted)), "cancelled"},
      {"URL cancelled", ptr(UrlError(UrlError::Code::cancelled)), "cancelled"},
      {"URL timed out", ptr(UrlError(UrlError::Code::timedOut)), "timeout"},
      {"URL connection lost", ptr(UrlError(UrlError::Code::networkConnectionLost)), "transportError"},
      {"OpenRouterError", ptr(Client::OpenRouterError(500, "x")), "providerError"},
      {"OpenRouterStreamError", ptr(Client::OpenRouterStreamError("1", "x")), "providerError"},
      {"another system error", ptr(std::system_error(asio::error::connection_reset)), "error"},
      {"an encoding failure", ptr(std::invalid_argument("bad utf-8")), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Client::requestOutcome(c.error), c.outcome);
  }
}

// The tests compare the two outputs of one recording: the printed line and the event in the file.
// The event log writes through a queue on the manual executor, so the file is complete only once
// that executor has been drained. The log refers to the base class's folder, defaults and clock,
// which are constructed before it.
class OpenRouterRequestLogTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  OpenRouterRequestLogTest()
      : events(true, dir / "events.jsonl", defaults, clock,
               std::make_unique<platform::SerialQueue>("events", manual)) {}

  // 3 is the source and 7 the item, as the printed line and the event show. Different numbers
  // reveal a swap.
  const OnlineSourceCostWarningCostContext context{3, 7, PipelineStage::embeddings};

  Client::RequestLogOutputs outputs() { return {&clock, &events, &logger}; }

  // The lines printed while recording one request that started now.
  std::vector<std::string> record(std::optional<OnlineSourceCostWarningCostContext> ctx,
                                  std::exception_ptr error,
                                  std::optional<std::string> requestId = std::nullopt,
                                  std::optional<std::string> provider = std::nullopt) {
    // The start is the clock's present time and nothing moves the clock during the call, so these
    // records have an elapsed time of 0.
    return testing_support::printedLines([&] {
      Client::recordPipelineRequest(ctx, Client::kRequestKindEmbeddings, "m", 5, clock.wallNow(), error,
                                    requestId, provider, outputs());
    });
  }

  // The data of every automation event written so far.
  std::vector<nlohmann::json> eventData() {
    // The writes are still queued until this runs; reading first could miss events.
    manual.runUntilIdle();
    std::vector<nlohmann::json> data;
    // Each call reads the file from its beginning, so the result holds the events of the whole
    // test in the order they were written.
    std::ifstream file(dir / "events.jsonl");
    for (std::string line; std::getline(file, line);) {
      const nlohmann::json event = nlohmann::json::parse(line);
      EXPECT_EQ(event.at("kind"), "onlineRequest");
      data.push_back(event.at("data"));
    }
    return data;
  }

  UIAutomationEventLog events;
};

TEST_F(OpenRouterRequestLogTest, SuccessfulEmbeddingsRequestOfAStage) {
  const std::vector<std::string> lines = record(context, nullptr);
  // The line spells missing values as "none", whereas the event below leaves their keys out.
  EXPECT_TRUE(testing_support::hasLine(
      lines,
      ".openrouter - \u2139\ufe0f [OpenRouterRequest] kind=embeddings stage=embeddings item=7 source=3 "
      "model=m "
      "promptChars=5 elapsedMs=0 outcome=success outer=none effective=none provider=none requestId=none"))
      << testing::PrintToString(lines);
  const std::vector<nlohmann::json> data = eventData();
  ASSERT_EQ(data.size(), 1u);
  // The whole object is compared, so an additional key would fail the test too. Each value is a
  // string, numbers included.
  const nlohmann::json expected = {
      {"requestKind", "embeddings"},
      {"stage", "embeddings"},
      {"itemId", "7"},
      {"sourceId", "3"},
      {"model", "m"},
      {"promptCharacters", "5"},
      {"startedAtUnix", "1735689600"},
      {"elapsedMs", "0"},
      {"outcome", "success"},
  };
  EXPECT_EQ(data[0], expected);
}

TEST_F(OpenRouterRequestLogTest, ElapsedTimeAndFractionalStart) {
  // Half a second in the start shows that the fraction is kept: 1735689600 plus 1.5 gives
  // "1735689601.5". The second advance is the request's duration, 1234 ms.
  clock.advance(1500ms);
  const auto started = clock.wallNow();
  clock.advance(1234ms);
  testing_support::printedLines([&] {
    // A prompt length of -4 must be recorded as 0.
    Client::recordPipelineRequest(context, Client::kRequestKindChat, "m", -4, started, nullptr, "gen-1",
                                  "Prov", outputs());
  });
  const std::vector<nlohmann::json> data = eventData();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("startedAtUnix"), "1735689601.5");
  EXPECT_EQ(data[0].at("elapsedMs"), "1234");
  EXPECT_EQ(data[0].at("promptCharacters"), "0");
  EXPECT_EQ(data[0].at("requestId"), "gen-1");
  EXPECT_EQ(data[0].at("provider"), "Prov");
}

TEST_F(OpenRouterRequestLogTest, ErrorsAddTheirStatusesCodesAndIds) {
  // A 2xx reply holding a rate-limit error, with its own request id and provider.
  const Client::OpenRouterError refused(429, "{}", 200, std::string("slow"), std::string("429"), std::nullopt,
                                        std::string("req-err"), std::string("ErrProv"));
  // Another id and provider are passed along with the error, so the line shows which pair wins:
  // the error's own.
  std::vector<std::string> lines = record(context, ptr(refused), "req-given", "GivenProv");
  EXPECT_TRUE(testing_support::hasLine(lines,
                                       ".openrouter - \u2139\ufe0f [OpenRouterRequest] kind=embeddings "
                                       "stage=embeddings item=7 source=3 model=m "
                                       "promptChars=5 elapsedMs=0 outcome=providerError outer=200 "
                                       "effective=429 provider=ErrProv requestId=req-err"))
      << testing::PrintToString(lines);

  // An error without ids leaves the given ones.
  record(context, ptr(Client::OpenRouterError(500, "x")), "req-given", "GivenProv");
  record(context, ptr(UrlError(UrlError::Code::timedOut)));
  record(context, ptr(std::system_error(asio::error::operation_aborted)));

  const std::vector<nlohmann::json> data = eventData();
  // One event for each of the four recordings above, in their order, so the index tells which
  // error is meant.
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].at("outerStatus"), "200");
  EXPECT_EQ(data[0].at("effectiveStatus"), "429");
  EXPECT_EQ(data[0].at("providerCode"), "429");
  EXPECT_EQ(data[0].at("requestId"), "req-err");
  EXPECT_EQ(data[1].at("requestId"), "req-given");
  EXPECT_EQ(data[1].at("provider"), "GivenProv");
  // This error was built without a provider code, so the key is missing instead of being empty.
  EXPECT_FALSE(data[1].contains("providerCode"));
  EXPECT_EQ(data[2].at("outcome"), "timeout");
  // -1001 is the number Foundation uses for a timed out request.
  EXPECT_EQ(data[2].at("urlErrorCode"), "-1001");
  // No HTTP reply arrived, so there is no status to record.
  EXPECT_FALSE(data[2].contains("outerStatus"));
  EXPECT_EQ(data[3].at("outcome"), "cancelled");
  // This cancellation came as a system_error, which has no URL error code, although a cancelled
  // UrlError would give the same outcome word.
  EXPECT_FALSE(data[3].contains("urlErrorCode"));
}

TEST_F(OpenRouterRequestLogTest, NoContextLeavesNothing) {
  // Success and failure are both tried, since an error must not bring the record back when there
  // is no stage to attribute it to.
  EXPECT_TRUE(record(std::nullopt, nullptr).empty());
  EXPECT_TRUE(record(std::nullopt, ptr(Client::OpenRouterError(500, "x"))).empty());
  EXPECT_TRUE(eventData().empty());
}

// Two requests of different items overlap on one executor; each carries its own context down to
// its record, so neither is attributed to the other.
TEST_F(OpenRouterRequestLogTest, OverlappingRequestsKeepTheirOwnContexts) {
  FakeOpenRouterServer server;
  FakeGate firstHeld;
  server.setHandler("/api/v1/embeddings", [&](const testing_support::FakeRequest& request) {
    FakeReply reply = testing_support::FakeOpenRouter::cannedReply(request);
    // Only the reply to "first" waits at the gate. The other one goes straight through, so the
    // later request ends before the earlier one.
    if (request.json().at("input").at(0) == "first")
      reply.script.insert(reply.script.begin(), {FakeReply::Step::Kind::gate, {}, {}, firstHeld});
    return reply;
  });
  platform::HttpClient http;
  std::vector<std::string> finished;

  // The input and the context are taken by value and so live in the coroutine while it is
  // suspended. The lambda is a named local because its captures are read again after each resume,
  // so it must outlast both requests.
  auto request = [&](std::string input, OnlineRequestContext requestContext) -> asio::awaitable<void> {
    const auto started = clock.wallNow();
    std::exception_ptr error;
    platform::HttpRequest call;
    call.method = "POST";
    call.url = server.url("/api/v1/embeddings");
    call.body = embeddingsBody(input);
    try {
      platform::HttpResponse response = co_await http.send(std::move(call));
      // The request counts as finished when its body has been read, not when the headers arrive.
      // An error while reading is recorded in the same way as one while sending.
      co_await response.readAll();
    } catch (...) {
      error = std::current_exception();
    }
    // The context comes from this coroutine's own parameter. If it were read from a place both
    // requests share, the one started last would lend its item to the other.
    Client::recordPipelineRequest(requestContext.costContext, Client::kRequestKindEmbeddings, "m",
                                  static_cast<std::int64_t>(input.size()), started, error, std::nullopt,
                                  std::nullopt, outputs());
    finished.push_back(input);
  };

  // The driving must happen inside the capture as well, since the lines are printed while the
  // executor runs and not when the requests are spawned.
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    platform::coSpawn(
        main.executor(),
        request("first", {OnlineSourceCostWarningCostContext{1, 11, PipelineStage::summary}, {}}));
    platform::coSpawn(
        main.executor(),
        request("second", {OnlineSourceCostWarningCostContext{2, 22, PipelineStage::tags}, {}}));
    // With "first" held at the gate, the one request that can finish here is "second".
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return finished.size() == 1; }));
    firstHeld.open();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return finished.size() == 2; }));
  });
  EXPECT_EQ(finished, (std::vector<std::string>{"second", "first"}));
  const std::vector<nlohmann::json> data = eventData();
  // The events follow the order of finishing, so index 0 is "second" with item 22 and 6
  // characters, and index 1 is "first" with item 11 and 5 characters.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("itemId"), "22");
  EXPECT_EQ(data[0].at("sourceId"), "2");
  EXPECT_EQ(data[0].at("stage"), "tags");
  EXPECT_EQ(data[0].at("promptCharacters"), "6");
  EXPECT_EQ(data[1].at("itemId"), "11");
  EXPECT_EQ(data[1].at("stage"), "summary");
  EXPECT_EQ(data[1].at("promptCharacters"), "5");
  // Counting the tagged lines leaves room for other output during the requests, yet still catches
  // a request logged twice.
  int logged = 0;
  for (const std::string& line : lines)
    logged += line.find("[OpenRouterRequest]") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logged, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
