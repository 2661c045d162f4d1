// The runtime governor on the test world's manual executor: the limits it hands out, the pause, the
// observers, the scroll clamp with its debounce in virtual time, and its reaction to a Set's mode
// change. Kills and kicks go to recording fakes.
#include "ai/RuntimeGovernor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/AIRuntimeTestSupport.h"
#include "database/ItemNotifications.h"
#include "support/DeathTests.h"

namespace quorvel {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// LaneLimits and not in the unnamed one below. A failed comparison then prints, for example, {8,
// 2, 1}: embeddings, llm, ocr.
void PrintTo(const LaneLimits& limits, std::ostream* out) {
  *out << "{" << limits.embeddings << ", " << limits.llm << ", " << limits.ocr << "}";
}

namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::hasLine;
using testing_support::printedLines;

// Records what the toolbar would see.
class RecordingObserver final : public RuntimeGovernorObserver {
 public:
  struct Call {
    RuntimeGovernor* governor;
    ThrottleMode mode;
    bool clampActive;
  };
  void runtimeGovernor(RuntimeGovernor& governor, ThrottleMode mode, bool clampActive) override {
    // The arguments are stored as they were passed, so the tests check what an observer was told
    // and not what the governor says later.
    calls.push_back({&governor, mode, clampActive});
  }
  std::vector<Call> calls;
};

// Kept apart from testing::Test so that it can serve both as the base of the fixtures and as a
// plain local, which the limits table creates anew for each row.
class GovernorWorld : public testing_support::AIRuntimeWorld {
 public:
  GovernorWorld() { makeGovernor(); }
  ~GovernorWorld() {
    // Queued work runs while the governor and the recording fakes still exist; only then is the
    // governor released, on the main queue.
    manual.runUntilIdle();
    destroyGovernor();
  }

  void makeGovernor() {
    RuntimeGovernor::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    // Detached tasks go to the manual executor, so they run when the test drains it and at no
    // other time.
    options.detachedExecutor = manual.executor();
    options.kick = [this] { ++kicks; };
    // The reason is recorded when the coroutine runs, not when the governor starts it. The pause
    // test relies on that difference.
    options.kill = [this](AISubprocessKillReason reason) -> asio::awaitable<void> {
      kills.push_back(reason);
      co_return;
    };
    // Reads the member on each call, so a test can change the answer between a scroll's end and
    // the end of its debounce.
    options.isScrollClamping = [this] { return scrollControllerClamping; };
    // The governor belongs to the main queue, so it is built there. sync() waits for the lambda,
    // so the local options outlive their use.
    main.queue().sync([&] { governor = std::make_unique<RuntimeGovernor>(std::move(options)); });
  }
  void destroyGovernor() {
    main.queue().sync([&] { governor.reset(); });
  }

  ThrottleMode mode() {
    return main.queue().sync([&] { return governor->mode(); });
  }
  bool clampActive() {
    return main.queue().sync([&] { return governor->clampActive(); });
  }
  // The hop to the main queue is required: currentLimits() stops the program when called
  // elsewhere, as the death test at the end checks.
  LaneLimits limits() {
    return main.queue().sync([&] { return governor->currentLimits(); });
  }
  void setMode(ThrottleMode mode) {
    onMain([&] { governor->setMode(mode); });
  }
  void togglePause() {
    onMain([&] { governor->togglePause(); });
  }
  // What the timeline's scroll-state controller posts, from the main queue.
  void scrollBegan() {
    onMain([&] { center.post(quorvelScrollingBegan); });
  }
  // Only starts the debounce. The clamp stays on until the test moves the virtual clock far
  // enough.
  void scrollEnded() {
    onMain([&] { center.post(quorvelScrollingEnded); });
  }

