// Folder web/chat/: the browser chat: its session handlers, the sending of a message, the streamed answer's
// channel and hub, the wire format and the citations. It may include the other web/ folders, the stores and
// the chat engine.
//
// The fan-out of streamed chat answers: an answer job feeds its pieces, its final Markdown or its
// failure in, and every browser following the same chat session gets the same numbered events. A
// browser that connects late first gets one "state" event replaying the current job, then the live
// events. The server holds one hub; the stream endpoint writes what a client's stream yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quorvel {

namespace platform {
class SerialQueue;
}

// One event as a client receives it; data is the payload's JSON text.
struct WebChatSSEEvent {
  std::int64_t id = 0;
  std::string event;
  std::string data;

  bool operator==(const WebChatSSEEvent&) const = default;
};

class WebChatEventChannel;

// The consuming end of one client's channel, held by that client's event writer. The channel keeps
// the newest kBufferLimit undelivered events (a slow client loses the oldest, alone) and ends when
// this end is dropped, finished or its waiting task is cancelled; the hub then forgets the client.
class WebChatEventStream {
 public:
  static constexpr std::size_t kBufferLimit = 512;

  explicit WebChatEventStream(std::shared_ptr<WebChatEventChannel> channel);
  ~WebChatEventStream();
  WebChatEventStream(WebChatEventStream&&) noexcept;
  WebChatEventStream& operator=(WebChatEventStream&&) noexcept;
  WebChatEventStream(const WebChatEventStream&) = delete;
  WebChatEventStream& operator=(const WebChatEventStream&) = delete;

  // The oldest undelivered event, waiting for one when none is there; nothing once the stream has
  // ended. One waiter at a time. A cancelled wait throws operation_aborted and ends the stream.
  asio::awaitable<std::optional<WebChatSSEEvent>> next();
  // Ends the stream now; events still buffered are dropped.
  void finish();
  const std::string& clientId() const;

 private:
  std::shared_ptr<WebChatEventChannel> channel_;
};

class WebChatStreamHub {
 public:
  struct StatePayload {
    std::string assistantReasoning;
    std::string assistantText;
    bool isFinal = false;
    std::optional<std::string> jobId;  // left out while the session has no job

    nlohmann::json toJSON() const;
  };
  struct StartedPayload {
    std::string jobId;
    nlohmann::json toJSON() const;
  };
  // For "delta" and "reasoning".
  struct DeltaPayload {
    std::string delta;
    std::string jobId;
    nlohmann::json toJSON() const;
  };
  struct DonePayload {
    std::vector<std::int64_t> citedItemIds;
    std::string finalMarkdown;
    std::string jobId;
    nlohmann::json toJSON() const;
  };
  struct ErrorPayload {
    std::string error;
    std::string jobId;
    nlohmann::json toJSON() const;
  };

  // What one session holds, as the hub's callers may read it back.
  struct SessionSnapshot {
    std::int64_t lastEventId = 0;
    std::optional<std::string> jobId;
    bool isFinal = false;
    std::string assistantText;
    std::string assistantReasoning;
    std::size_t clientCount = 0;

    bool operator==(const SessionSnapshot&) const = default;
  };

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.webserver.chat-stream";

  // The hub's state lives on a queue of its own over the executor (the global queue when empty).
  explicit WebChatStreamHub(asio::any_io_executor executor = {});
  // Streams still held by clients outlive the hub; their end then reaches nothing.
  ~WebChatStreamHub();
  WebChatStreamHub(const WebChatStreamHub&) = delete;
  WebChatStreamHub& operator=(const WebChatStreamHub&) = delete;

  // Every operation reads the session, changes it, delivers its events and stores it back in one
  // job of the hub's queue, so event ids rise by exactly one per event of a session and a new
  // client's replay is followed by every later event, nothing missing and nothing twice.

  // A new client: its first event is "state", from the session's current job.
  asio::awaitable<WebChatEventStream> connect(std::int64_t sessionId);
  // Makes the job the session's current one (an older job's later calls are then ignored), clears
  // both texts, broadcasts "started".
  asio::awaitable<void> startJob(std::int64_t sessionId, std::string jobId);
  // The current, unfinished job's pieces; an empty piece produces nothing.
  asio::awaitable<void> appendText(std::int64_t sessionId, std::string jobId, std::string delta);
  asio::awaitable<void> appendReasoning(std::int64_t sessionId, std::string jobId, std::string delta);
  // The current job only, even after its failure: the text becomes the final Markdown; "done".
  asio::awaitable<void> finishJob(std::int64_t sessionId, std::string jobId, std::string finalMarkdown,
                                  std::vector<std::int64_t> citedItemIds);
  // The current job only: ends it, texts unchanged; "failed".
  asio::awaitable<void> failJob(std::int64_t sessionId, std::string jobId, std::string error);
  // Forgets the client; the session's entry stays.
  asio::awaitable<void> disconnect(std::int64_t sessionId, std::string clientId);

  // Nothing for a session that was never connected to or given a job.
  asio::awaitable<std::optional<SessionSnapshot>> snapshot(std::int64_t sessionId);

  // Compact JSON with sorted keys and "/" written "\/"; empty text when it cannot be written.
  static std::string encodeJSON(const nlohmann::json& payload);

 private:
  struct SessionState {
    std::int64_t lastEventId = 0;
    std::optional<std::string> jobId;
    bool isFinal = false;
    std::string assistantText;
    std::string assistantReasoning;
    // Client id → channel.
    std::map<std::string, std::shared_ptr<WebChatEventChannel>> clients;
  };

  // On the queue only.
  WebChatEventStream connectOnQueue(std::int64_t sessionId);
  void appendOnQueue(std::int64_t sessionId, const std::string& jobId, const std::string& delta,
                     bool reasoning);
  void broadcast(std::int64_t sessionId, std::string_view name, const nlohmann::json& payload);

  std::unique_ptr<platform::SerialQueue> queue_;
  std::unordered_map<std::int64_t, SessionState> sessions_;
  // Held weakly by the channels' end handlers.
  std::shared_ptr<WebChatStreamHub*> liveness_;
};

}  // namespace quorvel
