// What the chat engine's temporal-intent reader makes of a question or a search query: the kind of
// time reference, what its dates refer to and, for search, the words left to embed. Here rather
// than beside the chat engine because semantic search consumes these values and may not depend on
// the knowledge services that produce them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct ChatTemporalIntent {
  // Raw values "none", "window", "prefer_recent", "as_of", "chronology", "content_period",
  // "legacyRegexFallback".
  enum class Kind { none, window, preferRecent, asOf, chronology, contentPeriod, legacyRegexFallback };
  // Raw values "item_modified_at", "content_event_date", "unclear".
  enum class AppliesTo { itemModifiedAt, contentEventDate, unclear };

  Kind intent = Kind::none;
  AppliesTo appliesTo = AppliesTo::unclear;
  // Inclusive lower bound and exclusive upper bound, each the first instant of a day in the time
  // zone the extraction named to the model.
  std::optional<std::chrono::system_clock::time_point> start;
  std::optional<std::chrono::system_clock::time_point> endExclusive;

  bool operator==(const ChatTemporalIntent&) const = default;
};

std::string_view rawValue(ChatTemporalIntent::Kind kind);
std::string_view rawValue(ChatTemporalIntent::AppliesTo appliesTo);

struct SearchTemporalIntent {
  ChatTemporalIntent::Kind intent = ChatTemporalIntent::Kind::none;
  ChatTemporalIntent::AppliesTo appliesTo = ChatTemporalIntent::AppliesTo::unclear;
  std::optional<std::chrono::system_clock::time_point> start;
  std::optional<std::chrono::system_clock::time_point> endExclusive;
  // The words to embed without the time expression, trimmed; may be empty.
  std::string semanticQuery;

  ChatTemporalIntent chatIntent() const { return {intent, appliesTo, start, endExclusive}; }

  bool operator==(const SearchTemporalIntent&) const = default;
};

// Which caller asked, as the extraction's log lines name it: raw values "chat", "search".
enum class TemporalIntentSurface { chat, search };

std::string_view rawValue(TemporalIntentSurface surface);

}  // namespace quorvel
