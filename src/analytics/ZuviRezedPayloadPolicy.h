// The fixed privacy rules every usage payload passes before it can leave the machine: event and
// property names are plain identifiers, keys that could carry content, paths, addresses or error
// texts are refused, and values are short texts, numbers, flags or short lists of them. A refused
// part drops the whole payload; nothing is ever sent in part. Static rules, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/AnalyticsPayload.h"

namespace quorvel {

class ZuviRezedPayloadPolicy {
 public:
  static constexpr std::size_t kMaxIdentifierCharacters = 96;
  static constexpr std::size_t kMaxTextCharacters = 256;
  static constexpr std::size_t kMaxListElements = 24;
  static constexpr std::size_t kMaxListTextCharacters = 128;

  // Lower case; a key is compared in its lower-cased form.
  // clang-format off
  static constexpr std::array<std::string_view, 19> prohibitedPropertyKeys = {
      "body", "content", "email", "error_class",
      "file", "file_name", "filename", "localized_description",
      "localizeddescription", "message", "path", "query",
      "source_display_name", "source_name", "stack_trace", "stacktrace",
      "url", "user_info", "userinfo"};
  // clang-format on

  ZuviRezedPayloadPolicy() = delete;

  // Non-empty, at most 96 characters, each a letter, a number (in the Unicode sense) or "_";
  // tested as given, untrimmed.
  static bool isSafeEventName(std::string_view name);
  // A safe identifier whose lower-cased form is not a prohibited key.
  static bool isSafePropertyKey(std::string_view key);

  // The value as it may be sent, or nothing when it may not: a text trimmed (at most 256
  // characters; empty is fine), an integer, a finite number, a flag, a list of at most 24 texts
  // (each trimmed, non-empty, at most 128 characters) or of at most 24 integers. Anything else
  // (objects, null, mixed or nested lists, NaN, text that is not UTF-8) is refused.
  static std::optional<nlohmann::json> cleanedValue(const nlohmann::json& value);

  // The map with trimmed keys and cleaned values, walked in ascending key order (a later key that
  // trims to the same text replaces the earlier value); nothing when any key or value is refused.
  // Null stands for the empty map; anything else that is not an object is refused.
  static std::optional<nlohmann::json> sanitizedProperties(const nlohmann::json& properties);

  // The client's filter: an event's name and properties, an increment's property name, an
  // identification's properties. Properties are safe when absent, or when every key passes
  // isSafePropertyKey as it stands and every value survives cleaning.
  static bool isSafe(const AnalyticsPayload& payload);
};

}  // namespace quorvel
