// The one object that answers questions over the library: it holds the open chat session's turns,
// its context state (the items and chunks the conversation has drawn on, their session citation
// numbers and best scores) and the budgets that bound what goes to the online model. An actor: its
// state is touched only on its own serial queue, every public coroutine hops onto it, and every
// await inside lets other calls of the controller run. Each client keeps its own conversation in a
// controller of its own: the window's chat model and history sheet share ChatController::shared(),
// the web server's chat routes hold another, so neither opens a session under the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/ChatStreamEvent.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "database/ItemReadRecords.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/ChunkStore.h"
#include "knowledge/chat/ChatControllerTypes.h"
#include "knowledge/chat/ChatRecords.h"
#include "knowledge/chat/ChatTemporalRetrievalPlan.h"
#include "platform/Coroutines.h"

namespace quorvel {

class ChatTemporalIntentExtractor;
class EmbeddingsRouter;
class ChatStreamRecorder;
class LLMRouter;
class LogManager;
class SourcesDatabase;
class UIAutomationEventLog;

namespace platform {
class Clock;
class KeyTopicTagger;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class ChatController : public ChatControllerTypes, public std::enable_shared_from_this<ChatController> {
 public:
  // The program's controller, made on first use with every default and kept for the process; the
  // streamed send holds it weakly.
  static std::shared_ptr<ChatController> shared();

  explicit ChatController(Options options);
  ~ChatController();
  ChatController(const ChatController&) = delete;
  ChatController& operator=(const ChatController&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // Cancels a running streamed send and waits until it has ended; a newer send started meanwhile
  // keeps its place.
  asio::awaitable<void> cancelActiveSend();

  // ---- Sending (ChatControllerSend.cpp, ChatControllerStreaming.cpp) --------------------------------

  // One non-streamed answer, both turns stored. A blank question returns an empty response with the
  // override context (or nothing) as context, and touches nothing. Throws SendError or a
  // cancellation.
  asio::awaitable<SendResult> sendMessage(SendRequest request, std::int64_t limit,
                                          ContextReadyHandler onContextReady = {});
  // The answer streamed to onSegment while it arrives, then returned finished. The send runs in a
  // task of its own that only cancelActiveSend() or the next send stops; an error the service
  // reports inside the stream is retried once without streaming. limit defaults to the model
  // option's seed limit.
  asio::awaitable<SendResult> streamMessage(SendRequest request, std::optional<std::int64_t> limit,
                                            ModelResolvedHandler onModelResolved, SegmentHandler onSegment,
                                            UsageHandler onUsage, ContextReadyHandler onContextReady = {});

  // The forced ids followed by the session's explicit ids, each once, ids below 1 dropped.
  std::vector<std::int64_t> contextForcedItemIds(
      const std::optional<std::vector<std::int64_t>>& forcedItemIds) const;
  // The timestamp instruction for a context with a video source; nothing otherwise.
  static std::optional<std::string> chatScopeHint(const ContextFormattingResult& context);

  // A task cancellation, a cancelled URL load, or a SendError whose underlying error is one of these.
  static bool isCancellationError(const std::exception_ptr& error);

  // Hands the failure to the pipeline's local-AI recovery the program installed for semantic
  // search; nothing happens before that installation.
  static asio::awaitable<void> productionLocalHelperFailureReporter(AISubprocessError error,
                                                                    std::string context,
                                                                    AIOperationalMode modeAtStart);

  // initial for a transcript without turns, followUp otherwise.
  static ContextAssemblyMode contextAssemblyMode(const std::vector<ChatTurn>& transcript);

  // ---- Session state and persistence (ChatControllerSessionState.cpp) ------------------------------

  // Records a user turn, creating the session row when none is open; the session id, 0 when none.
  // A blank text records nothing.
  asio::awaitable<std::int64_t> recordUserMessage(std::string text, std::vector<std::string> namespaces,
                                                  std::string contextType, std::string contextMetadataJSON);
  // Records an answer the caller produced, its text unchanged.
  asio::awaitable<void> recordAssistantMessage(std::string text, std::string context);

  // ---- History operations (ChatControllerHistory.cpp) -----------------------------------------------

  // The open session as one consistent picture: read again while the session changed under the read.
  asio::awaitable<RestoreSnapshot> currentRestoreSnapshot();
  // Ascending.
  asio::awaitable<std::vector<std::int64_t>> currentContextItemIds();
  asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId();
  // The current Set's sessions, newest first; no restore.
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions();
  // The open session's row read again by id; nothing while no session is open.
  asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord();
  // Removes the last user turn and everything after it, in memory and in the store; the number of
  // turns removed.
  asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> namespaces);
  // An empty, unsaved session that is never restored over.
  asio::awaitable<void> startNewSession();
  // Opens a stored session of the current Set; no turns and no row, and nothing changed, otherwise.
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t id);
  asio::awaitable<void> renameSession(std::int64_t id, std::string title);
  asio::awaitable<void> setSessionPinned(std::int64_t id, bool pinned);
  // Deleting the open session leaves the controller to restore the newest remaining one.
  asio::awaitable<void> deleteSession(std::int64_t id);
  // Every session of every Set; the controller is left fresh.
  asio::awaitable<void> deleteAllSessions();

