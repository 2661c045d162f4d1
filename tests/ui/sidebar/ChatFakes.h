// Recording fakes of the chat model and the chat views' bridge for the sidebar's tests. The model
// records every call, can hold its scope applies at a gate, and counts how many run at once; the
// adapter runs a history load through the hooks as the real one does, over the sessions the test
// gives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/WeakObserverTable.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/chat/ChatModelInterface.h"
#include "support/CoroutineGate.h"
#include "ui/chat/ChatViewAdapting.h"

namespace quorvel::testing_support {

// The fields stand in the order of resetConversation's parameters, so a test can write {false,
// true, false} for a reset that drops the context, notifies the exit and leaves the retrieval
// presentation.
struct RecordedReset {
  bool preservingContext = false;
  bool notifyExitChatView = false;
  bool clearChatRetrievalPresentation = false;
  bool operator==(const RecordedReset&) const = default;
};

class FakeChatModel final : public ChatModelInterface {
 public:
  void addObserver(const std::shared_ptr<ChatModelObserver>& observer) override { observers.add(observer); }
  // A call is in started as soon as it begins and in applied after it has passed the gate, so a
  // test can tell an apply that is held from one that ended.
  asio::awaitable<void> applyConversationScope(ConversationScope scope) override {
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    started.push_back(scope);
    if (applyGate) {
      // The local copy keeps this gate alive while the coroutine is suspended, even if the test
      // puts another gate, or none, in applyGate meanwhile.
      std::shared_ptr<Gate> gate = applyGate;
      co_await gate->wait();
    }
    --inFlight;
    // depth is read after the wait: an apply held at the gate while a restore raises the depth
    // ends without being recorded here. The parameter hides the member scope, which an apply
    // leaves as it was.
    if (depth == 0) applied.push_back(std::move(scope));
  }
  asio::awaitable<void> resetConversation(bool preservingContext, bool notifyExitChatView,
                                          bool clearChatRetrievalPresentation) override {
    resets.push_back({preservingContext, notifyExitChatView, clearChatRetrievalPresentation});
    co_return;
  }
  void setSelectedSourceNamespaces(std::vector<std::string> namespaces) override {
    namespaceCalls.push_back(std::move(namespaces));
  }
  asio::awaitable<SessionRestoreSnapshot> currentSessionRestoreSnapshot() override { co_return snapshot; }
  std::map<std::int64_t, double> contextSimilarityScoresByItemId() const override { return similarityScores; }
  std::int64_t historyRestoreDepth() const override { return depth; }
  void raiseHistoryRestoreDepth() override { ++depth; }
  void lowerHistoryRestoreDepth() override {
    // Stops at zero, so an unpaired lower cannot turn the depth negative and make the depth == 0
    // test in applyConversationScope fail.
    if (depth > 0) --depth;
  }
  std::vector<std::int64_t> lastAnswerCitedItemIds() const override { return citedItemIds; }
  const ConversationScope& activeConversationScope() const override { return scope; }

  template <class F>
  void forEachObserver(F&& call) {
    for (const auto& observer : observers.snapshot()) call(*observer);
  }

  WeakObserverTable<ChatModelObserver> observers;
  // While set, every apply waits here until the test opens it.
  std::shared_ptr<Gate> applyGate;
  int inFlight = 0;
  int maxInFlight = 0;
  std::vector<ConversationScope> started;
  std::vector<ConversationScope> applied;
  std::vector<RecordedReset> resets;
  std::vector<std::vector<std::string>> namespaceCalls;
  // Copied out when the call is awaited, so a test sets it before the action that reads it.
  SessionRestoreSnapshot snapshot;
  std::map<std::int64_t, double> similarityScores;
  std::vector<std::int64_t> citedItemIds;
  std::int64_t depth = 0;
  ConversationScope scope = ConversationScope::all();
};

class FakeChatViewAdapter final : public ChatViewAdapting {
 public:
  explicit FakeChatViewAdapter(ChatModelInterface& model) : model_(model) {}

  void setHooks(ChatViewAdapterHooks newHooks) override { hooks = std::move(newHooks); }
  void handleStartNewChat() override { ++newChatsHandled; }
  const std::optional<std::string>& inputDisabledReason() const override { return inputReason; }
  void setInputDisabledReason(std::optional<std::string> reason) override { inputReason = std::move(reason); }
  // Refusals come before the depth is raised, so they have nothing to undo. Past that point the
  // order is raise, preparation, record, completion, lower, which means both hooks run with the
  // depth above zero.
  asio::awaitable<bool> loadHistorySession(std::int64_t id) override {
    if (hooks.historySessionLoadReadinessCheck) {
      auto checking = hooks.historySessionLoadReadinessCheck();
      // An asio awaitable can be moved but not copied, so one held in a named local is awaited
      // through std::move.
      if (!co_await std::move(checking)) co_return false;
    }
    const auto found = sessions.find(id);
    if (found == sessions.end()) co_return false;
    model_.raiseHistoryRestoreDepth();
    if (hooks.historySessionLoadPreparation) {
      auto preparing = hooks.historySessionLoadPreparation();
      co_await std::move(preparing);
    }
    loadedSessions.push_back(id);
    if (hooks.historySessionLoadCompletion) {
      auto completing = hooks.historySessionLoadCompletion(found->second);
      co_await std::move(completing);
    }
    model_.lowerHistoryRestoreDepth();
    co_return true;
  }
  asio::awaitable<bool> loadHistorySessionForDeepLink(std::int64_t id) override {
    auto loading = loadHistorySession(id);
    co_return co_await std::move(loading);
  }
  void setContext(std::string description, ChatSessionContextType kind) override {
    contexts.emplace_back(std::move(description), kind);
  }
  void setHistoryPresentationDisabledReason(std::optional<std::string> reason) override {
    historyReason = std::move(reason);
  }
  void requestFocus() override { ++focusRequests; }

  // Public so that a test can call a hook as the chat view would, once the host has set it.
  ChatViewAdapterHooks hooks;
  std::optional<std::string> inputReason;
  std::optional<std::string> historyReason;
  // Grows by one per setContext, so back() is the latest caption.
  std::vector<std::pair<std::string, ChatSessionContextType>> contexts;
  std::map<std::int64_t, SessionRestoreSnapshot> sessions;
  std::vector<std::int64_t> loadedSessions;
  int newChatsHandled = 0;
  int focusRequests = 0;

 private:
  // Not owned: the model handed to the constructor has to outlive the adapter.
  ChatModelInterface& model_;
};

}  // namespace quorvel::testing_support
