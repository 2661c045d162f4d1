// The analytics service hands the opt-out the settings hold to the telemetry client.
#include "analytics/AnalyticsService.h"

#include <gtest/gtest.h>

#include <vector>

#include "analytics/AnalyticsZuviRezedTelemetryProviding.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Records opt-out calls and ignores the rest. It reports itself as not started, so the test also
// shows that the answer is handed over whether or not the client runs.
struct RecordingTelemetry : AnalyticsZuviRezedTelemetryProviding {
  bool isStarted() const override { return false; }
  asio::awaitable<bool> awaitLaunchTelemetryAvailability() override { co_return false; }
  void setAnalyticsOptedOut(bool optedOut) override { optOuts.push_back(optedOut); }
  void identifyProfile(const nlohmann::json&) override {}
  void trackEvent(std::string_view, const nlohmann::json&) override {}
  void incrementProfileCounter(std::string_view, std::int64_t) override {}
  std::vector<bool> optOuts;
};

TEST(AnalyticsServiceOptOutTest, TheStoredAnswerReachesTheTelemetryClientAndNoAnswerChangesNothing) {
  TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  RecordingTelemetry telemetry;
  // The service gets plain pointers, so the settings and the client are declared before it and
  // outlive it.
  AnalyticsService service(&defaults, &telemetry);

  // With no stored answer the client is not called at all: a missing answer is not treated as
  // false.
  service.syncOptOutPreferenceFromDefaults();
  EXPECT_TRUE(telemetry.optOuts.empty());

  defaults.setBool(AnalyticsService::kOptedOutKey, true);
  service.syncOptOutPreferenceFromDefaults();
  defaults.setBool(AnalyticsService::kOptedOutKey, false);
  service.syncOptOutPreferenceFromDefaults();
  // Each sync hands over the value stored at that moment, in call order.
  EXPECT_EQ(telemetry.optOuts, (std::vector<bool>{true, false}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
