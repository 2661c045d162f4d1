/*
 * Words a signed offset by choosing a unit from a descending table, counting it in whole units and
 * letting ICU phrase the number. The constructor leaves the formatter empty when ICU reports an
 * error, and text() then answers nothing, as it does when a single formatting call fails.
 */
#include "ui/RelativeTimeText.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>
#include <memory>

#include "core/text/IcuText.h"

namespace quorvel {

struct RelativeTimeFormatter::Icu {
  std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
};

RelativeTimeFormatter::RelativeTimeFormatter(const std::string& localeId, RelativeTimeStyle style)
    : icu_(std::make_unique<Icu>()) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
      icu::Locale(localeId.c_str()), nullptr,
      style == RelativeTimeStyle::full ? UDAT_STYLE_LONG : UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE,
      status);
  if (U_SUCCESS(status)) icu_->formatter = std::move(formatter);
}

// Defined here because destroying the unique_ptr needs the complete Icu type, which the header
// only declares.
RelativeTimeFormatter::~RelativeTimeFormatter() = default;

std::optional<std::string> RelativeTimeFormatter::text(double offsetSeconds) const {
  if (!icu_->formatter) return std::nullopt;
  const double magnitude = std::fabs(offsetSeconds);
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // The order must stay descending, since the first step that fits wins. Year and month are
  // Gregorian averages: 365.2425 days, and a twelfth of that, 30.436875 days.
  constexpr Step kSteps[] = {
      {365.2425 * 86400, UDAT_REL_UNIT_YEAR},
      {30.436875 * 86400, UDAT_REL_UNIT_MONTH},
      {7 * 86400, UDAT_REL_UNIT_WEEK},
      {86400, UDAT_REL_UNIT_DAY},
      {3600, UDAT_REL_UNIT_HOUR},
      {60, UDAT_REL_UNIT_MINUTE},
  };
  // Used as it stands when the distance is under 60 seconds: -59.9 gives -59 seconds.
  double amount = std::trunc(offsetSeconds);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const Step& step : kSteps) {
    if (magnitude >= step.seconds) {
      // Truncates toward zero on both sides of now: -7199 seconds gives -1 hour, and 10 days
      // (864000 / 604800, about 1.43) gives 1 week.
      amount = std::trunc(offsetSeconds / step.seconds);
      unit = step.unit;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text;
  // A zero keeps its sign, so a moment just past reads "0 sec. ago", not "in 0 sec.".
  icu_->formatter->formatNumeric(amount == 0 ? std::copysign(0.0, offsetSeconds) : amount, unit, text,
                                 status);
  if (U_FAILURE(status)) return std::nullopt;
  return toUtf8(text);
}

std::optional<std::string> relativeTimeText(double offsetSeconds, const std::string& localeId,
                                            RelativeTimeStyle style) {
  return RelativeTimeFormatter(localeId, style).text(offsetSeconds);
}

}  // namespace quorvel
