// The chat controller's sends end to end over a SQLite file of items and chunks, the real routers
// against the fake online service (plain and streamed completions, error events, gates between
// pieces) and the key in an in-memory keychain: what the model is sent, what the caller is told and
// in which order, what is stored, the one non-streamed retry, session citation numbers,
// cancellation, the embedding-space mismatch and the stream recording.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "platform/TaskCancellation.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::FakeGate;
using testing_support::FakeReply;
using testing_support::FakeRequest;
using Segment = ChatController::StreamSegment;
namespace Fake = testing_support::FakeOpenRouter;

// Both request() and the session that one test creates straight in the store use this list, so the
// two belong to the same namespaces.
const std::vector<std::string> kNamespaces{"ns"};
// The reply to a chat request whose system prompt has no context block. Its intent is "none" and
// both bounds are null, so the question adds no time range to the context search.
constexpr std::string_view kNoIntent =
    R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";

// Turns a segment into the text that Calls::order holds, so one string comparison checks kind,
// text and position together. The text of a reasoningComplete segment is left out. The switch has
// no default, which lets compilers point out an enumerator added later; the last return is reached
// just for a value outside the three.
std::string describe(const Segment& segment) {
  switch (segment.kind) {
    case Segment::Kind::text:
      return "text " + segment.text;
    case Segment::Kind::reasoning:
      return "reasoning " + segment.text;
    case Segment::Kind::reasoningComplete:
      return "reasoningComplete";
  }
  return "";
}

FakeReply streamOf(const std::vector<std::string>& payloads) { return FakeReply::eventStream(payloads); }

// A stream payload that carries an error object in place of a piece of text. Its code and message
// turn up again in the printed retry warning as "OpenRouter stream error (502): overloaded", so
// changing them here means changing that expectation too.
std::string errorEvent() { return json{{"error", {{"code", 502}, {"message", "overloaded"}}}}.dump(); }

// Fixture that puts a real controller in front of the fake server. A test queues replies with
// replyStreamed() and replyPlain(), sends, and then looks at three places: answers() for what the
// server got, storedMessages() for what the database holds, and recordedEvents() for what the
// recorder wrote. Replies are handed out first in, first out per queue, so they must be queued in
// the order in which the requests will arrive.
class ChatControllerSendTest : public testing_support::ChatContextWorld {
 protected:
  ChatControllerSendTest() {
    expectNoChatCompletions = false;
    answerEmbeddingsWithUnitVector();
    ChatController::Options options = controllerOptions();
    // The controller gets a plain pointer to the recorder member. Members are built before the
    // constructor body runs, so the pointer refers to a finished object here.
    options.streamRecorder = &recorder;
    controller = std::make_shared<ChatController>(std::move(options));
    // The temporal questions get no intent; answers come from the test's queues, a plain 200 "OK"
    // when those are empty.
    server.setHandler(openrouter_test::kChatPath, [this](const FakeRequest& request) {
      // The body is const, so indexing it inserts nothing; in return "messages" must be there with
      // at least one entry, as nlohmann's const operator[] does not check for a missing key.
      const json body = request.json();
      const std::string system = body["messages"][0].value("content", "");
      // The context block in the system prompt is what tells a request for an answer from a
      // temporal question. The latter returns before anything is recorded, so the counts taken
      // from answers() cover answer requests alone. A change to the "Context:" marker in the
      // prompt would send every request down this branch.
      if (system.find("\n\nContext:\n\n") == std::string::npos) {
        return FakeReply::json(200, Fake::chatCompletion(kNoIntent));
      }
      const std::lock_guard lock(repliesMutex);
      // A missing "stream" flag counts as false, so the request itself decides which queue it
      // draws from. A retry without streaming therefore takes its reply from plainReplies even
      // though the send began as a streamed one.
      std::vector<FakeReply>& queue = body.value("stream", false) ? streamReplies : plainReplies;
      // Recorded before a reply is picked, so requests that are answered with an error status or
      // left hanging are counted as well.
      answerBodies.push_back(body);
      if (queue.empty()) return FakeReply::json(200, Fake::chatCompletion("OK"));
      FakeReply reply = queue.front();
      queue.erase(queue.begin());
      return reply;
    });
  }

  // Two items with one chunk each. Item 1 has the higher value, 0.9 against 0.8, and the streamed
  // test expects the ids in the order 1, 2. Just item 1 has a summary.
  void addLibrary() {
    addItem({.id = 1, .title = "Alpha", .content = "Alpha text."});
    addItem({.id = 2, .title = "Beta", .content = "Beta text."});
    addChunk(11, 1, 0, "Alpha chunk", 0.9);
    addChunk(12, 2, 0, "Beta chunk", 0.8);
    addSummary(1, "en", "Alpha summary");
  }

