// The coordinator's reactions to sleep, wake and the network, the title-model check and its
// start-up progress, the auto-AI daemon, and the one-time placeholder clean-up; on a manual clock
// over a real database.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/clips/ChromeClipStorage.h"
#include "core/shell/AlertPresenter.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing_support::CoordinatorWorld;
using Mode = SourcesCoordinator::StartupMode;

class SystemReactions : public CoordinatorWorld {
 protected:
  // The Set id is stored before a test makes its coordinator, so start-up already runs with Set
  // "S".
  void SetUp() override { db.defaults().setString("dataSets.currentSetId", "S"); }

  // The recorder is attached once make has returned, so it sees only later updates. The default
  // manual mode starts no title check by itself, which leaves refresh as the one source of
  // updates.
  void makeWithProgress(Mode mode = Mode::manual) {
    make(mode);
    onMain([&] { coordinator->addObserver(progress); });
  }
  // The key spells the Set id in lower case: the mode of Set "S" is stored under "set.s.".
  void setMixed() { db.defaults().setString("set.s.aiOperationalMode", "mixed"); }
  // Goes straight to the coordinator's active namespaces and inserts no rows here; a test that
  // needs rows adds them itself.
  void activate(std::set<std::string> namespaces) {
    onMain([&] { coordinator->setActiveSourceNamespaces(std::move(namespaces)); });
  }
  void refresh() { run(coordinator->refreshTitleModelAvailability()); }

  std::shared_ptr<testing_support::StartupProgressRecorder> progress = std::make_shared<testing_support::StartupProgressRecorder>();
  std::vector<platform::NotificationCenter::Observation> observations;
};

// ---- Sleep and wake ---------------------------------------------------------------------------------

// The reactions that ask for Browser Clips recovery passes, in automatic mode with the clip source
// and its watcher as the start-up brings them up, and one clip queued that no pass takes in, so
// that every pass names its reason.
class ClipPassReactions : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The clip is queued before the coordinator exists, and the second on the clock lets the
  // start-up bring the watcher up. The handle check makes sure that later passes have a watcher
  // behind them.
  void makeAutomatic(const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    keepAClipQueued(ChromeClipStorage::clipsDirectoryURL());
    makeCoordinator(Mode::automatic, adjust);
    clock.advance(1s);
    ASSERT_NE(handle("browser-clips:S"), nullptr);
  }
  // The reasons of the passes the step made.
  template <class Step>
  std::vector<std::string> passesOf(Step step) {
    // Capturing starts right before the step and ends when the main queue is idle, so start-up
    // passes are left out. The clock does not move here, so a pass that waits for a delay would
    // not be counted either.
    captureOutput();
    step();
    manual.runUntilIdle();
    return passReasons(output(), "browser-clips:S");
  }

  std::vector<platform::NotificationCenter::Observation> observations;
};

TEST_F(ClipPassReactions, SleepCancelsBackgroundWorkAndAnnouncesItWakeAnnouncesBeforeAnyRecoveryPass) {
  std::vector<std::string> order;
  for (std::string_view name : {"quorvelSystemWillSleep", "quorvelSystemDidWake"}) {
    observations.push_back(center.addObserver(std::string(name), [this, &order, name](const platform::Notification&) {
      // The observers are registered before the coordinator is made, hence the null check. A drain
      // task that already exists when the notice arrives adds a suffix to the entry, and the
      // comparison of order then fails.
      const bool passRequested = coordinator && !coordinator->browserClipDrain().drainTasks.empty();
      order.push_back(std::string(name) + (passRequested ? " after a pass was asked for" : ""));
    }));
  }
  makeAutomatic();
  bool backgroundCancelled = false;
  onMain([&] {
    coordinator->setActiveSourceNamespaces({"browser-clips:S", "/notes"});
    // The task sleeps for an hour that this test never lets pass, so only a cancellation can end
    // it; asio reports that as a system_error thrown from the sleep.
    coordinator->setBackgroundWork(platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      try {
        co_await clock.sleep(1h);
      } catch (const std::system_error&) {
        backgroundCancelled = true;
      }
    }), 3);
  });

  // Drops what start-up may have recorded, so that the list starts with the sleep event.
  order.clear();
  EXPECT_TRUE(passesOf([&] { power.post(platform::SystemPowerEvent::willSleep); }).empty());
  EXPECT_TRUE(coordinator->systemSleeping());
  EXPECT_TRUE(backgroundCancelled);
  EXPECT_EQ(coordinator->bgWorkCount(), 0);
  EXPECT_FALSE(coordinator->backgroundTasksActive());
  EXPECT_EQ(order, (std::vector<std::string>{"quorvelSystemWillSleep"}));

  // The recovery pass only of the Browser Clips source, after the wake notice; the background hook
  // 0.4 s after the check.
  ai.calls.clear();
  EXPECT_EQ(passesOf([&] { power.post(platform::SystemPowerEvent::didWake); }),
            std::vector<std::string>{"system-wake"});
  EXPECT_FALSE(coordinator->systemSleeping());
  EXPECT_EQ(order, (std::vector<std::string>{"quorvelSystemWillSleep", "quorvelSystemDidWake"}));
  EXPECT_TRUE(ai.calls.empty());
  // 399 ms after the wake nothing may have been called; the one further millisecond reaches 400 ms
  // and brings the single call.
  clock.advance(399ms);
  EXPECT_TRUE(ai.calls.empty());
  clock.advance(1ms);
  EXPECT_EQ(ai.calls, (std::vector<std::string>{"ensureBackgroundProgress"}));
}

