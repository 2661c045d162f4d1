// The background processing controller on the test world's manual executor, with the real runtime
// governor, activation state, power events and activity record, in virtual time: the policy on
// resign and activation, the mode and its storage, sleep and wake, and the wake-like signal with its
// two phases. Kicks, kills, cache clearing, the checkpoint and the Set bootstrap are recording fakes.
#include "ai/BackgroundProcessingController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/AIRuntimeTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetNotifications.h"
#include "platform/ProcessActivity.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using platform::ProcessActivity;
using platform::SystemPowerEvent;

// Both values are compared for equality with the options of the held activity, so one changed bit
// fails a test. The full value is the throttled one with bits 32 to 39 set as well: 0x00EFFFFF
// plus 0xFF00000000 gives 0xFF00EFFFFF.
constexpr std::uint64_t kThrottledOptions = 0x00EFFFFF;
constexpr std::uint64_t kFullOptions = 0xFF00EFFFFFULL;

// Sets up the governor first, then lets a test store its settings before make() builds the
// controller on top of them. State changes go in through activity, power and center; results are
// read back from the governor's mode, the held activities and the counters and lists the fakes
// fill. It is no gtest fixture itself, so the death test can build one inside its child process.
class ControllerWorld : public testing_support::AIRuntimeWorld {
 public:
  ControllerWorld() {
    RuntimeGovernor::Options governorOptions;
    governorOptions.mainQueue = &main;
    governorOptions.notificationCenter = &center;
    governorOptions.defaults = &defaults;
    governorOptions.clock = &clock;
    governorOptions.logger = &logger;
    governorOptions.detachedExecutor = manual.executor();
    // The governor's own kick and kill are left empty, so kicks and kills hold only what the
    // controller asks for through its own options.
    governorOptions.kick = [] {};
    governorOptions.kill = [](AISubprocessKillReason) -> asio::awaitable<void> { co_return; };
    main.queue().sync([&] { governor = std::make_unique<RuntimeGovernor>(std::move(governorOptions)); });
    // Mixed is the starting point because the stored background mode takes effect there; an online
    // Set ignores it, so the tests for that case switch the mode before make().
    setAIMode(AIOperationalMode::mixed);
  }
  ~ControllerWorld() {
    // A wake-like signal leaves work pending for up to 300 ms plus one second, so two seconds let
    // both phases run out while the controller still exists. The controller goes before the
    // governor because it holds a plain pointer to it, and both are released on the main queue.
    clock.advance(2s);
    main.queue().sync([&] {
      controller.reset();
      governor.reset();
    });
  }

  // Writes the stored value directly and posts no notice, so a controller that already runs
  // doesn't learn of it here. Call it before make().
  void setSetMode(BackgroundProcessingMode mode) {
    defaults.setString(BackgroundProcessingModeSettings::userDefaultsKey("work"), rawValue(mode));
  }

  // Builds the controller without starting it, so no Set bootstrap has run yet. An earlier
  // controller has to be reset first: the assignment constructs the new one before it destroys the
  // old, and for a moment both would exist.
  void make() {
    BackgroundProcessingController::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.defaults = &defaults;
    options.clock = &clock;
    options.governor = governor.get();
    options.userActivity = &activity;
    options.powerEvents = &power;
    options.processActivity = &processActivity;
    options.detachedExecutor = manual.executor();
    options.kick = [this] { ++kicks; };
    // An asio awaitable starts suspended, so this body runs only once the controller awaits it. An
    // entry in kills therefore proves an awaited kill, not just a call; the checkpoint and
    // bootstrap fakes work the same way.
    options.kill = [this](AISubprocessKillReason reason) -> asio::awaitable<void> {
      kills.push_back(reason);
      co_return;
    };
    // Shares one list with the checkpoint below, so a test can check the order of the two steps
    // and not only that both happened.
    options.clearCaches = [this] { afterSleep.push_back("clearCaches"); };
    options.checkpoint = [this]() -> asio::awaitable<void> {
      afterSleep.push_back("checkpoint");
      co_return;
    };
    options.bootstrapSets = [this]() -> asio::awaitable<void> {
      ++bootstraps;
      // Changes the current Set without posting a notice, so only the controller's own reload
      // after the bootstrap can pick it up.
      if (bootstrapSwitchesTo)
        defaults.setString(AIOperationalModeSettings::kCurrentSetIdKey, *bootstrapSwitchesTo);
      co_return;
    };
    main.queue().sync(
        [&] { controller = std::make_unique<BackgroundProcessingController>(std::move(options)); });
  }
  // Tests take their counts, such as kicksBefore, after this call, so that whatever the start
  // itself does stays out of the comparison.
  void makeAndStart() {
    make();
    onMain([&] { controller->start(); });
  }

