// One record of a chat stream recording: what the online model sent, how the chat engine cut and
// translated it, and what was stored. The field names are the JSON keys of its line; fields left
// empty are left out of the line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace platform {
class Clock;
}

struct ChatStreamEvent {
  enum class Kind : std::uint8_t {
    contextReady,
    text,
    reasoning,
    reasoningComplete,
    final,
    rawSSE,
    decodedDelta,
    controllerSegment,
    accumulatorSnapshot,
    citationTranslation,
    nonStreamFallback,
    persistedAssistant,
  };

  // Seconds of system uptime when the producer made the event.
  double t = 0;
  Kind kind = Kind::text;
  std::optional<std::int64_t> len;
  std::optional<std::string> preview;
  std::optional<std::int64_t> ordinal;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> upstreamModel;
  std::optional<bool> reasoningEnabled;
  std::optional<std::string> path;
  std::optional<std::map<std::string, std::string>> details;
  std::optional<std::int64_t> sessionId;
  std::optional<std::vector<std::int64_t>> itemIds;
  std::optional<std::int64_t> citedItemCount;
  std::optional<std::int64_t> citationsCount;

  bool operator==(const ChatStreamEvent&) const = default;

  // The clock's uptime in seconds, for t.
  static double uptimeSeconds(const platform::Clock& clock);

  // Keys in field order, "t" and "kind" always, the others only when set.
  nlohmann::ordered_json toJson() const;
  // Nothing when "t" or "kind" is missing or any key holds the wrong type.
  static std::optional<ChatStreamEvent> fromJson(const nlohmann::json& json);
};

// The raw text of a kind is its case name.
std::string_view toString(ChatStreamEvent::Kind kind);
std::optional<ChatStreamEvent::Kind> chatStreamEventKindFromString(std::string_view raw);

}  // namespace quorvel
