// The program's local usage counters, kept in the settings store under keys that begin
// "analytics_". They survive restarts, are never reset or lowered and are counted whether or not the
// user has opted out of usage analytics. Static operations, callable from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

class AnalyticsCounters {
 public:
  AnalyticsCounters() = delete;

  // One committed search: adds 1 to "analytics_search_count_" followed by the scope's raw value
  // ("semantic", "titles", "tags", "full" or "deep"). The scope travels as its raw text because the
  // search library, which owns the scope type, reports to this one.
  static void incrementSearchCount(std::string_view scopeRawValue, platform::UserDefaults& defaults);

  // Items the user selected in the timeline: adds the amount to "analytics_items_selected_total";
  // an amount of 0 or less leaves the counter as it is.
  static void incrementItemsSelected(std::int64_t by, platform::UserDefaults& defaults);

  // Help usage, each +1: "analytics_help_homepage_opened_total",
  // "analytics_help_documentation_opened_total", "analytics_help_knowledgebase_chat_started_total",
  // "analytics_help_walkthrough_started_total" and "analytics_help_accessed_total" (every help
  // access, whatever the entry point).
  static void incrementHelpHomepageOpened(platform::UserDefaults& defaults);
  static void incrementHelpDocumentationOpened(platform::UserDefaults& defaults);
  static void incrementHelpKnowledgebaseChatStarted(platform::UserDefaults& defaults);
  static void incrementHelpWalkthroughStarted(platform::UserDefaults& defaults);
  static void incrementHelpAccessed(platform::UserDefaults& defaults);

  // Requests of the MCP connector to the loopback API, each +1: "analytics_mcp_requests_total" and,
  // for an answer of status 400 or above, "analytics_mcp_errors_total".
  static void recordMCPRequest(platform::UserDefaults& defaults);
  static void recordMCPError(platform::UserDefaults& defaults);
  // One MCP search: +1 to "analytics_mcp_searches_total", then, by the trimmed, lower-cased scope,
  // +1 to "analytics_mcp_searches_semantic_total" ("semantic") or to
  // "analytics_mcp_searches_summary_total" ("summary", "full"), in a second lock section.
  static void recordMCPSearch(std::optional<std::string_view> effectiveScope,
                              platform::UserDefaults& defaults);
  // An MCP item request that follows a search: +1 to "analytics_mcp_search_followups_total", then
  // +1 to the total of the rank bucket "1", "2_3" or "4_10" (compared exactly), in a second lock
  // section.
  static void recordMCPSearchFollowup(std::optional<std::string_view> rankBucket,
                                      platform::UserDefaults& defaults);

  // ---- Chat scopes -----------------------------------------------------------------------------
  // What a counted chat was about.
  enum class ChatScope { item, selection, all, kb, tag, search, timePeriod };
  // "item", "selection", "all", "kb", "tag", "search", "time_period".
  static constexpr std::string_view rawValue(ChatScope scope) {
    switch (scope) {
      case ChatScope::item:
        return "item";
      case ChatScope::selection:
        return "selection";
      case ChatScope::all:
        return "all";
      case ChatScope::kb:
        return "kb";
      case ChatScope::tag:
        return "tag";
      case ChatScope::search:
        return "search";
      case ChatScope::timePeriod:
        return "time_period";
    }
    return "all";
  }

  // Requests of the browser interface, each +1: "analytics_web_access_tailscale_requests_total"
  // for the mode "tailscale", else "analytics_web_access_local_requests_total"; and
  // "analytics_web_access_auth_failures_total" for one refused with 401, 403 or 429.
  static void recordWebAccessRequest(std::string_view mode, platform::UserDefaults& defaults);
  static void recordWebAccessAuthFailure(platform::UserDefaults& defaults);

 private:
  // Every read-modify-write of a counter holds this one process-wide lock, so increments from
  // different threads never lose an update. Not re-entrant.
  static std::mutex& countersLock();
  // Takes the lock; adds the amount to the integer counter (absent reads 0) when it is above 0.
  static void incrementInt(platform::UserDefaults& defaults, std::string_view key, std::int64_t amount);
  // The same for a caller that already holds the lock.
  static void incrementIntWithoutLock(platform::UserDefaults& defaults, std::string_view key,
                                      std::int64_t amount);
};

}  // namespace quorvel
