// The Chat tab's host without its widgets: the road by which the sidebar applies conversation
// scopes to the chat model. Timeline-driven scope changes go through a one-deep queue whose
// generation counter lets only the newest apply reach the model, and a restore gate, raised around
// every history-session load with bounded waits for applies in flight, keeps a late apply from
// overwriting the scope a restored session brought. It also starts new chats, loads sessions named
// by deep links and keeps the history button disabled until the timeline has shown its first
// snapshot. Main queue only; every task it starts holds it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatModelInterface.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/chat/ChatViewAdapting.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class ChatHost {
 public:
  static constexpr std::uint64_t kHistoryRestoreWaitNanoseconds = 2'000'000'000;
  static constexpr std::uint64_t kHistoryReadinessTimeoutNanoseconds = 20'000'000'000;
  static constexpr std::string_view kBeforeRestoreTimeoutWarning =
      "\u26a0\ufe0f Timed out waiting for pending chat scope applies before History restore; continuing "
      "with restore gate active.";
  static constexpr std::string_view kAfterRestoreTimeoutWarning =
      "\u26a0\ufe0f Timed out waiting for pending chat scope applies after History restore; releasing "
      "restore gate.";
  static constexpr std::string_view kPreserveContextKey = "preserveContext";

  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // Whether the timeline has shown its first snapshot: TimelineStartupReadiness when empty.
    std::function<bool()> isTimelineReady;
    // Makes the chat views' bridge over the model; required.
    std::function<std::unique_ptr<ChatViewAdapting>(ChatModelInterface&)> makeAdapter;
  };

  // On the main queue: builds the adapter, sets the history button's state, installs the
  // adapter's hooks and observes "quorvelStartNewChat" and the timeline's first snapshot.
  ChatHost(std::shared_ptr<ChatModelInterface> model, Collaborators collaborators);
  // Cancels the queued apply and ends the observations; tasks still under way find the host gone.
  ~ChatHost();
  ChatHost(const ChatHost&) = delete;
  ChatHost& operator=(const ChatHost&) = delete;

  ChatModelInterface& model() const { return *model_; }
  ChatViewAdapting& adapter() const { return *adapter_; }

  // The timeline's road: namespaces at once; a queued apply when asked and the gate is down; the
  // caption and the composer's reason at once, even while the model's scope is frozen.
  void update(const ConversationScope& scope, std::vector<std::string> activeSources,
              std::optional<std::string> inputDisabledReason, bool syncConversationScopeToModel);
  // Supersedes every queued apply, waits for the one in flight, then applies the scope; ignores
  // the gate.
  asio::awaitable<void> applyConversationScopeImmediately(ConversationScope scope,
                                                          std::vector<std::string> activeSources,
                                                          std::optional<std::string> inputDisabledReason);
  // Queues one apply behind the previous one; it reaches the model only if nothing newer came
  // before its turn and the gate is down.
  void enqueueConversationScopeApply(ConversationScope scope);
  asio::awaitable<void> startNewChat(bool preservingContext);
  // The chat header's new chat: keeps the scope, posts no exit notice, clears the chat's retrieval
  // presentation.
  asio::awaitable<void> startHeaderNewChat();
  // Waits (at most 2 s) for a queued apply, then loads the session as the history sheet does.
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t sessionId);
  // Supersedes and cancels queued applies and waits, without a limit, until none is left.
  asio::awaitable<void> cancelPendingScopeAppliesForHistoryRestore();
  asio::awaitable<void> beginHistorySessionLoad();
  asio::awaitable<void> finishHistorySessionLoad();
  void focusInputIfNeeded() { adapter_->requestFocus(); }

  bool historySessionRestoreInProgress() const { return isHistorySessionRestoreInProgress_; }
  // Awaited with the restored session's snapshot before the gate is lowered.
  void setHistorySessionLoadCompletion(
      std::function<asio::awaitable<void>(SessionRestoreSnapshot)> completion) {
    historySessionLoadCompletion_ = std::move(completion);
  }

  // Without a limit it waits for every queued apply; with one, a task still running at the limit
  // is cancelled and false returned.
  asio::awaitable<bool> awaitPendingScopeApplies(std::optional<std::uint64_t> timeoutNanoseconds);
  asio::awaitable<bool> invalidatePendingScopeApplies(std::optional<std::uint64_t> timeoutNanoseconds);
  // True when the task ended within the limit; false when the limit passed first or the wait was
  // cancelled. The task itself is left as it is.
  static asio::awaitable<bool> awaitTask(platform::TaskHandle task, std::uint64_t timeoutNanoseconds,
                                         platform::Clock& clock);
  void updateHistoryPresentationAvailability();

  std::uint64_t scopeApplyGeneration() const { return scopeApplyGeneration_; }
  bool hasPendingScopeApply() const { return pendingScopeApplyTask_.has_value(); }

 private:
  using Liveness = std::weak_ptr<ChatHost*>;
  struct PendingApply {
    std::uint64_t generation = 0;
    platform::TaskHandle task;
  };

  static ChatHost* alive(const Liveness& liveness);
  static asio::awaitable<void> runQueuedApply(Liveness liveness, std::optional<platform::TaskHandle> previous,
                                              std::uint64_t generation, ConversationScope scope);
  static asio::awaitable<void> startNewChatFromNotice(Liveness liveness, bool preservingContext);
  void clearPendingApply(std::uint64_t generation);
  void installAdapterHooks();
  void registerNotifications();
  asio::awaitable<bool> waitForTimelineReadiness();

  std::shared_ptr<ChatModelInterface> model_;
  platform::MainQueue& mainQueue_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;
  std::function<bool()> isTimelineReady_;
  std::unique_ptr<ChatViewAdapting> adapter_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::uint64_t scopeApplyGeneration_ = 0;
  std::optional<PendingApply> pendingScopeApplyTask_;
  bool isHistorySessionRestoreInProgress_ = false;
  std::function<asio::awaitable<void>(SessionRestoreSnapshot)> historySessionLoadCompletion_;

  // Dropped first in the destructor: queued work that holds it weakly then finds nothing.
  std::shared_ptr<ChatHost*> liveness_;
};

}  // namespace quorvel
