// The daily and daypart digest routes: the strict day key, the part names, the source selection
// against the active sources of the current Set, the force flag, and what the summary service's
// answer becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Sends requests to the digest routes and checks two things: the answer's JSON and the arguments
// with which the summary service was called. The service's reply is set through summaryResult, and
// its calls pile up in summaryCalls, both shared by the helpers within one test. Daily requests go
// in as a local client, while daypart requests go straight to the handler. A loop that counts
// calls has to clear summaryCalls first, and a refused request must leave it empty.
class SummaryAPITest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  SummaryAPITest() {
    addStandardSources();
    // Text, confidence and the error mark, which come back as text, confidence and isError in the
    // bodies below.
    summaryResult = WebServer::WebAggregateSummary{"The day in short.", 0.5, false};
  }

  HTTPResponse daily(const std::string& target) { return mcpAsRaycast("/api/summaries/daily/" + target); }
  // "day/part?query", straight to the handler.
  HTTPResponse daypart(const std::string& target) {
    const auto slash = target.find('/');
    const auto question = target.find('?');
    // For "2024-05-01/Morning?source=mail:b" the slash is at 10 and the question mark at 18, so
    // the part is the 7 characters from 11, "Morning". Without a query the part runs to the end of
    // the target.
    const std::string part =
        target.substr(slash + 1, question == std::string::npos ? std::string::npos : question - slash - 1);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question);
    return call(
        server->handleDaypartSummaryAPI(target.substr(0, slash), part, apiRequest("GET", "/x" + query)));
  }
  // Raycast may ask for daily digests over the loopback listener.
  HTTPResponse mcpAsRaycast(const std::string& target) {
    return plain(local(apiRequest("GET", target, {}, {{"x-zel-local-client", "raycast"}})));
  }
};

TEST_F(SummaryAPITest, ADayWithoutParametersCoversEveryActiveSource) {
  const HTTPResponse answer = daily("2024-05-01");
  ASSERT_EQ(answer.statusCode, 200) << answer.body;
  // The whole body is compared, so an extra field or another order of keys or sources fails too.
  EXPECT_EQ(answer.body,
            R"({"confidence":0.5,"dayKey":"2024-05-01","isError":false,"sources":["folder:a","mail:b"],)"
            R"("text":"The day in short."})");
  ASSERT_EQ(summaryCalls.size(), 1u);
  const SummaryCall& asked = summaryCalls[0];
  EXPECT_EQ(asked.kind, "daily");
  // The day key becomes midnight in New York, not midnight UTC.
  EXPECT_EQ(asked.day, newYork("2024-05-01 00:00"));
  EXPECT_EQ(asked.namespaces, (std::vector<std::string>{"folder:a", "mail:b"}));
  EXPECT_FALSE(asked.force);
  EXPECT_TRUE(asked.suppressWorkSignals);
}

TEST_F(SummaryAPITest, TheSelectionOfSources) {
  struct Case {
    std::string query;
    std::vector<std::string> sources;  // empty: refused
    std::string error;
  };
  // Empty list entries are dropped, names are trimmed, and order and duplicates are kept. An empty
  // sources value gives way to source. An empty source means all, but one holding just a space
  // selects nothing and is refused. One inactive name refuses the whole list.
  const std::vector<Case> cases = {
      {"?sources=folder:a,,mail:b", {"folder:a", "mail:b"}, ""},
      {"?sources=mail:b,%20folder:a%20,mail:b", {"mail:b", "folder:a", "mail:b"}, ""},
      {"?sources=&source=mail:b", {"mail:b"}, ""},
      {"?source=all", {"folder:a", "mail:b"}, ""},
      {"?source=", {"folder:a", "mail:b"}, ""},
      {"?source=%20", {}, "No active sources"},
      {"?sources=%20,%20", {}, "No active sources"},
      {"?sources=folder:a,folder:off", {}, "Source is not active"},
      {"?source=help", {}, "Source is not active"},
      {"?source=folder:other", {}, "Source is not active"},
  };
  for (const Case& c : cases) {
    summaryCalls.clear();
    const HTTPResponse answer = daily("2024-05-01" + c.query);
    if (c.sources.empty()) {
      EXPECT_EQ(answer.statusCode, 400) << c.query;
      EXPECT_EQ(bodyOf(answer)["error"], c.error) << c.query;
      // A refusal has to come before the service is asked.
      EXPECT_TRUE(summaryCalls.empty()) << c.query;
    } else {
      EXPECT_EQ(answer.statusCode, 200) << c.query << answer.body;
      EXPECT_EQ(bodyOf(answer)["sources"], nlohmann::json(c.sources)) << c.query;
      ASSERT_EQ(summaryCalls.size(), 1u) << c.query;
      EXPECT_EQ(summaryCalls[0].namespaces, c.sources) << c.query;
    }
  }
  // This comes after the loop, whose accepted cases need active sources. With none left, even a
  // request without parameters is refused.
  exec("UPDATE sources SET is_active = 0");
  EXPECT_EQ(bodyOf(daily("2024-05-01"))["error"], "No active sources");
}

