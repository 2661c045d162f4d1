// The Quick Look manager without a window system: a scripted window records what it is told. The
// one-second clearing after a close runs on the manual clock.
#include "ui/preview/QuickLookWindowManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "support/MainQueueTestSupport.h"
#include "ui/ItemOpening.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Key = QuickLookWindowManager::Key;

// Only opened items are recorded; the address methods are there because the interface demands
// them.
class RecordingOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t itemId) override { opened.push_back(itemId); }
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
  std::vector<std::int64_t> opened;
};

// Writes to a log owned by the fixture, so the calls outlive the window and those of successive
// windows stay in one sequence.
class RecordingQuickLookWindow final : public QuickLookWindowControlling {
 public:
  explicit RecordingQuickLookWindow(std::vector<std::string>& calls) : calls_(calls) {}
  void show(std::int64_t itemId) override { calls_.push_back("show " + std::to_string(itemId)); }
  void update(std::int64_t itemId) override { calls_.push_back("update " + std::to_string(itemId)); }
  void hide() override { calls_.push_back("hide"); }

 private:
  std::vector<std::string>& calls_;
};

class QuickLookWindowManagerTest : public ::testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  QuickLookWindowManagerTest() {
    // The fixture holds the shared pointer and the test can drop it, which is how a show without
    // collaborators is played through. The factory counts its calls, so a test can tell a reused
    // window from a new one.
    environment = std::make_shared<QuickLookEnvironment>(
        QuickLookEnvironment{main, clock, center, opening, [this](QuickLookWindowManager&) {
                               ++windowsMade;
                               return std::make_unique<RecordingQuickLookWindow>(calls);
                             }});
    navigation = center.addObserver(std::string(quorvelQuickLookNavigate), {},
                                    [this](const platform::Notification& notice) {
                                      // Payloads of another type are ignored, so deltas holds only
                                      // the JSON that the manager posts for the arrow keys.
                                      if (const auto* info = notice.payloadAs<nlohmann::json>())
                                        deltas.push_back(*info);
                                    });
  }
  // Runs a step on the main queue and drains it, so whatever the step queued has happened before
  // the next check. Timed work still waits for the clock.
  void on(const std::function<void()>& fn) {
    onMain(fn);
    manual.runUntilIdle();
  }

  platform::NotificationCenter center;
  RecordingOpening opening;
  std::shared_ptr<QuickLookEnvironment> environment;
  std::vector<std::string> calls;
  std::vector<nlohmann::json> deltas;
  int windowsMade = 0;
  platform::NotificationCenter::Observation navigation;
  // Declared last and so destroyed first, while the log, the centre and the environment its window
  // uses still exist.
  QuickLookWindowManager manager;
};

TEST_F(QuickLookWindowManagerTest, ShowBeforeConfigureShowsNothing) {
  on([&] { manager.show(3); });
  EXPECT_FALSE(manager.isShowing());
  EXPECT_FALSE(manager.hasWindow());
  EXPECT_TRUE(calls.empty());
  // Nor once the collaborators are gone.
  on([&] { manager.configure(environment); });
  // Drops the fixture's own pointer. The show that follows does nothing, so the manager does not
  // keep the environment alive by itself.
  environment.reset();
  on([&] { manager.show(3); });
  EXPECT_FALSE(manager.isShowing());
  EXPECT_EQ(windowsMade, 0);
}

TEST_F(QuickLookWindowManagerTest, OneWindowFollowsTheSelectionOnlyWhileShowing) {
  on([&] { manager.configure(environment); });
  // Without a window on screen the selection is only remembered, and no window is made for it.
  on([&] { manager.updateItem(1); });
  EXPECT_EQ(manager.currentItemId(), 1);
  EXPECT_TRUE(calls.empty());
  on([&] { manager.show(2); });
  EXPECT_TRUE(manager.isShowing());
  on([&] { manager.updateItem(3); });
  on([&] { manager.close(); });
  on([&] { manager.updateItem(4); });
  on([&] { manager.show(5); });
  // Items 1 and 4 are missing because they arrived while nothing was showing. The window is
  // hidden, not destroyed, by close(), so item 5 appears in the same one.
  EXPECT_EQ(calls, (std::vector<std::string>{"show 2", "update 3", "hide", "show 5"}));
  EXPECT_EQ(windowsMade, 1);
}

