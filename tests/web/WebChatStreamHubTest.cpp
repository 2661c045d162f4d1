// The chat stream hub on a manual executor: the late-join "state" replay, per-session event ids,
// which job may feed a session, the bounded buffer of a slow client, clients forgotten when their
// stream ends, and the wire form of one event.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "web/chat/WebChatStreamHub.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Snapshot = WebChatStreamHub::SessionSnapshot;

// The fixture puts the hub and every client on one executor that only moves when a test drains it.
// Each helper spawns its coroutine, runs the executor until nothing is left to do and then looks
// at the outcome, so a test reads as plain sequential steps and never waits on real time.
class ChatStreamHub : public ::testing::Test {
 protected:
  // A client that reads every event as it arrives, until it is stopped.
  struct Reader {
    std::vector<WebChatSSEEvent> events;
    bool ended = false;
    platform::TaskHandle task;
  };

  // This body runs before the members are destroyed, so work a test leaves queued still finds the
  // hub and the executor alive.
  ~ChatStreamHub() override { manual.runUntilIdle(); }

  template <class T>
  T run(asio::awaitable<T> operation) {
    // The slot is shared between the coroutine and this function. Being optional, it needs no
    // default value of T and shows whether the operation came to its end.
    auto result = std::make_shared<std::optional<T>>();
    // An awaitable can only be moved and awaited once, so the body must be mutable to move it out
    // of its own capture.
    auto body = [result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
      result->emplace(co_await std::move(operation));
    };
    platform::coSpawn(manual.executor(), std::move(body));
    manual.runUntilIdle();
    EXPECT_TRUE(result->has_value());
    return std::move(**result);
  }
  void run(asio::awaitable<void> operation) {
    // With no value to store, a flag tells completion: an operation still suspended when the
    // executor goes idle leaves it false and fails the check below.
    auto done = std::make_shared<bool>(false);
    auto body = [done, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
      co_await std::move(operation);
      *done = true;
    };
    platform::coSpawn(manual.executor(), std::move(body));
    manual.runUntilIdle();
    EXPECT_TRUE(*done);
  }

  WebChatEventStream connect(std::int64_t sessionId) { return run(hub.connect(sessionId)); }

  std::shared_ptr<Reader> follow(std::int64_t sessionId) {
    auto reader = std::make_shared<Reader>();
    // The coroutine body holds the stream and the Reader does not, so a test that keeps the Reader
    // can still end the stream by cancelling its task.
    auto stream = std::make_shared<WebChatEventStream>(connect(sessionId));
    auto body = [reader, stream]() -> asio::awaitable<void> {
      while (true) {
        auto next = stream->next();
        std::optional<WebChatSSEEvent> event = co_await std::move(next);
        // An empty answer is the end of the stream, not a pause; while nothing is buffered the
        // coroutine stays suspended in the co_await above.
        if (!event) break;
        reader->events.push_back(std::move(*event));
      }
      reader->ended = true;
    };
    reader->task = platform::coSpawn(manual.executor(), std::move(body));
    // Drained before returning, so the "state" replay is already in events and tests can count
    // from it.
    manual.runUntilIdle();
    return reader;
  }

  // Every event the stream holds now, without waiting for more.
  std::vector<WebChatSSEEvent> buffered(WebChatEventStream& stream) {
    std::vector<WebChatSSEEvent> events;
    while (true) {
      auto got = std::make_shared<std::optional<WebChatSSEEvent>>();
      auto body = [got, &stream]() -> asio::awaitable<void> {
        auto next = stream.next();
        *got = co_await std::move(next);
      };
      const platform::TaskHandle task = platform::coSpawn(manual.executor(), std::move(body));
      manual.runUntilIdle();
      // Nothing arrived, so the read is still waiting or the stream has ended. The body refers to
      // the caller's stream by reference, so a waiting read is cancelled and drained before this
      // function returns.
      if (!got->has_value()) {
        task.cancel();
        manual.runUntilIdle();
        return events;
      }
      events.push_back(std::move(**got));
    }
  }

  std::optional<Snapshot> snapshot(std::int64_t sessionId) { return run(hub.snapshot(sessionId)); }
  // Gives -1 for a session the hub has no entry for, which no real id equals because the ids in
  // these tests start at 1.
  std::int64_t lastEventId(std::int64_t sessionId) {
    const auto state = snapshot(sessionId);
    return state ? state->lastEventId : -1;
  }

  static std::vector<std::string> names(const std::vector<WebChatSSEEvent>& events) {
    std::vector<std::string> result;
    for (const WebChatSSEEvent& event : events) result.push_back(event.event);
    return result;
  }

  // Declared before the hub, which is built from its executor and must be destroyed first.
  platform::ManualExecutor manual;
  WebChatStreamHub hub{manual.executor()};
};

