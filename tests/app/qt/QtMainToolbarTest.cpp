// The main window with the timeline toolbar under the offscreen platform, over the real search
// controller and Set manager on a SQLite file, on a manual main queue: the window's toolbar part is
// the toolbar, set up once, the walkthrough's toolbar steps point at its controls, and at the
// default window sizes (of a large screen and, compact, of a small one) every item shows in order,
// none behind the overflow button.
#include "app/qt/QtMainToolbar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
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
#include "database/sources/SetNotifications.h"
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
      walkthrough.tipEngine = &tips;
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
  TipEngine tips{&main};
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

  // Narrower than even the compact toolbar: the chat group goes behind the overflow button, and its
  // steps point there while the steps of the items in the toolbar stay on their controls.
  window->show();
  window->resize(700, 600);
  QCoreApplication::processEvents();
  ASSERT_FALSE(toolbar->view()->chatButton()->isVisible());
  const auto* overflow = window->toolbar().findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
  ASSERT_NE(overflow, nullptr);
  ASSERT_TRUE(overflow->isVisible());
  for (const QuorvelWalkthroughStep step :
       {QuorvelWalkthroughStep::chatWithKnowledgeBase, QuorvelWalkthroughStep::chatWithSelection,
        QuorvelWalkthroughStep::chatWithAll}) {
    const std::optional<WalkthroughAnchor> hidden = toolbar->walkthroughAnchor(step);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(hidden->view)->widget(), overflow);
    EXPECT_TRUE(hidden->view->isShownInWindow());
    EXPECT_EQ(hidden->rect.width, overflow->width());
  }
  const std::optional<WalkthroughAnchor> shown = toolbar->walkthroughAnchor(QuorvelWalkthroughStep::sources);
  ASSERT_TRUE(shown);
  EXPECT_EQ(static_cast<const QtWidgetAnchorView*>(shown->view)->widget(), toolbar->view()->sourcesButton());
}

// The toolbar's items, left to right, each shown in the toolbar itself rather than behind the
// overflow button.
void expectEveryItemShownInOrder(QToolBar& bar) {
  int previousRight = -1;
  for (QAction* action : bar.actions()) {
    QWidget* item = bar.widgetForAction(action);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isVisible()) << item->objectName().toStdString() << " is behind the overflow button";
    EXPECT_GE(item->x(), previousRight) << item->objectName().toStdString() << " keeps its place";
    previousRight = item->geometry().right();
  }
  const auto* overflow = bar.findChild<QWidget*>(QStringLiteral("qt_toolbar_ext_button"));
  EXPECT_TRUE(overflow == nullptr || !overflow->isVisible()) << "the overflow button shows";
  EXPECT_LE(previousRight, bar.width());
}

TEST_F(QtMainToolbarTest, AtTheDefaultWindowSizeEveryGroupShowsAndTheSearchFieldTakesTheRoomLeft) {
  // The default frame on a 1440 × 900 screen.
  window->resize(1152, 720);
  window->show();
  QCoreApplication::processEvents();
  QToolBar& bar = window->toolbar();
  {
    SCOPED_TRACE("1152");
    expectEveryItemShownInOrder(bar);
  }
  TimelineSearchFieldWidget* field = toolbar->view()->searchField();
  EXPECT_TRUE(field->isVisible());
  EXPECT_GE(field->width(), TimelineSearchFieldWidget::kMinimumWidth);
  EXPECT_LT(field->width(), TimelineSearchFieldController::kFieldWidth);

  // A long Set name is shortened rather than pushing the chat buttons out.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE sets SET name = 'Research notes from the whole of the last three years' WHERE id = 'a'",
        "test");
  });
  onMain([&] { center.post(quorvelDataSetsChanged); });
  manual.runUntilIdle();
  QCoreApplication::processEvents();
  const QString title = toolbar->view()->setSwitcherButton()->text();
  EXPECT_TRUE(title.startsWith("Set: Research")) << title.toStdString();
  EXPECT_TRUE(title.endsWith(QChar(0x2026))) << title.toStdString();
  {
    SCOPED_TRACE("long Set name");
    expectEveryItemShownInOrder(bar);
  }

  // With room to spare the field is as wide as it is meant to be.
  window->resize(1440, 720);
  QCoreApplication::processEvents();
  expectEveryItemShownInOrder(bar);
  EXPECT_EQ(field->width(), TimelineSearchFieldController::kFieldWidth);
  EXPECT_FALSE(toolbar->view()->isCompact());
}

