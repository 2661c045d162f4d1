// The chat model over the program's engine end to end: the real chat controller behind the
// forwarding engine, a SQLite file with an item, and the fake online service on 127.0.0.1
// streaming the answer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/ChatContextWorld.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatModel.h"
#include "knowledge/chat/ControllerChatEngine.h"
#include "platform/Coroutines.h"
#include "platform/Signpost.h"
#include "support/ChatTestCollaborators.h"
#include "support/DriveManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeRequest;
namespace Fake = testing_support::FakeOpenRouter;

constexpr std::string_view kNoTemporalIntent =
    R"({"intent":"none","applies_to":"unclear","start":null,"end_exclusive":null})";

class ReadyHelpDocs final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

class ControllerChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setOverrideContextItemIds;
};

// The restored contexts a model tells.
class RestoredContexts final : public ChatModelObserver {
 public:
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState& state) override {
    states.push_back(state);
  }
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>&,
                                      const std::vector<std::int64_t>&,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>&, std::int64_t) override {}
  std::vector<RestoredContextState> states;
};

class ChatModelControllerTest : public testing_support::ChatContextWorld {
 protected:
  ChatModelControllerTest() {
    expectNoChatCompletions = false;
    answerEmbeddingsWithUnitVector();
    addItem({.id = 1, .title = "Alpha", .content = "Alpha says the launch is in May."});
    addChunk(11, 1, 0, "Alpha says the launch is in May.", 0.9);
    // Questions about time get no intent; the answer streams.
    server.setHandler(openrouter_test::kChatPath, [this](const FakeRequest& request) {
      const json body = request.json();
      const std::string system = body["messages"][0].value("content", "");
      if (system.find("\n\nContext:\n\n") == std::string::npos) {
        return FakeReply::json(200, Fake::chatCompletion(kNoTemporalIntent));
      }
      const std::lock_guard lock(answersMutex);
      answerRequests.push_back(body);
      return FakeReply::eventStream({Fake::streamDelta("See ").dump(), Fake::streamDelta("[#1].").dump(),
                                     Fake::streamUsage({20, 4, 0.0001}).dump(), "[DONE]"});
    });
  }

  std::shared_ptr<ControllerChatModel> makeModel(std::shared_ptr<ChatController> on) {
    std::shared_ptr<ControllerChatModel> made;
    runOnMainQueue([&] {
      ChatModel::Collaborators collaborators = testing_support::sendingChatModelCollaborators(
          std::make_shared<ControllerChatEngine>(std::move(on)), db.db(), readiness, center, clock, main,
          manual.executor(), analytics, signposts);
      made = std::make_shared<ControllerChatModel>(std::move(collaborators));
      made->setSelectedSourceNamespaces({"ns"});
    });
    return made;
  }

  void runOnMainQueue(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return done; }));
  }

  // A model as the program makes it: it restores the engine's open session first and follows the
  // notices.
  std::shared_ptr<ChatModel> makeProgramModel(std::shared_ptr<ChatController> on) {
    std::shared_ptr<ChatModel> made;
    runOnMainQueue([&] {
      ChatModel::Collaborators collaborators = testing_support::sendingChatModelCollaborators(
          std::make_shared<ControllerChatEngine>(std::move(on)), db.db(), readiness, center, clock, main,
          manual.executor(), analytics, signposts);
      made = ChatModel::create(std::move(collaborators));
      made->setSelectedSourceNamespaces({"ns"});
    });
    return made;
  }

  // The item scope with the item pinned, asked one question.
  void askAboutTheItem(const std::shared_ptr<ControllerChatModel>& chat) {
    drive(chat->applyConversationScope(ConversationScope::item(1)));
    runOnMainQueue([&] { chat->setOverrideContextItemIds({1}); });
    drive(chat->send("What does it say?"));
  }

  ReadyHelpDocs readiness;
  platform::SignpostSink sink;
  platform::SignpostLog signposts{"test", "chat.perf", true, sink, clock};
  std::mutex answersMutex;
  std::vector<json> answerRequests;
};

TEST_F(ChatModelControllerTest, AnItemQuestionStreamsAnAnswerCitingTheItemAndStoresBothTurns) {
  const std::shared_ptr<ControllerChatModel> chat = makeModel(controller);
  askAboutTheItem(chat);

  {
    const std::lock_guard lock(answersMutex);
    ASSERT_EQ(answerRequests.size(), 1u);
    EXPECT_TRUE(answerRequests[0].value("stream", false));
  }
  const std::vector<ChatMessage> shown = chat->messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].content, "What does it say?");
  EXPECT_EQ(shown[1].role, ChatRole::assistant);
  EXPECT_TRUE(shown[1].isFinal);
  EXPECT_NE(shown[1].content.find("See "), std::string::npos) << shown[1].content;
  ASSERT_EQ(shown[1].citations.size(), 1u);
  EXPECT_EQ(shown[1].citations[0].itemId, 1);
  EXPECT_EQ(shown[1].citations[0].index, 1);
  EXPECT_EQ(chat->lastAnswerCitedItemIds(), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(chat->isLoading());
  EXPECT_FALSE(chat->isRetrievingContext());
  EXPECT_NE(chat->chatContextSessionId(), 0);
  EXPECT_EQ(chat->chatContextItemOrder(), (std::vector<std::int64_t>{1}));

  // Both turns are in the store: a controller that starts afresh restores them.
  auto fresh = std::make_shared<ChatController>(controllerOptions());
  const std::vector<ChatTurn> restored = drive(fresh->currentHistory());
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].role, ChatTurn::Role::user);
  EXPECT_EQ(restored[0].text, "What does it say?");
  EXPECT_EQ(restored[1].role, ChatTurn::Role::assistant);
  EXPECT_EQ(restored[1].text, shown[1].content);

  // The forwarding engine answers from the controller's open session.
  ControllerChatEngine engine(fresh);
  EXPECT_EQ(drive(engine.currentHistory()).size(), 2u);
  EXPECT_EQ(drive(engine.currentCitationNumbers()), (std::map<std::int64_t, std::int64_t>{{1, 1}}));
  EXPECT_EQ(drive(engine.currentContextItemIds()), (std::vector<std::int64_t>{1}));
  const std::optional<ChatStore::ChatSessionRecord> record = drive(engine.currentSessionRecord());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, chat->chatContextSessionId());
  EXPECT_EQ(drive(engine.listSessions()).size(), 1u);
  runOnMainQueue([&] {});
}

