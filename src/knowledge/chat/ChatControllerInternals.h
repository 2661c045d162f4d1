// The chat controller's private operations and state, for the chat engine's own tests: each call
// hops onto the controller's queue, runs there and comes back, as the controller's own public
// operations do. Nothing outside the chat engine and its tests includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatTemporalRetrievalPlan.h"
#include "platform/Coroutines.h"

namespace quorvel {

// Holds static functions only, in three main shapes. Members that give their result directly run
// inside onQueue as one step; members that are coroutines are handed to awaitOn whole; static
// helpers of the controller, which need no instance, are called straight on the caller's thread.
// ChatController has to grant this class access to its private members for the wrappers to
// compile. A controller passed in has to outlive the await.
class ChatControllerInternals {
 public:
  ChatControllerInternals() = delete;

  // Filled by position in budgets(), so the field order here has to match the order there. All
  // four are 64-bit integers, so two swapped fields would still compile and simply exchange their
  // values.
  struct Budgets {
    std::int64_t maxSeedChunks = 0;
    std::int64_t maxExpansionChunks = 0;
    std::int64_t historyCharacterBudget = 0;
    std::int64_t directContextCharacterBudget = 0;
    bool operator==(const Budgets&) const = default;
  };

  // The citation state of the open session.
  struct CitationState {
    std::map<std::int64_t, std::int64_t> citationNumberByItemId;
    // Starts at 1, the number a session without citations also gets after a rollback; there the
    // next number is the largest in use plus one.
    std::int64_t citationNextNumber = 1;
    std::set<std::int64_t> sessionContextItemIds;
    // The raw scores, including those of items outside the context;
    // currentSimilarityScoresByItemId gives the filtered ones. Comparing two states compares these
    // doubles exactly, without tolerance.
    std::map<std::int64_t, double> bestScoreByItemId;
    bool operator==(const CitationState&) const = default;
  };

  // The rest of the session state.
  struct SessionState {
    std::size_t turnCount = 0;
    std::optional<std::int64_t> currentSessionId;
    // True while the controller holds a handle in activeSendTask_, which does not tell whether
    // that task is still running.
    bool hasActiveSendTask = false;
    std::int64_t activeSendToken = 0;
    bool historyLoaded = false;
    // sessionState() fills these fields by position. The two chunk lists have the same type, so
    // swapping them here alone would compile and report seeds as expansion chunks.
    std::vector<std::int64_t> seedChunkIds;
    std::vector<std::int64_t> expansionChunkIds;
    std::size_t chunkCacheSize = 0;
    std::vector<std::int64_t> sessionExplicitContextItemIds;
    std::string sessionContextType;
    std::string sessionContextMetadataJSON;
  };

  static asio::awaitable<Budgets> budgets(ChatController& controller) {
    return onQueue(controller, [](ChatController& c) {
      return Budgets{c.maxSeedChunks_, c.maxExpansionChunks_, c.historyCharacterBudget_,
                     c.directContextCharacterBudget_};
    });
  }
  // The true it returns only marks that the step has run and carries no verdict on the budgets;
  // read them with budgets() afterwards. The other wrappers that end in a plain return true mean
  // the same.
  static asio::awaitable<bool> updateContextBudgets(ChatController& controller,
                                                    RemoteModelOption::ContextBudget budget) {
    return onQueue(controller, [budget](ChatController& c) {
      c.updateContextBudgets(budget);
      return true;
    });
  }

