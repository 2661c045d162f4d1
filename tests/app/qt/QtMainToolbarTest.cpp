// The main window with the timeline toolbar under the offscreen platform, over the real search
// controller and Set manager on a SQLite file, on a manual main queue: the window's toolbar part is
// the toolbar, set up once, and the walkthrough's toolbar steps point at its controls.
#include "app/qt/QtMainToolbar.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "app/qt/QtMainWindow.h"
#include "app/qt/QtStandInPanes.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetManager.h"
#include "knowledge/SelectionModel.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SemanticSearchService.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/UIModeController.h"
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"
#include "ui/toolbar/ToolbarModelsWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class QtMainToolbarTest : public testing::Test, public testing_support::ToolbarModelsWorld {
 protected:
  QtMainToolbarTest()
      : ToolbarModelsWorld("INSERT INTO sets(id, name, created_at) VALUES('a', 'Alpha', 1);", std::nullopt) {
    onMain([&] {
      makeModes();
      QuorvelWalkthroughCoordinator::Options walkthrough;
      walkthrough.mainQueue = &main;
      walkthrough.clock = &clock;
      walkthrough.notificationCenter = &center;
      window = panes.makeWindow(
          std::move(walkthrough), [this](QToolBar& bar, SidebarPane& sidebar) -> MainWindowToolbar* {
            TimelineToolbarController::Collaborators c = collaborators();
            c.startFreshChatFromToolbar = [&sidebar](bool preserving) {
              return sidebar.startFreshChatFromToolbar(preserving);
            };
            toolbar = std::make_unique<QtMainToolbar>(bar, std::move(c));
            return toolbar.get();
          });
      window->parts().toolbar->setup();
    });
    manual.runUntilIdle();
  }
  ~QtMainToolbarTest() override {
    onMain([&] {
      window.reset();
      toolbar.reset();
    });
    manual.runUntilIdle();
  }
  QCoreApplication& application = testing_support::qtApplication();
  std::unique_ptr<QtMainToolbar> toolbar;
  testing_support::QtStandInPanes panes;
  std::unique_ptr<QtMainWindow> window;
};

TEST_F(QtMainToolbarTest, TheWindowsToolbarIsTheTimelineToolbarSetUpOnce) {
  ASSERT_NE(toolbar->view(), nullptr);
  EXPECT_EQ(window->parts().toolbar, toolbar.get());
  EXPECT_TRUE(toolbar->view()->controller().didSetup());
  EXPECT_EQ(toolbar->view()->setSwitcherButton()->text(), "Set: Alpha");
  EXPECT_EQ(&toolbar->view()->toolbar(), &window->toolbar());
}

TEST_F(QtMainToolbarTest, ToolbarStepsPointAtTheirControlsWithTheBottomEdge) {
  const std::optional<WalkthroughAnchor> sources =
      toolbar->walkthroughAnchor(QuorvelWalkthroughStep::sources);
  ASSERT_TRUE(sources);
  const auto* view = static_cast<const QtWidgetAnchorView*>(sources->view);
  EXPECT_EQ(view->widget(), toolbar->view()->sourcesButton());
  EXPECT_EQ(sources->edge, WalkthroughAnchorEdge::bottom);
  EXPECT_EQ(sources->rect.width, toolbar->view()->sourcesButton()->width());
  const std::optional<WalkthroughAnchor> field =
      toolbar->walkthroughAnchor(QuorvelWalkthroughStep::searchField);
  ASSERT_TRUE(field);
  EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(field->view)->widget(), toolbar->view()->searchField());
  EXPECT_NE(field->view, sources->view) << "each step keeps its own anchor";
  EXPECT_FALSE(toolbar->walkthroughAnchor(QuorvelWalkthroughStep::statusCost));
  EXPECT_FALSE(toolbar->walkthroughAnchor(QuorvelWalkthroughStep::sidebarSummary));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
