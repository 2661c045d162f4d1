// The bridge between the conversation model and the chat views, as the Chat tab's host drives it:
// the four hooks a host installs around history loads and the header's new chat, the scope
// caption, the composer's and the history button's disabled reasons, and the history loads
// themselves. The chat view adapter implements it; tests pass their own. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatModelInterface.h"

namespace quorvel {

// Each optional; an unset hook is skipped.
struct ChatViewAdapterHooks {
  // False ends a history load before anything changes.
  std::function<asio::awaitable<bool>()> historySessionLoadReadinessCheck;
  // Awaited after the restore depth is raised, before the session is loaded.
  std::function<asio::awaitable<void>()> historySessionLoadPreparation;
  // Awaited with the loaded session's snapshot, before the restore depth is lowered.
  std::function<asio::awaitable<void>(SessionRestoreSnapshot)> historySessionLoadCompletion;
  // When set, the chat header's new-chat action awaits it instead of its own reset.
  std::function<asio::awaitable<void>()> startNewChatPreparation;
};

class ChatViewAdapting {
 public:
  virtual ~ChatViewAdapting() = default;

  virtual void setHooks(ChatViewAdapterHooks hooks) = 0;
  // Clears the per-conversation display state and gives the composer the focus.
  virtual void handleStartNewChat() = 0;
  // None enables the composer; a text disables it and is shown as the reason.
  virtual const std::optional<std::string>& inputDisabledReason() const = 0;
  virtual void setInputDisabledReason(std::optional<std::string> reason) = 0;
  // Readiness check, restore depth up, preparation, the load, completion with the snapshot, depth
  // down: true when the session was loaded.
  virtual asio::awaitable<bool> loadHistorySession(std::int64_t id) = 0;
  virtual asio::awaitable<bool> loadHistorySessionForDeepLink(std::int64_t id) = 0;
  // The scope caption and kind of the chat header.
  virtual void setContext(std::string description, ChatSessionContextType kind) = 0;
  // None enables the history button; changes only when the value does.
  virtual void setHistoryPresentationDisabledReason(std::optional<std::string> reason) = 0;
  virtual void requestFocus() = 0;
};

}  // namespace quorvel
