// The online cost meter over a settings file in a temp folder, its queue, the hold registry and
// the main queue on one manual executor with a manual clock, and a presenter that records what it
// is handed. A restart is a second meter over a fresh read of the same settings file.
#include "ai/online/OnlineSourceCostWarningMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Meter = OnlineSourceCostWarningMeter;
using Pending = OnlineSourceCostWarningPending;
using Trigger = OnlineSourceCostWarningTrigger;

// Notes for each warning whether it arrived on the main queue, at the moment it arrived, since
// that cannot be found out afterwards.
class RecordingPresenter final : public OnlineSourceCostWarningAlertPresenter {
 public:
  explicit RecordingPresenter(platform::MainQueue& main) : main_(main) {}
  void enqueue(Pending pending) override {
    onMainQueue.push_back(main_.isCurrent());
    presented.push_back(std::move(pending));
  }

  std::vector<Pending> presented;
  // One entry per warning in the order of arrival. It is separate from presented, so clearing that
  // list does not clear this one.
  std::vector<bool> onMainQueue;

 private:
  platform::MainQueue& main_;
};

class OnlineSourceCostWarningMeterTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // The options hold the addresses of the hold registry and the presenter, which is why both are
  // declared before the meter.
  OnlineSourceCostWarningMeterTest() : meter(std::make_unique<Meter>(options(defaults))) {}

  // The settings are a parameter so that restart() can build the same meter over a different
  // settings object. Tests that need a callback take these options and add it before they build
  // their own meter.
  Meter::Options options(platform::UserDefaults& store) {
    Meter::Options options;
    options.defaults = &store;
    options.clock = &clock;
    options.mainQueue = &main;
    options.presenter = &presenter;
    options.holdRegistry = &holds;
    options.queueExecutor = manual.executor();
    return options;
  }

  // The meter of the next launch: the settings file read afresh.
  Meter& restart() {
    // The old meter goes first and its queued work is run out, so that nothing of it can still
    // write while the file is saved. It also has to be gone before restartedDefaults is replaced,
    // as after an earlier restart it would still point there.
    meter.reset();
    manual.runUntilIdle();
    // Written as at the program's quit.
    defaults.synchronize();
    // Reading the file anew shows what survives a quit: values the meter kept in memory but had
    // not put in the settings are lost.
    restartedDefaults = std::make_unique<platform::UserDefaults>(dir / "settings.json");
    meter = std::make_unique<Meter>(options(*restartedDefaults));
    return *meter;
  }

  // The lifecycle generation is ten times the source id, so source 1 has 10 and a test can tell
  // the two numbers apart in a warning. The defaults of 600 items and a threshold of 5.00 are what
  // most projections below are worked out from.
  static OnlineSourceCostWarningRegistration registration(std::int64_t sourceId,
                                                          std::int64_t totalItemCount = 600,
                                                          double threshold = 5.0) {
    return {sourceId,
            static_cast<std::uint64_t>(sourceId * 10),
            "set-1",
            "folder:/Docs" + std::to_string(sourceId),
            "Docs",
            "folder",
            totalItemCount,
            threshold,
            std::chrono::system_clock::time_point(1'700'000'000s)};
  }

  void cost(std::int64_t sourceId, std::int64_t itemId, PipelineStage stage, std::optional<double> amount) {
    run(meter->recordRequestCost({sourceId, itemId, stage}, amount));
  }
  void complete(std::int64_t sourceId, std::int64_t itemId, PipelineStage stage) {
    run(meter->recordStageCompletion(sourceId, itemId, stage));
  }
  // Items first..first+count-1 of the stage, each costing amount and completed.
  void sample(std::int64_t sourceId, PipelineStage stage, int count, double amount, std::int64_t first = 1) {
    // The cost comes before the completion because a completion counts towards the sample only if
    // the item already has a cost in that stage.
    for (std::int64_t item = first; item < first + count; ++item) {
      cost(sourceId, item, stage, amount);
      complete(sourceId, item, stage);
    }
  }

  // The store as written to the settings.
  std::optional<json> written() const {
    // Reads the world's first settings object. After restart() the meter writes to
    // restartedDefaults instead, so those tests read that one directly.
    const std::optional<std::vector<std::uint8_t>> bytes = defaults.data(Meter::kStoreKey);
    if (!bytes) return std::nullopt;
    return json::parse(bytes->begin(), bytes->end());
  }
  // Flushes first, so the result has the latest changes without moving the clock. It throws if
  // nothing has ever been stored, while a source that is missing from the store comes back as
  // null.
  json writtenSource(std::int64_t sourceId) {
    run(meter->flushNow());
    return written().value()["sources"][std::to_string(sourceId)];
  }
  // Puts the store in the settings behind the running meter's back. The tests then call restart(),
  // which saves it to the file and has a new meter load it.
  void writeStore(const json& store) {
    const std::string text = store.dump();
    defaults.setData(Meter::kStoreKey, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::set<std::int64_t> held() { return run(holds.heldSources()); }

  OnlineSourceCostWarningHoldRegistry holds{manual.executor()};
  RecordingPresenter presenter{main};
  // Declared before the meter, so that it is destroyed after the meter that points to it.
  std::unique_ptr<platform::UserDefaults> restartedDefaults;
  std::unique_ptr<Meter> meter;
};

TEST_F(OnlineSourceCostWarningMeterTest, CostsThatAreNotPositiveAndFiniteChangeNothing) {
  run(meter->registerSource(registration(1)));
  // The whole entry of the source is compared later, so a bad amount that left a trace in a field
  // this test does not name would fail it too.
  const json before = writtenSource(1);
  for (const std::optional<double> amount :
       std::initializer_list<std::optional<double>>{0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                                    std::numeric_limits<double>::infinity(), std::nullopt}) {
    cost(1, 7, PipelineStage::summary, amount);
  }
  EXPECT_EQ(writtenSource(1), before);
  EXPECT_EQ(before["totalAttributedSpendUSD"], 0.0);
  // Rules out that the entry was unchanged merely because it already held something: not even an
  // empty stage may have appeared.
  EXPECT_TRUE(before["stageStates"].empty());
}

// Of the four completions one counts, the first after the item's 0.01. The 0.02 that follows
// raises the spend to 0.03 but leaves the sample at 0.01, so a late retry cannot distort the
// average cost per item.
TEST_F(OnlineSourceCostWarningMeterTest, OnlyACompletionOfAnItemThatCostSomethingCountsAndOnlyOnce) {
  run(meter->registerSource(registration(1)));
  complete(1, 5, PipelineStage::summary);  // no cost recorded in the stage at all
  cost(1, 5, PipelineStage::summary, 0.01);
  complete(1, 6, PipelineStage::summary);  // the stage has costs, this item none
  complete(1, 5, PipelineStage::summary);
  complete(1, 5, PipelineStage::summary);
  cost(1, 5, PipelineStage::summary, 0.02);  // after its completion counted
  const json source = writtenSource(1);
  const json& stage = source["stageStates"]["summary"];
  EXPECT_EQ(stage["sampledItemCount"], 1);
  EXPECT_EQ(stage["completedCostBearingItemIds"], json::array({5}));
  EXPECT_DOUBLE_EQ(stage["sampledCostUSD"].get<double>(), 0.01);
  // Its cost went into the sample; what it cost afterwards is spend only.
  EXPECT_EQ(stage["itemCostsById"], json::object());
  EXPECT_DOUBLE_EQ(source["totalAttributedSpendUSD"].get<double>(), 0.03);
}

// A source whose files change for hours, added and deleted without end, never reaches a decision:
// its store keeps the samples it measured and only the entries of items that are still there, so
// it stays the size of the library. Items that are gone are learnt at most once a minute.
TEST_F(OnlineSourceCostWarningMeterTest, EntriesOfGoneItemsAreDroppedAndTheStoreStaysBoundedUnderChurn) {
  std::set<std::int64_t> live;
  int asked = 0;
  Meter::Options pruning = options(defaults);
  // Stands in for the lookup of items in the library. It answers with the ids that are still
  // present and counts how often it is asked.
  pruning.liveItemIds = [&](std::vector<std::int64_t> ids) -> asio::awaitable<std::set<std::int64_t>> {
    ++asked;
    std::set<std::int64_t> found;
    for (const std::int64_t id : ids)
      if (live.contains(id)) found.insert(id);
    co_return found;
  };
  // Replaces the fixture's meter before anything is registered, so no state is lost. At 0.0001 an
  // item, 600 items project to 0.06 per stage and the spend ends near 0.08, so no warning can end
  // the metering early.
  meter = std::make_unique<Meter>(std::move(pruning));
  // Cheap items: the projection of 600 stays far below the threshold.
  run(meter->registerSource(registration(1, 600, 5.0)));
  std::int64_t next = 1;
  // Each item leaves one completed sample in embeddings and one open cost in summary, so both
  // kinds of entry grow and must be pruned.
  const auto addItem = [&] {
    live.insert(next);
    cost(1, next, PipelineStage::embeddings, 0.0001);
    complete(1, next, PipelineStage::embeddings);
    cost(1, next, PipelineStage::summary, 0.0001);  // in flight, never completed
    ++next;
  };
  for (int item = 0; item < 50; ++item) addItem();
  // Waits for the ordinary delayed write, so the store is measured as the program would leave it.
  clock.advance(Meter::kFlushDelay);
  const std::size_t sizeOfFifty = written()->dump().size();

  // An hour of churn: every 10 seconds an item goes and a new one comes.
  for (int step = 0; step < 360; ++step) {
    // Ids are given out in rising order and the set is sorted, so the first is the oldest item. 50
    // items are there after each step.
    live.erase(*live.begin());
    addItem();
    clock.advance(10s);
  }
  clock.advance(Meter::kPruneInterval);
  // Advancing the clock alone may not drop the last gone items. This cost comes once the prune
  // interval is over and gives the meter a record to act on; the write follows after the flush
  // delay.
  cost(1, *live.begin(), PipelineStage::summary, 0.0001);
  clock.advance(Meter::kFlushDelay);
  const json source = written()->at("sources")["1"];
  const json& embeddings = source["stageStates"]["embeddings"];
  // Every sample still counts; only the items still there have entries.
  EXPECT_EQ(embeddings["sampledItemCount"], 410);
  // 50 items at the start and 360 new ones make the 410 samples above. The entries cover just the
  // 50 still present, which shows that dropping an entry does not take its sample out of the
  // count.
  EXPECT_EQ(embeddings["completedCostBearingItemIds"].size(), 50u);
  EXPECT_EQ(source["stageStates"]["summary"]["itemCostsById"].size(), 50u);
  // The allowance covers longer numbers, not more entries: the last ids, 361 to 410, have three
  // digits where 1 to 50 have one or two, and the totals have grown.
  EXPECT_LT(written()->dump().size(), sizeOfFifty + 512);
  // Asked at most once a minute over the hour.
  EXPECT_LE(asked, 62);
  // 360 steps of 10 seconds are 60 minutes, so about 60 questions are due. The lower limit makes
  // sure that pruning went on through the hour and was not left to the end.
  EXPECT_GE(asked, 50);
}

TEST_F(OnlineSourceCostWarningMeterTest, SpendAloneWarnsOnceItReachesTheThresholdWithoutEnoughSamples) {
  run(meter->registerSource(registration(1)));
  // Nine samples are one short of the ten a stage needs. Projected, they would come to 0.50 times
  // 600, or 300.00, so a warning here would mean the minimum was ignored.
  sample(1, PipelineStage::summary, 9, 0.5);  // 4.50, no stage projected
  EXPECT_TRUE(presenter.presented.empty());
  // Reaching the threshold is enough; it need not be passed. The cost is in another stage, as the
  // backstop looks at the source's spend over its stages together.
  cost(1, 10, PipelineStage::title, 0.5);  // 5.00
  ASSERT_EQ(presenter.presented.size(), 1u);
  const Pending& warning = presenter.presented[0];
  EXPECT_EQ(warning.trigger, Trigger::spendBackstop);
  EXPECT_TRUE(warning.sampledStages.empty());
  // Compared in whole picodollars, so ten additions of 0.50 must give exactly 5.00 with no
  // rounding left over.
  EXPECT_EQ(warning.spentSoFarUSD, UsdAmount::fromPicos(5 * UsdAmount::kPicosPerDollar));
  EXPECT_EQ(warning.lowerBoundUSD, 5.0);
  EXPECT_EQ(warning.sourceLifecycleGeneration, 10u);
  EXPECT_EQ(warning.createdAt, clock.wallNow());
  EXPECT_EQ(presenter.onMainQueue, std::vector<bool>{true});
}

TEST_F(OnlineSourceCostWarningMeterTest, EmbeddingsProjectionOrTheSpendDecideTheTrigger) {
  // 10 of 600 items for 0.01 project 0.60; 5.20 spent in all is the lower bound.
  run(meter->registerSource(registration(1)));
  // Item 99 is not completed, so its cost is spend without being a sample and summary is not
  // projected.
  cost(1, 99, PipelineStage::summary, 4.0);
  // The spend is now 4.00 + 0.01 = 4.01 and the projection 0.60, both under 5.00. The next 1.19
  // brings the spend to 5.20, which is the larger of the two and so decides the trigger.
  sample(1, PipelineStage::embeddings, 10, 0.001);
  EXPECT_TRUE(presenter.presented.empty());
  cost(1, 99, PipelineStage::summary, 1.19);
  ASSERT_EQ(presenter.presented.size(), 1u);
  EXPECT_EQ(presenter.presented[0].trigger, Trigger::spendBackstop);
  EXPECT_DOUBLE_EQ(presenter.presented[0].lowerBoundUSD, 5.20);
  ASSERT_EQ(presenter.presented[0].sampledStages.size(), 1u);
  EXPECT_DOUBLE_EQ(presenter.presented[0].sampledStages[0].projectedCostUSD, 0.60);

  // 10 items for 0.10 project 6.00 with far less spent.
  run(meter->registerSource(registration(2)));
  // 0.10 over 10 items is 0.01 each, times 600 items is 6.00. The spend is 0.10, so the projection
  // decides this time.
  sample(2, PipelineStage::embeddings, 10, 0.01);
  ASSERT_EQ(presenter.presented.size(), 2u);
  EXPECT_EQ(presenter.presented[1].trigger, Trigger::lowerBound);
  EXPECT_DOUBLE_EQ(presenter.presented[1].lowerBoundUSD, 6.00);
}

TEST_F(OnlineSourceCostWarningMeterTest, AQualifyingSummaryStageWarnsWithOnlyTheQualifyingStagesInOrder) {
  run(meter->registerSource(registration(1, 1000)));
  // 0.0012 over 12 items is 0.0001 each, times 1000 items is 0.10: enough samples, but far from
  // the threshold.
  sample(1, PipelineStage::tags, 12, 0.0001);            // qualifies: 0.10
  sample(1, PipelineStage::embeddings, 9, 0.0001, 100);  // too few
  sample(1, PipelineStage::summary, 9, 0.005, 200);      // 9 items: nothing yet
  EXPECT_TRUE(presenter.presented.empty());
  // The tenth summary item makes the stage count. Until then its nine items, at the same cost
  // each, were left out.
  sample(1, PipelineStage::summary, 1, 0.005, 300);  // 10 items for 0.05 of 1000: 5.00
  ASSERT_EQ(presenter.presented.size(), 1u);
  const Pending& warning = presenter.presented[0];
  EXPECT_EQ(warning.trigger, Trigger::lowerBound);
  ASSERT_EQ(warning.sampledStages.size(), 2u);
  // Summary comes before tags although tags was sampled first, so the order is that of the stages
  // and not of the samples. Embeddings, with nine items, is not listed.
  EXPECT_EQ(warning.sampledStages[0].stage, PipelineStage::summary);
  EXPECT_EQ(warning.sampledStages[0].sampledItemCount, 10);
  EXPECT_DOUBLE_EQ(warning.sampledStages[0].projectedCostUSD, 5.0);
  EXPECT_EQ(warning.sampledStages[1].stage, PipelineStage::tags);
}

// Twenty items at 1.00 would pass a threshold of 5.00 by spend and by projection alike. Zero and
// negative thresholds both mean that no warning is wanted.
TEST_F(OnlineSourceCostWarningMeterTest, AThresholdThatIsNotEnabledNeverWarnsButCostsAreRecorded) {
  run(meter->registerSource(registration(1, 600, 0.0)));
  run(meter->registerSource(registration(2, 600, -1.0)));
  sample(1, PipelineStage::summary, 20, 1.0);
  sample(2, PipelineStage::summary, 20, 1.0);
  EXPECT_TRUE(presenter.presented.empty());
  EXPECT_DOUBLE_EQ(writtenSource(1)["totalAttributedSpendUSD"].get<double>(), 20.0);
}

TEST_F(OnlineSourceCostWarningMeterTest, AWarnedSourceIgnoresCostsAndTheAnswerEndsItsMetering) {
  run(meter->registerSource(registration(1)));
  cost(1, 1, PipelineStage::summary, 6.0);
  ASSERT_EQ(presenter.presented.size(), 1u);
  EXPECT_EQ(held(), std::set<std::int64_t>{1});
  // The entry as it stands with its warning pending. The cost and the completion that follow must
  // leave it as it is, since the source is waiting for the user's answer.
  const json warned = writtenSource(1);
  cost(1, 2, PipelineStage::summary, 1.0);
  complete(1, 1, PipelineStage::summary);
  EXPECT_EQ(writtenSource(1), warned);
  EXPECT_EQ(presenter.presented.size(), 1u);

  // The answer releases the hold, replaces the source's entry by a decision and is in the settings
  // at once: the check below reads them without a flush.
  run(meter->continueProcessing(1));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(written()->at("decisions"), json({{"1", "continued"}}));
  EXPECT_FALSE(written()->at("sources").contains("1"));
  // The decision outlasts the entry. Registering the source again does not bring it back, and a
  // cost of 9.00 raises no second warning.
  run(meter->registerSource(registration(1)));
  cost(1, 3, PipelineStage::summary, 9.0);
  run(meter->flushNow());
  EXPECT_FALSE(written()->at("sources").contains("1"));
  EXPECT_EQ(presenter.presented.size(), 1u);

  // Clearing forgets the decision as well, so the same source id can be registered, metered and
  // warned about from the start.
  run(meter->clearSource(1));
  EXPECT_TRUE(written()->at("decisions").empty());
  run(meter->registerSource(registration(1)));
  cost(1, 4, PipelineStage::summary, 9.0);
  EXPECT_EQ(presenter.presented.size(), 2u);

  run(meter->abortProcessing(1));
  EXPECT_EQ(written()->at("decisions"), json({{"1", "aborted"}}));
}

TEST_F(OnlineSourceCostWarningMeterTest,
       RegisteringASampledSourceAgainReplacesItsRegistrationAndKeepsItsCounts) {
  run(meter->registerSource(registration(1, 600)));
  sample(1, PipelineStage::summary, 10, 0.001);  // projects 0.06 of 600
  // The projection is now 0.001 times 60,000, or 60.00, but registering does not evaluate it. That
  // is why nothing is presented yet.
  run(meter->registerSource(registration(1, 60'000)));
  const json source = writtenSource(1);
  EXPECT_EQ(source["registration"]["totalItemCount"], 60'000);
  EXPECT_EQ(source["stageStates"]["summary"]["sampledItemCount"], 10);
  EXPECT_TRUE(presenter.presented.empty());
  // The new item count takes effect at the next record: 0.01 over 10 items of 60,000 is 60.
  sample(1, PipelineStage::summary, 1, 0.001, 50);
  ASSERT_EQ(presenter.presented.size(), 1u);
  EXPECT_EQ(presenter.presented[0].totalItemCount, 60'000);
}

TEST_F(OnlineSourceCostWarningMeterTest, OrdinaryChangesAreWrittenFiveSecondsAfterTheFirstAndAWarningAtOnce) {
  run(meter->registerSource(registration(1)));
  EXPECT_FALSE(written());
  clock.advance(3s);
  // The second change does not restart the delay. At 3 s plus 1999 ms nothing is written; one
  // millisecond later, 5 s after the registration, both changes are.
  cost(1, 1, PipelineStage::summary, 0.5);
  clock.advance(1999ms);
  EXPECT_FALSE(written());
  clock.advance(1ms);
  ASSERT_TRUE(written());
  EXPECT_DOUBLE_EQ(written()->at("sources")["1"]["totalAttributedSpendUSD"].get<double>(), 0.5);
  EXPECT_EQ(written()->at("version"), 2);

  // The warning is in the settings before the presenter sees it.
  std::optional<json> storedWhenPresented;
  Meter::Options withCheck = options(defaults);
  // Takes the warning in place of the presenter and reads the settings at that moment, so it
  // catches a warning that is handed over before it is stored.
  withCheck.enqueueWarning = [&](Pending) -> asio::awaitable<void> {
    storedWhenPresented = written();
    co_return;
  };
  // The new meter starts from what the delayed write left in the settings: a spend of 0.50 for
  // source 1. The next 4.50 brings it to exactly 5.00.
  meter = std::make_unique<Meter>(std::move(withCheck));
  cost(1, 2, PipelineStage::summary, 4.5);
  ASSERT_TRUE(storedWhenPresented);
  EXPECT_TRUE(storedWhenPresented->at("sources")["1"].contains("pending"));
  EXPECT_EQ(held(), std::set<std::int64_t>{1});
}

TEST_F(OnlineSourceCostWarningMeterTest, AfterARestartPendingWarningsAreHeldAndReplayedOldestFirst) {
  run(meter->registerSource(registration(1)));
  run(meter->registerSource(registration(2)));
  run(meter->registerSource(registration(3)));
  // Source 2 warns a minute before source 1, so replaying by age gives 2, 1 and replaying by id
  // would give 1, 2. Source 3 stays under its threshold and must be neither held nor replayed.
  cost(2, 1, PipelineStage::summary, 5.0);
  clock.advance(1min);
  cost(1, 1, PipelineStage::summary, 5.0);
  cost(3, 1, PipelineStage::summary, 1.0);
  run(meter->flushNow());
  const std::vector<Pending> raised = presenter.presented;
  ASSERT_EQ(raised.size(), 2u);
  presenter.presented.clear();

  Meter& restarted = restart();
  // The registry belongs to the fixture and survives the restart, so it is emptied by hand to
  // match a new launch. Otherwise the holds below could be left over from before.
  run(holds.replaceHeldSources({}));
  run(restarted.rehydratePendingHolds());
  EXPECT_EQ(held(), (std::set<std::int64_t>{1, 2}));
  run(restarted.replayPendingWarnings());
  ASSERT_EQ(presenter.presented.size(), 2u);
  EXPECT_EQ(presenter.presented[0].sourceId, 2);
  EXPECT_EQ(presenter.presented[1].sourceId, 1);
  // Two entries from the first warnings and two from the replay, since only presented was cleared.
  EXPECT_EQ(presenter.onMainQueue, (std::vector<bool>{true, true, true, true}));
  Pending expected = raised[0];
  // The lifecycle generation does not survive the restart; the rest of the warning comes back as
  // it was raised.
  expected.sourceLifecycleGeneration = std::nullopt;
  EXPECT_EQ(presenter.presented[0], expected);
}

// Replaying replaces the held set when there are warnings. With none it must not, or a hold that
// was set by other means would be lost.
TEST_F(OnlineSourceCostWarningMeterTest, ReplayWithNothingPendingLeavesTheHeldSetAlone) {
  run(holds.replaceHeldSources({7}));
  run(meter->replayPendingWarnings());
  EXPECT_EQ(held(), std::set<std::int64_t>{7});
  EXPECT_TRUE(presenter.presented.empty());
}

TEST_F(OnlineSourceCostWarningMeterTest, ChangesOfTheLastSecondsBeforeAQuitAreNotWritten) {
  run(meter->registerSource(registration(1)));
  // One second short of the delayed write. The old meter is destroyed without writing, which costs
  // a few seconds of metering at most.
  clock.advance(4s);
  Meter& restarted = restart();
  // The new meter has no changes of its own, so even an explicit flush stores nothing.
  run(restarted.flushNow());
  EXPECT_FALSE(restartedDefaults->data(Meter::kStoreKey));
}

// A registration as it is stored, with the same item count and threshold as registration(). It has
// no lifecycle generation, and a store without one must still be readable.
json registrationJson(std::int64_t sourceId) {
  return {{"sourceId", sourceId},  {"setId", "set-1"},           {"namespace", "folder:/Docs"},
          {"displayName", "Docs"}, {"sourceType", "folder"},     {"totalItemCount", 600},
          {"thresholdUSD", 5.0},   {"registeredAt", 700000000.0}};
}

// The spend is worked out anew from the item costs: 1.50 + 0.25 = 1.75. The negative cost is
// skipped and the stored total of 99.00 is not used. These costs name no stage, so they cannot
// become samples and the stages start empty.
TEST_F(OnlineSourceCostWarningMeterTest, AnEarlierFormatSourceCountsItsPositiveItemCostsAsSpend) {
  writeStore({{"version", 1},
              {"sources",
               {{"1",
                 {{"registration", registrationJson(1)},
                  {"totalAttributedSpendUSD", 99.0},
                  {"itemCostsById", {{"1", 1.5}, {"2", -3.0}, {"3", 0.25}}}}}}}});
  Meter& restarted = restart();
  // Registering again is a change, so the flush has something to write and the store is saved in
  // the present format.
  run(restarted.registerSource(registration(1)));
  run(restarted.flushNow());
  const std::optional<std::vector<std::uint8_t>> bytes = restartedDefaults->data(Meter::kStoreKey);
  const json source = json::parse(bytes->begin(), bytes->end())["sources"]["1"];
  EXPECT_DOUBLE_EQ(source["totalAttributedSpendUSD"].get<double>(), 1.75);
  EXPECT_TRUE(source["stageStates"].empty());
  EXPECT_FALSE(source.contains("itemCostsById"));
}

TEST_F(OnlineSourceCostWarningMeterTest, OneUndecodableRegistrationEmptiesTheWholeStore) {
  json broken = registrationJson(2);
  // One missing field in source 2 is enough. Source 1 is sound and the decision on source 3 is
  // readable, yet both are given up with it, because a store is taken as a whole or not at all.
  broken.erase("setId");
  writeStore({{"sources",
               {{"1", {{"registration", registrationJson(1)}, {"stageStates", json::object()}}},
                {"2", {{"registration", broken}, {"stageStates", json::object()}}}}},
              {"decisions", {{"3", "continued"}}}});
  EXPECT_FALSE(Meter::decodeStore(*written()));
  Meter& restarted = restart();
  EXPECT_TRUE(run(restarted.pendingWarnings()).empty());
  // The empty store replaces the unreadable one at the next write; source 3 is metered again.
  run(restarted.registerSource(registration(3)));
  run(restarted.flushNow());
  const std::optional<std::vector<std::uint8_t>> bytes = restartedDefaults->data(Meter::kStoreKey);
  const json store = json::parse(bytes->begin(), bytes->end());
  // With its decision gone, source 3 is accepted as a new source; had the decision been kept,
  // registering it would have been ignored.
  EXPECT_TRUE(store["decisions"].empty());
  EXPECT_EQ(store["sources"].size(), 1u);
  EXPECT_TRUE(store["sources"].contains("3"));
}

TEST_F(OnlineSourceCostWarningMeterTest, AStoreThatCannotBeEncodedLeavesThePreviousValue) {
  run(meter->registerSource(registration(1)));
  run(meter->flushNow());
  const std::optional<json> before = written();
  // JSON has no infinity, so the store with this threshold cannot be written. The write is given
  // up as a whole and the settings keep source 1 as it was, without a partial entry for source 2.
  run(meter->registerSource(registration(2, 600, std::numeric_limits<double>::infinity())));
  run(meter->flushNow());
  EXPECT_EQ(written(), before);
}

// Works on the encoding alone, with no meter, clock or settings.
TEST(OnlineSourceCostWarningMeterStore, TheStoreReadsBackWhatItWrote) {
  Meter::Store store;
  Meter::SourceState source;
  source.registration = {
      4, 1, "s", "folder:/x", "X", "folder", 30, 5.0, std::chrono::system_clock::time_point(1'600'000'000s)};
  source.totalAttributedSpendUSD = *UsdAmount::fromDollars(0.75);
  Meter::StageState stage;
  // Item costs are keyed by the id as text, because JSON object keys are strings, while the
  // completed ids are a list of numbers.
  stage.itemCostsById = {{"11", *UsdAmount::fromDollars(0.5)}, {"12", *UsdAmount::fromDollars(0.25)}};
  stage.completedCostBearingItemIds = {11};
  stage.sampledItemCount = 1;
  stage.sampledCostUSD = *UsdAmount::fromDollars(0.5);
  source.stageStates["title"] = stage;
  store.sources["4"] = source;
  store.decisions["5"] = OnlineSourceCostWarningDecision::aborted;
  const json encoded = Meter::encodeStore(store);
  // Goes through text and back, as the settings do, so amounts and times must also survive being
  // printed and parsed.
  EXPECT_EQ(Meter::decodeStore(json::parse(encoded.dump())), store);

  json withoutSpend = encoded;
  // A store without the total gets it from the item costs of its stages: 0.50 + 0.25 = 0.75.
  withoutSpend["sources"]["4"].erase("totalAttributedSpendUSD");
  EXPECT_EQ(Meter::decodeStore(withoutSpend)->sources["4"].totalAttributedSpendUSD,
            *UsdAmount::fromDollars(0.75));
  json unknownDecision = encoded;
  // An unknown decision makes the whole store unreadable, just as a broken registration does.
  unknownDecision["decisions"]["5"] = "later";
  EXPECT_FALSE(Meter::decodeStore(unknownDecision));
  // A store with no keys is valid and empty, which is different from one that cannot be decoded.
  EXPECT_EQ(Meter::decodeStore(json::object()), Meter::Store{});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
