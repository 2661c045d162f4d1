#include "core/settings/FeedbinSourceConfig.h"

#include <cstddef>

#include "core/clips/ChromeClipEnvelope.h"

namespace quorvel {

namespace {

using std::chrono::system_clock;

struct IntervalRow {
  FeedbinRefreshInterval interval;
  std::string_view caseName;
  std::string_view code;
  std::optional<std::chrono::seconds> period;
  std::string_view label;
};

constexpr std::array<IntervalRow, 4> kIntervalRows = {{
    {FeedbinRefreshInterval::fifteenMinutes, "fifteenMinutes", "15m", std::chrono::seconds(900),
     "Every 15 minutes"},
    {FeedbinRefreshInterval::hourly, "hourly", "1h", std::chrono::seconds(3600), "Every hour"},
    {FeedbinRefreshInterval::daily, "daily", "24h", std::chrono::seconds(86400), "Every 24 hours"},
    {FeedbinRefreshInterval::manual, "manual", "manual", std::nullopt, "Manual (no auto refresh)"},
}};

const IntervalRow& rowFor(FeedbinRefreshInterval interval) {
  return kIntervalRows[static_cast<std::size_t>(interval)];
}

const std::string* textMember(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::string_view toString(FeedbinRefreshInterval interval) { return rowFor(interval).caseName; }

std::string_view rawValue(FeedbinRefreshInterval interval) { return rowFor(interval).code; }

std::optional<FeedbinRefreshInterval> feedbinRefreshIntervalFromRawValue(std::string_view raw) {
  for (const IntervalRow& row : kIntervalRows) {
    if (row.code == raw) return row.interval;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> timeInterval(FeedbinRefreshInterval interval) {
  return rowFor(interval).period;
}

std::string_view displayName(FeedbinRefreshInterval interval) { return rowFor(interval).label; }

nlohmann::json FeedbinSourceConfig::toDictionary() const {
  nlohmann::json dictionary = nlohmann::json::object();
  dictionary[std::string(kEmailKey)] = email;
  dictionary[std::string(kKeychainAccountKey)] = keychainAccount;
  dictionary[std::string(kRefreshIntervalKey)] = std::string(rawValue(refreshInterval));
  if (lastSyncAt) dictionary[std::string(kLastSyncAtKey)] = formatDate(*lastSyncAt);
  if (!toldSkippedEntries.empty()) {
    nlohmann::json told = nlohmann::json::object();
    for (const auto& [key, cause] : toldSkippedEntries) told[key] = cause;
    dictionary[std::string(kToldSkippedEntriesKey)] = std::move(told);
  }
  if (lastSyncError) dictionary[std::string(kLastSyncErrorKey)] = *lastSyncError;
  return dictionary;
}

std::optional<FeedbinSourceConfig> FeedbinSourceConfig::from(const nlohmann::json& dictionary) {
  if (!dictionary.is_object() || dictionary.empty()) return std::nullopt;
  const std::string* emailText = textMember(dictionary, kEmailKey);
  if (emailText == nullptr) return std::nullopt;
  const std::string* accountText = textMember(dictionary, kKeychainAccountKey);
  if (accountText == nullptr) return std::nullopt;

  FeedbinSourceConfig config;
  config.email = *emailText;
  config.keychainAccount = *accountText;
  const std::string* intervalText = textMember(dictionary, kRefreshIntervalKey);
  config.refreshInterval =
      feedbinRefreshIntervalFromRawValue(intervalText != nullptr ? std::string_view(*intervalText) : "1h")
          .value_or(FeedbinRefreshInterval::hourly);
  if (const std::string* syncText = textMember(dictionary, kLastSyncAtKey)) {
    config.lastSyncAt = parseDate(*syncText);
  }
  if (const auto told = dictionary.find(kToldSkippedEntriesKey);
      told != dictionary.end() && told->is_object()) {
    for (const auto& [key, cause] : told->items()) {
      if (cause.is_string()) config.toldSkippedEntries.emplace(key, cause.get<std::string>());
    }
  }
  if (const std::string* errorText = textMember(dictionary, kLastSyncErrorKey))
    config.lastSyncError = *errorText;
  return config;
}

FeedbinSourceConfig FeedbinSourceConfig::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  auto memberPath = [&container](std::string_view key) {
    CodingPath path = container.codingPath();
    path.push_back(CodingKey::member(key));
    return path;
  };
  FeedbinSourceConfig config;
  config.email = container.decode<std::string>(kEmailKey);
  config.keychainAccount = container.decode<std::string>(kKeychainAccountKey);
  const std::string code = container.decode<std::string>(kRefreshIntervalKey);
  const std::optional<FeedbinRefreshInterval> interval = feedbinRefreshIntervalFromRawValue(code);
  if (!interval) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, memberPath(kRefreshIntervalKey),
                        "Cannot initialize FeedbinRefreshInterval from invalid String value " + code);
  }
  config.refreshInterval = *interval;
  if (const std::optional<std::string> text = container.decodeIfPresent<std::string>(kLastSyncAtKey)) {
    config.lastSyncAt = parseDate(*text);
    if (!config.lastSyncAt) {
      throw DecodingError(DecodingError::Kind::dataCorrupted, memberPath(kLastSyncAtKey),
                          "Expected date string to be ISO8601-formatted.");
    }
  }
  return config;
}

void FeedbinSourceConfig::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode(kEmailKey, email);
  container.encode(kKeychainAccountKey, keychainAccount);
  container.encode(kRefreshIntervalKey, std::string(rawValue(refreshInterval)));
  if (lastSyncAt) container.encode(kLastSyncAtKey, formatDate(*lastSyncAt));
}

std::string FeedbinSourceConfig::formatDate(system_clock::time_point time) {
  return formatInternetDateTimeWithFractionalSeconds(time);
}

std::optional<system_clock::time_point> FeedbinSourceConfig::parseDate(std::string_view text) {
  return parseInternetDateTimeWithFractionalSeconds(text);
}

}  // namespace quorvel
