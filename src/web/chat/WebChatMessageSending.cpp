// The chat messages of the browser interface: checking a message, answering it whole or streaming
// it into the hub through the segment channel, and each browser's event stream of a session.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/SerialQueue.h"
#include "platform/TaskCancellation.h"
#include "web/chat/WebChatSegmentChannel.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

HTTPResponse chatMessageError(std::string_view message, int statusCode) {
  return HTTPResponse::json(WebServer::APIErrorResponse{std::string(message)}, statusCode, {});
}

constexpr std::string_view kStreamConnectionQueueLabel = "qiv.quorvel.webserver.chat-stream.connection";
// What the hub tells of a streamed message that comes once the handlers have stopped.
constexpr std::string_view kStoppedError = "Server unavailable";

// The writes of one event stream in turns: the forwarder and the keep-alive both write, and two
// writes in flight at once could interleave their bytes on the socket. On the connection's queue.
class ChatStreamWriteTurns {
 public:
  explicit ChatStreamWriteTurns(HTTPStreamingResponse::ChunkWriter write) : write_(std::move(write)) {}

  // Throws what the write throws; the turn is passed on either way.
  static asio::awaitable<void> write(std::shared_ptr<ChatStreamWriteTurns> self, std::string chunk) {
    if (self->busy_) {
      auto initiation = [raw = self.get()](auto handler) {
        raw->waiters_.push_back(platform::resumptionOf<>(std::move(handler)));
      };
      auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                                  asio::use_awaitable);
      co_await std::move(waiting);
    }
    self->busy_ = true;
    std::exception_ptr failure;
    try {
      auto writing = self->write_(std::move(chunk));
      co_await std::move(writing);
    } catch (...) {
      failure = std::current_exception();
    }
    self->passTurn();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void passTurn() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    // The turn goes straight to the next writer: busy_ stays set.
    std::function<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    next();
  }

  HTTPStreamingResponse::ChunkWriter write_;
  bool busy_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Waits for the task's end. When the waiting task is cancelled meanwhile (the stream's client has
