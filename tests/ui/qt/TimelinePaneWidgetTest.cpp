// The timeline pane under the offscreen platform: end to end with the program's coordinator and
// snapshot builder over a real database file and a scripted source coordinator that reports
// hydration late (the loading overlay, the first snapshot and its notice, the star, Quick Look and
// arrow keys through the pane's table), the placement of the floating views, and the start-up
// progress card.
#include "ui/qt/timeline/TimelinePaneWidget.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/SelectionModel.h"
#include "search/SearchNamespaceScoping.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/UIModeController.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/timeline/ProgressOverlayView.h"
#include "ui/qt/timeline/TimelineSourceLauncherEmptyStateView.h"
#include "ui/qt/timeline/TimelineTableView.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/TimelineLibraryTest.h"
#include "ui/timeline/TimelinePaneLayout.h"
#include "ui/timeline/TimelineTestSupport.h"
#include "ui/timeline/TimelineViewController.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::berlinCache;
using testing_support::berlinTime;

// Records what the item commands of later parts would receive.
class StarRecordingController final : public TimelineViewController {
 public:
  using TimelineViewController::TimelineViewController;
  std::vector<std::pair<std::vector<std::int64_t>, bool>> stars;
  void toggleStar(const std::vector<std::int64_t>& ids, bool target) override {
    stars.emplace_back(ids, target);
  }
};

// Reports ready at every call, so no test here depends on help documents having been imported.
struct ReadyHelpDocs final : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

// Drops whatever it is given. UIModeController takes a scoping object by reference, and no test
// here looks at the namespaces it would set.
struct NoScoping final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class TimelinePaneWidgetTest : public testing_support::TimelineLibraryTest {
 protected:
  // Both items fall on the same day and in the same daypart, an hour apart. They therefore share
  // one day header and one daypart header, and item 2, the later one, comes above item 1. The
  // application is created in the body, which is early enough because no member builds a widget
  // before makePane().
  TimelinePaneWidgetTest() {
    testing_support::qtApplication();
    insertItem(1, "First", berlinTime(2025y / 3 / 14, 9h));
    insertItem(2, "Second", berlinTime(2025y / 3 / 14, 10h));
    sources->namespaces = {kNotes};
    sources->setId = "set-1";
    // Left false so that makePane() ends with an empty table. A test that wants rows sets the flag
    // and reports the namespaces itself.
    sources->hydrated = false;
    // Registered before a pane exists, so a notice sent while makePane() runs would be counted as
    // well.
    observation = parts.center.addObserver(std::string(quorvelTimelineFirstSnapshotRendered),
                                           [this](const platform::Notification&) { ++firstSnapshotNotices; });
  }
  ~TimelinePaneWidgetTest() override {
    // The pane goes first, while the controller, the coordinator parts and the queues are still
    // alive. The queue is then drained, so that work left over from the teardown runs before the
    // members it may refer to are destroyed.
    pane.reset();
    world.manual.runUntilIdle();
  }

  // Callers capture locals by reference and use the results on the next line, so fn must have
  // finished by the time this returns.
  void onMain(const std::function<void()>& fn) {
    testing_support::runOnMainQueue(world.main, world.manual, fn);
  }