  // Queues the reply to the next streamed answer request. The lock is needed because the server's
  // handler takes replies from the same vector.
  void replyStreamed(FakeReply reply) {
    const std::lock_guard lock(repliesMutex);
    streamReplies.push_back(std::move(reply));
  }
  void replyPlain(FakeReply reply) {
    const std::lock_guard lock(repliesMutex);
    plainReplies.push_back(std::move(reply));
  }
  // Returns a copy made under the lock, so a test can look at the bodies, or poll their number,
  // while the server may still be adding to them.
  std::vector<json> answers() {
    const std::lock_guard lock(repliesMutex);
    return answerBodies;
  }

  // A request without an override, so its context comes from the library. Tests that are not about
  // retrieval set overrideContext afterwards and need no items at all.
  static ChatController::SendRequest request(std::string text) {
    ChatController::SendRequest request;
    request.text = std::move(text);
    request.namespaces = kNamespaces;
    request.contextType = "item";
    return request;
  }

  // Every callback of a streamed send, in the order they came.
  struct Calls {
    // The order list mixes all kinds of callbacks, while segments holds the stream pieces alone,
    // which is why tests wait on segments.size() to know how far a stream has come. A second
    // context update would replace the first in context but still add an entry to order.
    std::vector<std::string> order;
    std::vector<Segment> segments;
    std::optional<ChatController::ContextUpdate> context;
  };

  // Runs a streamed send with a full set of callbacks. The callbacks keep a reference to calls, so
  // it must outlive the send, including one that goes on after its caller was cancelled. The
  // request is taken by value, which lets a test reuse the same question for several sends. The
  // order of the callback parameters is not the order of the calls: the context handler is passed
  // last but is called before the first segment.
  asio::awaitable<ChatController::SendResult> stream(ChatController::SendRequest request, Calls& calls) {
    auto sending = controller->streamMessage(
        std::move(request), std::nullopt,
        [&calls](const RemoteModelOption&) { calls.order.push_back("model"); },
        [&calls](const Segment& segment) {
          calls.order.push_back(describe(segment));
          calls.segments.push_back(segment);
        },
        [&calls](std::int64_t prompt, std::int64_t completion) {
          calls.order.push_back("usage " + std::to_string(prompt) + " " + std::to_string(completion));
        },
        [&calls](const ChatController::ContextUpdate& update) {
          calls.order.push_back("context");
          calls.context = update;
        });
    co_return co_await std::move(sending);
  }

  // Reads the turns back from the database through the controller's current session, so it follows
  // the controller when that session changes.
  std::vector<ChatStore::ChatMessageRecord> storedMessages() {
    const auto state = drive(ChatControllerInternals::sessionState(*controller));
    // No session exists until a question has been accepted, so an empty list here means that
    // nothing was stored.
    if (!state.currentSessionId) return {};
    return drive(db->knowledge().chat().loadChatSessionAsync(*state.currentSessionId)).messages;
  }

  std::vector<json> recordedEvents() {
    // The recorder writes through a serial queue on the manual executor. Without running it to
    // idle first, the file would lack the events that are still waiting there.
    manual.runUntilIdle();
    std::vector<json> events;
    const std::optional<std::filesystem::path> file = recorder.url();
    // Without a recording file there are no events, which is a valid outcome for a test that
    // leaves recording off.
    if (!file) return events;
    std::ifstream in(*file);
    for (std::string line; std::getline(in, line);) {
      // The file holds one JSON object per line. A line that is not valid JSON makes parse throw
      // and so fails the test.
      if (!line.empty()) events.push_back(json::parse(line));
    }
    return events;
  }
  // An event without a path yields an empty string, so the positions still match those of
  // recordedEvents().
  std::vector<std::string> recordedPaths() {
    std::vector<std::string> paths;
    for (const json& event : recordedEvents()) paths.push_back(event.value("path", ""));
    return paths;
  }

  // The enabled check reads the defaults whenever it is called, so a test can switch recording on
  // after the fixture is built. The defaults, clock, executor and directory come from the base
  // class and are therefore ready before this member is initialized.
  ChatStreamRecorder recorder{defaults, clock, std::make_unique<platform::SerialQueue>("recorder", manual),
                              [this] { return ChatStreamRecording::enabled(defaults); }, dir.path()};
  // Guards the two reply queues and answerBodies, which the server's handler and the test body
  // both use.
  std::mutex repliesMutex;
  std::vector<FakeReply> streamReplies;
  std::vector<FakeReply> plainReplies;
  std::vector<json> answerBodies;
};

