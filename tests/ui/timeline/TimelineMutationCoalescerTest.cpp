// The mutation coalescer in virtual time: merging one source run's burst into one flush after the
// last intent, immediate flushes when another run arrives, ignored intents, cancel, re-entrant
// submits from the handler, saturated counts and the end of the wait with the coalescer. The main
// queue and the clock run on one manual executor.
#include "ui/timeline/TimelineMutationCoalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Intent = TimelineMutationCoalescer::MutationIntent;
using Reason = ItemsMutationReason;

// Intervals are given in nanoseconds and the tests step in milliseconds: 120'000'000 ns is 120 ms,
// so advancing 119ms and then 1ms lands just before the deadline and then on it.
constexpr std::uint64_t kTableDebounceNanoseconds = 120'000'000;

// The set, source id 7 and generation 1 are fixed, so two intents made here belong to the same run
// unless their namespaces differ. The last field, set to true, asks for the reload; without it an
// intent would be ignored.
Intent intentOf(std::int64_t changedCount, Reason reason = Reason::delta,
                std::string sourceNamespace = "folder:a") {
  return Intent{std::move(sourceNamespace), "set-1", 7, 1, reason, changedCount, true};
}

class TimelineMutationCoalescerTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  struct Flush {
    Intent intent;
    std::chrono::milliseconds at;  // since the test began
  };

  // The handler given to the coalescer captures this fixture and writes down what arrives and at
  // which virtual time. It also checks that each flush is delivered on the main queue.
  std::unique_ptr<TimelineMutationCoalescer> make(
      std::uint64_t debounceNanoseconds = kTableDebounceNanoseconds) {
    return std::make_unique<TimelineMutationCoalescer>(
        debounceNanoseconds,
        [this](const Intent& intent) {
          EXPECT_TRUE(main.isCurrent());
          // Recorded before onFlush runs, so a test that submits again from inside the handler
          // already finds the current flush in the list.
          flushes.push_back({intent, elapsed()});
          // onFlush is empty in most tests, and calling an empty std::function would throw.
          if (onFlush) onFlush(intent);
        },
        TimelineMutationCoalescer::Options{&main, &clock});
  }

  // submit has to run on the main queue, or the program stops, as the death test at the end shows.
  void submit(const Intent& intent) {
    onMain([&] { coalescer->submit(intent); });
  }

  std::vector<Flush> flushes;
  std::function<void(const Intent&)> onFlush;
  // Declared last: make() hands out a handler that uses flushes and onFlush, so both must exist
  // before the coalescer and be destroyed after it.
  std::unique_ptr<TimelineMutationCoalescer> coalescer = make();
};

TEST_F(TimelineMutationCoalescerTest, MergesOneRunsBurstIntoOneFlushAFullWaitAfterTheLastIntent) {
  submit(intentOf(3, Reason::delta));
  clock.advance(50ms);
  // The second intent moves the deadline from 120 ms to 50 + 120 = 170 ms. The counts add up to 3
  // + 4 = 7 and the later reason replaces the earlier one.
  submit(intentOf(4, Reason::reconcile));
  clock.advance(119ms);
  EXPECT_TRUE(flushes.empty());

  clock.advance(1ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].at, 170ms);
  EXPECT_EQ(flushes[0].intent, intentOf(7, Reason::reconcile));

  // A further second without a flush shows that the timer fires once and does not repeat.
  clock.advance(1s);
  EXPECT_EQ(flushes.size(), 1u);
}

TEST_F(TimelineMutationCoalescerTest, AnotherSourceFlushesThePendingIntentInsideSubmit) {
  submit(intentOf(2, Reason::delta, "folder:a"));
  clock.advance(10ms);
  std::size_t flushedDuringSubmit = 0;
  onMain([&] {
    coalescer->submit(intentOf(5, Reason::delta, "folder:b"));
    // Read within the same main-queue task as the submit, so a flush that was merely posted for
    // later would still count as 0 here.
    flushedDuringSubmit = flushes.size();
  });
  ASSERT_EQ(flushedDuringSubmit, 1u);
  EXPECT_EQ(flushes[0].intent, intentOf(2, Reason::delta, "folder:a"));
  EXPECT_EQ(flushes[0].at, 10ms);

  // The wait of folder:b runs from its own submit at 10 ms, not from the one it pushed out, hence
  // 130 ms.
  clock.advance(120ms);
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[1].intent, intentOf(5, Reason::delta, "folder:b"));
  EXPECT_EQ(flushes[1].at, 130ms);
}

