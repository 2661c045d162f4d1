// The values the chat controller hands to its callers, keeps in memory and stores with chat
// sessions, and the two records in which its context formatters return their work. Plain values,
// safe to copy between tasks; ChatController names them by its own aliases (ChatController::Citation,
// ChatController::ChatTurn, ...). Citation and ChatTurn read and write their JSON form through the
// coding layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/JsonCoding.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/ChunkStore.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {

// One numbered source of a context or an answer: in a formatted context `index` is the source's
// position, in an answer the session-stable number.
struct ChatCitation {
  std::int64_t index = 0;
  std::int64_t itemId = 0;
  std::string title;
  // Absent and empty are different values.
  std::optional<std::string> videoId;

  bool operator==(const ChatCitation&) const = default;

  // Keys "index", "itemId", "title" required; "videoId" read when present and not null, written
  // only when present. A value of another kind fails.
  static ChatCitation decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
};

// One turn of the conversation held by the controller. No equality.
struct ChatTurn {
  enum class Role { user, assistant };

  Role role = Role::user;
  // The question as sent (trimmed), or the answer after citation rewriting.
  std::string text;
  // For an answer, the context text the model was given; empty for a question.
  std::string context;
  std::vector<ChatCitation> citations;

  // All four keys written always and required when read; a role other than "user" or
  // "assistant" fails the decoding.
  static ChatTurn decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
};

// "user", "assistant".
std::string_view rawValue(ChatTurn::Role role);
std::string_view toString(ChatTurn::Role role);
std::optional<ChatTurn::Role> chatTurnRoleFromRawValue(std::string_view raw);

// What a send returns.
struct ChatSendResult {
  std::string response;
  std::string context;
  // Empty when the caller supplied the context.
  std::vector<ChunkStore::DenseChunkHit> hits;
  std::vector<ChatCitation> citations;
  std::vector<std::int64_t> citedItemIds;

  bool operator==(const ChatSendResult&) const = default;
};

// What a send tells its caller once the question's context is known, before the model is asked.
struct ChatContextUpdate {
  // 0 while no session is stored.
  std::int64_t sessionId = 0;
  // Ascending.
  std::vector<std::int64_t> itemIds;
  std::vector<ChatSemanticCitation> semanticCitations;
  std::map<std::int64_t, std::int64_t> citationNumbers;
  std::map<std::int64_t, double> similarityScoresByItemId;

  bool operator==(const ChatContextUpdate&) const = default;
};

// The open session as the chat view model restores it.
struct ChatRestoreSnapshot {
  std::vector<ChatTurn> history;
  std::optional<ChatStore::ChatSessionRecord> sessionRecord;
  std::vector<std::int64_t> contextItemIds;
  std::map<std::int64_t, std::int64_t> citationNumbers;
  std::map<std::int64_t, double> similarityScoresByItemId;
};

// One explicitly chosen item loaded for the direct context.
struct ChatOverrideContextItemData {
  std::int64_t itemId = 0;
  std::string title;
  std::string content;
  std::chrono::system_clock::time_point modifiedAt{};
  std::optional<std::string> videoId;

  bool operator==(const ChatOverrideContextItemData&) const = default;
};

// A context text ready for the model.
struct ContextFormattingResult {
  // Starts with the line "### Context".
  std::string text;
  // In the order of their numbers.
  std::vector<ChatCitation> citations;
  // True when any citation has a videoId.
  bool hasYouTube = false;

  bool operator==(const ContextFormattingResult&) const = default;
};

// Explicitly chosen items formatted as direct context.
struct DirectContextFormattingResult {
  ContextFormattingResult context;
  // The items that made it into the text, in their order.
  std::vector<std::int64_t> usedIds;
  std::set<std::int64_t> fullyIncludedItemIds;
  std::set<std::int64_t> condensedItemIds;

  bool operator==(const DirectContextFormattingResult&) const = default;
};

// Only the namespace of the context mode.
class ChatContextBuilder {
 public:
  ChatContextBuilder() = delete;
  enum class Mode { balanced, high };
};

// Statistics of a chat context for the chat header's status line. Nothing computes them yet: the
// view model keeps them absent.
struct ChatContextStats {
  ChatContextBuilder::Mode mode = ChatContextBuilder::Mode::balanced;
  std::int64_t itemCount = 0;
  std::int64_t sourceCount = 0;
  std::int64_t totalTokens = 0;
  bool truncated = false;

  bool operator==(const ChatContextStats&) const = default;

  // "Context: 3 items · 1 source · ~1200 tok · Balanced"; "Context: no items in active sources"
  // below one item.
  std::string displayString() const;
};

}  // namespace quorvel

namespace std {

template <>
struct hash<quorvel::ChatCitation> {
  // index, itemId, title, then 0 for an absent videoId or 1 followed by the id.
  std::size_t operator()(const quorvel::ChatCitation& citation) const noexcept;
};

template <>
struct hash<quorvel::ChatTurn::Role> {
  std::size_t operator()(quorvel::ChatTurn::Role role) const noexcept {
    return std::hash<std::string_view>{}(quorvel::rawValue(role));
  }
};

}  // namespace std
