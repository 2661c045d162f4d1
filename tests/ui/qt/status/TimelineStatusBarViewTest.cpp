// The status bar's widgets under the offscreen platform over the model's test world: sizes and
// names, texts that do not fit shortened at their end, labels that show outside text as written,
// the indicators' drawing and tooltips, icons without an icon theme, the retry menu and the
// buttons' clicks.
#include "ui/qt/status/TimelineStatusBarView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "database/ItemNotifications.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/status/StatusBarWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Builds the real status bar over a test world and checks what a user would see: texts, sizes,
// painted pixels, tooltips and menus. A test first sets the world's state, then calls make(),
// which creates the bar on the main thread and lets its first update finish; later changes arrive
// through post(). Clicks and menu items are checked by the records the world keeps, such as
// alerts.shown, opened and walkthroughs. The fixture owns the bar and deletes it while the world
// is still alive.
class TimelineStatusBarViewTest : public testing::Test, public testing_support::StatusBarWorld {
 protected:
  // The body runs before the world base is destroyed, so the bar never outlives what it observes.
  // The final drain lets work still queued run while that world exists. If a test built no bar,
  // deleting null does nothing.
  ~TimelineStatusBarViewTest() override {
    onMain([&] { delete view; });
    manual.runUntilIdle();
  }

  // Call it once per test and after the world is set up: it stores a new bar in view without
  // deleting an earlier one. The width of 1400 gives every text room; a test of narrow bars
  // resizes afterwards.
  TimelineStatusBarView& make() {
    onMain([&] { view = new TimelineStatusBarView(statusCollaborators()); });
    manual.runUntilIdle();
    view->resize(1400, TimelineStatusBarView::kHeight);
    view->show();
    return *view;
  }
  // Posts on the main thread and drains the loop, so the bar has already reacted when this
  // returns. The payload may stay empty for notices that only say that something changed.
  void post(std::string_view name, std::any payload = {}) {
    onMain([&] { center.post(name, payload); });
    manual.runUntilIdle();
  }
  // The colour at a point of the indicator as drawn.
  static QColor pixel(QWidget& widget, int x, int y) {
    // A format with alpha, cleared to transparent, lets a test tell an unpainted point (alpha 0)
    // from one painted in any colour. Passing empty render flags also leaves out child widgets.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Without the window background: only what the widget paints.
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image.pixelColor(x, y);
  }
  // Separators become "---", so a single comparison covers titles, order and grouping.
  static std::vector<std::string> titles(const QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions())
      out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return out;
  }

  // Declared before noTheme because members are initialised in this order: the application exists
  // before the icon theme is replaced.
  QCoreApplication& application = testing_support::qtApplication();
  // As a desktop without an icon theme shows the bar.
  testing_support::EmptyIconTheme noTheme;
  // Owned by the fixture and deleted in its destructor.
  TimelineStatusBarView* view = nullptr;
};

TEST_F(TimelineStatusBarViewTest, LayoutSizesNamesAndFirstTexts) {
  make();
  EXPECT_EQ(view->height(), 44);
  EXPECT_EQ(view->openRouterIndicator()->size(), QSize(22, 22));
  EXPECT_EQ(view->webAccessIndicator()->size(), QSize(22, 22));
  EXPECT_EQ(view->walkthroughButton()->size(), QSize(44, 44));
  EXPECT_EQ(view->openRouterIndicator()->accessibleName(), "OpenRouter status");
  EXPECT_EQ(view->webAccessIndicator()->accessibleName(), "Web Server");
  EXPECT_EQ(view->feedbackButton()->objectName(), "ui.status.feedback");
  EXPECT_EQ(view->feedbackButton()->accessibleName(), "Feedback");
  EXPECT_EQ(view->feedbackButton()->text(), "Feedback");
  EXPECT_EQ(view->walkthroughButton()->accessibleName(), "Walkthrough");
  EXPECT_EQ(view->retryButton()->text(), "Retry\u2026");
  EXPECT_EQ(view->totalsLabel()->text(), "Total items: 0");
  EXPECT_EQ(view->processingLabel()->text(), "Processing: OCR 0, embeds 0, summaries 0, titles 0, tags 0");
  // isHidden() tells whether the widget itself was hidden, whatever the state of its parents.
  EXPECT_TRUE(view->gateLabel()->isHidden());
  EXPECT_TRUE(view->retryButton()->isHidden());
  // Empty because no key hint is set; the test of shortened texts sets one and finds text here.
  EXPECT_EQ(view->costLabel()->text(), "");
  // Left to right.
  EXPECT_LT(view->openRouterIndicator()->x(), view->webAccessIndicator()->x());
  EXPECT_LT(view->webAccessIndicator()->x(), view->totalsLabel()->x());
  EXPECT_LT(view->totalsLabel()->x(), view->processingLabel()->x());
  EXPECT_LT(view->processingLabel()->x(), view->walkthroughButton()->x());
  EXPECT_LT(view->walkthroughButton()->x(), view->feedbackButton()->x());
}