  // What the desktop program reports as the application's state changes.
  void resign() {
    activity.setActive(false);
    // Detached work waits on the manual executor until it is driven. Draining it here lets a test
    // check the effects on its very next line.
    manual.runUntilIdle();
  }
  void activate() {
    activity.setActive(true);
    manual.runUntilIdle();
  }
  void postPower(SystemPowerEvent event) {
    power.post(event);
    manual.runUntilIdle();
  }
  void post(std::string_view name) {
    onMain([&] { center.post(name); });
  }

  // Reads on the main queue, where the governor is also built, changed and released.
  ThrottleMode governorMode() {
    return main.queue().sync([&] { return governor->mode(); });
  }
  void setGovernorMode(ThrottleMode mode) {
    onMain([&] { governor->setMode(mode); });
  }
  template <class F>
  auto onController(F&& fn) {
    // The plain auto return type drops references, so the caller gets a copy and never a reference
    // into the controller's state outside the queue.
    return main.queue().sync([&] { return fn(*controller); });
  }
  std::vector<ProcessActivity::Activity> held() const { return processActivity.held(); }
  // Tokens count up from 1, so the newest one tells how many activities were ever begun.
  ProcessActivity::Token activitiesBegun() {
    // Begins and ends a probe to read the counter, then takes away the probe itself and the
    // earlier probes. After two real activities the first probe gets token 3, and 3 - 1 - 0 = 2;
    // asked again with nothing new, the probe gets 4, and 4 - 1 - 1 = 2.
    const ProcessActivity::Token probe = processActivity.begin(0, "probe");
    processActivity.end(probe);
    return probe - 1 - probes++;
  }

  platform::UserActivity activity{center, true};
  platform::SystemPowerEvents power;
  ProcessActivity processActivity;
  std::unique_ptr<RuntimeGovernor> governor;
  std::unique_ptr<BackgroundProcessingController> controller;
  int kicks = 0;
  int bootstraps = 0;
  int probes = 0;
  std::optional<std::string> bootstrapSwitchesTo;
  std::vector<AISubprocessKillReason> kills;
  std::vector<std::string> afterSleep;
};

// The world is a protected base, so the test bodies, which gtest turns into derived classes, use
// its members directly.
class BackgroundProcessingControllerTest : public testing::Test, protected ControllerWorld {};

// ---- The policy on resign and activation ---------------------------------------------------------

TEST_F(BackgroundProcessingControllerTest, OnlineSetWorksOnAtFullSpeedWhateverItsMode) {
  // Stop is stored on purpose: were it obeyed, the governor would be paused and no activity held.
  setAIMode(AIOperationalMode::online);
  setSetMode(BackgroundProcessingMode::stop);
  makeAndStart();
  const int kicksBefore = kicks;

  resign();
  EXPECT_EQ(governorMode(), ThrottleMode::full);
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(held()[0].options, kFullOptions);
  EXPECT_EQ(held()[0].reason, "tessaro background processing");
  EXPECT_EQ(noticeCount(quorvelCancelAllWork), 0);
  EXPECT_TRUE(kills.empty());
  // Exactly one kick follows the resign, in contrast to the stop case, where there is none.
  EXPECT_EQ(kicks, kicksBefore + 1);
  EXPECT_TRUE(onController([](auto& c) { return c.isBackgroundPolicyEngaged(); }));
}

