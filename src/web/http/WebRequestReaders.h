#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// The readers of request text the handlers share: form and query decoding, route paths and query
// values. None of them touches the server's state.
struct WebRequestReaders {
  // URL-encoded form bytes (a query text or a form body) as name → value: pieces at "&", each
  // split at its first "="; "+" read as a space, then escapes decoded (a piece whose escapes are
  // broken or not UTF-8 keeps them as written); empty names skipped; the last value of a name wins.
  // Bytes that are empty or not UTF-8 give an empty map.
  static std::map<std::string, std::string> parseFormURLEncoded(std::string_view bytes);
  // True exactly for "1", "true" and "yes" (trimmed, any case); nothing is false.
  static bool truthy(const std::optional<std::string>& value);
  // "1", "true", "yes", "on" and "0", "false", "no", "off" (trimmed, any case); nothing for
  // anything else, which callers report as an invalid value.
  static std::optional<bool> parseBoolean(std::string_view value);

  // None of them decodes or checks the pieces; the handlers do.
  // The rest of a path after the exact prefix, when it is not empty and holds no "/".
  static std::optional<std::string> pathComponent(std::string_view prefix, std::string_view path);
  // The two non-empty segments after the prefix (empty segments skipped): (stable UUID, sub-route).
  static std::optional<std::pair<std::string, std::string>> parseStableUUIDSubroute(std::string_view prefix,
                                                                                    std::string_view path);
  // The two segments after "/api/summaries/daypart/": (dayKey, part).
  static std::optional<std::pair<std::string, std::string>> parseDaypartSummaryRoute(std::string_view path);

  // After "/api/chat/sessions/", the pieces between slashes (empty ones dropped): one or two, the
  // first a decimal integer above 0. (id, "") or (id, second piece).
  static std::optional<std::pair<std::int64_t, std::string>> parseChatSessionSubroute(std::string_view path);
  // An optional "+" or "-", then ASCII digits only, within 64 bits, above 0.
  static std::optional<std::int64_t> parsePositiveInteger(std::string_view text);

  // 1..200, 100 when absent.
  static std::int64_t clampedPageSize(std::optional<std::int64_t> value);
  // An optionally signed decimal integer of the whole (trimmed) text; nothing otherwise.
  static std::optional<std::int64_t> parseQueryInteger(std::string_view text);
  // The start of the day "yyyy-MM-dd" in the zone, read strictly as the whole text.
  static std::optional<std::chrono::system_clock::time_point> parseDayKey(std::string_view dayKey,
                                                                          std::string_view timeZoneId);
};

}  // namespace quorvel
