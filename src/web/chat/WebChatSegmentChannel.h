// Between a streamed chat answer and the web: the engine puts its segments into a bounded channel
// without waiting, and one consumer takes them in order and hands the coalesced text to the chat
// stream hub, so a slow hub never holds up the engine and the engine's many small pieces become a
// few events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "knowledge/chat/ChatEngine.h"

namespace quorvel {

class WebChatStreamHub;
namespace platform {
class Clock;
}

// One producer, one consumer; thread-safe. Holds the newest kLimit undelivered segments: beyond
// that the oldest waiting one is dropped.
class WebChatSegmentChannel {
 public:
  using Segment = ChatEngine::StreamSegment;
  static constexpr std::size_t kLimit = 1024;

  explicit WebChatSegmentChannel(std::size_t limit = kLimit) : limit_(limit) {}

  // Never waits; nothing once closed.
  void put(Segment segment);
  // No more segments: the consumer gets what is buffered, then the end.
  void close();
  // The oldest buffered segment, waiting for one; nothing once closed and drained. One waiter.
  static asio::awaitable<std::optional<Segment>> next(std::shared_ptr<WebChatSegmentChannel> channel);

 private:
  using Resumption = std::function<void(std::error_code, std::optional<Segment>)>;
  template <class Handler>
  void beginWait(Handler handler);

  const std::size_t limit_;
  std::mutex mutex_;
  std::deque<Segment> buffer_;
  Resumption waiter_;
  bool closed_ = false;
};

// Hands a job's segments to the hub: answer text and reasoning are buffered and handed over
// together when the answer buffer holds more than kFlushCharacters characters, kFlushInterval has
// passed since the last hand-over, reasoning is complete, or the channel ends. The test runs only
// when a segment arrives; each hand-over is awaited before the next segment is taken.
class WebChatSegmentConsumer {
 public:
  static constexpr std::int64_t kFlushCharacters = 1023;
  static constexpr std::chrono::milliseconds kFlushInterval{75};

  static asio::awaitable<void> run(std::shared_ptr<WebChatSegmentChannel> channel, WebChatStreamHub& hub,
                                   std::int64_t sessionId, std::string jobId, platform::Clock& clock);
};

}  // namespace quorvel
