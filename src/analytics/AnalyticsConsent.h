// Whether usage analytics may send: the user's answer under "analytics_opted_out". Until the user
// has answered (onboarding asks), nothing is sent; the settings displays still show an unanswered
// question as analytics on. Every reader that decides about sending asks here.
#pragma once

#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

class AnalyticsConsent {
 public:
  // True when the user turned usage analytics off.
  static constexpr std::string_view kOptedOutKey = "analytics_opted_out";

  AnalyticsConsent() = delete;

  // The stored answer; true (no sending) while none is stored.
  static bool isOptedOut(const platform::UserDefaults& defaults);
};

}  // namespace quorvel
