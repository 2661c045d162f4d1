/*
 * Calls the connector's counter functions on a real settings file and reads the stored totals back
 * by key. The fixture gives each test its own temporary file, so counting starts with no stored
 * keys. A search or followup raises its overall total even when its scope or rank is missing.
 */
#include "analytics/AnalyticsCounters.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

class AnalyticsMCPCountersTest : public ::testing::Test {
 protected:
  std::int64_t count(std::string_view key) { return defaults_.integer(key); }

  TempDir dir_;
  // Has to stay below the directory member: members are built in declaration order, and this
  // initializer already uses the path.
  platform::UserDefaults defaults_{dir_ / "settings.json"};
};

TEST_F(AnalyticsMCPCountersTest, RequestsAndErrorsEachAddOne) {
  AnalyticsCounters::recordMCPRequest(defaults_);
  AnalyticsCounters::recordMCPRequest(defaults_);
  AnalyticsCounters::recordMCPError(defaults_);
  EXPECT_EQ(count("analytics_mcp_requests_total"), 2);
  EXPECT_EQ(count("analytics_mcp_errors_total"), 1);
}

TEST_F(AnalyticsMCPCountersTest, SearchesCountTheirCleanedScope) {
  AnalyticsCounters::recordMCPSearch(" FULL\n", defaults_);
  AnalyticsCounters::recordMCPSearch("summary", defaults_);
  // Counts as semantic despite the capital letter, because the scope is cleaned before it is
  // compared.
  AnalyticsCounters::recordMCPSearch("Semantic", defaults_);
  AnalyticsCounters::recordMCPSearch("titles", defaults_);
  AnalyticsCounters::recordMCPSearch(std::nullopt, defaults_);
  EXPECT_EQ(count("analytics_mcp_searches_total"), 5);
  EXPECT_EQ(count("analytics_mcp_searches_summary_total"), 2);
  EXPECT_EQ(count("analytics_mcp_searches_semantic_total"), 1);
}

TEST_F(AnalyticsMCPCountersTest, FollowupsCountTheirRankBucketComparedExactly) {
  AnalyticsCounters::recordMCPSearchFollowup("2_3", defaults_);
  // The leading space keeps this out of the rank 1 bucket, which ends at 1 from the next call
  // alone, yet it is part of the total of 5.
  AnalyticsCounters::recordMCPSearchFollowup(" 1", defaults_);
  AnalyticsCounters::recordMCPSearchFollowup("1", defaults_);
  AnalyticsCounters::recordMCPSearchFollowup("4_10", defaults_);
  AnalyticsCounters::recordMCPSearchFollowup(std::nullopt, defaults_);
  EXPECT_EQ(count("analytics_mcp_search_followups_total"), 5);
  EXPECT_EQ(count("analytics_mcp_search_followups_rank_1_total"), 1);
  EXPECT_EQ(count("analytics_mcp_search_followups_rank_2_3_total"), 1);
  EXPECT_EQ(count("analytics_mcp_search_followups_rank_4_10_total"), 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
