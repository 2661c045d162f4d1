// The conversation model behind the chat pane: what the user sees of the open session (messages,
// loading, retrieval, the thinking indicator of each answer under construction), the inputs that
// decide what the next question is about, the context restored from a stored session and the
// items the open session has drawn on with their citation numbers and scores. The chat engine owns
// the session itself; the model mirrors it and tells its observers about every change,
// synchronously and with the whole new value. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/online/OnlineModelServices.h"
#include "analytics/AnalyticsCounters.h"
#include "core/models/AIOperationalMode.h"
#include "core/shell/WeakObserverTable.h"
#include "database/Item.h"
#include "database/knowledge/ChatStore.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "knowledge/chat/ChatEngine.h"
#include "knowledge/chat/ChatModelInterface.h"
#include "knowledge/chat/ChatRecords.h"
#include "knowledge/chat/RestoredContextState.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class AnalyticsService;
class ChatStreamRecorder;
class HelpDocsReadinessProviding;
class SourcesDatabase;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SignpostLog;
}  // namespace platform

enum class ChatRole { user, assistant };

// One visible message. Ids are fresh for every message the model makes, rebuilt history included.
struct ChatMessage {
  std::string id;
  ChatRole role = ChatRole::user;
  // For an answer under construction the text streamed so far.
  std::string content;
  std::chrono::system_clock::time_point timestamp{};
  std::vector<ChatCitation> citations;
  // False only while an answer is still streaming.
  bool isFinal = true;

  bool operator==(const ChatMessage&) const = default;
};

// The progress indicator of one assistant message.
struct ChatThinkingState {
  // The model is reasoning; the id stays the same for one send so the view keeps its bubble.
  struct Thought {
    std::string id;
    std::string text;
    bool operator==(const Thought&) const = default;
  };
  struct CollectingContext {
    bool operator==(const CollectingContext&) const = default;
  };
  struct PreparingFinalResponse {
    bool operator==(const PreparingFinalResponse&) const = default;
  };
  using Phase = std::variant<Thought, CollectingContext, PreparingFinalResponse>;

  Phase phase = CollectingContext{};

  bool operator==(const ChatThinkingState&) const = default;
};

// The thinking indicator of each assistant message id.
struct ChatThinkingStates {
  std::map<std::string, ChatThinkingState> byMessageId;
  bool operator==(const ChatThinkingStates&) const = default;
};

class ChatModel : public ChatModelInterface, public std::enable_shared_from_this<ChatModel> {
 public:
  using ThinkingState = ChatThinkingState;
  using RestoredContextState = quorvel::RestoredContextState;
  using Date = std::chrono::system_clock::time_point;

  struct Collaborators {
    std::shared_ptr<ChatEngine> engine;
    SourcesDatabase* database = nullptr;
    // Whether the built-in documentation can answer; the shared readiness controller when null.
    const HelpDocsReadinessProviding* helpDocsReadiness = nullptr;
    platform::NotificationCenter* notifications = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                       // the system clock when null
    platform::MainQueue* mainQueue = nullptr;               // the shared main queue when null
    // Where work that must stay off the main queue runs; the global queue when empty.
    asio::any_io_executor backgroundExecutor;

    // ---- Sending ---------------------------------------------------------------------------------
    // Where chat turns are counted; the shared service when null.
    AnalyticsService* analytics = nullptr;
    // The per-token prices of an OpenRouter model id; the shared pricing service when empty.
    std::function<asio::awaitable<std::optional<ModelPricing>>(std::string modelId)> pricingLookup;
    // The current Set's operational mode; AIOperationalModeSettings::current() when empty.
    std::function<AIOperationalMode()> operationalMode;
    // The chat's performance signposts; ChatPerformanceSignposts::log() when null.
    const platform::SignpostLog* signposts = nullptr;
    // Stream diagnostics go to streamRecorder (the shared recorder when null) while
    // streamRecordingEnabled holds (ChatStreamRecording::enabled() when empty).
    ChatStreamRecorder* streamRecorder = nullptr;
    std::function<bool()> streamRecordingEnabled;
  };