// The first restore of a new model fills it from the engine's open session; until that restore is
// in place the new model stays empty and there is nothing to compare.
TEST_F(ChatModelControllerTest, ANewModelOnTheSameEngineShowsTheExchangeAfterItsHydration) {
  const std::shared_ptr<ControllerChatModel> chat = makeModel(controller);
  askAboutTheItem(chat);
  std::shared_ptr<ChatModel> second;
  runOnMainQueue([&] {
    ChatModel::Collaborators collaborators =
        testing_support::chatModelCollaborators(std::make_shared<ControllerChatEngine>(controller), db.db(),
                                                readiness, center, clock, main, manual.executor());
    collaborators.analytics = &analytics;
    collaborators.signposts = &signposts;
    collaborators.streamRecordingEnabled = [] { return false; };
    second = ChatModel::create(std::move(collaborators));
  });
  // Bounded: without a restoring hydration the messages never come.
  testing_support::driveUntil(
      manual, [&] { return second->messages().size() == 2; }, std::chrono::seconds(2));
  ASSERT_EQ(second->messages().size(), 2u);
  EXPECT_EQ(second->messages()[0].content, "What does it say?");
  EXPECT_EQ(second->messages()[1].content, chat->messages()[1].content);
  EXPECT_NE(second->messages()[0].id, chat->messages()[0].id);
  // The restore goes on to the session's stored context; its reads end before the model goes.
  EXPECT_TRUE(testing_support::driveUntil(
      manual, [&] { return second->lastRestoredContextState().type == ChatSessionContextType::item; }));
  runOnMainQueue([&] { second.reset(); });
}

// An item chat lost its item without saying so: deleted while open it kept "Current item", and after
// a restart it read as a library chat and answered from the whole library. It stays the chat of its
// item: it says the item is gone and answers from nothing else, then and after a restart.
TEST_F(ChatModelControllerTest, AnItemChatWhoseItemIsDeletedSaysSoAndAnswersFromNothingElse) {
  addItem({.id = 2, .title = "Beta", .content = "Beta says the launch is in June."});
  addChunk(21, 2, 0, "Beta says the launch is in June.", 0.95);
  const std::shared_ptr<ChatModel> chat = makeProgramModel(controller);
  const auto observer = std::make_shared<RestoredContexts>();
  runOnMainQueue([&] { chat->addObserver(observer); });
  drive(chat->applyConversationScope(ConversationScope::item(1)));
  drive(chat->send("What does it say?"));
  const std::int64_t sessionId = chat->chatContextSessionId();
  ASSERT_GT(sessionId, 0);

  exec("UPDATE items SET deleted = 1 WHERE id = 1");
  runOnMainQueue([&] { center.post(quorvelItemDeleted, nlohmann::json{{"itemId", "i1"}}); });
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return !observer->states.empty(); }));
  const RestoredContextState missing{ChatSessionContextType::item, R"({"itemId":1})",
                                     RestoredContextState::Availability::missing};
  EXPECT_EQ(observer->states.back(), missing);
  runOnMainQueue([&] {
    EXPECT_EQ(chat->activeConversationScope(), ConversationScope::item(1));
    EXPECT_FALSE(chat->noteContext());
  });

  const auto lastAnswerContext = [&] {
    const std::lock_guard lock(answersMutex);
    return answerRequests.back()["messages"][0].value("content", "");
  };
  drive(chat->send("And now?"));
  EXPECT_NE(lastAnswerContext().find("No relevant notes found."), std::string::npos) << lastAnswerContext();
  EXPECT_EQ(lastAnswerContext().find("Beta says"), std::string::npos) << "nothing from the library";
  EXPECT_EQ(lastAnswerContext().find("Alpha says"), std::string::npos);

  // After a restart: a new controller and model restore the chat as the chat of its missing item.
  auto restarted = std::make_shared<ChatController>(controllerOptions());
  std::shared_ptr<ChatModel> again = makeProgramModel(restarted);
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return again->lastRestoredContextState().type == ChatSessionContextType::item; }));
  runOnMainQueue([&] {
    EXPECT_EQ(again->lastRestoredContextState(), missing);
    EXPECT_EQ(again->activeConversationScope(), ConversationScope::item(1));
  });
  drive(again->send("Still there?"));
  EXPECT_NE(lastAnswerContext().find("No relevant notes found."), std::string::npos) << lastAnswerContext();
  EXPECT_EQ(lastAnswerContext().find("Beta says"), std::string::npos);
  EXPECT_EQ(again->chatContextSessionId(), sessionId);
  const std::optional<ChatStore::ChatSessionRecord> record =
      drive(db->knowledge().chat().loadChatSessionAsync(sessionId)).session;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->contextType, "item");
  runOnMainQueue([&] { again.reset(); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
