#include "analytics/AnalyticsCounters.h"

#include <cstdint>
#include <string>

#include "core/IcuText.h"
#include "core/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kSearchCountPrefix = "analytics_search_count_";
constexpr std::string_view kItemsSelectedTotal = "analytics_items_selected_total";
constexpr std::string_view kHelpHomepageOpenedTotal = "analytics_help_homepage_opened_total";
constexpr std::string_view kHelpDocumentationOpenedTotal = "analytics_help_documentation_opened_total";
constexpr std::string_view kHelpKnowledgebaseChatStartedTotal =
    "analytics_help_knowledgebase_chat_started_total";
constexpr std::string_view kHelpWalkthroughStartedTotal = "analytics_help_walkthrough_started_total";
constexpr std::string_view kHelpAccessedTotal = "analytics_help_accessed_total";

constexpr std::string_view kWebAccessLocalRequestsTotal = "analytics_web_access_local_requests_total";
constexpr std::string_view kWebAccessTailscaleRequestsTotal = "analytics_web_access_tailscale_requests_total";
constexpr std::string_view kWebAccessAuthFailuresTotal = "analytics_web_access_auth_failures_total";

constexpr std::string_view kMCPRequestsTotal = "analytics_mcp_requests_total";
constexpr std::string_view kMCPErrorsTotal = "analytics_mcp_errors_total";
constexpr std::string_view kMCPSearchesTotal = "analytics_mcp_searches_total";
constexpr std::string_view kMCPSearchesSemanticTotal = "analytics_mcp_searches_semantic_total";
constexpr std::string_view kMCPSearchesSummaryTotal = "analytics_mcp_searches_summary_total";
constexpr std::string_view kMCPSearchFollowupsTotal = "analytics_mcp_search_followups_total";
constexpr std::string_view kMCPSearchFollowupsRank1Total = "analytics_mcp_search_followups_rank_1_total";
constexpr std::string_view kMCPSearchFollowupsRank23Total = "analytics_mcp_search_followups_rank_2_3_total";
constexpr std::string_view kMCPSearchFollowupsRank410Total = "analytics_mcp_search_followups_rank_4_10_total";

}  // namespace

void AnalyticsCounters::incrementSearchCount(std::string_view scopeRawValue,
                                             platform::UserDefaults& defaults) {
  incrementInt(defaults, std::string(kSearchCountPrefix) + std::string(scopeRawValue), 1);
}

void AnalyticsCounters::incrementItemsSelected(std::int64_t by, platform::UserDefaults& defaults) {
  incrementInt(defaults, kItemsSelectedTotal, by);
}

void AnalyticsCounters::incrementHelpHomepageOpened(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpHomepageOpenedTotal, 1);
}

void AnalyticsCounters::incrementHelpDocumentationOpened(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpDocumentationOpenedTotal, 1);
}

void AnalyticsCounters::incrementHelpKnowledgebaseChatStarted(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpKnowledgebaseChatStartedTotal, 1);
}

void AnalyticsCounters::incrementHelpWalkthroughStarted(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpWalkthroughStartedTotal, 1);
}

void AnalyticsCounters::incrementHelpAccessed(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpAccessedTotal, 1);
}

void AnalyticsCounters::recordMCPRequest(platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPRequestsTotal, 1);
}

void AnalyticsCounters::recordMCPError(platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPErrorsTotal, 1);
}

void AnalyticsCounters::recordMCPSearch(std::optional<std::string_view> effectiveScope,
                                        platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPSearchesTotal, 1);
  if (!effectiveScope) return;
  const std::string scope = unicodeLowercased(trimWhitespaceAndNewlines(*effectiveScope));
  if (scope == "semantic") {
    incrementInt(defaults, kMCPSearchesSemanticTotal, 1);
  } else if (scope == "summary" || scope == "full") {
    incrementInt(defaults, kMCPSearchesSummaryTotal, 1);
  }
}

void AnalyticsCounters::recordMCPSearchFollowup(std::optional<std::string_view> rankBucket,
                                                platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPSearchFollowupsTotal, 1);
  if (!rankBucket) return;
  if (*rankBucket == "1") {
    incrementInt(defaults, kMCPSearchFollowupsRank1Total, 1);
  } else if (*rankBucket == "2_3") {
    incrementInt(defaults, kMCPSearchFollowupsRank23Total, 1);
  } else if (*rankBucket == "4_10") {
    incrementInt(defaults, kMCPSearchFollowupsRank410Total, 1);
  }
}

void AnalyticsCounters::recordWebAccessRequest(std::string_view mode, platform::UserDefaults& defaults) {
  incrementInt(defaults, mode == "tailscale" ? kWebAccessTailscaleRequestsTotal : kWebAccessLocalRequestsTotal, 1);
}

void AnalyticsCounters::recordWebAccessAuthFailure(platform::UserDefaults& defaults) {
  incrementInt(defaults, kWebAccessAuthFailuresTotal, 1);
}

std::mutex& AnalyticsCounters::countersLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

void AnalyticsCounters::incrementInt(platform::UserDefaults& defaults, std::string_view key,
                                     std::int64_t amount) {
  std::lock_guard<std::mutex> guard(countersLock());
  incrementIntWithoutLock(defaults, key, amount);
}

void AnalyticsCounters::incrementIntWithoutLock(platform::UserDefaults& defaults, std::string_view key,
                                                std::int64_t amount) {
  if (amount <= 0) return;
  // A hand-edited settings file may hold a value near the top of the range; the sum stops there
  // instead of overflowing.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(defaults.integer(key), amount, &sum)) sum = INT64_MAX;
  defaults.setInteger(key, sum);
}

}  // namespace quorvel
