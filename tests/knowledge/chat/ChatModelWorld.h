// A chat model over a real database file for the scope and restore tests: two folder sources "a"
// and "b" with items on two days of 2024 in Europe/Zurich (set as the process's zone for the test),
// the tag "foo" on two of them, one deleted item; a scripted engine whose snapshot can be held
// back; the manual executor and clock; and one log of observer calls, notices and engine calls in
// the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/ChatTestCollaborators.h"
#include "support/CoroutineGate.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"

namespace quorvel::chat_model_world {

using Date = std::chrono::system_clock::time_point;

// Local midnight of 7 May 2024 in Zurich (summer time, two hours ahead of UTC).
inline constexpr std::int64_t kMay7LocalMidnight = 1715040000 - 2 * 3600;

// Plain multiples of 86400 work because Zurich's clocks do not change during May, so each local
// day of that month lasts 24 hours. Day 8 at 9:00 is 86400 + 32400 seconds after the constant. A
// date on the other side of a clock change would come out an hour off.
inline std::int64_t localSeconds(int dayOfMay, int hour, int minute) {
  return kMay7LocalMidnight + (dayOfMay - 7) * 86400 + hour * 3600 + minute * 60;
}
inline Date localDate(int dayOfMay, int hour, int minute) {
  return Date(std::chrono::seconds(localSeconds(dayOfMay, hour, minute)));
}
// Noon UTC is 13:00 or 14:00 in Zurich, so the calendar day is the same in both zones. The
// parameter hides the chrono type of the same name, hence the qualified std::chrono::year.
inline Date utcNoon(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return Date(sys_days(std::chrono::year(year) / month / day)) + hours(12);
}

// The process's time zone for one test.
class ScopedDefaultTimeZone {
 public:
  // The copy of the current default must be taken before the body replaces it. adoptDefault takes
  // ownership of the new zone, so nothing here deletes it. ICU answers an id it does not know with
  // a zone that behaves as GMT, not with null.
  explicit ScopedDefaultTimeZone(const char* zoneId) : saved_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  }
  // release() hands the saved zone over to ICU, which owns it from here; a unique_ptr that still
  // held it would delete it a second time.
  ~ScopedDefaultTimeZone() { icu::TimeZone::adoptDefault(saved_.release()); }
  ScopedDefaultTimeZone(const ScopedDefaultTimeZone&) = delete;
  ScopedDefaultTimeZone& operator=(const ScopedDefaultTimeZone&) = delete;

 private:
  std::unique_ptr<icu::TimeZone> saved_;
};

using EventLog = std::vector<std::string>;

// Records into the shared log; its snapshot waits for the gate when one is set.
class LoggingChatEngine final : public testing_support::FakeChatEngine {
 public:
  explicit LoggingChatEngine(EventLog& log) : log_(log) {}
  testing_support::Gate* snapshotGate = nullptr;

  asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() override {
    // The base class is not asked for the snapshot until the gate has opened. The gate is borrowed
    // and must outlive a waiting call; setting the pointer back to null does not release a call
    // that already waits.
    if (snapshotGate != nullptr) co_await snapshotGate->wait();
    ChatRestoreSnapshot snapshot = co_await FakeChatEngine::currentRestoreSnapshot();
    co_return snapshot;
  }
  asio::awaitable<void> startNewSession() override {
    // Written before the base call, so the entry marks the start of the operation and not its end.
    // The body of an awaitable runs only once it is awaited or spawned, so merely creating one
    // logs nothing.
    log_.emplace_back("engine startNewSession");
    co_await FakeChatEngine::startNewSession();
  }

 private:
  EventLog& log_;
};

class LoggingChatObserver final : public ChatModelObserver {
 public:
  explicit LoggingChatObserver(EventLog& log) : log_(log) {}
  // The log entry says only that a restore happened; the states themselves are kept here in the
  // order they arrived.
  std::vector<RestoredContextState> restored;

  void chatModelDidUpdateMessages(ChatModelInterface&, const std::vector<ChatMessage>& messages) override {
    log_.push_back("messages " + std::to_string(messages.size()));
  }
  void chatModelDidChangeLoading(ChatModelInterface&, bool loading) override {
    log_.push_back(std::string("loading ") + (loading ? "true" : "false"));
  }
  void chatModelDidUpdateContextStats(ChatModelInterface&,
                                      const std::optional<ChatContextStats>& stats) override {
    log_.push_back(std::string("stats ") + (stats ? "set" : "none"));
  }
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState& state) override {
    log_.emplace_back("restored");
    restored.push_back(state);
  }
  // Thinking and retrieval updates leave no entry, so an expected log must not list them.
  void chatModelDidUpdateThinkingStates(ChatModelInterface&, const ChatThinkingStates&) override {}
  void chatModelDidChangeRetrievalActive(ChatModelInterface&, bool) override {}
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>& itemIds,
                                      const std::vector<std::int64_t>&,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>&,
                                      std::int64_t sessionId) override {
    // Items 1 and 4 in session 7 give "items 1 4 session 7", and an empty list gives "items
    // session 7". Ids keep the order they were passed in; the other lists and the map are not
    // logged.
    std::string line = "items";
    for (std::int64_t id : itemIds) line += " " + std::to_string(id);
    log_.push_back(line + " session " + std::to_string(sessionId));
  }

 private:
  EventLog& log_;
};

