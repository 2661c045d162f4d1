/*
 * Passes the progress of streamed chat answers on to every browser that follows a session. The hub
 * keeps the text so far, the current job and the last event id of each session, and changes them
 * only in jobs on one serial queue, which gives a session's events rising ids. Each client has a
 * channel of its own that hands an event to the waiting reader or buffers it, and the stream
 * object is the reader's handle on that channel. A new client first gets the whole state and then
 * the changes. A job is started, appended to and then finished or failed, and appends or endings
 * with another job's id are ignored. The last function writes an event in the server-sent events
 * format.
 */
#include "web/chat/WebChatStreamHub.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/SerialQueue.h"
#include "web/http/WebJson.h"
#include "web/server/WebServer.h"

namespace quorvel {

// One client's buffer between the hub (the producer, on the hub's queue) and the client's event
// writer (the one consumer, on its own executor). Thread-safe.
class WebChatEventChannel : public std::enable_shared_from_this<WebChatEventChannel> {
 public:
  using Resumption = std::function<void(std::error_code, std::optional<WebChatSSEEvent>)>;

  explicit WebChatEventChannel(std::string clientId) : clientId_(std::move(clientId)) {}

  // Needs no lock, since the id is const and set in the constructor.
  const std::string& clientId() const { return clientId_; }

  // Called once the channel has ended, on the thread that ended it.
  void setEndHandler(std::function<void()> handler) {
    // The handler must be set before the channel can end, because end() takes the one it finds and
    // does not look again. The hub therefore sets it before it gives the stream away.
    std::lock_guard lock(mutex_);
    endHandler_ = std::move(handler);
  }

  // Never blocks: a waiting consumer is resumed on its own executor, else the event is buffered,
  // the oldest one dropped beyond the limit. An ended channel takes nothing.
  void deliver(WebChatSSEEvent event) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    // A parked reader implies an empty buffer, since beginWait takes a buffered event before it
    // parks. Handing the event straight over therefore cannot overtake an older one.
    if (waiter_) {
      // Taking the waiter out under the lock ensures that only one of a delivery, an end or a
      // cancellation resumes a given wait.
      Resumption resume = std::exchange(waiter_, nullptr);
      // The resumed reader may call into this channel again, and the mutex is not recursive, so
      // the lock must be released first.
      lock.unlock();
      resume({}, std::move(event));
      return;
    }
    buffer_.push_back(std::move(event));
    if (buffer_.size() > WebChatEventStream::kBufferLimit) buffer_.pop_front();
  }

  // A waiting consumer gets the error, or nothing when there is none.
  void end(std::error_code waiterError = {}) {
    std::unique_lock lock(mutex_);
    // The stream's destructor, a cancellation and the hub's destructor can all end the same
    // channel. The first call wins, and the end handler runs once.
    if (ended_) return;
    ended_ = true;
    // Events not yet read are dropped, so a reader gets nothing more after the end, even if some
    // were buffered.
    buffer_.clear();
    Resumption resume = std::exchange(waiter_, nullptr);
    std::function<void()> handler = std::exchange(endHandler_, nullptr);
    // Both callbacks were moved out under the lock and run without it, for they may come back to
    // this channel.
    lock.unlock();
    if (resume) resume(waiterError, std::nullopt);
    if (handler) handler();
  }

