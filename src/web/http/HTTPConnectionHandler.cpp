#include "web/http/HTTPConnectionHandler.h"

#include "core/diagnostics/ErrorDescription.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "web/server/WebServer.h"

#include "core/diagnostics/LogManager.h"
#include "platform/AllocatorMemory.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "platform/TaskCancellation.h"
#include "platform/TcpConnection.h"
#include "web/http/HTTPFileBody.h"
#include "web/server/WebServerClientAddresses.h"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <system_error>
#include <variant>

namespace quorvel {

namespace {

bool isAbsoluteFormTarget(std::string_view target) {
  const std::string start = asciiLowercased(target.substr(0, 8));
  return start.starts_with("http://") || start.starts_with("https://");
}

}  // namespace

std::pair<std::string, std::map<std::string, std::string>> HTTPConnectionHandler::parseTarget(
    std::string_view target) {
  // An absolute-form target names the address itself; its path and query are the route's.
  const std::optional<Url> url = isAbsoluteFormTarget(target)
                                     ? Url::parse(target)
                                     : Url::parse("http://localhost" + std::string(target));
  if (!url) return {std::string(target), {}};
  std::string path = percentDecoded(url->components().path);
  if (!isValidUtf8(path)) return {std::string(target), {}};
  if (path.empty()) path = "/";
  const std::optional<std::string>& query = url->components().query;
  if (!query || query->empty()) return {std::move(path), {}};
  return {std::move(path), WebServer::parseFormURLEncoded(*query)};
}

std::string_view HTTPConnectionHandler::reasonPhrase(int statusCode) {
  switch (statusCode) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "OK";
  }
}

// ---- The connection

namespace {

// Header names and values go out without the bytes that would end a line or the head early.
std::string connectionHandlerHeaderText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') clean.push_back(c);
  }
  return clean;
}

std::string connectionHandlerDecimal(std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

std::exception_ptr connectionHandlerCancellation() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

constexpr std::string_view kContinueBytes = "HTTP/1.1 100 Continue\r\n\r\n";

// A client that sends "Expect: 100-continue" may hold its body back until it hears "100 Continue".
bool waitsForContinue(const HTTPRequestParser::Request& head) {
  const auto expect = head.headers.find("expect");
  return expect != head.headers.end() && asciiLowercased(expect->second) == "100-continue";
}

// A large request body is mapped on its own, so that it goes back to the system with its request
// (the allocator otherwise serves later bodies from a heap many bodies grew at once).
constexpr std::size_t kLargeBodyBytes = 256 * 1024;

HTTPRequestParser::BodyLimit connectionHandlerBodyLimit(HTTPConnectionHandler::BodyLimit limit) {
  if (!limit) return {};
  return [limit = std::move(limit)](const HTTPRequestParser::Request& head) {
    return limit(HTTPConnectionHandler::makeRequest(head));
  };
}

}  // namespace

std::shared_ptr<HTTPConnectionHandler> HTTPConnectionHandler::make(
    std::shared_ptr<platform::TcpConnection> connection, asio::any_io_executor requestExecutor,
    platform::Clock& clock, RequestFunction onRequest, HeadCheck headCheck, BodyLimit bodyLimit,
    AnswersAtOnce answersAtOnce, Droppable droppable, std::chrono::nanoseconds writeTimeLimit) {
  platform::keepLargeBlocksMapped(kLargeBodyBytes);
  return std::shared_ptr<HTTPConnectionHandler>(new HTTPConnectionHandler(
      std::move(connection), std::move(requestExecutor), clock, std::move(onRequest), std::move(headCheck),
      std::move(bodyLimit), std::move(answersAtOnce), std::move(droppable), writeTimeLimit));
}

std::chrono::nanoseconds HTTPConnectionHandler::requestTimeLimit(std::size_t bodyBytes) {
  return headTimeLimit + std::chrono::nanoseconds(std::chrono::seconds(bodyBytes)) /
                             static_cast<std::int64_t>(kWebServerRequestBodyMinimumBytesPerSecond);
}

