/*
 * Checks how a finished MCP request turns into usage counters and analytics events. Bucket
 * functions reduce totals and scores to coarse labels, metadata builders combine those with
 * cleaned request headers and the search answer, and recordMCPTelemetry writes the counters and
 * queues the events. The fixture shares one settings store, a recording analytics object and a
 * hand-driven executor and clock, so a test can look at the counters first and then run the queued
 * jobs to see the events.
 */
#include "web/server/WebServer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "analytics/AnalyticsService.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using WS = WebServer;

// A copy of one analytics call. The family is held as std::string because it arrives as a
// string_view, whose characters need not outlive the call.
struct TrackedMCPEvent {
  std::string kind;  // "request" or "failure"
  std::string family;
  int statusCode = 0;
  double duration = 0;
  nlohmann::json metadata;
};

// Stores calls instead of forwarding them. Both overrides append to the same vector, so the order
// between a request event and its failure event can be checked as well. The base class receives a
// pointer to the settings, which therefore must outlive this object.
class RecordingMCPAnalytics final : public AnalyticsService {
 public:
  explicit RecordingMCPAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}

  void trackMCPRequest(std::string_view family, int statusCode, double duration,
                       const nlohmann::json& metadata) override {
    events.push_back({"request", std::string(family), statusCode, duration, metadata});
  }
  void trackMCPFailure(std::string_view family, int statusCode, double duration,
                       const nlohmann::json& metadata) override {
    events.push_back({"failure", std::string(family), statusCode, duration, metadata});
  }

  std::vector<TrackedMCPEvent> events;
};

// The id also yields the UUID and title, so items stay distinguishable. hasSummary follows mere
// presence: the blank summary " \n" sets it too, yet the metadata test below expects such an item
// to be left out of summary_count.
WS::APITimelineItem timelineItem(std::int64_t id, std::optional<double> score,
                                 std::optional<std::int64_t> rank,
                                 std::optional<std::string> summary = std::nullopt) {
  WS::APITimelineItem item;
  item.stableUUID = "uuid-" + std::to_string(id);
  item.itemId = id;
  item.title = "Item " + std::to_string(id);
  item.modifiedAt = "2025-01-02T03:04:05Z";
  item.time = "03:04";
  item.relevanceScore = score;
  item.searchRank = rank;
  item.summary = std::move(summary);
  item.hasSummary = item.summary.has_value();
  return item;
}

// Puts each inner vector into its own daypart of a single day, which lets tests check ordering
// across parts. It sets page 1, the page on which hints count; total, scopes and reasons are left
// to the caller.
WS::APITimelineResponse answerWith(std::vector<std::vector<WS::APITimelineItem>> parts) {
  WS::APITimelineResponse answer;
  WS::APITimelineDay day;
  day.dayKey = "2025-01-02";
  day.title = "Thursday";
  for (auto& items : parts) {
    WS::APITimelineDaypart part;
    part.title = "Morning";
    part.range = "06:00 – 12:00";
    part.items = std::move(items);
    day.parts.push_back(std::move(part));
  }
  answer.days.push_back(std::move(day));
  answer.page = 1;
  answer.pageSize = 20;
  return answer;
}

HTTPRequest mcpRequest(std::string method, std::string path,
                       std::map<std::string, std::string> headers = {}) {
  HTTPRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  // emplace leaves an existing key alone, so a caller that passes its own marker keeps it.
  headers.emplace("x-zel-local-client", "mcp");
  request.headers = std::move(headers);
  return request;
}

