// The analytics service on a manual executor and clock, its settings in a temporary file, and a
// telemetry client that records what it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsConsent.h"
#include "analytics/AnalyticsTestCalendar.h"
#include "analytics/AnalyticsZuviRezedTelemetryProviding.h"
#include "analytics/LiveAnalyticsService.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// Stands in for the telemetry client and keeps what it receives in call order. A test sets the
// flags for started and available separately, because the service consults them at different
// times.
class RecordingTelemetry final : public AnalyticsZuviRezedTelemetryProviding {
 public:
  struct Event {
    std::string name;
    nlohmann::json properties;
  };

  bool isStarted() const override { return started; }
  asio::awaitable<bool> awaitLaunchTelemetryAvailability() override {
    ++availabilityQuestions;
    co_return available;
  }
  void setAnalyticsOptedOut(bool optedOut) override { optOuts.push_back(optedOut); }
  void identifyProfile(const nlohmann::json& properties) override { profiles.push_back(properties); }
  void trackEvent(std::string_view name, const nlohmann::json& properties) override {
    // The name is copied into a string, since the view is only sure to be valid during the call.
    events.push_back({std::string(name), properties});
  }
  void incrementProfileCounter(std::string_view property, std::int64_t by) override {
    increments.emplace_back(std::string(property), by);
  }

  bool started = true;
  bool available = true;
  int availabilityQuestions = 0;
  std::vector<bool> optOuts;
  std::vector<nlohmann::json> profiles;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::int64_t>> increments;
};

class AnalyticsServiceWorld {
 public:
  // The user said yes unless a test says otherwise; the clock starts on 10 March 2025, 09:00 in
  // Zurich.
  AnalyticsServiceWorld() { defaults.setBool(AnalyticsConsent::kOptedOutKey, false); }

  // Built on first use, so a test can prepare settings and flags beforehand. The service points
  // into this object, which must therefore stay in place; later changes to its fields still reach
  // the service.
  LiveAnalyticsService& service() {
    if (!made) {
      LiveAnalyticsService::Options options;
      options.defaults = &defaults;
      options.telemetry = &telemetry;
      options.notificationCenter = &center;
      options.clock = &clock;
      options.executor = manual.executor();
      options.calendar = [] { return zurichCalendar(); };
      options.profileValues = [this](std::chrono::system_clock::time_point now) {
        valuesAskedAt.push_back(now);
        return values;
      };
      options.versionInfo = AppVersionInfo("1.4", "212");
      options.buildConfiguration = "release";
      made = std::make_unique<LiveAnalyticsService>(std::move(options));
    }
    return *made;
  }

  // A provider that counts its reads and answers with `library`.
  AnalyticsService::ProfileSnapshotProvider libraryProvider() {
    // Reads the library field when it is run, so a test can change it between two profiles. The
    // captured pointer lives in the lambda, not in the coroutine, so the provider must be kept
    // until the read has finished.
    return [this]() -> asio::awaitable<AnalyticsProfileSnapshot> {
      ++libraryReads;
      co_return library;
    };
  }

  // Runs queued work without moving time. Call it after posting a notice and before advancing, so
  // that the timer already exists.
  void settle() { manual.runUntilIdle(); }
  void advance(std::chrono::nanoseconds duration) { clock.advance(duration); }
  // Settles before returning, so a test can check the launch profile straight away.
  void launch() {
    service().onAppLaunch(libraryProvider());
    settle();
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : telemetry.events) names.push_back(event.name);
    return names;
  }

  // The order of these members matters: the settings need the directory, and the clock needs the
  // executor.
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual, zurichTime(2025, 3, 10, 9, 0)};
  platform::NotificationCenter center;
  RecordingTelemetry telemetry;
  AnalyticsProfileValues values;
  std::vector<std::chrono::system_clock::time_point> valuesAskedAt;
  AnalyticsProfileSnapshot library;
  int libraryReads = 0;
  // Declared last, so the service is destroyed first, while everything it points to still exists.
  std::unique_ptr<LiveAnalyticsService> made;
};

}  // namespace quorvel::testing_support
