// The send path: the preparation both sends share (history, session, the user's turn, the context
// and its citation numbers), the non-streamed send and the model calls.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ai/LLMRouter.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/ChunkStore.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// Ends a stopped send with asio's own code for an aborted operation, so a stop noticed between two
// steps carries the same code as a wait that asio itself aborted.
[[noreturn]] void throwSendCancellation() { throw std::system_error(asio::error::operation_aborted); }

// An exception_ptr does not reveal its type, so the error is thrown again and caught by type;
// nothing escapes from here. The pointer must not be null, since rethrowing a null one is
// undefined behaviour.
bool isEmbeddingSpaceMismatch(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChunkStore::EmbeddingSpaceMismatchError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Puts the request's ids ahead of those the session already remembers. With 7 and 3 in the request
// and 3 and 9 remembered, the dedupe receives 7, 3, 3, 9.
std::vector<std::int64_t> ChatController::contextForcedItemIds(
    const std::optional<std::vector<std::int64_t>>& forcedItemIds) const {
  std::vector<std::int64_t> ids = forcedItemIds.value_or(std::vector<std::int64_t>{});
  ids.insert(ids.end(), sessionExplicitContextItemIds_.begin(), sessionExplicitContextItemIds_.end());
  return ChatSessionStateFormats::dedupeItemIdsPreservingOrder(ids);
}

// The hint travels in PreparedSend to the model call; no value means the call gets no extra
// instruction.
std::optional<std::string> ChatController::chatScopeHint(const ContextFormattingResult& context) {
  if (!context.hasYouTube) return std::nullopt;
  return std::string(
      "YouTube sources present: when using transcript timestamps, include them inside the source citation "
      "marker as [#n @ MM:SS] or [#n @ HH:MM:SS]. Do not output standalone timestamp-only brackets such as "
      "[12:34] or [12:34-12:58] without the matching #n citation.");
}

// Without an expected id this never throws. Both sides are optionals, so an expected 5 fails
// against an open session 6 and equally against no open session at all.
void ChatController::throwIfSessionChanged(const std::optional<std::int64_t>& expectedSessionId) const {
  if (expectedSessionId && currentSessionId_ != expectedSessionId) throw SessionChangedError();
}

// What the plain send's task hands back to the send that awaits it.
struct ChatController::PlainSendOutcome {
  // Stays empty until the whole send has returned, so a task that failed or was stopped leaves no
  // partial result here.
  std::optional<SendResult> value;
  std::exception_ptr error;
};

namespace {

// Waits until the task has ended; a cancellation of the awaiting coroutine (a caller's time limit)
// cancels the task, which then ends as cancelled.
asio::awaitable<void> awaitTaskCancellingWithCaller(platform::TaskHandle task) {
  // The waiter below is spawned on the awaiting coroutine's own executor, not on the controller's
  // queue.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiation = [task, executor](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The cancellation only asks the task to stop; it does not resume the caller. The wait still
    // ends through the waiter, after the task has finished, so the outcome is not read while the
    // task may still write it.
    if (slot.is_connected()) slot.assign([task](asio::cancellation_type) { task.cancel(); });
    // Moves the handler away, which is why its cancellation slot is fetched beforehand.
    std::function<void()> resume = platform::resumptionOf<>(std::move(handler));
    auto waiter = [task, resume]() -> asio::awaitable<void> {
      co_await task.completion();
      resume();
    };
    platform::coSpawn(executor, std::move(waiter));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                              asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace

// The start runs on the controller's queue, but the wait for the answer does not happen inside
// that step. The task handle brings back no result, so the answer or error comes through the
// shared outcome, which both sides own and which therefore lives as long as the later of the two.
asio::awaitable<ChatController::SendResult> ChatController::sendMessage(SendRequest request,
                                                                        std::int64_t limit,
                                                                        ContextReadyHandler onContextReady) {
  auto outcome = std::make_shared<PlainSendOutcome>();
  auto starting =
      platform::awaitOn(queue_->executor(),
                        startPlainSendOnQueue(std::move(request), limit, std::move(onContextReady), outcome));
  const platform::TaskHandle task = co_await std::move(starting);
  auto waiting = awaitTaskCancellingWithCaller(task);
  co_await std::move(waiting);
  // The error is looked at first, so a failure keeps its original type. Neither an error nor a
  // value means the task ended without completing its body, which counts as a cancellation.
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throwSendCancellation();
  co_return std::move(*outcome->value);
}

// Returns as soon as the new task is spawned, without waiting for its answer. The earlier send is
// cancelled first, and only then is a new token drawn.
asio::awaitable<platform::TaskHandle> ChatController::startPlainSendOnQueue(
    SendRequest request, std::int64_t limit, ContextReadyHandler onContextReady,
    std::shared_ptr<PlainSendOutcome> outcome) {
  assertOnQueue("startPlainSendOnQueue");
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  // The plain send is the engine's answer in progress like a streamed one: the next load or send
  // stops it, and so does its caller giving up.
  const std::int64_t token = ++activeSendToken_;
  // The weak pointer keeps a waiting task from holding the controller alive; once locked, self
  // holds it until the send ends. The lambda is mutable because the request and the handler are
  // moved out of its captures.
  auto task = [weak = weak_from_this(), outcome, token, request = std::move(request), limit,
               onContextReady = std::move(onContextReady)]() mutable -> asio::awaitable<void> {
    std::shared_ptr<ChatController> self = weak.lock();
    try {
      // Thrown inside the try, so a controller that is already gone reaches the caller through the
      // outcome like every other error.
      if (!self) throwSendCancellation();
      auto sending = self->sendMessageOnQueue(std::move(request), limit, std::move(onContextReady));
      outcome->value.emplace(co_await std::move(sending));
    } catch (...) {
      outcome->error = std::current_exception();
    }
    // Clears the handle only while this send is still the newest. If it holds token 4 and a later
    // send has drawn 5, activeSendTask_ belongs to that later send and must stay.
    if (self && self->activeSendToken_ == token) self->activeSendTask_.reset();
  };
  const platform::TaskHandle handle = platform::coSpawn(queue_->executor(), std::move(task));
  activeSendTask_ = handle;
  co_return handle;
}

asio::awaitable<ChatController::SendResult> ChatController::sendMessageOnQueue(
    SendRequest request, std::int64_t limit, ContextReadyHandler onContextReady) {
  assertOnQueue(
      "sendMessage(text:namespaces:includeCitations:overrideContext:overrideItemIds:filterItemIds:"
      "forcedItemIds:contextType:contextMetadataJSON:limit:onContextReady:)");
  const RemoteModelOption option = RemoteModelOption::current(RemoteModelSelection::manual, defaults_);
  std::string chatModelId = option.identifier();
  // Set before prepareSend, which assembles the context for this same model.
  updateContextBudgets(option.contextBudget);

  // Read now because the request is moved into prepareSend, while the flag is needed again for the
  // model call and for finishing.
  const bool includeCitations = request.includeCitations;
  auto preparing = prepareSend(std::move(request), chatModelId, limit, std::move(onContextReady));
  PreparedSend prepared = co_await std::move(preparing);
  // Filled for a blank question only: no turn is stored and no model is called.
  if (prepared.immediate) co_return std::move(*prepared.immediate);

  // A co_await is not allowed inside a catch handler, and the cancellation check needs one, so the
  // exception is parked here and sorted out afterwards.
  std::exception_ptr failure;
  std::string answer;
  try {
    // The strings and the history are copied into the call, since prepared still has to supply the
    // context text for a failure and everything else for finishPlainSend.
    auto asking = performNonStreamingChat(prepared.question, prepared.contextText, includeCitations,
                                          prepared.scopeHint, prepared.history, false, chatModelId);
    answer = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool cancelled = co_await platform::isCancelled();
    // Either sign is enough: a stop may surface as some other error from the model call, and a
    // cancellation error may arrive without this coroutine being marked as cancelled.
    if (cancelled || isCancellationError(failure)) throwSendCancellation();
    throw SendError::llmFailed(prepared.contextText, failure);
  }
  // Stopped while the answer came: it is not stored, as if it had not come.
  if (co_await platform::isCancelled()) throwSendCancellation();

  // From here on the answer is stored whatever comes: a cancellation no longer stops it midway.
  auto finishing = platform::ignoringCancellation(
      finishPlainSend(std::move(prepared), std::move(answer), includeCitations));
  co_return co_await std::move(finishing);
}

// Turns the raw answer into the stored assistant turn and the result. Without citations wanted,
// the answer is kept exactly as it came and both citation lists stay empty.
asio::awaitable<ChatController::SendResult> ChatController::finishPlainSend(PreparedSend prepared,
                                                                            std::string answer,
                                                                            bool includeCitations) {
  std::vector<Citation> citations;
  std::vector<std::int64_t> cited;
  if (includeCitations) {
    auto translating = translateCitations(std::move(answer), prepared.citationsForModel);
    // The translated text replaces the raw answer, so the cited ids, the stored turn and the
    // returned result all rest on the same wording.
    std::tie(answer, citations) = co_await std::move(translating);
    cited = citedItemIds(answer, citations);
  }
  // Built from copies, because the answer, context and citations are moved into the result at the
  // end.
  ChatTurn turn{ChatTurn::Role::assistant, answer, prepared.contextText, citations};
  turns_.push_back(turn);
  auto persisting = persistTurn(std::move(turn));
  co_await std::move(persisting);
  co_return SendResult{std::move(answer), std::move(prepared.contextText), std::move(prepared.hits),
                       std::move(citations), std::move(cited)};
}

asio::awaitable<ChatController::PreparedSend> ChatController::prepareSend(
    SendRequest request, std::string chatModelId, std::int64_t limit, ContextReadyHandler onContextReady) {
  assertOnQueue("prepareSend");
  PreparedSend prepared;
  // The trimmed text is what gets stored as the turn and sent to the model.
  prepared.question = trimWhitespaceAndNewlines(request.text);
  if (prepared.question.empty()) {
    // A question of blanks alone gives an empty answer and hands back the override context, if
    // there was one, before the history or the session is touched.
    prepared.immediate = SendResult{"", request.overrideContext.value_or(""), {}, {}, {}};
    co_return prepared;
  }

  // The restore replaces turns_ and the open session, so it has to finish before either is judged
  // or changed.
  auto restoring = ensureHistoryLoaded();
  co_await std::move(restoring);
  auto checking = leaveOpenSessionOutsideCurrentSet();
  co_await std::move(checking);
  // Checked after every await that precedes a change, so nothing is written into a session another
  // caller opened meanwhile.
  throwIfSessionChanged(request.expectedSessionId);
  // Copied before the question is appended, so the context is chosen from the earlier turns only.
  const std::vector<ChatTurn> priorTranscript = turns_;
  std::string contextType =
      request.contextType.empty() ? std::string(kUnknownContextType) : std::move(request.contextType);
  // This also adds the item ids named in the metadata to the session's explicit ones, so
  // contextForcedItemIds further down already includes them.
  std::string metadata = normalizedSessionContextMetadataJSON(request.contextMetadataJSON);
  sessionContextType_ = contextType;
  sessionContextMetadataJSON_ = metadata;
  // Taken before the question joins turns_, since the question goes to the model separately as the
  // prompt.
  prepared.history = historyMessagesForLLM();
  // The returned pair is not used. If no session could be created, the send continues and its
  // turns live in memory only.
  auto ensuring = ensureSession(request.namespaces, chatModelId, std::move(contextType), std::move(metadata));
  co_await std::move(ensuring);
  throwIfSessionChanged(request.expectedSessionId);

  ChatTurn userTurn{ChatTurn::Role::user, prepared.question, "", {}};
  turns_.push_back(userTurn);
  auto persisting = persistTurn(std::move(userTurn));
  co_await std::move(persisting);
  // From here on the question stays recorded, whatever happens to the send.
  const bool cancelledAfterTurn = co_await platform::isCancelled();
  if (cancelledAfterTurn) throwSendCancellation();

  const std::vector<std::int64_t> forced = contextForcedItemIds(request.forcedItemIds);
  const std::optional<std::vector<std::int64_t>> merged =
      ChatSessionStateFormats::mergedOverrideItemIds(request.overrideItemIds, forced);

  ContextFormattingResult context;
  if (request.overrideContext) {
    // Override text with item ids is formatted as direct context tied to those items; override
    // text without ids becomes plain context. Only a request with no override text goes through
    // retrieval.
    if (merged) {
      auto formatting =
          formatDirectContext(*merged, *request.overrideContext, prepared.question, std::nullopt);
      DirectContextFormattingResult direct = co_await std::move(formatting);
      if (!direct.usedIds.empty()) {
        const std::set<std::int64_t> forcedSet(forced.begin(), forced.end());
        std::vector<std::int64_t> explicitIds;
        // Of the items used, only the forced ones are remembered as explicit. With 4, 9 and 12
        // used and 9, 12 and 20 forced, 9 and 12 are kept: 4 came from the override alone and 20
        // was not used.
        for (const std::int64_t id : direct.usedIds) {
          if (forcedSet.contains(id)) explicitIds.push_back(id);
        }
        rememberExplicitContextItemIds(explicitIds);
        registerDirectContext(direct);
        // Comes after the two registrations, because it writes the session state as it stands by
        // then.
        auto storing = persistSessionMetadata(request.namespaces, chatModelId);
        co_await std::move(storing);
      }
      context = std::move(direct.context);
    } else {
      context = formatPlainOverrideContext(*request.overrideContext);
    }
  } else {
    // Worked out ahead of the try, since the failure path needs it to format the empty context.
    const ContextAssemblyMode mode = contextAssemblyMode(priorTranscript);
    std::exception_ptr failure;
    try {
      auto building = buildContext(prepared.question, request.namespaces, chatModelId, limit,
                                   request.filterItemIds, forced, priorTranscript);
      RetrievalBundle bundle = co_await std::move(building);
      context = std::move(bundle.context);
      prepared.hits = std::move(bundle.hits);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const bool cancelled = co_await platform::isCancelled();
      if (cancelled || isCancellationError(failure)) throwSendCancellation();
      if (isEmbeddingSpaceMismatch(failure)) {
        platform::NotificationCenter* center = &center_;
        // The closure carries only the centre's address and not the controller, so the post does
        // not depend on the controller still existing; the centre itself must.
        mainQueue_.post([center] { center->post(quorvelEmbeddingSpaceMismatchDetected); });
      }
      // Formats a context with no hits, so that the error carries the text that stands for an
      // empty retrieval.
      auto formatting = formatContext({}, prepared.question, mode, 1, std::nullopt);
      const ContextFormattingResult empty = co_await std::move(formatting);
      throw SendError::contextBuildFailed(empty.text, failure);
    }
  }

  const std::vector<std::int64_t> itemIds(sessionContextItemIds_.begin(), sessionContextItemIds_.end());
  std::vector<ChatSemanticCitation> semanticCitations;
  for (const Citation& citation : context.citations) {
    semanticCitations.push_back(ChatSemanticCitation{citation.index, citation.itemId});
  }
  // Must finish before the update is filled, which copies the number map.
  auto numbering = ensureCitationNumbers(itemIds);
  co_await std::move(numbering);
  if (onContextReady) {
    ContextUpdate update;
    // Zero tells the handler that no session is open, as after a failed creation.
    update.sessionId = currentSessionId_.value_or(0);
    update.itemIds = itemIds;
    update.semanticCitations = std::move(semanticCitations);
    update.citationNumbers = citationNumberByItemId_;
    for (const auto& [id, score] : bestScoreByItemId_) {
      // Scores can exist for items outside the session's context; those are left out of the
      // update.
      if (sessionContextItemIds_.contains(id)) update.similarityScoresByItemId.emplace(id, score);
    }
    // Runs directly on the controller's queue before the model is asked, so a slow handler delays
    // the answer.
    onContextReady(update);
  }

  // Left empty when no citations are wanted; finishPlainSend then skips the translation as well.
  if (request.includeCitations) prepared.citationsForModel = context.citations;
  prepared.scopeHint = chatScopeHint(context);
  prepared.contextText = std::move(context.text);
  co_return prepared;
}

// Parameters are taken by value so that they live in the coroutine's frame across the wait. Errors
// pass through unchanged, and sendMessageOnQueue separates cancellations from failures.
asio::awaitable<std::string> ChatController::performNonStreamingChat(
    std::string prompt, std::string context, bool includeCitations, std::optional<std::string> scopeHint,
    std::vector<OpenRouterClient::Message> history, bool reasoningEnabled, std::string chatModelId) {
  auto asking = llm_.chat(std::move(prompt), std::move(context), includeCitations, std::nullopt, std::nullopt,
                          std::move(history), reasoningEnabled, RemoteModelRole::chat, std::move(scopeHint),
                          std::move(chatModelId));
  co_return co_await std::move(asking);
}

// Returns no text: the answer arrives piece by piece through onSegment, and the coroutine ends
// when the stream does.
asio::awaitable<void> ChatController::performStreamingChat(std::string prompt, std::string context,
                                                           bool includeCitations,
                                                           std::optional<std::string> scopeHint,
                                                           std::vector<OpenRouterClient::Message> history,
                                                           bool reasoningEnabled, std::string chatModelId,
                                                           SegmentHandler onSegment, UsageHandler onUsage) {
  // A caller without interest in usage (or segments) still gets every report delivered somewhere.
  if (!onSegment) onSegment = [](const StreamSegment&) {};
  if (!onUsage) onUsage = [](std::int64_t, std::int64_t) {};
  auto streaming = llm_.streamChat(std::move(prompt), std::move(context), includeCitations,
                                   std::move(scopeHint), std::move(history), reasoningEnabled,
                                   std::move(chatModelId), std::move(onSegment), std::move(onUsage));
  co_await std::move(streaming);
}

}  // namespace quorvel