TEST_F(BackgroundProcessingControllerTest, MixedStopPausesCancelsAndKillsThenActivationRestores) {
  setSetMode(BackgroundProcessingMode::stop);
  makeAndStart();
  // Full differs from the balanced mode the governor starts in, so the check after activation
  // tells a restored mode from a mere reset.
  setGovernorMode(ThrottleMode::full);
  const int kicksBefore = kicks;

  resign();
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
  EXPECT_EQ(noticeCount(quorvelCancelAllWork), 1);
  EXPECT_EQ(kills, std::vector<AISubprocessKillReason>{AISubprocessKillReason::backgroundStop});
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(kicks, kicksBefore) << "nothing is kicked when work stops";

  activate();
  EXPECT_EQ(governorMode(), ThrottleMode::full);
  EXPECT_EQ(kicks, kicksBefore + 1);
  EXPECT_TRUE(held().empty());
  EXPECT_FALSE(onController([](auto& c) { return c.isBackgroundPolicyEngaged(); }));

  activate();
  // The direct call reaches the controller whatever the activation state does with a repeated
  // value. With the policy no longer engaged, there is no saved mode to restore and no reason to
  // kick.
  onMain([&] { controller->handleActiveChanged(true); });
  EXPECT_EQ(kicks, kicksBefore + 1) << "an activation without the policy engaged does nothing";
}

TEST_F(BackgroundProcessingControllerTest, BackgroundModesInMixedModeSetGovernorAndActivity) {
  struct Case {
    BackgroundProcessingMode mode;
    ThrottleMode governor;
    std::uint64_t options;
  };
  // Throttled maps to the governor's battery mode and full to its full mode, each with its own
  // activity options. Unlike stop, neither cancels work.
  for (const Case& c : {Case{BackgroundProcessingMode::throttled, ThrottleMode::battery, kThrottledOptions},
                        Case{BackgroundProcessingMode::full, ThrottleMode::full, kFullOptions}}) {
    SCOPED_TRACE(std::string(rawValue(c.mode)));
    setSetMode(c.mode);
    makeAndStart();
    resign();
    EXPECT_EQ(governorMode(), c.governor);
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(held()[0].options, c.options);
    EXPECT_EQ(noticeCount(quorvelCancelAllWork), 0);

    activate();
    EXPECT_EQ(governorMode(), ThrottleMode::balanced);
    EXPECT_TRUE(held().empty()) << "the activity ends in the foreground";
    // Each round needs a fresh controller that reads the newly stored mode, so the old one is
    // released before makeAndStart() builds the next.
    main.queue().sync([&] { controller.reset(); });
  }
}

TEST_F(BackgroundProcessingControllerTest, RepeatedResignKeepsTheFirstSavedForegroundMode) {
  setSetMode(BackgroundProcessingMode::throttled);
  makeAndStart();
  resign();
  ASSERT_EQ(governorMode(), ThrottleMode::battery);
  // A second resign with no activation between. If it saved the governor's mode again, it would
  // save battery, and the activation below would return battery instead of balanced.
  onMain([&] { controller->handleActiveChanged(false); });
  EXPECT_EQ(held().size(), 1u) << "the activity is re-asserted, not doubled";

  activate();
  EXPECT_EQ(governorMode(), ThrottleMode::balanced);
}

// ---- The mode --------------------------------------------------------------------------------------