// Upper limits of the totals are inclusive (10 is "1_10", 11 is "11_50") and negative counts fall
// into "0". For scores the lower limits are inclusive (0.5 is already "050_069"), and values
// outside 0 to 1 land in the end buckets.
TEST(WebServerMCPBucketsTest, TotalsAndScoresFallIntoTheirBuckets) {
  const std::pair<std::int64_t, const char*> totals[] = {
      {-3, "0"},      {0, "0"},        {10, "1_10"},      {11, "11_50"},      {50, "11_50"},
      {51, "51_200"}, {200, "51_200"}, {201, "201_1000"}, {1000, "201_1000"}, {1001, "1001_plus"}};
  for (const auto& [count, bucket] : totals) EXPECT_EQ(WS::totalItemsBucket(count), bucket) << count;

  const std::pair<double, const char*> scores[] = {{0.49, "lt_050"}, {0.5, "050_069"},  {0.69, "050_069"},
                                                   {0.7, "070_084"}, {0.84, "070_084"}, {0.85, "085_plus"},
                                                   {-1.0, "lt_050"}, {1.5, "085_plus"}};
  for (const auto& [score, bucket] : scores) EXPECT_EQ(WS::relevanceScoreBucket(score), bucket) << score;
  EXPECT_EQ(WS::relevanceScoreBucket(std::nullopt), "none");
  // NaN compares false with every limit, so a chain of "less than" tests runs through to the last
  // bucket. Reordering such comparisons would change this result.
  EXPECT_EQ(WS::relevanceScoreBucket(std::nan("")), "085_plus");
}

// Without the followed-search flag the other headers are ignored and the result is an empty
// object, not null. With it, values are trimmed and lower-cased (" Recent " becomes "recent"), and
// one that does not qualify, like "semantic-v2", loses its key altogether.
TEST(WebServerMCPMetadataTest, ItemMetadataNeedsTheFollowedSearchFlag) {
  const auto unflagged = mcpRequest("GET", "/api/items/u", {{"x-zel-mcp-search-rank-bucket", "1"}});
  EXPECT_EQ(WS::mcpItemTelemetryMetadata(unflagged), nlohmann::json::object());

  const auto flagged = mcpRequest("GET", "/api/items/u",
                                  {{"x-zel-mcp-followed-search", "Yes"},
                                   {"x-zel-mcp-search-rank-bucket", "2_3"},
                                   {"x-zel-mcp-search-effective-scope", "semantic-v2"},
                                   {"x-zel-mcp-search-age-bucket", " Recent "}});
  EXPECT_EQ(WS::mcpItemTelemetryMetadata(flagged),
            (nlohmann::json{
                {"followed_search", true}, {"search_rank_bucket", "2_3"}, {"search_age_bucket", "recent"}}));
}

// An error body and a streaming response both leave just the header values. The 65-character
// bucket is dropped whole rather than cut short, and "Auto" is lower-cased.
TEST(WebServerMCPMetadataTest, SearchHeadersAloneWhenTheAnswerIsNoTimeline) {
  const auto request = mcpRequest("GET", "/api/search",
                                  {{"x-zel-mcp-requested-scope", "Auto"},
                                   {"x-zel-mcp-auto-route-reason", "semantic-v2"},
                                   {"x-zel-mcp-query-shape", "two_words"},
                                   {"x-zel-mcp-token-count-bucket", std::string(65, 'a')}});
  const nlohmann::json expected = {{"requested_scope", "auto"}, {"query_shape", "two_words"}};
  const HTTPHandlerResult error = HTTPResponse::json(WS::APIErrorResponse{"Bad query."}, 400, {});
  EXPECT_EQ(WS::mcpSearchTelemetryMetadata(request, error), expected);
  const HTTPHandlerResult streaming = HTTPStreamingResponse{};
  EXPECT_EQ(WS::mcpSearchTelemetryMetadata(request, streaming), expected);
}

