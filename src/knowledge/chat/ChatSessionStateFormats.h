// The JSON texts a chat session's rows carry so that a reopened chat continues with the same
// context, citation numbers and relevance scores: message citations, the session numbering, the
// best scores, the context metadata and the id lists. Writers give compact JSON; readers are
// lenient and pure: a damaged text gives whatever valid entries it holds and never throws. Only the
// numbering reader's pair form logs (a duplicate number). Used by the chat controller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class LogManager;

class ChatSessionStateFormats {
 public:
  ChatSessionStateFormats() = delete;

  static constexpr std::string_view kExplicitItemIdsKey = "explicitItemIds";

  // Item id to its session citation number.
  using CitationNumbers = std::map<std::int64_t, std::int64_t>;
  // Item id to its best retrieval score.
  using SimilarityScores = std::map<std::int64_t, double>;

  static std::string encodeMessageCitationsJSON(const std::vector<ChatCitation>& citations);
  // Strict: one element missing a required key or holding a value of the wrong kind empties the
  // whole result, which lets a restore fall back to the numbering or the answer's links.
  static std::vector<ChatCitation> decodeMessageCitationsJSON(std::string_view text);

  // [[item id, number], ...] by number, then item id.
  static std::string encodeCitationNumbersJSON(const CitationNumbers& numbers);
  // Pairs, {"itemId","number"} objects, or one object keyed by decimal item ids. The first number of
  // an item and the first item of a number win.
  static CitationNumbers decodeCitationNumbersJSON(std::string_view text, LogManager& logger);

  // [[item id, score], ...] of the allowed items, by item id, each score clamped into 0...1.
  static std::string encodeSimilarityScoresJSON(const SimilarityScores& scores,
                                                const std::vector<std::int64_t>& allowedItemIds);
  static SimilarityScores decodeSimilarityScoresJSON(std::string_view text);

  // The object of the text; empty for anything else.
  static nlohmann::json::object_t decodeContextMetadataObject(std::string_view text);
  // The metadata with "explicitItemIds" set to the cleaned ids, or removed when none is left.
  static std::string metadataJSONBySettingExplicitContextItemIds(std::string_view metadata,
                                                                 const std::vector<std::int64_t>& itemIds);

  // The integers of a JSON array in order (fractions truncated toward zero, strings skipped); at
  // most maxCount of them when maxCount is 1 or more.
  static std::vector<std::int64_t> decodeIds(std::string_view text, std::int64_t maxCount);

  // Integers, numbers truncated toward zero within the 64-bit range, and trimmed decimal strings.
  static std::optional<std::int64_t> intValue(const nlohmann::json* value);
  static std::vector<std::int64_t> intArray(const nlohmann::json* value);

  // First occurrences of ids of 1 or more, in order.
  static std::vector<std::int64_t> dedupeItemIdsPreservingOrder(const std::vector<std::int64_t>& ids);
  // first then second, cleaned; nothing rather than an empty list.
  static std::optional<std::vector<std::int64_t>> mergedOverrideItemIds(
      const std::optional<std::vector<std::int64_t>>& first,
      const std::optional<std::vector<std::int64_t>>& second);

  // Compact text of a value; invalid UTF-8 in a text becomes U+FFFD instead of failing.
  static std::string compactJSON(const nlohmann::json& value);
};

}  // namespace quorvel