  // The four members are copied in one step on the queue, so numbers, next number, context and
  // scores belong together even while other queue work is waiting.
  static asio::awaitable<CitationState> citationState(ChatController& controller) {
    return onQueue(controller, [](ChatController& c) {
      return CitationState{c.citationNumberByItemId_, c.citationNextNumber_, c.sessionContextItemIds_,
                           c.bestScoreByItemId_};
    });
  }
  // Overwrites all four members in one step and checks nothing: a next number at or below a number
  // in the map is taken as it stands. The step itself writes nothing to the database.
  static asio::awaitable<bool> setCitationState(ChatController& controller, CitationState state) {
    return onQueue(controller, [state = std::move(state)](ChatController& c) {
      c.citationNumberByItemId_ = state.citationNumberByItemId;
      c.citationNextNumber_ = state.citationNextNumber;
      c.sessionContextItemIds_ = state.sessionContextItemIds;
      c.bestScoreByItemId_ = state.bestScoreByItemId;
      return true;
    });
  }

  // Reads the members as they are and does not restore history first, so before a restore it can
  // show historyLoaded as false and no stored session. Await ensureHistoryLoaded() before this
  // when the stored session matters.
  static asio::awaitable<SessionState> sessionState(ChatController& controller) {
    return onQueue(controller, [](ChatController& c) {
      return SessionState{c.turns_.size(),
                          c.currentSessionId_,
                          c.activeSendTask_.has_value(),
                          c.activeSendToken_,
                          c.historyLoaded_,
                          c.seedChunkIds_,
                          c.expansionChunkIds_,
                          c.chunkCache_.size(),
                          c.sessionExplicitContextItemIds_,
                          c.sessionContextType_,
                          c.sessionContextMetadataJSON_};
    });
  }

  // Installs a running task as the active streamed send, as the streamed path does.
  static asio::awaitable<bool> setActiveSend(ChatController& controller, platform::TaskHandle task,
                                             std::int64_t token) {
    // Handle and token are set in one step, so no other work on the queue sees the new task with
    // the old token. A handle already held is overwritten, not cancelled here.
    return onQueue(controller, [task = std::move(task), token](ChatController& c) {
      c.activeSendTask_ = task;
      c.activeSendToken_ = token;
      return true;
    });
  }

