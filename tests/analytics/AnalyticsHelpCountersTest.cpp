// The local help counters and the knowledge-base chat's analytics.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

TEST(AnalyticsHelpCountersTest, EachHelpCounterAddsOneToItsOwnKey) {
  struct Case {
    std::function<void(platform::UserDefaults&)> increment;
    const char* key;
  };
  const Case cases[] = {
      {AnalyticsCounters::incrementHelpHomepageOpened, "analytics_help_homepage_opened_total"},
      {AnalyticsCounters::incrementHelpDocumentationOpened, "analytics_help_documentation_opened_total"},
      {AnalyticsCounters::incrementHelpKnowledgebaseChatStarted,
       "analytics_help_knowledgebase_chat_started_total"},
      {AnalyticsCounters::incrementHelpAccessed, "analytics_help_accessed_total"},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.key);
    // A new directory for each case gives it a settings file without the keys of earlier cases;
    // with a shared one, the absence checks below would find counters already written.
    TempDir dir;
    platform::UserDefaults defaults(dir / "settings.json");
    // Starting at 4 tells adding from overwriting: an increment gives 5, while a plain write of
    // one would give 1.
    defaults.setInteger(expected.key, 4);
    expected.increment(defaults);
    EXPECT_EQ(defaults.integer(expected.key), 5);
    // The others stay untouched.
    for (const Case& other : cases) {
      // This compares pointers, not text. It works because both sides come from the same array, so
      // only the case's own entry compares equal.
      if (other.key != expected.key) {
        EXPECT_FALSE(defaults.contains(other.key)) << other.key;
      }
    }
  }
}

// One call raises two keys, the chat's own and the general help access, so two calls leave 2 under
// each. The homepage key must be absent altogether, not merely zero.
TEST(AnalyticsHelpCountersTest, KnowledgebaseHelpStartedCountsTheChatAndOneHelpAccess) {
  TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  AnalyticsService service(&defaults);
  service.trackKnowledgebaseHelpStarted("help_menu_kb_chat");
  service.trackKnowledgebaseHelpStarted("help_menu_kb_chat");
  EXPECT_EQ(defaults.integer("analytics_help_knowledgebase_chat_started_total"), 2);
  EXPECT_EQ(defaults.integer("analytics_help_accessed_total"), 2);
  EXPECT_FALSE(defaults.contains("analytics_help_homepage_opened_total"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
