// The program's usage reporting behind AnalyticsService: an actor on its own serial queue. Every
// call posts one job and returns, so callers never wait; jobs run in arrival order. A job bumps the
// action's local counters, then, only while the user has not opted out and the telemetry client has
// started, sends one event with a small fixed set of properties (and a profile increment for some)
// and asks for a profile snapshot. The profile (library size, source types, settings, every counter,
// the month's online spend) is sent once at launch and again 5 seconds after the last of a burst of
// changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/calendar.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsCounters.h"
#include "analytics/AnalyticsService.h"
#include "core/shell/AppVersionInfo.h"
#include "database/ItemReadRecords.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

// Values of the profile that live above this library (the online spend, the web server's settings);
// the program fills them from ai/ and web/.
struct AnalyticsProfileValues {
  std::int64_t openRouterCostCurrentMonthMicros = 0;
  std::int64_t openRouterCostLastMonthMicros = 0;
  bool webAccessInternalEnabled = false;
  bool webAccessTailscaleEnabled = false;
};

class LiveAnalyticsService final : public AnalyticsService {
 public:
  using Date = std::chrono::system_clock::time_point;
  // Asked on the service's queue each time a profile is built, with the current time.
  using ProfileValuesProvider = std::function<AnalyticsProfileValues(Date now)>;

  static constexpr std::string_view kSourceTypeComponentsKey =
      "analytics_zuvirezed_profile_snapshot_source_type_components";
  // Read when the key above holds no list; never written.
  static constexpr std::string_view kLegacySourceTypeComponentsKey =
      "analytics_profile_snapshot_source_type_components";
  static constexpr std::chrono::nanoseconds kProfileSnapshotDebounce = std::chrono::seconds(5);

  struct Options {
    // The counters and the opt-out: the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    // The shared telemetry service when null.
    AnalyticsZuviRezedTelemetryProviding* telemetry = nullptr;
    // The shared centre when null.
    platform::NotificationCenter* notificationCenter = nullptr;
    // A burst of changes gives one profile this long after the last; 0 sends without waiting.
    std::chrono::nanoseconds profileSnapshotDebounce = kProfileSnapshotDebounce;
    // The system clock when null.
    platform::Clock* clock = nullptr;
    // The service's queue runs here: the shared pool when empty.
    asio::any_io_executor executor;
    // The calendar the days since the first launch are counted in: the user's current one when
    // empty.
    std::function<std::unique_ptr<icu::Calendar>()> calendar;
    // Zeros and false until one is given.
    ProfileValuesProvider profileValues;
    // The program's version and build type when absent.
    std::optional<AppVersionInfo> versionInfo;
    std::optional<std::string> buildConfiguration;
  };

  explicit LiveAnalyticsService(Options options);
  // Cancels a pending snapshot and removes the observers; jobs still queued find nothing to do.
  ~LiveAnalyticsService() override;
  LiveAnalyticsService(const LiveAnalyticsService&) = delete;
  LiveAnalyticsService& operator=(const LiveAnalyticsService&) = delete;

  // The program's service, made on first use and never destroyed.
  static LiveAnalyticsService& shared();

  // Replaces the provider of the values above this library; posted like every other call.
  void setProfileValuesProvider(ProfileValuesProvider provider);