TEST_F(ChatStreamHub, AFirstClientOfAFreshSessionGetsAnEmptyStateWithoutJob) {
  // The replay itself takes id 1. Its keys are in alphabetical order, and "jobId" is absent, not
  // empty, as long as no job has started.
  const auto reader = follow(7);
  ASSERT_EQ(reader->events.size(), 1U);
  EXPECT_EQ(reader->events[0],
            (WebChatSSEEvent{1, "state", R"({"assistantReasoning":"","assistantText":"","isFinal":false})"}));
}

TEST_F(ChatStreamHub, ALateClientGetsTheRunningJobReplayedThenTheLiveEvents) {
  const auto early = follow(3);
  run(hub.startJob(3, "job-1"));
  run(hub.appendReasoning(3, "job-1", "think"));
  run(hub.appendText(3, "job-1", "Hello "));
  run(hub.appendText(3, "job-1", "a/b"));
  EXPECT_EQ(names(early->events),
            (std::vector<std::string>{"state", "started", "reasoning", "delta", "delta"}));
  EXPECT_EQ(early->events[3].data, R"({"delta":"Hello ","jobId":"job-1"})");

  // Ids so far: 1 the early client's state, 2 started, 3 reasoning, 4 and 5 the two deltas. The
  // late replay is therefore 6 and carries both text pieces joined, with the slash escaped.
  const auto late = follow(3);
  ASSERT_EQ(late->events.size(), 1U);
  EXPECT_EQ(late->events[0],
            (WebChatSSEEvent{6, "state",
                             R"({"assistantReasoning":"think","assistantText":"Hello a\/b","isFinal":false,)"
                             R"("jobId":"job-1"})"}));

  run(hub.appendText(3, "job-1", "!"));
  // The late client's replay took id 6, so the early one skips it.
  EXPECT_EQ(early->events.back().id, 7);
  EXPECT_EQ(late->events.back(), (WebChatSSEEvent{7, "delta", R"({"delta":"!","jobId":"job-1"})"}));
}

