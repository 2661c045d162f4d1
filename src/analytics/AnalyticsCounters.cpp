#include "analytics/AnalyticsCounters.h"

#include <cstdint>
#include <string>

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