TEST_F(BackgroundProcessingControllerTest, SetModeWhileActiveStoresAndWaitsForTheNextResign) {
  setSetMode(BackgroundProcessingMode::throttled);
  makeAndStart();
  const int kicksBefore = kicks;

  onMain([&] { controller->setMode(BackgroundProcessingMode::stop); });
  // The key is spelled out rather than built by the settings helper, so a change in the stored
  // format shows up here.
  EXPECT_EQ(defaults.string("set.work.backgroundProcessingMode"), "stop");
  EXPECT_EQ(governorMode(), ThrottleMode::balanced);
  EXPECT_EQ(kicks, kicksBefore);
  EXPECT_TRUE(held().empty());

  resign();
  EXPECT_EQ(governorMode(), ThrottleMode::paused);

  // In the background a change applies at once; the same mode again does nothing.
  onMain([&] { controller->setMode(BackgroundProcessingMode::full); });
  EXPECT_EQ(governorMode(), ThrottleMode::full);
  // The number of held activities would stay at one even if the policy were applied again, since a
  // re-assertion replaces the activity. Counting the activities ever begun reveals it.
  const ProcessActivity::Token begun = activitiesBegun();
  onMain([&] { controller->setMode(BackgroundProcessingMode::full); });
  EXPECT_EQ(activitiesBegun(), begun);

  // The governor went from balanced to paused to full in the meantime. The mode change in the
  // background must not overwrite the balanced saved at the resign.
  activate();
  EXPECT_EQ(governorMode(), ThrottleMode::balanced) << "the mode saved at the resign returns";
}

TEST_F(BackgroundProcessingControllerTest, ModeIsReadAtCreationAndReloadedOnSetAndOperationalModeNotices) {
  // An unknown value for the Set reads as throttled. It doesn't fall through to the legacy value,
  // which is why stop is stored there as a contrast.
  defaults.setString("set.work.backgroundProcessingMode", "fast");
  defaults.setString("backgroundProcessingMode", "stop");
  makeAndStart();
  EXPECT_EQ(onController([](auto& c) { return c.mode(); }), BackgroundProcessingMode::throttled);

  // A Set without a value of its own falls back to the legacy value.
  defaults.setString(AIOperationalModeSettings::kCurrentSetIdKey, "other");
  // The new Set needs its own operational mode, since that is kept per Set; as mixed it lets the
  // stop mode pause the governor at the resign below.
  defaults.setString(AIOperationalModeSettings::userDefaultsKey("other"), "mixed");
  post(quorvelCurrentSetChanged);
  EXPECT_EQ(onController([](auto& c) { return c.mode(); }), BackgroundProcessingMode::stop);

  // In the background a reload re-applies the policy: the Set going online works on at full speed.
  resign();
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
  defaults.setString(AIOperationalModeSettings::userDefaultsKey("other"), "online");
  post(quorvelAIOperationalModeChanged);
  EXPECT_EQ(governorMode(), ThrottleMode::full);
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(held()[0].options, kFullOptions);
}

// ---- Start -------------------------------------------------------------------------------------------

TEST_F(BackgroundProcessingControllerTest, StartReloadsTheModeAfterTheSetBootstrap) {
  // The controller reads throttled at creation, then the bootstrap makes another Set current whose
  // value is full. Ending at full shows that start() reads the mode again once the bootstrap is
  // done.
  setSetMode(BackgroundProcessingMode::throttled);
  defaults.setString(BackgroundProcessingModeSettings::userDefaultsKey("settled"), "full");
  bootstrapSwitchesTo = "settled";
  makeAndStart();
  EXPECT_EQ(bootstraps, 1);
  EXPECT_EQ(onController([](auto& c) { return c.mode(); }), BackgroundProcessingMode::full);
  EXPECT_TRUE(onController([](auto& c) { return c.isAppActive(); }));
}

TEST_F(BackgroundProcessingControllerTest, LaunchInTheBackgroundWaitsForAnActivationChange) {
  // Set before make(), so the controller sees an inactive application but no change to it. A
  // resign can't be used here, because it would count as that change.
  activity.setActive(false);
  setSetMode(BackgroundProcessingMode::stop);
  makeAndStart();
  // Not active and no activation change seen yet: the reload after the bootstrap applies nothing.
  EXPECT_EQ(bootstraps, 1);
  EXPECT_EQ(governorMode(), ThrottleMode::balanced);
  EXPECT_FALSE(onController([](auto& c) { return c.isBackgroundPolicyEngaged(); }));
  EXPECT_FALSE(onController([](auto& c) { return c.isAppActive(); }));

  // The application has to become active first, since reporting inactive again would be no change.
  // Only the resign that follows applies the stored stop.
  activate();
  resign();
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
}

