// The streamed send: its own task kept as the active send, the segment handler and its accumulator,
// the one non-streamed retry after an error inside the stream, and the stream's diagnostic events.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/ChatStreamEvent.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/TextUtils.h"
#include "knowledge/chat/ChatController.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// The larger limit shortens the preview of an event that carries text; the smaller one applies
// only to the originalPreview detail of a text segment, so that event holds the same text cut at
// two lengths.
constexpr std::int64_t kStreamEventPreviewLimit = 240;
constexpr std::int64_t kStreamEventOriginalPreviewLimit = 160;

// Cancellation leaves the send as this one exception, whether the controller is gone, the task
// left no outcome, or the stream or its retry failed while cancelled.
[[noreturn]] void throwStreamCancellation() { throw std::system_error(asio::error::operation_aborted); }

// What the send task hands back to the send that awaits it.
struct StreamSendOutcome {
  // Both fields start empty. A finished task body has filled one of them; if both are still empty,
  // the body never got to run, and the awaiting send treats that as a cancellation.
  std::optional<ChatController::SendResult> value;
  std::exception_ptr error;
};

}  // namespace

// An asio awaitable starts suspended, so building streamMessageOnQueue here runs none of its body.
// The arguments are moved into its frame first, and the body then begins on the queue's executor,
// which its assertOnQueue demands.
asio::awaitable<ChatController::SendResult> ChatController::streamMessage(
    SendRequest request, std::optional<std::int64_t> limit, ModelResolvedHandler onModelResolved,
    SegmentHandler onSegment, UsageHandler onUsage, ContextReadyHandler onContextReady) {
  auto onQueue = platform::awaitOn(
      queue_->executor(),
      streamMessageOnQueue(std::move(request), limit, std::move(onModelResolved), std::move(onSegment),
                           std::move(onUsage), std::move(onContextReady)));
  co_return co_await std::move(onQueue);
}

asio::awaitable<ChatController::SendResult> ChatController::streamMessageOnQueue(
    SendRequest request, std::optional<std::int64_t> limit, ModelResolvedHandler onModelResolved,
    SegmentHandler onSegment, UsageHandler onUsage, ContextReadyHandler onContextReady) {
  assertOnQueue(
      "streamMessage(text:namespaces:includeCitations:overrideContext:overrideItemIds:filterItemIds:"
      "forcedItemIds:contextType:contextMetadataJSON:limit:onModelResolved:onSegment:onUsage:onContextReady:"
      ")");
  // The earlier send is cancelled before anything of this one is set up. The model is read only
  // after that wait, so a selection changed in the meantime is the one used.
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  const RemoteModelOption option = RemoteModelOption::current(RemoteModelSelection::manual, defaults_);
  std::string chatModelId = option.identifier();
  updateContextBudgets(option.contextBudget);
  // This runs before the task exists and before the token is raised; an exception thrown by the
  // callback therefore ends the call with no new send registered.
  if (onModelResolved) onModelResolved(option);

  // The token names this send. No co_await stands between raising it and storing the task handle,
  // so the two are set together without giving way to another send on the queue.
  const std::int64_t token = ++activeSendToken_;
  // Only an absent limit falls back to the model's seed limit; an explicit 0 is passed on as 0.
  const std::int64_t resolvedLimit = limit.value_or(option.contextBudget.seedLimit);
  auto outcome = std::make_shared<StreamSendOutcome>();
  // The task holds the controller weakly: a controller gone before the task runs ends it as
  // cancelled. Its cancellation comes only through its own handle, never from the caller.
  auto task = [weak = weak_from_this(), outcome, request = std::move(request), chatModelId, resolvedLimit,
               onSegment = std::move(onSegment), onUsage = std::move(onUsage),
               onContextReady = std::move(onContextReady)]() mutable -> asio::awaitable<void> {
    try {
      // The strong reference lasts until the awaited send has ended. The segment handler holds a
      // plain pointer to the controller and relies on this.
      const std::shared_ptr<ChatController> self = weak.lock();
      if (!self) throwStreamCancellation();
      auto sending =
          self->streamMessageInternal(std::move(request), std::move(chatModelId), resolvedLimit,
                                      std::move(onSegment), std::move(onUsage), std::move(onContextReady));
      outcome->value.emplace(co_await std::move(sending));
    } catch (...) {
      // The exception is kept as data so that it can be rethrown in the awaiting coroutine once
      // the task has completed.
      outcome->error = std::current_exception();
    }
  };
  const platform::TaskHandle handle = platform::coSpawn(queue_->executor(), std::move(task));
  activeSendTask_ = handle;

  co_await handle.completion();
  // A newer send may have stored its own handle during the wait. If this send has token 5 and the
  // member already reads 6, the handle belongs to send 6 and must stay, or that send could no
  // longer be cancelled through it.
  if (activeSendToken_ == token) activeSendTask_.reset();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throwStreamCancellation();
  co_return std::move(*outcome->value);
}

