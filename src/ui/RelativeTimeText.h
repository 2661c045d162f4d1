// A moment told relative to now in the user's words ("3 hours ago", "in 2 days"): counted in whole
// units of the largest unit that holds the distance at least once, worded by ICU's relative
// formatter for the locale.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

enum class RelativeTimeStyle { full, abbreviated };

// One ICU formatter kept for many texts, for lists that word a moment per row. Not thread-safe:
// one queue uses it.
class RelativeTimeFormatter {
 public:
  RelativeTimeFormatter(const std::string& localeId, RelativeTimeStyle style);
  ~RelativeTimeFormatter();
  RelativeTimeFormatter(const RelativeTimeFormatter&) = delete;
  RelativeTimeFormatter& operator=(const RelativeTimeFormatter&) = delete;

  // offsetSeconds is the moment minus now. Nothing when ICU cannot word it for the locale id.
  std::optional<std::string> text(double offsetSeconds) const;

 private:
  struct Icu;
  std::unique_ptr<Icu> icu_;
};

// offsetSeconds is the moment minus now. Nothing when ICU cannot word it for the locale id.
std::optional<std::string> relativeTimeText(double offsetSeconds, const std::string& localeId,
                                            RelativeTimeStyle style);

}  // namespace quorvel
