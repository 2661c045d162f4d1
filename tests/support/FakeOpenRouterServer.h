// A stand-in for the OpenRouter service on 127.0.0.1: plain HTTP/1.1 on a free port, served by its
// own asio thread, with full control of each reply's bytes and timing (pauses, gates the test
// opens, a cut or reset connection, a reply that never comes, bytes without an HTTP head) so the
// online client's every failure path can be reached. Replies are queued per path or computed from
// the request; a path with neither gets the service's usual answer for that endpoint, any other
// path a 404. Every request is recorded (a long run may only count them) and handed as it comes to
// an observer the test sets; each connection serves one request and then closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing_support {

namespace detail {
struct FakeGateState;
struct FakeServerState;
}  // namespace detail

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  // The path with its query, as sent.
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The target without its query.
  std::string path() const;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; a discarded value when it is none.
  nlohmann::json json() const;
};

// A point in a reply's script that waits until the test opens it. Copies share one gate; open()
// may be called from any thread, before or after the script reaches it.
class FakeGate {
 public:
  FakeGate();
  void open();
  bool isOpen() const;

 private:
  friend struct detail::FakeServerState;
  std::shared_ptr<detail::FakeGateState> state_;
};

// A reply: status and headers, then a script of steps played in order.
struct FakeReply {
  enum class Framing {
    // "Content-Length": the bytes of the whole script unless contentLength says otherwise.
    length,
    // "Transfer-Encoding: chunked": one chunk per bytes step, then the last chunk.
    chunked,
    // Neither: the body ends when the server closes the connection.
    close,
  };

  struct Step {
    enum class Kind {
      bytes,
      pause,
      gate,
      // Closes the connection at once (an orderly close, mid-body if the body is not complete).
      cut,
      // Aborts the connection with a TCP reset.
      reset,
      // Sends nothing more until the client leaves.
      hang,
    };
    Kind kind = Kind::bytes;
    std::string bytes;
    std::chrono::milliseconds duration{0};
    std::optional<FakeGate> gate;
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Step> script;
  Framing framing = Framing::length;
  // No status line and no headers: the script's bytes are all the client gets.
  bool withoutHead = false;
  std::optional<std::size_t> contentLength;

  FakeReply& header(std::string name, std::string value);
  FakeReply& bytes(std::string data);
  // One server-sent event: "data: " + payload + "\n\n".
  FakeReply& sse(std::string_view payload);
  FakeReply& pause(std::chrono::milliseconds duration);
  FakeReply& waitFor(FakeGate gate);
  FakeReply& cut();
  FakeReply& reset();
  FakeReply& hang();
  FakeReply& chunked();
  FakeReply& closeFramed();

  static FakeReply json(int status, const nlohmann::json& body);
  static FakeReply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // "text/event-stream", chunked, one event per payload (JSON texts or "[DONE]").
  static FakeReply eventStream(const std::vector<std::string>& payloads);
  // The bytes as they are, then the connection closes.
  static FakeReply raw(std::string data);
};

// The shapes OpenRouter answers with, for tests to build their replies from.
namespace FakeOpenRouter {

inline constexpr std::string_view kProvider = "FakeProvider";
inline constexpr std::string_view kChatModel = "deepseek/deepseek-v4-flash";
inline constexpr std::string_view kEmbeddingModel = "qwen/qwen3-embedding-8b";

struct Usage {
  std::int64_t promptTokens = 12;
  std::int64_t completionTokens = 3;
  std::optional<double> cost = 0.000042;
};

nlohmann::json usageJson(const Usage& usage);
// A plain chat completion: {"id", "choices":[{"message":{"role":"assistant","content"}}], "usage",
// "provider"}.
nlohmann::json chatCompletion(std::string_view text, const Usage& usage = {},
                              std::optional<std::string> id = "gen-fake-1",
                              std::optional<std::string> provider = std::string(kProvider));
// One streamed payload carrying answer text in its delta.
nlohmann::json streamDelta(std::string_view text);
// One streamed payload carrying reasoning text in its delta.
nlohmann::json streamReasoning(std::string_view text);
// The last streamed payload before "[DONE]": no choices, only the usage.
nlohmann::json streamUsage(const Usage& usage = {});
// The event stream of an answer made of these text pieces, its usage and "[DONE]".
FakeReply streamedChat(const std::vector<std::string>& pieces, const Usage& usage = {});
// {"id", "data":[{"embedding":[…],"index":i}…], "usage", "provider"}.
nlohmann::json embeddings(const std::vector<std::vector<float>>& vectors,
                          const Usage& usage = {0, 0, 0.000001},
                          std::optional<std::string> id = "gen-emb-fake-1",
                          std::optional<std::string> provider = std::string(kProvider));
// A deterministic vector of 8 numbers for a text.
std::vector<float> vectorFor(std::string_view text);
// The embeddings answer to a request whose input is a text or a list of texts, each text's vector
// made by vectorOf.
FakeReply embeddingsReply(const FakeRequest& request,
                          const std::function<std::vector<float>(std::string_view)>& vectorOf);
// {"error":{"message", "code"}} with that HTTP status.
FakeReply error(int status, std::string_view message, std::optional<nlohmann::json> code = std::nullopt);
// {"data":[{"id", "pricing":{"prompt","completion"}}…]}, prices as decimal texts per token.
nlohmann::json modelListing(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& models);
// GET /api/v1/auth/key.
nlohmann::json authKey();
// GET /api/v1/key, with this month's usage in dollars.
nlohmann::json keyUsage(double usageMonthly = 1.25);
// GET /api/v1/generation?id=…
nlohmann::json generation(std::string_view id);

// The service's usual answer to a request (chat, streamed chat, key check, embeddings, model
// listings, key usage, generation metadata); a 404 for any other path.
FakeReply cannedReply(const FakeRequest& request);

}  // namespace FakeOpenRouter

class FakeOpenRouterServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  using RequestObserver = std::function<void(const FakeRequest&)>;

  // Listens at once, on a free port or on the one given (a server started again where an earlier
  // one stopped); throws when it cannot bind.
  FakeOpenRouterServer() : FakeOpenRouterServer(0) {}
  explicit FakeOpenRouterServer(int port);
  // Drops every connection still open.
  ~FakeOpenRouterServer();
  FakeOpenRouterServer(const FakeOpenRouterServer&) = delete;
  FakeOpenRouterServer& operator=(const FakeOpenRouterServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  std::string url(std::string_view pathAndQuery) const { return baseURL() + std::string(pathAndQuery); }

  // Replies for one path (without query), used in order, one per request; after them the path's
  // handler, else the canned reply.
  void enqueue(std::string path, FakeReply reply);
  void setHandler(std::string path, Handler handler);

  // Called on the server's thread with each request as it arrives, before its reply is chosen,
  // one call at a time and in the order the requests came.
  void setRequestObserver(RequestObserver observer);
  // Without keeping, requests() stays empty while the counts and waits go on: a run of many
  // thousand requests would otherwise hold every body.
  void keepRequests(bool keep);

  std::vector<FakeRequest> requests() const;
  std::size_t requestCount(std::string_view path) const;
  std::size_t connectionCount() const;
  // Connections the client closed or broke before its reply had been sent to the end.
  std::size_t clientClosedConnections() const;

  // Bounded waits for the test thread; true once the count is reached.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForClientClosedConnections(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // An address on 127.0.0.1 where nothing listens (a port just bound and released).
  static std::string closedPortBaseURL();

 private:
  std::shared_ptr<detail::FakeServerState> state_;
  int port_ = 0;
};

}  // namespace quorvel::testing_support