TEST(WebServerMCPMetadataTest, SearchAnswerFillsTheMetadataAndOverridesHeaders) {
  // Two parts; the ranks put item 3 first, the unranked item 2 last.
  WS::APITimelineResponse answer =
      answerWith({{timelineItem(1, 0.9, 2, "A summary"), timelineItem(2, 0.1, std::nullopt)},
                  {timelineItem(3, 0.4, 1, " \n")}});
  answer.totalItems = 60;
  answer.requestedScope = "auto";
  answer.effectiveScope = "Semantic";
  answer.autoRouteReason = "natural_language";
  answer.fallbackReason = "bad-reason";  // not a valid value: dropped, counts as none

  // Ranks order the items across both parts, giving 3, 1, 2. The top score is taken from the first
  // of these, so item 3 with 0.4 yields "lt_050" below even though item 1 scores 0.9.
  const std::vector<WS::APITimelineItem> ordered = WS::searchTelemetryItems(answer);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].itemId, 3);
  EXPECT_EQ(ordered[1].itemId, 1);
  EXPECT_EQ(ordered[2].itemId, 2);

  // The answer says "auto" and wins over the header's "summary" for requested_scope; query_shape
  // has no counterpart in the answer, so the header value survives.
  const auto request =
      mcpRequest("POST", "/api/search",
                 {{"x-zel-mcp-requested-scope", "summary"}, {"x-zel-mcp-query-shape", "question"}});
  // The dropped fallback reason matters for the count: the hints are 1 + 2 + 1 = 4, whereas a
  // valid reason would reduce the weak-search part from 2 to 1, as the "weakWithFallback" row
  // below shows.
  const nlohmann::json metadata =
      WS::mcpSearchTelemetryMetadata(request, HTTPResponse::json(answer, 200, {}));
  // Hints: total above 50; automatically routed weak semantic search, twice; one summary of three.
  const nlohmann::json expected = {{"requested_scope", "auto"},
                                   {"effective_scope", "semantic"},
                                   {"auto_route_reason", "natural_language"},
                                   {"query_shape", "question"},
                                   {"page", 1},
                                   {"page_size", 20},
                                   {"result_count", 3},
                                   {"total_items_bucket", "51_200"},
                                   {"summary_count", 1},
                                   {"top_relevance_score_bucket", "lt_050"},
                                   {"hints_count", 4}};
  EXPECT_EQ(metadata, expected);

  // On page 2 every key is still there, but no hint counts.
  answer.page = 2;
  nlohmann::json second = WS::mcpSearchTelemetryMetadata(request, HTTPResponse::json(answer, 200, {}));
  EXPECT_EQ(second["hints_count"], 0);
  // Resetting the two keys that may differ lets a single comparison prove that all the others
  // match page 1.
  second["hints_count"] = 4;
  second["page"] = 1;
  EXPECT_EQ(second, expected);
}

TEST(WebServerMCPMetadataTest, HintCountTable) {
  const auto items = std::vector<WS::APITimelineItem>{timelineItem(1, 0.9, std::nullopt, "s")};
  // Summary count and top score are handed over separately from the items, so a row can state a
  // top score of 0.3 although the one shared item scores 0.9.
  struct HintCase {
    const char* name;
    std::optional<std::string> requested, effective, reason, fallback;
    std::int64_t totalItems;
    std::optional<double> top;
    std::int64_t summaries;
    std::int64_t expected;
  };
  // Each row isolates one rule. A summary search routed by an exact query hints at 2 total items
  // but not at 3. A weak semantic result gives one hint if that scope was requested, two if it was
  // chosen automatically, and one again when a fallback reason is present.
  const HintCase cases[] = {
      {"none", "auto", "semantic", std::nullopt, std::nullopt, 1, 0.9, 1, 0},
      {"shortExactSummary", "auto", "summary", "short_exact_query", std::nullopt, 2, 0.9, 1, 1},
      {"quotedExactButThree", "auto", "summary", "quoted_exact", std::nullopt, 3, 0.9, 1, 0},
      {"fallback", "full", "full", std::nullopt, "no_embeddings", 1, 0.9, 1, 1},
      {"weakSemanticAsked", "semantic", "semantic", std::nullopt, std::nullopt, 1, 0.3, 1, 1},
      {"weakSemanticAuto", "auto", "semantic", std::nullopt, std::nullopt, 1, 0.3, 1, 2},
      {"weakWithFallback", "auto", "semantic", std::nullopt, "model_missing", 1, 0.3, 1, 1},
      {"fewSummaries", "titles", "titles", std::nullopt, std::nullopt, 1, std::nullopt, 0, 1},
      {"manyItems", "titles", "titles", std::nullopt, std::nullopt, 51, std::nullopt, 1, 1},
  };
  for (const HintCase& c : cases) {
    WS::APITimelineResponse payload;
    payload.page = 1;
    payload.pageSize = 10;
    payload.totalItems = c.totalItems;
    payload.requestedScope = c.requested;
    payload.effectiveScope = c.effective;
    payload.autoRouteReason = c.reason;
    payload.fallbackReason = c.fallback;
    EXPECT_EQ(WS::searchHintCount(payload, items, c.summaries, c.top), c.expected) << c.name;
  }
  // Five items need three summaries.
  WS::APITimelineResponse payload;
  // Scopes, reasons and total keep their defaults, so the share of summaries is the one thing that
  // can add a hint.
  payload.page = 1;
  payload.pageSize = 10;
  const std::vector<WS::APITimelineItem> five(5, items.front());
  EXPECT_EQ(WS::searchHintCount(payload, five, 2, 0.9), 1);
  EXPECT_EQ(WS::searchHintCount(payload, five, 3, 0.9), 0);
}