  // On the main queue (asserted). Starts the initial hydration, empties the conversation at every
  // switch of the current Set (quorvelCurrentSetChanged), as a new chat would, and follows the
  // removal of an item chat's item (quorvelItemDeleted, quorvelItemsMutated).
  static std::shared_ptr<ChatModel> create(Collaborators collaborators);
  explicit ChatModel(Collaborators collaborators);
  ~ChatModel() override;
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  // ---- ChatModelInterface ----------------------------------------------------------------------
  // Registers once by identity and replays messages, loading, statistics, thinking states,
  // retrieval and context items (with no newly added ids) to it, every time it is called.
  void addObserver(const std::shared_ptr<ChatModelObserver>& observer) override;
  asio::awaitable<void> applyConversationScope(ConversationScope scope) override;
  asio::awaitable<void> resetConversation(bool preservingContext, bool notifyExitChatView,
                                          bool clearChatRetrievalPresentation) override;
  void setSelectedSourceNamespaces(std::vector<std::string> namespaces) override;
  asio::awaitable<SessionRestoreSnapshot> currentSessionRestoreSnapshot() override;
  std::map<std::int64_t, double> contextSimilarityScoresByItemId() const override {
    return chatContextSimilarityScoresByItemId_;
  }
  std::int64_t historyRestoreDepth() const override { return historySessionRestoreDepth_; }
  void raiseHistoryRestoreDepth() override { beginHistorySessionRestore(); }
  void lowerHistoryRestoreDepth() override { endHistorySessionRestore(); }
  std::vector<std::int64_t> lastAnswerCitedItemIds() const override;

  // ---- Session operations -----------------------------------------------------------------------
  // Asks the running send to stop and waits until the engine's send task has ended.
  asio::awaitable<void> cancelSend();
  void beginHistorySessionRestore();
  void endHistorySessionRestore();

  // ---- History sessions ---------------------------------------------------------------------------
  // Each operation that changes the conversation first drops the pending initial hydration, so a
  // late first restore cannot overwrite what the user chose.
  // The open session's trimmed title, else its trimmed first-message preview; nothing when both are
  // blank or no session is open.
  asio::awaitable<std::optional<std::string>> currentSessionTitleForExport();
  // Makes the stored session the open one: its turns as fresh messages, its resolved context items,
  // the items its newest answer cites posted, then its context restored. An id without a session
  // empties the conversation and resets the restored context.
  asio::awaitable<RestoredContextState> loadHistorySession(std::int64_t id);
  // Deletes the session and re-reads the engine's open one (a new one when the deleted session was
  // open); the restored context is cleared either way.
  asio::awaitable<void> deleteHistorySession(std::int64_t id);
  // Deletes every session of every Set and empties the conversation.
  asio::awaitable<void> deleteAllHistorySessions();
  // The current Set's sessions as the engine lists them, most recently updated first.
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listHistorySessions();
  // The title is stored as given.
  asio::awaitable<void> renameHistorySession(std::int64_t id, std::string title);
  asio::awaitable<void> setHistorySessionPinned(std::int64_t id, bool isPinned);

  // ---- Context descriptor -----------------------------------------------------------------------
  struct ContextDescriptor {
    ChatSessionContextType type = ChatSessionContextType::all;
    nlohmann::json metadata = nlohmann::json::object();
  };
  // What the conversation in progress is about, as stored with the session.
  asio::awaitable<ContextDescriptor> currentContextDescriptor();
  // The item's trimmed title, else the file name without extension of its identifier or its
  // "filepath"; nothing for a missing or deleted item.
  asio::awaitable<std::optional<std::string>> noteTitle(std::int64_t itemId);
  // The items a linkified page cites (citation links first, then other resolvable links), looked
  // up off the main queue.
  asio::awaitable<std::vector<std::int64_t>> citedItemIds(std::string linkifiedMarkdown);