HTTPConnectionHandler::HTTPConnectionHandler(std::shared_ptr<platform::TcpConnection> connection,
                                             asio::any_io_executor requestExecutor, platform::Clock& clock,
                                             RequestFunction onRequest, HeadCheck headCheck,
                                             BodyLimit bodyLimit, AnswersAtOnce answersAtOnce,
                                             Droppable droppable, std::chrono::nanoseconds writeTimeLimit)
    : connection_(std::move(connection)),
      queue_(connection_->queue()),
      requestExecutor_(std::move(requestExecutor)),
      clock_(clock),
      requestStrand_(asio::make_strand(requestExecutor_)),
      onRequest_(std::move(onRequest)),
      headCheck_(std::move(headCheck)),
      answersAtOnce_(std::move(answersAtOnce)),
      droppable_(std::move(droppable)),
      writeTimeLimit_(writeTimeLimit),
      parser_(connectionHandlerBodyLimit(std::move(bodyLimit))) {
  if (connection_->remoteEndpoint()) remoteAddress_ = extractRemoteAddress(*connection_->remoteEndpoint());
}

HTTPConnectionHandler::~HTTPConnectionHandler() = default;

HTTPRequest HTTPConnectionHandler::makeRequest(HTTPRequestParser::Request parsed) {
  auto [path, query] = parseTarget(parsed.target);
  return HTTPRequest{std::move(parsed.method), std::move(path), std::move(query), std::move(parsed.headers),
                     std::move(parsed.body)};
}

std::string HTTPConnectionHandler::headBytes(int statusCode, const HTTPHeaders& headers) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(statusCode);
  head += ' ';
  head += reasonPhrase(statusCode);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += connectionHandlerHeaderText(name);
    head += ": ";
    head += connectionHandlerHeaderText(value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string HTTPConnectionHandler::completeResponseBytes(const HTTPResponse& response, bool withBody) {
  HTTPHeaders headers = response.headers;
  headers["Content-Length"] = connectionHandlerDecimal(
      response.file ? static_cast<std::size_t>(response.file->size()) : response.body.size());
  headers.try_emplace("Connection", "close");
  headers.try_emplace("X-Content-Type-Options", "nosniff");
  std::string bytes = headBytes(response.statusCode, headers);
  // A file's bytes follow the head from the file itself, as the connection takes them.
  if (withBody && !response.file) bytes += response.body;
  return bytes;
}

std::string HTTPConnectionHandler::streamingHeadBytes(const HTTPStreamingResponse& response) {
  HTTPHeaders headers;
  for (const auto& [name, value] : response.headers) {
    if (asciiLowercased(name) != "content-length") headers.emplace(name, value);
  }
  headers["Transfer-Encoding"] = "chunked";
  headers.try_emplace("Connection", "keep-alive");
  headers.try_emplace("X-Content-Type-Options", "nosniff");
  return headBytes(response.statusCode, headers);
}

std::string HTTPConnectionHandler::chunkBytes(std::string_view piece) {
  if (piece.empty()) return {};
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, piece.size(), 16).ptr;
  std::string chunk(digits, end);
  chunk += "\r\n";
  chunk += piece;
  chunk += "\r\n";
  return chunk;
}

void HTTPConnectionHandler::start() {
  selfRetain_ = shared_from_this();
  std::weak_ptr<HTTPConnectionHandler> weak = weak_from_this();
  connection_->setStateHandler([weak](platform::TcpConnection::State state, std::error_code) {
    if (auto self = weak.lock()) self->handleConnectionState(state != platform::TcpConnection::State::ready);
  });
  connection_->start();
  asio::post(queue_.executor(), [weak] {
    if (auto self = weak.lock()) {
      self->armRequestDeadline(self->clock_.steadyNow() + firstByteTimeLimit);
      self->receiveNext();
    }
  });
}

void HTTPConnectionHandler::close() {
  asio::post(queue_.executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->finishConnection();
    self->requestTask_.cancel();
  });
}

void HTTPConnectionHandler::handleConnectionState(bool ended) {
  if (ended) finishConnection();
}

void HTTPConnectionHandler::armRequestDeadline(std::chrono::steady_clock::time_point at) {
  cancelRequestDeadline();
  requestDeadline_ = clock_.makeTimer(queue_.executor());
  requestDeadline_->expiresAt(at);
  const std::uint64_t generation = requestDeadlineGeneration_;
  requestDeadline_->asyncWait([weak = weak_from_this(), generation](std::error_code error) {
    if (error) return;
    auto self = weak.lock();
    if (self && self->requestDeadlineGeneration_ == generation) self->finishConnection();
  });
}