// Member order matters: the settings file needs the directory, analytics_ takes defaults_, and
// clock_ takes manual_, so each must be declared after what it is built from. Destruction then
// runs in the reverse order.
class WebServerMCPTelemetryTest : public ::testing::Test {
 protected:
  // The sinks point into the fixture, and asio::post queues the job without running it inline.
  // Events therefore stay pending until runUntilIdle() is called.
  WS::MCPTelemetrySinks sinks() {
    return {
        .defaults = &defaults_,
        .analytics = &analytics_,
        .clock = &clock_,
        .postEvent = [this](std::function<void()> job) { asio::post(manual_.executor(), std::move(job)); }};
  }
  std::int64_t count(std::string_view key) { return defaults_.integer(key); }

  testing_support::TempDir dir_;
  platform::UserDefaults defaults_{dir_ / "settings.json"};
  RecordingMCPAnalytics analytics_{defaults_};
  platform::ManualExecutor manual_;
  platform::ManualClock clock_{manual_};
};

// The request has no scope header, so the semantic counter has to come from the answer's
// effective_scope. Advancing the clock by 250 ms after taking the start time gives a duration of
// 0.25, in seconds.
TEST_F(WebServerMCPTelemetryTest, ASemanticSearchCountsBeforeTheAnswerGoesAndSendsOneRequestEvent) {
  const auto startedAt = clock_.steadyNow();
  clock_.advance(250ms);
  WS::APITimelineResponse answer = answerWith({{timelineItem(1, 0.9, 1, "s")}});
  answer.totalItems = 1;
  answer.effectiveScope = "semantic";
  const auto request = mcpRequest("GET", "/api/search");
  WS::recordMCPTelemetry(request, HTTPResponse::json(answer, 200, {}), startedAt, sinks());

  // The counters are written on the caller, the events wait for their job.
  EXPECT_EQ(count("analytics_mcp_requests_total"), 1);
  EXPECT_EQ(count("analytics_mcp_searches_total"), 1);
  EXPECT_EQ(count("analytics_mcp_searches_semantic_total"), 1);
  EXPECT_EQ(count("analytics_mcp_errors_total"), 0);
  EXPECT_TRUE(analytics_.events.empty());

  manual_.runUntilIdle();
  // ASSERT stops the test here on a wrong size; front() on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(analytics_.events.size(), 1u);
  const TrackedMCPEvent& event = analytics_.events.front();
  EXPECT_EQ(event.kind, "request");
  EXPECT_EQ(event.family, "search");
  EXPECT_EQ(event.statusCode, 200);
  EXPECT_DOUBLE_EQ(event.duration, 0.25);
  EXPECT_EQ(event.metadata["effective_scope"], "semantic");
  EXPECT_EQ(event.metadata["result_count"], 1);
}

