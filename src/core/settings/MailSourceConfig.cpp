/*
 * Converts the settings of a Mail source to and from their two stored forms and fixes the cutoff
 * date that follows from the range. from() forgives everything but a missing account path or name,
 * while decode() throws for a bad range or date. resetInitialCutoffDate turns the range into a
 * date and effectiveCutoffDate reads it back. Assigning dateRange alone leaves the old date in
 * place, so a change of range needs a reset after it.
 */
#include "core/settings/MailSourceConfig.h"

#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/JsonCoding.h"

#include <unicode/calendar.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace quorvel {

namespace {

struct MailDateRangeInfo {
  MailDateRange range;
  std::string_view name;
  std::string_view code;
};

// The codes are what stored rows contain. After a change to one, from() would read the old rows as
// all and decode() would throw for them.
constexpr std::array<MailDateRangeInfo, 6> kMailDateRangeTable = {{
    {MailDateRange::fromNow, "fromNow", "now"},
    {MailDateRange::last30Days, "last30Days", "30d"},
    {MailDateRange::last3Months, "last3Months", "3m"},
    {MailDateRange::last6Months, "last6Months", "6m"},
    {MailDateRange::lastYear, "lastYear", "1y"},
    {MailDateRange::all, "all", "all"},
}};

const MailDateRangeInfo& infoFor(MailDateRange range) {
  for (const MailDateRangeInfo& info : kMailDateRangeTable) {
    if (info.range == range) return info;
  }
  // The fallback for a value without a row is all, which has to stay the last entry.
  return kMailDateRangeTable.back();
}

// The pointer leads into object, so it holds only as long as object lives and is not changed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  // The type is checked before get, which would throw for a number or null; from() relies on this
  // to stay free of exceptions.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::chrono::system_clock::time_point> dateMember(const nlohmann::json& object,
                                                                std::string_view key) {
  const std::optional<std::string> text = textMember(object, key);
  if (!text) return std::nullopt;
  return parseInternetDateTimeWithFractionalSeconds(*text);
}

// The calendar field and amount that step back from the reference; nothing for the ranges that
// need no calendar.
struct CalendarStep {
  UCalendarDateFields field;
  std::int32_t amount;
};