  // Wires a controller to the fixture's collaborators, builds the pane on the main queue and lets
  // all queued work finish. Every pane starts at 1000 by 600, and the positions the tests expect
  // are worked out from that size.
  void makePane() {
    TimelineViewController::Collaborators c;
    c.mainQueue = &world.main;
    c.notificationCenter = &parts.center;
    c.defaults = &parts.defaults;
    c.sourcesCoordinator = sources.get();
    c.selectionModel = &selection;
    c.uiModeController = &modes;
    c.quickLook = &parts.quickLook;
    // Captures the fixture and not the local c, which is moved away below, so the factory stays
    // usable after makePane() returns. Its builder reads the same database the constructor filled
    // and uses the Berlin calendar the item times were made with.
    c.makeCoordinator = [this](const TimelineViewController::Collaborators&) {
      return parts.makeCoordinator(
          std::make_shared<TimelineDataBuilder>(db.db(), db.defaults(), berlinCache(), parts.automation),
          &berlinCache());
    };
    controller = std::make_shared<StarRecordingController>(std::move(c));
    onMain([&] { pane = std::make_unique<TimelinePaneWidget>(controller); });
    pane->resize(1000, 600);
    pane->show();
    world.manual.runUntilIdle();
  }
  TimelineTableView& table() { return pane->tableView(); }
  // Sends a real key press to the table, so a test covers the way from Qt's event handling to the
  // controller and not just the controller's methods.
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    onMain([&] { QTest::keyClick(&table(), static_cast<Qt::Key>(key), modifiers); });
  }

  // Declaration order matters from here on: parts takes the folder's path, selection takes the
  // defaults inside parts, and modes takes selection, scoping and helpDocs. A member moved above
  // one it uses would be built from an object that doesn't exist yet.
  testing_support::TempDir folder;
  testing_support::TimelineCoordinatorParts parts{world.manual, world.main, world.clock, folder.path(),
                                                  false};
  std::shared_ptr<testing_support::FakeSourcesCoordinator> sources =
      std::make_shared<testing_support::FakeSourcesCoordinator>();
  SelectionModel selection{&parts.defaults};
  NoScoping scoping;
  ReadyHelpDocs helpDocs;
  UIModeController modes{selection, scoping, &helpDocs,
                         UIModeController::Options{&parts.center, &world.main}};
  // Holds plain pointers to the members above, so it is declared after them and this reference to
  // it is released before they go.
  std::shared_ptr<StarRecordingController> controller;
  std::unique_ptr<TimelinePaneWidget> pane;
  platform::NotificationCenter::Observation observation;
  int firstSnapshotNotices = 0;
};

// Follows one pane from waiting for its sources to reacting to keys. The rows it ends up with are
// 0 for the day, 1 for the daypart, 2 for item 2 and 3 for item 1.
TEST_F(TimelinePaneWidgetTest, LoadsOnceHydratedAndTheTableKeysReachTheControllerAndQuickLook) {
  makePane();
  EXPECT_EQ(table().numberOfRows(), 0) << "nothing is built before the sources are hydrated";
  EXPECT_FALSE(pane->loadingOverlay().isHidden());
  EXPECT_TRUE(pane->progressOverlay().isHidden());

  // The flag is set before the report, so that code reading it in answer to the report already
  // finds the sources hydrated.
  sources->hydrated = true;
  onMain([&] { sources->reportActiveNamespaces(); });
  world.manual.runUntilIdle();
  // Day, daypart, items 2 and 1.
  ASSERT_EQ(table().numberOfRows(), 4);
  EXPECT_TRUE(controller->hasRenderedInitialTimelineSnapshot());
  EXPECT_EQ(firstSnapshotNotices, 1);
  EXPECT_TRUE(pane->loadingOverlay().isHidden()) << "the first snapshot is on screen";

  // The argument is a row and the expected value an item id. Both are 2 only because two header
  // rows stand above the newest item.
  onMain([&] { table().selectRowIndexes({2}, false); });
  EXPECT_EQ(selection.selection(), TimelineSelection::item(2));
  // The recording override doesn't call the base class, so the item's star in the database stays
  // as it was and only the request is checked.
  key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(controller->stars, (std::vector<std::pair<std::vector<std::int64_t>, bool>>{{{2}, true}}));

  key(Qt::Key_Space);
  EXPECT_TRUE(parts.quickLook.showing);
  EXPECT_EQ(parts.quickLook.shownItems, std::vector<std::int64_t>{2});
  key(Qt::Key_Down);
  ASSERT_FALSE(parts.quickLook.updatedItems.empty());
  // The number of updates is left open, but there must be at least one and each must name item 1,
  // in row 3. An update that still named item 2 would fail here.
  for (std::int64_t updated : parts.quickLook.updatedItems) EXPECT_EQ(updated, 1) << "the item below";
  key(Qt::Key_Space);
  EXPECT_FALSE(parts.quickLook.showing);

  // The same report a second time may build another snapshot, but the notice belongs to the first
  // one only.
  onMain([&] { sources->reportActiveNamespaces(); });
  world.manual.runUntilIdle();
  EXPECT_EQ(firstSnapshotNotices, 1) << "later snapshots announce nothing";
}