  static asio::awaitable<std::optional<WebChatSSEEvent>> wait(std::shared_ptr<WebChatEventChannel> self) {
    // The frame holds the channel; the initiation holds only a plain pointer, since a temporary
    // with a destructor inside a co_await expression is destroyed twice by g++ 12.
    WebChatEventChannel* channel = self.get();
    auto initiation = [channel](auto handler) { channel->beginWait(std::move(handler)); };
    try {
      // With use_awaitable a set error code is thrown as a system_error, while an empty optional
      // without an error is the normal end of the stream.
      auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::error_code, std::optional<WebChatSSEEvent>)>(
          std::move(initiation), asio::use_awaitable);
      co_return co_await std::move(waiting);
    } catch (const std::system_error& error) {
      // The consumer was cancelled while it waited: it has stopped, so the channel ends.
      if (error.code() == asio::error::operation_aborted) self->end();
      // Rethrown so that the reader's own coroutine unwinds. cancelWait may have ended the channel
      // already, in which case the end() above did nothing.
      throw;
    }
  }

 private:
  // A wait ends in one of three ways: a buffered event or the end of the channel completes it at
  // once, otherwise the handler is parked for deliver or end to resume.
  template <class Handler>
  void beginWait(Handler handler) {
    // Must be read before the handler is moved away in the next statement.
    auto slot = asio::get_associated_cancellation_slot(handler);
    Resumption resume =
        platform::resumptionOf<std::error_code, std::optional<WebChatSSEEvent>>(std::move(handler));
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) {
      WebChatSSEEvent event = std::move(buffer_.front());
      buffer_.pop_front();
      lock.unlock();
      resume({}, std::move(event));
      return;
    }
    // Without this check a wait begun after the end would be parked for good, as nothing is
    // delivered to an ended channel.
    if (ended_) {
      lock.unlock();
      resume({}, std::nullopt);
      return;
    }
    // The number tells this wait from later ones: a cancellation meant for wait 1 that arrives
    // during wait 2 compares 1 with 2 and does nothing.
    const std::uint64_t generation = ++waitGeneration_;
    // There is room for one waiter only, so a reader must not begin a second wait while the first
    // is pending; the first would never be resumed.
    waiter_ = std::move(resume);
    // Assigned before anyone can resume the wait, so the slot is never touched after it completed.
    if (slot.is_connected()) {
      // The weak pointer keeps a registered cancellation from holding an abandoned channel alive.
      slot.assign([weak = weak_from_this(), generation](asio::cancellation_type) {
        if (auto channel = weak.lock()) channel->cancelWait(generation);
      });
    }
  }

  void cancelWait(std::uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      // The wait may have completed already, and then there is nothing to cancel. The lock ends
      // with this block because end() takes it itself. If an event reaches the reader in between,
      // end() finds no waiter and just ends the channel.
      if (!waiter_ || generation != waitGeneration_) return;
    }
    end(asio::error::operation_aborted);
  }

  const std::string clientId_;
  std::mutex mutex_;
  // Empty while a reader is parked.
  std::deque<WebChatSSEEvent> buffer_;
  Resumption waiter_;
  std::uint64_t waitGeneration_ = 0;
  bool ended_ = false;
  std::function<void()> endHandler_;
};

// ---- the consuming end ----

WebChatEventStream::WebChatEventStream(std::shared_ptr<WebChatEventChannel> channel)
    : channel_(std::move(channel)) {}

// Dropping a stream is enough to leave the session: the end handler makes the hub forget the
// client. A stream that was moved from has no channel and ends nothing.
WebChatEventStream::~WebChatEventStream() { finish(); }

WebChatEventStream::WebChatEventStream(WebChatEventStream&& other) noexcept
    : channel_(std::move(other.channel_)) {}

WebChatEventStream& WebChatEventStream::operator=(WebChatEventStream&& other) noexcept {
  if (this != &other) {
    // The old channel must end before it is replaced, otherwise the hub would keep a client that
    // nobody reads. The check above prevents a self-move from ending its own channel.
    finish();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

asio::awaitable<std::optional<WebChatSSEEvent>> WebChatEventStream::next() {
  // A stream that was moved from reads as one that has ended.
  if (!channel_) co_return std::nullopt;
  auto waiting = WebChatEventChannel::wait(channel_);
  co_return co_await std::move(waiting);
}

// The channel is ended but still held, so clientId() keeps answering while next() returns nothing.
void WebChatEventStream::finish() {
  if (channel_) channel_->end();
}

const std::string& WebChatEventStream::clientId() const {
  // Static, so that the returned reference stays valid for a stream without a channel.
  static const std::string none;
  return channel_ ? channel_->clientId() : none;
}

// ---- payloads ----

nlohmann::json WebChatStreamHub::StatePayload::toJSON() const {
  nlohmann::json value{
      {"assistantReasoning", assistantReasoning}, {"assistantText", assistantText}, {"isFinal", isFinal}};
  // The key is left out, not sent as null, while the session has had no job.
  if (jobId) value["jobId"] = *jobId;
  return value;
}

nlohmann::json WebChatStreamHub::StartedPayload::toJSON() const { return nlohmann::json{{"jobId", jobId}}; }

nlohmann::json WebChatStreamHub::DeltaPayload::toJSON() const {
  return nlohmann::json{{"delta", delta}, {"jobId", jobId}};
}

nlohmann::json WebChatStreamHub::DonePayload::toJSON() const {
  return nlohmann::json{{"citedItemIds", citedItemIds}, {"finalMarkdown", finalMarkdown}, {"jobId", jobId}};
}

nlohmann::json WebChatStreamHub::ErrorPayload::toJSON() const {
  return nlohmann::json{{"error", error}, {"jobId", jobId}};
}

// A payload that cannot be written gives an empty string, which the wire form turns into an empty
// JSON object, so the event still goes out under its id.
std::string WebChatStreamHub::encodeJSON(const nlohmann::json& payload) {
  return webJSONText(payload).value_or(std::string());
}

// ---- the hub ----

WebChatStreamHub::WebChatStreamHub(asio::any_io_executor executor)
    : queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel), executor ? executor : platform::GlobalQueue::shared().executor())),
      liveness_(std::make_shared<WebChatStreamHub*>(this)) {}

