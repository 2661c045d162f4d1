// A moment told relative to now in the user's words ("3 hours ago", "in 2 days"): counted in whole
// units of the largest unit that holds the distance at least once, worded by ICU's relative
// formatter for the locale.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

enum class RelativeTimeStyle { full, abbreviated };

// offsetSeconds is the moment minus now. Nothing when ICU cannot word it for the locale id.
std::optional<std::string> relativeTimeText(double offsetSeconds, const std::string& localeId,
                                            RelativeTimeStyle style);

}  // namespace quorvel
