// The program's local usage counters, kept in the settings store under keys that begin
// "analytics_". They survive restarts, are never reset or lowered and are counted whether or not the
// user has opted out of usage analytics. Static operations, callable from any thread. A count goes
// to the settings file by the store's counter write (UserDefaults::setCounter): at most once in
// its delay however many requests count, and at quit; a crash may lose the last counts, never the
// file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/calendar.h>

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

  // ---- Launches, chats and the snapshot ----------------------------------------------------------
  using Date = std::chrono::system_clock::time_point;

  // Every chat scope, in their listed order.
  static constexpr std::array<ChatScope, 7> kChatScopes = {
      ChatScope::item, ChatScope::selection, ChatScope::all,       ChatScope::kb,
      ChatScope::tag,  ChatScope::search,    ChatScope::timePeriod};
  // The raw values of the search scopes, in their listed order.
  static constexpr std::array<std::string_view, 5> kSearchScopes = {"semantic", "titles", "tags", "full",
                                                                    "deep"};

  // The scope whose raw value is exactly the text ("time_period", never "timePeriod").
  static std::optional<ChatScope> chatScope(std::string_view rawValue);

  // One launch: the help total is seeded when it never was, "analytics_launches_total" +1, and
  // "analytics_first_launch_date" set to now when the key holds nothing at all.
  static void recordLaunch(platform::UserDefaults& defaults, Date now);

  // +1 to "analytics_chat_started_scope_<scope>".
  static void incrementChatStarted(ChatScope scope, platform::UserDefaults& defaults);
  // +1 to the completed (continued) count of the scope, and the turns, the milliseconds and the
  // micro-dollars above 0 onto the scope's sums, all in one lock section.
  static void recordChatCompleted(ChatScope scope, std::int64_t turns, std::int64_t durationMS,
                                  std::int64_t costMicros, platform::UserDefaults& defaults);
  static void recordChatContinued(ChatScope scope, std::int64_t addedTurns, std::int64_t durationMS,
                                  std::int64_t costMicros, platform::UserDefaults& defaults);

  // Every counter as read at one moment; every scope has an entry in each map.
  struct Snapshot {
    std::int64_t launchesTotal = 0;
    std::int64_t daysSinceFirstLaunch = 0;
    std::int64_t itemsSelectedTotal = 0;
    // Keyed by the search scope's raw value.
    std::map<std::string, std::int64_t, std::less<>> searchesByScope;
    std::map<ChatScope, std::int64_t> chatsStartedByScope;
    std::map<ChatScope, std::int64_t> chatsCompletedByScope;
    std::map<ChatScope, std::int64_t> chatsContinuedByScope;
    std::map<ChatScope, std::int64_t> chatTurnsByScope;
    std::map<ChatScope, std::int64_t> chatDurationMSByScope;
    std::map<ChatScope, std::int64_t> chatCostMicrosByScope;
    std::int64_t helpHomepageOpenedTotal = 0;
    std::int64_t helpDocumentationOpenedTotal = 0;
    std::int64_t helpKnowledgebaseChatStartedTotal = 0;
    std::int64_t helpWalkthroughStartedTotal = 0;
    std::int64_t helpAccessedTotal = 0;
    std::int64_t mcpRequestsTotal = 0;
    std::int64_t mcpErrorsTotal = 0;
    std::int64_t mcpSearchesTotal = 0;
    std::int64_t mcpSearchesSemanticTotal = 0;
    std::int64_t mcpSearchesSummaryTotal = 0;
    std::int64_t mcpSearchFollowupsTotal = 0;
    std::int64_t mcpSearchFollowupsRank1Total = 0;
    std::int64_t mcpSearchFollowupsRank23Total = 0;
    std::int64_t mcpSearchFollowupsRank410Total = 0;
    std::int64_t webAccessLocalRequestsTotal = 0;
    std::int64_t webAccessTailscaleRequestsTotal = 0;
    std::int64_t webAccessAuthFailuresTotal = 0;
  };
  // Seeds the help total when it never was, then reads everything under the lock. The days since
  // the first launch are counted between the starts of the two days in the calendar, so they
  // change at midnight; a date later than now gives 0.
  static Snapshot snapshot(platform::UserDefaults& defaults, Date now, const icu::Calendar& calendar);

 private:
  // The 64-bit number counters: a stored number, anything else reads 0.
  static std::int64_t int64(const platform::UserDefaults& defaults, std::string_view key);
  // The caller holds the lock; an amount of 0 or less changes nothing.
  static void incrementInt64WithoutLock(platform::UserDefaults& defaults, std::string_view key,
                                        std::int64_t amount);
  static void seedHelpAccessedTotalIfNeeded(platform::UserDefaults& defaults);
  static std::int64_t daysSinceFirstLaunch(std::optional<Date> firstLaunch, Date now,
                                           const icu::Calendar& calendar);
  static void recordChatResult(std::string_view countPrefix, ChatScope scope, std::int64_t turns,
                               std::int64_t durationMS, std::int64_t costMicros,
                               platform::UserDefaults& defaults);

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
