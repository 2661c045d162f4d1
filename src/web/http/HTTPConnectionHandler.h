// Reads one HTTP/1.1 request from a connection and writes its answer. The request target's split
// into path and query and the status line's reason phrase are shared with the tests and the
// route tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/net/IPAddress.h"
#include "platform/Coroutines.h"
#include "platform/TcpConnection.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPRequestParser.h"
#include "web/server/WebServerListener.h"

namespace quorvel {

namespace platform {
class Clock;
class SerialQueue;
class Timer;
}  // namespace platform

class HTTPConnectionHandler : public std::enable_shared_from_this<HTTPConnectionHandler> {
 public:
  // (decoded path, query map). An origin-form target is read after a fixed loopback origin; an
  // absolute-form one ("http://host:port/path?query", which a client may send to any server) is
  // read as it is, its host playing no part. One that does not parse, or whose path does not
  // decode to UTF-8, is answered whole as the path with no query. Dot segments are kept as sent:
  // the handlers refuse them. A target starting with "?", or an absolute one with no path, has the
  // path "/".
  static std::pair<std::string, std::map<std::string, std::string>> parseTarget(std::string_view target);

  // The phrase after the status code in the status line; "OK" for codes without one of their own.
  static std::string_view reasonPhrase(int statusCode);

  // ---- One connection: one request read within the limits, handed to the listener's request
  // function with the client's address, one answer written, then the close. The request's first
  // byte must come within firstByteTimeLimit and the whole request within requestTimeLimit of it,
  // or the connection closes unanswered. A HEAD request is routed as GET and answered with the GET
  // answer's head alone. "Expect: 100-continue" is answered "100 Continue" once the head has passed
  // the body limit and the head check. Reads, writes, deadlines and the end run on the
  // connection's queue; the request function runs in a task of its own on a strand of the request
  // executor. A handler lives while its connection is open (it holds itself) and while a request
  // task still holds it; nothing else owns it.
  //
  // An exception that escapes the request function is logged with the request's method and path
  // and answered 500 with the JSON error body; a stream's body that throws ends its connection
  // without the last chunk. While a stream runs, the connection is read: the client's end of file
  // or a read error closes the connection and cancels the request task, so the stream's body
  // stops at once instead of at its next write. The request's endRequest ends it from elsewhere (its
  // session's end): a stream under way with its last chunk, any other request unanswered.

  // The route table's answer to a request; failures are answers too.
  using RequestFunction =
      std::function<asio::awaitable<HTTPHandlerResult>(HTTPRequest request, std::optional<IPAddress> client)>;
  // Asked once the head of a request with a body still to come is read, before any more of it:
  // an answer to give at once (the connection then closes with the body unread), or nothing to
  // read the body and hand the request on. The request carries an empty body.
  using HeadCheck = std::function<asio::awaitable<std::optional<HTTPResponse>>(
      HTTPRequest head, std::optional<IPAddress> client)>;
  // The most body bytes the request of the head (its body empty) may bring; a larger
  // Content-Length is answered 413 from the head, a chunked body 413 once it passes the limit.
  // Without one, maxBodyBytes.
  using BodyLimit = std::function<std::size_t(const HTTPRequest& head)>;
  // True for a request whose answer the request function makes at once, from memory: its task
  // then runs on the connection's queue, sparing it the two hops between threads that a task on
  // the request executor costs. Asked once the request is whole.
  using AnswersAtOnce = std::function<bool(const HTTPRequest& request)>;
  // True for a request that may wait long for its answer and is dropped when its wait is cut
  // short (a login waiting for its password check): while its task runs the connection is read,
  // and the client's end of file or a read error cancels the task; and a full listener may close
  // its connection to make room once no request still arriving is left to close
  // (WebServerReadRequest::closedLast), so no number of such requests keeps another client out.
  // A complete answer the task still gives is written all the same (a client that only closed
  // its sending side hears it). Asked once the request is whole.
  using Droppable = std::function<bool(const HTTPRequest& request)>;