void HTTPConnectionHandler::cancelRequestDeadline() {
  ++requestDeadlineGeneration_;
  requestDeadline_.reset();  // cancels its wait
}

void HTTPConnectionHandler::receiveNext() {
  if (didFinish_) return;
  connection_->receive(1, HTTPRequestParser::maxReadBytes,
                       [weak = weak_from_this()](std::string data, bool isComplete, std::error_code error) {
                         if (auto self = weak.lock()) self->handleRead(std::move(data), isComplete, error);
                       });
}

void HTTPConnectionHandler::handleRead(std::string data, bool isComplete, std::error_code error) {
  // A read ended by our own close: the connection is over already, and nothing went wrong.
  if (didFinish_) return;
  if (error) {
    finishConnection();
    LogError("Server receive error: " + error.message(), LogCategory::error);
    return;
  }
  const bool hadHead = parser_.hasHead();
  if (!data.empty() && !firstByteAt_) {
    firstByteAt_ = clock_.steadyNow();
    armRequestDeadline(*firstByteAt_ + headTimeLimit);
  }
  HTTPRequestParser::Outcome outcome = parser_.append(data);
  if (auto* answer = std::get_if<HTTPRequestParser::ErrorAnswer>(&outcome)) {
    finishWithErrorResponse(*answer);
    return;
  }
  if (auto* parsed = std::get_if<HTTPRequestParser::Request>(&outcome)) {
    cancelRequestDeadline();
    HTTPRequest request = routedRequest(std::move(*parsed));
    const bool atOnce = answersAtOnce_ && answersAtOnce_(request);
    const bool mayDrop = droppable_ && droppable_(request);
    markWebServerRequestRead(connection_,
                             mayDrop ? WebServerReadRequest::closedLast : WebServerReadRequest::kept);
    requestTask_ = platform::coSpawn(atOnce ? queue_.executor() : requestStrand_,
                                     runRequest(weak_from_this(), std::move(request)));
    if (mayDrop) watchForClientEnd(/*answerMayFollow=*/true);
    return;
  }
  if (isComplete) {
    finishConnection();
    return;
  }
  // Still the head, or more of a body already let through.
  if (!parser_.hasHead() || hadHead) {
    receiveNext();
    return;
  }
  // The body's time counts from the first byte too: a body trickled in cannot hold the connection
  // longer than its length allows.
  const auto allowed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      requestTimeLimit(parser_.bodyBytesAllowed()));
  armRequestDeadline(*firstByteAt_ + allowed);
  if (headCheck_) {
    checkHead(routedRequest(*parser_.headRequest()));
    return;
  }
  readBody();
}

void HTTPConnectionHandler::readBody() {
  if (!waitsForContinue(*parser_.headRequest())) {
    receiveNext();
    return;
  }
  connection_->send(std::string(kContinueBytes), [weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->didFinish_) return;
    if (error) {
      self->finishConnection();
      return;
    }
    self->receiveNext();
  });
}

HTTPRequest HTTPConnectionHandler::routedRequest(HTTPRequestParser::Request parsed) {
  if (parsed.method == "HEAD") {
    answersHeadOnly_ = true;
    parsed.method = "GET";
  }
  HTTPRequest request = makeRequest(std::move(parsed));
  if (const std::optional<asio::ip::tcp::endpoint> local = connection_->localEndpoint()) {
    request.localAddress = extractRemoteAddress(*local);
    request.localPort = local->port();
  }
  // The handler is looked at only on its queue, so the last owner never lets it go elsewhere.
  request.endRequest = [weak = weak_from_this(), executor = queue_.executor()] {
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // A stream under way ends with its last chunk once its body has stopped.
      if (!self->streamStarted_) self->finishConnection();
      self->requestTask_.cancel();
    });
  };
  return request;
}

void HTTPConnectionHandler::checkHead(HTTPRequest head) {
  requestTask_ = platform::coSpawn(requestStrand_, runHeadCheck(weak_from_this(), std::move(head)));
}