class NotReadyHelpDocs final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// The model with the updaters the tests set up state through.
class ScopeTestChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::invalidateInitialHydration;
  using ChatModel::setContextStats;
  using ChatModel::setLoading;
  using ChatModel::setMessages;
  using ChatModel::startInitialHydration;
  using ChatModel::updateChatContextItems;
};

// The constructor fills the database, builds the model on the main queue and then empties the log.
// Nothing runs on the manual executor by itself, so a test moves work forward through runOnMain,
// drive or apply.
class ChatModelWorld : public ::testing::Test {
 protected:
  ChatModelWorld() {
    seedLibrary();
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<ScopeTestChatModel>(std::move(collaborators));
      model->setSelectedSourceNamespaces({"a", "b"});
      model->addObserver(observer);
    });
    // The callbacks write to the log through this. Both observations are declared after the center
    // and the log, so they are destroyed before either.
    exitChatView =
        center.addObserver(std::string(quorvelExitChatView),
                           [this](const platform::Notification&) { log.emplace_back("notice exit"); });
    citationsUsed =
        center.addObserver(std::string(quorvelChatCitationsUsed), [this](const platform::Notification& n) {
          const nlohmann::json* payload = n.payloadAs<nlohmann::json>();
          log.push_back("notice citations " + (payload != nullptr ? payload->dump() : std::string("?")));
        });
    // Drops whatever construction and the source selection logged, so a test's log starts empty.
    log.clear();
  }
  ~ChatModelWorld() override {
    // The model is released on the main queue, and the work still queued is then run while the
    // database, engine and log exist, since members are destroyed only after this body ends.
    runOnMain([&] { model.reset(); });
    manual.runUntilIdle();
  }

  // Items 1 and 2 on 7 May (one per source), 3, 4 and 6 on 8 May around noon, 8 late on 8 May,
  // 7 (no title, no identifier) early on 9 May; 5 is deleted. Tag "foo" on 1 and 4.
  void seedLibrary() {
    const auto at = [](int day, int hour, int minute) {
      return std::to_string(localSeconds(day, hour, minute));
    };
    // Times sit close to the limits a scope can get wrong. Item 7 at 1:00 on 9 May is 23:00 UTC on
    // 8 May, so days cut in UTC would put it on the wrong one. Items 4 and 6 lie a minute apart at
    // noon, and deleted item 5 falls among the live ones of 8 May.
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES"
        " (1, 'folder', 'a', 1, 0), (2, 'folder', 'b', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, metadata_json,"
        " deleted) VALUES"
        " (1, 1, 'i1', 'a.md', 'A', 'alpha', " +
        at(7, 11, 59) +
        ", '{\"filepath\":\"/a/a.md\"}', 0),"
        " (2, 2, 'i2', 'b.md', 'B', 'beta', " +
        at(7, 7, 0) +
        ", '{\"filepath\":\"/b/b.md\"}', 0),"
        " (3, 1, 'i3', 'report.pdf', '', 'quarterly figures', " +
        at(8, 9, 0) +
        ", '{\"filepath\":\"/a/2024/report.pdf\"}', 0),"
        " (4, 1, 'i4', 'c.md', 'C', 'gamma', " +
        at(8, 11, 59) +
        ", NULL, 0),"
        " (5, 2, 'i5', 'gone.md', 'Gone', 'lost', " +
        at(8, 10, 0) +
        ", NULL, 1),"
        " (6, 2, 'i6', 'z.md', 'Z', 'zeta', " +
        at(8, 12, 0) +
        ", NULL, 0),"
        " (7, 2, 'i7', 'x', '', 'plain', " +
        at(9, 1, 0) +
        ", NULL, 0),"
        " (8, 2, 'i8', 'late.md', 'Late', 'night', " +
        at(8, 23, 30) +
        ", NULL, 0);"
        "INSERT INTO tags(id, name) VALUES (1, 'foo');"
        "INSERT INTO item_tags(item_id, tag_id) VALUES (1, 1), (4, 1);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.model.world"); });
  }

  void runOnMain(const std::function<void()>& fn) {
    // ASSERT_TRUE returns from this helper only; the caller goes on after a failure.
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }

  // Runs the operation on the main queue to its end, the database's queues working meanwhile.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    return testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }
  // For a void operation the template matches too, and the compiler prefers this plain overload.
  void drive(asio::awaitable<void> operation) {
    testing_support::driveToEnd(manual, main.executor(), std::move(operation));
  }

  void apply(const ConversationScope& scope) { drive(model->applyConversationScope(scope)); }

  static ChatMessage userMessage(std::string text) {
    ChatMessage made;
    // The id is built before the text is moved away. "hi" gets the id "m-hi", so two messages with
    // the same text share an id.
    made.id = "m-" + text;
    made.content = std::move(text);
    return made;
  }

  // Declaration order matters from here down: the zone is set before the other members exist and
  // restored after they are gone, the main queue and clock are built on the manual executor, and
  // the engine and observer hold references to the log.
  ScopedDefaultTimeZone zone{"Europe/Zurich"};
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  testing_support::TestDatabase db;
  NotReadyHelpDocs readiness;
  EventLog log;
  std::shared_ptr<LoggingChatEngine> engine = std::make_shared<LoggingChatEngine>(log);
  std::shared_ptr<LoggingChatObserver> observer = std::make_shared<LoggingChatObserver>(log);
  std::shared_ptr<ScopeTestChatModel> model;
  platform::NotificationCenter::Observation exitChatView;
  platform::NotificationCenter::Observation citationsUsed;
};

}  // namespace quorvel::chat_model_world
