#include "support/FakeOpenRouterServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorvel::testing_support {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Compared once the whole head has arrived; a longer one ends the connection without a reply.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// How often a waiting script looks at its gate again.
constexpr auto kGatePollInterval = 2ms;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, so it must be copied before the argument's storage goes
// away.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Gives the size line of a chunk: lower-case digits without a prefix, so 26 becomes "1a".
// std::to_chars writes no terminating zero, hence the string is built from the end pointer.
std::string hex(std::size_t value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)error;
  return std::string(buffer, end);
}

// Parses "METHOD target HTTP/1.x" and the header lines; nothing for a malformed head.
std::optional<FakeRequest> parseHead(std::string_view head) {
  FakeRequest request;
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, lineEnd);
  const std::size_t firstSpace = line.find(' ');
  const std::size_t lastSpace = line.rfind(' ');
  // A single space means only two words, so there is no version. Otherwise the target is what lies
  // between the outer spaces: in "GET /a HTTP/1.1" they are at 3 and 6, which gives the 2
  // characters "/a".
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
  request.method = std::string(line.substr(0, firstSpace));
  request.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  // rfind with position 0 only tests the start of the text, so both 1.0 and 1.1 are accepted.
  if (line.substr(lastSpace + 1).rfind("HTTP/1.", 0) != 0) return std::nullopt;
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    // A last line without a line break takes the rest of the head, which ends the loop; otherwise
    // the line and its two break characters are dropped.
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Names keep the client's spelling and repeated headers stay as separate entries in their
    // order; FakeRequest::header() does the case-insensitive lookup.
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimmed(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

namespace detail {

// Shared by the copies of one FakeGate: a test opens its copy while the server's thread polls the
// one inside a reply, so the flag is atomic.
struct FakeGateState {
  std::atomic<bool> open = false;
};

// One connection's shared flags: the watcher that notices the client leaving and the script.
struct Connection {
  // The timer lives on the socket's executor. The socket, the timer and both flags are touched
  // only by coroutines on the server's thread, so they need no lock.
  explicit Connection(tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer wake;
  // Set before the server closes the socket itself, so that the watcher's read ending because of
  // it is not counted as the client leaving.
  bool replyDone = false;
  bool clientGone = false;
};

// Everything the server's thread and the test's threads share. The thread holds its own shared
// pointer to it, so it lives at least as long as the loop runs.
struct FakeServerState : std::enable_shared_from_this<FakeServerState> {
  // Declared first so that it is destroyed last: the acceptor refers to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the fields below except the observer, which has its own mutex. The condition variable
  // is notified when a connection, a request or a departed client is counted.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeRequest> requests;
  bool keepsRequests = true;
  // Counts on even when the requests themselves are not kept, so waiting for a number of requests
  // works either way.
  std::size_t requestTotal = 0;
  // Held by the server's thread while it runs, so the observer is never replaced under a call.
  std::mutex observerMutex;
  // Called with observerMutex held, so an observer must not set another observer from inside its
  // own call.
  FakeOpenRouterServer::RequestObserver observer;
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> perPath;
  std::map<std::string, std::deque<FakeReply>, std::less<>> queued;
  std::map<std::string, FakeOpenRouterServer::Handler, std::less<>> handlers;
  std::size_t connections = 0;
  std::size_t clientClosed = 0;

  static bool isOpen(const FakeGate& gate) { return gate.state_->open.load(); }

  // Chooses in this order: the oldest queued reply for the path, which is used up, then the path's
  // handler, then the canned reply. The query string plays no part in the match.
  FakeReply replyFor(const FakeRequest& request) {
    FakeOpenRouterServer::Handler handler;
    {
      std::lock_guard lock(mutex);
      const std::string path = request.path();
      if (auto found = queued.find(path); found != queued.end() && !found->second.empty()) {
        FakeReply reply = std::move(found->second.front());
        found->second.pop_front();
        return reply;
      }
      // The handler is copied and called after the lock is released, so it may itself call
      // enqueue() or requests(), which take the same mutex. It runs on the server's thread, so
      // while it blocks, the other connections stand still.
      if (auto found = handlers.find(path); found != handlers.end()) handler = found->second;
    }
    if (handler) return handler(request);
    return FakeOpenRouter::cannedReply(request);
  }

  void noteClientGone(Connection& connection) {
    // Both the watcher and a failed write can notice the same departure; this check makes it count
    // once, and not at all after the reply is done.
    if (connection.clientGone || connection.replyDone) return;
    connection.clientGone = true;
    // Wakes a script that is pausing or holding at a gate, so that wait() sees the flag at once
    // instead of at its deadline.
    connection.wake.cancel();
    std::lock_guard lock(mutex);
    ++clientClosed;
    changed.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      std::error_code error;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        // Only an aborted accept or a closed acceptor ends the loop; after another error, such as
        // a client that gave up early, it goes on accepting.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++connections;
        changed.notify_all();
      }
      asio::co_spawn(io, serve(std::make_shared<Connection>(std::move(socket))), asio::detached);
    }
  }

  // Reads until the client closes (or breaks) the connection; a client that sends more is ignored.
  asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
    char buffer[1024];
    for (;;) {
      std::error_code error;
      co_await connection->socket.async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        // The end of the stream counts as the client leaving, just as a broken connection does. An
        // aborted read comes from the server closing its own socket and does not count.
        if (error != asio::error::operation_aborted) noteClientGone(*connection);
        co_return;
      }
    }
  }

  // Waits for the time to pass (forever when none), the gate to open, or the client to leave;
  // false when the client left.
  asio::awaitable<bool> wait(Connection& connection, std::optional<std::chrono::milliseconds> duration,
                             const std::optional<FakeGate>& gate) {
    // Without a duration the deadline is the largest time point, and the check on duration below
    // keeps it from ever being taken as reached.
    const auto deadline = duration ? std::chrono::steady_clock::now() + *duration
                                   : std::chrono::steady_clock::time_point::max();
    for (;;) {
      if (connection.clientGone) co_return false;
      if (gate && isOpen(*gate)) co_return true;
      const auto now = std::chrono::steady_clock::now();
      if (duration && now >= deadline) co_return true;
      auto until = deadline;
      // Opening a gate only sets a flag from another thread and does not touch the timer, so the
      // sleep is cut short to look at the flag again.
      if (gate) until = std::min(until, now + kGatePollInterval);
      connection.wake.expires_at(until);
      std::error_code ignored;
      // A cancelled timer reports an error here, which is ignored because the loop checks the
      // flags again in either case.
      co_await connection.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::awaitable<bool> send(Connection& connection, std::string_view data) {
    if (data.empty()) co_return !connection.clientGone;
    std::error_code error;
    // The write does not copy the data, so it must stay alive until the write ends. Callers await
    // send() in the same expression that makes their temporary strings, which keeps them alive.
    co_await asio::async_write(connection.socket, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      noteClientGone(connection);
      co_return false;
    }
    co_return true;
  }

  // A Content-Length among the reply's own headers wins over a computed one. The closing header is
  // always added, since a connection serves one request.
  static std::string headOf(const FakeReply& reply) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reasonPhrase(reply.status)) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      hasLength = hasLength || lowercased(name) == "content-length";
    }
    if (reply.framing == FakeReply::Framing::length && !hasLength) {
      std::size_t length = 0;
      // Only the byte steps count: pieces of 5 and 7 bytes announce 12. A set contentLength
      // replaces the sum, so a reply can announce more or less than it sends.
      for (const FakeReply::Step& step : reply.script) {
        if (step.kind == FakeReply::Step::Kind::bytes) length += step.bytes.size();
      }
      head += "Content-Length: " + std::to_string(reply.contentLength.value_or(length)) + "\r\n";
    }
    if (reply.framing == FakeReply::Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    asio::streambuf buffer;
    std::error_code error;
    // The read may take in more than the head. The returned count ends at the blank line, and
    // whatever follows stays in the buffer as the start of the body.
    const std::size_t headBytes = co_await asio::async_read_until(
        connection->socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
    if (error || headBytes > kMaxHeadBytes) co_return;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headBytes);
    buffer.consume(headBytes);
    std::optional<FakeRequest> request = parseHead(head);
    if (!request) co_return;

    // A client that sends this header may hold back its body until it gets the interim answer, so
    // waiting for the body first could stall both sides.
    if (std::optional<std::string> expect = request->header("Expect");
        expect && lowercased(*expect) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(connection->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
    // Stays 0, meaning no body, when the header is absent or does not start with a number.
    std::size_t length = 0;
    if (std::optional<std::string> declared = request->header("Content-Length")) {
      std::from_chars(declared->data(), declared->data() + declared->size(), length);
    }
    // Only the missing part is read: with 1000 bytes declared and 300 already in the buffer, 700
    // more.
    if (buffer.size() < length) {
      co_await asio::async_read(connection->socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
    request->body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    {
      // The observer runs before the request is counted, so once waitForRequests() returns true,
      // it has already finished for the counted requests.
      std::lock_guard lock(observerMutex);
      if (observer) observer(*request);
    }
    {
      std::lock_guard lock(mutex);
      if (keepsRequests) requests.push_back(*request);
      ++requestTotal;
      ++perPath[request->path()];
      changed.notify_all();
    }

    FakeReply reply = replyFor(*request);
    // The watcher starts only now, because it reads from the same socket and would otherwise
    // swallow parts of the head or body.
    asio::co_spawn(io, watch(connection), asio::detached);
    co_await play(*connection, reply);
    // Must come before the shutdown, which can end the watcher's pending read as if the client had
    // left.
    connection->replyDone = true;
    std::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
  }

  // Sends the head and then the steps in order, and stops at the first sign that the client has
  // gone. serve() closes the connection afterwards, which is also what ends a reply without a
  // length.
  asio::awaitable<void> play(Connection& connection, const FakeReply& reply) {
    const bool chunked = reply.framing == FakeReply::Framing::chunked && !reply.withoutHead;
    if (!reply.withoutHead && !co_await send(connection, headOf(reply))) co_return;
    for (const FakeReply::Step& step : reply.script) {
      switch (step.kind) {
        case FakeReply::Step::Kind::bytes:
          // In chunked framing a chunk of size 0 marks the end of the body, so an empty piece must
          // not be sent.
          if (step.bytes.empty()) break;
          if (chunked) {
            // The size counts only the data: "Hello" goes out as 5, a line break, Hello, a line
            // break.
            if (!co_await send(connection, hex(step.bytes.size()) + "\r\n" + step.bytes + "\r\n")) co_return;
          } else if (!co_await send(connection, step.bytes)) {
            co_return;
          }
          break;
        case FakeReply::Step::Kind::pause:
          if (!co_await wait(connection, step.duration, std::nullopt)) co_return;
          break;
        case FakeReply::Step::Kind::gate:
          if (!co_await wait(connection, std::nullopt, step.gate)) co_return;
          break;
        case FakeReply::Step::Kind::cut:
          // Leaves without the final chunk, so a chunked or length-framed client can see that the
          // body broke off early.
          co_return;
        case FakeReply::Step::Kind::reset: {
          std::error_code ignored;
          // A linger time of zero makes the close drop the connection with a TCP reset instead of
          // an orderly end.
          connection.socket.set_option(asio::socket_base::linger(true, 0), ignored);
          connection.replyDone = true;
          connection.socket.close(ignored);
          co_return;
        }
        case FakeReply::Step::Kind::hang:
          // With neither a time nor a gate, this returns only when the client leaves.
          co_await wait(connection, std::nullopt, std::nullopt);
          co_return;
      }
    }
    if (chunked) co_await send(connection, "0\r\n\r\n");
  }

  template <class Predicate>
  bool waitFor(std::chrono::milliseconds limit, Predicate done) const {
    // The predicate runs with the mutex held, so it may read the counts directly. On a timeout the
    // result is the predicate's last value.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

}  // namespace detail

// --- FakeRequest

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

// Gives the first match when a header is repeated.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  const std::string wanted = lowercased(name);
  for (const auto& [candidate, value] : headers) {
    if (lowercased(candidate) == wanted) return value;
  }
  return std::nullopt;
}

// Malformed JSON does not throw: it gives a discarded value, for which is_object() is false, so
// callers check the type before reading fields.
nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// --- FakeGate

FakeGate::FakeGate() : state_(std::make_shared<detail::FakeGateState>()) {}
void FakeGate::open() { state_->open = true; }
bool FakeGate::isOpen() const { return state_->open.load(); }

// --- FakeReply

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
FakeReply& FakeReply::bytes(std::string data) {
  script.push_back({Step::Kind::bytes, std::move(data), {}, std::nullopt});
  return *this;
}
FakeReply& FakeReply::sse(std::string_view payload) {
  // The payload goes on a single data line, so it must not contain line breaks; the blank line
  // ends the event.
  return bytes("data: " + std::string(payload) + "\n\n");
}
FakeReply& FakeReply::pause(std::chrono::milliseconds duration) {
  script.push_back({Step::Kind::pause, {}, duration, std::nullopt});
  return *this;
}
FakeReply& FakeReply::waitFor(FakeGate gate) {
  // The stored copy shares its state with the caller's gate, so opening that one releases the
  // reply.
  script.push_back({Step::Kind::gate, {}, {}, std::move(gate)});
  return *this;
}
FakeReply& FakeReply::cut() {
  script.push_back({Step::Kind::cut, {}, {}, std::nullopt});
  return *this;
}
FakeReply& FakeReply::reset() {
  script.push_back({Step::Kind::reset, {}, {}, std::nullopt});
  return *this;
}
FakeReply& FakeReply::hang() {
  script.push_back({Step::Kind::hang, {}, {}, std::nullopt});
  return *this;
}
FakeReply& FakeReply::chunked() {
  framing = Framing::chunked;
  return *this;
}
FakeReply& FakeReply::closeFramed() {
  // No length is announced, so the client learns where the body ends from the connection closing.
  framing = Framing::close;
  return *this;
}

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
  return text(status, body.dump(), "application/json");
}

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
  FakeReply reply;
  reply.status = status;
  reply.header("Content-Type", std::move(contentType));
  reply.bytes(std::move(body));
  return reply;
}

// Sends just the given payloads; a closing [DONE] is the caller's to add, as streamedChat() does.
FakeReply FakeReply::eventStream(const std::vector<std::string>& payloads) {
  FakeReply reply;
  reply.header("Content-Type", "text/event-stream");
  reply.header("Cache-Control", "no-cache");
  reply.chunked();
  for (const std::string& payload : payloads) reply.sse(payload);
  return reply;
}

// The data is the entire response, status line included if there is to be one, which allows
// replies that are not valid HTTP.
FakeReply FakeReply::raw(std::string data) {
  FakeReply reply;
  reply.withoutHead = true;
  reply.bytes(std::move(data));
  return reply;
}

// --- FakeOpenRouter

namespace FakeOpenRouter {

nlohmann::json usageJson(const Usage& usage) {
  nlohmann::json json = {{"prompt_tokens", usage.promptTokens},
                         {"completion_tokens", usage.completionTokens},
                         {"total_tokens", usage.promptTokens + usage.completionTokens}};
  // Left out rather than sent as null when unset, so a client also meets usage without a cost.
  if (usage.cost) json["cost"] = *usage.cost;
  return json;
}

nlohmann::json chatCompletion(std::string_view text, const Usage& usage, std::optional<std::string> id,
                              std::optional<std::string> provider) {
  nlohmann::json json = {{"object", "chat.completion"},
                         {"choices",
                          {{{"index", 0},
                            {"finish_reason", "stop"},
                            {"message", {{"role", "assistant"}, {"content", std::string(text)}}}}}},
                         {"usage", usageJson(usage)}};
  if (id) json["id"] = *id;
  if (provider) json["provider"] = *provider;
  return json;
}

nlohmann::json streamDelta(std::string_view text) {
  return {{"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}};
}

nlohmann::json streamReasoning(std::string_view text) {
  return {{"choices", {{{"index", 0}, {"delta", {{"reasoning", std::string(text)}}}}}}};
}

nlohmann::json streamUsage(const Usage& usage) {
  return {{"choices", nlohmann::json::array()}, {"usage", usageJson(usage)}};
}

// The order is the text pieces, then a usage event with an empty choices list, then the [DONE]
// marker, which is not JSON. Two pieces therefore make four events.
FakeReply streamedChat(const std::vector<std::string>& pieces, const Usage& usage) {
  std::vector<std::string> payloads;
  for (const std::string& piece : pieces) payloads.push_back(streamDelta(piece).dump());
  payloads.push_back(streamUsage(usage).dump());
  payloads.emplace_back("[DONE]");
  return FakeReply::eventStream(payloads);
}

nlohmann::json embeddings(const std::vector<std::vector<float>>& vectors, const Usage& usage,
                          std::optional<std::string> id, std::optional<std::string> provider) {
  nlohmann::json data = nlohmann::json::array();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"embedding", vectors[i]}, {"index", i}});
  }
  nlohmann::json json = {{"object", "list"}, {"data", data}, {"usage", usageJson(usage)}};
  if (id) json["id"] = *id;
  if (provider) json["provider"] = *provider;
  return json;
}

