// Usage analytics: the interface every feature reports through. shared() is the program's service
// (LiveAnalyticsService), which counts, sends and keeps the profile current; the bodies here only
// count the help accesses and hand the opt-out over, so that tests can pass their own service to
// see what was reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsConsent.h"
#include "database/ItemReadRecords.h"

namespace quorvel {

class AnalyticsZuviRezedTelemetryProviding;
class SourcesDatabase;

namespace platform {
class UserDefaults;
}

class AnalyticsService {
 public:
  // Yes when the user stopped anonymous usage analytics (the Privacy pane, onboarding). The
  // displays show an absent answer as analytics on; sending waits for one (AnalyticsConsent).
  static constexpr std::string_view kOptedOutKey = AnalyticsConsent::kOptedOutKey;

  // defaults holds the local usage counters: the standard store when null. telemetry is where
  // the opt-out goes: the shared telemetry service when null.
  explicit AnalyticsService(platform::UserDefaults* defaults = nullptr,
                            AnalyticsZuviRezedTelemetryProviding* telemetry = nullptr)
      : defaults_(defaults), telemetry_(telemetry) {}
  virtual ~AnalyticsService() = default;

  static AnalyticsService& shared();

  virtual void trackExternalLinkOpened(std::string_view /*linkID*/, std::string_view /*trigger*/) {}
  virtual void trackContactSupport(std::string_view /*trigger*/) {}
  // One committed search: the raw value of its scope ("semantic", "titles", "tags", "full",
  // "deep"), whether fuzzy titles were on, the number of results and the run's duration in seconds.
  virtual void trackSearchCommitted(std::string_view /*scopeRawValue*/, bool /*fuzzyTitlesEnabled*/,
                                    std::int64_t /*resultCount*/, double /*duration*/) {}

  // A knowledge-base chat started from the trigger: the help-chat counter, then a help access with
  // the surface "kb_chat".
  virtual void trackKnowledgebaseHelpStarted(std::string_view trigger);
  // A walkthrough started from the trigger: +1 to "analytics_help_walkthrough_started_total", then a
  // help access with the surface "walkthrough".
  virtual void trackWalkthroughHelpStarted(std::string_view trigger);
  // One help access: the local total; the program's service also sends "help_accessed".
  virtual void trackHelpAccessedEvent(std::string_view surface, std::string_view trigger);
  // A counter that the profile snapshot reports changed (the month's online spend, say): the
  // program's service sends a new snapshot after its debounce.
  virtual void scheduleProfileSnapshotAfterCounterChange() {}
  // Takes the opt-out the settings now hold (written by the Privacy pane) over for sending, so a
  // "no" stops sending at once and a "yes" resumes it. Main queue. No stored answer changes
  // nothing.
  virtual void syncOptOutPreferenceFromDefaults();

  // One request of the MCP connector to the loopback API: its route family ("search", "item",
  // ...), the answer's status, the duration in seconds and the cleaned metadata (text keys, text,
  // integer or flag values).
  virtual void trackMCPRequest(std::string_view /*endpointFamily*/, int /*statusCode*/, double /*duration*/,
                               const nlohmann::json& /*metadata*/) {}
  // The same for an MCP request answered with status 400 or above, besides trackMCPRequest.
  virtual void trackMCPFailure(std::string_view /*endpointFamily*/, int /*statusCode*/, double /*duration*/,
                               const nlohmann::json& /*metadata*/) {}

  // ---- Chat turns ------------------------------------------------------------------------------
  // Each takes the scope's raw value (AnalyticsCounters::ChatScope), the operational mode text
  // ("online" or "mixed") and the model's analytics family.
  // A first prompt reached the point where the engine chose its model.
  virtual void trackChatStarted(std::string_view /*scope*/, std::string_view /*mode*/,
                                std::string_view /*modelFamily*/) {}
  // The first answer of a chat; the cost in millionths of a US dollar.
  virtual void trackChatCompleted(std::string_view /*scope*/, std::int64_t /*turnsCount*/,
                                  std::int64_t /*durationMS*/, std::int64_t /*promptTokens*/,
                                  std::int64_t /*completionTokens*/, std::int64_t /*costMicros*/,
                                  std::string_view /*mode*/, std::string_view /*modelFamily*/) {}
  // A later answer of the same chat.
  virtual void trackChatContinued(std::string_view /*scope*/, std::int64_t /*addedTurnsCount*/,
                                  std::int64_t /*durationMS*/, std::int64_t /*promptTokens*/,
                                  std::int64_t /*completionTokens*/, std::int64_t /*costMicros*/,
                                  std::string_view /*mode*/, std::string_view /*modelFamily*/) {}
  // A prompt that ended in an error reply, with the error's domain and code.
  virtual void trackChatFailed(std::string_view /*scope*/, std::int64_t /*durationMS*/,
                               std::int64_t /*promptTokens*/, std::int64_t /*completionTokens*/,
                               std::int64_t /*costMicros*/, std::string_view /*mode*/,
                               std::string_view /*modelFamily*/, std::string_view /*errorDomain*/,
                               std::int64_t /*errorCode*/) {}

  // One request of the browser interface: its access mode ("local", "tailscale"), route family,
  // status and duration in seconds.
  virtual void trackWebAccessRequest(std::string_view /*mode*/, std::string_view /*routeFamily*/,
                                     int /*statusCode*/, double /*duration*/) {}
  // The same for a request answered with status 400 or above, besides trackWebAccessRequest.
  virtual void trackWebAccessFailure(std::string_view /*mode*/, std::string_view /*routeFamily*/,
                                     int /*statusCode*/, double /*duration*/) {}

  // ---- The launch and the installation's profile -----------------------------------------------
  // The library's counts for the profile, read where the provider chooses (the database's read
  // queue for the program's).
  using ProfileSnapshotProvider = std::function<asio::awaitable<AnalyticsProfileSnapshot>()>;
  // Once per launch, after the telemetry client was started: counts the launch, sends the profile
  // as soon as launch telemetry is available and from then on resends it after changes. The first
  // reads the counts from the database once it has started; the second from any provider.
  virtual void onAppLaunch(SourcesDatabase& /*database*/) {}
  virtual void onAppLaunch(ProfileSnapshotProvider /*profileSnapshotProvider*/) {}

 protected:
  platform::UserDefaults& defaults() const;

 private:
  AnalyticsZuviRezedTelemetryProviding& telemetry() const;

  platform::UserDefaults* defaults_ = nullptr;
  AnalyticsZuviRezedTelemetryProviding* telemetry_ = nullptr;
};

}  // namespace quorvel
