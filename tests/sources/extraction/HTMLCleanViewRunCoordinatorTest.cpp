// One clean-view run per item on the main queue: the notices it posts, the mode it remembers and
// records, and what a failure does. The main queue, the runs, the database queues and the scripted
// model's waits all sit on one manual executor and a manual clock.
#include "sources/extraction/HTMLCleanViewRunCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/Crypto.h"
#include "platform/NotificationCenter.h"
#include "sources/extraction/HTMLCleanViewTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CleanViewWorld;
using testing_support::FakeModel;
using Status = HTMLCleanViewRunStatus;

// Splits at the empty lines into three blocks: b0001 "Menu", b0002 "Article body" and b0003
// "Footer". The scripted answers and the expected clean texts below depend on this numbering.
constexpr std::string_view kPage = "Menu\n\nArticle body\n\nFooter";
constexpr std::int64_t kItem = 42;

// The change is copied out of the notification. The queue is noted at the moment of delivery,
// since it could not be found out afterwards.
struct Notice {
  HTMLCleanViewRunStateChange change;
  bool onMainQueue = false;
};

// Joins a coordinator to a stored item, a scripted model and an observer that records each notice.
// The order of the members matters: the coordinator is given pointers to the main queue and the
// notification center, so both are declared ahead of it and destroyed after it. The observer is
// registered before the constructor's body creates the coordinator, so no notice can be missed.
class CoordinatorWorld {
 public:
  CoordinatorWorld() {
    // The unrelated "url" key is there to show that recording a mode or labels leaves other
    // metadata alone.
    world.addItem(kItem, kPage, json{{"url", "u"}});
    HTMLCleanViewRunCoordinator::Options options;
    options.mainQueue = &world.main;
    options.notificationCenter = &center;
    options.runExecutor = world.manual.executor();
    options.service = world.environment();
    coordinator = std::make_unique<HTMLCleanViewRunCoordinator>(options);
    // Menu goes, after a second.
    world.model.script = [](const FakeModel::Call&) {
      // The one-second delay keeps a run open, so a test can act in the middle of it before
      // advancing the clock.
      return FakeModel::answer(R"({"remove":[["b0001","nav",0.9]]})", 1s);
    };
  }

  // Runs fn as a main-queue job, then whatever it started, short of timers.
  template <class F>
  void onMain(F&& fn) {
    world.main.queue().sync(std::forward<F>(fn));
    // Brings the run as far as its wait for the model. An answer without a delay, or a cached one,
    // finishes within this call; a delayed one needs world.clock.advance.
    world.manual.runUntilIdle();
  }
  void startClean(const std::optional<json>& metadata = std::nullopt) {
    onMain([&] {
      // The metadata is what the caller hands over, separate from what the database holds for the
      // item; the cache test relies on that.
      coordinator->startClean(kItem, std::string(kPage), metadata, std::nullopt, world.db.db(),
                              world.model.replacement());
    });
  }
  HTMLCleanViewRunCoordinator::Snapshot snapshot() {
    // Reads on the main queue, where the coordinator's state belongs, but does not run the
    // executor until idle, so looking does not move a run along.
    return world.main.queue().sync([&] { return coordinator->snapshot(kItem); });
  }
  std::vector<Status> statuses() const {
    std::vector<Status> list;
    for (const Notice& notice : notices) list.push_back(notice.change.status);
    return list;
  }
  // Gives a JSON null while no mode has been recorded, which differs from both "clean" and "full".
  json storedMode() { return world.storedMetadata(kItem).value("htmlOriginalViewMode", json()); }

  CleanViewWorld world;
  platform::NotificationCenter center;
  std::unique_ptr<HTMLCleanViewRunCoordinator> coordinator;
  std::vector<Notice> notices;
  platform::NotificationCenter::Observation observation = center.addObserver(
      std::string(quorvelHTMLCleanViewRunStateChanged), [this](const platform::Notification& notification) {
        const auto* change = notification.payloadAs<HTMLCleanViewRunStateChange>();
        // On a wrong payload this leaves the lambda alone: the test is marked failed, and no
        // notice is added.
        ASSERT_NE(change, nullptr);
        notices.push_back({*change, world.main.isCurrent()});
      });
};

