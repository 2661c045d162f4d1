// Editing the last prompt and starting over: both replace the visible conversation before the
// engine is told, so a send still running ends through its cancellation and finds nothing of its
// own left to remove.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// Replaces the last question and asks again. With at most one user message the whole conversation
// is reset; otherwise only the last turn is cut off. From question, answer, question, answer the
// first pair stays and the new text is sent after it.
asio::awaitable<void> ChatModel::editLastPrompt(std::string text) {
  assertOnMainQueue("editLastPrompt");
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  // Returns before anything is deleted, so a blank edit leaves the conversation as it was.
  if (trimmed.empty()) co_return;
  // An edit while an answer is produced is dropped, not queued.
  if (isLoading_) co_return;
  const std::shared_ptr<ChatModel> self = shared_from_this();
  invalidateInitialHydration();
  const auto userMessages = std::count_if(messages_.begin(), messages_.end(), [](const ChatMessage& message) {
    return message.role == ChatRole::user;
  });
  // Only user messages count, so a help chat that holds just its welcome message also takes this
  // path.
  if (userMessages <= 1) {
    // The context is preserved, so the new prompt runs over the same selection unless help mode is
    // on.
    auto resetting = resetConversation(true, true, false);
    co_await std::move(resetting);
    auto sending = send(trimmed);
    co_await std::move(sending);
    co_return;
  }

  const std::shared_ptr<ChatEngine> engine = engine_;
  auto deleting = engine->deleteTurnsFromLastUser(selectedSourceNamespaces_);
  co_await std::move(deleting);
  // Read back from the engine instead of trimming the visible list, so both hold the same turns.
  auto reading = engine->currentHistory();
  const std::vector<ChatTurn> turns = co_await std::move(reading);
  std::vector<ChatMessage> rebuilt;
  rebuilt.reserve(turns.size());
  for (const ChatTurn& turn : turns) {
    // Rebuilt messages get new ids and the current time, so nothing may rely on the ids they had
    // before.
    rebuilt.push_back(
        ChatMessage{platform::randomUuidString(),
                    turn.role == ChatTurn::Role::assistant ? ChatRole::assistant : ChatRole::user, turn.text,
                    clock_->wallNow(), turn.citations, true});
  }
  setMessages(std::move(rebuilt));
  clearThinkingStates();
  // The model's own context items stay: the session goes on.
  notifications_->post(quorvelChatCitationsUsed, nlohmann::json{{"itemIds", nlohmann::json::array()},
                                                                {"sessionId", chatContextSessionId_}});
  // Sent last, when engine and visible list have both lost the old turn; otherwise the new
  // question would follow the one it replaces.
  auto sending = send(trimmed);
  co_await std::move(sending);
}

// Starts over without comparing signatures, unlike refreshContextSignature, so it also gives a
// fresh session within the same scope.
asio::awaitable<void> ChatModel::resetConversation(bool preservingContext, bool notifyExitChatView,
                                                   bool clearChatRetrievalPresentation) {
  assertOnMainQueue("resetConversation");
  const std::shared_ptr<ChatModel> self = shared_from_this();
  invalidateInitialHydration();
  if (helpModeEnabled_) {
    // The welcome text is placed only in the visible list and is marked final, as no answer is
    // being produced.
    setMessages({ChatMessage{platform::randomUuidString(),
                             ChatRole::assistant,
                             std::string(kHelpWelcomeMessage),
                             clock_->wallNow(),
                             {},
                             true}});
  } else {
    setMessages({});
  }
  setLoading(false);
  // Help mode never keeps a selection's context.
  if (!preservingContext || helpModeEnabled_) {
    noteContext_.reset();
    selectionContext_.reset();
    searchResultItemIds_.reset();
    searchQueryText_.reset();
    currentSelectionSnapshot_.reset();
    overrideContextItemIds_.clear();
    // Keeps the scope in step with the contexts just cleared; a scope still naming a day would
    // give a signature for context that no longer exists.
    activeConversationScope_ = helpModeEnabled_ ? ConversationScope::help() : ConversationScope::all();
  }
  setContextStats(std::nullopt);
  clearThinkingStates();
  activeRestoredContext_.reset();
  lastRestoredContextState_ = RestoredContextState{ChatSessionContextType::unknown, "{}",
                                                   RestoredContextState::Availability::unknown};
  updateChatContextItems({}, 0, {}, {}, {});
  if (notifyExitChatView) notifications_->post(quorvelExitChatView);
  notifications_->post(quorvelChatCitationsUsed,
                       nlohmann::json{{"itemIds", nlohmann::json::array()},
                                      {"sessionId", chatContextSessionId_},
                                      {"clearChatRetrievalPresentation", clearChatRetrievalPresentation}});
  // Taken after the scope is settled, so applying the same scope next finds an equal signature and
  // does not empty the chat again.
  lastContextSignature_ = makeContextSignature(activeConversationScope_);

  const std::shared_ptr<ChatEngine> engine = engine_;
  // The running send is cancelled before the session changes, so the new session does not begin
  // with the old send still active.
  co_await engine->cancelActiveSend();
  co_await engine->startNewSession();
}

}  // namespace quorvel