// The liveness pointer is cleared first because ending a channel runs its end handler, which would
// otherwise post a job to a hub that is going away.
WebChatStreamHub::~WebChatStreamHub() {
  *liveness_ = nullptr;
  // A client still waiting holds its stream in its own frame, which the channel's waiter holds in
  // turn: ending the channels resumes those waits with the end of the stream, so nothing outlives
  // the hub in a cycle.
  for (auto& [sessionId, state] : sessions_) {
    for (auto& [clientId, channel] : state.clients) channel->end();
  }
}

// The job holds a plain pointer to the hub, as do those of the other public calls, so the hub must
// outlive the awaited call.
asio::awaitable<WebChatEventStream> WebChatStreamHub::connect(std::int64_t sessionId) {
  auto job = [this, sessionId] { return connectOnQueue(sessionId); };
  auto running = platform::runOn(*queue_, std::move(job));
  co_return co_await std::move(running);
}

// Listing the client and taking the state happen in one queue job, so no event is lost or doubled
// in between: a client that joins after "Hel" gets "Hel" in its state event and then the delta
// "lo".
WebChatEventStream WebChatStreamHub::connectOnQueue(std::int64_t sessionId) {
  auto channel = std::make_shared<WebChatEventChannel>(platform::randomUuidString());
  // Creates the session's state when there is none, so a browser may connect before the first job.
  SessionState& state = sessions_[sessionId];
  state.clients[channel->clientId()] = channel;

  // After event 4 the state event is number 5 and the next broadcast 6. Clients already connected
  // never see 5, so a gap in the ids is normal.
  const std::int64_t id = state.lastEventId + 1;
  const StatePayload payload{state.assistantReasoning, state.assistantText, state.isFinal, state.jobId};
  channel->deliver({id, "state", encodeJSON(payload.toJSON())});
  state.lastEventId = id;

  // The channel may end on any thread; the hub forgets the client in a job of its own.
  std::weak_ptr<WebChatStreamHub*> weak = liveness_;
  // The handler holds the client's id and not the channel, which would otherwise own itself
  // through its own handler.
  channel->setEndHandler([weak, sessionId, clientId = channel->clientId()] {
    WebChatStreamHub* hub = platform::aliveObject(weak);
    if (hub == nullptr) return;
    // The client list belongs to the queue, so the erase is posted there. The hub may go before
    // that job runs, hence the second liveness check.
    hub->queue_->post([weak, sessionId, clientId] {
      WebChatStreamHub* alive = platform::aliveObject(weak);
      if (alive == nullptr) return;
      const auto found = alive->sessions_.find(sessionId);
      if (found != alive->sessions_.end()) found->second.clients.erase(clientId);
    });
  });
  return WebChatEventStream(std::move(channel));
}

