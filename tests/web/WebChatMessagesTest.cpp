// Chat messages from the browser over a real library file: the checks and their order, the two
// modes, the context each message reads from its stored session, plain answers under their time
// limit, streamed answers through the segment consumer into the hub, and the event stream endpoint
// with its keep-alive on the manual clock. The engine is scripted; sessions load from the store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "support/RawTcpClient.h"
#include "web/WebContentWorld.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/chat/WebChatSegmentChannel.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/http/HTTPConnectionHandler.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Step = testing_support::FakeChatEngine::StreamStep;
using Script = testing_support::FakeChatEngine::StreamScript;
using namespace std::chrono_literals;

// The scripted engine, whose sessions are the store's: every load reads the record afresh.
class StoreBackedChatEngine final : public testing_support::FakeChatEngine {
 public:
  // Keeps only a reference, so the database must outlive the engine. The fixture meets this by
  // taking it from its base class, which is built before its members and destroyed after them.
  explicit StoreBackedChatEngine(SourcesDatabase& database) : database_(database) {}

  // Runs before each load reads the store; gets the load's number, from 1.
  std::function<void(int)> beforeLoad;

  // Returns the stored record with an empty list of turns, so what a message takes from its
  // session here can only come from the record. The call is noted before the read, which lets a
  // test show that no lookup took place by checking that the call list is empty.
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t id) override {
    calls.emplace_back("loadSession " + std::to_string(id));
    ++loads_;
    // The hook has to run before the read: a row it deletes or changes is then already gone or
    // changed for this same load.
    if (beforeLoad) beforeLoad(loads_);
    auto loading = database_.knowledge().chat().loadChatSessionAsync(id);
    ChatStore::ChatSessionLoad load = co_await std::move(loading);
    co_return std::make_pair(std::vector<ChatTurn>{}, std::move(load.session));
  }

 private:
  SourcesDatabase& database_;
  // Counts over the whole life of the fixture and is never reset, so a hook that waits for a
  // certain number must count the loads of earlier messages too.
  int loads_ = 0;
};

// What one stream connection was sent, and a switch that makes its next writes fail.
struct RecordedStream {
  std::vector<std::string> chunks;
  // Read at every write, so a test can set it in the middle of a running stream.
  bool failWrites = false;
  // Set only when the body returns normally; a body that ends with an exception leaves it false.
  bool ended = false;
};

// Holds the handlers under test with their scripted engine. The engine, the handlers and the
// spawned readers share one manual clock and one manual executor, so the tests move time
// themselves through advance().
class ChatMessages : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  ChatMessages() {
    addStandardSources();
    // The engine's timed steps run on the fixture's clock, so a step at 30ms is reached only once
    // a test has advanced that far.
    engine.clock = &clock;
    engine.executor = manual.executor();
    item = addItem(1, "cited", newYork("2024-05-01 09:00"));
  }

  // Inserts a row and returns its id, read back as the highest one in the table. The arguments go
  // into the SQL text as they are, so they must not contain a single quote. Type, item ids and
  // metadata are stored unchecked, which lets tests store untidy values on purpose.
  std::int64_t session(const std::string& contextType, const std::string& itemIds = "[]",
                       const std::string& metadata = "{}") {
    exec(
        "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, context_type, "
        "context_item_ids, context_metadata) VALUES ('A', '[1]', '', 'm', '" +
        contextType + "', '" + itemIds + "', '" + metadata + "')");
    return std::stoll(sqlText("SELECT MAX(id) FROM chat_sessions"));
  }

  // The path names session 1 whatever session is meant, because send() hands the id to the handler
  // separately. Without a stream value the query key is missing altogether, which is a different
  // case from an empty value.
  static HTTPRequest message(std::string body, std::optional<std::string> stream = std::nullopt) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions/1/messages";
    request.body = std::move(body);
    if (stream) request.query["stream"] = *stream;
    return request;
  }
  static std::string textBody(const std::string& text) { return json({{"text", text}}).dump(); }

  // Runs the handler to its answer. For a streamed message that answer is only the acceptance; the
  // job goes on when the test next drives the executor.
  HTTPResponse send(std::int64_t sessionId, HTTPRequest request) {
    return call(chat.handleChatMessageSendAPI(sessionId, std::move(request)));
  }

  // The body of the session's stream, started on the manual executor and writing into the record.
  std::shared_ptr<RecordedStream> openStream(std::int64_t sessionId) {
    HTTPHandlerResult result = chat.handleChatStreamSSE(sessionId);
    EXPECT_NE(result.streaming(), nullptr);
    auto recorded = std::make_shared<RecordedStream>();
    HTTPStreamingResponse::ChunkWriter write = [recorded](std::string chunk) -> asio::awaitable<void> {
      // Thrown before the chunk is stored, so a failed write leaves no trace in the record and the
      // chunk count stays as it was.
      if (recorded->failWrites) throw std::system_error(asio::error::broken_pipe);
      recorded->chunks.push_back(std::move(chunk));
      co_return;
    };
    // The body function is copied into the lambda because the handler's result is a local that is
    // gone when this method returns, while the stream runs on.
    auto body = [recorded, run = result.streaming()->body, write]() -> asio::awaitable<void> {
      auto streaming = run(write);
      co_await std::move(streaming);
      recorded->ended = true;
    };
    platform::coSpawn(manual.executor(), std::move(body));
    manual.runUntilIdle();
    return recorded;
  }

  // The events of a client connected to the hub, as (name, data) in order.
  struct Client {
    std::vector<WebChatSSEEvent> events;
  };
  // Subscribes to the hub directly, without the event stream's text format, and collects events
  // until the stream ends. Running until idle before returning means the client is subscribed
  // before the test sends anything, so it sees a job from its first event.
  std::shared_ptr<Client> connect(std::int64_t sessionId) {
    auto client = std::make_shared<Client>();
    auto reading = [client, hub = &server->chatStreamHub(), sessionId]() -> asio::awaitable<void> {
      auto connecting = hub->connect(sessionId);
      WebChatEventStream stream = co_await std::move(connecting);
      while (true) {
        std::optional<WebChatSSEEvent> event;
        // An exception from next(), such as a cancelled wait, ends the reader quietly in the same
        // way as the end of the stream, and the events collected so far stay readable.
        try {
          auto taking = stream.next();
          event = co_await std::move(taking);
        } catch (...) {
          co_return;
        }
        if (!event) co_return;
        client->events.push_back(std::move(*event));
      }
    };
    platform::coSpawn(manual.executor(), std::move(reading));
    manual.runUntilIdle();
    return client;
  }
  static std::vector<std::string> names(const Client& client) {
    std::vector<std::string> result;
    for (const WebChatSSEEvent& event : client.events) result.push_back(event.event);
    return result;
  }
  static json data(const WebChatSSEEvent& event) { return json::parse(event.data); }

  // Moving the clock alone is not enough: the work that has become due still has to run on the
  // manual executor before a test can check its effects.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    manual.runUntilIdle();
  }

  std::int64_t item = 0;
  // Declared before the handlers because they are given its address; this order also destroys the
  // handlers first.
  StoreBackedChatEngine engine{db.db()};
  // The options are filled by position, so these values must stay in the order of the fields of
  // Options.
  WebChatSessionHandlers chat{
      WebChatSessionHandlers::Options{&db.db(), &defaults, &engine, server.get(), &clock, manual.executor()}};
};