  int kicks = 0;
  std::vector<AISubprocessKillReason> kills;
  bool scrollControllerClamping = false;
  // Declared last, so it would be destroyed before the counters and lists that its callbacks write
  // to.
  std::unique_ptr<RuntimeGovernor> governor;
};

class RuntimeGovernorTest : public testing::Test, protected GovernorWorld {};

// ---- Limits ---------------------------------------------------------------------------------------

TEST(ThrottleLevels, TableOfLimitsPerMode) {
  // The numbers stand in the order embeddings, llm, ocr. Battery and balanced have the same
  // limits.
  EXPECT_EQ(ThrottleLevels::limits(ThrottleMode::paused), (LaneLimits{0, 0, 0}));
  EXPECT_EQ(ThrottleLevels::limits(ThrottleMode::battery), (LaneLimits{8, 2, 1}));
  EXPECT_EQ(ThrottleLevels::limits(ThrottleMode::balanced), (LaneLimits{8, 2, 1}));
  EXPECT_EQ(ThrottleLevels::limits(ThrottleMode::full), (LaneLimits{16, 3, 1}));
  EXPECT_EQ(toString(ThrottleMode::balanced), "balanced");
}

TEST(RuntimeGovernorLimits, FollowModeClampAndOnlineConcurrency) {
  struct Case {
    const char* name;
    AIOperationalMode aiMode;
    ThrottleMode throttle;
    std::optional<std::int64_t> onlineConcurrency;
    bool clamped;
    LaneLimits expected;
  };
  // Online, the concurrency setting fills both the embedding and the llm lane: absent, zero and
  // negative all become 50, values over 2000 become 2000, and OCR stays at 1. In mixed mode the
  // setting is not used, so 5000 still gives {16, 3, 1}. A pause or a clamp sets all three lanes
  // to 0 in either mode.
  const Case cases[] = {
      {"online, setting absent",
       AIOperationalMode::online,
       ThrottleMode::balanced,
       std::nullopt,
       false,
       {50, 50, 1}},
      {"online, above the maximum",
       AIOperationalMode::online,
       ThrottleMode::balanced,
       5000,
       false,
       {2000, 2000, 1}},
      {"online, negative", AIOperationalMode::online, ThrottleMode::balanced, -3, false, {50, 50, 1}},
      {"online, zero", AIOperationalMode::online, ThrottleMode::battery, 0, false, {50, 50, 1}},
      {"online, at the maximum", AIOperationalMode::online, ThrottleMode::full, 2000, false, {2000, 2000, 1}},
      {"online, small", AIOperationalMode::online, ThrottleMode::full, 7, false, {7, 7, 1}},
      {"online, paused", AIOperationalMode::online, ThrottleMode::paused, 7, false, {0, 0, 0}},
      {"online, clamped", AIOperationalMode::online, ThrottleMode::full, 7, true, {0, 0, 0}},
      {"mixed, full", AIOperationalMode::mixed, ThrottleMode::full, 5000, false, {16, 3, 1}},
      {"mixed, battery", AIOperationalMode::mixed, ThrottleMode::battery, std::nullopt, false, {8, 2, 1}},
      {"mixed, paused", AIOperationalMode::mixed, ThrottleMode::paused, std::nullopt, false, {0, 0, 0}},
      {"mixed, clamped", AIOperationalMode::mixed, ThrottleMode::full, std::nullopt, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, so no setting, mode or clamp carries over into the next one.
    GovernorWorld world;
    world.setAIMode(c.aiMode);
    // An empty optional leaves the key unwritten, which is a different case from storing 0 even
    // though both lead to 50.
    if (c.onlineConcurrency)
      world.defaults.setInteger(RuntimeGovernor::kOnlineConcurrencyKey, *c.onlineConcurrency);
    world.setMode(c.throttle);
    if (c.clamped) world.scrollBegan();
    EXPECT_EQ(world.limits(), c.expected);
  }
}

TEST_F(RuntimeGovernorTest, StartsBalancedUnpausedAndUnclamped) {
  EXPECT_EQ(mode(), ThrottleMode::balanced);
  EXPECT_FALSE(clampActive());
  // Building the governor must not announce a change, since nothing has changed yet.
  EXPECT_TRUE(notices.empty());
}

// ---- Pause ----------------------------------------------------------------------------------------

TEST_F(RuntimeGovernorTest, TogglePauseFromFullPausesKillsAndComesBackToFull) {
  // Starts from full and not from the default, so coming back to balanced would show that the
  // earlier mode was lost.
  setMode(ThrottleMode::full);
  auto observer = std::make_shared<RecordingObserver>();
  // Added after the mode change, so the observer's first call is the pause itself.
  main.queue().sync([&] { governor->addObserver(observer); });
  notices.clear();

  // The notice and the observer come before togglePause() returns; the kill only once the detached
  // task runs.
  std::size_t noticesOnReturn = 0;
  std::size_t callsOnReturn = 0;
  std::vector<std::string> lines = printedLines([&] {
    // sync() and not togglePause() of the fixture: that one drains the executor, and the kill
    // would already have run at the check inside.
    main.queue().sync([&] {
      governor->togglePause();
      noticesOnReturn = notices.size();
      callsOnReturn = observer->calls.size();
      EXPECT_TRUE(kills.empty());
    });
    manual.runUntilIdle();
  });
  EXPECT_EQ(noticesOnReturn, 1u);
  EXPECT_EQ(callsOnReturn, 1u);
  EXPECT_EQ(mode(), ThrottleMode::paused);
  EXPECT_EQ(kills, std::vector<AISubprocessKillReason>{AISubprocessKillReason::pause});
  // Entering the pause kills but does not kick; the kick belongs to leaving it.
  EXPECT_EQ(kicks, 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{".governor - \u2139\uFE0F Pause toggled ON",
                                      ".governor - \u2139\uFE0F Killed embedding subprocess on pause"}));
  ASSERT_EQ(observer->calls.size(), 1u);
  EXPECT_EQ(observer->calls[0].governor, governor.get());
  EXPECT_EQ(observer->calls[0].mode, ThrottleMode::paused);
  EXPECT_FALSE(observer->calls[0].clampActive);

  // The user is scrolling while paused; leaving the pause clears the clamp all the same.
  scrollBegan();
  ASSERT_TRUE(clampActive());
  notices.clear();
  // Restores the mode and drops the clamp in one step: one log line, one kick and one notice, not
  // one for each of the two changes.
  lines = printedLines([&] { togglePause(); });
  EXPECT_EQ(mode(), ThrottleMode::full);
  EXPECT_FALSE(clampActive());
  EXPECT_EQ(lines, std::vector<std::string>{
                       ".governor - \u2139\uFE0F Pause toggled OFF \u2192 mode=full | Clamp OFF (pause)"});
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(kills.size(), 1u);  // an online clamp kills nothing
  EXPECT_EQ(noticeCount(quorvelRuntimeGovernorChanged), 1);
  // The pause, the clamp and the return to full make three calls.
  ASSERT_EQ(observer->calls.size(), 3u);
  EXPECT_EQ(observer->calls.back().mode, ThrottleMode::full);
  EXPECT_FALSE(observer->calls.back().clampActive);
}

TEST_F(RuntimeGovernorTest, SetModeRemembersOnlyModesThatAreNotPaused) {
  setMode(ThrottleMode::battery);
  // A pause set directly must not overwrite the remembered battery mode, or the toggle below would
  // have nothing but paused to return to.
  setMode(ThrottleMode::paused);
  EXPECT_EQ(mode(), ThrottleMode::paused);
  togglePause();
  EXPECT_EQ(mode(), ThrottleMode::battery);

  // setMode notifies but starts and stops nothing.
  notices.clear();
  // Even a switch to a mode with higher limits does not kick; other parts learn of it through the
  // notice alone.
  setMode(ThrottleMode::full);
  EXPECT_EQ(noticeCount(quorvelRuntimeGovernorChanged), 1);
  EXPECT_TRUE(kills.empty());
  EXPECT_EQ(kicks, 1);  // from the togglePause above only
}

TEST_F(RuntimeGovernorTest, ObserversAreHeldWeaklyAndAddedOnce) {
  auto kept = std::make_shared<RecordingObserver>();
  auto released = std::make_shared<RecordingObserver>();
  main.queue().sync([&] {
    governor->addObserver(kept);
    governor->addObserver(kept);
    governor->addObserver(released);
  });
  std::weak_ptr<RecordingObserver> watch = released;
  released.reset();
  // Both references to this observer in the test are now gone or weak, so its expiry shows that
  // the governor holds no strong one.
  EXPECT_TRUE(watch.expired());

  // The notification has to pass over the expired entry and reach the other observer once,
  // although that one was added twice.
  setMode(ThrottleMode::full);
  ASSERT_EQ(kept->calls.size(), 1u);
  EXPECT_EQ(kept->calls[0].mode, ThrottleMode::full);
}

// ---- Scroll clamp ---------------------------------------------------------------------------------

TEST_F(RuntimeGovernorTest, OnlineScrollStartClampsWithoutCancellingWork) {
  setAIMode(AIOperationalMode::online);
  notices.clear();
  // Online, the clamp only sets the limits to 0 so that no new work is scheduled. Requests in
  // flight carry on: no cancel notice goes out and nothing is killed.
  const std::vector<std::string> lines = printedLines([&] { scrollBegan(); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                ".governor - \u2139\uFE0F ACTION_1: Scroll START detected",
                ".governor - \u2139\uFE0F Clamp ON (scroll/processing end)",
                ".governor - \u2139\uFE0F Online clamp: pausing scheduling without cancelling in-flight work",
            }));
  EXPECT_TRUE(clampActive());
  EXPECT_EQ(limits(), (LaneLimits{0, 0, 0}));
  EXPECT_EQ(noticeCount(quorvelCancelAllWork), 0);
  EXPECT_EQ(noticeCount(quorvelRuntimeGovernorChanged), 1);
  EXPECT_TRUE(kills.empty());
}