// Equal texts give equal vectors on every run. The hash carries over from one component to the
// next and wraps around in 32 bits, which is well defined for unsigned values.
std::vector<float> vectorFor(std::string_view text) {
  std::vector<float> vector(8, 0.0f);
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    // Mixing in the position moves the hash on even for an empty text, which the inner loop leaves
    // unchanged.
    hash = (hash ^ static_cast<std::uint32_t>(i)) * 16777619u;
    // The remainder is 0 to 2000, which maps to -1 to 1: a remainder of 1500 gives 0.5.
    vector[i] = static_cast<float>(hash % 2001) / 1000.0f - 1.0f;
  }
  return vector;
}

FakeReply embeddingsReply(const FakeRequest& request,
                          const std::function<std::vector<float>(std::string_view)>& vectorOf) {
  const nlohmann::json body = request.json();
  std::vector<std::vector<float>> vectors;
  // The body is const, and reading a missing key of a const JSON object is undefined, so the key
  // is checked first. A body without input gets an empty list of vectors.
  if (body.is_object() && body.contains("input")) {
    const nlohmann::json& input = body["input"];
    if (input.is_string()) vectors.push_back(vectorOf(input.get<std::string>()));
    if (input.is_array()) {
      // An element that is not a string is treated as an empty text, so the vectors still match
      // the inputs in number and order.
      for (const nlohmann::json& text : input)
        vectors.push_back(vectorOf(text.is_string() ? text.get<std::string>() : ""));
    }
  }
  return FakeReply::json(200, embeddings(vectors));
}