// A feedback form at an address that does not exist in this build is not offered.
TEST_F(TimelineStatusBarViewTest, WithoutAFeedbackFormThereIsNoFeedbackButton) {
  onMain([&] {
    TimelineStatusController::Collaborators collaborators = statusCollaborators();
    // Has to be changed before the bar is built, which is why this test does not use make().
    collaborators.offersFeedback = false;
    view = new TimelineStatusBarView(std::move(collaborators));
  });
  manual.runUntilIdle();
  view->resize(1400, TimelineStatusBarView::kHeight);
  view->show();
  // The button still exists and can be asked for; it is only hidden, and the walkthrough button
  // beside it stays.
  EXPECT_TRUE(view->feedbackButton()->isHidden());
  EXPECT_FALSE(view->walkthroughButton()->isHidden());
}

TEST_F(TimelineStatusBarViewTest, TextsThatDoNotFitEndInAnEllipsisWithTheWholeTextInTheirTooltip) {
  // Without the hint the cost label would be empty and have nothing to shorten.
  setKeyHint(true);
  make();
  for (QLabel* label : {view->processingLabel(), view->costLabel()}) {
    // The accessors return plain QLabel pointers; only ElidedLabel knows the shortened text, while
    // text() stays whole.
    const auto* elided = dynamic_cast<ElidedLabel*>(label);
    ASSERT_NE(elided, nullptr) << label->objectName().toStdString();
    ASSERT_FALSE(label->text().isEmpty());
    EXPECT_EQ(elided->shownText(), label->text()) << "whole while the bar has room";
    // The tooltip is rich text, so the label's text is escaped to appear literally.
    EXPECT_EQ(label->toolTip(), "<qt>" + label->text().toHtmlEscaped() + "</qt>");
  }

  // Down from 1400, which is too narrow for both long texts.
  view->resize(560, TimelineStatusBarView::kHeight);
  for (QLabel* label : {view->processingLabel(), view->costLabel()}) {
    const QString shown = dynamic_cast<ElidedLabel*>(label)->shownText();
    const std::string name = label->objectName().toStdString();
    EXPECT_LT(shown.size(), label->text().size()) << name;
    // Fatal on a mismatch, because the next check removes the last character on the assumption
    // that it is the ellipsis. "Processing: OCR 0" with an ellipsis, for example, must leave a
    // true beginning of the full text.
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << name << ": " << shown.toStdString();
    EXPECT_TRUE(label->text().startsWith(shown.chopped(1))) << name << ": " << shown.toStdString();
    // Measured in the label's own font: the shortened text, ellipsis included, has to fit the
    // width the label was given.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width()) << name;
  }
  // The count keeps its whole text, and the buttons at the right their room.
  EXPECT_EQ(dynamic_cast<ElidedLabel*>(view->totalsLabel())->shownText(), "Total items: 0");
  // Equal to the size hint, so the button was not squeezed to make room for the labels.
  EXPECT_EQ(view->feedbackButton()->width(), view->feedbackButton()->sizeHint().width());
  EXPECT_LE(view->feedbackButton()->geometry().right(), 560);
  EXPECT_EQ(view->walkthroughButton()->size(), QSize(44, 44));
}

TEST_F(TimelineStatusBarViewTest, NoButtonIsDrawnEmptyWithoutAnIconTheme) {
  make();
  // Compared with an empty list instead of a count, so a failure prints the entries found.
  EXPECT_EQ(testing_support::undrawnIconButtons(*view), std::vector<std::string>{});
  // The icon depends on the state, so checking only the first one would leave two states untested.
  for (const WebAccessIndicatorState state :
       {WebAccessIndicatorState::inactive, WebAccessIndicatorState::limited,
        WebAccessIndicatorState::remote}) {
    view->webAccessIndicator()->setIndicator(state, "Web Server");
    EXPECT_TRUE(testing_support::drawsPixels(view->webAccessIndicator()->icon())) << static_cast<int>(state);
  }
}