asio::awaitable<void> HTTPConnectionHandler::runHeadCheck(std::weak_ptr<HTTPConnectionHandler> weak,
                                                          HTTPRequest head) {
  std::shared_ptr<HTTPConnectionHandler> self = weak.lock();
  if (!self) co_return;
  std::optional<HTTPResponse> answer;
  const std::string route = head.method + " " + head.path;
  try {
    asio::awaitable<std::optional<HTTPResponse>> checking =
        self->headCheck_(std::move(head), self->remoteAddress_);
    answer = co_await std::move(checking);
  } catch (...) {
    LogError(
        "Web server request check of " + route + " failed: " + describeException(std::current_exception()),
        LogCategory::error);
    answer = WebServer::internalServerErrorResponse();
  }
  if (answer) {
    // Answered with the body unread; the close follows the write.
    self->send(*answer);
    co_return;
  }
  asio::post(self->queue_.executor(), [weak] {
    auto handler = weak.lock();
    if (!handler || handler->didFinish_) return;
    handler->readBody();
  });
}

void HTTPConnectionHandler::finishWithErrorResponse(const HTTPRequestParser::ErrorAnswer& answer) {
  writeComplete(completeResponseBytes(HTTPResponse::text(answer.text, answer.statusCode, {})));
}

asio::awaitable<void> HTTPConnectionHandler::runRequest(std::weak_ptr<HTTPConnectionHandler> weak,
                                                        HTTPRequest request) {
  std::shared_ptr<HTTPConnectionHandler> self = weak.lock();
  if (!self) co_return;
  const std::string route = request.method + " " + request.path;
  std::optional<HTTPHandlerResult> result;
  try {
    asio::awaitable<HTTPHandlerResult> answering = self->onRequest_(std::move(request), self->remoteAddress_);
    result.emplace(co_await std::move(answering));
  } catch (...) {
    // Ended with its connection (its client gone, its session ended): nobody waits for an answer.
    if (self->didFinish_ && platform::isTaskCancellation(std::current_exception())) co_return;
    LogError("Web server request " + route + " failed: " + describeException(std::current_exception()),
             LogCategory::error);
    result.emplace(WebServer::internalServerErrorResponse());
  }
  // Sent without an await, which would end a task cancelled by its client's end of file.
  if (HTTPResponse* response = result->response(); response && !self->sendsFromFile(*response)) {
    self->send(std::move(*response));
    co_return;
  }
  asio::awaitable<void> handling = self->handle(std::move(*result));
  co_await std::move(handling);
}

asio::awaitable<void> HTTPConnectionHandler::handle(HTTPHandlerResult result) {
  if (HTTPResponse* response = result.response()) {
    if (sendsFromFile(*response)) {
      asio::awaitable<void> sending = sendFile(std::move(*response));
      co_await std::move(sending);
      co_return;
    }
    send(std::move(*response));
    co_return;
  }
  asio::awaitable<void> streaming = stream(std::move(*result.streaming()));
  co_await std::move(streaming);
}

void HTTPConnectionHandler::send(HTTPResponse&& response) {
  if (!answersHeadOnly_ && !response.file && response.body.size() > kLargeBodyBytes) {
    // A large body (a long page) goes out in its own string, its head put before it, so the
    // answer is never held twice.
    const std::string head = completeResponseBytes(response, /*withBody=*/false);
    std::string bytes = std::move(response.body);
    bytes.insert(0, head);
    asio::post(queue_.executor(), [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->writeComplete(std::move(bytes));
    });
    return;
  }
  send(static_cast<const HTTPResponse&>(response));
}

void HTTPConnectionHandler::send(const HTTPResponse& response) {
  asio::post(queue_.executor(),
             [weak = weak_from_this(), bytes = completeResponseBytes(response, !answersHeadOnly_)]() mutable {
               if (auto self = weak.lock()) self->writeComplete(std::move(bytes));
             });
}

void HTTPConnectionHandler::writeComplete(std::string bytes) {
  if (didFinish_) return;
  // An answer given before the request was whole (an error, a refused head) is not cut short by
  // the request's time limit.
  cancelRequestDeadline();
  markAnswerWriting();
  sendOnQueue(std::move(bytes), [weak = weak_from_this()](std::error_code) {
    if (auto self = weak.lock()) self->finishConnection();
  });
}