TEST_F(ChatMessages, TheChecksComeInTheirOrder) {
  const std::int64_t id = session("web");
  // 8004 characters as sent, 8000 once the white space around them is removed. It is accepted, so
  // the limit applies to the trimmed text.
  const std::string longest = "\n " + std::string(8000, 'a') + " \n";
  // 8000 letters with a combining accent each: 24000 bytes, 8000 characters.
  std::string accented;
  for (int i = 0; i < 8000; ++i) accented += "e\xCC\x81";
  struct Case {
    std::int64_t session;
    std::string body;
    int status;
    std::string error;  // empty: answered
  };
  // The order shows in the cases that are wrong in two ways. A blank text for the unknown session
  // id + 99 gives 400 and not 404, so the text is checked before the session is looked up. 8001
  // letters are refused where 8000 pass.
  const Case cases[] = {
      {id, "", 400, "Invalid request."},
      {id, "not json", 400, "Invalid request."},
      {id, "{}", 400, "Invalid request."},
      {id, R"({"text":5})", 400, "Invalid request."},
      {id + 99, R"({"text":"  "})", 400, "Message required."},
      {id, textBody(" \n\t "), 400, "Message required."},
      {id, textBody(std::string(8001, 'a')), 400, "Message too long (max 8000 characters)."},
      {id + 99, textBody("hello"), 404, "Not found"},
      {id, textBody(longest), 200, ""},
      {id, textBody(accented), 200, ""},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = send(c.session, message(c.body));
    EXPECT_EQ(answer.statusCode, c.status) << c.body.substr(0, 40);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, json({{"error", c.error}}).dump()) << c.body.substr(0, 40);
    }
  }
  // Only the last two cases may reach the engine; a refused message must not produce a request.
  ASSERT_EQ(engine.sendRequests.size(), 2u);
  EXPECT_EQ(engine.sendRequests[0].text, std::string(8000, 'a'));
  // Each accented letter is two code points, 16000 in all, so this text passes only if a letter
  // and its accent count as one character. It must also arrive with its bytes unchanged.
  EXPECT_EQ(engine.sendRequests[1].text, accented);

  // With no active source left, that is said before the session is looked up.
  exec("UPDATE sources SET is_active = 0 WHERE set_id = 'A'");
  // Cleared so that the empty list checked below proves that no session load followed.
  engine.calls.clear();
  // The unknown session would give 404 if it were looked up first; the 400 shows that the check of
  // the sources comes earlier.
  const HTTPResponse none = send(id + 99, message(textBody("hello")));
  EXPECT_EQ(none.statusCode, 400);
  EXPECT_EQ(none.body, R"({"error":"No active sources."})");
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ChatMessages, OnlyOneTrueOrYesInAnyCaseStreams) {
  const std::int64_t id = session("web");
  struct Case {
    std::optional<std::string> value;
    bool streams;
  };
  // The value is compared without regard to case but is not trimmed, so "TRUE" streams while " 1"
  // and "1 " do not. Whatever is not recognised gets a plain answer and no error.
  const Case cases[] = {{"1", true},  {"TRUE", true}, {"yes", true}, {"Yes", true}, {"on", false},
                        {"0", false}, {" 1", false},  {"1 ", false}, {"", false},   {std::nullopt, false}};
  for (const Case& c : cases) {
    // No script is queued, so the fake engine answers in its default way; only the status matters
    // here.
    const HTTPResponse answer = send(id, message(textBody("hi"), c.value));
    EXPECT_EQ(answer.statusCode, c.streams ? 202 : 200) << c.value.value_or("(none)");
  }
}

