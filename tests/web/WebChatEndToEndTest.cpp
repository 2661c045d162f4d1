// Chat from the browser over the program's engine end to end: the real chat controller behind the
// forwarding engine, a SQLite file with a cited item, and the fake online service on 127.0.0.1
// answering with a citation, streamed or whole. What the browser receives, what the session stores,
// a send refused because another caller opened a different session in between, and the window's
// chat model beside the browser's own conversation: each question goes into the conversation it
// was asked in, whichever side opened or made another, and no Set's chat takes another's question.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetNotifications.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatModel.h"
#include "knowledge/chat/ControllerChatEngine.h"
#include "platform/Keychain.h"
#include "platform/Signpost.h"
#include "support/ChatTestCollaborators.h"
#include "support/DriveManualExecutor.h"
#include "web/chat/WebChatSessionHandlers.h"
#include "web/chat/WebChatStreamHub.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeRequest;
namespace Fake = testing_support::FakeOpenRouter;

constexpr std::string_view kNoTemporalIntent =
    R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";

class WebChatEndToEnd : public testing_support::ChatContextWorld {
 protected:
  WebChatEndToEnd() {
    exec("INSERT INTO sets (id, name) VALUES ('A', 'Main'); UPDATE sources SET set_id = 'A';");
    defaults.setString("dataSets.currentSetId", "A");
    answerEmbeddingsWithUnitVector();
    addItem({.id = 1,
             .title = "Alpha",
             .content = "Alpha says the launch is in May.",
             .stableUUID = std::string("0b6c7a8e-0000-4000-8000-0000000000a1")});
    addChunk(11, 1, 0, "Alpha says the launch is in May.", 0.9);
    server.setHandler(openrouter_test::kChatPath, [this](const FakeRequest& request) {
      const json body = request.json();
      const std::string system = body["messages"][0].value("content", "");
      if (system.find("\n\nContext:\n\n") == std::string::npos) {
        return FakeReply::json(200, Fake::chatCompletion(kNoTemporalIntent));
      }
      if (!body.value("stream", false)) {
        if (holdWhole) {
          FakeReply held;
          held.header("Content-Type", "application/json");
          held.waitFor(*holdWhole);
          held.bytes(Fake::chatCompletion("Too late [#1].").dump());
          return held;
        }
        return FakeReply::json(200, Fake::chatCompletion("Whole: see [#1]."));
      }
      return FakeReply::eventStream({Fake::streamDelta("See ").dump(), Fake::streamDelta("[#1].").dump(),
                                     Fake::streamUsage({20, 4, 0.0001}).dump(), "[DONE]"});
    });

    WebServer::Options options;
    options.passwordStore = &passwords;
    options.defaults = &defaults;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.passwordCheckExecutor = manual.executor();
    options.appVersion = AppVersionInfo("1.2", "45");
    webServer = std::make_unique<WebServer>(std::move(options));
    chat = std::make_unique<WebChatSessionHandlers>(WebChatSessionHandlers::Options{
        &db.db(), &defaults, &engine, webServer.get(), &clock, manual.executor()});
  }
  ~WebChatEndToEnd() override {
    chat.reset();
    webServer.reset();
    manual.runUntilIdle();
  }