// The application starts inactive, so the restored-access alert has to wait for the first
// activation. Two activations then give one alert but two recovery passes, because the alert is
// used up and the passes are not.
TEST_F(ClipPassReactions, ActivationShowsADeferredMailAlertOnceAndAsksForClipRecoveryPasses) {
  struct RecordingAlerts : AlertPresenter {
    void present(const Alert& alert, ChoiceHandler onChoice) override {
      shown.push_back(alert.title);
      // Answers at once with the first choice, so that a caller waiting for an answer is not left
      // hanging; the handler may be empty.
      if (onChoice) onChoice(0);
    }
    std::vector<std::string> shown;
  } alerts;
  // The options take activity and alerts by pointer, and both are locals of this test. The
  // coordinator must therefore be gone before they leave scope.
  platform::UserActivity activity{center, /*initiallyActive=*/false};
  makeAutomatic([&](SourcesCoordinator::Options& o) {
    o.userActivity = &activity;
    o.alertPresenter = &alerts;
  });
  activate({"browser-clips:S", "/notes"});
  run(coordinator->onMailAccessRestored());
  EXPECT_TRUE(alerts.shown.empty());

  const std::vector<std::string> passes = passesOf([&] {
    post(platform::UserActivity::kDidBecomeActiveNotification);
    post(platform::UserActivity::kDidBecomeActiveNotification);
  });
  EXPECT_EQ(alerts.shown, (std::vector<std::string>{"Mail access restored"}));
  EXPECT_EQ(passes, (std::vector<std::string>{"app-active", "app-active"}));
  // Ends the coordinator while the two locals it points to still exist; leaving it to the fixture
  // would be too late.
  releaseCoordinator();
}

// ---- Title model ------------------------------------------------------------------------------------

TEST_F(SystemReactions, MixedSetWithoutAModelAnnouncesLoadingOnceAndAModelArrivingFinishesIt) {
  // Mixed mode is what makes the check look for a local model; with none installed, the first
  // refresh has to open the loading announcement.
  setMixed();
  makeWithProgress();
  activate({"/a", "/b"});

  refresh();
  ASSERT_EQ(progress->updates.size(), 1U);
  // A reference into the recorder's vector, which another update may reallocate. It is therefore
  // used only before the next refresh.
  const StartupProgressUpdate& loading = progress->updates[0];
  EXPECT_EQ(loading.kind, StartupProgressUpdate::Kind::helper);
  EXPECT_EQ(loading.phase, "Loading models…");
  // An update without a percent means loading with no known progress; the closing update carries
  // 1.0 instead.
  EXPECT_FALSE(loading.percent.has_value());
  EXPECT_EQ(loading.detail, std::optional<std::string>("Loading Qwen 2.5 7B (titles)…"));
  EXPECT_FALSE(loading.sourceNamespace.has_value());
  EXPECT_EQ(coordinator->titleModelState(), (SourcesCoordinator::TitleModelState{true, false, false}));

  // Still nothing: no second announcement.
  refresh();
  EXPECT_EQ(progress->updates.size(), 1U);

  // The model appears while titles wait for it: every active namespace is swept.
  onMain([&] { coordinator->setTitlesWaitingForModel(true); });
  ai.installedModels = {"qwen-2.5-7b-instruct-q4_k_m"};
  ai.titleModel = "qwen-2.5-7b-instruct-q4_k_m";
  refresh();
  ASSERT_EQ(progress->updates.size(), 2U);
  EXPECT_EQ(progress->updates[1].percent, std::optional<double>(1.0));
  EXPECT_EQ(progress->updates[1].detail, std::optional<std::string>("Models ready: Qwen 2.5 7B (titles)"));
  EXPECT_EQ(sweeps, (std::vector<std::string>{"/a", "/b"}));
  // The first flag, set while loading was open, is cleared again, and the second is set now that a
  // model has been found.
  EXPECT_EQ(coordinator->titleModelState(), (SourcesCoordinator::TitleModelState{false, true, false}));

  // Found again, nothing waiting: no sweep, another final update.
  refresh();
  EXPECT_EQ(sweeps.size(), 2U);
}

