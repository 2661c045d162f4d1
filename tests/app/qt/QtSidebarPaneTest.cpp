// The main window's sidebar pane over the real sidebar widget: the window's calls reach the
// sidebar's controller, and the walkthrough's sidebar steps point at their segment of the tab
// control while every other step has no anchor.
#include "app/qt/QtSidebarPane.h"

#include <gtest/gtest.h>

#include <QTabBar>

#include "ui/qt/sidebar/SidebarWidgetWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class QtSidebarPaneTest : public ::testing::Test, public testing_support::SidebarWidgetWorld {
 protected:
  QtSidebarPaneTest() : pane(*widget) {}
  QtSidebarPane pane;
};

TEST_F(QtSidebarPaneTest, WindowCallsReachTheController) {
  onMain([&] { pane.applyTabSelection(SidebarTab::chat, false, false); });
  EXPECT_EQ(widget->controller().currentTab(), SidebarTab::chat);
  EXPECT_EQ(defaults.object(SidebarController::kPreferredTabKey), std::nullopt);
  onMain([&] { pane.applyTabSelection(SidebarTab::summary, true, true); });
  EXPECT_EQ(defaults.object(SidebarController::kPreferredTabKey), nlohmann::json("summary"));
  EXPECT_TRUE(pane.isTabEnabled(SidebarTab::summary));
  EXPECT_FALSE(pane.isTabEnabled(SidebarTab::original));
  EXPECT_FALSE(pane.isRegenerateSummaryEnabled()) << "no Summary pane model here";
  onMain([&] { pane.setInteractionEnabled(false); });
  EXPECT_FALSE(widget->controller().presentation().interactionEnabled);
  EXPECT_EQ(pane.viewWidth(), widget->width());
}

TEST_F(QtSidebarPaneTest, SidebarStepsPointAtTheirSegment) {
  widget->show();
  const std::optional<WalkthroughAnchor> chat = pane.walkthroughAnchor(QuorvelWalkthroughStep::sidebarChat);
  ASSERT_TRUE(chat.has_value());
  const QRect segment = widget->tabBar().tabRect(2);
  EXPECT_EQ(chat->rect, (FrameRect{segment.x(), 0, segment.width(), widget->tabBar().height()}));
  EXPECT_EQ(chat->edge, WalkthroughAnchorEdge::bottom);
  EXPECT_NE(chat->view, nullptr);
  EXPECT_EQ(pane.walkthroughAnchor(QuorvelWalkthroughStep::statusCost), std::nullopt);
  EXPECT_EQ(pane.walkthroughAnchor(QuorvelWalkthroughStep::chatWithAll), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