  void trackSearchCommitted(std::string_view scopeRawValue, bool fuzzyTitlesEnabled, std::int64_t resultCount,
                            double duration) override;
  void trackChatStarted(std::string_view scope, std::string_view mode, std::string_view modelFamily) override;
  void trackChatCompleted(std::string_view scope, std::int64_t turnsCount, std::int64_t durationMS,
                          std::int64_t promptTokens, std::int64_t completionTokens, std::int64_t costMicros,
                          std::string_view mode, std::string_view modelFamily) override;
  void trackChatContinued(std::string_view scope, std::int64_t addedTurnsCount, std::int64_t durationMS,
                          std::int64_t promptTokens, std::int64_t completionTokens, std::int64_t costMicros,
                          std::string_view mode, std::string_view modelFamily) override;
  void trackChatFailed(std::string_view scope, std::int64_t durationMS, std::int64_t promptTokens,
                       std::int64_t completionTokens, std::int64_t costMicros, std::string_view mode,
                       std::string_view modelFamily, std::string_view errorDomain,
                       std::int64_t errorCode) override;
  void trackMCPRequest(std::string_view endpointFamily, int statusCode, double duration,
                       const nlohmann::json& metadata) override;
  void trackMCPFailure(std::string_view endpointFamily, int statusCode, double duration,
                       const nlohmann::json& metadata) override;
  void trackWebAccessRequest(std::string_view mode, std::string_view routeFamily, int statusCode,
                             double duration) override;
  void trackWebAccessFailure(std::string_view mode, std::string_view routeFamily, int statusCode,
                             double duration) override;
  void trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) override;
  void trackContactSupport(std::string_view trigger) override;
  void trackWalkthroughHelpStarted(std::string_view trigger) override;
  void trackKnowledgebaseHelpStarted(std::string_view trigger) override;
  void trackHelpAccessedEvent(std::string_view surface, std::string_view trigger) override;
  void syncOptOutPreferenceFromDefaults() override;
  void scheduleProfileSnapshotAfterCounterChange() override;
  void onAppLaunch(SourcesDatabase& database) override;
  void onAppLaunch(ProfileSnapshotProvider profileSnapshotProvider) override;

  // The text as an event value or a part of a property name: trimmed, lower-cased, every run of
  // characters other than letters, digits and "_" one "_", no "_" at either end; "unknown" when
  // nothing is left.
  static std::string sanitizedUserPropertyKeyComponent(std::string_view text);
  // Only the allow-listed entries of an MCP request's metadata, with clean values.
  static nlohmann::json safeMCPMetadata(const nlohmann::json& metadata);

 private:
  // Everything below runs on queue_.
  void post(std::function<void(LiveAnalyticsService&)> job);
  bool isAnalyticsEnabled() const;
  bool isGateOpen() const;
  void sendEvent(std::string_view name, const nlohmann::json& properties);
  void trackZuviRezedHelpAccessed(std::string_view surface, std::string_view trigger);
  void trackZuviRezedFeedbackOpened(std::string_view linkID, std::string_view trigger);
  void applyOptedOutPreference(bool optedOut);
  void registerProfileSnapshotObserversIfNeeded();
  void scheduleZuviRezedProfileSnapshot();
  static asio::awaitable<void> runLaunch(std::weak_ptr<LiveAnalyticsService*> weak);
  static asio::awaitable<void> runDebouncedSnapshot(std::weak_ptr<LiveAnalyticsService*> weak);
  static asio::awaitable<void> readAndTrackProfileSnapshot(std::weak_ptr<LiveAnalyticsService*> weak);
  void trackZuviRezedProfileSnapshot(const AnalyticsProfileSnapshot& snapshot);

 public:
  // The whole profile map for the snapshot at that time; records the source-type components it
  // carries. On the service's queue (or before anything was posted, as a benchmark does).
  nlohmann::json zuviRezedProfileProperties(const AnalyticsProfileSnapshot& snapshot, Date now);

 private:
  void addZuviRezedSourceTypeProperties(const AnalyticsProfileSnapshot& snapshot, nlohmann::json& properties);
  std::set<std::string> previousZuviRezedSourceTypeComponents() const;
  nlohmann::json zuviRezedCounterProperties(const AnalyticsCounters::Snapshot& counters,
                                            const AnalyticsProfileValues& values) const;

  platform::UserDefaults& defaults_;
  AnalyticsZuviRezedTelemetryProviding& telemetry_;
  platform::NotificationCenter& notificationCenter_;
  const std::chrono::nanoseconds profileSnapshotDebounce_;
  platform::Clock& clock_;
  const std::function<std::unique_ptr<icu::Calendar>()> calendar_;
  const std::string appRelease_;
  const std::string buildConfiguration_;
  platform::SerialQueue queue_;

  ProfileValuesProvider profileValues_;
  ProfileSnapshotProvider profileSnapshotProvider_;
  std::vector<platform::NotificationCenter::Observation> profileSnapshotObservers_;
  platform::TaskHandle zuviRezedProfileSnapshotTask_;
  // Held weakly by every job, observer and task.
  std::shared_ptr<LiveAnalyticsService*> liveness_;
};

}  // namespace quorvel
