// The conversation model the program runs with until the chat model exists: it keeps the scope
// and the namespaces it is given, has no messages, no sessions and no context items, and reports
// an open session of type all with id 0. Main queue only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/WeakObserverTable.h"
#include "knowledge/chat/ChatModelInterface.h"

namespace quorvel {

class PlaceholderChatModel final : public ChatModelInterface {
 public:
  void addObserver(const std::shared_ptr<ChatModelObserver>& observer) override;
  asio::awaitable<void> applyConversationScope(ConversationScope scope) override;
  asio::awaitable<void> resetConversation(bool preservingContext, bool notifyExitChatView,
                                          bool clearChatRetrievalPresentation) override;
  void setSelectedSourceNamespaces(std::vector<std::string> namespaces) override;
  asio::awaitable<SessionRestoreSnapshot> currentSessionRestoreSnapshot() override;
  std::map<std::int64_t, double> contextSimilarityScoresByItemId() const override { return {}; }
  std::int64_t historyRestoreDepth() const override { return historyRestoreDepth_; }
  void raiseHistoryRestoreDepth() override { ++historyRestoreDepth_; }
  void lowerHistoryRestoreDepth() override;
  std::vector<std::int64_t> lastAnswerCitedItemIds() const override { return {}; }

  const std::optional<ConversationScope>& conversationScope() const { return conversationScope_; }
  const std::vector<std::string>& selectedSourceNamespaces() const { return selectedSourceNamespaces_; }

 private:
  WeakObserverTable<ChatModelObserver> observers_;
  std::optional<ConversationScope> conversationScope_;
  std::vector<std::string> selectedSourceNamespaces_;
  std::int64_t historyRestoreDepth_ = 0;
};

}  // namespace quorvel