TEST_F(ChatMessages, EachMessageReadsItsContextFromTheStoredSessionAndTheSourcesActiveNow) {
  const std::int64_t selection = session("selection", "[]");
  // Untidy on purpose. The type is trimmed to "selection:item" and the blank metadata becomes
  // "{}". Of the ids, 44 is kept, the string "45" is read as a number, "x" is dropped and 2.7 is
  // cut to 2, which gives 44, 45, 2.
  const std::int64_t items = session(" selection:item \n", R"([44, "45", "x", 2.7])", "  ");
  const std::int64_t search = session("search:query", "[]", R"({"q":"a"})");
  // An empty type is treated as "web", and the stored item id 3 is then not used as a filter.
  const std::int64_t blank = session("", "[3]");
  for (const std::int64_t id : {selection, items, search, blank}) {
    ASSERT_EQ(send(id, message(textBody(" question "))).statusCode, 200);
  }
  ASSERT_EQ(engine.sendRequests.size(), 4u);
  const std::vector<std::string> active = {"folder:a", "mail:b"};
  for (const auto& sent : engine.sendRequests) {
    EXPECT_EQ(sent.text, "question");
    EXPECT_EQ(sent.namespaces, active);
    EXPECT_TRUE(sent.includeCitations);
    EXPECT_FALSE(sent.forcedItemIds);
  }
  EXPECT_EQ(engine.sendLimits, (std::vector<std::int64_t>{100, 100, 100, 100}));

  const auto& first = engine.sendRequests[0];
  // A selection without items still overrides the context, with a fixed text that says nothing was
  // found. Leaving the override unset would be a different request, as the search session below
  // shows.
  EXPECT_EQ(first.overrideContext, "### Context\n\nNo relevant notes found.");
  // 11 characters for the heading, 2 line breaks and 24 for the sentence.
  EXPECT_EQ(first.overrideContext->size(), 37u);
  EXPECT_FALSE(first.overrideItemIds);
  EXPECT_FALSE(first.filterItemIds);
  EXPECT_EQ(first.contextType, "selection");
  EXPECT_EQ(first.expectedSessionId, selection);

  const auto& second = engine.sendRequests[1];
  EXPECT_EQ(second.contextType, "selection:item");
  EXPECT_EQ(second.overrideItemIds, (std::vector<std::int64_t>{44, 45, 2}));
  EXPECT_EQ(second.contextMetadataJSON, "{}");

  const auto& third = engine.sendRequests[2];
  EXPECT_FALSE(third.overrideContext);
  // An optional equals a vector only when it holds one, so this demands a filter that is present
  // and empty. For a search, no stored items means an empty filter and not a missing one.
  EXPECT_EQ(third.filterItemIds, std::vector<std::int64_t>{});
  EXPECT_EQ(third.contextMetadataJSON, R"({"q":"a"})");

  const auto& fourth = engine.sendRequests[3];
  EXPECT_EQ(fourth.contextType, "web");
  EXPECT_FALSE(fourth.overrideContext);
  EXPECT_FALSE(fourth.filterItemIds);

  // The next message reads the record and the sources again.
  exec("UPDATE sources SET is_active = 0 WHERE namespace = 'mail:b'");
  // Changes the row behind the handlers' back. If they kept a session from the first message, the
  // request would still have the type "web" and no filter.
  exec("UPDATE chat_sessions SET context_type = 'search', context_item_ids = '[9]' WHERE id = " +
       std::to_string(blank));
  ASSERT_EQ(send(blank, message(textBody("again"))).statusCode, 200);
  EXPECT_EQ(engine.sendRequests.back().namespaces, std::vector<std::string>{"folder:a"});
  EXPECT_EQ(engine.sendRequests.back().filterItemIds, std::vector<std::int64_t>{9});
}