// No operational mode is stored at first, and that counts as online. Even with a model at hand and
// titles waiting, the check then asks for nothing and announces nothing.
TEST_F(SystemReactions, OnlineSetHasNoLocalTitleModelAndClosesOnlyAnOpenAnnouncement) {
  ai.titleModel = "some-model";
  makeWithProgress();
  onMain([&] { coordinator->setTitlesWaitingForModel(true); });
  refresh();
  EXPECT_EQ(coordinator->titleModelState(), (SourcesCoordinator::TitleModelState{false, false, false}));
  EXPECT_TRUE(progress->updates.empty());
  EXPECT_TRUE(ai.calls.empty()) << "an online Set asks for no local model";

  // A mixed check left loading open; the Set goes online: one final update without detail.
  setMixed();
  // Without a model the mixed check opens a loading announcement, which the switch to online has
  // to close.
  ai.titleModel.reset();
  refresh();
  // Forgets the loading update, so that the one counted below is the closing one.
  progress->updates.clear();
  db.defaults().setString("set.s.aiOperationalMode", "online");
  refresh();
  ASSERT_EQ(progress->updates.size(), 1U);
  EXPECT_EQ(progress->updates[0].percent, std::optional<double>(1.0));
  EXPECT_FALSE(progress->updates[0].detail.has_value());
  // The announcement is closed already, so a second online check adds no update.
  refresh();
  EXPECT_EQ(progress->updates.size(), 1U);
}

TEST_F(SystemReactions, StartupTaskChecksTwiceEightTenthsApartThenSweepsAndCleansUpAfterTheFirstSnapshot) {
  setMixed();
  // Capturing begins before the coordinator is made, since the clean-up line is printed by the
  // start-up task.
  CaptureStdout();
  make(Mode::automatic);
  onMain([&] { coordinator->setActiveSourceNamespaces({"/a"}); });
  const auto checks = [&] { return std::count(ai.calls.begin(), ai.calls.end(), "availableTitleModel"); };
  // The first check has already happened when make returns; the second comes exactly 800 ms later,
  // shown by the steps of 799 ms and 1 ms.
  EXPECT_EQ(checks(), 1);
  clock.advance(799ms);
  EXPECT_EQ(checks(), 1);
  EXPECT_TRUE(sweeps.empty());
  clock.advance(1ms);
  EXPECT_EQ(checks(), 2);
  // The sweeps read every item: they leave the readers to the timeline's first snapshot.
  clock.advance(5s);
  EXPECT_TRUE(sweeps.empty());
  // This notice is the only thing the start-up task still waits for: 5 s without it brought no
  // sweep, and 200 ms after it the sweep is there.
  post(SourcesCoordinatorVocabulary::kTimelineFirstSnapshotRendered);
  clock.advance(200ms);
  EXPECT_EQ(sweeps, (std::vector<std::string>{"/a"}));
  const std::string output = GetCapturedStdout();
  EXPECT_NE(output.find("[Cleanup] Running one-time placeholder data cleanup..."), std::string::npos);
}

// ---- Auto-AI daemon ---------------------------------------------------------------------------------

