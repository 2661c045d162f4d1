// The one object through which the chat views see and drive the conversation model: it mirrors the
// model's messages, loading, statistics, restored context and thinking states into published
// values, keeps the saved sessions the history sheet lists, builds the current session's deep link
// and offers every command the views call. Every assignment to a published value is announced,
// equal or not; the views react to each. Main queue only; the tasks it starts find it gone when it
// was destroyed in the meantime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/Observable.h"
#include "database/knowledge/ChatStore.h"
#include "knowledge/chat/ChatModel.h"
#include "ui/chat/ChatViewAdapting.h"

namespace quorvel {

class Pasteboard;
class SourcesDatabase;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class ChatViewAdapter final : public ChatViewAdapting {
 public:
  using Date = std::chrono::system_clock::time_point;

  // One saved session as the history sheet lists it. Equality takes all nine fields.
  struct HistoryEntry {
    std::int64_t id = 0;
    std::string rawTitle;
    // The session's earliest message, empty without messages.
    std::string preview;
    Date updatedAt{};
    std::optional<Date> pinnedAt;
    std::int64_t messageCount = 0;
    std::string modelId;
    std::string contextTypeRaw;
    std::string contextMetadataJSON;

    bool operator==(const HistoryEntry&) const = default;

    // The trimmed title, else the trimmed preview, else "(No title)".
    std::string displayTitle() const;
    // "1 message • 5 min. ago", "3 messages • …": the count, then the update time relative to the
    // clock's now in the user's locale (short units; one formatter serves every entry).
    std::string metadataLine(const platform::Clock& clock) const;
    // unknown for a stored text that is no context type.
    ChatSessionContextType contextType() const;
    // The one-line caption of the saved scope.
    std::string contextSummary() const;
  };

  static HistoryEntry makeHistoryEntry(const ChatStore::ChatSessionRecord& record);
  // "tessaro://chat?session=42&set=S"; the Set is left out when absent or blank, and its value is
  // encoded so it cannot end the query item. Nothing for a session id below 1.
  static std::optional<std::string> buildChatSessionDeepLink(std::int64_t sessionId,
                                                             const std::optional<std::string>& setId);

  // What the views observe.
  struct Published {
    Observable<std::vector<ChatMessage>> messages;
    Observable<bool> isLoading;
    Observable<std::optional<std::string>> statusLine;
    // One line, or two joined by a line feed.
    Observable<std::string> contextDescription;
    Observable<ChatSessionContextType> contextKind{ChatSessionContextType::all};
    // Each increment asks the composer to take the focus / to clear its draft.
    Observable<std::int64_t> focusToken{0};
    Observable<std::int64_t> resetDraftToken{0};
    Observable<bool> showHistory{false};
    Observable<std::vector<HistoryEntry>> historySessions;
    // None while a live scope is shown.
    Observable<std::optional<RestoredContextState>> restoredContextState;
    Observable<ChatThinkingStates> thinkingStates;
    Observable<std::optional<std::string>> inputDisabledReason;
    Observable<std::optional<std::string>> currentChatSessionDeepLink;
    Observable<std::optional<std::string>> historyPresentationDisabledReason;
  };

  struct Services {
    SourcesDatabase* database = nullptr;                    // the shared database when null
    platform::NotificationCenter* notifications = nullptr;  // the shared centre when null
    Pasteboard* pasteboard = nullptr;                       // required
    platform::UserDefaults* defaults = nullptr;             // the standard settings when null
    platform::Clock* clock = nullptr;                       // the system clock when null
    platform::MainQueue* mainQueue = nullptr;               // the shared main queue when null
  };

  // On the main queue: takes the model's messages, loading and statistics, builds the status line
  // and registers with the model, which replays its state at once.
  ChatViewAdapter(std::shared_ptr<ChatModel> model, Services services);
  ~ChatViewAdapter() override;
  ChatViewAdapter(const ChatViewAdapter&) = delete;
  ChatViewAdapter& operator=(const ChatViewAdapter&) = delete;

  const Published& published() const { return published_; }
  ChatModel& model() const { return *model_; }
  const ChatViewAdapterHooks& hooks() const { return hooks_; }
  // The model's last context statistics.
  const std::optional<ChatContextStats>& contextStats() const { return contextStats_; }
  bool hasDeferredHistoryMessages() const { return deferredHistoryMessages_.has_value(); }

