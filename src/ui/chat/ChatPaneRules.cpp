/*
 * Decides what the chat pane shows and when it scrolls, without drawing anything itself. The free
 * functions and static makers turn a message, a thinking state or a pane width into plain values.
 * The composer holds the draft and, on submit, looks up the last user message to tell an edit from
 * a new prompt. The scroll follower and the toast both run on the one-shot delay, whose generation
 * counter makes a superseded or cancelled wait do nothing. Callers must stay on one queue, as
 * nothing here locks.
 */
#include "ui/chat/ChatPaneRules.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "core/text/TextUtils.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/Clock.h"

namespace quorvel {

double chatMaxBubbleWidth(double paneWidth) {
  const double width = paneWidth - 32;
  if (width <= 0) return 0;
  // In a pane of 300 the width is 268; the 0.68 share is raised to 320 and the outer min brings it
  // back to 268. A pane of 832 gives 800 and then 544, and a pane of 1432 gives 1400, whose share
  // of 952 is held at 700.
  return std::min(width, std::clamp(width * 0.68, 320.0, 700.0));
}

std::string_view chatEmptyStateText(ChatSessionContextType kind) {
  switch (kind) {
    case ChatSessionContextType::help:
      return "Ask me anything about using tessaro.";
    case ChatSessionContextType::item:
      return "Chat is scoped to the selected item. Ask a question to begin.";
    case ChatSessionContextType::items:
      return "Chat is scoped to the selected items. Ask tessaro to synthesize them.";
    case ChatSessionContextType::day:
    case ChatSessionContextType::daypart:
      return "Chat is scoped to the selected time range. Ask tessaro to summarize it.";
    case ChatSessionContextType::tag:
      return "Chat is scoped to the selected tag. Ask what you want to know.";
    case ChatSessionContextType::search:
      return "Chat is scoped to your filtered results. Ask tessaro to synthesize them.";
    case ChatSessionContextType::all:
    case ChatSessionContextType::unknown:
      break;
  }
  return "Ask tessaro about anything in your library.";
}

std::optional<std::string> chatLastUserMessageId(const std::vector<ChatMessage>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->role == ChatRole::user) return message->id;
  }
  return std::nullopt;
}

bool ChatRenderPolicy::shouldRenderMarkdown(ChatRole role, bool isFinal, bool hasThinkingState) {
  return role == ChatRole::assistant && !hasThinkingState && isFinal;
}

ChatMessageRowActions ChatMessageRowActions::of(const ChatMessage& message, bool hasThinkingState,
                                                bool isLastUserMessage) {
  ChatMessageRowActions actions;
  if (message.role == ChatRole::user) {
    actions.showsEdit = isLastUserMessage;
    actions.copy = Copy::button;
    actions.copyHelp = kCopyPromptHelp;
    return actions;
  }
  if (hasThinkingState) {
    actions.showsActionRow = false;
    actions.copy = Copy::none;
    return actions;
  }
  actions.copy = CitationCopyFormatter::hasRemovableCitations(message.content) ? Copy::menu : Copy::button;
  actions.copyHelp = kCopyAnswerHelp;
  return actions;
}

ChatThinkingPresentation ChatThinkingPresentation::of(const ChatThinkingState& state) {
  if (const auto* thought = std::get_if<ChatThinkingState::Thought>(&state.phase)) {
    return {"Thinking", "streaming", thought->text};
  }
  if (std::holds_alternative<ChatThinkingState::PreparingFinalResponse>(state.phase)) {
    return {"Preparing final response\u2026", "preparing", std::nullopt};
  }
  return {"Collecting relevant data\u2026", "collecting", std::nullopt};
}

ChatRowRenderKey ChatRowRenderKey::of(const ChatMessage& message, const ChatThinkingStates& states) {
  ChatRowRenderKey key{message.id, message.role, message.content, message.citations, message.isFinal, {}};
  const auto found = states.byMessageId.find(message.id);
  if (found != states.byMessageId.end()) key.thinkingState = found->second;
  return key;
}

bool ChatComposerState::canSend(bool inputDisabled) const { return !inputDisabled && !isBlank(draft_); }

