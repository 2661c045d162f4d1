// Usage analytics. For now only the calls that link openers and the search controller make; they
// report nothing yet. Tests pass their own service to see what was reported.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

class AnalyticsService {
 public:
  // Yes when the user stopped anonymous usage analytics (the Privacy pane, onboarding); absent
  // means analytics on.
  static constexpr std::string_view kOptedOutKey = "analytics_opted_out";

  // defaults holds the local usage counters: the standard store when null.
  explicit AnalyticsService(platform::UserDefaults* defaults = nullptr) : defaults_(defaults) {}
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
  // One help access: the local total; the "help_accessed" event is not sent yet.
  virtual void trackHelpAccessedEvent(std::string_view surface, std::string_view trigger);
  // A counter that the profile snapshot reports changed (the month's online spend, say); the
  // snapshot is not sent yet.
  virtual void scheduleProfileSnapshotAfterCounterChange() {}
  // Takes the opt-out the settings now hold (written by the Privacy pane) over for sending. Main
  // queue. Nothing is sent yet, so there is nothing to stop or resume.
  virtual void syncOptOutPreferenceFromDefaults() {}

 protected:
  platform::UserDefaults& defaults() const;

 private:
  platform::UserDefaults* defaults_ = nullptr;
};

}  // namespace quorvel