  // ---- The open session's turns and numbering (ChatControllerOpenSession.cpp) ----------------------

  // The open session's turns, restored first when the history is not loaded.
  asio::awaitable<std::vector<ChatTurn>> currentHistory();
  // The open session's item id -> citation number, restored first when needed.
  asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers();

 private:
  friend class ChatControllerInternals;

  // Stops the program when called off the controller's queue.
  void assertOnQueue(std::string_view operation) const;

  asio::awaitable<void> cancelActiveSendOnQueue();
  // Copies a model option's context budget into the four budgets.
  void updateContextBudgets(const RemoteModelOption::ContextBudget& budget);

  // ---- Sending (ChatControllerSend.cpp) --------------------------------------------------------------

  // What a send has prepared before the model is asked, or the immediate result of a blank question.
  struct PreparedSend {
    std::optional<SendResult> immediate;
    std::string question;
    std::vector<OpenRouterClient::Message> history;
    std::string contextText;
    std::vector<ChunkStore::DenseChunkHit> hits;
    std::vector<Citation> citationsForModel;
    std::optional<std::string> scopeHint;
  };
  // The steps both sends share, from the trimming of the question to the citations offered to the
  // model and the scope hint.
  asio::awaitable<PreparedSend> prepareSend(SendRequest request, std::string chatModelId, std::int64_t limit,
                                            ContextReadyHandler onContextReady);
  // The plain send as the engine's active send: a task of its own on the queue, its result in the
  // outcome; the handle is back once it runs.
  struct PlainSendOutcome;
  asio::awaitable<platform::TaskHandle> startPlainSendOnQueue(SendRequest request, std::int64_t limit,
                                                              ContextReadyHandler onContextReady,
                                                              std::shared_ptr<PlainSendOutcome> outcome);
  // Rewrites the answer's citations, stores the assistant turn and returns the result.
  asio::awaitable<SendResult> finishPlainSend(PreparedSend prepared, std::string answer,
                                              bool includeCitations);
  // SessionChangedError when a session was expected and another one (or none) is open.
  void throwIfSessionChanged(const std::optional<std::int64_t>& expectedSessionId) const;
  asio::awaitable<SendResult> sendMessageOnQueue(SendRequest request, std::int64_t limit,
                                                 ContextReadyHandler onContextReady);
  asio::awaitable<SendResult> streamMessageOnQueue(SendRequest request, std::optional<std::int64_t> limit,
                                                   ModelResolvedHandler onModelResolved,
                                                   SegmentHandler onSegment, UsageHandler onUsage,
                                                   ContextReadyHandler onContextReady);
  asio::awaitable<SendResult> streamMessageInternal(SendRequest request, std::string chatModelId,
                                                    std::int64_t limit, SegmentHandler onSegment,
                                                    UsageHandler onUsage, ContextReadyHandler onContextReady);
  asio::awaitable<void> performStreamingChat(std::string prompt, std::string context, bool includeCitations,
                                             std::optional<std::string> scopeHint,
                                             std::vector<OpenRouterClient::Message> history,
                                             bool reasoningEnabled, std::string chatModelId,
                                             SegmentHandler onSegment, UsageHandler onUsage);
  asio::awaitable<std::string> performNonStreamingChat(std::string prompt, std::string context,
                                                       bool includeCitations,
                                                       std::optional<std::string> scopeHint,
                                                       std::vector<OpenRouterClient::Message> history,
                                                       bool reasoningEnabled, std::string chatModelId);
  // Rewrites the answer's citations, stores the assistant turn and returns the result; recorded
  // under the stream's paths, or the fallback's after a retry.
  asio::awaitable<SendResult> finishSend(PreparedSend prepared, std::string rawAnswer, bool includeCitations,
                                         bool afterRetry);
  // True only for an error the service reported inside the stream, and never for a cancellation.
  static bool shouldRetryNonStreaming(const std::exception_ptr& error, bool taskCancelled);