TEST_F(BackgroundProcessingControllerTest, NoticesAfterTheControllerIsGoneDoNothing) {
  makeAndStart();
  // Only the controller goes; the activation state, the power events and the governor stay. The
  // later events must neither reach it nor change the governor.
  main.queue().sync([&] { controller.reset(); });
  resign();
  postPower(SystemPowerEvent::willSleep);
  EXPECT_EQ(governorMode(), ThrottleMode::balanced);
  EXPECT_TRUE(held().empty());
}

// ---- Sleep and wake ------------------------------------------------------------------------------

TEST_F(BackgroundProcessingControllerTest, SleepFromBothSourcesIsHandledOnceAndWakeRestoresOnce) {
  makeAndStart();
  setGovernorMode(ThrottleMode::full);

  // Sleep is reported by the power events and again by the notification center. Were the second
  // report handled anew, it would save the paused mode as the one to restore, and the wake would
  // leave the governor paused.
  postPower(SystemPowerEvent::willSleep);
  post(quorvelSystemWillSleep);
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
  EXPECT_EQ(noticeCount(quorvelCancelAllWork), 1);
  EXPECT_EQ(kills, std::vector<AISubprocessKillReason>{AISubprocessKillReason::sleep});
  EXPECT_EQ(afterSleep, (std::vector<std::string>{"clearCaches", "checkpoint"}));
  EXPECT_TRUE(onController([](auto& c) { return c.isSystemSleeping(); }));

  // While asleep activation changes are only noted.
  resign();
  activate();
  EXPECT_EQ(governorMode(), ThrottleMode::paused);

  post(quorvelSystemDidWake);
  EXPECT_EQ(governorMode(), ThrottleMode::full);
  // A mode other than the saved full makes a second restore visible. Advancing past the delayed
  // work afterwards shows that it doesn't bring full back either.
  setGovernorMode(ThrottleMode::battery);
  postPower(SystemPowerEvent::didWake);
  EXPECT_EQ(governorMode(), ThrottleMode::battery) << "the saved mode is restored only once";
  clock.advance(2s);
  EXPECT_EQ(governorMode(), ThrottleMode::battery);
}

TEST_F(BackgroundProcessingControllerTest, OnlineSleepKillsNothing) {
  setAIMode(AIOperationalMode::online);
  makeAndStart();
  // An online Set still pauses, clears the caches and writes the checkpoint; only the kill is left
  // out.
  postPower(SystemPowerEvent::willSleep);
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
  EXPECT_TRUE(kills.empty());
  EXPECT_EQ(afterSleep, (std::vector<std::string>{"clearCaches", "checkpoint"}));
}

TEST_F(BackgroundProcessingControllerTest, SleepInTheBackgroundWakesToTheBackgroundMode) {
  setSetMode(BackgroundProcessingMode::throttled);
  makeAndStart();
  resign();
  ASSERT_EQ(held().size(), 1u);

  // Two saved modes are now in play: balanced from before the resign and battery from before the
  // sleep. The wake must return battery and the later activation balanced, so neither may
  // overwrite the other.
  postPower(SystemPowerEvent::willSleep);
  EXPECT_TRUE(held().empty()) << "no activity while asleep";
  postPower(SystemPowerEvent::didWake);
  EXPECT_EQ(governorMode(), ThrottleMode::battery);

  // The delayed reconciliation after the wake is due at 300 ms; by then the activity must be held
  // again.
  clock.advance(300ms);
  EXPECT_EQ(governorMode(), ThrottleMode::battery);
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(held()[0].options, kThrottledOptions);

  activate();
  EXPECT_EQ(governorMode(), ThrottleMode::balanced) << "the foreground mode from before the resign";
}

// ---- The wake-like signal --------------------------------------------------------------------------

