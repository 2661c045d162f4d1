/*
 * Keeps running usage totals as single keys in the user defaults and reads them back together as a
 * Snapshot. The increment and record calls end in one of two lock-free helpers that add a positive
 * amount and stop at the top of the 64-bit range. One process-wide mutex covers each
 * read-add-write and the whole snapshot, so code that already holds it must use the WithoutLock
 * helpers. The total of help accesses is seeded once from older per-action counters, by whichever
 * of recordLaunch and snapshot runs first.
 */
#include "analytics/AnalyticsCounters.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include <unicode/calendar.h>
#include <nlohmann/json.hpp>

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Completed with a scope's raw value by the increment and by the snapshot; both must build the
// same key, or the count reads as if it were never made.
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

constexpr std::string_view kLaunchesTotal = "analytics_launches_total";
constexpr std::string_view kFirstLaunchDate = "analytics_first_launch_date";
// Marks that the one-time seeding of the help total has run; clearing it would let the seeding
// compare and raise the total again.
constexpr std::string_view kHelpAccessedSeeded = "analytics_help_accessed_seeded_v1";

constexpr std::string_view kChatStartedPrefix = "analytics_chat_started_scope_";
constexpr std::string_view kChatCompletedPrefix = "analytics_chat_completed_scope_";
constexpr std::string_view kChatContinuedPrefix = "analytics_chat_continued_scope_";
constexpr std::string_view kChatTurnsPrefix = "analytics_chat_turns_scope_";
constexpr std::string_view kChatDurationMSPrefix = "analytics_chat_duration_ms_scope_";
constexpr std::string_view kChatCostMicrosPrefix = "analytics_chat_cost_micros_scope_";

std::string analyticsScopedKey(std::string_view prefix, std::string_view rawValue) {
  std::string key(prefix);
  key += rawValue;
  return key;
}

// Adds without wrapping: INT64_MAX - 2 plus 5 gives INT64_MAX. Overflow needs both operands to
// have the same sign, so the sign of amount alone tells which end was passed.
std::int64_t analyticsSaturatedSum(std::int64_t value, std::int64_t amount) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(value, amount, &sum)) sum = amount > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

// The scope goes into the key unchecked, but the snapshot reads back only the scopes listed in
// kSearchScopes.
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

// The four help counters above do not raise this total; it grows here, apart from the one-time
// seeding.
void AnalyticsCounters::incrementHelpAccessed(platform::UserDefaults& defaults) {
  incrementInt(defaults, kHelpAccessedTotal, 1);
}

void AnalyticsCounters::recordMCPRequest(platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPRequestsTotal, 1);
}

void AnalyticsCounters::recordMCPError(platform::UserDefaults& defaults) {
  incrementInt(defaults, kMCPErrorsTotal, 1);
}

// The overall total rises for every search, so it can exceed the semantic and summary totals
// together. The scope is trimmed and lowercased before it is compared: " Semantic " counts as
// semantic, "full" counts with summary, and a missing or different scope moves only the overall
// total.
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

// Buckets are compared exactly, as text: "2_3" raises the overall total and the total for ranks 2
// to 3, while "2" or no bucket raises only the overall total.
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
  // Every mode other than exactly "tailscale" is counted as local.
  incrementInt(defaults, mode == "tailscale" ? kWebAccessTailscaleRequestsTotal : kWebAccessLocalRequestsTotal, 1);
}

void AnalyticsCounters::recordWebAccessAuthFailure(platform::UserDefaults& defaults) {
  incrementInt(defaults, kWebAccessAuthFailuresTotal, 1);
}