FakeReply error(int status, std::string_view message, std::optional<nlohmann::json> code) {
  nlohmann::json error = {{"message", std::string(message)}};
  // The code in the body repeats the HTTP status unless one is given, so a test can make the two
  // differ.
  error["code"] = code ? *code : nlohmann::json(status);
  return FakeReply::json(status, {{"error", error}});
}

// Each entry is an id with its prompt and completion prices. Prices stay strings, as decimal text,
// and the id also serves as the name.
nlohmann::json modelListing(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& models) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& [id, prices] : models) {
    data.push_back(
        {{"id", id}, {"name", id}, {"pricing", {{"prompt", prices.first}, {"completion", prices.second}}}});
  }
  return {{"data", data}};
}

nlohmann::json authKey() {
  return {{"data",
           {{"label", "sk-or-v1-fak...key"},
            {"usage", 0},
            {"limit", nullptr},
            {"is_free_tier", false},
            {"rate_limit", {{"requests", 100}, {"interval", "10s"}}}}}};
}

// The one amount stands for the total, the week and the month alike, while the day stays at zero.
nlohmann::json keyUsage(double usageMonthly) {
  return {{"data",
           {{"label", "sk-or-v1-fak...key"},
            {"limit", nullptr},
            {"limit_reset", nullptr},
            {"limit_remaining", nullptr},
            {"include_byok_in_limit", false},
            {"usage", usageMonthly},
            {"usage_daily", 0.0},
            {"usage_weekly", usageMonthly},
            {"usage_monthly", usageMonthly},
            {"byok_usage_monthly", 0.0},
            {"is_free_tier", false}}}};
}