  // ---- Conversation scope and restored context --------------------------------------------------
  // Pure: a search keeps its trimmed query and its ids freed of repeats, a list of items its ids
  // freed of repeats (first occurrences kept, in order), a tag its trimmed name; every other scope
  // is returned as it is.
  static ConversationScope normalizedConversationScope(const ConversationScope& scope);
  // The key the conversation is held under: a scope with another signature starts a fresh one.
  // "scope:all", "scope:items:3,1", "scope:day:2024-05-07", "scope:search:tax|5,2" and so on; day
  // keys are GMT dates, ids are freed of repeats, tag names and queries are lower-cased.
  static std::string makeContextSignature(const ConversationScope& scope);

  struct NoteContextPayload {
    std::string context;
    std::string title;
    bool operator==(const NoteContextPayload&) const = default;
  };
  // "Title: <title>\n\n<content>" of a visible item, its title taken from the file name of its
  // identifier when it has none; nothing for a missing or deleted item.
  asio::awaitable<std::optional<NoteContextPayload>> noteContextPayload(std::int64_t itemId);
  // One "# <title>\n\n<content>\n" block per item, in list order, joined by "\n\n---\n\n"; the
  // empty text for no items (without reading the database).
  asio::awaitable<std::string> buildFullTextContext(std::vector<Item> items);

  // Asked before and after the restore's reads; false leaves the model as it was.
  using RestoreCondition = std::function<bool()>;
  // Brings a stored session's context back: scope, pinned items, note or selection text, help mode,
  // selection snapshot and signature, with how much of it still exists. An empty condition always
  // applies. Returns the state in force afterwards (the previous one when the condition failed).
  asio::awaitable<RestoredContextState> restoreContext(std::optional<ChatStore::ChatSessionRecord> record,
                                                       RestoreCondition shouldApply = {});
  // The visible items of the ids, each id once, in the order of first occurrence.
  asio::awaitable<std::vector<Item>> restoreItems(std::vector<std::int64_t> ids);
  // The ids of those items alone, in the order given; one read of their headers.
  asio::awaitable<std::vector<std::int64_t>> restoreVisibleItemIds(std::vector<std::int64_t> ids);
  // Noon UTC of a "year-month-day" key (empty pieces between hyphens dropped; no range test, the
  // lenient calendar carries over); nothing unless there are exactly three decimal pieces that fit
  // a 32-bit integer.
  static std::optional<Date> dateFromDayKey(std::string_view key);

  // ---- State, read-only ---------------------------------------------------------------------------
  const std::vector<ChatMessage>& messages() const { return messages_; }
  bool isLoading() const { return isLoading_; }
  bool isRetrievingContext() const { return isRetrievingContext_; }
  const std::optional<ChatContextStats>& contextStats() const { return contextStats_; }
  const std::vector<std::string>& selectedSourceNamespaces() const { return selectedSourceNamespaces_; }
  const std::optional<std::string>& noteContext() const { return noteContext_; }
  const std::optional<std::string>& selectionContext() const { return selectionContext_; }
  const std::vector<std::int64_t>& overrideContextItemIds() const { return overrideContextItemIds_; }
  const std::optional<std::vector<std::int64_t>>& searchResultItemIds() const { return searchResultItemIds_; }
  const std::optional<std::string>& searchQueryText() const { return searchQueryText_; }
  const std::optional<TimelineSelection>& currentSelectionSnapshot() const {
    return currentSelectionSnapshot_;
  }
  const ConversationScope& activeConversationScope() const override { return activeConversationScope_; }
  const std::string& lastContextSignature() const { return lastContextSignature_; }
  const RestoredContextState& lastRestoredContextState() const { return lastRestoredContextState_; }
  const std::optional<RestoredContextState>& activeRestoredContext() const { return activeRestoredContext_; }
  const ChatThinkingStates& thinkingStates() const { return thinkingStates_; }
  const std::set<std::int64_t>& chatContextItemIds() const { return chatContextItemIds_; }
  const std::vector<std::int64_t>& chatContextItemOrder() const { return chatContextItemOrder_; }
  std::int64_t chatContextSessionId() const { return chatContextSessionId_; }
  const std::vector<ChatSemanticCitation>& chatContextSemanticCitations() const {
    return chatContextSemanticCitations_;
  }
  const std::map<std::int64_t, std::int64_t>& chatContextCitationNumbers() const {
    return chatContextCitationNumbers_;
  }
  bool helpModeEnabled() const { return helpModeEnabled_; }
  bool cancelSendRequested() const { return cancelSendRequested_; }
  std::uint64_t restoreEpoch() const { return restoreEpoch_; }
  bool hasPendingInitialHydration() const { return initialHydrationTask_.has_value(); }