TEST(HTMLCleanViewRunCoordinator, ASecondStartDuringARunOnlyUpdatesAndTheRunRecordsTheCleanMode) {
  CoordinatorWorld w;
  w.startClean();
  // The first run is still waiting for its answer, so this start joins it: an "updated" notice
  // goes out and no second request is made.
  w.startClean();
  EXPECT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::updated}));
  EXPECT_EQ(w.world.model.calls.size(), 1u);
  EXPECT_EQ(w.snapshot(), (HTMLCleanViewRunCoordinator::Snapshot{true, HTMLOriginalViewMode::clean}));

  w.world.clock.advance(1s);
  ASSERT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::updated, Status::succeeded}));
  // Just the final notice carries the clean text, which is the page without b0001.
  const HTMLCleanViewRunStateChange& succeeded = w.notices.back().change;
  EXPECT_EQ(succeeded.coordinator, w.coordinator.get());
  EXPECT_EQ(succeeded.itemId, kItem);
  EXPECT_EQ(succeeded.cleanText, "Article body\n\nFooter");
  EXPECT_EQ(succeeded.errorDescription, std::nullopt);
  for (const Notice& notice : w.notices) EXPECT_TRUE(notice.onMainQueue);
  EXPECT_EQ(w.notices[0].change.cleanText, std::nullopt);

  EXPECT_EQ(w.storedMode(), "clean");
  EXPECT_EQ(w.world.storedMetadata(kItem)["htmlCleanView"]["remove"],
            json::parse(R"([["b0001","nav",0.9]])"));
  // The item's earlier metadata must survive both writes, that of the labels and that of the mode.
  EXPECT_EQ(w.world.storedMetadata(kItem)["url"], "u");
  EXPECT_EQ(w.snapshot(), (HTMLCleanViewRunCoordinator::Snapshot{false, HTMLOriginalViewMode::clean}));
}

TEST(HTMLCleanViewRunCoordinator, ACachedCleanTextSucceedsWithoutARequestOrAKey) {
  CoordinatorWorld w;
  // With no key marked as saved, a run that needed the model would fail, so success proves that
  // the cache was used.
  w.world.settings.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, false);
  // The hash is computed from the very text passed to startClean, which ties the stored rows to
  // this page. Its row names b0003, while the scripted answer would remove b0001, so the resulting
  // text also shows which source was used.
  const json cache = {{"version", 1},
                      {"contentHash", platform::sha256Hex(kPage)},
                      {"segmenterVersion", 1},
                      {"promptVersion", 1},
                      {"remove", json::parse(R"([["b0003","footer",0.9]])")}};
  // The cache is passed in with the call; the item in the database has just its "url".
  w.startClean(json{{"htmlCleanView", cache}});
  EXPECT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::succeeded}));
  EXPECT_EQ(w.notices.back().change.cleanText, "Menu\n\nArticle body");
  EXPECT_TRUE(w.world.model.calls.empty());
  EXPECT_EQ(w.storedMode(), "clean");
}

TEST(HTMLCleanViewRunCoordinator, ChoosingFullDuringARunKeepsTheRunButRecordsFull) {
  CoordinatorWorld w;
  w.startClean();
  // The choice is written at once, while the run is still waiting, and is announced as "updated".
  w.onMain([&] { w.coordinator->chooseFull(kItem, w.world.db.db()); });
  EXPECT_EQ(w.storedMode(), "full");
  w.world.clock.advance(1s);
  EXPECT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::updated, Status::succeeded}));
  EXPECT_EQ(w.notices.back().change.cleanText, "Article body\n\nFooter");
  // The finished run stores its labels and posts its text but must not overwrite the newer choice,
  // otherwise the view would jump back to clean.
  EXPECT_EQ(w.storedMode(), "full");
  EXPECT_TRUE(w.world.storedMetadata(kItem).contains("htmlCleanView"));
  // The fallback passed in is clean, so the answer "full" can come just from the remembered
  // choice.
  EXPECT_EQ(w.world.main.queue().sync(
                [&] { return w.coordinator->requestedMode(kItem, HTMLOriginalViewMode::clean); }),
            HTMLOriginalViewMode::full);
}

TEST(HTMLCleanViewRunCoordinator, AFailedRunPostsItsDescriptionAndFallsBackToFull) {
  struct Case {
    const char* name;
    std::function<FakeModel::Step(const FakeModel::Call&)> script;
    bool keySaved;
    std::string description;
  };
  // The malformed answer needs two requests of one second each because of the retry, which is why
  // the loop advances three seconds. The case without a key has no script, as it fails before the
  // model matters.
  const std::vector<Case> cases = {
      {"a request failure",
       [](const FakeModel::Call&) { return FakeModel::failure(std::runtime_error("offline"), 1s); }, true,
       "offline"},
      {"a malformed answer twice",
       [](const FakeModel::Call&) { return FakeModel::answer(R"({"remove":[["b0001","menu",0.9]]})", 1s); },
       true, "Clean view could not read the model response: unknown junk type menu"},
      {"no saved key", nullptr, false, "OpenRouter API key required for Clean view."},
  };
  for (const Case& c : cases) {
    // A new world for each case, so that neither the stored mode nor the notices carry over.
    CoordinatorWorld w;
    if (c.script) w.world.model.script = c.script;
    w.world.settings.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, c.keySaved);
    w.startClean();
    w.world.clock.advance(3s);
    ASSERT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::failed})) << c.name;
    EXPECT_EQ(w.notices.back().change.errorDescription, c.description) << c.name;
    EXPECT_EQ(w.notices.back().change.cleanText, std::nullopt) << c.name;
    // The start asked for clean, so "full" here shows that the failure itself resets both the
    // stored and the remembered mode. No labels are stored, which leaves nothing that a later
    // start could take for a cache.
    EXPECT_EQ(w.storedMode(), "full") << c.name;
    EXPECT_FALSE(w.world.storedMetadata(kItem).contains("htmlCleanView")) << c.name;
    EXPECT_EQ(w.snapshot(), (HTMLCleanViewRunCoordinator::Snapshot{false, HTMLOriginalViewMode::full}))
        << c.name;
  }
}