TEST_F(SystemReactions, DecisionNeedsActiveSourcesAutomaticAIAndNoIndexSession) {
  // Each block changes one condition, checks the decision and restores the condition before the
  // next one, so that a refusal has a single cause. The order matters, because the later blocks
  // rely on the active source "/a" and the installed model.
  make(Mode::manual);
  ai.installedModels = {"m"};
  auto decide = [&](bool pending) {
    SourcesCoordinator::AutoAIDecision decision;
    onMain([&] { decision = coordinator->autoAIDecision(pending); });
    return decision;
  };
  const SourcesCoordinator::AutoAIDecision none{false, false};
  const SourcesCoordinator::AutoAIDecision titles{false, true};

  EXPECT_EQ(decide(false), none) << "no active source";
  activate({"/a"});
  EXPECT_EQ(decide(false), titles);

  db.defaults().setBool("autoAIEnabled", false);
  EXPECT_EQ(decide(false), none);
  // Replaces the Bool by a String under the same key. The String is not taken as a switch, so
  // automatic AI is on again.
  db.defaults().setString("autoAIEnabled", "false");
  EXPECT_EQ(decide(false), titles) << "only the Bool false switches it off";

  onMain([&] { coordinator->setIsIndexing(true); });
  EXPECT_EQ(decide(false), none);
  onMain([&] { coordinator->setIsIndexing(false); });

  db.defaults().setBool("autoAITitlesEnabled", false);
  EXPECT_EQ(decide(false), none);
  // Integer 0 is not the Bool false either, so titles are allowed again.
  db.defaults().setInteger("autoAITitlesEnabled", 0);
  EXPECT_EQ(decide(false), titles);

  // Pending model work: only when the user looks at something.
  EXPECT_EQ(decide(true), none);
  // The qualified name calls this class's own version and bypasses any override in the type of ai,
  // so the visible items really are registered.
  ai.CoordinatorAIServices::updateVisibleItems({"/a/one.md"});
  EXPECT_EQ(decide(true), titles);

  // The visible items and the active source remain; the missing model alone turns the decision
  // down.
  ai.installedModels.clear();
  EXPECT_EQ(decide(false), none);
}

TEST_F(SystemReactions, DaemonSweepsEveryTwelveSecondsWhileTitlesMayBeUpdated) {
  setMixed();
  ai.installedModels = {"m"};
  ai.titleModel = "m";
  make(Mode::automatic);
  post(SourcesCoordinatorVocabulary::kTimelineFirstSnapshotRendered);
  // The 800 ms pause and the 200 ms after the snapshot fit into this second, so no start-up sweep
  // can be mistaken for one of the daemon's.
  clock.advance(1s);  // past the start-up task
  activate({"/a"});
  sweeps.clear();
  // With model work pending, a round may sweep only if something is visible, which the test
  // supplies later.
  pipeline.pendingLLM = true;

  clock.advance(11s);
  EXPECT_TRUE(sweeps.empty());
  clock.advance(1s);
  // 1 s, 11 s and 1 s have been advanced, 13 s in all, and that holds exactly one round of the
  // daemon.
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "hasPendingLLM"), 1);
  EXPECT_TRUE(sweeps.empty()) << "pending work and nothing on screen";

  ai.CoordinatorAIServices::updateVisibleItems({"/a/x.md"});
  // A full period holds exactly one more round, and with a visible item that round sweeps.
  clock.advance(12s);
  EXPECT_EQ(sweeps, (std::vector<std::string>{"/a"}));

  // Gone with the coordinator.
  const std::weak_ptr<SourcesCoordinator> weak = coordinator;
  releaseCoordinator();
  // The daemon must not keep the coordinator alive while it sleeps between rounds; otherwise the
  // release would not destroy it.
  ASSERT_TRUE(weak.expired());
  const auto asked = std::count(pipeline.calls.begin(), pipeline.calls.end(), "hasPendingLLM");
  // 60 s would hold five rounds, so an unchanged count shows that the daemon has stopped.
  clock.advance(60s);
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "hasPendingLLM"), asked);
}

// ---- Placeholder clean-up ---------------------------------------------------------------------------

