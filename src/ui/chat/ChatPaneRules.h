// The chat pane's rules without widgets: the bubble width a pane width allows, the empty
// conversation's text, which form an answer takes and which actions a row offers, the thinking
// bubble's label, the composer's draft with its edit state and send checks, which rows a messages
// update redraws, and the two timed behaviours of the pane (the list following a streamed answer,
// the link-copied toast) on a platform clock. Main queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatModel.h"

namespace quorvel {

namespace platform {
class Clock;
class Timer;
}  // namespace platform

// The widest a bubble may be in a pane of this width: the pane less 32; nothing when that is not
// positive; otherwise the smaller of it and 0.68 of it held between 320 and 700.
double chatMaxBubbleWidth(double paneWidth);

// What an empty conversation that is not loading says, by the scope of the chat.
std::string_view chatEmptyStateText(ChatSessionContextType kind);

// The id of the last prompt of the user, scanning from the end.
std::optional<std::string> chatLastUserMessageId(const std::vector<ChatMessage>& messages);

struct ChatRenderPolicy {
  // Only a finished answer without a thinking state is parsed as Markdown; streamed text never is.
  static bool shouldRenderMarkdown(ChatRole role, bool isFinal, bool hasThinkingState);
};

// The actions under one bubble.
struct ChatMessageRowActions {
  enum class Copy { none, button, menu };

  // False for an answer still in work: no action row at all.
  bool showsActionRow = true;
  bool showsEdit = false;
  Copy copy = Copy::button;
  std::string_view copyHelp;

  bool operator==(const ChatMessageRowActions&) const = default;

  static constexpr std::string_view kEditHelp = "Edit last prompt";
  static constexpr std::string_view kCopyPromptHelp = "Copy prompt";
  static constexpr std::string_view kCopyAnswerHelp = "Copy assistant response";
  static constexpr std::string_view kCopyWithoutCitations = "Copy without citations";
  static constexpr std::string_view kCopyWithCitations = "Copy with citations";

  static ChatMessageRowActions of(const ChatMessage& message, bool hasThinkingState, bool isLastUserMessage);
};

// The thinking bubble's label, its identity and, while the model reasons, the reasoning text.
struct ChatThinkingPresentation {
  std::string_view statusText;
  std::string_view statusKey;
  std::optional<std::string> thoughtText;

  bool operator==(const ChatThinkingPresentation&) const = default;

  static constexpr int kMaxThoughtLines = 18;
  static constexpr int kMaxThoughtHeight = 260;

  static ChatThinkingPresentation of(const ChatThinkingState& state);
};

// What decides whether a row must be drawn again: its message's id, text, citations and final
// flag, and its thinking state.
struct ChatRowRenderKey {
  std::string id;
  ChatRole role = ChatRole::user;
  std::string content;
  std::vector<ChatCitation> citations;
  bool isFinal = true;
  std::optional<ChatThinkingState> thinkingState;

  bool operator==(const ChatRowRenderKey&) const = default;

  static ChatRowRenderKey of(const ChatMessage& message, const ChatThinkingStates& states);
};

// The composer's draft and the id of the prompt an Edit action put into it.
class ChatComposerState {
 public:
  struct Submission {
    enum class Kind { send, editLastPrompt };
    Kind kind = Kind::send;
    std::string text;
    bool operator==(const Submission&) const = default;
  };

  const std::string& draft() const { return draft_; }
  void setDraft(std::string draft) { draft_ = std::move(draft); }
  const std::optional<std::string>& editingMessageId() const { return editingMessageId_; }

  // Send is offered for a draft that is not blank while chatting is possible.
  bool canSend(bool inputDisabled) const;
  // Nothing, with the draft kept, for a blank draft, while loading or while input is disabled.
  // Otherwise the draft is emptied and the edit state cleared; the prompt edits the last one when
  // the edited id is still the conversation's last prompt.
  std::optional<Submission> submit(const std::vector<ChatMessage>& messages, bool isLoading,
                                   bool inputDisabled);
  // The Edit action of a row: the prompt's text into the draft, its id remembered.
  void beginEdit(const ChatMessage& message);
  // A new chat: no draft, no edit.
  void reset();

 private:
  std::string draft_;
  std::optional<std::string> editingMessageId_;
};

// A one-shot delay on the clock that a new start or cancel() supersedes.
class ChatPaneDelay {
 public:
  ChatPaneDelay(platform::Clock& clock, asio::any_io_executor executor);
  ~ChatPaneDelay();
  ChatPaneDelay(const ChatPaneDelay&) = delete;
  ChatPaneDelay& operator=(const ChatPaneDelay&) = delete;

  void start(std::chrono::nanoseconds delay, std::function<void()> action);
  void cancel();
  bool isPending() const { return pending_; }

 private:
  std::unique_ptr<platform::Timer> timer_;
  std::shared_ptr<std::uint64_t> generation_;
  bool pending_ = false;
};

// Keeps the message list at the bottom: every added or removed message scrolls there at once
// (even after the user scrolled away) and an emptied list goes back to the top; every change of the
// last message's text scrolls there 250 ms after the last change, unless the user has positioned the
// list by hand since the last message was added.
class ChatScrollFollower {
 public:
  static constexpr std::chrono::milliseconds kFollowDelay{250};

  struct Actions {
    std::function<void()> scrollToBottom;
    std::function<void()> scrollToTop;
  };

  ChatScrollFollower(platform::Clock& clock, asio::any_io_executor executor, Actions actions);

  // The messages now shown; the first call counts as the list appearing.
  void update(const std::vector<ChatMessage>& messages);
  void userPositionedList() { isPositionedByUser_ = true; }
  bool isPositionedByUser() const { return isPositionedByUser_; }
  // A fresh position: no target, not positioned by hand.
  void resetPosition() { isPositionedByUser_ = false; }
  bool hasPendingScroll() const { return pending_.isPending(); }
  // The pane went away: the pending follow is dropped, and the next update counts as a first one.
  void cancel();

 private:
  Actions actions_;
  ChatPaneDelay pending_;
  bool shown_ = false;
  std::size_t count_ = 0;
  std::optional<std::string> lastContent_;
  bool isPositionedByUser_ = false;
};

// The "Link to chat copied" toast: shown by each successful copy, hidden 1.2 s after the last.
class ChatLinkCopiedToast {
 public:
  static constexpr std::chrono::milliseconds kVisibleFor{1200};
  static constexpr std::string_view kText = "Link to chat copied";

  ChatLinkCopiedToast(platform::Clock& clock, asio::any_io_executor executor,
                      std::function<void(bool)> visibilityChanged);

  void show();
  // The pane went away: the hiding is dropped.
  void cancel() { hide_.cancel(); }
  bool isVisible() const { return visible_; }
  bool hasPendingHide() const { return hide_.isPending(); }

 private:
  void setVisible(bool visible);

  std::function<void(bool)> visibilityChanged_;
  ChatPaneDelay hide_;
  bool visible_ = false;
};

}  // namespace quorvel