// Runs the whole send inside the task: prepare, stream, then finish with the accumulated text, or
// after a recoverable stream error ask once more without streaming. Each failure ends as a
// cancellation or as an llmFailed error carrying the context text, except those thrown by
// preparing or finishing, which pass through unchanged.
asio::awaitable<ChatController::SendResult> ChatController::streamMessageInternal(
    SendRequest request, std::string chatModelId, std::int64_t limit, SegmentHandler onSegment,
    UsageHandler onUsage, ContextReadyHandler onContextReady) {
  assertOnQueue("streamMessageInternal");
  // Read now because the request is moved away in the next step.
  const bool includeCitations = request.includeCitations;
  auto preparing = prepareSend(std::move(request), chatModelId, limit, std::move(onContextReady));
  PreparedSend prepared = co_await std::move(preparing);
  // Preparation can already hold the final result; then the model is not asked and finishSend,
  // with its turn and citation work, is skipped.
  if (prepared.immediate) co_return std::move(*prepared.immediate);

  // Shared with the handler, which is moved into the streaming call; this reference keeps the text
  // readable afterwards.
  auto accumulator = std::make_shared<StreamTextAccumulator>();
  SegmentHandler handler = makeStreamSegmentHandler(accumulator, std::move(onSegment));
  std::exception_ptr streamFailure;
  try {
    auto streaming =
        performStreamingChat(prepared.question, prepared.contextText, includeCitations, prepared.scopeHint,
                             prepared.history, false, chatModelId, std::move(handler), std::move(onUsage));
    co_await std::move(streaming);
  } catch (...) {
    // C++ allows no co_await inside a catch block, so the error is stored and handled below, where
    // the cancellation state can be awaited.
    streamFailure = std::current_exception();
  }

  if (!streamFailure) {
    // Only a stream that ended without error gets here. Text gathered before a failure is dropped,
    // and the retry's answer replaces it whole.
    std::string raw = accumulator->snapshot();
    if (streamRecordingEnabled()) {
      recordStreamEvent(
          streamEvent(ChatStreamEvent::Kind::accumulatorSnapshot, "chatController.stream.accumulator", raw));
    }
    // A cancellation that comes once the answer is in no longer stops the send.
    auto finishing = platform::ignoringCancellation(
        finishSend(std::move(prepared), std::move(raw), includeCitations, false));
    co_return co_await std::move(finishing);
  }

  // Cancellation is judged before the retry: a cancelled task can surface as some other error,
  // which must neither start a second request nor be reported as a model failure.
  const bool cancelled = co_await platform::isCancelled();
  if (cancelled || isCancellationError(streamFailure)) throwStreamCancellation();
  if (!shouldRetryNonStreaming(streamFailure, cancelled)) {
    throw SendError::llmFailed(prepared.contextText, streamFailure);
  }

  logger_.warning("Chat stream failed with recoverable error (" + describeException(streamFailure) +
                      "); retrying once without streaming.",
                  LogCategory::chat);
  std::exception_ptr retryFailure;
  std::string answer;
  try {
    // Neither the segment nor the usage handler takes part in the retry, so its text reaches the
    // caller only in the returned result, even if segments of the failed stream were already
    // delivered.
    auto asking = performNonStreamingChat(prepared.question, prepared.contextText, includeCitations,
                                          prepared.scopeHint, prepared.history, false, chatModelId);
    answer = co_await std::move(asking);
  } catch (...) {
    retryFailure = std::current_exception();
  }
  if (retryFailure) {
    const bool retryCancelled = co_await platform::isCancelled();
    if (retryCancelled || isCancellationError(retryFailure)) throwStreamCancellation();
    logger_.warning("Chat non-stream fallback failed: " + describeException(retryFailure), LogCategory::chat);
    // There is no third attempt. The error carries the retry's cause; the stream's own cause
    // remains only in the earlier log entry.
    throw SendError::llmFailed(prepared.contextText, retryFailure);
  }
  if (streamRecordingEnabled()) {
    recordStreamEvent(streamEvent(ChatStreamEvent::Kind::nonStreamFallback,
                                  "chatController.nonStreamFallback.raw", answer));
  }
  logger_.info("Chat non-stream fallback succeeded after stream error.", LogCategory::chat);
  auto finishing = platform::ignoringCancellation(
      finishSend(std::move(prepared), std::move(answer), includeCitations, true));
  co_return co_await std::move(finishing);
}

