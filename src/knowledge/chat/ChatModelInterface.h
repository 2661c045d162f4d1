// The conversation model as the detail sidebar and its chat host drive it: scope, namespaces,
// resets, the restore snapshot of the open session and the history-restore depth, with the
// observer protocol through which the model reports messages, loading and context changes. The
// chat model implements it. Main queue only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/ChatCitationLink.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatRecords.h"
#include "knowledge/chat/RestoredContextState.h"

namespace quorvel {

class ChatModelInterface;
// Defined by the chat model (ChatModel.h) with its messages and thinking indicators.
struct ChatMessage;
struct ChatThinkingStates;

// What the open session brought back, handed to whoever follows a history load: its stored context
// type, its items with their citation numbers and scores, its id (0 when no session is open) and
// whether it has messages.
struct SessionRestoreSnapshot {
  ChatSessionContextType contextType = ChatSessionContextType::all;
  std::vector<std::int64_t> itemIds;
  std::map<std::int64_t, std::int64_t> citationNumbers;
  std::map<std::int64_t, double> similarityScoresByItemId;
  std::int64_t sessionId = 0;
  bool hasMessages = false;

  bool operator==(const SessionRestoreSnapshot&) const = default;
};

// Called synchronously on the main queue by the model. Only the restored context and the context
// items must be implemented.
class ChatModelObserver {
 public:
  virtual ~ChatModelObserver() = default;
  virtual void chatModelDidUpdateMessages(ChatModelInterface& /*model*/,
                                          const std::vector<ChatMessage>& /*messages*/) {}
  virtual void chatModelDidChangeLoading(ChatModelInterface& /*model*/, bool /*isLoading*/) {}
  virtual void chatModelDidUpdateContextStats(ChatModelInterface& /*model*/,
                                              const std::optional<ChatContextStats>& /*stats*/) {}
  virtual void chatModelDidRestoreContext(ChatModelInterface& model, const RestoredContextState& state) = 0;
  virtual void chatModelDidUpdateThinkingStates(ChatModelInterface& /*model*/,
                                                const ChatThinkingStates& /*states*/) {}
  virtual void chatModelDidChangeRetrievalActive(ChatModelInterface& /*model*/, bool /*active*/) {}
  // The sorted context item ids, the sorted newly added ones, the semantic citations, the citation
  // numbers by item id and the session they belong to.
  virtual void chatModelDidUpdateContextItems(ChatModelInterface& model,
                                              const std::vector<std::int64_t>& itemIds,
                                              const std::vector<std::int64_t>& newlyAdded,
                                              const std::vector<ChatSemanticCitation>& semanticCitations,
                                              const std::map<std::int64_t, std::int64_t>& citationNumbers,
                                              std::int64_t sessionId) = 0;
};

class ChatModelInterface {
 public:
  virtual ~ChatModelInterface() = default;

  // Held weakly; the same object registers once.
  virtual void addObserver(const std::shared_ptr<ChatModelObserver>& observer) = 0;
  // Ignored while the history-restore depth is above zero; otherwise the scope becomes the active
  // conversation scope.
  virtual asio::awaitable<void> applyConversationScope(ConversationScope scope) = 0;
  // A new, empty conversation; the scope and its context stay when preservingContext is true.
  virtual asio::awaitable<void> resetConversation(bool preservingContext, bool notifyExitChatView,
                                                  bool clearChatRetrievalPresentation) = 0;
  // The source namespaces chat retrieval may draw from; nothing else changes.
  virtual void setSelectedSourceNamespaces(std::vector<std::string> namespaces) = 0;
  virtual asio::awaitable<SessionRestoreSnapshot> currentSessionRestoreSnapshot() = 0;
  // Relevance scores of the current chat context's items.
  virtual std::map<std::int64_t, double> contextSimilarityScoresByItemId() const = 0;

  // Raised around every history-session load; never below zero.
  virtual std::int64_t historyRestoreDepth() const = 0;
  virtual void raiseHistoryRestoreDepth() = 0;
  virtual void lowerHistoryRestoreDepth() = 0;

  // The item ids the newest assistant answer cites; empty without one.
  virtual std::vector<std::int64_t> lastAnswerCitedItemIds() const = 0;
  // What the conversation is about: the scope last applied, or the restored session's own.
  virtual const ConversationScope& activeConversationScope() const = 0;
};

}  // namespace quorvel