  static constexpr std::size_t maxHeaderBytes = HTTPRequestParser::maxHeaderBytes;
  static constexpr std::size_t maxBodyBytes = HTTPRequestParser::maxBodyBytes;
  // The write deadline: a connection whose peer takes none of its answer's bytes for that long
  // (checked once each deadline: a whole period without any) is ended, its answer cut. A peer that
  // keeps taking bytes, however slowly, gets the answer whole.
  static constexpr std::chrono::seconds writeTimeout{30};
  static constexpr std::chrono::seconds firstByteTimeLimit = kWebServerFirstByteTimeLimit;
  static constexpr std::chrono::seconds headTimeLimit = kWebServerRequestHeadTimeLimit;
  // How long a request whose head declares the body's length (or, chunked, its limit) has from
  // its first byte to be whole.
  static std::chrono::nanoseconds requestTimeLimit(std::size_t bodyBytes);

  // connection: accepted, not started, on the listener queue (which outlives every handler).
  // requestExecutor: where request tasks run (off the listener queue). Every deadline reads clock.
  static std::shared_ptr<HTTPConnectionHandler> make(std::shared_ptr<platform::TcpConnection> connection,
                                                     asio::any_io_executor requestExecutor,
                                                     platform::Clock& clock, RequestFunction onRequest,
                                                     HeadCheck headCheck = {}, BodyLimit bodyLimit = {},
                                                     AnswersAtOnce answersAtOnce = {},
                                                     Droppable droppable = {},
                                                     std::chrono::nanoseconds writeTimeLimit = writeTimeout);
  ~HTTPConnectionHandler();
  HTTPConnectionHandler(const HTTPConnectionHandler&) = delete;
  HTTPConnectionHandler& operator=(const HTTPConnectionHandler&) = delete;

  // On the connection's queue, once.
  void start();
  // From any thread: ends the connection as a client that goes would, through a job of its queue:
  // the socket closes and the request task is cancelled, so a stream's body stops at once.
  void close();

  // The request value of a parsed request: its target split by parseTarget.
  static HTTPRequest makeRequest(HTTPRequestParser::Request parsed);
  // The bytes of a complete answer: status line, headers with "Content-Length" set, and "Connection"
  // "close" and "X-Content-Type-Options" "nosniff" unless the route table named them (no answer is
  // ever sniffed into a type it was not given), the empty line, the body (left out for a HEAD
  // request: the head is the same, Content-Length too).
  static std::string completeResponseBytes(const HTTPResponse& response, bool withBody = true);
  // The head of a streamed answer: no Content-Length, "Transfer-Encoding" "chunked", "Connection"
  // "keep-alive" and "X-Content-Type-Options" "nosniff" unless named.
  static std::string streamingHeadBytes(const HTTPStreamingResponse& response);
  // One chunk: its length in lower-case hexadecimal, CR LF, the bytes, CR LF; nothing for no bytes.
  static std::string chunkBytes(std::string_view piece);

 private:
  HTTPConnectionHandler(std::shared_ptr<platform::TcpConnection> connection,
                        asio::any_io_executor requestExecutor, platform::Clock& clock,
                        RequestFunction onRequest, HeadCheck headCheck, BodyLimit bodyLimit,
                        AnswersAtOnce answersAtOnce, Droppable droppable,
                        std::chrono::nanoseconds writeTimeLimit);

  // The status line and header lines with the empty line after them. CR, LF and NUL are removed
  // from every name and value: a value built from request data (a redirect target, a cookie)
  // must not be able to start a header line of its own.
  static std::string headBytes(int statusCode, const HTTPHeaders& headers);