TEST_F(ChatControllerSendTest, OverrideSendAsksWithTheOverrideAndEarlierTurnsAndStoresBothTurns) {
  replyPlain(FakeReply::json(200, Fake::chatCompletion("First answer")));
  replyPlain(FakeReply::json(200, Fake::chatCompletion("Second answer")));
  ChatController::SendRequest first = request("First?");
  // With an override the context is the given text, so no library is needed and the hits stay
  // empty.
  first.overrideContext = "my text";
  drive(controller->sendMessage(first, 100));

  // The blanks around the question are there to be trimmed: the model is sent "What now?" and the
  // same text is stored.
  ChatController::SendRequest second = request("  What now?  ");
  second.overrideContext = "my text";
  const ChatController::SendResult result = drive(controller->sendMessage(second, 100));

  EXPECT_EQ(result.response, "Second answer");
  EXPECT_EQ(result.context, "### Context\n\n> my text");
  EXPECT_TRUE(result.hits.empty());
  const std::vector<json> bodies = answers();
  ASSERT_EQ(bodies.size(), 2u);
  const json& messages = bodies[1]["messages"];
  // One system prompt, the two turns of the first send and the new question make four. The current
  // question must appear once, at the end, and not a second time as part of the history.
  ASSERT_EQ(messages.size(), 4u);
  const std::string system = messages[0]["content"];
  // Just the end of the prompt is checked, so its instructions may change freely as long as the
  // context block stays last.
  EXPECT_TRUE(system.ends_with("\n\nContext:\n\n### Context\n\n> my text")) << system;
  EXPECT_EQ(messages[1]["content"], "First?");
  EXPECT_EQ(messages[2]["content"], "First answer");
  EXPECT_EQ(messages[3]["role"], "user");
  EXPECT_EQ(messages[3]["content"], "What now?");
  EXPECT_FALSE(bodies[1].value("stream", false));

  const auto stored = storedMessages();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].content, "What now?");
  EXPECT_EQ(stored[3].role, "assistant");
  EXPECT_EQ(stored[3].content, "Second answer");
}

// Checks that a question of whitespace alone returns early. The override comes back as it was
// given, "kept", without the heading and quote mark that an answered send puts around it.
TEST_F(ChatControllerSendTest, BlankQuestionReturnsTheOverrideWithoutAskingOrStoring) {
  Calls calls;
  ChatController::SendRequest blank = request(" \n\t ");
  blank.overrideContext = "kept";
  const ChatController::SendResult streamed = drive(stream(blank, calls));
  EXPECT_EQ(streamed.response, "");
  EXPECT_EQ(streamed.context, "kept");
  // The model callback comes even for a blank question, so a caller may not take it as a sign that
  // a request was sent.
  EXPECT_EQ(calls.order, std::vector<std::string>{"model"});

  const ChatController::SendResult plain = drive(controller->sendMessage(request("   "), 100));
  EXPECT_EQ(plain, ChatController::SendResult{});
  // This count covers the whole chat path, temporal questions included, which answers() would
  // leave out.
  EXPECT_EQ(server.requestCount(openrouter_test::kChatPath), 0u);
  EXPECT_FALSE(drive(ChatControllerInternals::sessionState(*controller)).currentSessionId);
}

TEST_F(ChatControllerSendTest, OverrideIdsThatAreMissingGivePlainOverrideAndFoundOnesScoreOne) {
  ChatController::SendRequest missing = request("Q?");
  missing.overrideContext = "plain";
  // Neither id exists in the database at this point, so no item can be built into the context and
  // the override text is used instead.
  missing.overrideItemIds = std::vector<std::int64_t>{404, 0};
  // No reply is queued, so the server answers "OK"; this test looks at the context and the session
  // state, not at the answer.
  const ChatController::SendResult plain = drive(controller->sendMessage(missing, 100));
  EXPECT_EQ(plain.context, "### Context\n\n> plain");
  EXPECT_TRUE(drive(ChatControllerInternals::citationState(*controller)).sessionContextItemIds.empty());
  EXPECT_EQ(drive(ChatControllerInternals::sessionState(*controller)).sessionExplicitContextItemIds,
            std::vector<std::int64_t>{});

  addLibrary();
  ChatControllerInternals::CitationState state;
  state.sessionContextItemIds = {2};
  // The two scores cover both directions. Item 1 is found through its override id and rises from
  // 0.4 to 1.0, while item 2 starts at 1.3 and must not be lowered to 1.0.
  state.bestScoreByItemId = {{2, 1.3}, {1, 0.4}};
  drive(ChatControllerInternals::setCitationState(*controller, state));
  ChatController::SendRequest found = request("Q2?");
  found.overrideContext = "fallback";
  found.overrideItemIds = std::vector<std::int64_t>{1};
  found.forcedItemIds = std::vector<std::int64_t>{2};
  drive(controller->sendMessage(found, 100));

  const auto scores = drive(ChatControllerInternals::citationState(*controller)).bestScoreByItemId;
  EXPECT_EQ(scores.at(1), 1.0);
  EXPECT_EQ(scores.at(2), 1.3);
  // Item 1 came in through overrideItemIds and item 2 through forcedItemIds; the forced one alone
  // becomes part of the session's explicit context.
  EXPECT_EQ(drive(ChatControllerInternals::sessionState(*controller)).sessionExplicitContextItemIds,
            std::vector<std::int64_t>{2});
}

