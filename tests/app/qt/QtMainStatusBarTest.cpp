// The status bar as the window's controllers see it: the walkthrough's anchors at its views, with
// the top edge, and its invalidation, over the status bar's test world.
#include "app/qt/QtMainStatusBar.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "ui/status/StatusBarWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Builds a status bar inside a shown host widget and checks which of its views a walkthrough step
// points at, and that it stops following notices once invalidated. Work is done in onMain() and
// its follow-ups are drained with manual.runUntilIdle(), so a check made after that sees the
// settled state.
class QtMainStatusBarTest : public testing::Test, public testing_support::StatusBarWorld {
 protected:
  QtMainStatusBarTest() {
    onMain([&] { bar = std::make_unique<QtMainStatusBar>(statusCollaborators(), &host); });
    manual.runUntilIdle();
    host.resize(1400, 44);
    bar->view()->resize(1400, 44);
    host.show();
  }
  ~QtMainStatusBarTest() override {
    // Runs before the members and the base world are destroyed, so work queued by deleting the
    // view is drained while they all still exist.
    onMain([&] { delete bar->view(); });
    manual.runUntilIdle();
  }

  // Declared ahead of host because members are initialised in this order and a QWidget needs the
  // application first.
  QCoreApplication& application = testing_support::qtApplication();
  QWidget host;
  std::unique_ptr<QtMainStatusBar> bar;
};

TEST_F(QtMainStatusBarTest, StatusStepsPointAtTheirViewsFromAbove) {
  const std::optional<WalkthroughAnchor> openRouter =
      bar->walkthroughAnchor(QuorvelWalkthroughStep::statusOpenRouter);
  ASSERT_TRUE(openRouter.has_value());
  EXPECT_EQ(openRouter->edge, WalkthroughAnchorEdge::top);
  EXPECT_EQ(openRouter->rect.width, 22);
  EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(openRouter->view)->widget(),
            bar->view()->openRouterIndicator());
  // The retry button is hidden and the gate empty: both fall back to the processing label.
  for (QuorvelWalkthroughStep step :
       {QuorvelWalkthroughStep::statusRetry, QuorvelWalkthroughStep::statusPipelineInfo,
        QuorvelWalkthroughStep::statusCost}) {
    const std::optional<WalkthroughAnchor> anchor = bar->walkthroughAnchor(step);
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(anchor->view)->widget(), bar->view()->processingLabel());
  }
  // Steps that belong to other parts of the window get no anchor here, not the processing label as
  // a fallback.
  EXPECT_EQ(bar->walkthroughAnchor(QuorvelWalkthroughStep::sources), std::nullopt);
  EXPECT_EQ(bar->walkthroughAnchor(QuorvelWalkthroughStep::sidebarChat), std::nullopt);

  // With a reason posted the gate label has something to show, so statusPipelineInfo, which fell
  // back to the processing label above, now points at the gate label itself.
  onMain([&] { center.post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused"}}); });
  manual.runUntilIdle();
  const std::optional<WalkthroughAnchor> gate =
      bar->walkthroughAnchor(QuorvelWalkthroughStep::statusPipelineInfo);
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(gate->view)->widget(), bar->view()->gateLabel());
}

TEST_F(QtMainStatusBarTest, InvalidateStopsTheNotices) {
  onMain([&] { bar->invalidate(); });
  // The same notice that brings up the gate label in the test above; the queue is drained before
  // the check, so a late delivery would be seen.
  onMain([&] { center.post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused"}}); });
  manual.runUntilIdle();
  EXPECT_TRUE(bar->view()->gateLabel()->isHidden());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