TEST_F(SummaryAPITest, TheForceFlag) {
  // Letter case does not matter, but the value is not trimmed: %201 decodes to a space and a 1,
  // which does not count as set.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"?force=TRUE", true},  {"?force=1", true},   {"?force=Yes", true},
      {"?force=%201", false}, {"?force=on", false}, {"", false},
  };
  for (const auto& [query, force] : cases) {
    summaryCalls.clear();
    ASSERT_EQ(daily("2024-05-01" + query).statusCode, 200) << query;
    ASSERT_EQ(summaryCalls.size(), 1u);
    EXPECT_EQ(summaryCalls[0].force, force) << query;
  }
}

TEST_F(SummaryAPITest, DaysAndPartsAreReadStrictly) {
  // The list holds a word, a day the calendar lacks, trailing text and an empty key. The handler
  // is called directly, so the empty key reaches it as an argument and not as part of a path.
  for (const std::string day : {"yesterday", "2024-02-30", "2024-05-01x", "2024-5-1x", ""}) {
    const HTTPResponse answer = call(server->handleDailySummaryAPI(day, apiRequest("GET", "/x")));
    EXPECT_EQ(answer.statusCode, 400) << day;
    EXPECT_EQ(answer.body, R"({"error":"Invalid date"})") << day;
    // The day is refused before the part is looked at.
    EXPECT_EQ(daypart(day + "/noon").body, R"({"error":"Invalid date"})") << day;
  }
  EXPECT_EQ(daypart("2024-05-01/noon").body, R"({"error":"Invalid daypart"})");
  // 2024 is a leap year, so this day exists. It is the one request here that reaches the service,
  // hence the single call below.
  EXPECT_EQ(daypart("2024-02-29/night").statusCode, 200);
  EXPECT_TRUE(summaryCalls.size() == 1u);
}

TEST_F(SummaryAPITest, PartsOfTheDayAskForTheirHours) {
  // The part is given with a capital and comes back in lower case in the body.
  const HTTPResponse answer = daypart("2024-05-01/Morning?source=mail:b");
  ASSERT_EQ(answer.statusCode, 200) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"confidence":0.5,"dayKey":"2024-05-01","isError":false,"part":"morning","sources":["mail:b"],)"
      R"("text":"The day in short."})");
  ASSERT_EQ(summaryCalls.size(), 1u);
  EXPECT_EQ(summaryCalls[0].kind, "daypart");
  EXPECT_EQ(summaryCalls[0].startHour, 6);
  // The end hour is inclusive: morning is 6 to 11 and afternoon starts at 12, so the four parts
  // cover hours 0 to 23 without gap or overlap.
  EXPECT_EQ(summaryCalls[0].endHour, 11);
  EXPECT_EQ(summaryCalls[0].day, newYork("2024-05-01 00:00"));
  EXPECT_TRUE(summaryCalls[0].suppressWorkSignals);
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> parts = {
      {"night", 0, 5}, {"afternoon", 12, 17}, {"EVENING", 18, 23}};
  for (const auto& [part, start, end] : parts) {
    summaryCalls.clear();
    ASSERT_EQ(daypart("2024-05-01/" + part).statusCode, 200);
    EXPECT_EQ(summaryCalls.at(0).startHour, start);
    EXPECT_EQ(summaryCalls.at(0).endHour, end);
  }
}

TEST_F(SummaryAPITest, NoSummaryIsNotFoundAndAFailedOneIsStillAnAnswer) {
  // An empty result means the service has no summary at all, which becomes a 404.
  summaryResult.reset();
  EXPECT_EQ(daily("2024-05-01").statusCode, 404);
  EXPECT_EQ(daily("2024-05-01").body, R"({"error":"Summary unavailable"})");
  EXPECT_EQ(daypart("2024-05-01/night").statusCode, 404);
  // A result marked as an error still has text to show, so it is sent with status 200. Its missing
  // confidence leaves the key out of the body instead of sending null.
  summaryResult = WebServer::WebAggregateSummary{"The model could not be reached.", std::nullopt, true};
  const HTTPResponse failed = daily("2024-05-01");
  EXPECT_EQ(failed.statusCode, 200);
  EXPECT_EQ(failed.body, R"({"dayKey":"2024-05-01","isError":true,"sources":["folder:a","mail:b"],)"
                         R"("text":"The model could not be reached."})");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