TEST_F(ChatMessages, APlainAnswerComesRewrittenForTheWebWithItsCitedIdsUnchanged) {
  const std::int64_t id = session("web");
  Script answer;
  // Two forms of citation in one answer: the marker carries the citation's number, 1, and the link
  // carries the item's id. Both must end up at the same item page.
  answer.result.response = "See [#1] and [x](quorvel-chat-citation://citation/" + std::to_string(item) + ").";
  answer.result.citations = {ChatCitation{1, item, "Cited", std::nullopt}};
  // 777 belongs to no citation and must still come back, because the list of ids is passed on as
  // the engine gave it.
  answer.result.citedItemIds = {item, 777};
  engine.sends.push_back(answer);

  const HTTPResponse reply = send(id, message(textBody("What?")));
  ASSERT_EQ(reply.statusCode, 200) << reply.body;
  const std::string uuid = stableUUIDOf(item);
  // Compared as parsed JSON, so the order of the keys does not matter. The marker keeps its
  // brackets, escaped, as the label of the new link.
  EXPECT_EQ(bodyOf(reply),
            json({{"ok", true},
                  {"response", "See [\\[#1\\]](/item/" + uuid + ") and [x](/item/" + uuid + ")."},
                  {"citedItemIds", {item, 777}}}));
}

TEST_F(ChatMessages, APlainAnswerFailsWithTheEnginesDescriptionOrTimesOutAfter180Seconds) {
  const std::int64_t id = session("web");
  Script failing;
  failing.error = std::make_exception_ptr(std::runtime_error("The model is not available."));
  Script changed;
  changed.error = std::make_exception_ptr(ChatEngine::SessionChangedError());
  // Scripts are used up in order, one for each message: the first send meets the runtime error,
  // the second the changed session.
  engine.sends = {failing, changed};
  const HTTPResponse first = send(id, message(textBody("q")));
  EXPECT_EQ(first.statusCode, 500);
  EXPECT_EQ(first.body, R"({"error":"The model is not available."})");
  const HTTPResponse second = send(id, message(textBody("q")));
  EXPECT_EQ(second.statusCode, 500);
  EXPECT_EQ(second.body, R"({"error":"Chat session changed; send the message again."})");

  Script silent;
  // This script never answers by itself; only a cancellation ends it, so the reply below has to
  // come from the time limit.
  silent.steps = {Step::blockUntilCancelled(0ms)};
  engine.sends = {silent};
  // The handler reads the request when it first runs, after this line.
  const HTTPRequest silentRequest = message(textBody("q"));
  // Started without waiting for the result, because the answer can come only after the test has
  // moved the clock.
  auto pending = start(chat.handleChatMessageSendAPI(id, silentRequest));
  // One second short of the limit the request must still be open; the next second makes 180 and
  // ends it.
  advance(179s);
  EXPECT_FALSE(pending->finished);
  advance(1s);
  ASSERT_TRUE(pending->finished);
  EXPECT_EQ(pending->get().statusCode, 504);
  EXPECT_EQ(pending->get().body, R"({"error":"Request timed out."})");
}

TEST_F(ChatMessages, AStreamedAnswerStartsBeforeItsIdIsKnownAndEndsWithTheWholeRewrittenAnswer) {
  const std::int64_t id = session("web");
  // Connected before the message is sent, so its first event is the state of a session without a
  // job. That is why event 0 has no job id while the later ones all carry it.
  const auto client = connect(id);
  Script answer;
  answer.steps = {Step::reasoning(0ms, "Thinking"), Step::text(10ms, "See "), Step::reasoningComplete(20ms),
                  Step::text(30ms, "[#1]"), Step::text(200ms, ".")};
  answer.result.response = "See [#1].";
  answer.result.citations = {ChatCitation{1, item, "Cited", std::nullopt}};
  answer.result.citedItemIds = {item};
  engine.streams.push_back(answer);

  const HTTPResponse reply = send(id, message(textBody("What?"), "1"));
  ASSERT_EQ(reply.statusCode, 202) << reply.body;
  const std::string jobId = bodyOf(reply)["jobId"].get<std::string>();
  // Compared as text, which also fixes the order of the keys: the JSON library sorts them, so
  // jobId stands before ok.
  EXPECT_EQ(reply.body, R"({"jobId":")" + jobId + R"(","ok":true})");
  ASSERT_EQ(jobId.size(), 36u);
  EXPECT_EQ(jobId, asciiLowercased(jobId));
  advance(300ms);

  ASSERT_EQ(names(*client),
            (std::vector<std::string>{"state", "started", "delta", "reasoning", "delta", "done"}));
  EXPECT_FALSE(data(client->events[0]).contains("jobId"));
  for (std::size_t i = 1; i < client->events.size(); ++i) EXPECT_EQ(data(client->events[i])["jobId"], jobId);
  // Forced by the end of reasoning: the text first, then the reasoning; the rest at the end.
  EXPECT_EQ(data(client->events[2])["delta"], "See ");
  EXPECT_EQ(data(client->events[3])["delta"], "Thinking");
  EXPECT_EQ(data(client->events[4])["delta"], "[#1].");
  // The deltas carry the engine's raw text, "See " and "[#1].", and only the final event has the
  // rewritten links. A client therefore has to replace the collected text with finalMarkdown
  // instead of keeping it.
  EXPECT_EQ(data(client->events[5])["finalMarkdown"], "See [\\[#1\\]](/item/" + stableUUIDOf(item) + ").");
  EXPECT_EQ(data(client->events[5])["citedItemIds"], json({item}));
  EXPECT_EQ(engine.streamRequests.at(0).expectedSessionId, id);
  EXPECT_EQ(engine.streamLimits.at(0), 100);
}

