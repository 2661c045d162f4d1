/*
 * Counts help accesses in the settings store and hands a stored opt-out to the telemetry client;
 * it sends no event itself. The two help starts raise their own counter first and then go through
 * the virtual trackHelpAccessedEvent, so a subclass that overrides it receives them too. A store
 * or client given at construction is used, else the program's shared one.
 */
#include "analytics/AnalyticsService.h"

#include "analytics/AnalyticsCounters.h"
#include "analytics/LiveAnalyticsService.h"
#include "analytics/ZuviRezedTelemetryService.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kKnowledgebaseChatSurface = "kb_chat";
constexpr std::string_view kWalkthroughSurface = "walkthrough";
}  // namespace

AnalyticsService& AnalyticsService::shared() { return LiveAnalyticsService::shared(); }

platform::UserDefaults& AnalyticsService::defaults() const {
  return defaults_ != nullptr ? *defaults_ : platform::UserDefaults::standard();
}

AnalyticsZuviRezedTelemetryProviding& AnalyticsService::telemetry() const {
  return telemetry_ != nullptr ? *telemetry_ : ZuviRezedTelemetryService::shared();
}

void AnalyticsService::syncOptOutPreferenceFromDefaults() {
  // Without a stored answer the client keeps its present state; the absence is not handed over as
  // a choice.
  if (!defaults().contains(kOptedOutKey)) return;
  telemetry().setAnalyticsOptedOut(AnalyticsConsent::isOptedOut(defaults()));
}

void AnalyticsService::trackKnowledgebaseHelpStarted(std::string_view trigger) {
  AnalyticsCounters::incrementHelpKnowledgebaseChatStarted(defaults());
  trackHelpAccessedEvent(kKnowledgebaseChatSurface, trigger);
}

void AnalyticsService::trackWalkthroughHelpStarted(std::string_view trigger) {
  AnalyticsCounters::incrementHelpWalkthroughStarted(defaults());
  trackHelpAccessedEvent(kWalkthroughSurface, trigger);
}

void AnalyticsService::trackHelpAccessedEvent(std::string_view /*surface*/, std::string_view /*trigger*/) {
  AnalyticsCounters::incrementHelpAccessed(defaults());
}

}  // namespace quorvel
