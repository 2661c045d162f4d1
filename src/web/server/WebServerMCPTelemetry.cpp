// Usage telemetry of the MCP connector's loopback requests: local counters at once, usage events
// as jobs of their own, with metadata read from its telemetry headers and its search answers.
#include "web/server/WebServer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Sets key to the header's cleaned value, when it has a valid one.
void putMCPHeaderValue(nlohmann::json& metadata, const HTTPRequest& request, const char* key,
                       std::string_view header) {
  // A missing or refused header leaves the key out of the object; no null is stored for it.
  if (auto value = WebServer::safeMCPMetadataValue(request.header(header))) metadata[key] = std::move(*value);
}

// The same for a field of the decoded answer. An absent or refused field leaves the key as it was,
// so a value put there from a request header survives.
void putMCPAnswerValue(nlohmann::json& metadata, const char* key, const std::optional<std::string>& value) {
  if (auto cleaned = WebServer::safeMCPMetadataValue(value)) metadata[key] = std::move(*cleaned);
}

// A missing key and a value that is no string both give nothing; get would throw on the latter.
std::optional<std::string> mcpMetadataText(const nlohmann::json& metadata, const char* key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Reads everything it needs from the request and its answer before it returns, updates the
// counters in the call itself and leaves the events to postEvent. A search answered with 503
// counts as a request and an error but not as a search, and posts two events: the request and the
// failure.
void WebRouteRules::recordMCPTelemetry(const HTTPRequest& request, const HTTPHandlerResult& result,
                                   std::chrono::steady_clock::time_point startedAt,
                                   const MCPTelemetrySinks& sinks) {
  // Each sink left null or empty falls back to the program's own. The jobs hold the analytics
  // service by reference, so one passed in must outlive them.
  platform::UserDefaults& defaults = sinks.defaults ? *sinks.defaults : platform::UserDefaults::standard();
  AnalyticsService& analytics = sinks.analytics ? *sinks.analytics : AnalyticsService::shared();
  const platform::Clock& clock = sinks.clock ? *sinks.clock : platform::Clock::system();
  const std::function<void(std::function<void()>)> postEvent =
      sinks.postEvent ? sinks.postEvent : [](std::function<void()> job) {
        platform::GlobalQueue::shared().post(std::move(job));
      };

  const int statusCode = result.statusCode();
  // In seconds, fractions included. startedAt has to come from the same clock, or the difference
  // means nothing.
  const double duration = std::chrono::duration<double>(clock.steadyNow() - startedAt).count();
  std::string family = safeRouteFamily(request.path);
  nlohmann::json metadata = nlohmann::json::object();
  // Other families keep the empty object, so the lookups below and the events work on an object in
  // every case.
  if (family == "search") {
    metadata = mcpSearchTelemetryMetadata(request, result);
  } else if (family == "item") {
    metadata = mcpItemTelemetryMetadata(request);
  }

  AnalyticsCounters::recordMCPRequest(defaults);
  // The scope counted is the one the answer reports, not the one requested; an answer that did not
  // decode is counted without a scope.
  if (family == "search" && statusCode < 400) {
    const auto scope = mcpMetadataText(metadata, "effective_scope");
    AnalyticsCounters::recordMCPSearch(scope ? std::optional<std::string_view>(*scope) : std::nullopt,
                                       defaults);
  }
  // An absent key reads as null here, which is not equal to true. The status plays no part: a
  // followed item answered with 404 is still a follow-up.
  if (family == "item" && metadata.value("followed_search", nlohmann::json()) == nlohmann::json(true)) {
    const auto rankBucket = mcpMetadataText(metadata, "search_rank_bucket");
    AnalyticsCounters::recordMCPSearchFollowup(
        rankBucket ? std::optional<std::string_view>(*rankBucket) : std::nullopt, defaults);
  }

  // The jobs hold their own copies: the request and its answer are gone by the time they run.
  postEvent([&analytics, family, statusCode, duration, metadata] {
    analytics.trackMCPRequest(family, statusCode, duration, metadata);
  });
  if (statusCode >= 400) {
    AnalyticsCounters::recordMCPError(defaults);
    // The last use of family and metadata, so they can be moved; the job above had to copy them.
    postEvent([&analytics, family = std::move(family), statusCode, duration, metadata = std::move(metadata)] {
      analytics.trackMCPFailure(family, statusCode, duration, metadata);
    });
  }
}

nlohmann::json WebRouteRules::mcpItemTelemetryMetadata(const HTTPRequest& request) {
  nlohmann::json metadata = nlohmann::json::object();
  // Without this mark the other search headers are ignored and the object stays empty, which
  // recordMCPTelemetry reads as no follow-up.
  if (!WebRequestReaders::truthy(request.header("x-zel-mcp-followed-search"))) return metadata;
  metadata["followed_search"] = true;
  putMCPHeaderValue(metadata, request, "search_rank_bucket", "x-zel-mcp-search-rank-bucket");
  putMCPHeaderValue(metadata, request, "search_effective_scope", "x-zel-mcp-search-effective-scope");
  putMCPHeaderValue(metadata, request, "search_age_bucket", "x-zel-mcp-search-age-bucket");
  return metadata;
}

// Headers go in first and the answer's fields over them: a requested_scope of "auto" in the header
// gives way to a valid one in the answer, but stays when the answer has none.
nlohmann::json WebRouteRules::mcpSearchTelemetryMetadata(const HTTPRequest& request,
                                                     const HTTPHandlerResult& result) {
  nlohmann::json metadata = nlohmann::json::object();
  putMCPHeaderValue(metadata, request, "requested_scope", "x-zel-mcp-requested-scope");
  putMCPHeaderValue(metadata, request, "auto_route_reason", "x-zel-mcp-auto-route-reason");
  putMCPHeaderValue(metadata, request, "query_shape", "x-zel-mcp-query-shape");
  putMCPHeaderValue(metadata, request, "token_count_bucket", "x-zel-mcp-token-count-bucket");

  const HTTPResponse* response = result.response();
  // With no response, or a body that does not decode, the header values are still reported and the
  // counts are absent rather than zero.
  if (response == nullptr) return metadata;
  const auto payload = response->decodeJSON<APITimelineResponse>();
  if (!payload) return metadata;

  putMCPAnswerValue(metadata, "requested_scope", payload->requestedScope);
  putMCPAnswerValue(metadata, "effective_scope", payload->effectiveScope);
  putMCPAnswerValue(metadata, "auto_route_reason", payload->autoRouteReason);
  putMCPAnswerValue(metadata, "fallback_reason", payload->fallbackReason);

  // Flattened and in rank order, which the top score below relies on.
  const std::vector<APITimelineItem> items = searchTelemetryItems(*payload);
  const auto summaryCount =
      static_cast<std::int64_t>(std::count_if(items.begin(), items.end(), [](const APITimelineItem& item) {
        return item.summary && !isBlank(*item.summary);
      }));
  // The score of the first item even if a later one scores higher; nothing when there are no items
  // or the first has no score.
  const std::optional<double> topScore = items.empty() ? std::nullopt : items.front().relevanceScore;

  metadata["page"] = payload->page;
  metadata["page_size"] = payload->pageSize;
  metadata["result_count"] = static_cast<std::int64_t>(items.size());
  metadata["total_items_bucket"] = totalItemsBucket(payload->totalItems);
  metadata["summary_count"] = summaryCount;
  metadata["top_relevance_score_bucket"] = relevanceScoreBucket(topScore);
  metadata["hints_count"] = searchHintCount(*payload, items, summaryCount, topScore);
  return metadata;
}

// Joins the items of all days and dayparts into one list, best rank first when the answer carries
// ranks.
std::vector<WebServer::APITimelineItem> WebRouteRules::searchTelemetryItems(const APITimelineResponse& payload) {
  std::vector<APITimelineItem> items;
  for (const APITimelineDay& day : payload.days) {
    for (const APITimelineDaypart& part : day.parts)
      items.insert(items.end(), part.items.begin(), part.items.end());
  }
  // With no ranks at all the timeline's own order stands.
  const bool anyRanked = std::any_of(items.begin(), items.end(),
                                     [](const APITimelineItem& item) { return item.searchRank.has_value(); });
  if (anyRanked) {
    // Unranked items go last, and two of them compare as equal, so the stable sort keeps their
    // timeline order: ranks none, 3, 1, none become 1, 3, none, none.
    std::stable_sort(items.begin(), items.end(), [](const APITimelineItem& a, const APITimelineItem& b) {
      if (!a.searchRank) return false;
      if (!b.searchRank) return true;
      return *a.searchRank < *b.searchRank;
    });
  }
  return items;
}

// For page 1 of an "auto" search that ran as "semantic" with no fallback, a top score of 0.4, 60
// items in total and 2 summaries among 5 items, the count is 4: two for the weak score, one for
// the total and one for the summaries.
std::int64_t WebRouteRules::searchHintCount(const APITimelineResponse& payload,
                                        const std::vector<APITimelineItem>& items, std::int64_t summaryCount,
                                        std::optional<double> topRelevanceScore) {
  // Hints belong to the first page only.
  if (payload.page != 1) return 0;
  const auto requested = safeMCPMetadataValue(payload.requestedScope);
  const auto effective = safeMCPMetadataValue(payload.effectiveScope);
  const auto reason = safeMCPMetadataValue(payload.autoRouteReason);
  const auto fallback = safeMCPMetadataValue(payload.fallbackReason);
  // A missing score is not weak.
  const bool weak = topRelevanceScore && *topRelevanceScore < 0.5;

  std::int64_t hints = 0;
  if (requested == "auto" && effective == "summary" &&
      (reason == "short_exact_query" || reason == "quoted_exact") && payload.totalItems <= 2) {
    ++hints;
  }
  if (requested == "auto" && effective == "semantic" && !fallback && weak) ++hints;
  if (payload.totalItems > 50) ++hints;
  if (fallback) ++hints;
  // Counted again for an automatically routed search: both pieces of advice apply.
  if (effective == "semantic" && !fallback && weak) ++hints;
  const auto itemCount = static_cast<std::int64_t>(items.size());
  // Half the items, rounded up, need a summary: of 5 items 3 do, so 2 summaries add a hint and 3
  // add none.
  if (payload.pageSize > 0 && itemCount > 0 && summaryCount < (itemCount + 1) / 2) ++hints;
  return hints;
}

// Upper bounds are inclusive: 50 is "11_50" and 51 is "51_200". A negative count falls in "0".
std::string WebRouteRules::totalItemsBucket(std::int64_t count) {
  if (count <= 0) return "0";
  if (count <= 10) return "1_10";
  if (count <= 50) return "11_50";
  if (count <= 200) return "51_200";
  if (count <= 1000) return "201_1000";
  return "1001_plus";
}

// Lower bounds are inclusive, and the names cut the upper ones to two digits: 0.7 is "070_084",
// while 0.695 is still "050_069".
std::string WebRouteRules::relevanceScoreBucket(std::optional<double> score) {
  if (!score) return "none";
  // A score that is not a number fails every comparison and lands in the top bucket.
  if (*score < 0.5) return "lt_050";
  if (*score < 0.7) return "050_069";
  if (*score < 0.85) return "070_084";
  return "085_plus";
}

}  // namespace quorvel