TEST(HTMLCleanViewRunCoordinator, AfterAFailureTheNextStartRunsAgain) {
  CoordinatorWorld w;
  w.world.model.script = [](const FakeModel::Call&) {
    // Without a delay the failure arrives inside startClean, so the run is already over when the
    // next one begins.
    return FakeModel::failure(std::runtime_error("offline"));
  };
  w.startClean();
  ASSERT_EQ(w.statuses(), (std::vector<Status>{Status::started, Status::failed}));
  w.world.model.script = [](const FakeModel::Call&) { return FakeModel::answer(R"({"remove":[]})"); };
  w.startClean();
  // The second "started" is the point: had the failed run still counted as active, the start would
  // have given "updated" and no request.
  EXPECT_EQ(w.statuses(),
            (std::vector<Status>{Status::started, Status::failed, Status::started, Status::succeeded}));
  EXPECT_EQ(w.world.model.calls.size(), 2u);
  EXPECT_EQ(w.storedMode(), "clean");
}

TEST(HTMLCleanViewRunCoordinator, ChoosingACachedCleanTextRecordsItAndTheLastRequestStays) {
  CoordinatorWorld w;
  EXPECT_EQ(w.snapshot(), HTMLCleanViewRunCoordinator::Snapshot{});
  // Choosing a cached text records the mode and posts one "updated", without starting a run.
  w.onMain([&] { w.coordinator->chooseCleanFromCache(kItem, w.world.db.db()); });
  EXPECT_EQ(w.statuses(), std::vector<Status>{Status::updated});
  EXPECT_EQ(w.storedMode(), "clean");
  w.onMain([&] { w.coordinator->chooseFull(kItem, w.world.db.db()); });
  EXPECT_EQ(w.storedMode(), "full");
  w.world.main.queue().sync([&] {
    EXPECT_EQ(w.coordinator->requestedMode(kItem, HTMLOriginalViewMode::clean), HTMLOriginalViewMode::full);
    // Item 7 has had no request, so the fallback comes back unchanged.
    EXPECT_EQ(w.coordinator->requestedMode(7, HTMLOriginalViewMode::clean), HTMLOriginalViewMode::clean);
  });
  EXPECT_EQ(w.snapshot(), (HTMLCleanViewRunCoordinator::Snapshot{false, HTMLOriginalViewMode::full}));
}

TEST(HTMLCleanViewRunCoordinator, ARunEndingAfterTheCoordinatorIsGoneIsDropped) {
  CoordinatorWorld w;
  w.startClean();
  // Destroyed while the model's answer is still due, so the run ends with no coordinator to report
  // to. The observer stays registered, so a late notice would be seen.
  w.coordinator.reset();
  w.world.clock.advance(1s);
  EXPECT_EQ(w.statuses(), std::vector<Status>{Status::started});
  // The labels are stored all the same; the mode, the coordinator's to record, is not.
  EXPECT_TRUE(w.world.storedMetadata(kItem).contains("htmlCleanView"));
  EXPECT_EQ(w.storedMode(), json());
}

TEST(HTMLCleanViewRunCoordinatorDeathTest, StartingOffTheMainQueueStopsTheProgram) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork, which suits code that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CoordinatorWorld w;
        w.coordinator->startClean(kItem, std::string(kPage), std::nullopt, std::nullopt, w.world.db.db());
      },
      testing_support::fatalMessage("HTMLCleanViewRunCoordinator.startClean must run on the main queue"));
}

TEST(HTMLCleanViewRunCoordinator, StatusesHaveTheirNames) {
  // The texts are fixed here one by one, so renaming a status or the notification has to be a
  // deliberate change.
  EXPECT_EQ(toString(Status::started), "started");
  EXPECT_EQ(toString(Status::updated), "updated");
  EXPECT_EQ(toString(Status::succeeded), "succeeded");
  EXPECT_EQ(toString(Status::failed), "failed");
  EXPECT_EQ(quorvelHTMLCleanViewRunStateChanged, "quorvelHTMLCleanViewRunStateChanged");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