TEST_F(ChatMessages, ASecondStreamedMessageCancelsTheFirstAndNothingOfTheFirstFollowsTheSecondsStart) {
  const std::int64_t id = session("web");
  const auto client = connect(id);
  Script first;
  // The first answer sends a piece and then waits for good, so it is certain to be running when
  // the second message arrives.
  first.steps = {Step::text(0ms, "one"), Step::blockUntilCancelled(0ms)};
  Script second;
  second.steps = {Step::text(0ms, "two")};
  second.result.response = "two";
  engine.streams = {first, second};

  const std::string firstJob = bodyOf(send(id, message(textBody("a"), "1")))["jobId"];
  advance(100ms);
  const std::string secondJob = bodyOf(send(id, message(textBody("b"), "1")))["jobId"];
  advance(100ms);

  // The size stands for "not found", so the assertion after the loop fails if the second job never
  // started.
  std::size_t secondStart = client->events.size();
  for (std::size_t i = 0; i < client->events.size(); ++i) {
    if (client->events[i].event == "started" && data(client->events[i])["jobId"] == secondJob)
      secondStart = i;
  }
  ASSERT_LT(secondStart, client->events.size());
  // Everything after the second start is checked, since a late delta or a failure of the cancelled
  // job would mix into the new answer.
  for (std::size_t i = secondStart + 1; i < client->events.size(); ++i) {
    EXPECT_EQ(data(client->events[i])["jobId"], secondJob) << client->events[i].event;
  }
  EXPECT_EQ(client->events.back().event, "done");
  EXPECT_EQ(data(client->events.back())["finalMarkdown"], "two");
  EXPECT_NE(firstJob, secondJob);
}

TEST_F(ChatMessages, AStreamedJobFailsWithTheEnginesErrorOrWhenItsSessionIsGone) {
  const std::int64_t id = session("web");
  const auto client = connect(id);
  Script failing;
  // The engine fails right after this piece. Only 10 ms pass, less than the 75 ms interval, so the
  // partial text reaches the client because the end of the job flushes it, and it does so before
  // the failure.
  failing.steps = {Step::text(0ms, "partial")};
  failing.error = std::make_exception_ptr(ChatEngine::SessionChangedError());
  engine.streams = {failing};
  ASSERT_EQ(send(id, message(textBody("a"), "yes")).statusCode, 202);
  advance(10ms);
  ASSERT_EQ(names(*client), (std::vector<std::string>{"state", "started", "delta", "failed"}));
  EXPECT_EQ(data(client->events[2])["delta"], "partial");
  EXPECT_EQ(data(client->events[3])["error"], "Chat session changed; send the message again.");

  // Deleted between the request's load and the job's.
  engine.beforeLoad = [&](int load) {
    // A streamed message loads its session twice, once for the request and once in the job. The
    // first message used loads 1 and 2, so load 3 belongs to this request, which still finds the
    // row and gets 202, and load 4 to its job.
    if (load == 4) exec("DELETE FROM chat_sessions WHERE id = " + std::to_string(id));
  };
  ASSERT_EQ(send(id, message(textBody("b"), "1")).statusCode, 202);
  advance(10ms);
  ASSERT_EQ(client->events.back().event, "failed");
  EXPECT_EQ(data(client->events.back())["error"], "Not found");
  // Still the one request of the first message: the second job failed before it asked the engine
  // for a stream.
  EXPECT_EQ(engine.streamRequests.size(), 1u);
}

// The consumer alone, on a channel the test fills, in virtual time.
class SegmentConsumer : public ChatMessages {
 protected:
  using Segment = WebChatSegmentChannel::Segment;
  static Segment text(std::string piece) { return Segment{Segment::Kind::text, std::move(piece)}; }
  static Segment reasoning(std::string piece) { return Segment{Segment::Kind::reasoning, std::move(piece)}; }

  // Starts the job in the hub before the consumer that sends pieces to it. Session 7 needs no row
  // in the store, as only the hub and the channel are involved. The clock does not move here, so
  // the consumer's first interval starts at the test's time zero.
  SegmentConsumer() {
    client = connect(7);
    call(server->chatStreamHub().startJob(7, "job"));
    consumer = platform::coSpawn(
        manual.executor(), WebChatSegmentConsumer::run(channel, server->chatStreamHub(), 7, "job", clock));
    manual.runUntilIdle();
  }
  // Runs the consumer after each segment, so it takes segments one by one at the time the test has
  // set.
  void put(Segment segment) {
    channel->put(std::move(segment));
    manual.runUntilIdle();
  }
  // Closing the channel is what lets the consumer flush its rest and return. It must have finished
  // once the executor is idle.
  void end() {
    channel->close();
    manual.runUntilIdle();
    EXPECT_TRUE(consumer.isFinished());
  }
  // The pieces handed over so far, "text:..." or "reasoning:...".
  std::vector<std::string> pieces() const {
    // Built from the events of the connected client, so it shows what passed through the hub; the
    // state and started events are left out.
    std::vector<std::string> result;
    for (const WebChatSSEEvent& event : client->events) {
      if (event.event == "delta" || event.event == "reasoning") {
        result.push_back((event.event == "delta" ? "text:" : "reasoning:") +
                         json::parse(event.data)["delta"].get<std::string>());
      }
    }
    return result;
  }