// Replaces whatever job the session had and clears its text. The event ids go on from the last one
// and do not start again.
asio::awaitable<void> WebChatStreamHub::startJob(std::int64_t sessionId, std::string jobId) {
  auto job = [this, sessionId, jobId = std::move(jobId)] {
    // Also creates the state when no browser is connected yet; one that joins later finds the text
    // so far in its first event.
    SessionState& state = sessions_[sessionId];
    state.jobId = jobId;
    state.isFinal = false;
    state.assistantText.clear();
    state.assistantReasoning.clear();
    broadcast(sessionId, "started", StartedPayload{jobId}.toJSON());
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

void WebChatStreamHub::appendOnQueue(std::int64_t sessionId, const std::string& jobId,
                                     const std::string& delta, bool reasoning) {
  // An empty piece causes no event and uses no id.
  if (delta.empty()) return;
  const auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) return;
  SessionState& state = found->second;
  // Late pieces are dropped here: once job "b" has started, text from job "a" no longer counts,
  // nor does text for a job that has ended.
  if (!state.jobId || *state.jobId != jobId || state.isFinal) return;
  (reasoning ? state.assistantReasoning : state.assistantText) += delta;
  broadcast(sessionId, reasoning ? "reasoning" : "delta", DeltaPayload{delta, jobId}.toJSON());
}

asio::awaitable<void> WebChatStreamHub::appendText(std::int64_t sessionId, std::string jobId,
                                                   std::string delta) {
  // A caller that awaits each call before making the next keeps its pieces in order.
  auto job = [this, sessionId, jobId = std::move(jobId), delta = std::move(delta)] {
    appendOnQueue(sessionId, jobId, delta, false);
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

asio::awaitable<void> WebChatStreamHub::appendReasoning(std::int64_t sessionId, std::string jobId,
                                                        std::string delta) {
  auto job = [this, sessionId, jobId = std::move(jobId), delta = std::move(delta)] {
    appendOnQueue(sessionId, jobId, delta, true);
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

asio::awaitable<void> WebChatStreamHub::finishJob(std::int64_t sessionId, std::string jobId,
                                                  std::string finalMarkdown,
                                                  std::vector<std::int64_t> citedItemIds) {
  auto job = [this, sessionId, jobId = std::move(jobId), finalMarkdown = std::move(finalMarkdown),
              citedItemIds = std::move(citedItemIds)] {
    const auto found = sessions_.find(sessionId);
    // An unset job id differs from every string, so a session that never had a job is refused here
    // too.
    if (found == sessions_.end() || found->second.jobId != jobId) return;
    // A finish after the same job's failure still applies: the answer did arrive.
    found->second.isFinal = true;
    // The final text replaces the collected pieces, so a client that connects later gets the
    // finished version. The reasoning stays as it was.
    found->second.assistantText = finalMarkdown;
    broadcast(sessionId, "done", DonePayload{citedItemIds, finalMarkdown, jobId}.toJSON());
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

asio::awaitable<void> WebChatStreamHub::failJob(std::int64_t sessionId, std::string jobId,
                                                std::string error) {
  auto job = [this, sessionId, jobId = std::move(jobId), error = std::move(error)] {
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end() || found->second.jobId != jobId) return;
    // Stops further pieces but keeps the partial text. A client that connects later sees that text
    // marked final; the error itself is only in the event below.
    found->second.isFinal = true;
    broadcast(sessionId, "failed", ErrorPayload{error, jobId}.toJSON());
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

// Takes the client off the list without ending its channel. The end handler does the same erase,
// and whichever comes second finds nothing to remove.
asio::awaitable<void> WebChatStreamHub::disconnect(std::int64_t sessionId, std::string clientId) {
  auto job = [this, sessionId, clientId = std::move(clientId)] {
    const auto found = sessions_.find(sessionId);
    if (found != sessions_.end()) found->second.clients.erase(clientId);
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_await std::move(running);
}

asio::awaitable<std::optional<WebChatStreamHub::SessionSnapshot>> WebChatStreamHub::snapshot(
    std::int64_t sessionId) {
  // The copy is made in one queue job, so its values belong to the same moment. No value means
  // that the hub holds no state for the session, which is different from a state with no clients.
  auto job = [this, sessionId]() -> std::optional<SessionSnapshot> {
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return std::nullopt;
    const SessionState& state = found->second;
    return SessionSnapshot{state.lastEventId,        state.jobId,         state.isFinal, state.assistantText,
                           state.assistantReasoning, state.clients.size()};
  };
  auto running = platform::runOn(*queue_, std::move(job));
  co_return co_await std::move(running);
}

// Must run on the hub's queue. The payload is encoded once for all clients, and the id is used up
// even when nobody listens. Delivering cannot change the client list during the loop, since a
// channel that ends only posts its removal.
void WebChatStreamHub::broadcast(std::int64_t sessionId, std::string_view name,
                                 const nlohmann::json& payload) {
  const auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) return;
  SessionState& state = found->second;
  const std::int64_t id = state.lastEventId + 1;
  const WebChatSSEEvent event{id, std::string(name), encodeJSON(payload)};
  // An ended channel takes nothing and stays listed until its disconnect arrives.
  for (const auto& [clientId, channel] : state.clients) channel->deliver(event);
  state.lastEventId = id;
}

// ---- the wire form ----

std::string WebChatWire::encodeSSEEvent(const WebChatSSEEvent& event) {
  std::string block = "id: " + std::to_string(event.id) + "\nevent: " + event.event + "\n";
  if (event.data.empty()) {
    // Gives a client that parses the data as JSON an empty object to read.
    block += "data: {}\n";
  } else {
    std::string_view rest = event.data;
    // Each line of the data needs its own prefix, because a bare line feed would end the field:
    // "a", a line feed and "b" become "data: a" and "data: b", which the browser joins again. A
    // trailing line feed yields one last empty data line.
    while (true) {
      const auto lineFeed = rest.find('\n');
      block += "data: ";
      block += rest.substr(0, lineFeed);
      block += '\n';
      if (lineFeed == std::string_view::npos) break;
      rest.remove_prefix(lineFeed + 1);
    }
  }
  // The blank line ends the event; without it the browser would go on collecting fields.
  block += '\n';
  return block;
}

}  // namespace quorvel
