/*
 * Converts a mail source's settings to and from a JSON object, and date ranges to and from their
 * stored codes. One table ties each range to its name and code, so writing and reading use the
 * same rows. Writing leaves out dates that are not set. Reading gives up only when the input is
 * not an object or lacks a text for the account path or name; other entries may be missing or
 * malformed.
 */
#include "core/MailSourceConfig.h"

#include "core/ChromeClipEnvelope.h"

namespace quorvel {

namespace {

struct MailDateRangeInfo {
  MailDateRange range;
  std::string_view name;
  std::string_view code;
};

// The codes are what toDictionary stores: changing one makes settings saved with the old code read
// back as all. The row for all must stay last, because infoFor falls back to the last row.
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
  return kMailDateRangeTable.back();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  // Points into the object itself, so it is good only while the object lives unchanged.
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  // A value of another type counts as missing; without this check get would throw on a number, for
  // example.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::chrono::system_clock::time_point> dateMember(const nlohmann::json& object,
                                                                std::string_view key) {
  const std::optional<std::string> text = textMember(object, key);
  if (!text) return std::nullopt;
  return parseInternetDateTimeWithFractionalSeconds(*text);
}

}  // namespace

std::string_view toString(MailDateRange range) { return infoFor(range).name; }

std::string_view rawValue(MailDateRange range) { return infoFor(range).code; }

std::optional<MailDateRange> mailDateRangeFromRawValue(std::string_view raw) {
  for (const MailDateRangeInfo& info : kMailDateRangeTable) {
    // The match is exact: "30d" gives last30Days, "30D" gives nothing.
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
  // Only presence as text counts; an empty path or name is accepted.
  if (!accountPath || !accountName) return std::nullopt;
  MailSourceConfig config;
  config.accountPath = std::move(*accountPath);
  config.accountName = std::move(*accountName);
  if (const auto code = textMember(dictionary, kDateRangeKey)) {
    // An unknown code such as "2y" becomes all, whereas a missing or non-text entry leaves the
    // default of MailSourceConfig in place.
    config.dateRange = mailDateRangeFromRawValue(*code).value_or(MailDateRange::all);
  }
  config.lastSyncAt = dateMember(dictionary, kLastSyncAtKey);
  config.initialCutoffDate = dateMember(dictionary, kInitialCutoffDateKey);
  return config;
}

}  // namespace quorvel
