/*
 * Stores what it is given in plain members; a scope is accepted only while the history restore
 * depth is zero.
 */
#include "knowledge/chat/PlaceholderChatModel.h"

#include <utility>

namespace quorvel {

void PlaceholderChatModel::addObserver(const std::shared_ptr<ChatModelObserver>& observer) {
  observers_.add(observer);
}

asio::awaitable<void> PlaceholderChatModel::applyConversationScope(ConversationScope scope) {
  // The depth is read when the awaitable runs, not when it is made. Raised twice and lowered once
  // it is 1, so the scope is still dropped.
  if (historyRestoreDepth_ == 0) conversationScope_ = std::move(scope);
  co_return;
}

asio::awaitable<void> PlaceholderChatModel::resetConversation(bool /*preservingContext*/,
                                                              bool /*notifyExitChatView*/,
                                                              bool /*clearChatRetrievalPresentation*/) {
  co_return;
}

void PlaceholderChatModel::setSelectedSourceNamespaces(std::vector<std::string> namespaces) {
  selectedSourceNamespaces_ = std::move(namespaces);
}

asio::awaitable<SessionRestoreSnapshot> PlaceholderChatModel::currentSessionRestoreSnapshot() {
  co_return SessionRestoreSnapshot{};
}

void PlaceholderChatModel::lowerHistoryRestoreDepth() {
  // Stops at zero: a surplus call reaching -1 would make the scope check above fail.
  if (historyRestoreDepth_ > 0) --historyRestoreDepth_;
}

}  // namespace quorvel