TEST_F(ChatControllerSendTest, StreamedSendReportsInOrderAndSegmentsArriveBeforeTheGateOpens) {
  addLibrary();
  FakeGate gate;
  // These three events can be sent at once, and the rest waits for the gate. That splits "Hello"
  // into "Hel" before the gate and "lo" after it.
  FakeReply reply =
      streamOf({Fake::streamReasoning("R").dump(), json{{"type", "response.reasoning.done"}}.dump(),
                Fake::streamDelta("Hel").dump()});
  reply.waitFor(gate);
  reply.sse(Fake::streamDelta("lo").dump());
  reply.sse(Fake::streamUsage({12, 34, 0.001}).dump());
  reply.sse("[DONE]");
  replyStreamed(std::move(reply));

  Calls calls;
  std::optional<ChatController::SendResult> result;
  // The send cannot finish while the gate is closed, so it runs as a coroutine of its own and the
  // test drives the loop step by step. It writes to locals by reference, which is why the test
  // waits for the result before it leaves their scope.
  auto body = [&]() -> asio::awaitable<void> {
    auto sending = stream(request("Tell me"), calls);
    result.emplace(co_await std::move(sending));
  };
  platform::coSpawn(main.executor(), body);
  // Three segments are the reasoning, its end and "Hel". Having them while the gate is still
  // closed proves that pieces are passed on as they arrive and not gathered until the stream ends.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return calls.segments.size() == 3; }));
  EXPECT_FALSE(gate.isOpen());
  gate.open();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return result.has_value(); }));

  // The context is reported before the first piece, so a caller can already resolve citations
  // while the text comes in. The usage comes after the last piece.
  const std::vector<std::string> expected{"model",    "context", "reasoning R", "reasoningComplete",
                                          "text Hel", "text lo", "usage 12 34"};
  EXPECT_EQ(calls.order, expected);
  EXPECT_EQ(result->response, "Hello");
  ASSERT_TRUE(calls.context);
  const auto state = drive(ChatControllerInternals::sessionState(*controller));
  // The fallback of -1 makes the comparison fail, instead of throwing, when there is no current
  // session.
  EXPECT_EQ(calls.context->sessionId, state.currentSessionId.value_or(-1));
  EXPECT_EQ(calls.context->itemIds, (std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(calls.context->semanticCitations.size(), 2u);
  EXPECT_EQ(calls.context->semanticCitations[0].itemId, 1);
  EXPECT_EQ(calls.context->citationNumbers.size(), 2u);
  EXPECT_EQ(calls.context->similarityScoresByItemId.size(), 2u);
  EXPECT_EQ(result->hits.size(), 2u);
  EXPECT_EQ(storedMessages().back().content, "Hello");
  // The finished send must clear its task, or the controller would look busy forever.
  EXPECT_FALSE(state.hasActiveSendTask);
}

TEST_F(ChatControllerSendTest, ErrorEventAfterTextIsRetriedOnceWithoutStreaming) {
  replyStreamed(streamOf({Fake::streamDelta("Part").dump(), errorEvent(), "[DONE]"}));
  replyPlain(FakeReply::json(200, Fake::chatCompletion("Whole answer")));
  Calls calls;
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  std::optional<ChatController::SendResult> result;
  const auto lines = testing_support::printedLines([&] { result = drive(stream(question, calls)); });

  // "Part" had already reached the caller and is not taken back, and the retried answer is not
  // sent as a segment. A caller has to replace the streamed text with result.response, which holds
  // the whole answer.
  EXPECT_EQ(calls.segments, (std::vector<Segment>{Segment{Segment::Kind::text, "Part"}}));
  EXPECT_EQ(result->response, "Whole answer");
  EXPECT_EQ(storedMessages().back().content, "Whole answer");
  const std::vector<json> bodies = answers();
  // One streamed and one plain request; a third would mean that the retry was repeated.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[1].value("stream", false));
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  EXPECT_NE(
      joined.find("\u26A0\uFE0F Chat stream failed with recoverable error (OpenRouter stream error (502): "
                  "overloaded); retrying once without streaming."),
      std::string::npos)
      << joined;
  EXPECT_NE(joined.find("\u2139\uFE0F Chat non-stream fallback succeeded after stream error."),
            std::string::npos);
}

// Here the error event comes before any text, and the retry is made all the same. When the retry
// fails too, the caller gets a SendError that still carries the context built for the question.
TEST_F(ChatControllerSendTest, FailingRetryThrowsLlmFailedWithItsError) {
  replyStreamed(streamOf({errorEvent(), "[DONE]"}));
  replyPlain(Fake::error(500, "broken"));
  Calls calls;
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  std::string joined;
  const auto lines = testing_support::printedLines([&] {
    try {
      drive(stream(question, calls));
      ADD_FAILURE() << "no error";
    } catch (const ChatController::SendError& error) {
      EXPECT_EQ(error.kind(), ChatController::SendError::Kind::llmFailed);
      EXPECT_EQ(error.context(), "### Context\n\n> ctx");
    }
  });
  for (const std::string& line : lines) joined += line + "\n";
  EXPECT_NE(joined.find("\u26A0\uFE0F Chat non-stream fallback failed: "), std::string::npos) << joined;
  // The question is stored before the model is asked, so it stays after a failure, while no
  // assistant turn is written.
  EXPECT_EQ(storedMessages().size(), 1u);
}

TEST_F(ChatControllerSendTest, OtherStreamEndingsNeedNoRetry) {
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  // Reasoning only: an empty answer, stored.
  replyStreamed(streamOf({Fake::streamReasoning("thinking").dump(), "[DONE]"}));
  Calls calls;
  EXPECT_EQ(drive(stream(question, calls)).response, "");
  EXPECT_EQ(storedMessages().back().role, "assistant");
  EXPECT_EQ(storedMessages().back().content, "");

  // An error status.
  replyStreamed(Fake::error(429, "slow down"));
  try {
    drive(stream(question, calls));
    ADD_FAILURE() << "no error";
  } catch (const ChatController::SendError& error) {
    EXPECT_EQ(error.kind(), ChatController::SendError::Kind::llmFailed);
  }
  // One request from the reasoning stream and one from the 429. An error status on the request
  // itself is not retried, unlike an error event inside a stream that has begun.
  EXPECT_EQ(answers().size(), 2u);

  // No key: nothing is sent, and the user's turn is stored.
  keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount);
  // The earlier sends of this test share the session, so the check is made against the number of
  // turns before this send.
  const std::size_t before = storedMessages().size();
  try {
    drive(stream(question, calls));
    ADD_FAILURE() << "no error";
  } catch (const ChatController::SendError& error) {
    EXPECT_EQ(error.kind(), ChatController::SendError::Kind::llmFailed);
    EXPECT_STREQ(error.what(), "OpenRouter API key required");
  }
  // Still two, so the missing key was noticed before anything went out.
  EXPECT_EQ(answers().size(), 2u);
  EXPECT_EQ(storedMessages().size(), before + 1);
  EXPECT_EQ(storedMessages().back().role, "user");
}