  std::int64_t createSession() {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions";
    request.body = "{}";
    const HTTPResponse created = drive(chat->handleChatSessionCreateAPI(request));
    EXPECT_EQ(created.statusCode, 201) << created.body;
    return json::parse(created.body).value("sessionId", std::int64_t{0});
  }
  HTTPResponse send(std::int64_t sessionId, std::string text, bool stream) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions/" + std::to_string(sessionId) + "/messages";
    request.body = json({{"text", text}}).dump();
    if (stream) request.query["stream"] = "1";
    return drive(chat->handleChatMessageSendAPI(sessionId, request));
  }
  std::string stored(std::int64_t sessionId) {
    return testing_support::queryText(
        db.file(),
        "SELECT group_concat(role || ':' || content, '|') FROM (SELECT role, content FROM "
        "chat_messages WHERE session_id = " +
            std::to_string(sessionId) + " ORDER BY id)");
  }

  // Whether the model has been asked for a whole answer (not the streamed one, not the question's
  // time intent).
  bool heldAnswerAsked() const {
    for (const FakeRequest& asked : server.requests()) {
      if (asked.path() != openrouter_test::kChatPath) continue;
      const json body = asked.json();
      const std::string system = body["messages"][0].value("content", "");
      if (system.find("\n\nContext:\n\n") != std::string::npos && !body.value("stream", false)) return true;
    }
    return false;
  }

  // The window's chat as the program makes it: the chat model over the process's controller (here
  // the world's), beside the browser's handlers, which make a controller of their own.
  std::shared_ptr<ChatModel> makeWindowChat(std::vector<std::string> namespaces) {
    std::shared_ptr<ChatModel> made;
    onMainQueue([&] {
      ChatModel::Collaborators collaborators = testing_support::sendingChatModelCollaborators(
          std::make_shared<ControllerChatEngine>(controller), db.db(), readyHelp, center, clock, main,
          manual.executor(), analytics, signposts);
      made = ChatModel::create(std::move(collaborators));
      made->setSelectedSourceNamespaces(std::move(namespaces));
    });
    return made;
  }
  std::unique_ptr<WebChatSessionHandlers> makeBrowserChat() {
    WebChatSessionHandlers::Options options{&db.db(),        &defaults, nullptr,
                                            webServer.get(), &clock,    manual.executor()};
    options.ownController = controllerOptions();
    return std::make_unique<WebChatSessionHandlers>(std::move(options));
  }
  void onMainQueue(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return done; }));
  }
  std::int64_t createSessionThrough(WebChatSessionHandlers& handlers, const std::string& body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions";
    request.body = body;
    const HTTPResponse created = drive(handlers.handleChatSessionCreateAPI(request));
    EXPECT_EQ(created.statusCode, 201) << created.body;
    return json::parse(created.body).value("sessionId", std::int64_t{0});
  }
  HTTPResponse sendThrough(WebChatSessionHandlers& handlers, std::int64_t sessionId, std::string text) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/chat/sessions/" + std::to_string(sessionId) + "/messages";
    request.body = json({{"text", text}}).dump();
    return drive(handlers.handleChatMessageSendAPI(sessionId, request));
  }
  std::string sessionColumn(std::int64_t sessionId, const std::string& column) {
    return testing_support::queryText(
        db.file(), "SELECT " + column + " FROM chat_sessions WHERE id = " + std::to_string(sessionId));
  }

  class ReadyHelpDocs final : public HelpDocsReadinessProviding {
   public:
    HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
  };
  ReadyHelpDocs readyHelp;
  platform::SignpostSink sink;
  platform::SignpostLog signposts{"test", "chat.perf", true, sink, clock};

  // When set, a whole answer waits for this gate.
  std::optional<testing_support::FakeGate> holdWhole;
  platform::InMemoryKeychain webKeychain;
  WebServerPasswordStore passwords{webKeychain};
  std::unique_ptr<WebServer> webServer;
  ControllerChatEngine engine{controller};
  std::unique_ptr<WebChatSessionHandlers> chat;
};