  void handleConnectionState(bool ended);
  // The one deadline of the request's reading: at the first byte's limit, then at the head's from
  // the first byte, then at the whole request's; none once the request is read.
  void armRequestDeadline(std::chrono::steady_clock::time_point at);
  void cancelRequestDeadline();
  void receiveNext();
  // Once, when the head has passed its checks: "100 Continue" when the client waits for it, then
  // the body's first read.
  void readBody();
  void handleRead(std::string data, bool isComplete, std::error_code error);
  void finishWithErrorResponse(const HTTPRequestParser::ErrorAnswer& answer);
  // On the queue: one send of head and body under the write deadline, then the close.
  void writeComplete(std::string bytes);
  // An answer whose body comes from a file, not sent for a HEAD request.
  bool sendsFromFile(const HTTPResponse& response) const;
  // In the request task: the head, then the file's pieces in turn, each read once the one before
  // is sent, then the close.
  asio::awaitable<void> sendFile(HTTPResponse response);
  // On the queue, once the answer's bytes start on their way: a full listener may now end the
  // connection when its peer takes them slowly.
  void markAnswerWriting();
  // On the queue: the connection's send, with the write deadline watching while any is under way.
  void sendOnQueue(std::string bytes, platform::TcpConnection::SendCompletion completion);
  void armWriteWatch();
  void checkWriteProgress();
  void finishConnection();

  // Reading pauses while the head check runs, and goes on only when it lets the request through.
  void checkHead(HTTPRequest head);
  // The request as the route table gets it: HEAD as GET.
  HTTPRequest routedRequest(HTTPRequestParser::Request parsed);
  static asio::awaitable<void> runHeadCheck(std::weak_ptr<HTTPConnectionHandler> weak, HTTPRequest head);
  static asio::awaitable<void> runRequest(std::weak_ptr<HTTPConnectionHandler> weak, HTTPRequest request);
  // While a stream runs: reads and drops what the client sends, until its end or an error, which
  // close the connection and cancel the request task. With answerMayFollow (while a request that
  // droppable_ names runs), the end only cancels the task.
  void watchForClientEnd(bool answerMayFollow = false);
  asio::awaitable<void> handle(HTTPHandlerResult result);
  void send(const HTTPResponse& response);
  void send(HTTPResponse&& response);
  asio::awaitable<void> stream(HTTPStreamingResponse response);
  // The stream's write function: the chunk, or operation_aborted once the handler is gone.
  static asio::awaitable<void> writeChunk(std::weak_ptr<HTTPConnectionHandler> weak, std::string piece);
  asio::awaitable<void> sendChunk(std::string piece);
  // Suspends the caller until the bytes are handed to the network; throws std::system_error with
  // the network's error, or operation_aborted when the handler is finished or the write deadline
  // passed (which ends the connection).
  static asio::awaitable<void> sendRaw(std::weak_ptr<HTTPConnectionHandler> weak, std::string bytes);
  void postFinishConnection();

  std::shared_ptr<platform::TcpConnection> connection_;
  platform::SerialQueue& queue_;
  asio::any_io_executor requestExecutor_;
  platform::Clock& clock_;
  // The request tasks' strand, where their cancellation is delivered.
  asio::any_io_executor requestStrand_;
  RequestFunction onRequest_;
  HeadCheck headCheck_;
  AnswersAtOnce answersAtOnce_;
  Droppable droppable_;
  std::chrono::nanoseconds writeTimeLimit_;
  std::optional<IPAddress> remoteAddress_;
  HTTPRequestParser parser_;
  // Written on the queue; the stream reads it once off the queue as a shortcut.
  std::atomic<bool> didFinish_ = false;
  // Set by a stream write that failed, so the stream's end is not taken for its body's failure.
  std::atomic<bool> streamWriteFailed_ = false;
  std::shared_ptr<HTTPConnectionHandler> selfRetain_;
  std::unique_ptr<platform::Timer> requestDeadline_;
  // Tells a deadline that fired just as it was re-armed or cancelled from the current one.
  std::uint64_t requestDeadlineGeneration_ = 0;
  // The write deadline's check, the sends under way and the peer's progress when it was armed; on
  // the queue.
  std::unique_ptr<platform::Timer> writeWatch_;
  std::size_t sendsUnderWay_ = 0;
  std::uint64_t watchedProgress_ = 0;
  bool answerMarked_ = false;
  std::optional<std::chrono::steady_clock::time_point> firstByteAt_;
  // A HEAD request: its answer goes without a body. Set on the queue before the request task.
  bool answersHeadOnly_ = false;
  // The stream's head has gone; on the queue.
  bool streamStarted_ = false;
  // The head check's task, then the request's; on the queue.
  platform::TaskHandle requestTask_;
};

}  // namespace quorvel