TEST_F(ChatControllerSendTest, CitationsOffKeepTheAnswerAndStoreNoCitations) {
  addLibrary();
  replyStreamed(Fake::streamedChat({"See [#1]."}));
  ChatController::SendRequest question = request("Q?");
  question.includeCitations = false;
  Calls calls;
  const ChatController::SendResult result = drive(stream(question, calls));
  // The marker stays in the text as the model wrote it; turning citations off affects the lists
  // and the stored JSON, which is an empty array and not an empty string.
  EXPECT_EQ(result.response, "See [#1].");
  EXPECT_TRUE(result.citations.empty());
  EXPECT_TRUE(result.citedItemIds.empty());
  EXPECT_EQ(storedMessages().back().citationsJSON, "[]");
}

TEST_F(ChatControllerSendTest, CallerWithoutCallbacksStillGetsTheAnswer) {
  replyStreamed(Fake::streamedChat({"Just ", "this"}));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  // Empty function objects stand for all four callbacks, so the controller has to check each
  // before calling it.
  const ChatController::SendResult result = drive(controller->streamMessage(question, 100, {}, {}, {}, {}));
  EXPECT_EQ(result.response, "Just this");
}

TEST_F(ChatControllerSendTest, AnswersAreRenumberedToSessionNumbers) {
  addLibrary();
  ChatControllerInternals::CitationState state;
  // Item 2 already has session number 1, and the next free number is 2. In the new prompt the
  // items are listed as 1, 2, so the model's [#1] means item 1 and its [2] means item 2. Item 1
  // gets the free number 2 and item 2 keeps 1, which turns "A [#1], B [2]" into "A [#2], B [#1]".
  // The bare [2] also gains its hash sign.
  state.citationNumberByItemId = {{2, 1}};
  state.citationNextNumber = 2;
  state.sessionContextItemIds = {2};
  drive(ChatControllerInternals::setCitationState(*controller, state));
  replyPlain(FakeReply::json(200, Fake::chatCompletion("A [#1], B [2]")));

  ChatController::SendRequest question = request("Both?");
  question.overrideContext = "fallback";
  question.overrideItemIds = std::vector<std::int64_t>{1, 2};
  const ChatController::SendResult result = drive(controller->sendMessage(question, 100));

  EXPECT_EQ(result.response, "A [#2], B [#1]");
  ASSERT_EQ(result.citations.size(), 2u);
  // The citations are ordered by session number and not by where they stand in the answer, so item
  // 2 comes first.
  EXPECT_EQ(result.citations[0].index, 1);
  EXPECT_EQ(result.citations[0].itemId, 2);
  EXPECT_EQ(result.citations[1].index, 2);
  EXPECT_EQ(result.citations[1].itemId, 1);
  EXPECT_EQ(result.citedItemIds, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(storedMessages().back().content, "A [#2], B [#1]");
}

TEST_F(ChatControllerSendTest, SecondSendCancelsTheFirstAndKeepsItsOwnTask) {
  FakeReply hanging = streamOf({Fake::streamDelta("slow").dump()});
  // Keeps the stream open after its first piece, so the first send can end just by being
  // cancelled.
  hanging.hang();
  replyStreamed(std::move(hanging));
  FakeGate gate;
  FakeReply gated = streamOf({Fake::streamDelta("sec").dump()});
  gated.waitFor(gate);
  gated.sse(Fake::streamDelta("ond").dump());
  gated.sse("[DONE]");
  replyStreamed(std::move(gated));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";

  Calls firstCalls;
  std::exception_ptr firstError;
  bool firstDone = false;
  auto first = [&]() -> asio::awaitable<void> {
    try {
      auto sending = stream(question, firstCalls);
      co_await std::move(sending);
    } catch (...) {
      firstError = std::current_exception();
    }
    firstDone = true;
  };
  platform::coSpawn(main.executor(), first);
  // The first request must have taken the hanging reply before the second send starts; otherwise
  // the two could draw each other's replies from the queue.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return firstCalls.segments.size() == 1; }));

  Calls secondCalls;
  std::optional<ChatController::SendResult> second;
  auto secondBody = [&]() -> asio::awaitable<void> {
    auto sending = stream(question, secondCalls);
    second.emplace(co_await std::move(sending));
  };
  platform::coSpawn(main.executor(), secondBody);
  // Waits until the first send has ended and the second is in mid-stream, the moment at which a
  // late cleanup by the first could do harm.
  ASSERT_TRUE(
      testing_support::driveUntil(manual, [&] { return firstDone && secondCalls.segments.size() == 1; }));
  EXPECT_TRUE(platform::isTaskCancellation(firstError));
  const auto during = drive(ChatControllerInternals::sessionState(*controller));
  EXPECT_TRUE(during.hasActiveSendTask);
  // Sends are numbered, and the active one is the second. The cancelled first send must see that
  // the token is no longer its own and leave the task of the second alone.
  EXPECT_EQ(during.activeSendToken, 2);
  gate.open();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return second.has_value(); }));
  EXPECT_EQ(second->response, "second");
  EXPECT_FALSE(drive(ChatControllerInternals::sessionState(*controller)).hasActiveSendTask);
  // Cancelling must reach the network as well: the server sees the connection of the hanging
  // stream closed.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.clientClosedConnections() >= 1; }));
  // The first send stored its question only.
  const auto stored = storedMessages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[1].role, "user");
  EXPECT_EQ(stored[2].content, "second");
}