  static asio::awaitable<void> ensureCitationNumbers(ChatController& controller,
                                                     std::vector<std::int64_t> ids) {
    // Moves the ids into the call that creates the coroutine; the work is then awaited on the
    // queue's executor. No onQueue is needed, since the member is awaitable itself.
    return platform::awaitOn(controller.queue().executor(), controller.ensureCitationNumbers(std::move(ids)));
  }
  static asio::awaitable<std::pair<std::string, std::vector<ChatCitation>>> translateCitations(
      ChatController& controller, std::string text, std::vector<ChatCitation> citations) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.translateCitations(std::move(text), std::move(citations)));
  }
  static std::vector<std::int64_t> citedItemIds(std::string_view text,
                                                const std::vector<ChatCitation>& citations) {
    return ChatController::citedItemIds(text, citations);
  }
  // Both trims run in one step, citation numbers first and scores second. Call setCitationState
  // beforehand to choose the context, numbers and scores they start from.
  static asio::awaitable<bool> trimToSessionContext(ChatController& controller) {
    return onQueue(controller, [](ChatController& c) {
      c.trimCitationNumbersToSessionContext();
      c.trimSimilarityScoresToSessionContext();
      return true;
    });
  }

  // The controller's local-helper reporter, called as the question's embedding would call it.
  static asio::awaitable<void> reportLocalHelperFailure(ChatController& controller, AISubprocessError error,
                                                        std::string context, AIOperationalMode modeAtStart) {
    // No hop here, unlike the neighbours: the reporter is invoked on the caller's thread and its
    // awaitable is returned as it is. Where its work runs is up to the reporter.
    return controller.localHelperFailureReporter_(std::move(error), std::move(context), modeAtStart);
  }

  // ---- Retrieval ------------------------------------------------------------------------------------
  using Hit = ChatController::Hit;
  using Hits = ChatController::Hits;
  using ModifiedAtRange = ChatController::ModifiedAtRange;
  using ModifiedAtByItemId = ChatController::ModifiedAtByItemId;
  using AllowedSet = std::optional<std::set<std::int64_t>>;

  static asio::awaitable<std::vector<float>> embedQuery(ChatController& controller, std::string question) {
    return platform::awaitOn(controller.queue().executor(), controller.embedQuery(std::move(question)));
  }
  static asio::awaitable<Hits> retrieveDenseHits(
      ChatController& controller, std::vector<std::string> namespaces, std::vector<float> embedding,
      std::int64_t chunkLimit, AllowedSet allowedSet, ChatTemporalRetrievalPlan temporalPlan,
      std::optional<ModifiedAtRange> modifiedAtRange, std::int64_t anchorCount) {
    // This wrapper is no coroutine itself, so its own parameters end when it returns, before the
    // search has run. Whatever the search needs has to live inside the coroutine given to awaitOn,
    // which is why the arguments are moved into it.
    return platform::awaitOn(
        controller.queue().executor(),
        controller.retrieveDenseHits(std::move(namespaces), std::move(embedding), chunkLimit,
                                     std::move(allowedSet), std::move(temporalPlan), modifiedAtRange,
                                     anchorCount));
  }
  static std::int64_t denseChunkSearchLimit(std::int64_t baseLimit,
                                            const std::optional<ModifiedAtRange>& modifiedAtRange) {
    return ChatController::denseChunkSearchLimit(baseLimit, modifiedAtRange);
  }
  static asio::awaitable<Hits> scoreDenseHits(ChatController& controller, Hits hits) {
    return onQueue(controller,
                   [hits = std::move(hits)](ChatController& c) { return c.scoreDenseHits(hits); });
  }
  // The optional keeps two cases apart: nullopt means no set was given, while an empty set is a
  // set that contains no id. They are different inputs, so a caller has to pick the one it means.
  static Hits filterHits(Hits hits, const AllowedSet& allowedSet) {
    return ChatController::filterHits(std::move(hits), allowedSet);
  }
  static asio::awaitable<Hits> chunkHits(ChatController& controller, std::vector<std::int64_t> chunkIds) {
    return platform::awaitOn(controller.queue().executor(), controller.chunkHits(std::move(chunkIds)));
  }
  static asio::awaitable<Hits> gatherCombinedHits(ChatController& controller) {
    return platform::awaitOn(controller.queue().executor(), controller.gatherCombinedHits());
  }
  static asio::awaitable<bool> registerHits(ChatController& controller, Hits hits) {
    return onQueue(controller, [hits = std::move(hits)](ChatController& c) {
      c.registerHits(hits);
      return true;
    });
  }
  // Useful to try apart from registerHits: the rollback after an edited prompt calls this one
  // alone on its seed hits, after it has emptied the context and the scores.
  static asio::awaitable<bool> updateContextItems(ChatController& controller, Hits hits) {
    return onQueue(controller, [hits = std::move(hits)](ChatController& c) {
      c.updateContextItems(hits);
      return true;
    });
  }
  // Installs the lists as given, with duplicates and beyond any limit. The controller's
  // integrateExpansionChunkIds drops repeats and cuts the list to maxExpansionChunks_, so a test
  // can set up expansion lists here that this path would not produce.
  static asio::awaitable<bool> setSessionChunks(ChatController& controller, std::vector<std::int64_t> seed,
                                                std::vector<std::int64_t> expansion) {
    return onQueue(controller, [seed = std::move(seed), expansion = std::move(expansion)](ChatController& c) {
      c.seedChunkIds_ = seed;
      c.expansionChunkIds_ = expansion;
      return true;
    });
  }

  // ---- Modified-at ranges and temporal ordering ------------------------------------------------------
  static asio::awaitable<std::optional<ModifiedAtRange>> modifiedAtRangeForLegacyPath(
      ChatController& controller, std::string question, ChatTemporalRetrievalPlan temporalPlan) {
    return onQueue(controller, [question = std::move(question), temporalPlan](ChatController& c) {
      return c.modifiedAtRangeForLegacyPath(question, temporalPlan);
    });
  }
  static asio::awaitable<ModifiedAtByItemId> loadModifiedAtByItemId(ChatController& controller, Hits hits) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.loadModifiedAtByItemId(std::move(hits)));
  }
  static asio::awaitable<Hits> boostHitsByModifiedAtIfNeeded(ChatController& controller, Hits hits,
                                                             std::optional<ModifiedAtRange> modifiedAtRange,
                                                             std::int64_t anchorCount) {
    return platform::awaitOn(
        controller.queue().executor(),
        controller.boostHitsByModifiedAtIfNeeded(std::move(hits), modifiedAtRange, anchorCount));
  }
  // Gets the plan but no dates; orderedHitsForTemporalPlan below takes the dates as an argument
  // and so lets the ordering be checked with made-up ones and no database.
  static asio::awaitable<Hits> orderHitsForTemporalPlan(ChatController& controller, Hits hits,
                                                        ChatTemporalRetrievalPlan temporalPlan) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.orderHitsForTemporalPlan(std::move(hits), std::move(temporalPlan)));
  }
  static Hits orderedHitsForTemporalPlan(const Hits& hits, const ModifiedAtByItemId& dates,
                                         const ChatTemporalRetrievalPlan& temporalPlan) {
    return ChatController::orderedHitsForTemporalPlan(hits, dates, temporalPlan);
  }
  // Window hits and backfill hits are separate arguments, so a test controls which list a hit
  // comes from. Dates and limit are supplied too, which makes edge cases such as an empty window
  // easy to set up.
  static Hits mergeWindowedHits(const Hits& windowHits, const Hits& backfillHits,
                                const ModifiedAtByItemId& dates, std::int64_t chunkLimit,
                                const ChatTemporalRetrievalPlan& temporalPlan) {
    return ChatController::mergeWindowedHits(windowHits, backfillHits, dates, chunkLimit, temporalPlan);
  }
  // Works on two counts alone, so the boundary where the window count equals the limit can be
  // tried without building hits.
  static bool shouldRequestWindowBackfill(std::int64_t windowHitCount, std::int64_t chunkLimit) {
    return ChatController::shouldRequestWindowBackfill(windowHitCount, chunkLimit);
  }

  // ---- Contextual query, key topics and history -----------------------------------------------------
  static asio::awaitable<std::string> buildContextualQuery(ChatController& controller, std::string question,
                                                           std::vector<ChatTurn> transcriptTurns) {
    return onQueue(controller, [question = std::move(question), turns = std::move(transcriptTurns)](
                                   ChatController& c) { return c.buildContextualQuery(question, turns); });
  }
  static asio::awaitable<std::vector<std::string>> extractKeyTopics(ChatController& controller,
                                                                    std::string text, std::int64_t limit) {
    return onQueue(controller, [text = std::move(text), limit](ChatController& c) {
      return c.extractKeyTopics(text, limit);
    });
  }
  static asio::awaitable<std::vector<std::string>> noteTitleTopics(ChatController& controller,
                                                                   std::int64_t limit) {
    return onQueue(controller, [limit](ChatController& c) { return c.noteTitleTopics(limit); });
  }
  static std::vector<std::string> fallbackKeywords(std::string_view text,
                                                   const std::set<std::string>& excluding) {
    return ChatController::fallbackKeywords(text, excluding);
  }
  static std::optional<std::string> normalizeKeyword(std::string_view word) {
    return ChatController::normalizeKeyword(word);
  }
  static std::vector<std::string> priorUserTurnsForTemporalIntent(const std::vector<ChatTurn>& turns,
                                                                  std::string_view currentQuestion) {
    return ChatController::priorUserTurnsForTemporalIntent(turns, currentQuestion);
  }
  static asio::awaitable<std::vector<OpenRouterClient::Message>> historyMessagesForLLM(
      ChatController& controller) {
    // Has no argument for the conversation, so setTurns has to come first when a test wants
    // particular turns.
    return onQueue(controller, [](ChatController& c) { return c.historyMessagesForLLM(); });
  }
  // Replaces the turns in memory and nothing else. Session id, citation numbers and stored
  // messages stay as they were, so deleteTurnsFromLastUser still returns 0 when no session is
  // open, whatever turns were set.
  static asio::awaitable<bool> setTurns(ChatController& controller, std::vector<ChatTurn> turns) {
    return onQueue(controller, [turns = std::move(turns)](ChatController& c) {
      c.turns_ = turns;
      return true;
    });
  }

  // ---- Numbered context ------------------------------------------------------------------------------
  static asio::awaitable<ContextFormattingResult> formatContext(ChatController& controller, Hits hits,
                                                                std::string question,
                                                                ContextAssemblyMode mode,
                                                                std::int64_t startingIndex,
                                                                std::optional<std::string> notice) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.formatContext(std::move(hits), std::move(question), mode,
                                                      startingIndex, std::move(notice)));
  }
  static ContextFormattingResult contextByAddingNotice(const std::optional<std::string>& notice,
                                                       const ContextFormattingResult& context) {
    return ChatController::contextByAddingNotice(notice, context);
  }
  static std::vector<std::string> contextBodyLines(std::string_view text) {
    return ChatController::contextBodyLines(text);
  }
  static Hits filteredRetrievedHits(const Hits& hits, const std::set<std::int64_t>& fullyIncludedItemIds) {
    return ChatController::filteredRetrievedHits(hits, fullyIncludedItemIds);
  }
  static std::string combineContextTexts(const std::vector<std::string>& texts) {
    return ChatController::combineContextTexts(texts);
  }

  // ---- Direct context --------------------------------------------------------------------------------
  using ContextChunkText = ChatController::ContextChunkText;
  using TextByItemId = ChatController::TextByItemId;
  using HitsByItemId = ChatController::HitsByItemId;
  using OverrideItemsById = ChatController::OverrideItemsById;

  static asio::awaitable<DirectContextFormattingResult> formatDirectContext(
      ChatController& controller, std::vector<std::int64_t> itemIds, std::string fallbackText,
      std::string question, std::optional<std::vector<float>> queryEmbedding) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.formatDirectContext(std::move(itemIds), std::move(fallbackText),
                                                            std::move(question), std::move(queryEmbedding)));
  }
  static ContextFormattingResult formatPlainOverrideContext(std::string_view text) {
    return ChatController::formatPlainOverrideContext(text);
  }
  // Items, summaries, contents and budget are all given, so the text can be formatted without
  // loading them first. The budget is the argument and need not equal
  // directContextCharacterBudget_.
  static asio::awaitable<DirectContextFormattingResult> formatFullDirectContext(
      ChatController& controller, std::vector<ChatOverrideContextItemData> items, TextByItemId summariesById,
      TextByItemId trimmedContentById, std::int64_t budget) {
    return onQueue(controller, [items = std::move(items), summaries = std::move(summariesById),
                                contents = std::move(trimmedContentById), budget](ChatController& c) {
      return c.formatFullDirectContext(items, summaries, contents, budget);
    });
  }
  // Awaitable, in contrast to the full form, and with the question and an optional embedding as
  // extra inputs. The wrapper therefore hands the coroutine to awaitOn; onQueue would return it
  // unawaited.
  static asio::awaitable<DirectContextFormattingResult> formatCondensedDirectContext(
      ChatController& controller, std::vector<ChatOverrideContextItemData> items, TextByItemId summariesById,
      TextByItemId trimmedContentById, std::int64_t budget, std::string question,
      std::optional<std::vector<float>> queryEmbedding) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.formatCondensedDirectContext(
                                 std::move(items), std::move(summariesById), std::move(trimmedContentById),
                                 budget, std::move(question), std::move(queryEmbedding)));
  }
  static asio::awaitable<OverrideItemsById> loadOverrideContextItemsById(ChatController& controller,
                                                                         std::vector<std::int64_t> itemIds) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.loadOverrideContextItemsById(std::move(itemIds)));
  }
  static asio::awaitable<TextByItemId> loadDirectContextSummariesById(ChatController& controller,
                                                                      std::vector<std::int64_t> itemIds) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.loadDirectContextSummariesById(std::move(itemIds)));
  }
  static asio::awaitable<HitsByItemId> loadRelevantDirectContextChunksById(
      ChatController& controller, std::vector<std::int64_t> itemIds, std::string question,
      std::map<std::int64_t, std::vector<ContextChunkText>> chunksById,
      std::optional<std::vector<float>> queryEmbedding) {
    return platform::awaitOn(
        controller.queue().executor(),
        controller.loadRelevantDirectContextChunksById(std::move(itemIds), std::move(question),
                                                       std::move(chunksById), std::move(queryEmbedding)));
  }
  static std::vector<std::string> directContextExcerpts(std::string_view content,
                                                        const std::vector<ContextChunkText>& chunks,
                                                        const Hits& relevantChunks, std::int64_t budget) {
    // The first argument is fixed at 0, so a test sees the excerpts for that value only. The
    // relevant chunks are given as hits, so no query embedding has to be supplied.
    return ChatController::directContextExcerpts(0, content, chunks, relevantChunks, budget);
  }
  static std::vector<std::string> paragraphAlignedExcerpts(std::string_view content, std::int64_t budget) {
    return ChatController::paragraphAlignedExcerpts(content, budget);
  }
  static std::vector<std::string> boundedExcerpts(const std::vector<std::string>& excerpts,
                                                  std::int64_t budget) {
    return ChatController::boundedExcerpts(excerpts, budget);
  }
  template <class T>
  static std::vector<T> firstMiddleLast(const std::vector<T>& list) {
    return ChatController::firstMiddleLast(list);
  }
  static std::string clampText(std::string_view text, std::int64_t limit) {
    return ChatController::clampText(text, limit);
  }
  static std::vector<std::string> quotedLines(std::string_view text) {
    // appendQuotedLines adds to a vector it is given. Starting from an empty one makes the
    // returned list exactly what this one call appended.
    std::vector<std::string> lines;
    ChatController::appendQuotedLines(text, lines);
    return lines;
  }
  static asio::awaitable<std::string> formatModifiedLine(ChatController& controller,
                                                         ChatController::Date date,
                                                         ChatController::Date referenceDate) {
    // Both dates are arguments, so a test fixes the distance between them instead of depending on
    // the day it runs.
    return onQueue(controller, [date, referenceDate](ChatController& c) {
      return c.formatModifiedLine(date, referenceDate);
    });
  }
  static asio::awaitable<std::string> relativeDayAgeDescription(ChatController& controller,
                                                                ChatController::Date date,
                                                                ChatController::Date referenceDate) {
    return onQueue(controller, [date, referenceDate](ChatController& c) {
      return c.relativeDayAgeDescription(date, referenceDate);
    });
  }

  // ---- Explicit context items ------------------------------------------------------------------------
  static asio::awaitable<bool> rememberExplicitContextItemIds(ChatController& controller,
                                                              std::vector<std::int64_t> itemIds) {
    // Ids already held change nothing. With 4, 9 held, passing 9, 2 gives 4, 9, 2 and rewrites the
    // metadata text; passing just 9 leaves both list and text as they were.
    return onQueue(controller, [itemIds = std::move(itemIds)](ChatController& c) {
      c.rememberExplicitContextItemIds(itemIds);
      return true;
    });
  }
  // Only usedIds of the result matters here: each id joins the context and gets a score of at
  // least 1.0. A missing score or 0.6 becomes 1.0, and 1.4 stays.
  static asio::awaitable<bool> registerDirectContext(ChatController& controller,
                                                     DirectContextFormattingResult result) {
    return onQueue(controller, [result = std::move(result)](ChatController& c) {
      c.registerDirectContext(result);
      return true;
    });
  }
  // Fresh chunks go to the front and older ones fill the room that is left. With 5, 7 held, hits
  // on 7, 9 and a limit of 2, the list becomes 7, 9 and 5 falls out; with a limit of 3 it is 7, 9,
  // 5. Empty hits return before the limit is applied, so they never shorten the list.
  static asio::awaitable<bool> integrateExpansionChunkIds(ChatController& controller, Hits hits) {
    return onQueue(controller, [hits = std::move(hits)](ChatController& c) {
      c.integrateExpansionChunkIds(hits);
      return true;
    });
  }
  // Looks at the user turns in order, so set them with setTurns first. Namespace names are trimmed
  // and blank ones dropped; an empty or all-blank list switches the namespace filter off.
  // Otherwise an item whose namespace is unknown or not listed is skipped. Links that resolve to
  // the same item give its id once.
  static asio::awaitable<std::vector<std::int64_t>> explicitContextItemIdsReferencedByTranscript(
      ChatController& controller, std::vector<std::string> namespaces) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.explicitContextItemIdsReferencedByTranscript(std::move(namespaces)));
  }
  // Sets list and metadata text independently, so the two may disagree. A later
  // rememberExplicitContextItemIds rewrites the text only if the list changes, and otherwise
  // leaves a mismatch set here alone.
  static asio::awaitable<bool> setSessionMetadata(ChatController& controller,
                                                  std::vector<std::int64_t> explicitItemIds,
                                                  std::string metadataJSON) {
    return onQueue(controller,
                   [ids = std::move(explicitItemIds), json = std::move(metadataJSON)](ChatController& c) {
                     c.sessionExplicitContextItemIds_ = ids;
                     c.sessionContextMetadataJSON_ = json;
                     return true;
                   });
  }

  // ---- Session state and persistence -----------------------------------------------------------------
  static asio::awaitable<std::vector<ChatTurn>> turns(ChatController& controller) {
    // Copies the turns on the queue, so the result stays valid while the controller goes on
    // changing its own.
    return onQueue(controller, [](ChatController& c) { return c.turns_; });
  }
  static asio::awaitable<bool> ensureHistoryLoaded(ChatController& controller) {
    // onQueue would not do here: it returns what the callable returns without awaiting it, so the
    // restore would come back unawaited. A coroutine of its own awaits the member on the queue and
    // then reports true.
    auto body = [](ChatController& c) -> asio::awaitable<bool> {
      co_await c.ensureHistoryLoaded();
      co_return true;
    };
    return platform::awaitOn(controller.queue().executor(), body(controller));
  }
  static asio::awaitable<bool> hydrateSessionMetadata(ChatController& controller,
                                                      std::optional<ChatStore::ChatSessionRecord> record) {
    auto body = [](ChatController& c,
                   std::optional<ChatStore::ChatSessionRecord> r) -> asio::awaitable<bool> {
      co_await c.hydrateSessionMetadata(std::move(r));
      co_return true;
    };
    return platform::awaitOn(controller.queue().executor(), body(controller, std::move(record)));
  }
  // Namespaces and model id go in as arguments, as the rollback after an edited prompt passes
  // them. The rest of the session state is not an argument, so put it into the controller's
  // members first.
  static asio::awaitable<bool> persistSessionMetadata(ChatController& controller,
                                                      std::vector<std::string> namespaces,
                                                      std::string chatModelId) {
    auto body = [](ChatController& c, std::vector<std::string> n, std::string m) -> asio::awaitable<bool> {
      co_await c.persistSessionMetadata(std::move(n), std::move(m));
      co_return true;
    };
    return platform::awaitOn(controller.queue().executor(),
                             body(controller, std::move(namespaces), std::move(chatModelId)));
  }
  // The latest background rewrite of legacy answers, an empty handle when none was started.
  static asio::awaitable<platform::TaskHandle> legacyRewriteTask(ChatController& controller) {
    return onQueue(controller,
                   [](ChatController& c) { return c.legacyRewriteTask_.value_or(platform::TaskHandle{}); });
  }

  // ---- Context assembly ------------------------------------------------------------------------------
  using RetrievalBundle = ChatController::RetrievalBundle;
  using Ids = std::vector<std::int64_t>;

  static asio::awaitable<RetrievalBundle> buildContext(ChatController& controller, std::string question,
                                                       std::vector<std::string> namespaces,
                                                       std::string chatModelId, std::int64_t limit,
                                                       std::optional<Ids> filterItemIds,
                                                       std::optional<Ids> forcedItemIds,
                                                       std::vector<ChatTurn> transcriptTurns) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.buildContext(std::move(question), std::move(namespaces),
                                                     std::move(chatModelId), limit, std::move(filterItemIds),
                                                     std::move(forcedItemIds), std::move(transcriptTurns)));
  }
  static asio::awaitable<RetrievalBundle> buildInitialContext(
      ChatController& controller, std::string question, std::vector<std::string> namespaces,
      std::string chatModelId, std::int64_t limit, std::optional<Ids> filterItemIds,
      std::optional<Ids> forcedItemIds, ContextAssemblyMode mode) {
    return platform::awaitOn(
        controller.queue().executor(),
        controller.buildInitialContext(std::move(question), std::move(namespaces), std::move(chatModelId),
                                       limit, std::move(filterItemIds), std::move(forcedItemIds), mode));
  }
  static asio::awaitable<ContextFormattingResult> combineDirectContext(
      ChatController& controller, DirectContextFormattingResult direct, Hits retrievedHits,
      std::string question, ContextAssemblyMode mode, std::optional<std::string> notice) {
    return platform::awaitOn(controller.queue().executor(),
                             controller.combineDirectContext(std::move(direct), std::move(retrievedHits),
                                                             std::move(question), mode, std::move(notice)));
  }
  static std::string noRelevantNotesText() { return ChatController::noRelevantNotesText(); }

  using StreamTextAccumulator = ChatController::StreamTextAccumulator;
  // Called off the queue, as the stream calls it.
  static ChatController::SegmentHandler makeStreamSegmentHandler(
      const ChatController& controller, std::shared_ptr<StreamTextAccumulator> accumulator,
      ChatController::SegmentHandler onSegment) {
    // Called through a const controller and with no hop, so the caller gets the handler at once.
    // The shared accumulator lets a test keep its own pointer and look at it after calling the
    // handler.
    return controller.makeStreamSegmentHandler(std::move(accumulator), std::move(onSegment));
  }
  // The second argument is fixed at false, so only that case can be tried through this wrapper. An
  // exception_ptr carries an exception of any type without its being rethrown here.
  static bool shouldRetryNonStreaming(const std::exception_ptr& error) {
    return ChatController::shouldRetryNonStreaming(error, false);
  }

 private:
  // Runs fn with the controller on the queue and passes its result back. The result type is worked
  // out for F& because the body calls its copy as an lvalue. fn has to be a plain callable: one
  // that returns an awaitable would have it handed back unawaited.
  template <class F>
  static auto onQueue(ChatController& controller, F fn)
      -> asio::awaitable<std::invoke_result_t<F&, ChatController&>> {
    // The controller goes in by reference and the callable by value, both as parameters, so they
    // are kept in the coroutine frame when this function's own fn and body are gone. The reference
    // is why the controller must stay alive until the await ends.
    auto body = [](ChatController& c, F f) -> asio::awaitable<std::invoke_result_t<F&, ChatController&>> {
      // Nothing suspends inside f(c), so several members read or written in one lambda stay
      // consistent. The lambdas above have plain auto return types, which drop references, so
      // turns() and the state structs come out as copies. An exception from f leaves through the
      // coroutine in place of a result.
      co_return f(c);
    };
    return platform::awaitOn(controller.queue().executor(), body(controller, std::move(fn)));
  }
};

}  // namespace quorvel