TEST_F(RuntimeGovernorTest, MixedScrollStartCancelsWorkAndKillsTheHelper) {
  // In mixed mode the same scroll start also cancels running work and kills the helper process,
  // with the reason scrollClamp.
  setAIMode(AIOperationalMode::mixed);
  notices.clear();
  const std::vector<std::string> lines = printedLines([&] { scrollBegan(); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ".governor - \u2139\uFE0F ACTION_1: Scroll START detected",
                       ".governor - \u2139\uFE0F Clamp ON (scroll/processing end)",
                       ".governor - \u2139\uFE0F ACTION_1: Killed AI subprocess for instant GPU release",
                   }));
  EXPECT_EQ(noticeCount(quorvelCancelAllWork), 1);
  EXPECT_EQ(kills, std::vector<AISubprocessKillReason>{AISubprocessKillReason::scrollClamp});
  // Both notices reach their observers on the main queue, after the scroll notice, the cancel first.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].name, quorvelScrollingBegan);
  // The cancel comes before the change notice, so by the time an observer hears of the new limits
  // it has already been told to cancel.
  EXPECT_EQ(notices[1].name, quorvelCancelAllWork);
  EXPECT_EQ(notices[2].name, quorvelRuntimeGovernorChanged);
  EXPECT_TRUE(notices[1].onMainQueue && notices[2].onMainQueue);
}