  // ---- ChatViewAdapting ------------------------------------------------------------------------
  void setHooks(ChatViewAdapterHooks hooks) override { hooks_ = std::move(hooks); }
  // No statistics, restored context or deep link; the status line again; draft reset, then focus.
  void handleStartNewChat() override;
  const std::optional<std::string>& inputDisabledReason() const override {
    return published_.inputDisabledReason.get();
  }
  void setInputDisabledReason(std::optional<std::string> reason) override {
    setInputDisabled(std::move(reason));
  }
  // Readiness hook, existence check, bracket, preparation hook, the model's load, the snapshot, the
  // loaded state, completion hook, bracket closed: true when the session was loaded. False, with
  // nothing changed, when the hook declines or no session has the id.
  asio::awaitable<bool> loadHistorySession(std::int64_t id) override;
  asio::awaitable<bool> loadHistorySessionForDeepLink(std::int64_t id) override;
  // Drops the restored context, then shows the caption and kind.
  void setContext(std::string description, ChatSessionContextType kind) override;
  // Assigns only a different reason.
  void setHistoryPresentationDisabledReason(std::optional<std::string> reason) override;
  void requestFocus() override;

  // ---- Commands ----------------------------------------------------------------------------------
  void setInputDisabled(std::optional<std::string> reason);
  // The views write it when the sheet is dismissed; false publishes the messages held back while the
  // sheet was shown.
  void setShowHistory(bool shown);
  asio::awaitable<void> send(std::string text);
  asio::awaitable<void> editLastPrompt(std::string text);
  // Each starts a main-queue task and returns at once.
  void cancelSend();
  // The preparation hook alone when set, else the model's reset keeping the scope, then
  // handleStartNewChat().
  void startNewChat();
  // Nothing while a disabled reason is set; else the sheet opens on the last list and the list is
  // reloaded.
  void presentHistory();
  // The last reload to finish sets the list.
  asio::awaitable<void> reloadHistorySessions();
  // The title is trimmed first.
  asio::awaitable<void> renameHistorySession(std::int64_t id, std::string title);
  asio::awaitable<void> setHistorySessionPinned(std::int64_t id, bool isPinned);
  asio::awaitable<void> deleteHistorySession(std::int64_t id);
  asio::awaitable<void> deleteAllHistorySessions();
  bool canCopyCurrentChatSessionLink() const { return published_.currentChatSessionDeepLink->has_value(); }
  // False, with the pasteboard untouched, without a link.
  bool copyCurrentChatSessionLink();

 private:
  class ModelObserver;
  friend class ModelObserver;
  using Liveness = std::weak_ptr<ChatViewAdapter*>;

  static ChatViewAdapter* alive(const Liveness& liveness);
  // Runs the task on the main queue after the caller has returned.
  void startTask(std::function<asio::awaitable<void>()> makeTask);
  static asio::awaitable<void> runStartNewChat(Liveness liveness, std::shared_ptr<ChatModel> model,
                                               std::function<asio::awaitable<void>()> preparation);
  static asio::awaitable<void> runCancelSend(std::shared_ptr<ChatModel> model);
  static asio::awaitable<void> runReload(Liveness liveness);

  // The model's notifications.
  void modelDidUpdateMessages(const std::vector<ChatMessage>& messages);
  void modelDidChangeLoading(bool isLoading);
  void modelDidUpdateContextStats(const std::optional<ChatContextStats>& stats);
  void modelDidRestoreContext(const RestoredContextState& state);
  void modelDidUpdateThinkingStates(const ChatThinkingStates& states);
  void modelDidUpdateContextItems(std::int64_t sessionId);

  void updateStatusLine();
  void publishDeferredHistoryMessagesIfNeeded();
  void applyRestoredContext(const std::optional<RestoredContextState>& state);
  void applyLoadedHistoryState(const RestoredContextState& state);
  std::optional<std::string> currentSetId() const;
  void assertOnMainQueue(const char* operation) const;

  std::shared_ptr<ChatModel> model_;
  SourcesDatabase& database_;
  platform::NotificationCenter& notifications_;
  Pasteboard& pasteboard_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
  platform::MainQueue& mainQueue_;

  Published published_;
  std::optional<ChatContextStats> contextStats_;
  std::optional<std::vector<ChatMessage>> deferredHistoryMessages_;
  ChatViewAdapterHooks hooks_;
  std::shared_ptr<ModelObserver> observer_;
  // Dropped first in the destructor: a task under way then finds nothing.
  std::shared_ptr<ChatViewAdapter*> liveness_;
};

}  // namespace quorvel