  // ---- Sending, editing the last prompt ---------------------------------------------------------
  // What the scope and the selection add to one question.
  struct SendContext {
    // A ready-made context that replaces retrieval.
    std::optional<std::string> overrideContext;
    // Items that accompany the ready-made context.
    std::optional<std::vector<std::int64_t>> overrideItemIds;
    // Items retrieval is restricted to.
    std::optional<std::vector<std::int64_t>> filterItemIds;
    bool operator==(const SendContext&) const = default;
  };
  static constexpr std::string_view kHelpWelcomeMessage = "Ask me anything about using tessaro!";
  static constexpr std::string_view kErrorReplyPrefix = "Sorry, I encountered an error: ";
  static constexpr std::string_view kNoRelevantNotesContext = "### Context\n\nNo relevant notes found.";
  // The reasoning tail shown while the model thinks, and how often text and reasoning reach the
  // observers while an answer streams.
  static constexpr std::int64_t kReasoningVisibleLineLimit = 18;
  static constexpr std::int64_t kReasoningVisibleCharacterLimit = 4000;
  static constexpr std::chrono::nanoseconds kTextFlushInterval = std::chrono::milliseconds(120);
  static constexpr std::uint64_t kReasoningThrottleNanoseconds = 250'000'000;

  // Shows the trimmed prompt and an answer that fills as it streams, then the finished answer or an
  // error reply; a blank prompt, or a help question while the documentation is not ready, changes
  // nothing. Never throws.
  asio::awaitable<void> send(std::string prompt);
  // Rewinds the conversation to before its last question and sends the trimmed text in its place;
  // a blank text, or an edit while a send runs, changes nothing.
  asio::awaitable<void> editLastPrompt(std::string text);

  // Pure: what a question in this scope is asked with.
  static SendContext buildSendContext(const ConversationScope& scope, bool helpModeEnabled,
                                      const std::optional<std::string>& noteContext,
                                      const std::optional<std::string>& selectionContext,
                                      const std::vector<std::int64_t>& overrideContextItemIds);
  // The analytics scope a chat in this conversation scope counts under.
  static AnalyticsCounters::ChatScope analyticsChatScope(const ConversationScope& scope);
  // Millionths of a US dollar for the tokens at these prices, rounded; 0 without prices, for no
  // tokens, and for a cost that is not a finite positive amount or does not fit 64 bits.
  static std::int64_t costMicros(const std::optional<ModelPricing>& pricing, std::int64_t promptTokens,
                                 std::int64_t completionTokens);
  // The domain and code a failed chat is reported with.
  struct AnalyticsErrorIdentity {
    std::string domain;
    std::int64_t code = 0;
    bool operator==(const AnalyticsErrorIdentity&) const = default;
  };
  static constexpr std::string_view kOtherErrorDomain = "ChatModel";
  static AnalyticsErrorIdentity analyticsErrorIdentity(const std::exception_ptr& error);