TEST_F(RuntimeGovernorTest, ScrollEndReleasesTheClampAfterTheDebounce) {
  scrollBegan();
  notices.clear();
  std::vector<std::string> lines = printedLines([&] {
    scrollEnded();
    // One millisecond short of the 200 ms debounce; the single millisecond further down completes
    // it.
    clock.advance(199ms);
  });
  EXPECT_EQ(lines, std::vector<std::string>{
                       ".governor - \u2139\uFE0F ACTION_1: Scroll END signal received, starting debounce"});
  EXPECT_TRUE(clampActive());

  lines = printedLines([&] { clock.advance(1ms); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ".governor - \u2139\uFE0F ACTION_1: Scroll END confirmed - releasing clamp",
                       ".governor - \u2139\uFE0F Clamp OFF (scroll ended) \u2192 restarting work",
                   }));
  EXPECT_FALSE(clampActive());
  // No AI mode was set in this test, so these are the online limits without a concurrency setting.
  // The release also kicks once, to start work again.
  EXPECT_EQ(limits(), (LaneLimits{50, 50, 1}));
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(noticeCount(quorvelRuntimeGovernorChanged), 1);

  // The next scroll is a new one.
  lines = printedLines([&] { scrollBegan(); });
  EXPECT_TRUE(hasLine(lines, ".governor - \u2139\uFE0F ACTION_1: Scroll START detected"));
  EXPECT_TRUE(clampActive());
}