TEST_F(WebChatEndToEnd, AStreamedAndAPlainAnswerReachTheBrowserWithWebCitationsAndAreStored) {
  expectNoChatCompletions = false;
  const std::int64_t id = createSession();
  ASSERT_GT(id, 0);

  std::vector<WebChatSSEEvent> events;
  auto reading = [&events, hub = &webServer->chatStreamHub(), id]() -> asio::awaitable<void> {
    auto connecting = hub->connect(id);
    WebChatEventStream stream = co_await std::move(connecting);
    while (true) {
      auto taking = stream.next();
      std::optional<WebChatSSEEvent> event = co_await std::move(taking);
      if (!event) co_return;
      const bool last = event->event == "done" || event->event == "failed";
      events.push_back(std::move(*event));
      if (last) co_return;
    }
  };
  platform::coSpawn(manual.executor(), std::move(reading));
  manual.runUntilIdle();

  const HTTPResponse accepted = send(id, "What does Alpha say?", true);
  ASSERT_EQ(accepted.statusCode, 202) << accepted.body;
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] {
    return !events.empty() && (events.back().event == "done" || events.back().event == "failed");
  }));
  ASSERT_EQ(events.back().event, "done") << events.back().data;
  std::string live;
  for (const WebChatSSEEvent& event : events) {
    if (event.event == "delta") live += json::parse(event.data)["delta"].get<std::string>();
  }
  EXPECT_EQ(live, "See [#1].");
  const json done = json::parse(events.back().data);
  EXPECT_EQ(done["finalMarkdown"], "See [\\[#1\\]](/item/0b6c7a8e-0000-4000-8000-0000000000a1).");
  EXPECT_EQ(done["citedItemIds"], json({1}));
  EXPECT_EQ(done["jobId"], json::parse(accepted.body)["jobId"]);
  // Stored as the engine wrote it; the web links are made only on the way out.
  EXPECT_EQ(stored(id), "user:What does Alpha say?|assistant:See [#1].");

  const HTTPResponse whole = send(id, "And in short?", false);
  ASSERT_EQ(whole.statusCode, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body),
            json({{"ok", true},
                  {"response", "Whole: see [\\[#1\\]](/item/0b6c7a8e-0000-4000-8000-0000000000a1)."},
                  {"citedItemIds", {1}}}));
  EXPECT_EQ(stored(id),
            "user:What does Alpha say?|assistant:See [#1].|user:And in short?|assistant:Whole: see [#1].");
}

TEST_F(WebChatEndToEnd, ASendMeantForASessionAnotherCallerLeftIsRefusedAndStoresNothing) {
  const std::int64_t first = createSession();
  const std::int64_t second = createSession();
  ASSERT_NE(first, second);
  // The web route loads its session; another surface opens a different one before the send.
  drive(engine.loadSession(first));
  drive(engine.loadSession(second));

  ChatEngine::SendRequest request;
  request.text = "Where was I?";
  request.namespaces = {"ns"};
  request.contextType = "web";
  request.contextMetadataJSON = "{}";
  request.expectedSessionId = first;
  auto plain = [&]() -> asio::awaitable<std::string> {
    try {
      auto sending = engine.sendMessage(request, 100, {});
      co_await std::move(sending);
    } catch (const ChatEngine::SessionChangedError& error) {
      co_return std::string(error.what());
    }
    co_return std::string("answered");
  };
  auto streamed = [&]() -> asio::awaitable<std::string> {
    try {
      auto sending = engine.streamMessage(request, 100, {}, {}, {}, {});
      co_await std::move(sending);
    } catch (const ChatEngine::SessionChangedError& error) {
      co_return std::string(error.what());
    }
    co_return std::string("answered");
  };
  EXPECT_EQ(drive(plain()), "Chat session changed; send the message again.");
  EXPECT_EQ(drive(streamed()), "Chat session changed; send the message again.");
  EXPECT_EQ(stored(first), "");
  EXPECT_EQ(stored(second), "");

  // Through the web: the route makes its session current again, so the message is answered there.
  expectNoChatCompletions = false;
  EXPECT_EQ(send(first, "Where was I?", false).statusCode, 200);
  EXPECT_EQ(stored(first), "user:Where was I?|assistant:Whole: see [#1].");
  EXPECT_EQ(stored(second), "");
}

