// A chat view adapter over a real chat model, a scripted engine, a real database and a manual
// clock, for the history sheet's tests: the engine lists the sessions the test gives it, its
// rename can be held at a gate, and the Set list is the test's.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/ChatTestCollaborators.h"
#include "support/CoroutineGate.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "ui/chat/ChatHistorySheetModel.h"
#include "ui/chat/ChatViewAdapter.h"
#include "ui/chat/ChatViewAdapterServices.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace quorvel::testing_support {

// Puts a chat model and its view adapter on top of fakes and runs them from one manual executor,
// on which the main queue and the clock are both built, so queued work and timers go forward when
// a test drives them. The world's constructor first stores a Set and a chat session, then builds
// the model and the adapter as a main queue job; the destructor releases them there in the
// opposite order. A sheet model made from sheetServices shares the world's notification center,
// clock, main queue and defaults with them. Listing and deleting reach the database once a test
// gives the engine a store.
class HistoryWorldReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// Holds the rename at the gate while one is given; with a store, lists and deletes everything
// through it as the chat controller does.
class HistoryWorldEngine final : public FakeChatEngine {
 public:
  // Not owned; null lets a rename through at once. It is read as the rename starts, so clearing it
  // later does not free one already waiting.
  Gate* renameGate = nullptr;
  ChatStore* store = nullptr;
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() override {
    if (store == nullptr) {
      auto listing = FakeChatEngine::listSessions();
      co_return co_await std::move(listing);
    }
    // The base listing does not run on this path, so the call is recorded here for countCalls to
    // find.
    calls.emplace_back("listSessions");
    auto listing = store->listChatSessionsAsync();
    co_return co_await std::move(listing);
  }
  asio::awaitable<void> deleteAllSessions() override {
    calls.emplace_back("deleteAllSessions");
    if (store == nullptr) co_return;
    auto deleting = store->deleteAllChatSessions();
    co_await std::move(deleting);
  }
  asio::awaitable<void> renameSession(std::int64_t id, std::string title) override {
    if (renameGate != nullptr) {
      auto waiting = renameGate->wait();
      co_await std::move(waiting);
    }
    // title is a by-value parameter, so the coroutine owns it during the wait; the base rename
    // starts only after the gate has let it through.
    auto renaming = FakeChatEngine::renameSession(id, std::move(title));
    co_await std::move(renaming);
  }
};

class ChatHistoryWorld {
 public:
  ChatHistoryWorld() {
    db.onWriteQueue([&] {
      db->executeSQLThrowing("INSERT INTO sets (id, name, created_at) VALUES ('A', 'Alpha', 10)", "t");
    });
    db.defaults().setString("dataSets.currentSetId", "A");
    auto creating = db->knowledge().chat().createChatSession({}, "model-1", {}, {}, {}, "all", "{}");
    storedSessionId = awaitResult(std::move(creating)).value_or(0);
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<ChatModel>(std::move(collaborators));
      ChatViewAdapter::Services services =
          testing_support::chatViewAdapterServices(db.db(), center, pasteboard, db.defaults(), clock, main);
      adapter = std::make_unique<ChatViewAdapter>(model, services);
    });
  }
  ~ChatHistoryWorld() {
    runOnMain([&] {
      adapter.reset();
      model.reset();
    });
    // Runs what the two releases left queued while the members it may use still exist.
    manual.runUntilIdle();
  }

  ChatHistorySheetModel::Services sheetServices() {
    ChatHistorySheetModel::Services services;
    services.defaults = &db.defaults();
    services.notifications = &center;
    services.clock = &clock;
    services.mainQueue = &main;
    // The coroutine reaches the world through this closure, so the services must live until a
    // listing has ended. The count goes up when a listing runs, and each run returns its own copy
    // of sets.
    services.listSets = [this]() -> asio::awaitable<std::vector<SetManager::DataSet>> {
      ++setListings;
      co_return sets;
    };
    // The fixed zone keeps calendar days from depending on the machine; the calendar takes over
    // the zone object.
    services.makeCalendar = [] {
      UErrorCode status = U_ZERO_ERROR;
      return std::unique_ptr<icu::Calendar>(
          new icu::GregorianCalendar(icu::TimeZone::createTimeZone("Europe/Zurich"), status));
    };
    return services;
  }

  void runOnMain(const std::function<void()>& fn) {
    // A fatal assertion needs a void function, which the constructor is not, and it leaves only
    // this helper: the caller goes on.
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }
  void settle() { manual.runUntilIdle(); }

  static ChatStore::ChatSessionRecord record(std::int64_t id, std::string title, std::string type = "all",
                                             double updatedAt = 1'700'000'000,
                                             std::optional<double> pinnedAt = std::nullopt) {
    ChatStore::ChatSessionRecord made;
    made.id = id;
    made.title = std::move(title);
    made.contextType = std::move(type);
    made.contextMetadataJSON = "{}";
    made.updatedAt = updatedAt;
    made.pinnedAt = pinnedAt;
    made.messageCount = 1;
    return made;
  }
  std::size_t countCalls(const std::string& call) const {
    std::size_t count = 0;
    for (const auto& made : engine->calls) count += made == call ? 1 : 0;
    return count;
  }

  // Declared before main and clock, which are built from it, and so destroyed after them.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  InMemoryPasteboard pasteboard;
  TestDatabase db;
  HistoryWorldReadiness readiness;
  std::shared_ptr<HistoryWorldEngine> engine = std::make_shared<HistoryWorldEngine>();
  std::shared_ptr<ChatModel> model;
  std::unique_ptr<ChatViewAdapter> adapter;
  std::vector<SetManager::DataSet> sets;
  int setListings = 0;
  std::int64_t storedSessionId = 0;
};

}  // namespace quorvel::testing_support