  std::shared_ptr<Client> client;
  std::shared_ptr<WebChatSegmentChannel> channel = std::make_shared<WebChatSegmentChannel>();
  platform::TaskHandle consumer;
};

TEST_F(SegmentConsumer, PiecesWithin75MillisecondsBecomeOneDeltaAndTheEndFlushesTheRest) {
  // The clock reads 0 for "a", 40 for "r" and "b", 74 for "c" and 75 for "d". The check happens
  // when a segment arrives, so "d" triggers the flush and is part of it. Text is sent before
  // reasoning although "r" came before "b".
  put(text("a"));
  advance(40ms);
  put(reasoning("r"));
  put(text("b"));
  advance(34ms);
  put(text("c"));
  EXPECT_TRUE(pieces().empty());
  advance(1ms);
  put(text("d"));  // 75 ms after the consumer started
  EXPECT_EQ(pieces(), (std::vector<std::string>{"text:abcd", "reasoning:r"}));
  put(text("e"));
  advance(500ms);  // nothing is handed over without a segment
  EXPECT_EQ(pieces().size(), 2u);
  end();
  EXPECT_EQ(pieces(), (std::vector<std::string>{"text:abcd", "reasoning:r", "text:e"}));
}

TEST_F(SegmentConsumer, MoreThan1023CharactersOrTheEndOfReasoningFlushAtOnce) {
  put(text(std::string(1000, 'x')));
  put(reasoning(std::string(5000, 'r')));  // reasoning's own length does not count
  // 1000 + 23 = 1023 characters of text, the most that may wait. The clock does not move in this
  // test, so the interval cannot cause a flush.
  put(text(std::string(23, 'y')));
  EXPECT_TRUE(pieces().empty());
  put(text("z"));  // 1024 characters
  // Reaching the text limit sends both buffers, the text and the 5000 characters of reasoning that
  // were waiting.
  ASSERT_EQ(pieces().size(), 2u);
  EXPECT_EQ(pieces()[0], "text:" + std::string(1000, 'x') + std::string(23, 'y') + "z");
  put(reasoning("more"));
  put(Segment{Segment::Kind::reasoningComplete, ""});
  EXPECT_EQ(pieces().back(), "reasoning:more");
  put(Segment{Segment::Kind::reasoningComplete, ""});  // empty buffers hand nothing over
  end();
  // Text, reasoning and "more": neither the second end of reasoning nor the closing of the channel
  // adds an empty piece.
  EXPECT_EQ(pieces().size(), 3u);
}

TEST_F(SegmentConsumer, AFullChannelDropsItsOldestSegment) {
  // Filled while the consumer is not taking: the 1030 segments arrive at once.
  auto full = std::make_shared<WebChatSegmentChannel>();
  for (int i = 0; i < 1030; ++i) full->put(text(std::to_string(i) + ","));
  // Closing does not discard what is held: the reader still gets the waiting segments and only
  // then the empty result that ends its loop.
  full->close();
  std::vector<std::string> taken;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that lives until the draining is done.
  auto draining = [&]() -> asio::awaitable<void> {
    while (true) {
      auto taking = WebChatSegmentChannel::next(full);
      const auto segment = co_await std::move(taking);
      if (!segment) break;
      taken.push_back(segment->text);
    }
  };
  call(draining());
  // 1030 segments into room for 1024 lose the first six, 0 to 5, so reading starts at 6 and the
  // newest is kept.
  ASSERT_EQ(taken.size(), 1024u);
  EXPECT_EQ(taken.front(), "6,");
  EXPECT_EQ(taken.back(), "1029,");
  // The fixture's own consumer has been waiting on its empty channel and is ended here.
  end();
}