  // ---- Stream segments and diagnostics (ChatControllerStreaming.cpp) ---------------------------------

  // The answer text of one streamed send, filled by the segment handler on the stream's thread and
  // read by the send once the stream has ended.
  class StreamTextAccumulator {
   public:
    // An empty piece changes nothing and takes no lock.
    void append(std::string_view piece) {
      if (piece.empty()) return;
      const std::lock_guard lock(mutex_);
      value_.append(piece);
    }
    std::string snapshot() const {
      const std::lock_guard lock(mutex_);
      return value_;
    }

   private:
    mutable std::mutex mutex_;
    std::string value_;
  };
  // Keeps the text pieces in accumulator, records each segment when recording is on and forwards
  // it unchanged to onSegment.
  SegmentHandler makeStreamSegmentHandler(std::shared_ptr<StreamTextAccumulator> accumulator,
                                          SegmentHandler onSegment) const;
  bool streamRecordingEnabled() const;
  // An event of the send: t, kind and path set, len and preview of text at 240 when given.
  ChatStreamEvent streamEvent(ChatStreamEvent::Kind kind, std::string_view path,
                              std::optional<std::string_view> text) const;
  void recordStreamEvent(ChatStreamEvent event) const;

  // ---- Citation numbering (ChatControllerCitations.cpp) ---------------------------------------------

  // Numbers, in one read of the items' dates, the ids that have none yet: the most recently modified
  // first, missing items last. Ids numbered by another call while the read ran keep their numbers.
  asio::awaitable<void> ensureCitationNumbers(std::vector<std::int64_t> itemIds);
  // The answer and its citations with context-local numbers replaced by session numbers.
  asio::awaitable<std::pair<std::string, std::vector<Citation>>> translateCitations(
      std::string text, std::vector<Citation> citations);
  static std::vector<std::int64_t> citedItemIds(std::string_view text,
                                                const std::vector<Citation>& citations);
  void trimCitationNumbersToSessionContext();
  void trimSimilarityScoresToSessionContext();

  // ---- Query embedding and dense retrieval (ChatControllerRetrieval.cpp) -----------------------------

  using Hit = ChunkStore::DenseChunkHit;
  using Hits = std::vector<Hit>;
  using ModifiedAtByItemId = std::unordered_map<std::int64_t, Date>;

  // The modification dates a question names itself: start inclusive, end exclusive.
  struct ModifiedAtRange {
    Date start;
    Date end;
    bool operator==(const ModifiedAtRange&) const = default;
  };

