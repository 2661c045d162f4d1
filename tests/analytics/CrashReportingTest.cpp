/*
 * Follows one CrashReporting object from notYetTried to unavailable when it is started without a
 * configuration, capturing the lines it prints. The first start prints one line that gives the
 * reason, and after that the state is final for the object.
 */
#include "analytics/CrashReporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::printedLines;

TEST(CrashReportingTest, WithoutAConfigurationTheFirstStartSaysSoOnceAndLaterCallsDoNothing) {
  CrashReporting reporting;
  EXPECT_EQ(reporting.startupState(), CrashReporting::StartupState::notYetTried);

  const std::vector<std::string> first = printedLines([&] { reporting.startIfPossible(std::nullopt); });
  EXPECT_EQ(first,
            (std::vector<std::string>{
                ".startup - \u2139\uFE0F Crash reporting disabled: crash-report configuration is missing."}));
  EXPECT_EQ(reporting.startupState(), CrashReporting::StartupState::unavailable);

  // Setting a user ID and starting again, with a value or without, must neither print the message
  // a second time nor move the state away from unavailable.
  const std::vector<std::string> later = printedLines([&] {
    reporting.setUserID("9b2f0c8e-0000-4000-8000-000000000000");
    reporting.startIfPossible(std::string("9b2f0c8e-0000-4000-8000-000000000000"));
    reporting.startIfPossible(std::nullopt);
  });
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(reporting.startupState(), CrashReporting::StartupState::unavailable);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
