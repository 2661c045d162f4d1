// The tip engine on a manual main queue: which tip of an ordered group is current, when that is
// announced (always on a later turn of the main queue, never while none is current), invalidations
// kept by id across groups, and observations that end their queued announcements.
#include "app/window/TipEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

class TipEngineTest : public testing::Test {
 protected:
  Tip tip(std::string id, const TipParameter* rule) {
    Tip made;
    made.id = std::move(id);
    made.title = "Title " + made.id;
    made.shownWhile = rule;
    return made;
  }

  // A group of tips "a", "b", "c" under the running parameter, observed into announced.
  void makeObservedGroup(std::vector<std::string> ids = {"a", "b", "c"}) {
    std::vector<Tip> tips;
    for (std::string& id : ids) tips.push_back(tip(std::move(id), &running));
    group = engine.makeGroup(std::move(tips));
    observation = group->observeCurrentTip([this](const Tip& current) { announced.push_back(current.id); });
  }

  std::string currentId() const { return group->currentTip() ? group->currentTip()->id : "none"; }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  TipEngine engine{&main};
  TipParameter running{engine};
  std::unique_ptr<TipGroup> group;
  TipGroup::Observation observation;
  Strings announced;
};

TEST_F(TipEngineTest, CurrentTipIsTheFirstNotInvalidatedWhoseRuleHoldsAndEachChangeIsAnnouncedLater) {
  makeObservedGroup();
  manual.runUntilIdle();
  // The rule does not hold yet: nothing is current and nothing is announced.
  EXPECT_EQ(currentId(), "none");
  EXPECT_TRUE(announced.empty());

  running.setValue(true);
  EXPECT_EQ(currentId(), "a");
  EXPECT_TRUE(announced.empty()) << "announced only on a later turn of the main queue";
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"a"}));

  engine.invalidate("a", TipInvalidationReason::actionPerformed);
  manual.runUntilIdle();
  engine.invalidate("b", TipInvalidationReason::actionPerformed);
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"a", "b", "c"}));

  // The last one done: nothing is current, and that is not announced.
  engine.invalidate("c", TipInvalidationReason::actionPerformed);
  manual.runUntilIdle();
  EXPECT_EQ(currentId(), "none");
  EXPECT_EQ(announced, (Strings{"a", "b", "c"}));
}

TEST_F(TipEngineTest, OnlyChangesOfTheCurrentTipAreAnnounced) {
  makeObservedGroup();
  running.setValue(true);
  manual.runUntilIdle();
  announced.clear();

  // A tip behind the current one, a repeated invalidation and an unchanged parameter change nothing.
  engine.invalidate("b", TipInvalidationReason::actionPerformed);
  engine.invalidate("b", TipInvalidationReason::actionPerformed);
  running.setValue(true);
  manual.runUntilIdle();
  EXPECT_TRUE(announced.empty());

  // Back to a tip after none is a change: the same tip is announced again.
  running.setValue(false);
  manual.runUntilIdle();
  EXPECT_EQ(currentId(), "none");
  running.setValue(true);
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"a"}));

  // The invalidated "b" is skipped.
  engine.invalidate("a", TipInvalidationReason::actionPerformed);
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"a", "c"}));
}

TEST_F(TipEngineTest, InvalidationsAreKeptByIdForEveryLaterGroup) {
  running.setValue(true);
  makeObservedGroup();
  engine.invalidate("a", TipInvalidationReason::actionPerformed);
  observation.reset();
  group.reset();

  // A new group with the same ids starts behind the done tip; one with fresh ids starts at its first.
  makeObservedGroup({"a", "b"});
  EXPECT_EQ(currentId(), "b");
  EXPECT_TRUE(engine.isInvalidated("a"));
  EXPECT_FALSE(engine.isInvalidated("b"));
  makeObservedGroup({"a-2", "b-2"});
  EXPECT_EQ(currentId(), "a-2");
}

TEST_F(TipEngineTest, ANewObserverHearsOfTheCurrentTipAndATipWithoutRuleIsAlwaysEligible) {
  group = engine.makeGroup({tip("ruled", &running), tip("free", nullptr)});
  EXPECT_EQ(currentId(), "free");
  observation = group->observeCurrentTip([this](const Tip& current) { announced.push_back(current.id); });
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"free"}));

  running.setValue(true);
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"free", "ruled"}));
}

TEST_F(TipEngineTest, AnEndedObservationOrGroupDropsItsQueuedAnnouncements) {
  struct Case {
    const char* name;
    bool dropGroup;
  };
  for (const Case& c : {Case{"observation reset", false}, Case{"group destroyed", true}}) {
    SCOPED_TRACE(c.name);
    running.setValue(false);
    announced.clear();
    makeObservedGroup({std::string("x-") + c.name});
    running.setValue(true);
    if (c.dropGroup) {
      group.reset();
    } else {
      observation.reset();
    }
    manual.runUntilIdle();
    EXPECT_TRUE(announced.empty());
    observation.reset();
    group.reset();
  }
  // A group destroyed leaves the engine: later changes reach only the live ones.
  running.setValue(false);
  makeObservedGroup({"live"});
  running.setValue(true);
  manual.runUntilIdle();
  EXPECT_EQ(announced, (Strings{"live"}));
}

TEST_F(TipEngineTest, AnObserverMayEndItsOwnObservationWhileHearingOfATip) {
  makeObservedGroup();
  Strings heard;
  observation = group->observeCurrentTip([&](const Tip& current) {
    heard.push_back(current.id);
    observation.reset();
  });
  running.setValue(true);
  manual.runUntilIdle();
  engine.invalidate("a", TipInvalidationReason::actionPerformed);
  manual.runUntilIdle();
  EXPECT_EQ(heard, (Strings{"a"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
