// History mode: a new observer hears the current state at once, later changes are reported once
// each, observers are held weakly and register once.
#include "search/HistoryMode.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class Recorder : public HistoryModeObserver {
 public:
  void historyMode(HistoryMode& mode, bool didActivate) override {
    states.push_back(didActivate);
    if (onCall) onCall(mode, didActivate);
  }
  std::vector<bool> states;
  std::function<void(HistoryMode&, bool)> onCall;
};

TEST(HistoryMode, ANewObserverHearsTheCurrentStateOnceAndThenEveryChange) {
  HistoryMode mode;
  auto early = std::make_shared<Recorder>();
  mode.addObserver(early);
  EXPECT_EQ(early->states, std::vector<bool>{false});

  mode.setActive(true);
  auto late = std::make_shared<Recorder>();
  mode.addObserver(late);
  mode.addObserver(late);  // already registered: not told again
  EXPECT_EQ(late->states, std::vector<bool>{true});

  mode.setActive(true);  // unchanged: nobody is told
  mode.setActive(false);

  EXPECT_FALSE(mode.isActive());
  EXPECT_EQ(early->states, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(late->states, (std::vector<bool>{true, false}));
}

TEST(HistoryMode, AReleasedObserverIsNotCalled) {
  HistoryMode mode;
  auto kept = std::make_shared<Recorder>();
  auto released = std::make_shared<Recorder>();
  mode.addObserver(kept);
  mode.addObserver(released);
  const std::weak_ptr<Recorder> watch = released;
  released.reset();

  EXPECT_TRUE(watch.expired()) << "the mode keeps no observer alive";
  mode.setActive(true);
  EXPECT_EQ(kept->states, (std::vector<bool>{false, true}));
}

TEST(HistoryMode, AnObserverThatSwitchesBackLeavesTheOthersWithTheStateThatHolds) {
  HistoryMode mode;
  auto refuser = std::make_shared<Recorder>();
  auto follower = std::make_shared<Recorder>();
  refuser->onCall = [](HistoryMode& m, bool active) {
    if (active) m.setActive(false);
  };
  mode.addObserver(refuser);
  mode.addObserver(follower);

  mode.setActive(true);

  EXPECT_FALSE(mode.isActive());
  EXPECT_EQ(refuser->states, (std::vector<bool>{false, true, false}));
  // The last thing every observer heard is the state the mode is in.
  ASSERT_FALSE(follower->states.empty());
  EXPECT_EQ(follower->states.back(), mode.isActive());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