std::mutex& AnalyticsCounters::countersLock() {
  // Allocated once and never deleted, so counters can still be recorded while other static objects
  // are being destroyed at exit.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Takes the lock around the whole read, add and write, so two threads adding at once do not lose a
// count. The mutex is not recursive: calling this with the lock held would hang or worse.
void AnalyticsCounters::incrementInt(platform::UserDefaults& defaults, std::string_view key,
                                     std::int64_t amount) {
  std::lock_guard<std::mutex> guard(countersLock());
  incrementIntWithoutLock(defaults, key, amount);
}

void AnalyticsCounters::incrementIntWithoutLock(platform::UserDefaults& defaults, std::string_view key,
                                                std::int64_t amount) {
  // Zero and negative amounts write nothing, so a counter never goes down and no key is created
  // for an empty addition.
  if (amount <= 0) return;
  // A hand-edited settings file may hold a value near the top of the range; the sum stops there
  // instead of overflowing.
  defaults.setCounter(key, analyticsSaturatedSum(defaults.integer(key), amount));
}

// Finds the scope whose raw value equals the text exactly, with no trimming or change of case;
// other text gives no scope.
std::optional<AnalyticsCounters::ChatScope> AnalyticsCounters::chatScope(std::string_view rawValue) {
  for (const ChatScope scope : kChatScopes) {
    if (AnalyticsCounters::rawValue(scope) == rawValue) return scope;
  }
  return std::nullopt;
}

void AnalyticsCounters::recordLaunch(platform::UserDefaults& defaults, Date now) {
  // Held across the seeding, the count and the date check, so two launches recorded at once cannot
  // both find the date missing.
  std::lock_guard<std::mutex> guard(countersLock());
  seedHelpAccessedTotalIfNeeded(defaults);
  incrementIntWithoutLock(defaults, kLaunchesTotal, 1);
  // Whatever the key holds, even something that is no date, stays: the first launch is set once.
  if (!defaults.contains(kFirstLaunchDate)) defaults.setDate(kFirstLaunchDate, now);
}

void AnalyticsCounters::incrementChatStarted(ChatScope scope, platform::UserDefaults& defaults) {
  incrementInt(defaults, analyticsScopedKey(kChatStartedPrefix, rawValue(scope)), 1);
}

// Shares the keys for turns, duration and cost with recordChatContinued; only the count key
// differs. A chat completed with 3 turns and then continued with 2 more leaves one completed, one
// continued and 5 turns.
void AnalyticsCounters::recordChatCompleted(ChatScope scope, std::int64_t turns, std::int64_t durationMS,
                                            std::int64_t costMicros, platform::UserDefaults& defaults) {
  recordChatResult(kChatCompletedPrefix, scope, turns, durationMS, costMicros, defaults);
}

// Takes the turns added by the continuation, not the chat's running total, since the earlier turns
// are already in the shared sum.
void AnalyticsCounters::recordChatContinued(ChatScope scope, std::int64_t addedTurns, std::int64_t durationMS,
                                            std::int64_t costMicros, platform::UserDefaults& defaults) {
  recordChatResult(kChatContinuedPrefix, scope, addedTurns, durationMS, costMicros, defaults);
}

void AnalyticsCounters::recordChatResult(std::string_view countPrefix, ChatScope scope, std::int64_t turns,
                                         std::int64_t durationMS, std::int64_t costMicros,
                                         platform::UserDefaults& defaults) {
  const std::string_view raw = rawValue(scope);
  // One lock spans the four additions, so a snapshot never sees a chat counted without its turns,
  // duration and cost.
  std::lock_guard<std::mutex> guard(countersLock());
  incrementIntWithoutLock(defaults, analyticsScopedKey(countPrefix, raw), 1);
  incrementIntWithoutLock(defaults, analyticsScopedKey(kChatTurnsPrefix, raw), turns);
  incrementInt64WithoutLock(defaults, analyticsScopedKey(kChatDurationMSPrefix, raw), durationMS);
  incrementInt64WithoutLock(defaults, analyticsScopedKey(kChatCostMicrosPrefix, raw), costMicros);
}

// Reads the stored value as JSON and accepts a whole number or a float, which is cut toward zero:
// 12.9 reads as 12. A missing key or any other kind of value reads as 0.
std::int64_t AnalyticsCounters::int64(const platform::UserDefaults& defaults, std::string_view key) {
  const std::optional<nlohmann::json> value = defaults.object(key);
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Casting a double outside the 64-bit range is undefined. The bound sits a little inside that
    // range, which ends near 9.223e18, and values at or past it read as 0.
    if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(number));
  }
  return 0;
}

// Differs from incrementIntWithoutLock in reading the old value through int64, which the snapshot
// also uses for the duration and cost keys. The caller holds the lock here too.
void AnalyticsCounters::incrementInt64WithoutLock(platform::UserDefaults& defaults, std::string_view key,
                                                  std::int64_t amount) {
  if (amount <= 0) return;
  defaults.setCounter(key, analyticsSaturatedSum(int64(defaults, key), amount));
}

// Brings the help total up to at least the sum of the four per-action counters, and runs once per
// settings store. With counters 3, 2, 1 and 0, a stored total of 4 becomes 6, while a stored total
// of 8 stays. The caller must hold the lock, since this reads and writes several keys.
void AnalyticsCounters::seedHelpAccessedTotalIfNeeded(platform::UserDefaults& defaults) {
  if (defaults.boolean(kHelpAccessedSeeded)) return;
  std::int64_t sum = 0;
  for (const std::string_view key : {kHelpHomepageOpenedTotal, kHelpDocumentationOpenedTotal,
                                     kHelpKnowledgebaseChatStartedTotal, kHelpWalkthroughStartedTotal}) {
    sum = analyticsSaturatedSum(sum, defaults.integer(key));
  }
  if (sum > defaults.integer(kHelpAccessedTotal)) defaults.setInteger(kHelpAccessedTotal, sum);
  // Set last and even when the total was left alone, so later calls return at the first line.
  defaults.setBool(kHelpAccessedSeeded, true);
}