bool HTTPConnectionHandler::sendsFromFile(const HTTPResponse& response) const {
  // A HEAD request's answer is its head alone, which holds the file's length.
  return response.file && !answersHeadOnly_;
}

asio::awaitable<void> HTTPConnectionHandler::sendFile(HTTPResponse response) {
  std::weak_ptr<HTTPConnectionHandler> weak = weak_from_this();
  std::string bytes = completeResponseBytes(response, /*withBody=*/false);
  const std::shared_ptr<const HTTPFileBody> file = std::move(response.file);
  asio::post(queue_.executor(), [weak] {
    if (auto self = weak.lock()) self->markAnswerWriting();
  });
  // Read here, off the connection's queue, one piece ahead of what the connection has taken. A
  // file that cannot be read on, or has shrunk, is cut short: the client sees the answer
  // incomplete. A write that failed (the client gone, the write deadline passed) ends it quietly.
  std::uint64_t sent = 0;
  while (true) {
    // Read straight into what is sent: one piece's bytes per piece under way.
    const std::size_t before = bytes.size();
    bytes.reserve(before + HTTPFileBody::kPieceBytes);
    try {
      file->appendTo(bytes, sent);
    } catch (const std::system_error& error) {
      LogError("Web server could not read on in a file it was sending: " + std::string(error.what()),
               LogCategory::error);
      break;
    }
    const std::size_t pieceBytes = bytes.size() - before;
    sent += pieceBytes;
    const bool last = pieceBytes == 0 || sent >= file->size();
    if (pieceBytes == 0 && sent < file->size())
      LogError("Web server file answer cut short: the file shrank while it was sent.", LogCategory::error);
    try {
      asio::awaitable<void> sending = sendRaw(weak, std::move(bytes));
      co_await std::move(sending);
    } catch (const std::system_error&) {
      break;
    }
    bytes.clear();
    if (last) break;
  }
  postFinishConnection();
}

void HTTPConnectionHandler::markAnswerWriting() {
  if (answerMarked_ || didFinish_) return;
  answerMarked_ = true;
  markWebServerRequestRead(connection_, WebServerReadRequest::writingAnswer);
}

void HTTPConnectionHandler::sendOnQueue(std::string bytes,
                                        platform::TcpConnection::SendCompletion completion) {
  ++sendsUnderWay_;
  if (!writeWatch_) armWriteWatch();
  connection_->send(std::move(bytes),
                    [weak = weak_from_this(), completion = std::move(completion)](std::error_code error) {
                      if (auto self = weak.lock(); self && self->sendsUnderWay_ > 0) --self->sendsUnderWay_;
                      completion(error);
                    });
}

void HTTPConnectionHandler::armWriteWatch() {
  watchedProgress_ = connection_->sendProgress();
  if (!writeWatch_) writeWatch_ = clock_.makeTimer(queue_.executor());
  writeWatch_->expiresAfter(writeTimeLimit_);
  writeWatch_->asyncWait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->checkWriteProgress();
  });
}

void HTTPConnectionHandler::checkWriteProgress() {
  if (didFinish_) return;
  if (sendsUnderWay_ == 0) {
    writeWatch_.reset();
    return;
  }
  // A whole period in which the peer took nothing: it stopped reading, or it is gone. What the
  // kernel holds for it is dropped too.
  if (connection_->sendProgress() == watchedProgress_) {
    connection_->reset();
    finishConnection();
    return;
  }
  armWriteWatch();
}