TEST_F(QtMainToolbarTest, TheDefaultWindowOfASmallScreenShowsTheSearchFieldAndTheChatGroupInACompactToolbar) {
  TimelineToolbarView& view = *toolbar->view();
  window->show();
  // The default frame on a 1152 × 720 screen, on a 1440 × 900 one, and back.
  for (const QSize size : {QSize(922, 600), QSize(1152, 720), QSize(922, 600)}) {
    SCOPED_TRACE(std::to_string(size.width()));
    window->resize(size);
    QCoreApplication::processEvents();
    expectEveryItemShownInOrder(window->toolbar());
    EXPECT_TRUE(view.searchField()->isVisible());
    EXPECT_GE(view.searchField()->width(), TimelineSearchFieldWidget::kCompactMinimumWidth);
    const bool compact = size.width() < 1152;
    EXPECT_EQ(view.isCompact(), compact);
    for (QToolButton* button :
         {view.chatSelectedButton(), view.chatButton(), view.chatKnowledgeBaseButton()}) {
      EXPECT_TRUE(button->isVisible());
      EXPECT_EQ(button->toolButtonStyle(), compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
      EXPECT_FALSE(button->text().isEmpty()) << "the name stays for tool tips and screen readers";
    }
  }
}

// The walkthrough's cards shown now, by their titles.
std::vector<std::string> shownCardTitles() {
  std::vector<std::string> titles;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() != "quorvel.walkthrough.window" || !widget->isVisible()) continue;
    titles.push_back(widget->findChild<QLabel*>("quorvel.walkthrough.title")->text().toStdString());
  }
  return titles;
}

TEST_F(QtMainToolbarTest,
       AtTheDefaultWindowSizeOfASmallScreenTheExcerptRunsToItsEndAndTheTourShowsItsFirstCard) {
  window->resize(922, 600);
  window->show();
  QCoreApplication::processEvents();
  int excerptEnds = 0;
  const platform::NotificationCenter::Observation observation =
      center.addObserver(std::string(quorvelOnboardingWalkthroughExcerptFinished),
                         [&](const platform::Notification&) { ++excerptEnds; });

  run([&] { window->walkthrough().start(WalkthroughMode::onboardingExcerpt); });
  std::vector<std::string> seen;
  for (std::size_t card = 0; card < onboardingExcerptSteps().size() && excerptEnds == 0; ++card) {
    const std::vector<std::string> shown = shownCardTitles();
    ASSERT_EQ(shown.size(), 1u) << "after " << seen.size() << " cards the excerpt shows none";
    seen.push_back(shown.front());
    run([&] { clock.advance(QuorvelWalkthroughCoordinator::kAutoAdvanceDelay); });
  }
  // This window has no content controller: its sidebar's steps are passed over.
  std::vector<std::string> expected;
  for (const QuorvelWalkthroughStep step : onboardingExcerptSteps()) {
    if (step != QuorvelWalkthroughStep::sidebarSummary && step != QuorvelWalkthroughStep::sidebarChat)
      expected.emplace_back(walkthroughTitle(step));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(excerptEnds, 1) << "the onboarding comes back";
  EXPECT_FALSE(window->walkthrough().isRunning());

  // The full tour's first step is the chat group's Knowledge Base button.
  run([&] { window->walkthrough().start(WalkthroughMode::manual); });
  EXPECT_EQ(shownCardTitles(), std::vector<std::string>{"Chat with Knowledge Base"});
  run([&] { window->walkthrough().stop(); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