 protected:
  // The operations of sending, editing, scope and restoring change the state through these, so the
  // invariants hold and every change reaches the observers. Protected so that the model's own
  // tests can drive them.
  void setMessages(std::vector<ChatMessage> messages);
  void setLoading(bool loading);
  void setContextStats(std::optional<ChatContextStats> stats);
  // An absent state removes the entry; observers get the whole table either way.
  void setThinkingState(const std::optional<ThinkingState>& state, const std::string& assistantMessageId);
  void clearThinkingStates();
  // Notifies only on change.
  void setRetrievingContext(bool retrieving);
  // An empty content keeps the old text, absent citations or final flag keep the old ones; an id
  // not among the messages changes nothing.
  void updateAssistantMessage(const std::string& assistantMessageId, const std::string& content,
                              const std::optional<std::vector<ChatCitation>>& citations,
                              std::optional<bool> isFinal);
  void updateChatContextItems(const std::vector<std::int64_t>& itemIds, std::int64_t sessionId,
                              std::vector<ChatSemanticCitation> semanticCitations,
                              const std::map<std::int64_t, std::int64_t>& citationNumbers,
                              const std::map<std::int64_t, double>& similarityScoresByItemId);
  void notifyRestoredContext(const RestoredContextState& state);
  // Raises the restore epoch and cancels the pending first restore.
  void invalidateInitialHydration();
  void startInitialHydration();

  // Inputs of the scope and restore operations.
  void setActiveConversationScope(ConversationScope scope) { activeConversationScope_ = std::move(scope); }
  void setOverrideContextItemIds(std::vector<std::int64_t> ids) { overrideContextItemIds_ = std::move(ids); }
  void setActiveRestoredContext(std::optional<RestoredContextState> state) {
    activeRestoredContext_ = std::move(state);
  }

  // The session's context items that still exist: its stored item ids in stored order, or, only
  // when that list is empty, the items of its seed and expansion chunks in chunk order, each once.
  // Read off the main queue.
  asio::awaitable<std::vector<std::int64_t>> resolvedChatContextItemIds(
      std::optional<ChatStore::ChatSessionRecord> record);
  // One final message per engine turn, each with a fresh id and the current time.
  std::vector<ChatMessage> messagesFromTurns(const std::vector<ChatTurn>& turns) const;
  // Messages, loading off and no thinking indicators, with the three observer calls.
  void replaceConversation(std::vector<ChatMessage> messages);
  // No active restored context and the last one unknown, "{}"; observers are not told.
  void forgetRestoredContext();

  // ---- Conversation scope, the parts the restore and the send path share ----------------------
  // The note, the selection text, the pinned items and the statistics are emptied (observers told).
  void clearSelectionDerivedContext();
  // Loads the note or the full text of the selection from the database.
  asio::awaitable<void> applySelectionContext(TimelineSelection selection);
  // Whether the item's note was found and put in place.
  asio::awaitable<bool> setNoteContext(std::int64_t itemId);
  // A new signature of the active scope empties the conversation and starts a fresh session.
  asio::awaitable<void> refreshContextSignature();

  ChatEngine& engine() { return *engine_; }
  SourcesDatabase& database() { return *database_; }
  platform::MainQueue& mainQueue() { return *mainQueue_; }

 private:
  void assertOnMainQueue(const char* operation) const;
  void observeCurrentSetChanges();
  asio::awaitable<void> leaveConversationOfFormerSet();
  // An item chat whose item is deleted meanwhile drops the item's note and says that the item is
  // gone; its next question is answered from nothing else.
  void observeItemRemovals();
  asio::awaitable<void> recheckItemOfChat();
  // The restored state of an item chat without its item, told to the observers.
  void tellItemOfChatMissing(std::int64_t itemId);
  // The first restore: the engine's open session put back into a new model, unless something
  // overtook it.
  static asio::awaitable<void> runInitialHydration(std::weak_ptr<ChatModel> model, std::uint64_t epoch);
  template <class Call>
  void notify(Call&& call);
  // The first restore may still apply: the model's epoch is the one it started with.
  bool canApplyInitialHydration(std::uint64_t epoch) const { return restoreEpoch_ == epoch; }
  // The items of a day, a daypart or a tag of the selected sources, in the order they become text;
  // nothing when the tag's id could not be had.
  asio::awaitable<std::optional<std::vector<Item>>> selectionItems(TimelineSelection selection);

