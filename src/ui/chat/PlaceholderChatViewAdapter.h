// The chat views' bridge until the chat views exist: it keeps the caption, the reasons and the
// hooks it is given and knows no stored sessions, so every history load answers false (after the
// readiness check, which may already refuse it). Main queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/chat/ChatViewAdapting.h"

namespace quorvel {

class PlaceholderChatViewAdapter final : public ChatViewAdapting {
 public:
  void setHooks(ChatViewAdapterHooks hooks) override { hooks_ = std::move(hooks); }
  void handleStartNewChat() override { ++focusToken_; }
  const std::optional<std::string>& inputDisabledReason() const override { return inputDisabledReason_; }
  void setInputDisabledReason(std::optional<std::string> reason) override {
    inputDisabledReason_ = std::move(reason);
  }
  asio::awaitable<bool> loadHistorySession(std::int64_t id) override;
  asio::awaitable<bool> loadHistorySessionForDeepLink(std::int64_t id) override;
  void setContext(std::string description, ChatSessionContextType kind) override {
    contextDescription_ = std::move(description);
    contextKind_ = kind;
  }
  void setHistoryPresentationDisabledReason(std::optional<std::string> reason) override {
    historyPresentationDisabledReason_ = std::move(reason);
  }
  void requestFocus() override { ++focusToken_; }

  const std::string& contextDescription() const { return contextDescription_; }
  ChatSessionContextType contextKind() const { return contextKind_; }
  const std::optional<std::string>& historyPresentationDisabledReason() const {
    return historyPresentationDisabledReason_;
  }
  std::uint64_t focusToken() const { return focusToken_; }

 private:
  ChatViewAdapterHooks hooks_;
  std::optional<std::string> inputDisabledReason_;
  std::string contextDescription_;
  ChatSessionContextType contextKind_ = ChatSessionContextType::all;
  std::optional<std::string> historyPresentationDisabledReason_;
  std::uint64_t focusToken_ = 0;
};

}  // namespace quorvel
