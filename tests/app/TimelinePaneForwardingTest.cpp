// The main window's timeline pane forwarded to the timeline's controller: the menu's item commands
// reach the controller only while the table takes input, the menus' questions are the table
// coordinator's and the Quick Look window's, and once the controller is gone the pane answers as
// a pane without a table.
#include "app/window/TimelinePaneForwarding.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "search/SearchNamespaceScoping.h"
#include "support/MainQueueTestSupport.h"
#include "support/RecordingTimelineSurface.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/UIModeController.h"
#include "ui/timeline/TimelineSurface.h"

namespace quorvel {
namespace {

using Ids = std::vector<std::int64_t>;

// Keeps the ids of the two item commands instead of carrying them out, so a test can tell whether
// a command got through the pane and with which ids. Everything else, loadView included, is the
// real controller's.
class RecordingCommands final : public TimelineViewController {
 public:
  using TimelineViewController::TimelineViewController;
  std::vector<Ids> deletes;
  std::vector<Ids> exports;
  // The body runs only once the coroutine is spawned or awaited, so a call alone records nothing.
  // The ids come by value because the coroutine may start after the caller's own list is gone.
  asio::awaitable<void> confirmDelete(Ids ids) override {
    deletes.push_back(ids);
    co_return;
  }
  void exportMarkdownFromContextMenu(const Ids& ids) override { exports.push_back(ids); }
};

using Surface = testing_support::RecordingTimelineSurface;

struct Ready final : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

struct NoScoping final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class TimelinePaneForwardingTest : public ::testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  TimelinePaneForwardingTest() {
    sources->hydrated = false;
    TimelineViewController::Collaborators c;
    c.mainQueue = &main;
    c.notificationCenter = &parts.center;
    c.defaults = &parts.defaults;
    c.sourcesCoordinator = sources.get();
    c.selectionModel = &selection;
    c.uiModeController = &modes;
    c.quickLook = &parts.quickLook;
    // The collaborators passed in are ignored: the table coordinator comes from the fixture's
    // parts, which must therefore outlive the controller.
    c.makeCoordinator = [this](const TimelineViewController::Collaborators&) {
      return parts.makeCoordinator(nullptr);
    };
    controller = std::make_shared<RecordingCommands>(std::move(c));
    onMain([&] { controller->loadView(surface); });
  }
  // The controller goes first and the queue is drained after it, while the surface, the modes and
  // the parts that queued work may still use exist. Members are destroyed only after this body.
  ~TimelinePaneForwardingTest() override {
    controller.reset();
    manual.runUntilIdle();
  }

  // Spawns the command on the main queue's executor and drains the manual one, so what the command
  // recorded can be checked on return.
  void run(asio::awaitable<void> command) {
    platform::coSpawn(main.executor(), std::move(command));
    manual.runUntilIdle();
  }

  // The order of these members matters: parts needs the folder's path, selection needs the
  // defaults in parts, and modes needs selection, scoping, ready and the center in parts.
  testing_support::TempDir folder;
  testing_support::TimelineCoordinatorParts parts{manual, main, clock, folder.path(), false};
  std::shared_ptr<testing_support::FakeSourcesCoordinator> sources =
      std::make_shared<testing_support::FakeSourcesCoordinator>();
  SelectionModel selection{&parts.defaults};
  NoScoping scoping;
  Ready ready;
  UIModeController modes{selection, scoping, &ready, UIModeController::Options{&parts.center, &main}};
  Surface surface;
  std::shared_ptr<RecordingCommands> controller;
};

TEST_F(TimelinePaneForwardingTest, ItemCommandsReachTheControllerOnlyWhileTheTableTakesInput) {
  TimelinePaneForwarding forwarding(controller);
  onMain([&] { forwarding.setInteractionEnabled(false); });
  EXPECT_FALSE(surface.enabled);
  EXPECT_FALSE(forwarding.isInteractionEnabled());
  run(forwarding.confirmDelete({1}));
  onMain([&] { forwarding.exportMarkdownFromContextMenu({2}); });
  EXPECT_TRUE(controller->deletes.empty());
  EXPECT_TRUE(controller->exports.empty());

  onMain([&] { forwarding.setInteractionEnabled(true); });
  // The same ids as in the refused calls. A single entry in each list afterwards, {1} and {2},
  // shows that refused commands were dropped and not kept until the table took input again.
  run(forwarding.confirmDelete({1}));
  onMain([&] { forwarding.exportMarkdownFromContextMenu({2}); });
  EXPECT_EQ(controller->deletes, std::vector<Ids>{{1}});
  EXPECT_EQ(controller->exports, std::vector<Ids>{{2}});
}

TEST_F(TimelinePaneForwardingTest, TheMenusQuestionsAreTheCoordinatorsAndTheQuickLookWindows) {
  TimelinePaneForwarding forwarding(controller);
  EXPECT_EQ(forwarding.shouldStarSelectedItems(), std::nullopt) << "no item row is selected";
  EXPECT_EQ(forwarding.filterFullSummaryItemIdsForOnlineMode({3, 4}), (Ids{3, 4}));
  EXPECT_FALSE(forwarding.isQuickLookShowing());
  // Changed after the pane was made and asked once, so the second answer must be read afresh at
  // each question.
  parts.quickLook.showing = true;
  EXPECT_TRUE(forwarding.isQuickLookShowing());
}

TEST_F(TimelinePaneForwardingTest, WithoutItsControllerThePaneHasNoTable) {
  TimelinePaneForwarding forwarding(controller);
  // Ends the controller only if the pane holds no owning reference to it.
  controller.reset();
  manual.runUntilIdle();
  EXPECT_FALSE(forwarding.isInteractionEnabled());
  EXPECT_FALSE(forwarding.isTableFocused());
  EXPECT_FALSE(forwarding.isQuickLookShowing());
  EXPECT_EQ(forwarding.shouldStarSelectedItems(), std::nullopt);
  // No value, unlike the list {3, 4} that comes back unchanged while the controller lives.
  EXPECT_EQ(forwarding.filterFullSummaryItemIdsForOnlineMode({3}), std::nullopt);
  // Nothing is left to compare here: the commands must simply return, and the coroutine below must
  // finish, without a controller.
  onMain([&] {
    forwarding.setInteractionEnabled(false);
    forwarding.toggleStarForSelected();
  });
  run(forwarding.confirmDelete({1}));
}

}  // namespace
}  // namespace quorvel
