// The context a chat session is stored with: the metadata JSON object of each context type, the
// tolerant readers of its values (an id or an hour stored as digits reads back as a number, a number
// where text is expected as its decimal text), the day key of its dates, and which items a
// canonical answer cites. Pure; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class ChatContextMetadata {
 public:
  ChatContextMetadata() = delete;

  // Compact JSON; "{}" for an empty object or anything that is not one.
  static std::string encodeContextMetadata(const nlohmann::json& metadata);
  // The members of a top-level object; an empty object for anything else, invalid text included.
  static nlohmann::json decodeContextMetadataJSON(std::string_view text);
  // The integer reading of each element of a top-level array, elements without one skipped and
  // repeats kept; empty for anything else.
  static std::vector<std::int64_t> decodeItemIdsJSON(std::string_view text);

  // A string trimmed (nothing when that leaves nothing), a number as its decimal text, a Boolean as
  // "1" or "0"; nothing for any other value.
  static std::optional<std::string> stringValue(const nlohmann::json* value);
  // A number cut toward zero (nothing when it is not finite or lies outside the signed 64-bit
  // range), a Boolean as 1 or 0, a trimmed string of an optional sign and ASCII digits that fits.
  static std::optional<std::int64_t> intValue(const nlohmann::json* value);
  // An array of numbers, or of strings (unreadable ones skipped); otherwise the one-element array of
  // the whole value's integer reading, or empty.
  static std::vector<std::int64_t> intArray(const nlohmann::json* value);

  // The Gregorian date at GMT as "yyyy-mm-dd".
  static std::string dayKey(std::chrono::system_clock::time_point date);
  // The first occurrence of each id, in the order of first occurrences.
  static std::vector<std::int64_t> dedupeItemIdsPreservingOrder(const std::vector<std::int64_t>& ids);

  // The items of the citations whose numbers the text's "[#n]" and "[#n @ m:ss]" markers name, each
  // once, in ascending order of the lowest number that names it.
  static std::vector<std::int64_t> citedItemIds(std::string_view canonicalMarkdown,
                                                const std::vector<ChatCitation>& citations);
};

}  // namespace quorvel