asio::awaitable<void> HTTPConnectionHandler::stream(HTTPStreamingResponse response) {
  if (didFinish_) co_return;
  std::weak_ptr<HTTPConnectionHandler> weak = weak_from_this();
  try {
    asio::awaitable<void> head = sendRaw(weak, streamingHeadBytes(response));
    co_await std::move(head);
  } catch (const std::system_error&) {
    postFinishConnection();
    co_return;
  }
  if (answersHeadOnly_) {
    postFinishConnection();
    co_return;
  }
  asio::post(queue_.executor(), [weak, resumable = response.resumable] {
    auto self = weak.lock();
    if (!self) return;
    self->streamStarted_ = true;
    if (resumable) markWebServerRequestRead(self->connection_, WebServerReadRequest::resumedStream);
    self->watchForClientEnd();
  });
  HTTPStreamingResponse::ChunkWriter write = [weak](std::string piece) {
    return writeChunk(weak, std::move(piece));
  };
  bool bodyFailed = false;
  if (response.body) {
    try {
      asio::awaitable<void> body = response.body(std::move(write));
      co_await std::move(body);
    } catch (...) {
      // A body that gives up after a failed write, or once the client has gone, ends the stream as
      // its return would; any other failure is the body's own, and its stream is cut short.
      const std::exception_ptr failure = std::current_exception();
      if (!streamWriteFailed_ && !didFinish_ && !platform::isTaskCancellation(failure)) {
        bodyFailed = true;
        LogError("Web server stream failed: " + describeException(failure), LogCategory::error);
      }
    }
  }
  if (!bodyFailed) {
    // A body its request's end stopped (its session ended) ends the stream as its return would;
    // once the client has gone, nothing is sent anyway.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      asio::awaitable<void> last = sendRaw(weak, "0\r\n\r\n");
      co_await std::move(last);
    } catch (const std::system_error&) {
    }
  }
  postFinishConnection();
}

void HTTPConnectionHandler::watchForClientEnd(bool answerMayFollow) {
  if (didFinish_) return;
  connection_->receive(
      1, HTTPRequestParser::maxReadBytes,
      [weak = weak_from_this(), answerMayFollow](std::string, bool isComplete, std::error_code error) {
        auto self = weak.lock();
        if (!self || self->didFinish_) return;
        if (!error && !isComplete) {
          self->watchForClientEnd(answerMayFollow);  // nothing a client sends now is a request
          return;
        }
        if (error || !answerMayFollow) self->finishConnection();
        self->requestTask_.cancel();
      });
}

asio::awaitable<void> HTTPConnectionHandler::writeChunk(std::weak_ptr<HTTPConnectionHandler> weak,
                                                        std::string piece) {
  std::shared_ptr<HTTPConnectionHandler> self = weak.lock();
  if (!self) throw std::system_error(asio::error::operation_aborted);
  try {
    asio::awaitable<void> sending = self->sendChunk(std::move(piece));
    co_await std::move(sending);
  } catch (...) {
    self->streamWriteFailed_ = true;
    throw;
  }
}

asio::awaitable<void> HTTPConnectionHandler::sendChunk(std::string piece) {
  // An empty chunk would end the stream.
  if (piece.empty()) co_return;
  asio::awaitable<void> sending = sendRaw(weak_from_this(), chunkBytes(piece));
  co_await std::move(sending);
}

asio::awaitable<void> HTTPConnectionHandler::sendRaw(std::weak_ptr<HTTPConnectionHandler> weak,
                                                     std::string bytes) {
  std::shared_ptr<HTTPConnectionHandler> self = weak.lock();
  if (!self) throw std::system_error(asio::error::operation_aborted);
  platform::SerialQueue& queue = self->queue_;
  self.reset();
  std::exception_ptr failure;
  // The initiation captures references only: the frame outlives the job, which owns its copies.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&weak, &bytes, &failure, &queue](auto handler) {
        std::function<void()> resume = platform::resumptionOf<>(std::move(handler));
        asio::post(queue.executor(), [weak, bytes = std::move(bytes), resume, &failure]() mutable {
          std::shared_ptr<HTTPConnectionHandler> self = weak.lock();
          if (!self || self->didFinish_) {
            failure = connectionHandlerCancellation();
            resume();
            return;
          }
          // A peer that takes nothing for the write deadline ends the connection, and the write
          // with it (operation_aborted).
          self->sendOnQueue(std::move(bytes), [resume, &failure](std::error_code error) {
            if (error) failure = std::make_exception_ptr(std::system_error(error));
            resume();
          });
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

void HTTPConnectionHandler::postFinishConnection() {
  asio::post(queue_.executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishConnection();
  });
}

void HTTPConnectionHandler::finishConnection() {
  if (didFinish_) return;
  didFinish_ = true;
  cancelRequestDeadline();
  writeWatch_.reset();
  connection_->setStateHandler({});
  connection_->cancel();
  // The last strong owner may be this one: the handler may go when this function returns.
  std::shared_ptr<HTTPConnectionHandler> released = std::move(selfRetain_);
}

}  // namespace quorvel