// Counts local calendar days, not spans of 24 hours: a first launch at 23:50 and a call at 00:10
// the next day give 1. An unknown first launch or a failure in the calendar gives 0.
std::int64_t AnalyticsCounters::daysSinceFirstLaunch(std::optional<Date> firstLaunch, Date now,
                                                     const icu::Calendar& calendar) {
  if (!firstLaunch) return 0;
  // Works on a copy, because setting the time and taking the difference both change the calendar,
  // and the caller's is const.
  const std::unique_ptr<icu::Calendar> days(calendar.clone());
  if (!days) return 0;
  const Date firstDay = startOfLocalDay(*days, *firstLaunch);
  const Date today = startOfLocalDay(*days, now);
  // Covers the same day and also a clock set back to before the first launch.
  if (today <= firstDay) return 0;
  UErrorCode status = U_ZERO_ERROR;
  days->setTime(
      static_cast<UDate>(
          std::chrono::duration_cast<std::chrono::milliseconds>(firstDay.time_since_epoch()).count()),
      status);
  const UDate target = static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(today.time_since_epoch()).count());
  // Stepping by calendar date from midnight to midnight keeps a 23-hour or 25-hour day at daylight
  // saving changes counted as one day.
  const std::int32_t count = days->fieldDifference(target, UCAL_DATE, status);
  if (U_FAILURE(status) || count < 0) return 0;
  return count;
}

// Can write as well as read, because the seeding may store the help total and its flag; that is
// why the defaults are not const.
AnalyticsCounters::Snapshot AnalyticsCounters::snapshot(platform::UserDefaults& defaults, Date now,
                                                        const icu::Calendar& calendar) {
  std::lock_guard<std::mutex> guard(countersLock());
  // Has to come before the help total is read below, or a first snapshot would report it unseeded.
  seedHelpAccessedTotalIfNeeded(defaults);
  Snapshot result;
  result.launchesTotal = defaults.integer(kLaunchesTotal);
  result.daysSinceFirstLaunch = daysSinceFirstLaunch(defaults.date(kFirstLaunchDate), now, calendar);
  result.itemsSelectedTotal = defaults.integer(kItemsSelectedTotal);
  for (const std::string_view scope : kSearchScopes) {
    result.searchesByScope[std::string(scope)] =
        defaults.integer(analyticsScopedKey(kSearchCountPrefix, scope));
  }
  // Every listed scope gets an entry in each map, including scopes with no recorded chat.
  for (const ChatScope scope : kChatScopes) {
    const std::string_view raw = rawValue(scope);
    result.chatsStartedByScope[scope] = defaults.integer(analyticsScopedKey(kChatStartedPrefix, raw));
    result.chatsCompletedByScope[scope] = defaults.integer(analyticsScopedKey(kChatCompletedPrefix, raw));
    result.chatsContinuedByScope[scope] = defaults.integer(analyticsScopedKey(kChatContinuedPrefix, raw));
    result.chatTurnsByScope[scope] = defaults.integer(analyticsScopedKey(kChatTurnsPrefix, raw));
    // Duration and cost go through int64, the same reading their increments start from, so the
    // snapshot reports the value the next addition will build on.
    result.chatDurationMSByScope[scope] = int64(defaults, analyticsScopedKey(kChatDurationMSPrefix, raw));
    result.chatCostMicrosByScope[scope] = int64(defaults, analyticsScopedKey(kChatCostMicrosPrefix, raw));
  }
  result.helpHomepageOpenedTotal = defaults.integer(kHelpHomepageOpenedTotal);
  result.helpDocumentationOpenedTotal = defaults.integer(kHelpDocumentationOpenedTotal);
  result.helpKnowledgebaseChatStartedTotal = defaults.integer(kHelpKnowledgebaseChatStartedTotal);
  result.helpWalkthroughStartedTotal = defaults.integer(kHelpWalkthroughStartedTotal);
  result.helpAccessedTotal = defaults.integer(kHelpAccessedTotal);
  result.mcpRequestsTotal = defaults.integer(kMCPRequestsTotal);
  result.mcpErrorsTotal = defaults.integer(kMCPErrorsTotal);
  result.mcpSearchesTotal = defaults.integer(kMCPSearchesTotal);
  result.mcpSearchesSemanticTotal = defaults.integer(kMCPSearchesSemanticTotal);
  result.mcpSearchesSummaryTotal = defaults.integer(kMCPSearchesSummaryTotal);
  result.mcpSearchFollowupsTotal = defaults.integer(kMCPSearchFollowupsTotal);
  result.mcpSearchFollowupsRank1Total = defaults.integer(kMCPSearchFollowupsRank1Total);
  result.mcpSearchFollowupsRank23Total = defaults.integer(kMCPSearchFollowupsRank23Total);
  result.mcpSearchFollowupsRank410Total = defaults.integer(kMCPSearchFollowupsRank410Total);
  result.webAccessLocalRequestsTotal = defaults.integer(kWebAccessLocalRequestsTotal);
  result.webAccessTailscaleRequestsTotal = defaults.integer(kWebAccessTailscaleRequestsTotal);
  result.webAccessAuthFailuresTotal = defaults.integer(kWebAccessAuthFailuresTotal);
  return result;
}

}  // namespace quorvel