TEST_F(RuntimeGovernorTest, AScrollStartWithinTheDebounceKeepsTheClamp) {
  scrollBegan();
  const std::vector<std::string> lines = printedLines([&] {
    scrollEnded();
    clock.advance(150ms);
    // At 150 ms this start cancels the release that was due at 200 ms. It counts as the same
    // scroll, so it does not clamp a second time, and the further second passes with no release
    // and no kick.
    scrollBegan();
    clock.advance(1s);
  });
  EXPECT_TRUE(hasLine(lines, ".governor - ACTION_1: Scroll end debounce cancelled"));
  EXPECT_TRUE(hasLine(lines, ".governor - ACTION_1: Scroll start ignored - already scrolling"));
  for (const std::string& line : lines) EXPECT_EQ(line.find("Clamp OFF"), std::string::npos) << line;
  EXPECT_TRUE(clampActive());
  EXPECT_EQ(kicks, 0);
}

TEST_F(RuntimeGovernorTest, AScrollEndWhileAnotherLeaseIsOpenKeepsTheClampUntilTheNextEnd) {
  scrollBegan();
  // The governor asks this question when the debounce fires, 200 ms after the end notice. The
  // answer true makes it keep the clamp and wait for another scroll end.
  scrollControllerClamping = true;
  std::vector<std::string> lines = printedLines([&] {
    scrollEnded();
    clock.advance(200ms);
  });
  EXPECT_TRUE(hasLine(
      lines, ".governor - ACTION_1: Scroll end debounce fired but clamp still active; keeping clamp ON"));
  EXPECT_TRUE(clampActive());

  // The scroll still counts as running, so a new start changes nothing and logs only that it was
  // ignored.
  lines = printedLines([&] { scrollBegan(); });
  EXPECT_EQ(lines,
            std::vector<std::string>{".governor - ACTION_1: Scroll start ignored - already scrolling"});

  scrollControllerClamping = false;
  // Changing the answer does not release the clamp on its own; a new end notice and a full
  // debounce are needed.
  scrollEnded();
  clock.advance(200ms);
  EXPECT_FALSE(clampActive());
  EXPECT_EQ(kicks, 1);

  // The question can be replaced once the scroll-state controller exists; empty answers false.
  main.queue().sync([&] { governor->setScrollClampingQuery([] { return true; }); });
  scrollBegan();
  scrollEnded();
  clock.advance(200ms);
  EXPECT_TRUE(clampActive());
  // Without a query nothing reports an open lease, so the next debounce releases the clamp.
  main.queue().sync([&] { governor->setScrollClampingQuery(nullptr); });
  scrollEnded();
  clock.advance(200ms);
  EXPECT_FALSE(clampActive());
}

TEST_F(RuntimeGovernorTest, ASecondScrollEndRestartsTheDebounce) {
  scrollBegan();
  std::vector<std::string> lines = printedLines([&] {
    // The first end would release at 200 ms. The second, at 150 ms, moves that to 350 ms, so the
    // clamp is still on at 300 ms and goes with the last 50 ms, after a single kick.
    scrollEnded();
    clock.advance(150ms);
    scrollEnded();
    clock.advance(150ms);
  });
  EXPECT_TRUE(hasLine(lines, ".governor - ACTION_1: Scroll end debounce cancelled"));
  EXPECT_TRUE(clampActive());
  clock.advance(50ms);
  EXPECT_FALSE(clampActive());
  EXPECT_EQ(kicks, 1);
}

