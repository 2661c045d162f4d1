// The settings of a Mail source (account folder, account name, how far back messages are taken in,
// last sync, first-import cutoff) and their dictionary form, which the source registry stores as the
// JSON object of the source's row. It lives in core/ because the database reads it, and sources/
// builds on the database.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>
#include <nlohmann/json.hpp>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace quorvel {

class Decoder;
class Encoder;

// How far back messages are taken in, relative to the moment the cutoff is fixed.
enum class MailDateRange { fromNow, last30Days, last3Months, last6Months, lastYear, all };

inline constexpr std::array<MailDateRange, 6> kAllMailDateRanges = {
    MailDateRange::fromNow,     MailDateRange::last30Days, MailDateRange::last3Months,
    MailDateRange::last6Months, MailDateRange::lastYear,   MailDateRange::all,
};

// The case name ("last30Days").
std::string_view toString(MailDateRange range);
// The stored code: "now", "30d", "3m", "6m", "1y", "all".
std::string_view rawValue(MailDateRange range);
// Exactly the six codes, case-sensitive; nothing for any other text.
std::optional<MailDateRange> mailDateRangeFromRawValue(std::string_view raw);

struct MailSourceConfig {
  static constexpr std::string_view kAccountPathKey = "accountPath";
  static constexpr std::string_view kAccountNameKey = "accountName";
  static constexpr std::string_view kDateRangeKey = "dateRange";
  static constexpr std::string_view kLastSyncAtKey = "lastSyncAt";
  static constexpr std::string_view kInitialCutoffDateKey = "initialCutoffDate";

  // The Mail account folder.
  std::string accountPath;
  std::string accountName;
  MailDateRange dateRange = MailDateRange::all;
  // When the source last finished a synchronisation.
  std::optional<std::chrono::system_clock::time_point> lastSyncAt;
  // The first-import cutoff fixed from dateRange when the source was set up or its range changed.
  std::optional<std::chrono::system_clock::time_point> initialCutoffDate;

  // A JSON object: "accountPath", "accountName" and "dateRange" always, each date only when set, as
  // internet date-time text in UTC with milliseconds (dates are cut to whole milliseconds).
  nlohmann::json toDictionary() const;
  // Nothing unless the value is an object whose "accountPath" and "accountName" are text. A missing,
  // non-text or unknown "dateRange" reads as all; a date that is missing, not text or not an internet
  // date-time with fractional seconds reads as unset. Other keys are ignored. Never throws.
  static std::optional<MailSourceConfig> from(const nlohmann::json& dictionary);

  // Fixes initialCutoffDate from dateRange: the reference itself for fromNow; 30 days, 3 months,
  // 6 months or one year before it in the calendar's days and zone (a day the earlier month lacks
  // becomes that month's last day: 31 May less 3 months is 29 February in a leap year); nothing
  // for all, or when the calendar cannot compute the date.
  // The keyed coding form: the same five keys, the range as its code and each date, only when set,
  // as the dictionary's date text. Unlike from(), decoding throws DecodingError for a missing or
  // non-text "accountPath", "accountName" or "dateRange", a range text that is no code, or a date
  // text that does not read.
  static MailSourceConfig decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;

  void resetInitialCutoffDate(std::chrono::system_clock::time_point referenceDate,
                              const icu::Calendar& calendar);
  // Nothing for all, whatever initialCutoffDate holds; else initialCutoffDate.
  std::optional<std::chrono::system_clock::time_point> effectiveCutoffDate() const;

  friend bool operator==(const MailSourceConfig&, const MailSourceConfig&) = default;
};

}  // namespace quorvel