TEST_F(ChatStreamHub, AClientConnectingAfterDoneSeesTheFinalMarkdownAndNothingMore) {
  const auto watcher = follow(4);
  run(hub.startJob(4, "j"));
  run(hub.appendText(4, "j", "draft [#1]"));
  run(hub.finishJob(4, "j", "final [\\[#1\\]](/item/u)", {42, 7}));
  // State, started and delta took ids 1 to 3, so "done" is 4. The raw strings here need the
  // delimiter j because the Markdown link puts a closing parenthesis right before a quote, which
  // would end a plain raw string.
  EXPECT_EQ(watcher->events.back(),
            (WebChatSSEEvent{
                4, "done",
                R"j({"citedItemIds":[42,7],"finalMarkdown":"final [\\[#1\\]](\/item\/u)","jobId":"j"})j"}));

  // The final Markdown replaces the draft instead of being added to it, so the replay holds no
  // trace of "draft".
  const auto late = follow(4);
  ASSERT_EQ(late->events.size(), 1U);
  EXPECT_EQ(
      late->events[0].data,
      R"j({"assistantReasoning":"","assistantText":"final [\\[#1\\]](\/item\/u)","isFinal":true,"jobId":"j"})j");
  // The job id still matches, but the job is final, so the piece is dropped.
  run(hub.appendText(4, "j", "late piece"));
  EXPECT_EQ(late->events.size(), 1U);
}

TEST_F(ChatStreamHub, OnlyTheCurrentJobFeedsTheSession) {
  const auto reader = follow(1);

  // Text after a failure is dropped; a finish after it still applies.
  run(hub.startJob(1, "a"));
  run(hub.appendText(1, "a", "part"));
  run(hub.failJob(1, "a", "Network error: x"));
  EXPECT_EQ(reader->events.back().data, R"({"error":"Network error: x","jobId":"a"})");
  // This is id 4, after state, started, delta and failed.
  const std::int64_t afterFailure = lastEventId(1);
  run(hub.appendText(1, "a", "more"));
  run(hub.appendReasoning(1, "a", "more"));
  EXPECT_EQ(lastEventId(1), afterFailure);
  EXPECT_EQ(snapshot(1)->assistantText, "part");
  run(hub.finishJob(1, "a", "whole", {}));
  EXPECT_EQ(reader->events.back().event, "done");
  EXPECT_EQ(snapshot(1)->assistantText, "whole");

  // A new job replaces a running one at once: the old job's calls change and send nothing.
  run(hub.startJob(1, "b"));
  run(hub.appendText(1, "b", "new"));
  const std::size_t seen = reader->events.size();
  run(hub.appendText(1, "a", "old"));
  run(hub.finishJob(1, "a", "old final", {1}));
  run(hub.failJob(1, "a", "old failure"));
  EXPECT_EQ(reader->events.size(), seen);
  // The finish of "a", the start of "b" and the piece "new" took ids 5, 6 and 7, which is
  // afterFailure + 3. The three calls for "a" took none and left the text of "b" alone.
  EXPECT_EQ(snapshot(1), (Snapshot{afterFailure + 3, "b", false, "new", "", 1}));

  // Empty pieces use no id.
  run(hub.appendText(1, "b", ""));
  run(hub.appendReasoning(1, "b", ""));
  EXPECT_EQ(lastEventId(1), afterFailure + 3);

  // A session nobody connected to and no job started: nothing happens, nothing is made.
  run(hub.appendText(9, "b", "x"));
  run(hub.finishJob(9, "b", "x", {}));
  run(hub.failJob(9, "b", "x"));
  run(hub.disconnect(9, "client"));
  EXPECT_EQ(snapshot(9), std::nullopt);
}

TEST_F(ChatStreamHub, EventsWithoutClientsStillTakeTheirIds) {
  run(hub.startJob(2, "j"));
  run(hub.appendText(2, "j", "a"));
  // Started and delta took ids 1 and 2 with no client connected, so the first replay below is 3.
  EXPECT_EQ(snapshot(2), (Snapshot{2, "j", false, "a", "", 0}));
  const auto reader = follow(2);
  EXPECT_EQ(reader->events.at(0).id, 3);
}

TEST_F(ChatStreamHub, ASlowClientLosesOnlyItsOldestEvents) {
  WebChatEventStream slow = connect(5);  // its "state" waits unread
  const auto fast = follow(5);
  run(hub.startJob(5, "j"));
  // The count is chosen to overflow the unread buffer by exactly one event.
  for (int i = 0; i < 511; ++i) run(hub.appendText(5, "j", std::to_string(i)));

  // 513 events reached the slow client (its state, "started" and 511 pieces; id 2 was the other
  // client's replay): the oldest, its state, went.
  const std::vector<WebChatSSEEvent> kept = buffered(slow);
  // Ids 3 to 514 are 512 events in a row, so nothing was lost from the middle or the end.
  ASSERT_EQ(kept.size(), WebChatEventStream::kBufferLimit);
  EXPECT_EQ(kept.front().id, 3);
  EXPECT_EQ(kept.front().event, "started");
  EXPECT_EQ(kept.back().id, 514);
  // Each run drains the executor, so this reader empties its buffer between events and loses none.
  EXPECT_EQ(fast->events.size(), 1U + 1U + 511U);
}

TEST_F(ChatStreamHub, AClientIsForgottenOnceItsStreamEnds) {
  // Two ways for a client to go: a reader whose task is cancelled while it waits, and a stream
  // object destroyed without ever being read.
  const auto cancelled = follow(6);
  std::optional<WebChatEventStream> dropped(connect(6));
  EXPECT_EQ(snapshot(6)->clientCount, 2U);

  cancelled->task.cancel();
  manual.runUntilIdle();
  EXPECT_TRUE(cancelled->task.isFinished());
  EXPECT_EQ(snapshot(6)->clientCount, 1U);

  // The hub's count is only checked after a drain, because the removal may itself be work on the
  // executor.
  dropped.reset();
  manual.runUntilIdle();
  EXPECT_EQ(snapshot(6)->clientCount, 0U);
  // The entry stays, with its ids.
  EXPECT_EQ(snapshot(6)->lastEventId, 2);

  // A finished stream answers nothing without waiting.
  WebChatEventStream finished = connect(6);
  finished.finish();
  // A next() that waited would leave run without a result and fail there; here the empty event is
  // the result of a completed call.
  EXPECT_EQ(run(finished.next()), std::nullopt);
}

TEST(ChatSSEEncoding, OneBlockPerEventWithOneDataLinePerLine) {
  struct Case {
    WebChatSSEEvent event;
    std::string block;
  };
  // A line break always starts another data line, even at the end: "a\n\nb\n" gives four, the
  // second and fourth empty. Empty data is written as {}.
  const Case cases[] = {
      {{12, "delta", R"({"delta":"x"})"}, "id: 12\nevent: delta\ndata: {\"delta\":\"x\"}\n\n"},
      {{1, "state", "a\nb"}, "id: 1\nevent: state\ndata: a\ndata: b\n\n"},
      {{2, "x", "a\n\nb\n"}, "id: 2\nevent: x\ndata: a\ndata: \ndata: b\ndata: \n\n"},
      {{3, "failed", ""}, "id: 3\nevent: failed\ndata: {}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebServer::encodeSSEEvent(c.event), c.block) << c.event.data;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