// Leaving the session of an answer in progress, by a new chat or by opening another session,
// cancels the answer: within one turn of the loop the online request under it is closed.
TEST_F(ChatControllerSendTest, LeavingTheSessionOfAStreamedAnswerClosesItsRequestWithinOneTurn) {
  // One way to leave a session, with a name for the trace. Both ways run through the same steps
  // below.
  struct Leaving {
    const char* name;
    std::function<asio::awaitable<void>(ChatController&, std::int64_t other)> leave;
  };
  const Leaving ways[] = {
      {"a new chat", [](ChatController& chat, std::int64_t) { return chat.startNewSession(); }},
      {"another session",
       [](ChatController& chat, std::int64_t other) -> asio::awaitable<void> {
         auto loading = chat.loadSession(other);
         co_await std::move(loading);
       }},
  };
  // Created in the store and not through the controller, so there is a session to open without
  // changing the controller's current one.
  const std::optional<std::int64_t> other =
      drive(db->knowledge().chat().createChatSession(kNamespaces, "model", {}, {}, {}, "item", "{}"));
  ASSERT_TRUE(other);
  // The server's count grows over both passes, so each pass compares with the value at the end of
  // the one before.
  std::size_t closedBefore = 0;
  for (const Leaving& way : ways) {
    SCOPED_TRACE(way.name);
    FakeReply hanging = streamOf({Fake::streamDelta("partial").dump()});
    hanging.hang();
    replyStreamed(std::move(hanging));
    ChatController::SendRequest question = request("Still there?");
    question.overrideContext = "ctx";
    Calls calls;
    std::exception_ptr error;
    bool ended = false;
    auto streamed = [&]() -> asio::awaitable<void> {
      try {
        auto sending = stream(question, calls);
        co_await std::move(sending);
      } catch (...) {
        error = std::current_exception();
      }
      ended = true;
    };
    platform::coSpawn(main.executor(), streamed);
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return calls.segments.size() == 1; }));
    // The request is still open before the session is left, so the close seen later comes from the
    // leaving.
    ASSERT_EQ(server.clientClosedConnections(), closedBefore);

    bool left = false;
    auto leaving = [&]() -> asio::awaitable<void> {
      auto leave = way.leave(*controller, *other);
      co_await std::move(leave);
      left = true;
    };
    platform::coSpawn(main.executor(), leaving);
    // This single run is the one turn of the loop allowed for the cancellation. The loop is not
    // driven again by the test until the closed connection has been checked, so work put off to a
    // later turn would show up as a failure.
    manual.runUntilIdle();
    EXPECT_TRUE(server.waitForClientClosedConnections(closedBefore + 1));
    closedBefore = server.clientClosedConnections();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return ended && left; }));
    EXPECT_TRUE(platform::isTaskCancellation(error));
  }
}