TEST_F(TimelinePaneWidgetTest, FloatingViewsSitWhereTheLayoutSays) {
  makePane();
  // The table starts 44 below the top and fills the rest: 600 - 44 = 556. The progress overlay
  // keeps 12 on both sides: 1000 - 2 * 12 = 976.
  EXPECT_EQ(table().geometry(), QRect(0, 44, 1000, 556));
  EXPECT_EQ(pane->chatEmptyLabel().geometry().top(), 52);
  EXPECT_EQ(pane->progressOverlay().geometry().left(), 12);
  EXPECT_EQ(pane->progressOverlay().geometry().width(), 976);

  // No button: the pill is centred over the pane.
  const QRect pillAlone = pane->statusHeaderPill().geometry();
  EXPECT_EQ(pillAlone.top(), 8);
  // QRect::center() works with whole pixels and an inclusive right edge, so a centred pill can
  // come out one pixel beside 500.
  EXPECT_NEAR(pillAlone.center().x(), 500, 1);

  onMain([&] {
    pane->setModeButtonHidden(TimelineModeButton::chatExit, false);
    pane->setModeButtonHidden(TimelineModeButton::clearSelection, false);
  });
  const QRect row = pane->buttonRow().geometry();
  EXPECT_EQ(row.top(), 8);
  // Computed from left and width because QRect::right() is the last pixel inside the rectangle,
  // one less than the edge meant here.
  EXPECT_EQ(1000 - (row.left() + row.width()), 24);
  EXPECT_LE(pane->statusHeaderPill().geometry().right(), row.left() - 8);

  // Collected in the order of the loop, so the expected list fixes both which buttons are
  // prominent and what they say. modeButton() also returns buttons that are hidden, so they
  // needn't be shown for this.
  std::vector<std::string> prominent;
  for (TimelineModeButton button :
       {TimelineModeButton::chatExport, TimelineModeButton::clearSelection, TimelineModeButton::chatExit,
        TimelineModeButton::searchExport, TimelineModeButton::summaryExit, TimelineModeButton::helpExit}) {
    QPushButton* found = pane->modeButton(button);
    ASSERT_NE(found, nullptr);
    if (found->property(TimelinePaneWidget::kButtonStyleProperty).toString() == "prominent")
      prominent.push_back(found->text().toStdString());
  }
  EXPECT_EQ(prominent, (std::vector<std::string>{"Clear Selection", "Exit Chat View", "Back to my sources"}));
}