// As a user had it: the window showed its chat while the browser made another; the window's next
// question was stored in the browser's session, which then read as a library chat of the window's.
TEST_F(WebChatEndToEnd, TheWindowAndTheBrowserEachAskInTheConversationTheyShow) {
  expectNoChatCompletions = false;
  const std::unique_ptr<WebChatSessionHandlers> browser = makeBrowserChat();
  const std::shared_ptr<ChatModel> window = makeWindowChat({"ns"});
  drive(window->send("What does Alpha say?"));
  const std::int64_t windowSession = window->chatContextSessionId();
  ASSERT_GT(windowSession, 0);

  // The browser makes a chat and asks in it, then makes an item chat.
  const std::int64_t browserSession = createSessionThrough(*browser, "{}");
  ASSERT_EQ(sendThrough(*browser, browserSession, "Anything new?").statusCode, 200);
  const std::int64_t itemSession =
      createSessionThrough(*browser, R"({"itemStableUUID":"0b6c7a8e-0000-4000-8000-0000000000a1"})");

  // The window opens its chat again from its history, the browser makes yet another, and the window
  // asks.
  drive(window->loadHistorySession(windowSession));
  const std::int64_t lastBrowserSession = createSessionThrough(*browser, "{}");
  drive(window->send("And when?"));

  EXPECT_EQ(window->chatContextSessionId(), windowSession);
  EXPECT_EQ(stored(windowSession),
            "user:What does Alpha say?|assistant:See [#1].|user:And when?|assistant:See [#1].");
  EXPECT_EQ(stored(browserSession), "user:Anything new?|assistant:Whole: see [#1].");
  EXPECT_EQ(stored(itemSession), "");
  EXPECT_EQ(stored(lastBrowserSession), "");
  // Each keeps what it is about: the window's the library, the browser's its sources and its item.
  EXPECT_EQ(sessionColumn(windowSession, "context_type"), "all");
  EXPECT_EQ(sessionColumn(browserSession, "context_type"), "web");
  EXPECT_EQ(sessionColumn(itemSession, "context_type"), "selection");
  EXPECT_EQ(json::parse(sessionColumn(itemSession, "context_metadata")).value("itemId", 0), 1);

  // Editing the window's last question rewrites it in the window's chat, and the browser's next
  // message goes into the browser's.
  drive(window->editLastPrompt("And in which year?"));
  ASSERT_EQ(sendThrough(*browser, itemSession, "What is it about?").statusCode, 200);
  EXPECT_EQ(stored(windowSession),
            "user:What does Alpha say?|assistant:See [#1].|user:And in which year?|assistant:See [#1].");
  EXPECT_EQ(stored(itemSession), "user:What is it about?|assistant:Whole: see [#1].");
  EXPECT_EQ(sessionColumn(itemSession, "context_type"), "selection");
  onMainQueue([&] {});
}

// A question typed in a new Set went into a chat of the Main Set, whose sources were rewritten to the
// new Set's source. A switch of Set leaves the window's chat; a question asked after it goes into a
// session of the new Set, also when the switch is not told to the window.
TEST_F(WebChatEndToEnd, AQuestionAfterASetSwitchGoesIntoAChatOfTheNewSetAndLeavesTheOldOneAlone) {
  expectNoChatCompletions = false;
  exec("INSERT INTO sets (id, name) VALUES ('B', 'Second'); UPDATE sources SET set_id = 'B' WHERE id = 2;");
  const std::shared_ptr<ChatModel> window = makeWindowChat({"ns"});
  drive(window->send("What does Alpha say?"));
  const std::int64_t mainSession = window->chatContextSessionId();
  ASSERT_GT(mainSession, 0);
  const std::string mainSources = sessionColumn(mainSession, "source_ids_json");
  ASSERT_EQ(mainSources, "[1]");

  db.defaults().setString("dataSets.currentSetId", "B");
  onMainQueue([&] {
    center.post(quorvelCurrentSetChanged, nlohmann::json{{"setId", "B"}, {"switchRequestId", 1}});
  });
  testing_support::driveUntil(manual, [&] { return window->messages().empty(); });
  EXPECT_EQ(window->messages().size(), 0u) << "the Main Set's chat is not shown in the new Set";
  onMainQueue([&] { window->setSelectedSourceNamespaces({"other"}); });
  drive(window->send("Is there anything here?"));
  const std::int64_t secondSession = window->chatContextSessionId();
  EXPECT_NE(secondSession, mainSession);
  EXPECT_EQ(sessionColumn(secondSession, "set_id"), "B");
  EXPECT_EQ(sessionColumn(secondSession, "source_ids_json"), "[2]");

  // Back in the Main Set with its chat open, the switch made where the window does not hear of it.
  db.defaults().setString("dataSets.currentSetId", "A");
  drive(engine.loadSession(mainSession));
  db.defaults().setString("dataSets.currentSetId", "B");
  const std::int64_t recorded = drive(engine.recordUserMessage("Quiet switch", {"other"}, "all", "{}"));
  EXPECT_NE(recorded, mainSession);
  EXPECT_EQ(sessionColumn(recorded, "set_id"), "B");

  EXPECT_EQ(stored(mainSession), "user:What does Alpha say?|assistant:See [#1].");
  EXPECT_EQ(sessionColumn(mainSession, "source_ids_json"), mainSources);
  EXPECT_EQ(sessionColumn(mainSession, "set_id"), "A");
  onMainQueue([&] {});
}