  std::shared_ptr<ChatEngine> engine_;
  SourcesDatabase* database_;
  const HelpDocsReadinessProviding* helpDocsReadiness_;
  platform::NotificationCenter* notifications_;
  platform::Clock* clock_;
  platform::MainQueue* mainQueue_;
  asio::any_io_executor backgroundExecutor_;

  std::vector<ChatMessage> messages_;
  bool isLoading_ = false;
  bool isRetrievingContext_ = false;
  std::optional<ChatContextStats> contextStats_;
  std::vector<std::string> selectedSourceNamespaces_;
  std::optional<std::string> noteContext_;
  std::optional<std::string> selectionContext_;
  std::vector<std::int64_t> overrideContextItemIds_;
  std::optional<std::vector<std::int64_t>> searchResultItemIds_;
  std::optional<std::string> searchQueryText_;
  std::optional<TimelineSelection> currentSelectionSnapshot_;
  ConversationScope activeConversationScope_ = ConversationScope::all();
  std::string lastContextSignature_ = "scope:all";
  RestoredContextState lastRestoredContextState_{ChatSessionContextType::unknown, "{}",
                                                 RestoredContextState::Availability::unknown};
  std::optional<RestoredContextState> activeRestoredContext_;
  WeakObserverTable<ChatModelObserver> observers_;
  ChatThinkingStates thinkingStates_;
  std::set<std::int64_t> chatContextItemIds_;
  std::vector<std::int64_t> chatContextItemOrder_;
  std::int64_t chatContextSessionId_ = 0;
  std::vector<ChatSemanticCitation> chatContextSemanticCitations_;
  std::map<std::int64_t, std::int64_t> chatContextCitationNumbers_;
  std::map<std::int64_t, double> chatContextSimilarityScoresByItemId_;
  bool helpModeEnabled_ = false;
  bool cancelSendRequested_ = false;
  std::optional<platform::TaskHandle> initialHydrationTask_;
  platform::NotificationCenter::Observation currentSetObservation_;
  std::vector<platform::NotificationCenter::Observation> itemRemovalObservations_;
  std::uint64_t restoreEpoch_ = 0;
  std::int64_t historySessionRestoreDepth_ = 0;

  // ---- Sending ------------------------------------------------------------------------------------
  // One send's state shared with the engine's callbacks (ChatModelSend.cpp).
  struct SendRun;
  void bindSendCollaborators(const Collaborators& collaborators);
  ChatSessionContextType meteringContextTypeAtSendStart() const;
  SendContext makeSendContext() const;
  // The items named by item links in the prompt, each once, in the prompt's order, limited to the
  // selected namespaces when there are any; none in help mode.
  asio::awaitable<std::vector<std::int64_t>> resolvedItemDeepLinkItemIds(std::string prompt);
  bool shouldCountChatStartedForAnalytics() const;
  asio::awaitable<std::int64_t> openRouterCostMicros(std::string modelId, std::int64_t promptTokens,
                                                     std::int64_t completionTokens);
  std::int64_t analyticsDurationMS(std::chrono::steady_clock::time_point since) const;
  // The answer's text so far reaches the placeholder once the pending flush wakes.
  static void scheduleFlush(const std::shared_ptr<SendRun>& run);
  // The four ends of a send.
  asio::awaitable<void> finishCompletedSend(std::shared_ptr<SendRun> run, ChatSendResult result);
  asio::awaitable<void> finishFailedSend(std::shared_ptr<SendRun> run, std::exception_ptr error);
  void finishCancelledWhileStreaming(const std::shared_ptr<SendRun>& run);
  asio::awaitable<void> finishCancelledBeforeStreaming(std::shared_ptr<SendRun> run);
  void removeMessage(const std::string& messageId);

  AnalyticsService* analytics_ = nullptr;
  std::function<asio::awaitable<std::optional<ModelPricing>>(std::string modelId)> pricingLookup_;
  std::function<AIOperationalMode()> operationalMode_;
  const platform::SignpostLog* signposts_ = nullptr;
  ChatStreamRecorder* streamRecorder_ = nullptr;
  std::function<bool()> streamRecordingEnabled_;
};

}  // namespace quorvel
