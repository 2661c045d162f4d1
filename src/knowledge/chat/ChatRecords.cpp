/*
 * Gives the chat records their stored and displayed forms: keyed coding for citations and turns,
 * the text of a role, the status line and the citation hash. A turn's coding hands its citation
 * list to the container as a whole, and its role travels as text through rawValue and
 * chatTurnRoleFromRawValue. Those two must stay inverses, since a role text the second does not
 * know fails the whole turn.
 */
#include "knowledge/chat/ChatRecords.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/JsonCoding.h"

namespace quorvel {

namespace {

// Mixes one more value into the seed. The shifted seed takes part, so the order of the calls
// matters: the same values combined in another order generally give another hash.
std::size_t combineChatHash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Only appends an "s", so it suits regular nouns: 0 gives "0 items", 1 gives "1 item".
std::string countedNoun(std::int64_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text;
}

}  // namespace

ChatCitation ChatCitation::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  ChatCitation citation;
  citation.index = container.decode<std::int64_t>("index");
  citation.itemId = container.decode<std::int64_t>("itemId");
  citation.title = container.decode<std::string>("title");
  citation.videoId = container.decodeIfPresent<std::string>("videoId");
  return citation;
}

void ChatCitation::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode("index", index);
  container.encode("itemId", itemId);
  container.encode("title", title);
  container.encodeIfPresent("videoId", videoId);
}

ChatTurn ChatTurn::decode(const Decoder& decoder) {
  const KeyedDecodingContainer container = decoder.container();
  const std::string raw = container.decode<std::string>("role");
  const std::optional<Role> role = chatTurnRoleFromRawValue(raw);
  if (!role) {
    // The path is extended by the key so that the error points at the role itself and not just at
    // the turn around it.
    CodingPath path = container.codingPath();
    path.push_back(CodingKey::member("role"));
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(path),
                        "Cannot initialize Role from invalid String value " + raw);
  }
  ChatTurn turn;
  turn.role = *role;
  turn.text = container.decode<std::string>("text");
  turn.context = container.decode<std::string>("context");
  turn.citations = container.decode<std::vector<ChatCitation>>("citations");
  return turn;
}

void ChatTurn::encode(Encoder& encoder) const {
  KeyedEncodingContainer container = encoder.container();
  container.encode("role", rawValue(role));
  container.encode("text", text);
  container.encode("context", context);
  container.encode("citations", citations);
}

std::string_view rawValue(ChatTurn::Role role) {
  switch (role) {
    case ChatTurn::Role::user:
      return "user";
    case ChatTurn::Role::assistant:
      return "assistant";
  }
  // Reached only by a value outside the enumerators, since both of them return above.
  return "user";
}

std::string_view toString(ChatTurn::Role role) { return rawValue(role); }

std::optional<ChatTurn::Role> chatTurnRoleFromRawValue(std::string_view raw) {
  if (raw == "user") return ChatTurn::Role::user;
  if (raw == "assistant") return ChatTurn::Role::assistant;
  return std::nullopt;
}

// One item, no sources, no tokens, high mode and truncated give "Context: 1 item · ~0 tok · High ·
// truncated": a source count below 1 drops its part.
std::string ChatContextStats::displayString() const {
  if (itemCount < 1) return "Context: no items in active sources";
  std::vector<std::string> parts;
  parts.push_back(countedNoun(itemCount, "item"));
  if (sourceCount >= 1) parts.push_back(countedNoun(sourceCount, "source"));
  parts.push_back("~" + std::to_string(totalTokens) + " tok");
  parts.push_back(mode == ChatContextBuilder::Mode::high ? "High" : "Balanced");
  if (truncated) parts.push_back("truncated");
  std::string text = "Context: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += " \u00B7 ";
    text += parts[i];
  }
  return text;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::ChatCitation>::operator()(
    const quorvel::ChatCitation& citation) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(citation.index);
  seed = quorvel::combineChatHash(seed, std::hash<std::int64_t>{}(citation.itemId));
  seed = quorvel::combineChatHash(seed, std::hash<std::string>{}(citation.title));
  // The tag keeps an absent videoId apart from an empty one, which equality also treats as
  // different.
  if (!citation.videoId) return quorvel::combineChatHash(seed, 0);
  seed = quorvel::combineChatHash(seed, 1);
  return quorvel::combineChatHash(seed, std::hash<std::string>{}(*citation.videoId));
}