TEST_F(BackgroundProcessingControllerTest, WakeLikeSignalReconcilesAfter300msAndReassertsAfterOneSecond) {
  setSetMode(BackgroundProcessingMode::throttled);
  makeAndStart();
  resign();
  const ProcessActivity::Token begun = activitiesBegun();
  const int kicksBefore = kicks;

  postPower(SystemPowerEvent::sessionDidBecomeActive);
  // Both phases are pinned from each side: nothing at 299 ms and two new activities at 300 ms,
  // then nothing for 999 ms and one more at 1300 ms in total. Each replaces the one before, so a
  // single activity is held at the end.
  clock.advance(299ms);
  EXPECT_EQ(activitiesBegun(), begun);
  clock.advance(1ms);
  // Re-asserted, then once more by the policy for the background.
  EXPECT_EQ(activitiesBegun(), begun + 2);
  EXPECT_EQ(kicks, kicksBefore + 1);
  clock.advance(999ms);
  EXPECT_EQ(activitiesBegun(), begun + 2);
  clock.advance(1ms);
  EXPECT_EQ(activitiesBegun(), begun + 3);
  EXPECT_EQ(held().size(), 1u);
}

TEST_F(BackgroundProcessingControllerTest, NewerWakeLikeSignalCancelsTheEarliersSecondPhase) {
  setSetMode(BackgroundProcessingMode::throttled);
  makeAndStart();
  resign();
  const ProcessActivity::Token begun = activitiesBegun();

  onMain([&] { controller->handleWakeLikeSignal(); });
  // The second signal arrives at 100 ms, while the first still waits for its 300 ms. The first
  // then adds two activities at once, the newer adds two at 400 ms and one a second later: five in
  // all. A surviving second phase of the first would make it six.
  clock.advance(100ms);
  onMain([&] { controller->handleWakeLikeSignal(); });
  // The cancelled task's first phase runs at once.
  EXPECT_EQ(activitiesBegun(), begun + 2);
  clock.advance(300ms);
  EXPECT_EQ(activitiesBegun(), begun + 4);
  clock.advance(5s);
  EXPECT_EQ(activitiesBegun(), begun + 5) << "only the newer task's second phase re-asserts";
}

TEST_F(BackgroundProcessingControllerTest, WakeLikeSignalWhileActiveKicksAndHoldsNoActivity) {
  makeAndStart();
  const int kicksBefore = kicks;
  onMain([&] { controller->handleWakeLikeSignal(); });
  // Two seconds cover both phases, so the single kick shows that the second phase adds none.
  clock.advance(2s);
  EXPECT_EQ(kicks, kicksBefore + 1);
  EXPECT_TRUE(held().empty());

  // Ignored while asleep.
  onMain([&] { controller->handleSystemWillSleep(); });
  // Counted after the sleep handler has run, so that anything it does is left out.
  const int asleep = kicks;
  onMain([&] { controller->handleWakeLikeSignal(); });
  clock.advance(2s);
  EXPECT_EQ(kicks, asleep);
}

TEST_F(BackgroundProcessingControllerTest, MixedStopWakeLikeSignalHoldsNoActivity) {
  setSetMode(BackgroundProcessingMode::stop);
  makeAndStart();
  resign();
  // Losing the session counts as a wake-like signal too. Under stop neither of its phases may
  // begin an activity or lift the pause.
  postPower(SystemPowerEvent::sessionDidResignActive);
  clock.advance(2s);
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(governorMode(), ThrottleMode::paused);
}

TEST(BackgroundProcessingControllerDeathTest, OffTheMainQueueIsFatal) {
  // With this style gtest runs the test binary anew for the child instead of going on after a bare
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole world is built inside the statement and so lives only in the child. applyPolicy() is
  // then called straight from the test's thread, without onMain(), to trip the queue check.
  EXPECT_DEATH(
      {
        ControllerWorld world;
        world.make();
        world.controller->applyPolicy(false);
      },
      testing_support::fatalMessage(
          "BackgroundProcessingController.applyPolicy(isActive:) ran off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