// Common end of the streamed and the retried send: translates citations if wanted, stores the
// assistant turn and builds the result. The afterRetry flag changes nothing but the paths of the
// diagnostic events.
asio::awaitable<ChatController::SendResult> ChatController::finishSend(PreparedSend prepared,
                                                                       std::string rawAnswer,
                                                                       bool includeCitations,
                                                                       bool afterRetry) {
  const std::string_view paths = afterRetry ? "chatController.nonStreamFallback." : "chatController.stream.";
  // Copied, not moved, because the raw text is still needed for the inputLen detail after
  // translation has replaced the answer.
  std::string answer = rawAnswer;
  std::vector<Citation> citations = prepared.citationsForModel;
  if (includeCitations) {
    auto translating = translateCitations(std::move(answer), std::move(citations));
    std::tie(answer, citations) = co_await std::move(translating);
  }
  if (streamRecordingEnabled()) {
    ChatStreamEvent event = streamEvent(ChatStreamEvent::Kind::citationTranslation,
                                        std::string(paths) + "citationTranslation", answer);
    event.details = std::map<std::string, std::string>{
        {"inputLen", std::to_string(characterCount(rawAnswer))},
        {"outputLen", std::to_string(characterCount(answer))},
    };
    recordStreamEvent(std::move(event));
  }
  std::vector<std::int64_t> cited;
  // Taken from the translated answer and citations, so it has to follow the translation. Without
  // citations the list stays empty, while the prepared citations are still stored and returned.
  if (includeCitations) cited = citedItemIds(answer, citations);

  ChatTurn turn{ChatTurn::Role::assistant, answer, prepared.contextText, citations};
  // The turn joins the in-memory history before the wait for storage, so it remains there even if
  // persisting throws.
  turns_.push_back(turn);
  auto persisting = persistTurn(std::move(turn));
  co_await std::move(persisting);
  if (streamRecordingEnabled()) {
    ChatStreamEvent event = streamEvent(ChatStreamEvent::Kind::persistedAssistant,
                                        std::string(paths) + "persistedAssistant", answer);
    event.details = std::map<std::string, std::string>{
        {"sessionId", std::to_string(currentSessionId_.value_or(0))},
    };
    recordStreamEvent(std::move(event));
  }
  co_return SendResult{std::move(answer), std::move(prepared.contextText), std::move(prepared.hits),
                       std::move(citations), std::move(cited)};
}

// Rethrowing is how the stored exception's type is found. A SendError is unwrapped recursively:
// one around an OpenRouterStreamError gives true, one without an underlying error gives false
// through the null check, and one around a cancellation gives false too.
bool ChatController::shouldRetryNonStreaming(const std::exception_ptr& error, bool taskCancelled) {
  if (taskCancelled || !error || isCancellationError(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SendError& failure) {
    return shouldRetryNonStreaming(failure.underlyingError(), false);
  } catch (const OpenRouterClient::OpenRouterStreamError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The returned handler captures the controller as a plain pointer and must not outlive it. Each
// segment is first accumulated or recorded and then forwarded, whatever its kind.
ChatController::SegmentHandler ChatController::makeStreamSegmentHandler(
    std::shared_ptr<StreamTextAccumulator> accumulator, SegmentHandler onSegment) const {
  return [this, accumulator = std::move(accumulator),
          onSegment = std::move(onSegment)](const StreamSegment& segment) {
    switch (segment.kind) {
      case StreamSegment::Kind::text: {
        // Only text segments build the answer; reasoning is forwarded to the caller but stays out
        // of the accumulator. Appending does not depend on recording being on.
        accumulator->append(segment.text);
        if (streamRecordingEnabled()) {
          ChatStreamEvent event = streamEvent(ChatStreamEvent::Kind::controllerSegment,
                                              "chatController.stream.text", segment.text);
          event.details = std::map<std::string, std::string>{
              {"originalPreview",
               ChatStreamRecording::preview(segment.text, kStreamEventOriginalPreviewLimit).value_or("")},
              {"originalLength", std::to_string(characterCount(segment.text))},
              {"repairInsertedSpace", "false"},
          };
          recordStreamEvent(std::move(event));
        }
        break;
      }
      case StreamSegment::Kind::reasoning:
        if (streamRecordingEnabled()) {
          recordStreamEvent(streamEvent(ChatStreamEvent::Kind::controllerSegment,
                                        "chatController.stream.reasoning", std::nullopt));
        }
        break;
      case StreamSegment::Kind::reasoningComplete:
        if (streamRecordingEnabled()) {
          recordStreamEvent(streamEvent(ChatStreamEvent::Kind::controllerSegment,
                                        "chatController.stream.reasoningComplete", std::nullopt));
        }
        break;
    }
    if (onSegment) onSegment(segment);
  };
}

// Asked anew at each use instead of being cached. Callers test it before building an event, which
// spares the counting and previewing when recording is off.
bool ChatController::streamRecordingEnabled() const { return ChatStreamRecording::enabled(defaults_); }

// Absent text leaves length and preview unset, whereas an empty text gets length 0. The length
// counts the full text, not the preview: 1000 characters are reported as 1000 although the preview
// is limited to 240.
ChatStreamEvent ChatController::streamEvent(ChatStreamEvent::Kind kind, std::string_view path,
                                            std::optional<std::string_view> text) const {
  ChatStreamEvent event;
  event.t = ChatStreamEvent::uptimeSeconds(clock_);
  event.kind = kind;
  event.path = std::string(path);
  if (text) {
    event.len = characterCount(*text);
    event.preview = ChatStreamRecording::preview(*text, kStreamEventPreviewLimit);
  }
  return event;
}

void ChatController::recordStreamEvent(ChatStreamEvent event) const {
  streamRecorder_.record(std::move(event));
}

}  // namespace quorvel