TEST_F(TimelinePaneWidgetTest, SurfaceCallsReachTheViewsAndTheEmptyStateSitsBelowTheOverlays) {
  makePane();
  EXPECT_EQ(pane->loadingOverlayLabel().text(), "Preparing timeline\u2026");
  // No counts without a database: the header starts at zero.
  EXPECT_FALSE(pane->statusHeaderPill().isHidden());
  EXPECT_EQ(pane->statusHeaderLabel().text(), "0 of 0 Sources \u00B7 0 items");
  EXPECT_EQ(pane->chatEmptyLabel().text(), "No retrieved items for this prompt.");

  onMain([&] {
    pane->setLoadingOverlayText("Adding source\u2026");
    pane->setStatusHeader("2 of 3 Sources \u00B7 0 items", false);
    // The 43% is part of the title the caller passes. The fraction 0.426 travels separately, and
    // the title must arrive unchanged.
    pane->updateProgressOverlay("Reconciling sources\u2026 (43% \u00B7 Mail)", std::nullopt, 0.426);
    pane->setModeButtonHidden(TimelineModeButton::chatExport, false);
    pane->setModeButtonEnabled(TimelineModeButton::chatExport, false);
  });
  EXPECT_EQ(pane->loadingOverlayLabel().text(), "Adding source\u2026");
  EXPECT_FALSE(pane->statusHeaderPill().isHidden());
  EXPECT_EQ(pane->statusHeaderLabel().text(), "2 of 3 Sources \u00B7 0 items");
  EXPECT_EQ(pane->progressOverlay().titleLabel().text(), "Reconciling sources\u2026 (43% \u00B7 Mail)");
  // Hidden and enabled are separate states: the button is shown here and still can't be clicked.
  EXPECT_FALSE(pane->isModeButtonHidden(TimelineModeButton::chatExport));
  EXPECT_FALSE(pane->modeButton(TimelineModeButton::chatExport)->isEnabled());
  EXPECT_TRUE(pane->isModeButtonHidden(TimelineModeButton::helpExit));

  // Attached: centred, at most 860 wide and 16 from the edges, above the table, below the overlays.
  TimelineSourceLauncherEmptyStateView& empty = pane->sourceLauncherEmptyState();
  EXPECT_FALSE(pane->isSourceLauncherEmptyStateAttached());
  onMain([&] { pane->attachSourceLauncherEmptyState(); });
  EXPECT_TRUE(pane->isSourceLauncherEmptyStateAttached());
  // At 1000 wide the margins leave 1000 - 2 * 16 = 968, so the limit of 860 decides. After the
  // resize to 600 they leave 568, which is below the limit, and the view then starts right at the
  // margin of 16.
  EXPECT_EQ(empty.geometry().width(), 860);
  EXPECT_NEAR(empty.geometry().center().x(), 500, 1);
  // Qt keeps sibling widgets in children() in stacking order with the topmost last, so comparing
  // positions in this list tells which view covers which. The list is a reference and shows the
  // order after attaching.
  const QObjectList& children = pane->children();
  const auto index = [&](const QObject* child) { return children.indexOf(const_cast<QObject*>(child)); };
  EXPECT_GT(index(&empty), index(&pane->tableView()));
  EXPECT_LT(index(&empty), index(&pane->loadingOverlay()));
  EXPECT_LT(index(&empty), index(&pane->progressOverlay()));
  pane->resize(600, 600);
  EXPECT_EQ(empty.geometry().width(), 568);
  EXPECT_EQ(empty.geometry().left(), 16);
  onMain([&] { pane->detachSourceLauncherEmptyState(); });
  EXPECT_FALSE(pane->isSourceLauncherEmptyStateAttached());

  // The controller's handlers reach the tiles and the button.
  std::vector<SourceLaunchAction> chosen;
  int demos = 0;
  // The handlers write to locals of this test, so the clicks have to come before the body ends.
  onMain([&] {
    pane->setSourceLauncherEmptyStateHandlers([&](SourceLaunchAction action) { chosen.push_back(action); },
                                              [&] { ++demos; });
  });
  // The empty state was detached above, but the pane still owns the view, and its buttons answer
  // click() without being on screen.
  empty.sourceLauncherView().tileButtons()[0]->click();
  empty.openDemoSetButton().click();
  EXPECT_EQ(chosen, std::vector<SourceLaunchAction>{SourceLaunchAction::folder});
  EXPECT_EQ(demos, 1);
}

// Beside the Chat View buttons in a narrow pane the header is cut at its tail with "…", never in its
// middle, and the whole text is its tooltip; with room again it shows whole and needs none.
TEST_F(TimelinePaneWidgetTest, TheStatusHeaderIsCutAtItsTailWithAnEllipsisAndItsTooltipHoldsItAll) {
  makePane();
  const std::string text = "12 of 12 Sources \u00B7 Chat View \u00B7 1'234 items";
  onMain([&] {
    pane->setStatusHeader(text, false);
    for (const TimelineModeButton button : {TimelineModeButton::chatExport, TimelineModeButton::chatExit})
      pane->setModeButtonHidden(button, false);
  });
  ElidedLabel& label = pane->statusHeaderLabel();
  const QString whole = QString::fromStdString(text);
  onMain([&] { pane->resize(1000, 600); });
  EXPECT_EQ(label.shownText(), whole);
  EXPECT_EQ(label.shownToolTip(), QString());

  onMain([&] { pane->resize(420, 600); });
  const QString shown = label.shownText();
  // Stops the test if nothing was cut, since the checks on the shortened text would then say
  // nothing.
  ASSERT_NE(shown, whole);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Without its last character, the ellipsis, the shown text must be the beginning of the whole
  // one. A text cut in the middle would end in other characters and fail.
  EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(label.shownToolTip(), plainTextToolTip(whole));
  // text() keeps the full string while shownText() is what fits. That is why the label can show
  // everything again once the pane is wide.
  EXPECT_EQ(label.text(), whole);
  // The pill stays clear of the buttons and of the left edge.
  const QRect pill = pane->statusHeaderPill().geometry();
  EXPECT_GE(pill.left(), 16);
  // The button's own position is relative to the row it sits in, so it is mapped into the pane
  // before it is compared with the pill.
  EXPECT_LE(pill.right(),
            pane->modeButton(TimelineModeButton::chatExport)->mapTo(pane.get(), QPoint(0, 0)).x());

  onMain([&] { pane->resize(1000, 600); });
  EXPECT_EQ(label.shownText(), whole);
}