std::optional<ChatComposerState::Submission> ChatComposerState::submit(
    const std::vector<ChatMessage>& messages, bool isLoading, bool inputDisabled) {
  std::string text = trimWhitespaceAndNewlines(draft_);
  if (text.empty() || isLoading || inputDisabled) return std::nullopt;
  draft_.clear();
  const std::optional<std::string> lastUserId = chatLastUserMessageId(messages);
  // Without the has_value() check, no edit in a conversation without prompts would compare two
  // empty optionals as equal and count as an edit. An edit begun on "m7" becomes a plain send when
  // the last prompt is "m9" by now.
  const bool editsLastPrompt = editingMessageId_.has_value() && editingMessageId_ == lastUserId;
  editingMessageId_.reset();
  return Submission{editsLastPrompt ? Submission::Kind::editLastPrompt : Submission::Kind::send,
                    std::move(text)};
}

void ChatComposerState::beginEdit(const ChatMessage& message) {
  draft_ = message.content;
  editingMessageId_ = message.id;
}

void ChatComposerState::reset() {
  draft_.clear();
  editingMessageId_.reset();
}

ChatPaneDelay::ChatPaneDelay(platform::Clock& clock, asio::any_io_executor executor)
    : timer_(clock.makeTimer(std::move(executor))), generation_(std::make_shared<std::uint64_t>(0)) {}

ChatPaneDelay::~ChatPaneDelay() {
  // A wait already handed to the executor finds its generation gone stale.
  ++*generation_;
  timer_->cancel();
}

void ChatPaneDelay::start(std::chrono::nanoseconds delay, std::function<void()> action) {
  const std::uint64_t generation = ++*generation_;
  timer_->expiresAfter(delay);
  pending_ = true;
  // The handler holds the counter weakly and compares it before touching this, so a wait that
  // completes after a restart or after destruction returns without using the object. After two
  // starts the first handler carries 1, finds 2 and stops.
  timer_->asyncWait([this, weakGeneration = std::weak_ptr<std::uint64_t>(generation_), generation,
                     action = std::move(action)](std::error_code error) {
    const std::shared_ptr<std::uint64_t> current = weakGeneration.lock();
    if (error || !current || *current != generation) return;
    // Cleared before the action runs, so an action that calls start() again leaves the delay
    // marked as pending.
    pending_ = false;
    action();
  });
}

void ChatPaneDelay::cancel() {
  ++*generation_;
  pending_ = false;
  timer_->cancel();
}

ChatScrollFollower::ChatScrollFollower(platform::Clock& clock, asio::any_io_executor executor,
                                       Actions actions)
    : actions_(std::move(actions)), pending_(clock, std::move(executor)) {}

void ChatScrollFollower::update(const std::vector<ChatMessage>& messages) {
  const bool first = !shown_;
  shown_ = true;
  std::optional<std::string> lastContent;
  if (!messages.empty()) lastContent = messages.back().content;

  // A changed count clears the position set by hand before the text check below, so an added
  // message scrolls now and, when its text differs from the last one seen, also starts the delayed
  // follow.
  if (first || messages.size() != count_) {
    count_ = messages.size();
    isPositionedByUser_ = false;
    if (messages.empty()) {
      if (actions_.scrollToTop) actions_.scrollToTop();
    } else if (actions_.scrollToBottom) {
      actions_.scrollToBottom();
    }
  }
  if (first || lastContent != lastContent_) {
    lastContent_ = std::move(lastContent);
    if (!messages.empty() && !isPositionedByUser_) {
      pending_.start(kFollowDelay, [this] {
        // Checked again when the delay ends: within the 250 ms the user may have moved the list,
        // or it may have been emptied, which does not cancel the wait.
        if (count_ == 0 || isPositionedByUser_) return;
        isPositionedByUser_ = false;
        if (actions_.scrollToBottom) actions_.scrollToBottom();
      });
    }
  }
}

void ChatScrollFollower::cancel() {
  // The old count and text can stay, since the next update counts as a first one and replaces
  // both.
  pending_.cancel();
  shown_ = false;
}

ChatLinkCopiedToast::ChatLinkCopiedToast(platform::Clock& clock, asio::any_io_executor executor,
                                         std::function<void(bool)> visibilityChanged)
    : visibilityChanged_(std::move(visibilityChanged)), hide_(clock, std::move(executor)) {}

// A second copy while the toast is visible restarts the hiding but causes no second callback, as
// setVisible() ignores an unchanged value.
void ChatLinkCopiedToast::show() {
  hide_.cancel();
  setVisible(true);
  hide_.start(kVisibleFor, [this] { setVisible(false); });
}

void ChatLinkCopiedToast::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (visibilityChanged_) visibilityChanged_(visible);
}

}  // namespace quorvel