TEST_F(ChatMessages, AStreamOfANeverUsedSessionSendsTheRetryTheStateAndAPingEvery15Seconds) {
  // No row has this id: the stream opens without asking for a stored session and sends an empty
  // state without a job id.
  const auto stream = openStream(424242);
  ASSERT_EQ(stream->chunks.size(), 2u);
  EXPECT_EQ(stream->chunks[0], "retry: 1000\n\n");
  EXPECT_EQ(stream->chunks[1],
            "id: 1\nevent: state\ndata: "
            "{\"assistantReasoning\":\"\",\"assistantText\":\"\",\"isFinal\":false}\n\n");
  advance(14s);
  EXPECT_EQ(stream->chunks.size(), 2u);
  advance(1s);
  ASSERT_EQ(stream->chunks.size(), 3u);
  EXPECT_EQ(stream->chunks[2], ": ping\n\n");
  advance(15s);
  EXPECT_EQ(stream->chunks.size(), 4u);
  EXPECT_EQ(call(server->chatStreamHub().snapshot(424242))->clientCount, 1u);

  // A client gone is noticed at the next ping; the hub then forgets it.
  stream->failWrites = true;
  // With no job running, nothing is written between pings, so the broken connection goes unnoticed
  // for 14 seconds. The ping due at 45 seconds in all is the first write to fail, and it ends the
  // body.
  advance(14s);
  EXPECT_FALSE(stream->ended);
  advance(1s);
  EXPECT_TRUE(stream->ended);
  EXPECT_EQ(call(server->chatStreamHub().snapshot(424242))->clientCount, 0u);
}

TEST_F(ChatMessages, AStreamCarriesEveryLaterJobAndEndsAtItsFirstFailedEventWrite) {
  const std::int64_t id = session("web");
  const auto stream = openStream(id);
  Script answer;
  answer.steps = {Step::text(0ms, "hi")};
  answer.result.response = "hi";
  // One script for each of the two messages that follow.
  engine.streams = {answer, answer};
  ASSERT_EQ(send(id, message(textBody("a"), "1")).statusCode, 202);
  advance(1ms);
  ASSERT_EQ(send(id, message(textBody("b"), "1")).statusCode, 202);
  advance(1ms);
  std::vector<std::string> kinds;
  for (const std::string& chunk : stream->chunks) {
    const auto at = chunk.find("event: ");
    // Skips the 7 characters of "event: " and takes the rest of that line. In "id: 1\nevent:
    // state\n" the match is at 6 and the line break at 18, which leaves 18 - 6 - 7 = 5 characters,
    // "state". Chunks without an event line, such as the retry, are passed over.
    if (at != std::string::npos) kinds.push_back(chunk.substr(at + 7, chunk.find('\n', at) - at - 7));
  }
  // The state comes once, at the start; the end of the first job does not close the stream, and
  // the second job follows on it.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"state", "started", "delta", "done", "started", "delta", "done"}));

  // The forwarder's failed write ends the keep-alive too: the body returns with no ping due.
  stream->failWrites = true;
  engine.streams = {answer};
  ASSERT_EQ(send(id, message(textBody("c"), "1")).statusCode, 202);
  // Only about 3 ms have passed in the whole test, far from the first ping at 15 seconds, so it is
  // the failed event that ends the body.
  advance(1ms);
  EXPECT_TRUE(stream->ended);
  EXPECT_EQ(call(server->chatStreamHub().snapshot(id))->clientCount, 0u);
}

// Gives the plain handler the awaitable form that the connection expects. As a free function it
// keeps its arguments in the coroutine itself, so it does not depend on the lambda that calls it
// still being alive.
asio::awaitable<HTTPHandlerResult> chatStreamOf(WebChatSessionHandlers& chat, std::int64_t sessionId) {
  co_return chat.handleChatStreamSSE(sessionId);
}

// The stream behind a real connection handler on 127.0.0.1: the client's close reaches the stream
// at once, before any ping, and the answer it followed stops.
TEST_F(ChatMessages, AClientThatClosesDuringAStreamedAnswerStopsItsGenerationWithoutAPing) {
  const std::int64_t id = session("web");
  platform::SerialQueue connections{"qiv.quorvel.webserver.listener", manual};
  // Port 0 lets the system choose a free port; the client asks the listener for it after the ready
  // state.
  platform::TcpListener listener(connections, asio::ip::make_address("127.0.0.1"), 0);
  bool listening = false;
  listener.setStateHandler([&](platform::TcpListener::State state, std::error_code) {
    listening = state == platform::TcpListener::State::ready;
  });
  // Held weakly so that the test does not keep the connection alive; the last check relies on this
  // to see that the handler is released.
  std::weak_ptr<HTTPConnectionHandler> connection;
  listener.setNewConnectionHandler([&](std::shared_ptr<platform::TcpConnection> accepted) {
    auto handler = HTTPConnectionHandler::make(
        std::move(accepted), manual.executor(), clock,
        [this, id](HTTPRequest, std::optional<IPAddress>) { return chatStreamOf(chat, id); });
    connection = handler;
    handler->start();
  });
  listener.start();
  // Real sockets finish in their own time, so the test has to drive the executor until the
  // condition holds instead of running it once until idle.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return listening; }));

  Script answer;
  // The second piece, after the coalescing interval, sends both on; then the answer waits.
  answer.steps = {Step::text(0ms, "Half "), Step::text(100ms, "an answer"), Step::blockUntilCancelled(101ms)};
  engine.streams = {answer};
  auto client = std::make_unique<testing_support::RawTcpClient>("127.0.0.1", listener.port());
  client->send("GET /api/chat/sessions/" + std::to_string(id) +
               "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The state event proves that the stream has joined the hub, so the message sent next cannot
  // start its job unseen.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return client->receivedOrClosed("event: state"); }));
  ASSERT_EQ(send(id, message(textBody("hi"), "1")).statusCode, 202);
  advance(1ms);  // the job reaches the engine
  advance(150ms);
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return client->receivedOrClosed("event: delta"); }))
      << client->received() << "\n"
      << testing::PrintToString(engine.calls);
  ASSERT_FALSE(client->closed());
  // Cleared so that the call list holds only what the client's departure causes.
  engine.calls.clear();

  // Destroying the client closes its socket while the answer is still waiting in its last step.
  client.reset();
  // The departure is seen at once; the answer waits a moment for a reload to come back.
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return call(server->chatStreamHub().snapshot(id))->clientCount == 0; }));
  // Losing the last client does not cancel the answer by itself; the engine is left alone until
  // the grace period has passed.
  EXPECT_TRUE(engine.calls.empty());
  advance(WebChatSessionHandlers::kLeftSessionGrace);
  const auto stopped = [&] {
    const std::optional<WebChatStreamHub::SessionSnapshot> snapshot =
        call(server->chatStreamHub().snapshot(id));
    // The session must still be known to the hub with its job finished, which happens here only
    // through the cancellation, as the script never ends by itself.
    return snapshot && snapshot->isFinal && snapshot->clientCount == 0;
  };
  ASSERT_TRUE(testing_support::driveUntil(manual, stopped));
  EXPECT_EQ(engine.calls, std::vector<std::string>{"cancelActiveSend"});
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return connection.expired(); }));
}