TEST_F(ChatControllerSendTest, PlainSendCancelsARunningStreamedSendFirst) {
  FakeReply hanging = streamOf({Fake::streamDelta("slow").dump()});
  hanging.hang();
  replyStreamed(std::move(hanging));
  replyPlain(FakeReply::json(200, Fake::chatCompletion("plain")));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  Calls calls;
  std::exception_ptr streamedError;
  bool streamedDone = false;
  auto streamed = [&]() -> asio::awaitable<void> {
    try {
      auto sending = stream(question, calls);
      co_await std::move(sending);
    } catch (...) {
      streamedError = std::current_exception();
    }
    streamedDone = true;
  };
  platform::coSpawn(main.executor(), streamed);
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return calls.segments.size() == 1; }));

  EXPECT_EQ(drive(controller->sendMessage(question, 100)).response, "plain");
  // Checked without driving the loop any further: by the time the plain send returns, the streamed
  // one has fully ended, not merely been asked to stop.
  EXPECT_TRUE(streamedDone);
  EXPECT_TRUE(platform::isTaskCancellation(streamedError));
  EXPECT_FALSE(drive(ChatControllerInternals::sessionState(*controller)).hasActiveSendTask);
}

TEST_F(ChatControllerSendTest, CancellingTheCallerDoesNotStopTheSend) {
  FakeGate gate;
  FakeReply reply = streamOf({Fake::streamDelta("Hel").dump()});
  reply.waitFor(gate);
  reply.sse(Fake::streamDelta("lo").dump());
  reply.sse("[DONE]");
  replyStreamed(std::move(reply));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  Calls calls;
  std::exception_ptr callerError;
  bool callerDone = false;
  // The catch keeps a cancellation from leaving the coroutine, so callerDone is set whichever way
  // the wait ends.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      auto sending = stream(question, calls);
      co_await std::move(sending);
    } catch (...) {
      callerError = std::current_exception();
    }
    callerDone = true;
  };
  const platform::TaskHandle caller = platform::coSpawn(main.executor(), body);
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return calls.segments.size() == 1; }));
  caller.cancel();
  // Lets the cancellation take full effect while the gate is still closed. If it stopped the send,
  // the "lo" behind the gate would never be stored.
  manual.runUntilIdle();
  gate.open();
  // The result is looked for in the database, since the cancelled caller may no longer receive it.
  // Two turns mean the question and the finished answer.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return storedMessages().size() == 2; }));
  EXPECT_EQ(storedMessages().back().content, "Hello");
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return callerDone; }));
}

TEST_F(ChatControllerSendTest, CancelledRetryThrowsCancellationWithoutFailureWarning) {
  replyStreamed(streamOf({errorEvent(), "[DONE]"}));
  FakeReply hanging;
  // The retry's reply stays unfinished, so the cancellation meets a retry that is under way.
  hanging.chunked().hang();
  replyPlain(std::move(hanging));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  Calls calls;
  std::exception_ptr error;
  bool done = false;
  const auto lines = testing_support::printedLines([&] {
    auto body = [&]() -> asio::awaitable<void> {
      try {
        auto sending = stream(question, calls);
        co_await std::move(sending);
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    };
    platform::coSpawn(main.executor(), body);
    // The second recorded request is the retry. An ASSERT inside this lambda returns from the
    // lambda alone, so the checks after it run in any case.
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return answers().size() == 2; }));
    auto cancelling = controller->cancelActiveSend();
    drive(std::move(cancelling));
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return done; }));
  });
  EXPECT_TRUE(platform::isTaskCancellation(error));
  // A cancelled retry is not a failed one: the warning that the failing-retry test looks for must
  // be missing here.
  for (const std::string& line : lines) EXPECT_EQ(line.find("fallback failed"), std::string::npos) << line;
}

TEST_F(ChatControllerSendTest, EmbeddingSpaceMismatchPostsTheNoticeThenFailsTheContext) {
  setAIMode(AIOperationalMode::online);
  addItem({.id = 1, .title = "Alpha", .content = "Alpha text."});
  // The chunk is stored under an embedding model other than the one that online mode embeds the
  // question with, so the two vectors cannot be compared.
  addChunk(11, 1, 0, "Alpha chunk", 0.9, "mxbai-embed-large-v1");
  try {
    drive(controller->sendMessage(request("Anything?"), 100));
    ADD_FAILURE() << "no error";
  } catch (const ChatController::SendError& error) {
    EXPECT_EQ(error.kind(), ChatController::SendError::Kind::contextBuildFailed);
    // The error still carries a displayable context, the text for an empty search.
    EXPECT_EQ(error.context(), "### Context\n\nNo relevant notes found.");
  }
  // The notice is delivered through the main queue, so the loop must run before the notices are
  // counted.
  manual.runUntilIdle();
  int mismatches = 0;
  for (const Notice& notice : notices) {
    if (notice.name == quorvelEmbeddingSpaceMismatchDetected) {
      ++mismatches;
      EXPECT_TRUE(notice.onMainQueue);
    }
  }
  EXPECT_EQ(mismatches, 1);
  ASSERT_EQ(storedMessages().size(), 1u);
  EXPECT_EQ(storedMessages()[0].content, "Anything?");
}