nlohmann::json generation(std::string_view id) {
  return {{"data",
           {{"id", std::string(id)},
            {"model", std::string(kChatModel)},
            {"provider_name", std::string(kProvider)},
            {"tokens_prompt", 12},
            {"tokens_completion", 3},
            {"native_tokens_prompt", 14},
            {"native_tokens_completion", 4},
            {"native_tokens_reasoning", 0},
            {"latency", 180},
            {"generation_time", 95},
            {"total_cost", 0.000042}}}};
}

// Matches method and path together, so a known path with the wrong method also ends in the 404.
FakeReply cannedReply(const FakeRequest& request) {
  const std::string path = request.path();
  const nlohmann::json body = request.json();
  if (request.method == "POST" && path == "/api/v1/chat/completions") {
    // The type check comes first because value() throws on JSON that is not an object, as with an
    // empty or malformed body.
    if (body.is_object() && body.value("stream", false)) return streamedChat({"Fake ", "answer."});
    return FakeReply::json(200, chatCompletion("Fake answer."));
  }
  if (request.method == "POST" && path == "/api/v1/embeddings") return embeddingsReply(request, vectorFor);
  if (request.method == "GET" && path == "/api/v1/auth/key") return FakeReply::json(200, authKey());
  if (request.method == "GET" && path == "/api/v1/key") return FakeReply::json(200, keyUsage());
  if (request.method == "GET" && path == "/api/v1/models") {
    return FakeReply::json(200, modelListing({{std::string(kChatModel), {"0.0000001", "0.0000004"}},
                                              {"openai/gpt-5-mini", {"0.00000025", "0.000002"}}}));
  }
  if (request.method == "GET" && path == "/api/v1/embeddings/models") {
    return FakeReply::json(200, modelListing({{std::string(kEmbeddingModel), {"0.00000001", "0"}}}));
  }
  if (request.method == "GET" && path == "/api/v1/generation") {
    // Takes the text after the first "id=" up to the next "&": "?id=abc&x=1" gives "abc". Without
    // one the id is empty, and escapes are not decoded.
    const std::size_t query = request.target.find("id=");
    std::string id = query == std::string::npos ? "" : request.target.substr(query + 3);
    id = id.substr(0, id.find('&'));
    return FakeReply::json(200, generation(id));
  }
  return error(404, "Not Found");
}

}  // namespace FakeOpenRouter

