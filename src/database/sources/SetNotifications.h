// The three notices about Sets, posted on the default notification centre without a sender. The
// two switch notices carry SetSwitchNotificationPayload's JSON object; the list notice carries
// nothing.
#pragma once

#include <string_view>

namespace quorvel {

// Posted by the Set manager on the main queue once a new current Set is stored; the source
// coordinator carries the switch out when it sees it.
inline constexpr std::string_view quorvelCurrentSetChanged = "quorvelCurrentSetChanged";
// A Set was created, renamed or deleted, the Main Set was created or a demo Set installed.
inline constexpr std::string_view quorvelDataSetsChanged = "quorvelDataSetsChanged";
// Posted by the source coordinator on the main queue once a switch has taken effect, right after it
// recorded the request with SetSwitchAwaiter.
inline constexpr std::string_view quorvelCurrentSetDidFinishSwitch = "quorvelCurrentSetDidFinishSwitch";

}  // namespace quorvel