// The bar hands the indicator its state at every change of any text; the web server's use changes
// them many times a minute. The icon is one per state, whatever the number of calls.
TEST_F(TimelineStatusBarViewTest, TheWebServerIconIsMadeOncePerStateAndSetOnlyWhenTheStateChanges) {
  make();
  WebAccessStatusIndicatorButton& indicator = *view->webAccessIndicator();
  // Holds the cache key of the icon first seen in each state, against which later calls are
  // compared.
  std::map<WebAccessIndicatorState, qint64> firstKeys;
  const std::vector<WebAccessIndicatorState> states = {
      WebAccessIndicatorState::limited, WebAccessIndicatorState::remote, WebAccessIndicatorState::inactive};
  // Three rounds of three states with 20 calls each make 180 calls. The rounds matter: a state is
  // left and entered again, and must then get back its earlier icon.
  for (int round = 0; round < 3; ++round) {
    for (const WebAccessIndicatorState state : states) {
      for (int call = 0; call < 20; ++call) {
        // The text alternates between 0 and 1, so every call brings a new tooltip while the state
        // stays the same. The last call is number 19, which leaves "Web Server 1".
        indicator.setIndicator(state, "Web Server " + std::to_string(call % 2));
        const qint64 key = indicator.icon().cacheKey();
        // emplace() stores a key only the first time a state appears and afterwards returns the
        // stored entry, so an icon made anew, with a new key, fails the comparison.
        const auto [kept, fresh] = firstKeys.emplace(state, key);
        EXPECT_EQ(kept->second, key) << "state " << static_cast<int>(state) << ", round " << round;
      }
      // The tooltip still follows every call.
      EXPECT_EQ(indicator.toolTip(), "<qt>Web Server 1</qt>");
    }
  }
  EXPECT_EQ(firstKeys.size(), 3u);
  // Rules out one icon shared by all states, which would pass the checks above.
  EXPECT_NE(firstKeys[WebAccessIndicatorState::limited], firstKeys[WebAccessIndicatorState::remote]);

  // The bar's own updates, one per notice, leave the icon as it is while the state stays.
  const qint64 before = indicator.icon().cacheKey();
  // The loop ended on the inactive state; ten health notices must not give the button another
  // icon.
  for (int i = 0; i < 10; ++i) post(quorvelOpenRouterHealthChanged);
  EXPECT_EQ(indicator.icon().cacheKey(), before);
}

TEST_F(TimelineStatusBarViewTest, OutsideTextShowsAsWritten) {
  setKeyHint(true);
  // Set before make(), so the bar finds the issue in its very first reading.
  snapshot.issue = OpenRouterHealthIssue{OpenRouterHealthIssueKind::other(), "<b>boom</b>", std::nullopt, {}};
  make();
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Paused"}, {"detail", "<b>x</b>"}});
  EXPECT_FALSE(view->gateLabel()->isHidden());
  EXPECT_EQ(view->gateLabel()->text(), "Paused: <b>x</b>");
  // Plain text format keeps the label from guessing that the outside text is rich text and
  // formatting it.
  EXPECT_EQ(view->gateLabel()->textFormat(), Qt::PlainText);
  // A tooltip has no such setting and is written as rich text, so here the angle brackets must be
  // escaped instead.
  EXPECT_EQ(view->openRouterIndicator()->toolTip(), "<qt>OpenRouter error: &lt;b&gt;boom&lt;/b&gt;</qt>");
}