// For review by eye, not a check: with QUORVEL_REVIEW_PNG_DIR set, writes timeline-pane-narrow.png
// there: the pane as narrow as a 922 wide window leaves it beside the sidebar, the Chat View header
// cut with "…" beside its buttons and the empty state's tiles in rows.
TEST_F(TimelinePaneWidgetTest, WritesAReviewImageWhenAsked) {
  const QString folder = qEnvironmentVariable("QUORVEL_REVIEW_PNG_DIR");
  // Skips before a pane is built. A variable set to an empty value counts as not set.
  if (folder.isEmpty()) GTEST_SKIP() << "QUORVEL_REVIEW_PNG_DIR is not set";
  makePane();
  onMain([&] {
    pane->setStatusHeader("3 of 3 Sources \u00B7 Chat View \u00B7 12 items", false);
    for (const TimelineModeButton button : {TimelineModeButton::chatExport, TimelineModeButton::chatExit})
      pane->setModeButtonHidden(button, false);
    // The sources are never hydrated in this test, so the loading overlay would stay up and cover
    // the tiles.
    pane->setLoadingOverlayHidden(true);
    pane->attachSourceLauncherEmptyState();
    pane->resize(300, 600);
  });
  world.manual.runUntilIdle();
  // save() returns false when the file can't be written, for instance because the folder doesn't
  // exist.
  EXPECT_TRUE(pane->grab().save(folder + "/timeline-pane-narrow.png"));
}

TEST(TimelinePaneLayoutTest, PillGivesWayToTheButtonsAndKeepsItsMargins) {
  using L = TimelinePaneLayout;
  // The expected placement is the pill's left edge and width, for a pill that would like to be 200
  // wide.
  struct Case {
    double paneWidth;
    double buttonsWidth;
    L::PillPlacement expected;
  };
  // The row ends 24 before the pane's right edge and the pill stops 8 before the row. With 1000
  // and 400 the row starts at 576, so the pill ends at 568 and starts at 368. With 500 and 400 the
  // row starts at 76, so the pill runs from 16 to 68 and shrinks to 52. With 200 and 400 there is
  // no room, and the width stops at 0 instead of turning negative.
  for (const Case& c : {Case{1000, 0, {400, 200}}, Case{1000, 400, {368, 200}}, Case{500, 400, {16, 52}},
                        Case{200, 400, {16, 0}}}) {
    EXPECT_EQ(L::placeStatusHeaderPill(c.paneWidth, 200, L::buttonRowLeft(c.paneWidth, c.buttonsWidth)),
              c.expected)
        << c.paneWidth << " wide with buttons " << c.buttonsWidth;
  }
}

TEST(ProgressOverlayViewTest, DetailAndBarFollowTheUpdate) {
  testing_support::qtApplication();
  ProgressOverlayView overlay;
  int closes = 0;
  overlay.onClose = [&] { ++closes; };
  overlay.update("Reconciling", std::string("notes"), 0.4);
  EXPECT_EQ(overlay.titleLabel().text(), "Reconciling");
  EXPECT_FALSE(overlay.detailLabel().isHidden());
  EXPECT_EQ(overlay.progressBar().maximum(), 100);
  EXPECT_EQ(overlay.progressBar().value(), 40);

  // An empty detail hides its label instead of leaving a blank line, and a fraction above 1 is
  // held at a full bar: 1.7 gives 100, not 170.
  overlay.update("Loading helper", std::string(), 1.7);
  EXPECT_TRUE(overlay.detailLabel().isHidden());
  EXPECT_EQ(overlay.progressBar().value(), 100);

  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator. NaN needs its own
  // care, because every ordered comparison with it is false and a plain clamp would let it
  // through.
  for (std::optional<double> unknown : {std::optional<double>(), std::optional<double>(std::nan(""))}) {
    overlay.update("Waiting", std::nullopt, unknown);
    EXPECT_EQ(overlay.progressBar().maximum(), 0) << "indeterminate";
  }

  overlay.closeButton().click();
  EXPECT_EQ(closes, 1);
  overlay.setDismissHidden(true);
  EXPECT_TRUE(overlay.closeButton().isHidden());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