// The online client gives a chat answer 120 s, so a held whole answer ends there, before the route's
// own 180 s limit (which the fake-engine tests cover), as the engine's failure.
TEST_F(WebChatEndToEnd, AWholeAnswerCutOffByTheOnlineLimitIsStoppedAndNeverStored) {
  expectNoChatCompletions = false;
  const std::int64_t id = createSession();
  holdWhole = testing_support::FakeGate();

  HTTPRequest request;
  request.method = "POST";
  request.path = "/api/chat/sessions/" + std::to_string(id) + "/messages";
  request.body = json({{"text", "Still there?"}}).dump();
  std::optional<HTTPResponse> answer;
  auto sending = [&]() -> asio::awaitable<void> {
    auto handling = chat->handleChatMessageSendAPI(id, request);
    answer = co_await std::move(handling);
  };
  platform::coSpawn(main.executor(), sending());
  // The question is stored and the model asked; its answer is held.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return stored(id) == "user:Still there?"; }));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return heldAnswerAsked(); }));
  clock.advance(std::chrono::seconds(120));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->statusCode, 500);
  EXPECT_EQ(answer->body, R"({"error":"The request timed out."})");
  // The answer's online request was closed, not left to run on.
  EXPECT_TRUE(server.waitForClientClosedConnections(1));

  // The held answer arriving now changes nothing: the send has stopped.
  holdWhole->open();
  testing_support::driveUntil(
      manual, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(stored(id), "user:Still there?");
}

TEST_F(WebChatEndToEnd, OpeningAnotherSessionStopsAWholeAnswerInProgressSoItLandsInNeither) {
  expectNoChatCompletions = false;
  const std::int64_t asked = createSession();
  const std::int64_t other = createSession();
  holdWhole = testing_support::FakeGate();

  HTTPRequest request;
  request.method = "POST";
  request.path = "/api/chat/sessions/" + std::to_string(asked) + "/messages";
  request.body = json({{"text", "Still there?"}}).dump();
  std::optional<HTTPResponse> answer;
  auto sending = [&]() -> asio::awaitable<void> {
    auto handling = chat->handleChatMessageSendAPI(asked, request);
    answer = co_await std::move(handling);
  };
  platform::coSpawn(main.executor(), sending());
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return heldAnswerAsked(); }));

  // Another surface opens a session: the answer in progress stops first, whoever started it, and
  // its online request is closed.
  drive(engine.loadSession(other));
  EXPECT_TRUE(server.waitForClientClosedConnections(1));
  holdWhole->open();
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->statusCode, 500);
  testing_support::driveUntil(
      manual, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(stored(asked), "user:Still there?");
  EXPECT_EQ(stored(other), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