TEST_F(RuntimeGovernorTest, AReleasedGovernorIgnoresScrollNoticesAndPendingDebounces) {
  scrollBegan();
  scrollEnded();
  // The debounce is still waiting at this point, so its timer as well as the later scroll notices
  // must cope with a governor that no longer exists.
  destroyGovernor();
  const std::vector<std::string> lines = printedLines([&] {
    clock.advance(1s);
    scrollBegan();
    scrollEnded();
    clock.advance(1s);
  });
  // GoogleTest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(kicks, 0);
}

// ---- The operational mode's change hook -----------------------------------------------------------

class OperationalModeHookTest : public RuntimeGovernorTest {
 protected:
  OperationalModeHookTest() {
    // The hook is set for the whole class of settings and not for one object, and it captures this
    // fixture, so it must not stay installed after the fixture is gone.
    AIOperationalModeSettings::installChangeHook(
        [this](AIOperationalMode mode) { governor->operationalModeDidChange(mode); });
    modeObservation = center.addObserver(
        std::string(quorvelAIOperationalModeChanged),
        [this](const platform::Notification&) { modesSeenByModeObservers.push_back(governor->mode()); });
  }
  // Runs before the base class releases the governor, so no mode change can reach the hook
  // afterwards.
  ~OperationalModeHookTest() override { AIOperationalModeSettings::installChangeHook(nullptr); }

  void switchSet(AIOperationalMode mode) {
    // Stores the mode for the Set "work" in the world's defaults and announces it there; draining
    // the executor lets the notice and the governor's reaction finish before the caller checks.
    AIOperationalModeSettings::set(mode, "work", defaults, AIOperationalModeChangeNotice{main, center});
    manual.runUntilIdle();
  }

  std::vector<ThrottleMode> modesSeenByModeObservers;
  platform::NotificationCenter::Observation modeObservation;
};

TEST_F(OperationalModeHookTest, SwitchingASetOnlineLeavesThePause) {
  setMode(ThrottleMode::full);
  togglePause();
  // Going online acts like leaving the pause by toggle: the mode remembered from before, full,
  // comes back and work is kicked once.
  switchSet(AIOperationalMode::online);
  EXPECT_EQ(mode(), ThrottleMode::full);
  EXPECT_EQ(kicks, 1);
  // The mode's notice goes out first; the governor leaves the pause right after it.
  EXPECT_EQ(modesSeenByModeObservers, std::vector<ThrottleMode>{ThrottleMode::paused});
}

TEST_F(OperationalModeHookTest, SwitchingToMixedOrOnlineWhileRunningLeavesTheGovernorAlone) {
  togglePause();
  // Mixed mode does not end a pause; only the switch to online does.
  switchSet(AIOperationalMode::mixed);
  EXPECT_EQ(mode(), ThrottleMode::paused);

  togglePause();
  notices.clear();
  // The governor is running already, so this switch has nothing to undo: no notice, no kick and no
  // mode change.
  switchSet(AIOperationalMode::online);
  EXPECT_EQ(mode(), ThrottleMode::balanced);
  EXPECT_EQ(noticeCount(quorvelRuntimeGovernorChanged), 0);
  // The one kill comes from the first toggle and the one kick from the second; neither switch
  // added to them.
  EXPECT_EQ(kills.size(), 1u);
  EXPECT_EQ(kicks, 1);
}

// ---- Queue discipline -----------------------------------------------------------------------------

TEST(RuntimeGovernorDeathTest, LimitsOffTheMainQueueStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        GovernorWorld world;
        world.governor->currentLimits();
      },
      testing_support::fatalMessage("RuntimeGovernor.currentLimits() ran off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