  // The question's vector; a local-helper failure is reported before it is rethrown.
  asio::awaitable<std::vector<float>> embedQuery(std::string question);
  // At most chunkLimit hits, best first, within the allowed items when a set is given.
  asio::awaitable<Hits> retrieveDenseHits(std::vector<std::string> namespaces, std::vector<float> embedding,
                                          std::int64_t chunkLimit,
                                          std::optional<std::set<std::int64_t>> allowedSet,
                                          ChatTemporalRetrievalPlan temporalPlan,
                                          std::optional<ModifiedAtRange> modifiedAtRange,
                                          std::int64_t anchorCount);
  // A date range widens the search so the boost has in-range hits to move forward.
  static std::int64_t denseChunkSearchLimit(std::int64_t baseLimit,
                                            const std::optional<ModifiedAtRange>& modifiedAtRange);
  asio::awaitable<Hits> denseSearchItemIds(std::vector<std::int64_t> itemIds, std::vector<float> embedding,
                                           std::int64_t limit);
  asio::awaitable<Hits> denseSearchNamespaces(std::vector<std::string> namespaces,
                                              std::vector<float> embedding, std::int64_t limit,
                                              std::optional<ModifiedAtWindow> modifiedAtWindow);
  // The hits reaching the match strictness, or, when fewer than 10 do, up to 10 reaching 0.1.
  Hits scoreDenseHits(const Hits& hits) const;
  static Hits filterHits(Hits hits, const std::optional<std::set<std::int64_t>>& allowedSet);
  // Cached hits for the ids in the order given; the missing ones are loaded in one request.
  asio::awaitable<Hits> chunkHits(std::vector<std::int64_t> chunkIds);
  // The session's seed hits, then its expansion hits, each chunk once.
  asio::awaitable<Hits> gatherCombinedHits();
  void registerHits(const Hits& hits);
  void updateContextItems(const Hits& hits);

  // ---- Modified-at ranges and temporal ordering (ChatControllerTemporalOrdering.cpp) ----------------

  std::optional<ModifiedAtRange> modifiedAtRangeForLegacyPath(
      std::string_view question, const ChatTemporalRetrievalPlan& temporalPlan) const;
  // Full dates, else year-months, else years written in the text, as whole local days.
  std::optional<ModifiedAtRange> parseModifiedAtRange(std::string_view text) const;
  // One read for the distinct items of the hits; missing items take kDistantPast.
  asio::awaitable<ModifiedAtByItemId> loadModifiedAtByItemId(Hits hits);
  asio::awaitable<Hits> boostHitsByModifiedAtIfNeeded(Hits hits,
                                                      std::optional<ModifiedAtRange> modifiedAtRange,
                                                      std::int64_t anchorCount);
  static Hits boostedHits(const Hits& hits, const ModifiedAtByItemId& modifiedAtByItemId,
                          const ModifiedAtRange& modifiedAtRange, std::int64_t anchorCount);
  asio::awaitable<Hits> orderHitsForTemporalPlan(Hits hits, ChatTemporalRetrievalPlan temporalPlan);
  static Hits orderedHitsForTemporalPlan(const Hits& hits, const ModifiedAtByItemId& modifiedAtByItemId,
                                         const ChatTemporalRetrievalPlan& temporalPlan);
  asio::awaitable<Hits> retrieveWindowedDenseHits(std::vector<std::string> namespaces,
                                                  std::vector<float> embedding, std::int64_t chunkLimit,
                                                  std::optional<std::set<std::int64_t>> allowedSet,
                                                  ChatTemporalRetrievalPlan temporalPlan);
  static Hits mergeWindowedHits(const Hits& windowHits, const Hits& backfillHits,
                                const ModifiedAtByItemId& modifiedAtByItemId, std::int64_t chunkLimit,
                                const ChatTemporalRetrievalPlan& temporalPlan);
  static bool shouldRequestWindowBackfill(std::int64_t windowHitCount, std::int64_t chunkLimit);

  // ---- Contextual query, key topics and history (ChatControllerContextualQuery.cpp) -----------------

