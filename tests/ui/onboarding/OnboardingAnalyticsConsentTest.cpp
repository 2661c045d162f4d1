// The first-run analytics question end to end: the settings page's checkbox and Next, the real
// analytics service handing the answer to the real telemetry client, and a collector on 127.0.0.1.
#include "ui/onboarding/OnboardingSettingsPage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/AnalyticsService.h"
#include "analytics/TelemetryCollector.h"
#include "analytics/ZuviRezedProfileIdentifier.h"
#include "analytics/ZuviRezedTelemetryService.h"
#include "core/shell/BuildInfo.h"
#include "platform/HttpClient.h"
#include "ui/onboarding/OnboardingTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The fixture points a telemetry service at the collector's address and puts it behind the
// settings page model, so whatever is sent can be counted and read back. Toggling the box does not
// start the client; the answer takes effect when next() applies the selections. settle() follows
// each step, so that work queued by it has its chance to run before a test looks at the collector.
class OnboardingAnalyticsConsentTest : public ::testing::Test, protected testing_support::OnboardingWorld {
 protected:
  OnboardingAnalyticsConsentTest()
      : build({{std::string(BuildInfo::kAnalyticsClientIdKey), "cid"},
               {std::string(BuildInfo::kAnalyticsClientSecretKey), "csecret"},
               {std::string(BuildInfo::kAnalyticsBaseUrlKey), collector.baseURL()},
               {std::string(BuildInfo::kVersionKey), "1.4"},
               {std::string(BuildInfo::kBuildKey), "212"}}) {
    ZuviRezedTelemetryService::Options options;
    options.defaults = &db.defaults();
    // Reads build through the fixture when it is called, so the service must not ask for its
    // endpoint after the fixture is gone.
    options.configurationProvider = [this] {
      return BackendServicesConfig::resolvedAnalyticsEndpoint(build);
    };
    options.profileIdentifier = std::make_shared<LiveZuviRezedProfileIdentifier>(http);
    options.analyticsClient = std::make_shared<AnalyticsClient>(http, manual.executor());
    options.executor = manual.executor();
    options.versionInfo = AppVersionInfo(build);
    options.buildConfiguration = "release";
    telemetry = std::make_shared<ZuviRezedTelemetryService>(std::move(options));
    // Takes a plain pointer, so telemetry has to exist first and live longer. The page model
    // reaches this service through services.analytics, which is set before a test creates a model.
    liveAnalytics = std::make_unique<AnalyticsService>(&db.defaults(), telemetry.get());
    services.analytics = liveAnalytics.get();
    // The program starts the client at launch, before onboarding asks.
    telemetry->startIfConfigured("id-1");
    settle();
  }

  // A track message is listed with its event name, as in "track:app_launched"; others by type
  // alone. A missing type gives an empty string, and each body has to be a JSON object for value()
  // to work.
  std::vector<std::string> types() const {
    std::vector<std::string> names;
    for (const nlohmann::json& body : collector.bodies()) {
      std::string type = body.value("type", "");
      if (type == "track") type += ":" + body.value("payload", nlohmann::json::object()).value("name", "");
      names.push_back(type);
    }
    return names;
  }
  bool next(OnboardingSettingsPageModel& model) {
    const bool applied = await(model.applySelections(std::nullopt));
    settle();
    return applied;
  }

  // The order matters: build takes its base URL from the collector during construction, and
  // liveAnalytics, declared last, is destroyed before the telemetry it points to.
  testing_support::TelemetryCollector collector;
  platform::HttpClient http;
  BuildInfo build;
  std::shared_ptr<ZuviRezedTelemetryService> telemetry;
  std::unique_ptr<AnalyticsService> liveAnalytics;
};

TEST_F(OnboardingAnalyticsConsentTest, NothingIsSentBeforeTheStepIsLeftWithTheBoxOn) {
  auto model = OnboardingSettingsPageModel::create(services);
  ASSERT_TRUE(model->analyticsEnabled());
  EXPECT_EQ(collector.count(), 0u);
  model->toggleAnalytics(false);
  settle();
  model->toggleAnalytics(true);
  settle();
  EXPECT_EQ(collector.count(), 0u);
  EXPECT_FALSE(telemetry->isStarted());

  ASSERT_TRUE(next(*model));
  ASSERT_TRUE(collector.driveUntilCount(manual, 2));
  // Reaching two messages does not rule out a third, so remaining work gets its turn before the
  // exact list is compared.
  settle();
  EXPECT_EQ(types(), (std::vector<std::string>{"identify", "track:app_launched"}));
}

TEST_F(OnboardingAnalyticsConsentTest, LeavingTheStepWithTheBoxOffSendsNothing) {
  auto model = OnboardingSettingsPageModel::create(services);
  model->toggleAnalytics(false);
  settle();
  ASSERT_TRUE(next(*model));
  // The refusal is stored as well as obeyed: the opt-out key is set, and the client stays stopped.
  EXPECT_TRUE(db.defaults().boolean(AnalyticsConsent::kOptedOutKey));
  EXPECT_FALSE(telemetry->isStarted());
  EXPECT_EQ(collector.count(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
