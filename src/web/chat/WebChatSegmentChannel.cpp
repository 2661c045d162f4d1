/*
 * Segments pass from put() to next() either directly, when the consumer is already waiting, or
 * through the buffer, and run() loops over next() and hands the gathered text to the hub. One
 * mutex guards the buffer, the waiter and the closed flag. A waiter is stored only while the
 * buffer is empty and the channel open, so the two are never occupied together. Each resumption is
 * called after the mutex is released.
 */
#include "web/chat/WebChatSegmentChannel.h"

#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "web/chat/WebChatStreamHub.h"

namespace quorvel {

void WebChatSegmentChannel::put(Segment segment) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (waiter_) {
    // The waiter is cleared before it is called, and the lock dropped, so a consumer that resumes
    // inside this call can enter beginWait() again and register anew.
    Resumption resume = std::exchange(waiter_, nullptr);
    lock.unlock();
    resume({}, std::move(segment));
    return;
  }
  buffer_.push_back(std::move(segment));
  // With a limit of 1024, the 1025th waiting segment pushes out the first.
  if (buffer_.size() > limit_) buffer_.pop_front();
}

void WebChatSegmentChannel::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // A waiter means the buffer is empty: it gets the end now.
  Resumption resume = std::exchange(waiter_, nullptr);
  lock.unlock();
  if (resume) resume({}, std::nullopt);
}

template <class Handler>
void WebChatSegmentChannel::beginWait(Handler handler) {
  Resumption resume = platform::resumptionOf<std::error_code, std::optional<Segment>>(std::move(handler));
  std::unique_lock lock(mutex_);
  // Checked before closed_, so segments put before close() are still delivered.
  if (!buffer_.empty()) {
    Segment segment = std::move(buffer_.front());
    buffer_.pop_front();
    lock.unlock();
    resume({}, std::move(segment));
    return;
  }
  if (closed_) {
    lock.unlock();
    resume({}, std::nullopt);
    return;
  }
  // Stored under the same lock that found the buffer empty and the channel open; otherwise a put()
  // or close() in between would leave this waiter asleep.
  waiter_ = std::move(resume);
}

asio::awaitable<std::optional<WebChatSegmentChannel::Segment>> WebChatSegmentChannel::next(
    std::shared_ptr<WebChatSegmentChannel> channel) {
  // The frame holds the channel; the initiation only a plain pointer (a temporary with a destructor
  // inside a co_await expression is destroyed twice by g++ 12).
  WebChatSegmentChannel* self = channel.get();
  auto initiation = [self](auto handler) { self->beginWait(std::move(handler)); };
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<Segment>)>(
          std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

asio::awaitable<void> WebChatSegmentConsumer::run(std::shared_ptr<WebChatSegmentChannel> channel,
                                                  WebChatStreamHub& hub, std::int64_t sessionId,
                                                  std::string jobId, platform::Clock& clock) {
  std::string answer;
  std::string reasoning;
  auto lastFlush = clock.steadyNow();

  auto flush = [&]() -> asio::awaitable<void> {
    if (!answer.empty()) {
      auto handing = hub.appendText(sessionId, jobId, std::exchange(answer, std::string()));
      co_await std::move(handing);
    }
    if (!reasoning.empty()) {
      auto handing = hub.appendReasoning(sessionId, jobId, std::exchange(reasoning, std::string()));
      co_await std::move(handing);
    }
    // Read after the hub calls, so the time they take does not count towards the next interval.
    lastFlush = clock.steadyNow();
  };
  auto due = [&] {
    // At 1023 characters the answer still waits for the interval, at 1024 it goes at once.
    // Reasoning length does not count.
    return characterCount(answer) > kFlushCharacters || clock.steadyNow() - lastFlush >= kFlushInterval;
  };

  while (true) {
    auto taking = WebChatSegmentChannel::next(channel);
    const std::optional<WebChatSegmentChannel::Segment> segment = co_await std::move(taking);
    if (!segment) break;
    bool force = false;
    switch (segment->kind) {
      case WebChatSegmentChannel::Segment::Kind::text:
        answer += segment->text;
        break;
      case WebChatSegmentChannel::Segment::Kind::reasoning:
        reasoning += segment->text;
        break;
      case WebChatSegmentChannel::Segment::Kind::reasoningComplete:
        force = true;
        break;
    }
    if (force || due()) {
      auto flushing = flush();
      co_await std::move(flushing);
    }
  }
  // Hands over what stayed below both thresholds; streamingJob() waits for this task before it
  // sends the final event.
  auto flushing = flush();
  co_await std::move(flushing);
}

}  // namespace quorvel