  // The question followed by the key topics of the recent turns, of the last answer's context and
  // the titles of the session's notes.
  std::string buildContextualQuery(std::string_view question,
                                   const std::vector<ChatTurn>& transcriptTurns) const;
  // Names, then nouns, then plain keywords of the text, at most limit.
  std::vector<std::string> extractKeyTopics(std::string_view text, std::int64_t limit) const;
  // The titles of the items of the cached session chunks, each item once.
  std::vector<std::string> noteTitleTopics(std::int64_t limit) const;
  static std::vector<std::string> fallbackKeywords(std::string_view text,
                                                   const std::set<std::string>& excluding);
  static std::optional<std::string> normalizeKeyword(std::string_view word);
  // The last two earlier user texts that are neither blank nor the question itself, oldest first.
  static std::vector<std::string> priorUserTurnsForTemporalIntent(const std::vector<ChatTurn>& turns,
                                                                  std::string_view currentQuestion);
  // The newest whole turns within historyCharacterBudget, oldest first.
  std::vector<OpenRouterClient::Message> historyMessagesForLLM() const;

  // ---- Numbered context (ChatControllerNumberedContext.cpp) -----------------------------------------

  // The hits as numbered sources from startingIndex, one per item in order of first appearance, with
  // their summaries in mode initial; items, summaries and video ids come from one read. The question
  // is not used.
  asio::awaitable<ContextFormattingResult> formatContext(Hits hits, std::string question,
                                                         ContextAssemblyMode mode, std::int64_t startingIndex,
                                                         std::optional<std::string> notice);
  // The context with the trimmed notice under its heading; unchanged for a blank notice.
  static ContextFormattingResult contextByAddingNotice(const std::optional<std::string>& notice,
                                                       const ContextFormattingResult& context);
  // The lines after the heading and the empty lines that follow it; none for the no-notes text.
  static std::vector<std::string> contextBodyLines(std::string_view text);
  static Hits filteredRetrievedHits(const Hits& hits, const std::set<std::int64_t>& fullyIncludedItemIds);
  // One heading over the bodies of the texts, in order; source numbers are left as they are.
  static std::string combineContextTexts(const std::vector<std::string>& texts);

  // ---- Direct context of explicit items (ChatControllerDirectContext.cpp) ---------------------------

  using ContextChunkText = ChatStore::ChatContextChunkText;
  using ContextChunkTextsByItemId = std::map<std::int64_t, std::vector<ContextChunkText>>;
  using HitsByItemId = std::map<std::int64_t, Hits>;
  using TextByItemId = std::map<std::int64_t, std::string>;
  using OverrideItemsById = std::map<std::int64_t, OverrideContextItemData>;