// Months and years are stepped as calendar fields because their length varies. The 30 days are
// calendar days too, so the local time of day stays the same across a daylight saving change,
// which 720 hours would not ensure.
std::optional<CalendarStep> stepBack(MailDateRange range) {
  switch (range) {
    case MailDateRange::last30Days:
      return CalendarStep{UCAL_DATE, -30};
    case MailDateRange::last3Months:
      return CalendarStep{UCAL_MONTH, -3};
    case MailDateRange::last6Months:
      return CalendarStep{UCAL_MONTH, -6};
    case MailDateRange::lastYear:
      return CalendarStep{UCAL_YEAR, -1};
    case MailDateRange::fromNow:
    case MailDateRange::all:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> cutoffBefore(
    MailDateRange range, std::chrono::system_clock::time_point reference, const icu::Calendar& calendar) {
  using std::chrono::milliseconds;
  // all and fromNow are settled before the calendar is cloned, so they cannot fail, and fromNow
  // returns the reference unchanged.
  if (range == MailDateRange::all) return std::nullopt;
  if (range == MailDateRange::fromNow) return reference;
  const std::optional<CalendarStep> step = stepBack(range);
  if (!step) return std::nullopt;
  // A working copy: the caller's calendar is shared and const.
  std::unique_ptr<icu::Calendar> working(calendar.clone());
  if (!working) return std::nullopt;
  // floor rounds down before 1970 as well, so the remainder added back at the end is never
  // negative: -1.5 ms becomes -2 ms with 0.5 ms left over.
  const auto wholeMilliseconds = std::chrono::floor<milliseconds>(reference);
  const UDate start = static_cast<UDate>(wholeMilliseconds.time_since_epoch().count());
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once status holds a failure, so a single check after the last of them
  // covers all three.
  working->setTime(start, status);
  working->add(step->field, step->amount, status);
  const UDate end = working->getTime(status);
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970.
  constexpr double kLimitMilliseconds = 9.2e12;
  // The limit is checked before the cast and the conversion to the clock's unit, as either could
  // overflow. 9.2e12 ms are 9.2e18 ns, just below the 64-bit maximum of about 9.22e18.
  if (U_FAILURE(status) || !std::isfinite(end) || std::fabs(end) > kLimitMilliseconds) return std::nullopt;
  // The calendar works in whole milliseconds; the finer part of the reference is carried over.
  return std::chrono::system_clock::time_point(milliseconds(static_cast<std::int64_t>(end))) +
         (reference - wholeMilliseconds);
}

}  // namespace

std::string_view toString(MailDateRange range) { return infoFor(range).name; }

std::string_view rawValue(MailDateRange range) { return infoFor(range).code; }

std::optional<MailDateRange> mailDateRangeFromRawValue(std::string_view raw) {
  for (const MailDateRangeInfo& info : kMailDateRangeTable) {
    if (info.code == raw) return info.range;
  }
  return std::nullopt;
}

nlohmann::json MailSourceConfig::toDictionary() const {
  nlohmann::json dictionary = nlohmann::json::object();
  dictionary[std::string(kAccountPathKey)] = accountPath;
  dictionary[std::string(kAccountNameKey)] = accountName;
  dictionary[std::string(kDateRangeKey)] = std::string(rawValue(dateRange));
  if (lastSyncAt) {
    dictionary[std::string(kLastSyncAtKey)] = formatInternetDateTimeWithFractionalSeconds(*lastSyncAt);
  }
  if (initialCutoffDate) {
    dictionary[std::string(kInitialCutoffDateKey)] =
        formatInternetDateTimeWithFractionalSeconds(*initialCutoffDate);
  }
  return dictionary;
}

std::optional<MailSourceConfig> MailSourceConfig::from(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return std::nullopt;
  std::optional<std::string> accountPath = textMember(dictionary, kAccountPathKey);
  std::optional<std::string> accountName = textMember(dictionary, kAccountNameKey);
  if (!accountPath || !accountName) return std::nullopt;
  MailSourceConfig config;
  config.accountPath = std::move(*accountPath);
  config.accountName = std::move(*accountName);
  // A missing or non-text range keeps the struct's default, which is all, the same result as for
  // an unknown code.
  if (const auto code = textMember(dictionary, kDateRangeKey)) {
    config.dateRange = mailDateRangeFromRawValue(*code).value_or(MailDateRange::all);
  }
  config.lastSyncAt = dateMember(dictionary, kLastSyncAtKey);
  config.initialCutoffDate = dateMember(dictionary, kInitialCutoffDateKey);
  return config;
}

// Overwrites any earlier cutoff, also with nothing when the range is all or the date cannot be
// computed. For last30Days, a reference of 31 March gives 1 March at the same local time.
void MailSourceConfig::resetInitialCutoffDate(std::chrono::system_clock::time_point referenceDate,
                                              const icu::Calendar& calendar) {
  initialCutoffDate = cutoffBefore(dateRange, referenceDate, calendar);
}

std::optional<std::chrono::system_clock::time_point> MailSourceConfig::effectiveCutoffDate() const {
  // The range is tested first because initialCutoffDate may still hold a date from an earlier
  // range. Nothing is also the answer for another range whose cutoff was never fixed, so callers
  // cannot tell the two cases apart.
  if (dateRange == MailDateRange::all) return std::nullopt;
  return initialCutoffDate;
}

namespace {

// Extends the container's path by the key, so that an error names the member at fault and not just
// the object around it.
CodingPath memberPath(const KeyedDecodingContainer& container, std::string_view key) {
  CodingPath path = container.codingPath();
  path.push_back(CodingKey::member(key));
  return path;
}

std::optional<std::chrono::system_clock::time_point> decodeKeyedDate(const KeyedDecodingContainer& container,
                                                                     std::string_view key) {
  const std::optional<std::string> text = container.decodeIfPresent<std::string>(key);
  if (!text) return std::nullopt;
  auto date = parseInternetDateTimeWithFractionalSeconds(*text);
  // An absent date is unset, but one that is present and unreadable is an error here; dateMember
  // treats both as unset.
  if (!date) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, memberPath(container, key),
                        "Expected date string to be ISO8601-formatted.");
  }
  return date;
}

}  // namespace

MailSourceConfig MailSourceConfig::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  MailSourceConfig config;
  config.accountPath = container.decode<std::string>(kAccountPathKey);
  config.accountName = container.decode<std::string>(kAccountNameKey);
  const std::string range = container.decode<std::string>(kDateRangeKey);
  const std::optional<MailDateRange> dateRange = mailDateRangeFromRawValue(range);
  if (!dateRange) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, memberPath(container, kDateRangeKey),
                        "Cannot initialize MailDateRange from invalid String value " + range);
  }
  config.dateRange = *dateRange;
  config.lastSyncAt = decodeKeyedDate(container, kLastSyncAtKey);
  config.initialCutoffDate = decodeKeyedDate(container, kInitialCutoffDateKey);
  return config;
}

// Dates lose what is finer than a millisecond, so a config that was fixed from a more precise
// reference does not compare equal to its decoded copy.
void MailSourceConfig::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode(kAccountPathKey, accountPath);
  container.encode(kAccountNameKey, accountName);
  container.encode(kDateRangeKey, std::string(rawValue(dateRange)));
  if (lastSyncAt) container.encode(kLastSyncAtKey, formatInternetDateTimeWithFractionalSeconds(*lastSyncAt));
  if (initialCutoffDate) {
    container.encode(kInitialCutoffDateKey, formatInternetDateTimeWithFractionalSeconds(*initialCutoffDate));
  }
}

}  // namespace quorvel