// The program's chain behind the browser table: the chat routes reach these handlers, not 503.
class ChatMessageRoutes : public ChatMessages {
 protected:
  ChatMessageRoutes() {
    WebServer::RouteTableSinks sinks;
    // The server keeps to this outer link of the chain: withServer passes on to withChat, which
    // joins the chat handlers with the base handlers.
    sinks.handlers = &withServer;
    sinks.shortcutTokens = &tokens;
    sinks.analytics = &analytics;
    // Posted events are dropped; these tests do not look at them.
    sinks.postEvent = [](std::function<void()>) {};
    server->setRouteTableSinks(std::move(sinks));
    storePassword();
    sessionHeaders = {{"authorization", "Bearer " + loggedInToken(address("192.168.1.20"))}};
  }
  // Adds the logged-in session's headers; a test of the gate calls apiRequest() without them
  // instead.
  HTTPRequest routed(std::string method, std::string target, std::string body = {}) {
    return apiRequest(method, target, std::move(body), sessionHeaders);
  }

  // Declared before withServer, which takes its address.
  WebContentHandlersWithChat withChat{handlers, chat};
  WebServerContentHandlers withServer{*server, &withChat};
  std::map<std::string, std::string> sessionHeaders;
};

TEST_F(ChatMessageRoutes, TheMessagesTheStreamAndThePageAnswerBehindTheSessionGate) {
  const std::int64_t id = session("web");
  const std::string base = "/api/chat/sessions/" + std::to_string(id);

  const HTTPResponse plainAnswer = plain(browser(routed("POST", base + "/messages", textBody("hi"))));
  EXPECT_EQ(plainAnswer.statusCode, 200) << plainAnswer.body;
  // Here the stream flag comes from the request's target, so this also covers the way from the
  // query string to the handler.
  const HTTPResponse streamed = plain(browser(routed("POST", base + "/messages?stream=1", textBody("hi"))));
  EXPECT_EQ(streamed.statusCode, 202) << streamed.body;

  // Only the status and headers of the stream are checked; its body is never run.
  const HTTPHandlerResult stream = browser(routed("GET", base + "/stream"));
  ASSERT_NE(stream.streaming(), nullptr);
  EXPECT_EQ(stream.streaming()->statusCode, 200);
  EXPECT_EQ(stream.streaming()->headers, (HTTPHeaders{{"Content-Type", "text/event-stream; charset=utf-8"},
                                                      {"Cache-Control", "no-store"},
                                                      {"Connection", "keep-alive"},
                                                      {"X-Accel-Buffering", "no"}}));

  // The id decodes to two spaces, and the page answers with the list of sessions, not with an
  // error.
  const HTTPResponse page = plain(browser(routed("GET", "/chat?sid=%20%20")));
  EXPECT_EQ(page.statusCode, 200);
  EXPECT_NE(page.body.find("<body class=\"chat-view-sessions\""), std::string::npos);
  EXPECT_EQ(page.headers.at("Content-Security-Policy").find("http:"), std::string::npos);
  // The base handlers note their calls, so an empty list shows that the chat handlers answered
  // these routes themselves.
  EXPECT_TRUE(handlers.calls.empty());

  // Without a session: the gate, and the engine is never asked.
  engine.calls.clear();
  // Without a session the API answers 401 and the page redirects with 302.
  EXPECT_EQ(plain(browser(apiRequest("POST", base + "/messages", textBody("hi")))).statusCode, 401);
  EXPECT_EQ(plain(browser(apiRequest("GET", "/chat"))).statusCode, 302);
  EXPECT_TRUE(engine.calls.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