  // The found items of the ids quoted in full when their trimmed texts fit
  // directContextCharacterBudget, else condensed; the plain form of fallbackText when none is found.
  asio::awaitable<DirectContextFormattingResult> formatDirectContext(
      std::vector<std::int64_t> itemIds, std::string fallbackText, std::string question,
      std::optional<std::vector<float>> queryEmbedding);
  static ContextFormattingResult formatPlainOverrideContext(std::string_view text);
  DirectContextFormattingResult formatFullDirectContext(const std::vector<OverrideContextItemData>& items,
                                                        const TextByItemId& summariesById,
                                                        const TextByItemId& trimmedContentById,
                                                        std::int64_t budget) const;
  // An equal share of what is left per item, recomputed item by item: part summary, part excerpts.
  asio::awaitable<DirectContextFormattingResult> formatCondensedDirectContext(
      std::vector<OverrideContextItemData> items, TextByItemId summariesById, TextByItemId trimmedContentById,
      std::int64_t budget, std::string question, std::optional<std::vector<float>> queryEmbedding);
  asio::awaitable<OverrideItemsById> loadOverrideContextItemsById(std::vector<std::int64_t> itemIds);
  // The first usable of each item's long and short summary, trimmed.
  asio::awaitable<TextByItemId> loadDirectContextSummariesById(std::vector<std::int64_t> itemIds);
  asio::awaitable<ContextChunkTextsByItemId> loadDirectContextChunksById(std::vector<std::int64_t> itemIds);
  // The items' own chunks closest to the question, grouped by item in search order; empty when the
  // embedding or the search fails.
  asio::awaitable<HitsByItemId> loadRelevantDirectContextChunksById(
      std::vector<std::int64_t> itemIds, std::string question, ContextChunkTextsByItemId chunksById,
      std::optional<std::vector<float>> queryEmbedding);
  static std::optional<std::string> cleanDirectContextSummary(const std::optional<std::string>& summary);
  static std::vector<std::string> directContextExcerpts(std::int64_t itemId, std::string_view content,
                                                        const std::vector<ContextChunkText>& chunks,
                                                        const Hits& relevantChunks, std::int64_t budget);
  static std::vector<std::string> paragraphAlignedExcerpts(std::string_view content, std::int64_t budget);
  static std::vector<std::string> boundedExcerpts(const std::vector<std::string>& excerpts,
                                                  std::int64_t budget);
  // The elements at 0, count / 2 and count - 1, each position once.
  template <class T>
  static std::vector<T> firstMiddleLast(const std::vector<T>& list) {
    std::vector<T> picked;
    if (list.empty()) return picked;
    // The positions never decrease, so a repeat is always the one just taken.
    const std::size_t positions[] = {0, list.size() / 2, list.size() - 1};
    for (std::size_t index = 0; index < 3; ++index) {
      if (index == 0 || positions[index] != positions[index - 1]) picked.push_back(list[positions[index]]);
    }
    return picked;
  }
  static std::string clampText(std::string_view text, std::int64_t limit);
  static void appendQuotedLines(std::string_view text, std::vector<std::string>& lines);
  // "Modified: yyyy-mm-dd (age)" in the controller's time zone.
  std::string formatModifiedLine(Date date, Date referenceDate) const;
  std::string formatLocalDay(Date date) const;
  std::string relativeDayAgeDescription(Date date, Date referenceDate) const;
  // A title on one line for a heading: each run of line breaks becomes one space, so a title never
  // splits its heading into unnumbered body text.
  static std::string singleLineHeadingTitle(std::string_view title);

  // ---- Explicit context items (ChatControllerExplicitItems.cpp) --------------------------------------

  // Adds the ids to the session's explicit items, mirrored into the context metadata.
  void rememberExplicitContextItemIds(const std::vector<std::int64_t>& itemIds);
  // The direct context's items join the session context with a score of at least 1.0.
  void registerDirectContext(const DirectContextFormattingResult& result);
  // The hits' chunks first, then the earlier expansion chunks, at most maxExpansionChunks.
  void integrateExpansionChunkIds(const Hits& hits);
  // The items that the user turns link to, in order of first appearance, within the namespaces
  // unless every namespace is blank.
  asio::awaitable<std::vector<std::int64_t>> explicitContextItemIdsReferencedByTranscript(
      std::vector<std::string> namespaces);

  // ---- Session state and persistence (ChatControllerSessionState.cpp) ------------------------------

  // A stored answer whose text or citations are written back in the current form.
  struct MessageRewrite {
    std::int64_t messageId = 0;
    std::string content;
    std::string citationsJSON;
  };
  struct ConvertedTurns {
    std::vector<ChatTurn> turns;
    std::vector<MessageRewrite> rewrites;
  };

