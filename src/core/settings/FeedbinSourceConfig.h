// The settings of a Feedbin source (account e-mail, keychain account, refresh interval, last sync) and
// what its syncs keep from one run to the next (the entries already told as unreadable, how the last
// sync failed), with their dictionary form, which the source registry stores as the JSON object of
// the source's row. It lives in core/ because the database writes and reads it, and sources/ builds
// on the database.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/JsonCoding.h"

namespace quorvel {

// How often the Feedbin watcher syncs; the order is the one lists of all choices are shown in.
enum class FeedbinRefreshInterval { fifteenMinutes, hourly, daily, manual };

inline constexpr std::array<FeedbinRefreshInterval, 4> kAllFeedbinRefreshIntervals = {
    FeedbinRefreshInterval::fifteenMinutes,
    FeedbinRefreshInterval::hourly,
    FeedbinRefreshInterval::daily,
    FeedbinRefreshInterval::manual,
};

// The case name ("fifteenMinutes").
std::string_view toString(FeedbinRefreshInterval interval);
// The stored code: "15m", "1h", "24h", "manual".
std::string_view rawValue(FeedbinRefreshInterval interval);
// Exactly the four codes, case-sensitive; nothing for any other text.
std::optional<FeedbinRefreshInterval> feedbinRefreshIntervalFromRawValue(std::string_view raw);
// The period between timed syncs; nothing for manual, which schedules no timer.
std::optional<std::chrono::seconds> timeInterval(FeedbinRefreshInterval interval);
// The label of the source settings ("Every 15 minutes", ..., "Manual (no auto refresh)").
std::string_view displayName(FeedbinRefreshInterval interval);

struct FeedbinSourceConfig {
  static constexpr std::string_view kEmailKey = "email";
  static constexpr std::string_view kKeychainAccountKey = "keychainAccount";
  static constexpr std::string_view kRefreshIntervalKey = "refreshInterval";
  static constexpr std::string_view kLastSyncAtKey = "lastSyncAt";
  static constexpr std::string_view kToldSkippedEntriesKey = "toldSkippedEntries";
  static constexpr std::string_view kLastSyncErrorKey = "lastSyncError";

  // Trimmed of surrounding white space by whoever builds it; letter case kept.
  std::string email;
  // Account name of the keychain item that holds the password; made once, when the source is added.
  std::string keychainAccount;
  FeedbinRefreshInterval refreshInterval = FeedbinRefreshInterval::hourly;
  std::optional<std::chrono::system_clock::time_point> lastSyncAt;
  // The starred entries a sync skipped for a fault of their own and told the user of, each with the
  // cause it was told with, by the key the watcher names them with: told once, not at every sync
  // and not again at every start.
  std::map<std::string, std::string> toldSkippedEntries;
  // What the Sources row says of the last sync when it failed, or told entries it could not read;
  // nothing once a sync went through.
  std::optional<std::string> lastSyncError;

  // A JSON object: the first three keys always as text, "lastSyncAt" and "lastSyncError" as text
  // only when set, "toldSkippedEntries" as an object of text values only when not empty.
  nlohmann::json toDictionary() const;
  // Nothing unless the value is an object whose "email" and "keychainAccount" are text. A missing,
  // non-text or unknown "refreshInterval" reads as hourly; a "lastSyncAt" that is missing, not text
  // or not in the form of formatDate reads as unset; a "lastSyncError" that is not text reads as
  // none; of "toldSkippedEntries" only the members whose values are text are read. Other keys are
  // ignored. Never throws.
  static std::optional<FeedbinSourceConfig> from(const nlohmann::json& dictionary);

  // The keyed coding form: the same four keys, "lastSyncAt" only when set and as the dictionary's
  // date text (what the syncs keep is not part of it). Unlike from(), decoding throws DecodingError
  // for a missing or non-text "email", "keychainAccount" or "refreshInterval", an interval text that
  // is no code, or a "lastSyncAt" text that does not read.
  static FeedbinSourceConfig decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;

  // The date form of Feedbin texts, shared with the other stored source settings: ISO 8601 internet
  // date-time in UTC with milliseconds ("2024-05-01T12:34:56.789Z"), the time cut to whole
  // milliseconds. Reading requires a fraction (one digit or more; beyond milliseconds dropped) and
  // "Z" or an offset "+HH:MM"/"-HH:MM"; nothing for any other text.
  static std::string formatDate(std::chrono::system_clock::time_point time);
  static std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

  friend bool operator==(const FeedbinSourceConfig&, const FeedbinSourceConfig&) = default;
};

}  // namespace quorvel