TEST_F(TimelineMutationCoalescerTest, MergesOnlyIntentsOfTheSameSetSourceAndRun) {
  struct Case {
    const char* name;
    Intent first;
    Intent second;
    bool merges;
  };
  const Intent base = intentOf(1);
  // Copies base and applies one change, so a case differs from base just in the fields its lambda
  // touches.
  auto with = [&](auto change) {
    Intent intent = base;
    change(intent);
    return intent;
  };
  // An absent source id or generation differs from a present one, while two absent ones match.
  // Reason and count take no part in deciding whether two intents merge.
  const std::vector<Case> cases = {
      {"no source id against 7", with([](Intent& i) { i.sourceId.reset(); }), base, false},
      {"generations 1 and 2", base, with([](Intent& i) { i.sourceLifecycleGeneration = 2; }), false},
      {"no generation against 1", with([](Intent& i) { i.sourceLifecycleGeneration.reset(); }), base, false},
      {"another Set", base, with([](Intent& i) { i.setId = "set-2"; }), false},
      {"another namespace", base, with([](Intent& i) { i.sourceNamespace = "folder:b"; }), false},
      {"both without source id and generation", with([](Intent& i) {
         i.sourceId.reset();
         i.sourceLifecycleGeneration.reset();
       }),
       with([](Intent& i) {
         i.sourceId.reset();
         i.sourceLifecycleGeneration.reset();
       }),
       true},
      {"equal but for reason and count", base, with([](Intent& i) {
         i.reason = Reason::import;
         i.changedCount = 9;
       }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One coalescer serves all cases. The 120 ms advance below empties it, so the next case starts
    // with nothing pending.
    flushes.clear();
    submit(c.first);
    submit(c.second);
    clock.advance(120ms);
    if (c.merges) {
      ASSERT_EQ(flushes.size(), 1u);
      EXPECT_EQ(flushes[0].intent.changedCount, c.first.changedCount + c.second.changedCount);
      EXPECT_EQ(flushes[0].intent.reason, c.second.reason);
    } else {
      // The first flush comes from the second submit and the other from the wait that follows,
      // which fixes their order.
      ASSERT_EQ(flushes.size(), 2u);
      EXPECT_EQ(flushes[0].intent, c.first);
      EXPECT_EQ(flushes[1].intent, c.second);
    }
  }
}

TEST_F(TimelineMutationCoalescerTest, IgnoresIntentsThatNeedNoReloadOrChangeNothing) {
  Intent noReload = intentOf(5);
  noReload.requiresSnapshotReload = false;
  const std::vector<Intent> ignored = {noReload, intentOf(0), intentOf(-1)};

  for (const Intent& intent : ignored) submit(intent);
  clock.advance(1s);
  EXPECT_TRUE(flushes.empty());
  // An ignored intent must not even arm a timer.
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // Neither the pending intent nor its deadline moves.
  submit(intentOf(3));
  clock.advance(60ms);
  for (const Intent& intent : ignored) submit(intent);
  clock.advance(60ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].intent, intentOf(3));
  // The intent went in at 1000 ms, so it is due at 1120 ms. Had the ignored ones at 1060 ms
  // restarted the wait, the flush would come at 1180 ms.
  EXPECT_EQ(flushes[0].at, 1120ms);
}

TEST_F(TimelineMutationCoalescerTest, CancelDropsThePendingIntentAndALaterSubmitStartsAfresh) {
  submit(intentOf(3));
  clock.advance(60ms);
  onMain([&] { coalescer->cancel(); });
  clock.advance(1s);
  EXPECT_TRUE(flushes.empty());

  submit(intentOf(2));
  clock.advance(120ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].intent, intentOf(2));
  // 60 + 1000 + 120 = 1180 ms. The count of 2 rather than 5 shows that nothing of the cancelled
  // intent was kept.
  EXPECT_EQ(flushes[0].at, 1180ms);
}

TEST_F(TimelineMutationCoalescerTest, AnIntentSubmittedFromInsideTheHandlerGetsItsOwnWait) {
  onFlush = [this](const Intent& flushed) {
    // The condition ends the chain, since without it the flush of the second intent would submit
    // yet another. Both intents are of one run, so the coalescer must have let go of the first
    // before calling the handler, or they would merge.
    if (flushed.changedCount == 1) coalescer->submit(intentOf(2));
  };
  submit(intentOf(1));
  clock.advance(120ms);
  ASSERT_EQ(flushes.size(), 1u);

  clock.advance(119ms);
  EXPECT_EQ(flushes.size(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[1].intent, intentOf(2));
  EXPECT_EQ(flushes[1].at, 240ms);
}

TEST_F(TimelineMutationCoalescerTest, ASteadyStreamPostponesTheFlushUntilAWaitAfterTheLastIntent) {
  // Submits fall at 0, 100, ... 900 ms. Each gap is shorter than the wait, so the deadline keeps
  // moving and no upper limit forces a flush; the last one gives 900 + 120 = 1020 ms.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) clock.advance(100ms);
    submit(intentOf(1));
  }
  clock.advance(119ms);
  EXPECT_TRUE(flushes.empty());
  clock.advance(1ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].at, 1020ms);
  EXPECT_EQ(flushes[0].intent.changedCount, 10);
}

TEST_F(TimelineMutationCoalescerTest, AMergedCountStopsAtTheLargestCount) {
  // Adding 1 to the largest value would overflow a signed integer, so the merge has to stop there,
  // and it must hold when more is added to the already full count.
  submit(intentOf(std::numeric_limits<std::int64_t>::max()));
  submit(intentOf(1));
  submit(intentOf(std::numeric_limits<std::int64_t>::max()));
  clock.advance(120ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].intent.changedCount, std::numeric_limits<std::int64_t>::max());
}

TEST_F(TimelineMutationCoalescerTest, WaitsTheIntervalItWasGiven) {
  coalescer = make(30'000'000);
  submit(intentOf(1));
  clock.advance(29ms);
  EXPECT_TRUE(flushes.empty());
  clock.advance(1ms);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].at, 30ms);
}

TEST_F(TimelineMutationCoalescerTest, DestroyingTheCoalescerDropsThePendingIntentUnflushed) {
  submit(intentOf(3));
  clock.advance(60ms);
  // The pending intent was due at 120 ms. Destruction at 60 ms must take the timer along and must
  // not flush as a parting step.
  onMain([&] { coalescer.reset(); });
  clock.advance(1s);
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TimelineMutationCoalescerDeathTest, SubmitOffTheMainQueueStopsTheProgram) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::ManualExecutor manual;
        platform::MainQueue main(manual);
        platform::ManualClock clock(manual);
        TimelineMutationCoalescer coalescer(
            kTableDebounceNanoseconds, [](const Intent&) {},
            TimelineMutationCoalescer::Options{&main, &clock});
        coalescer.submit(intentOf(1));
      },
      testing_support::fatalMessage("TimelineMutationCoalescer.submit(_:) ran off the main queue"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