// gone), the task is cancelled too, and still waited for: it ends at its own next wait.
asio::awaitable<void> chatStreamTaskEnd(platform::TaskHandle task, asio::any_io_executor executor) {
  auto initiation = [task, executor](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([task](asio::cancellation_type) { task.cancel(); });
    auto waiter = [task, resume = platform::resumptionOf<>(std::move(handler))]() -> asio::awaitable<void> {
      co_await task.completion();
      resume();
    };
    platform::coSpawn(executor, std::move(waiter));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

}  // namespace

WebServer& WebChatSessionHandlers::server() {
  if (server_ == nullptr) server_ = &WebServer::shared();
  return *server_;
}

WebChatSessionHandlers::MessageContext WebChatSessionHandlers::messageContext(
    const ChatStore::ChatSessionRecord& record) {
  MessageContext context;
  context.contextType = trimWhitespaceAndNewlines(record.contextType);
  if (context.contextType.empty()) context.contextType = std::string(kWebContextType);
  context.contextMetadataJSON = isBlank(record.contextMetadataJSON) ? "{}" : record.contextMetadataJSON;
  std::vector<std::int64_t> ids =
      WebServer::decodeIntArrayJSON(record.contextItemIdsJSON, kMaxContextItemIds);
  if (context.contextType.starts_with("selection")) {
    context.overrideContext = std::string(kSelectionOverrideContext);
    if (!ids.empty()) context.overrideItemIds = std::move(ids);
  } else if (context.contextType.starts_with("search")) {
    context.filterItemIds = std::move(ids);
  }
  return context;
}

bool WebChatSessionHandlers::wantsStreaming(const HTTPRequest& request) {
  const auto found = request.query.find("stream");
  if (found == request.query.end()) return false;
  const std::string value = asciiLowercased(found->second);
  return value == "1" || value == "true" || value == "yes";
}

asio::awaitable<std::vector<std::string>> WebChatSessionHandlers::activeNamespaces() {
  auto readActive = [](SourcesDatabase& database) {
    return database.sources().getActiveSourceNamespaces(false, std::nullopt);
  };
  auto reading = database_.performRead(std::move(readActive));
  co_return co_await std::move(reading);
}

ChatEngine::SendRequest WebChatSessionHandlers::sendRequest(std::int64_t sessionId, const std::string& text,
                                                            const std::vector<std::string>& namespaces,
                                                            const MessageContext& context) const {
  ChatEngine::SendRequest request;
  request.text = text;
  request.namespaces = namespaces;
  request.includeCitations = true;
  request.overrideContext = context.overrideContext;
  request.overrideItemIds = context.overrideItemIds;
  request.filterItemIds = context.filterItemIds;
  request.contextType = context.contextType;
  request.contextMetadataJSON = context.contextMetadataJSON;
  // The answer belongs in the session of the path, even when another surface opens a different
  // one between the load and the send: the engine then refuses it before storing anything.
  request.expectedSessionId = sessionId;
  return request;
}

asio::awaitable<HTTPResponse> WebChatSessionHandlers::handleChatMessageSendAPI(std::int64_t sessionId,
                                                                               const HTTPRequest& request) {
  const std::optional<WebServer::APIChatSendMessageRequest> body =
      readWebJSONRecord<WebServer::APIChatSendMessageRequest>(request.body);
  if (!body) co_return chatMessageError("Invalid request.", 400);
  const std::string text = trimWhitespaceAndNewlines(body->text);
  if (text.empty()) co_return chatMessageError("Message required.", 400);
  if (characterCount(text) > static_cast<std::int64_t>(WebServer::maxChatMessageLength)) {
    co_return chatMessageError(
        "Message too long (max " + std::to_string(WebServer::maxChatMessageLength) + " characters).", 400);
  }
  const bool streaming = wantsStreaming(request);

  auto readingActive = activeNamespaces();
  const std::vector<std::string> namespaces = co_await std::move(readingActive);
  if (namespaces.empty()) co_return chatMessageError("No active sources.", 400);

  auto loading = engine_.loadSession(sessionId);
  const std::optional<ChatStore::ChatSessionRecord> record = (co_await std::move(loading)).second;
  if (!record) co_return chatMessageError("Not found", 404);
  const MessageContext context = messageContext(*record);

  if (!streaming) {
    auto answering = plainAnswer(sendRequest(sessionId, text, namespaces, context));
    co_return co_await std::move(answering);
  }

  std::string jobId = platform::randomUuidString();
  // The hub knows the job before the client can learn its id, so a stream that is already open sees
  // "started" first.
  auto starting = server().chatStreamHub().startJob(sessionId, jobId);
  co_await std::move(starting);
  if (!startJob(answerJobs_, jobExecutor_, streamingJob(sessionId, jobId, text, namespaces))) {
    auto failing = server().chatStreamHub().failJob(sessionId, jobId, std::string(kStoppedError));
    co_await std::move(failing);
    co_return chatMessageError(kStoppedError, 503);
  }
  co_return HTTPResponse::json(WebServer::APIChatSendStreamResponse{true, std::move(jobId)}, 202, {});
}

bool WebChatSessionHandlers::startJob(std::vector<platform::TaskHandle>& jobs, asio::any_io_executor executor,
                                      asio::awaitable<void> job) {
  std::lock_guard lock(generatingMutex_);
  if (stopped_) return false;
  std::erase_if(jobs, [](const platform::TaskHandle& started) { return started.isFinished(); });
  jobs.push_back(platform::coSpawn(executor, std::move(job)));
  return true;
}

asio::awaitable<void> WebChatSessionHandlers::stop() {
  std::vector<platform::TaskHandle> answers;
  std::vector<platform::TaskHandle> waits;
  bool generating = false;
  {
    std::lock_guard lock(generatingMutex_);
    stopped_ = true;
    answers = answerJobs_;
    waits = reloadWaits_;
    // A job that has not reached the engine yet sees stopped_ and does not.
    generating = !generatingJobBySession_.empty();
  }
  for (const platform::TaskHandle& wait : waits) wait.cancel();
  if (generating) {
    // The engine runs one send at a time, and the one it runs now is one of these answers.
    auto cancelling = engine_.cancelActiveSend();
    co_await std::move(cancelling);
  }
  for (const platform::TaskHandle& wait : waits) co_await wait.completion();
  for (const platform::TaskHandle& answer : answers) co_await answer.completion();
}

asio::awaitable<HTTPResponse> WebChatSessionHandlers::plainAnswer(ChatEngine::SendRequest request) {
  auto operation = [](WebChatSessionHandlers* self,
                      ChatEngine::SendRequest request) -> asio::awaitable<HTTPResponse> {
    auto sending = self->engine_.sendMessage(std::move(request), kRetrievalLimit, {});
    const ChatSendResult result = co_await std::move(sending);
    auto rewriting = self->rewriteChatMarkdownForWeb(result.response, result.citations, result.citedItemIds);
    std::string markdown = co_await std::move(rewriting);
    co_return HTTPResponse::json(
        WebServer::APIChatSendMessageResponse{true, std::move(markdown), result.citedItemIds}, 200, {});
  };
  std::exception_ptr failure;
  bool timedOut = false;
  try {
    auto timed = server().withRequestTimeout(kPlainAnswerTimeoutSeconds, operation(this, std::move(request)));
    co_return co_await std::move(timed);
  } catch (const WebServer::WebRequestTimeoutError&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (timedOut) co_return chatMessageError(WebServer::WebRequestTimeoutError().what(), 504);
  co_return chatMessageError(describeException(failure), 500);
}

asio::awaitable<void> WebChatSessionHandlers::streamingJob(std::int64_t sessionId, std::string jobId,
                                                           std::string text,
                                                           std::vector<std::string> namespaces) {
  WebChatStreamHub& hub = server().chatStreamHub();
  std::exception_ptr failure;
  std::optional<ChatStore::ChatSessionRecord> record;
  try {
    auto loading = engine_.loadSession(sessionId);
    record = (co_await std::move(loading)).second;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !record) {
    auto failing = hub.failJob(sessionId, jobId, failure ? describeException(failure) : "Not found");
    co_await std::move(failing);
    co_return;
  }
  const MessageContext context = messageContext(*record);
  bool stopping = false;
  {
    std::lock_guard lock(generatingMutex_);
    stopping = stopped_;
    if (!stopping) generatingJobBySession_[sessionId] = jobId;
  }
  if (stopping) {
    auto failing = hub.failJob(sessionId, jobId, std::string(kStoppedError));
    co_await std::move(failing);
    co_return;
  }

  auto channel = std::make_shared<WebChatSegmentChannel>();
  const platform::TaskHandle consumer =
      platform::coSpawn(jobExecutor_, WebChatSegmentConsumer::run(channel, hub, sessionId, jobId, clock_));
  ChatEngine::SegmentHandler onSegment = [channel](const ChatEngine::StreamSegment& segment) {
    channel->put(segment);
  };
  std::optional<ChatSendResult> result;
  try {
    auto streaming = engine_.streamMessage(sendRequest(sessionId, text, namespaces, context), kRetrievalLimit,
                                           {}, std::move(onSegment), {}, {});
    result.emplace(co_await std::move(streaming));
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(generatingMutex_);
    const auto found = generatingJobBySession_.find(sessionId);
    if (found != generatingJobBySession_.end() && found->second == jobId)
      generatingJobBySession_.erase(found);
  }
  // Every piece the consumer hands on reaches the browsers before the final event.
  channel->close();
  co_await consumer.completion();

  std::string finalMarkdown;
  if (result) {
    try {
      auto rewriting = rewriteChatMarkdownForWeb(result->response, result->citations, result->citedItemIds);
      finalMarkdown = co_await std::move(rewriting);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    auto failing = hub.failJob(sessionId, jobId, describeException(failure));
    co_await std::move(failing);
    co_return;
  }
  auto finishing = hub.finishJob(sessionId, jobId, std::move(finalMarkdown), result->citedItemIds);
  co_await std::move(finishing);
}

HTTPHandlerResult WebChatSessionHandlers::handleChatStreamSSE(std::int64_t sessionId) {
  HTTPStreamingResponse response;
  response.statusCode = 200;
  response.headers = {{"Content-Type", "text/event-stream; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Connection", "keep-alive"},
                      {"X-Accel-Buffering", "no"}};
  response.body = [this, sessionId](HTTPStreamingResponse::ChunkWriter write) {
    return streamEvents(sessionId, std::move(write));
  };
  // The page reopens a lost stream, which replays the session's current answer first.
  response.resumable = true;
  return response;
}

asio::awaitable<void> WebChatSessionHandlers::streamEvents(std::int64_t sessionId,
                                                           HTTPStreamingResponse::ChunkWriter write) {
  bool written = true;
  try {
    auto writing = write(std::string(WebServer::kSSERetryPreamble));
    co_await std::move(writing);
  } catch (...) {
    written = false;
  }
  if (!written) co_return;

  auto connecting = server().chatStreamHub().connect(sessionId);
  auto events = std::make_shared<WebChatEventStream>(co_await std::move(connecting));
  // Both tasks on one queue of their own, where their cancellations are delivered, taking turns at
  // the socket.
  auto queue =
      std::make_shared<platform::SerialQueue>(std::string(kStreamConnectionQueueLabel), jobExecutor_);
  auto turns = std::make_shared<ChatStreamWriteTurns>(std::move(write));
  // Set by a failed write: the client has gone.
  auto clientGone = std::make_shared<std::atomic<bool>>(false);

  auto forward = [events, turns, clientGone]() -> asio::awaitable<void> {
    while (true) {
      std::optional<WebChatSSEEvent> event;
      try {
        auto taking = events->next();
        event = co_await std::move(taking);
      } catch (...) {
        break;  // cancelled
      }
      if (!event) break;
      bool sent = true;
      try {
        auto writing = ChatStreamWriteTurns::write(turns, WebServer::encodeSSEEvent(*event));
        co_await std::move(writing);
      } catch (...) {
        sent = false;
      }
      if (!sent) {
        *clientGone = true;
        break;
      }
    }
    // The hub forgets a client whose stream has ended.
    events->finish();
  };
  const platform::TaskHandle forwarder = platform::coSpawn(queue->executor(), std::move(forward));

  auto keepAlive = [turns, forwarder, clientGone, clock = &clock_,
                    executor = queue->executor()]() -> asio::awaitable<void> {
    while (true) {
      if (co_await platform::isCancelled()) break;
      try {
        co_await clock->sleep(executor, WebServer::kSSEKeepAliveInterval);
      } catch (const std::system_error&) {
        // An interrupted sleep only means the check below ends the loop.
      }
      if (co_await platform::isCancelled()) break;
      bool sent = true;
      try {
        auto writing = ChatStreamWriteTurns::write(turns, std::string(WebServer::kSSEKeepAliveComment));
        co_await std::move(writing);
      } catch (...) {
        sent = false;
      }
      if (!sent) {
        *clientGone = true;
        break;
      }
    }
    forwarder.cancel();
  };
  const platform::TaskHandle keeper = platform::coSpawn(queue->executor(), std::move(keepAlive));

  // A cancellation of this task (its client has gone) ends the forwarder at once, also one that
  // came before this wait began. This task then still waits for both and ends the generation the
  // client followed: asio would otherwise throw at its next wait.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (co_await platform::isCancelled()) forwarder.cancel();
  auto forwarding = chatStreamTaskEnd(forwarder, queue->executor());
  co_await std::move(forwarding);
  keeper.cancel();
  // The queue goes only once nothing runs on it, and nothing writes after the response has ended.
  auto keeping = keeper.completion();
  co_await std::move(keeping);
  // In a task of its own, which no cancellation of this one reaches and this response does not wait
  // for; on a strand, where stop() can cancel its wait. None once the handlers have stopped.
  if (*clientGone || co_await platform::isCancelled()) {
    startJob(reloadWaits_, asio::make_strand(jobExecutor_),
             stopGenerationOfLeftSession(sessionId, events->clientId()));
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

asio::awaitable<void> WebChatSessionHandlers::stopGenerationOfLeftSession(std::int64_t sessionId,
                                                                          std::string clientId) {
  WebChatStreamHub& hub = server().chatStreamHub();
  try {
    auto leaving = hub.disconnect(sessionId, std::move(clientId));
    co_await std::move(leaving);
    // A page that reloads is back within this time and follows the answer on. On this task's own
    // strand, where a cancellation by stop() reaches the wait.
    co_await clock_.sleep(kLeftSessionGrace);
    auto looking = hub.snapshot(sessionId);
    const std::optional<WebChatStreamHub::SessionSnapshot> session = co_await std::move(looking);
    if (!session || session->clientCount > 0 || session->isFinal || !session->jobId) co_return;
    {
      std::lock_guard lock(generatingMutex_);
      const auto found = generatingJobBySession_.find(sessionId);
      if (found == generatingJobBySession_.end() || found->second != *session->jobId) co_return;
    }
    // The engine runs one send at a time, and this session's answer is the one it runs now.
    auto cancelling = engine_.cancelActiveSend();
    co_await std::move(cancelling);
  } catch (...) {
    // stop() ended the wait: the answer stops with the handlers.
    if (!platform::isTaskCancellation(std::current_exception())) {
      LogError("[WebChat] stopping the answer of a stream whose client left failed: " +
                   describeException(std::current_exception()),
               LogCategory::error);
    }
  }
}

}  // namespace quorvel