TEST_F(TimelineStatusBarViewTest, TheDotIsFilledByTheStateAndTheRetryDotOnlyWhenIdle) {
  make();
  // No key hint: red.
  const QColor red = pixel(*view->openRouterIndicator(), 11, 11);
  // Limits instead of an exact colour, so the shade may change a little while red stays clearly
  // red.
  EXPECT_GT(red.red(), 200);
  EXPECT_LT(red.green(), 60);
  EXPECT_EQ(pixel(*view->openRouterIndicator(), 17, 5).alpha(), 0) << "no small dot";

  // Changing the world alone does not reach the bar; the health notice that follows makes it read
  // the hint.
  setKeyHint(true);
  post(quorvelOpenRouterHealthChanged);
  post(quorvelPipelineGateReasonChanged, nlohmann::json{{"reason", "Running"}, {"retryPending", true}});
  EXPECT_EQ(view->openRouterIndicator()->healthState().state, OpenRouterIndicatorState::Case::idle);
  // Alpha 0 in the middle means that nothing is painted there, not that it is painted in the
  // background colour.
  EXPECT_EQ(pixel(*view->openRouterIndicator(), 11, 11).alpha(), 0) << "idle: outline only";
  EXPECT_GT(pixel(*view->openRouterIndicator(), 17, 5).alpha(), 0) << "the retry-pending dot";
  EXPECT_EQ(view->openRouterIndicator()->toolTip(), "<qt>OpenRouter: idle \u2022 Retry pending</qt>");

  // The pending retry is not withdrawn, so it is the active state that makes the small dot
  // disappear.
  snapshot.inFlightRequests = 1;
  post(quorvelOpenRouterHealthChanged);
  const QColor green = pixel(*view->openRouterIndicator(), 11, 11);
  EXPECT_GT(green.green(), 120);
  EXPECT_LT(green.red(), 60);
  EXPECT_EQ(pixel(*view->openRouterIndicator(), 17, 5).alpha(), 0) << "active: no small dot";
}

TEST_F(TimelineStatusBarViewTest, RetryMenuPopsUpFromTheCountsAndItsItemsAct) {
  // Added before make(), so the first counts already include them: these four become "Retry OCR (4
  // failed)" and the fifth item "Retry tags (1 failed)".
  for (int id = 1; id <= 4; ++id) addItem(id, 0, /*mark=*/-1, /*kind=*/1);
  addItem(5, 6, /*mark=*/6, 1);
  make();
  EXPECT_FALSE(view->retryButton()->isHidden());
  EXPECT_TRUE(view->retryButton()->isEnabled());
  // Made without a parent, so no other object deletes the menu and the test has to own it.
  std::unique_ptr<QMenu> menu(view->makeRetryMenu(nullptr));
  ASSERT_NE(menu, nullptr);
  // Only stages with failures get entries; embeds, summaries and titles are absent. The retry
  // items come first, then the matching items that show the failures.
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Retry OCR (4 failed)", "Retry tags (1 failed)", "---",
                                                     "Show failed OCR", "Show failed tags"}));
  // The last entry, "Show failed tags", only fills in the search query.
  run([&] { menu->actions().back()->trigger(); });
  EXPECT_EQ(search->draftQuery().get().text, "failed:tags");
  // The first entry, "Retry OCR", asks for confirmation through an alert.
  run([&] { menu->actions().front()->trigger(); });
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Retry OCR items for active sources?");
}

TEST_F(TimelineStatusBarViewTest, ButtonsReportTheirClicks) {
  // Both the stored settings and the running status are set before the bar is built, so its first
  // state is already the limited one.
  web.stored = {true, false};
  web.current = {WebAccessServerStatus::State::running, {}, std::nullopt};
  make();
  EXPECT_EQ(view->webAccessIndicator()->indicatorState(), WebAccessIndicatorState::limited);
  EXPECT_EQ(view->webAccessIndicator()->toolTip(), "<qt>Web Server running on local network only</qt>");
  std::vector<std::string> notices;
  // Registered after make(), so notices posted while the bar was being built are not in the list.
  auto observation =
      center.addObserver("", [&](const platform::Notification& notice) { notices.push_back(notice.name); });
  run([&] {
    view->feedbackButton()->click();
    view->webAccessIndicator()->click();
    view->walkthroughButton()->click();
  });
  // The second word names the place the click came from.
  EXPECT_EQ(opened, (std::vector<std::string>{"feedback_form timeline_status_feedback"}));
  EXPECT_EQ(walkthroughs, (std::vector<std::string>{"timeline_status"}));
  // In the order of the clicks. The feedback click posts no notice, while the walkthrough click is
  // both recorded by the world and announced.
  EXPECT_EQ(notices, (std::vector<std::string>{"quorvelShowWebAccessTab", "quorvelStartWalkthrough"}));
  EXPECT_EQ(view->walkthroughWidget(13), view->openRouterIndicator());
  EXPECT_EQ(view->walkthroughWidget(15), view->processingLabel());
  // A step without a widget in this bar gives null, so a caller has to expect that.
  EXPECT_EQ(view->walkthroughWidget(9), nullptr);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