// A 403 adds to both the request and the error counter and queues two events, the request first
// and then the failure. Both carry the same status and, for a clip path, an empty metadata object.
TEST_F(WebServerMCPTelemetryTest, ARefusedRequestCountsAnErrorAndSendsAFailureEvent) {
  const auto request = mcpRequest("POST", "/api/clip");
  const HTTPHandlerResult refused =
      WS::localClientDeniedResponse(WS::LocalClientKind::bundledMCP(), std::nullopt);
  WS::recordMCPTelemetry(request, refused, clock_.steadyNow(), sinks());
  EXPECT_EQ(count("analytics_mcp_requests_total"), 1);
  EXPECT_EQ(count("analytics_mcp_errors_total"), 1);
  EXPECT_EQ(count("analytics_mcp_searches_total"), 0);

  manual_.runUntilIdle();
  ASSERT_EQ(analytics_.events.size(), 2u);
  EXPECT_EQ(analytics_.events[0].kind, "request");
  EXPECT_EQ(analytics_.events[1].kind, "failure");
  for (const TrackedMCPEvent& event : analytics_.events) {
    EXPECT_EQ(event.family, "clip");
    EXPECT_EQ(event.statusCode, 403);
    EXPECT_EQ(event.metadata, nlohmann::json::object());
  }
}

// The 504 counts as an error but not as a search, although its header metadata still reaches the
// events. Following up a search counts regardless of outcome: the item request ending in 404 still
// raises the total and its rank bucket.
TEST_F(WebServerMCPTelemetryTest, AFailedSearchIsNoSearchAndAFollowUpCountsItsBucket) {
  WS::recordMCPTelemetry(mcpRequest("GET", "/api/search", {{"x-zel-mcp-requested-scope", "semantic"}}),
                         HTTPResponse::json(WS::APIErrorResponse{"Request timed out."}, 504, {}),
                         clock_.steadyNow(), sinks());
  EXPECT_EQ(count("analytics_mcp_searches_total"), 0);
  EXPECT_EQ(count("analytics_mcp_errors_total"), 1);

  WS::recordMCPTelemetry(
      mcpRequest("GET", "/api/items/u",
                 {{"x-zel-mcp-followed-search", "1"}, {"x-zel-mcp-search-rank-bucket", "4_10"}}),
      HTTPResponse::json(WS::APIErrorResponse{"Not found."}, 404, {}), clock_.steadyNow(), sinks());
  // An item request without the flag is no follow-up.
  WS::recordMCPTelemetry(mcpRequest("GET", "/api/items/u", {{"x-zel-mcp-search-rank-bucket", "1"}}),
                         HTTPResponse::text("{}", 200, {}), clock_.steadyNow(), sinks());
  EXPECT_EQ(count("analytics_mcp_search_followups_total"), 1);
  EXPECT_EQ(count("analytics_mcp_search_followups_rank_4_10_total"), 1);
  EXPECT_EQ(count("analytics_mcp_search_followups_rank_1_total"), 0);
  EXPECT_EQ(count("analytics_mcp_requests_total"), 3);

  manual_.runUntilIdle();
  // The two failed requests queue two events each and the successful one queues one, so 2 + 2 + 1
  // = 5. Index 2 is thus the request event of the 404 follow-up.
  ASSERT_EQ(analytics_.events.size(), 5u);
  EXPECT_EQ(analytics_.events[0].metadata, (nlohmann::json{{"requested_scope", "semantic"}}));
  EXPECT_EQ(analytics_.events[2].metadata,
            (nlohmann::json{{"followed_search", true}, {"search_rank_bucket", "4_10"}}));
}

}  // namespace
}  // namespace quorvel