  // The lazy restore of the current Set's newest session, run once; concurrent callers share one.
  asio::awaitable<void> ensureHistoryLoaded();
  asio::awaitable<void> restoreMostRecentSession(std::uint64_t generation);
  // Before a question is stored: an open session whose row is gone, or that belongs to a Set other
  // than the current one, is left for an empty conversation, so that no Set's session takes a
  // question, or the sources, of another.
  asio::awaitable<void> leaveOpenSessionOutsideCurrentSet();
  // Stored messages as turns: unknown roles skipped, legacy answers normalised, answers without
  // citations given them from the session numbering or their old links.
  ConvertedTurns turnsFromStoredMessages(const std::vector<ChatStore::ChatMessageRecord>& messages,
                                         const std::map<std::int64_t, std::int64_t>& citationNumbers) const;
  static std::vector<Citation> citationsFromCitationNumberMapping(
      const std::map<std::int64_t, std::int64_t>& numbers);
  // One task, off the controller's queue, that writes the rewrites one after the other.
  void startLegacyRewriteTask(std::vector<MessageRewrite> rewrites);
  asio::awaitable<void> hydrateSessionMetadata(std::optional<ChatStore::ChatSessionRecord> record);
  void resetSessionState();
  // Replaces the open conversation; every replacement makes an unfinished restore stale.
  void replaceConversation(std::vector<ChatTurn> turns, std::optional<std::int64_t> sessionId);
  // The row of a new session, or the open one's metadata refreshed.
  asio::awaitable<std::pair<std::optional<std::int64_t>, bool>> ensureSession(
      std::vector<std::string> namespaces, std::string chatModelId, std::string contextType,
      std::string contextMetadataJSON);
  asio::awaitable<void> persistTurn(ChatTurn turn);
  asio::awaitable<void> persistSessionMetadata(std::vector<std::string> namespaces, std::string chatModelId);
  asio::awaitable<void> writeSessionMetadata(std::int64_t sessionId, std::vector<std::string> namespaces,
                                             std::string chatModelId, std::string contextType,
                                             std::string contextMetadataJSON);
  std::string normalizedSessionContextMetadataJSON(std::string_view metadataJSON);
  static std::string activeChatModelIdentifier(const std::string& chatModelId);
  // The identifier of the current Set's manual chat model choice.
  std::string currentChatModelIdentifier() const;

  // ---- History operations (ChatControllerHistory.cpp) -----------------------------------------------

  asio::awaitable<RestoreSnapshot> currentRestoreSnapshotOnQueue();
  asio::awaitable<std::int64_t> deleteTurnsFromLastUserOnQueue(std::vector<std::string> namespaces);
  asio::awaitable<void> startNewSessionOnQueue();
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>>
  loadSessionOnQueue(std::int64_t id);
  asio::awaitable<void> deleteSessionOnQueue(std::int64_t id);
  asio::awaitable<void> deleteAllSessionsOnQueue();
  asio::awaitable<void> rollbackSessionMetadataAfterEditingLastPrompt(std::vector<std::string> namespaces,
                                                                      std::string chatModelId);
  std::map<std::int64_t, double> filteredSimilarityScoresByItemId() const;
  std::vector<std::int64_t> sortedSessionContextItemIds() const;

  // ---- Initial and follow-up context assembly (ChatControllerContextAssembly.cpp) ------------------

  // The hits the numbered context quotes and the context itself.
  struct RetrievalBundle {
    Hits hits;
    ContextFormattingResult context;
  };