// --- FakeOpenRouterServer

FakeOpenRouterServer::FakeOpenRouterServer(int port) : state_(std::make_shared<detail::FakeServerState>()) {
  // Port 0 lets the system pick a free port, which is read back after binding.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  state_->acceptor.open(endpoint.protocol());
  // Has to be set before the bind to take effect; it helps a fixed port to be bound again soon
  // after an earlier server used it.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // From here the system queues incoming connections, so a client may connect as soon as the
  // constructor returns, even if the thread has not started accepting.
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the io_context has no work.
  asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

FakeOpenRouterServer::~FakeOpenRouterServer() {
  // Replies that are paused or hanging do not delay this, since their coroutines are simply never
  // resumed. A handler or observer that is still running does, because join() waits for it to
  // return.
  state_->io.stop();
  state_->thread.join();
}

std::string FakeOpenRouterServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies for one path are used in the order they were added, once each. The path is given without
// a query string.
void FakeOpenRouterServer::enqueue(std::string path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[std::move(path)].push_back(std::move(reply));
}

// Replaces an earlier handler for the path and stays in place for later requests; an empty one
// leads back to the canned reply.
void FakeOpenRouterServer::setHandler(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[std::move(path)] = std::move(handler);
}

void FakeOpenRouterServer::setRequestObserver(RequestObserver observer) {
  // Waits for a running call of the old observer, so once this returns the old one is no longer in
  // use and what it refers to may go away.
  std::lock_guard lock(state_->observerMutex);
  state_->observer = std::move(observer);
}

void FakeOpenRouterServer::keepRequests(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keepsRequests = keep;
  // Swapping with an empty vector also frees the memory, which clear() need not do. The counts
  // stay as they are.
  if (!keep) std::vector<FakeRequest>().swap(state_->requests);
}

std::vector<FakeRequest> FakeOpenRouterServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeOpenRouterServer::requestCount(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->perPath.find(path);
  return found == state_->perPath.end() ? 0 : found->second;
}

std::size_t FakeOpenRouterServer::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t FakeOpenRouterServer::clientClosedConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->clientClosed;
}

bool FakeOpenRouterServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  // Counts from the server's start, not from this call: after 2 earlier requests, waiting for the
  // next one means passing 3.
  return state_->waitFor(limit, [&] { return state_->requestTotal >= count; });
}

bool FakeOpenRouterServer::waitForClientClosedConnections(std::size_t count,
                                                          std::chrono::milliseconds limit) const {
  // Counts only clients that left before their reply was done; connections the server closed
  // itself are not included.
  return state_->waitFor(limit, [&] { return state_->clientClosed >= count; });
}

// Binds to a port the system picks, notes its number and closes it again, so a connection attempt
// right afterwards is normally refused. The port is not held after the return.
std::string FakeOpenRouterServer::closedPortBaseURL() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quorvel::testing_support