class PlaceholderCleanup : public SystemReactions {
 protected:
  // Seeds four items that differ in one respect each. Item 1 is a placeholder with a title, a
  // summary and tags; item 2 is a placeholder without AI output; item 3 has real text with a title
  // and a summary; item 4 is a placeholder with tags only. A clean-up must therefore fix two
  // items, 1 and 4.
  void SetUp() override {
    // The base stores the Set id, which has to happen before make below.
    SystemReactions::SetUp();
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active, set_id) VALUES (1, 'folder', '/notes', 1, 'S');"
          "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, deleted) VALUES"
          "  (1, 1, 'a', 'scan.png', 'scan', 'AI title', '[Image - OCR pending]', 0),"
          "  (2, 1, 'b', 'page.html', 'page', NULL, '[HTML - Readability pending]', 0),"
          "  (3, 1, 'c', 'note.md', 'note', 'AI note', 'real text', 0),"
          "  (4, 1, 'd', 'clip.html', 'clip', NULL, '[HTML - Press ⬇ to extract]', 0);",
          "test.setup");
      db->knowledge().upsertItemSummary(1, "en", "h", "Summary", std::nullopt);
      db->knowledge().upsertItemSummary(3, "en", "h", "Summary", std::nullopt);
      (void)db->knowledge().setNoteTagsWithSource(1, {{"cats", std::string("llm"), 0.9}});
      (void)db->knowledge().setNoteTagsWithSource(4, {{"dogs", std::string("llm"), 0.9}});
    });
    make(Mode::manual);
    activate({"/notes"});
  }
  bool hasTitle(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getModelTitle(id).has_value(); });
  }
  bool hasSummary(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().getItemSummary(id, "en").has_value(); });
  }
  bool hasTags(std::int64_t id) {
    return db.onReadQueue([&] { return db->knowledge().hasLLMTags(id); });
  }
};

TEST_F(PlaceholderCleanup, RemovesAIOutputOnlyFromPlaceholderItemsAndRecordsTheTime) {
  CaptureStdout();
  run(coordinator->checkAndRunPlaceholderCleanupIfNeeded());
  const std::string output = GetCapturedStdout();

  EXPECT_FALSE(hasTitle(1));
  EXPECT_FALSE(hasSummary(1));
  EXPECT_FALSE(hasTags(1));
  EXPECT_FALSE(hasTags(4));
  // Real content keeps its AI output.
  EXPECT_TRUE(hasTitle(3));
  EXPECT_TRUE(hasSummary(3));
  EXPECT_NE(output.find("[Cleanup] Removed AI content from placeholder item 1\n"), std::string::npos);
  EXPECT_NE(output.find("[Cleanup] Removed AI content from placeholder item 4\n"), std::string::npos);
  EXPECT_EQ(output.find("placeholder item 2\n"), std::string::npos) << "no AI output, nothing to remove";
  EXPECT_NE(output.find("[Cleanup] Fixed 2 items with corrupted placeholder data"), std::string::npos);
  // The manual clock does not move on by itself, so the stored time can be compared with the
  // clock's present time exactly.
  EXPECT_DOUBLE_EQ(db.defaults().doubleValue("placeholderCleanupCompleted"), secondsSince1970(clock.wallNow()));
}

TEST_F(PlaceholderCleanup, RunsAgainUntilACompletionAtOrAfterTheCutOff) {
  struct Case {
    double stored;
    bool runs;
  };
  // The limit itself counts as completed: 1'734'619'200 skips the clean-up, while one second less,
  // or 0, lets it run.
  for (const Case& c : {Case{1'734'619'199, true}, Case{1'734'619'200, false}, Case{0, true}}) {
    db.defaults().setDouble("placeholderCleanupCompleted", c.stored);
    // Puts the title back before each case, because a run removes it. Whether it survives then
    // tells if this case ran.
    db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "AI title", clock.wallNow()); });
    run(coordinator->checkAndRunPlaceholderCleanupIfNeeded());
    EXPECT_EQ(hasTitle(1), !c.runs) << c.stored;
  }
}

TEST_F(PlaceholderCleanup, NothingFixedStoresNothingAndNoActiveSourceDoesNothing) {
  // The first call uses up the seeded items. The key is then removed, so that only the second
  // call, which finds nothing to fix, could store it again.
  run(coordinator->cleanupCorruptedPlaceholderData());
  db.defaults().remove("placeholderCleanupCompleted");
  run(coordinator->cleanupCorruptedPlaceholderData());
  EXPECT_FALSE(db.defaults().contains("placeholderCleanupCompleted"));

  // Item 1 is a placeholder with a title once more, so the clean-up would have work; that the
  // title survives is due to the empty active set alone.
  db.onWriteQueue([&] { db->knowledge().setModelTitle(1, "AI title", clock.wallNow()); });
  activate({});
  run(coordinator->cleanupCorruptedPlaceholderData());
  EXPECT_TRUE(hasTitle(1));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