  asio::awaitable<RetrievalBundle> buildContext(std::string question, std::vector<std::string> namespaces,
                                                std::string chatModelId, std::int64_t limit,
                                                std::optional<std::vector<std::int64_t>> filterItemIds,
                                                std::optional<std::vector<std::int64_t>> forcedItemIds,
                                                std::vector<ChatTurn> transcriptTurns);
  asio::awaitable<RetrievalBundle> buildInitialContext(std::string question,
                                                       std::vector<std::string> namespaces,
                                                       std::string chatModelId, std::int64_t limit,
                                                       std::optional<std::vector<std::int64_t>> filterItemIds,
                                                       std::optional<std::vector<std::int64_t>> forcedItemIds,
                                                       ContextAssemblyMode mode);
  asio::awaitable<RetrievalBundle> buildFollowupContext(
      std::string question, std::vector<std::string> namespaces, std::string chatModelId, std::int64_t limit,
      std::optional<std::vector<std::int64_t>> filterItemIds,
      std::optional<std::vector<std::int64_t>> forcedItemIds, std::vector<ChatTurn> transcriptTurns,
      ContextAssemblyMode mode);
  // The state cleared and stored, and the no-notes text: a scope with nothing in it.
  asio::awaitable<RetrievalBundle> emptyScopeBundle(std::vector<std::string> namespaces,
                                                    std::string chatModelId);
  // The plan and the query vector side by side; an embedding failure cancels the plan, waits for it
  // and is rethrown.
  asio::awaitable<std::pair<std::vector<float>, ChatTemporalRetrievalPlan>> planAndEmbed(
      std::string question, std::vector<std::string> priorUserTurns, std::string chatModelId,
      std::string embeddingText);
  // The first items of the filter quoted directly when retrieval over it found nothing.
  asio::awaitable<RetrievalBundle> searchFallbackBundle(
      std::vector<std::int64_t> filterItemIds, std::string question, std::vector<float> queryEmbedding,
      std::optional<std::string> notice, std::vector<std::string> namespaces, std::string chatModelId);
  asio::awaitable<DirectContextFormattingResult> formatDirectContextForForcedIds(
      std::vector<std::int64_t> itemIds, std::string fallbackText, std::string question,
      std::optional<std::vector<float>> queryEmbedding);
  asio::awaitable<ContextFormattingResult> combineDirectContext(DirectContextFormattingResult direct,
                                                                Hits retrievedHits, std::string question,
                                                                ContextAssemblyMode mode,
                                                                std::optional<std::string> notice);
  static DirectContextFormattingResult emptyDirectContextResult();
  // "### Context", an empty line, "No relevant notes found.".
  static std::string noRelevantNotesText();

  // ---- Fixed collaborators --------------------------------------------------------------------------
  EmbeddingsRouter& embeddings_;
  SourcesDatabase& database_;
  LLMRouter& llm_;
  ChatTemporalIntentExtractor& temporalIntentExtractor_;
  LocalHelperFailureReporter localHelperFailureReporter_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
  std::function<std::string()> timeZoneId_;
  platform::NotificationCenter& center_;
  platform::MainQueue& mainQueue_;
  LogManager& logger_;
  UIAutomationEventLog& automationLog_;
  const platform::KeyTopicTagger& keyTopicTagger_;
  std::unique_ptr<platform::SerialQueue> queue_;
  ChatStreamRecorder& streamRecorder_;

  // ---- Session state, on the queue ------------------------------------------------------------------
  std::vector<ChatTurn> turns_;
  std::optional<std::int64_t> currentSessionId_;
  std::optional<platform::TaskHandle> activeSendTask_;
  std::int64_t activeSendToken_ = 0;
  bool historyLoaded_ = false;
  std::vector<std::int64_t> seedChunkIds_;
  std::vector<std::int64_t> expansionChunkIds_;
  std::unordered_map<std::int64_t, ChunkStore::DenseChunkHit> chunkCache_;
  std::set<std::int64_t> sessionContextItemIds_;
  std::vector<std::int64_t> sessionExplicitContextItemIds_;
  std::string sessionContextType_{kUnknownContextType};
  std::string sessionContextMetadataJSON_{kEmptyContextMetadataJSON};
  std::map<std::int64_t, std::int64_t> citationNumberByItemId_;
  std::int64_t citationNextNumber_ = 1;
  std::map<std::int64_t, double> bestScoreByItemId_;
  std::int64_t maxSeedChunks_;
  std::int64_t maxExpansionChunks_;
  std::int64_t historyCharacterBudget_;
  std::int64_t directContextCharacterBudget_;
  // The restore running now, shared by every caller that needs it.
  std::optional<platform::TaskHandle> restoreTask_;
  // Counts replacements of the open conversation, so a restore that finishes after one is dropped.
  std::uint64_t conversationGeneration_ = 0;
  // The latest background rewrite of legacy answers.
  std::optional<platform::TaskHandle> legacyRewriteTask_;
};

}  // namespace quorvel