TEST_F(ChatControllerSendTest, ScopeHintOnlyForVideoSources) {
  ContextFormattingResult video;
  video.hasYouTube = true;
  const std::optional<std::string> hint = ChatController::chatScopeHint(video);
  ASSERT_TRUE(hint);
  // Pins the length of the hint in bytes, so any edit to its wording that changes the length has
  // to be made here too.
  EXPECT_EQ(hint->size(), 257u);
  EXPECT_FALSE(ChatController::chatScopeHint(ContextFormattingResult{}));
}

TEST_F(ChatControllerSendTest, RecordingWritesTheSegmentAndFinishingEvents) {
  // Must be set before the send, as the recorder asks for the setting while events come in.
  defaults.setBool(std::string(ChatStreamRecording::kDebugChunksKey), true);
  // 300 characters are longer than both preview limits, 240 for the segment and 160 for the
  // original text, so both cuts show. The recorded lengths still give the full 300.
  const std::string piece(300, 'x');
  replyStreamed(Fake::streamedChat({piece, ""}));
  ChatController::SendRequest question = request("Q?");
  question.overrideContext = "ctx";
  Calls calls;
  drive(stream(question, calls));

  const std::vector<json> events = recordedEvents();
  std::vector<json> mine;
  // Other parts of the stream may write to the same file, so the controller's own events are
  // picked out by their prefix.
  for (const json& event : events) {
    if (event.value("path", "").starts_with("chatController.")) mine.push_back(event);
  }
  // One text segment, then the accumulated text, the citation translation and the stored turn. The
  // empty second piece of the stream adds no event of its own.
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0]["path"], "chatController.stream.text");
  EXPECT_EQ(mine[0]["kind"], "controllerSegment");
  EXPECT_EQ(mine[0]["len"], 300);
  EXPECT_EQ(mine[0]["preview"], std::string(240, 'x') + "\u2026(truncated)");
  EXPECT_EQ(mine[0]["details"]["originalPreview"], std::string(160, 'x') + "\u2026(truncated)");
  // Values under "details" are strings, even numbers and booleans, whereas "len" beside them is a
  // number.
  EXPECT_EQ(mine[0]["details"]["originalLength"], "300");
  EXPECT_EQ(mine[0]["details"]["repairInsertedSpace"], "false");
  EXPECT_EQ(mine[1]["path"], "chatController.stream.accumulator");
  EXPECT_EQ(mine[1]["len"], 300);
  EXPECT_EQ(mine[2]["path"], "chatController.stream.citationTranslation");
  EXPECT_EQ(mine[2]["details"]["inputLen"], "300");
  EXPECT_EQ(mine[2]["details"]["outputLen"], "300");
  EXPECT_EQ(mine[3]["path"], "chatController.stream.persistedAssistant");
  const auto state = drive(ChatControllerInternals::sessionState(*controller));
  EXPECT_EQ(mine[3]["details"]["sessionId"], std::to_string(state.currentSessionId.value_or(0)));

  // After a retry the fallback's three events close the send.
  replyStreamed(streamOf({errorEvent(), "[DONE]"}));
  replyPlain(FakeReply::json(200, Fake::chatCompletion("retried")));
  // Wrapped to keep the retry's warnings out of the test output; the lines themselves are not
  // needed.
  testing_support::printedLines([&] { drive(stream(question, calls)); });
  std::vector<std::string> fallbackPaths;
  // The file still holds the events of the first send, so the prefix is what separates the
  // fallback's events from them.
  for (const std::string& path : recordedPaths()) {
    if (path.starts_with("chatController.nonStreamFallback.")) fallbackPaths.push_back(path);
  }
  EXPECT_EQ(fallbackPaths, (std::vector<std::string>{"chatController.nonStreamFallback.raw",
                                                     "chatController.nonStreamFallback.citationTranslation",
                                                     "chatController.nonStreamFallback.persistedAssistant"}));
}

// Calls the handler directly, without a send or a server. All five pieces are passed on unchanged,
// the empty ones too, while the accumulator takes up just the text pieces: "Hel" and "lo" give
// "Hello", and the reasoning "r" stays out.
TEST_F(ChatControllerSendTest, SegmentHandlerForwardsEveryPieceAndSkipsEmptyOnesInTheText) {
  std::vector<Segment> forwarded;
  auto accumulator = std::make_shared<ChatControllerInternals::StreamTextAccumulator>();
  const auto handler = ChatControllerInternals::makeStreamSegmentHandler(
      *controller, accumulator, [&](const Segment& segment) { forwarded.push_back(segment); });
  const std::vector<Segment> pieces{{Segment::Kind::text, "Hel"},
                                    {Segment::Kind::text, ""},
                                    {Segment::Kind::reasoning, "r"},
                                    {Segment::Kind::reasoningComplete, ""},
                                    {Segment::Kind::text, "lo"}};
  for (const Segment& piece : pieces) handler(piece);
  EXPECT_EQ(forwarded, pieces);
  EXPECT_EQ(accumulator->snapshot(), "Hello");
  // This test does not switch recording on, so the handler must leave no events behind.
  EXPECT_TRUE(recordedEvents().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