// The program hands over new collaborators (or none, as it quits): the window made with the old
// ones goes, and the next show makes one with the new.
TEST_F(QuickLookWindowManagerTest, NewCollaboratorsDropTheWindowMadeWithTheOldOnes) {
  on([&] { manager.configure(environment); });
  on([&] { manager.show(2); });
  ASSERT_TRUE(manager.hasWindow());
  on([&] { manager.configure({}); });
  EXPECT_FALSE(manager.hasWindow());
  EXPECT_FALSE(manager.isShowing());
  // Unlike after close(), the item is cleared at once, without the one-second wait.
  EXPECT_EQ(manager.currentItemId(), std::nullopt);
  on([&] { manager.configure(environment); });
  on([&] { manager.show(3); });
  // The second window is made even though the same environment is handed over again.
  EXPECT_EQ(windowsMade, 2);
}

TEST_F(QuickLookWindowManagerTest, TheItemStaysOneSecondAfterClosing) {
  on([&] { manager.configure(environment); });
  on([&] { manager.show(7); });
  on([&] { manager.close(); });
  EXPECT_FALSE(manager.isShowing());
  // One millisecond short of the second, so the item must still be there; the next step completes
  // it.
  clock.advance(999ms);
  manual.runUntilIdle();
  EXPECT_EQ(manager.currentItemId(), 7);
  clock.advance(1ms);
  manual.runUntilIdle();
  EXPECT_EQ(manager.currentItemId(), std::nullopt);

  // A show within that second cancels the clearing; the window closing by itself clears again.
  on([&] { manager.show(8); });
  on([&] { manager.close(); });
  clock.advance(500ms);
  on([&] { manager.show(8); });
  // Well past the moment, 500 ms from here, at which the first close would have cleared the item.
  clock.advance(2s);
  manual.runUntilIdle();
  EXPECT_EQ(manager.currentItemId(), 8);
  EXPECT_TRUE(manager.isShowing());
  // Stands for the window closing without close() being called; the item is still cleared a second
  // later.
  on([&] { manager.windowWillClose(); });
  EXPECT_FALSE(manager.isShowing());
  clock.advance(1s);
  manual.runUntilIdle();
  EXPECT_EQ(manager.currentItemId(), std::nullopt);
}

TEST_F(QuickLookWindowManagerTest, KeysOpenNavigateAndClose) {
  on([&] { manager.configure(environment); });
  on([&] { manager.show(4); });
  bool taken = false;
  // Three presses of down fill deltas 0 to 2, so the single up is deltas[3].
  for (int i = 0; i < 3; ++i) on([&] { taken = manager.handleKeyDown(Key::down); });
  EXPECT_TRUE(taken);
  on([&] { manager.handleKeyDown(Key::up); });
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0], (nlohmann::json{{"delta", 1}}));
  EXPECT_EQ(deltas[3], (nlohmann::json{{"delta", -1}}));

  on([&] { taken = manager.handleKeyDown(Key::returnKey); });
  on([&] { manager.handleKeyDown(Key::enter); });
  EXPECT_TRUE(taken);
  // Still item 4 after four arrow keys: the manager only posts the step, and its item changes when
  // updateItem() or show() is called. Opening leaves the window on screen.
  EXPECT_EQ(opening.opened, (std::vector<std::int64_t>{4, 4}));
  EXPECT_TRUE(manager.isShowing());
  on([&] { taken = manager.handleKeyDown(Key::other); });
  // A key the manager does not use is reported as not taken.
  EXPECT_FALSE(taken);

  for (Key key : {Key::space, Key::escape}) {
    // Shown anew for each key, because the key before it closed the window.
    on([&] { manager.show(4); });
    on([&] { taken = manager.handleKeyDown(key); });
    EXPECT_TRUE(taken);
    EXPECT_FALSE(manager.isShowing());
  }
  // Return without an item is taken and opens nothing.
  clock.advance(1s);
  manual.runUntilIdle();
  on([&] { taken = manager.handleKeyDown(Key::returnKey); });
  EXPECT_TRUE(taken);
  EXPECT_EQ(opening.opened.size(), 2u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
