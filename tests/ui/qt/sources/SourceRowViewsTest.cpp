// The Sources pane's rows under the offscreen platform: what each shows and what its clicks call.
#include "ui/qt/sources/SourceRowViews.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/WheelNotch.h"
#include "ui/qt/settings/SettingsCardView.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The type is the part that varies. The name and namespace are the same whatever the type, so a
// "folder" row here also shows a Feedbin namespace; the tests rely on the row showing these texts
// as given.
SourceStore::SourceInfo sourceOf(std::string type) {
  SourceStore::SourceInfo source;
  source.type = std::move(type);
  source.displayName = "Starred";
  source.sourceNamespace = "feedbin:me@example.com";
  return source;
}

// A fixed moment and locale, so that nothing a row says about time depends on the clock or
// language of the machine running the test.
const SourceRowTimeContext kTime{std::chrono::system_clock::time_point(1'700'000'000s), "en_US"};

TEST(SourceRowViewsTest, ThePlainRowPassesItsClicksOn) {
  testing_support::qtApplication();
  std::vector<std::string> calls;
  SourceRowHandlers handlers;
  handlers.toggle = [&](bool on) { calls.push_back(on ? "on" : "off"); };
  handlers.remove = [&] { calls.emplace_back("remove"); };
  handlers.reauthorize = [&] { calls.emplace_back("reauthorize"); };
  // The two flags are whether the source is active and whether it is being removed. The first one
  // sets the toggle.
  SourceRowView row(sourceOf("folder"), true, false, handlers);
  EXPECT_EQ(row.nameLabel().text(), "Starred");
  EXPECT_EQ(row.namespaceLabel().text(), "feedbin:me@example.com");
  EXPECT_TRUE(row.toggle().isChecked());
  ASSERT_NE(row.reauthorizeButton(), nullptr);
  ASSERT_NE(row.removeButton(), nullptr);
  // The plain row has neither a popup nor a sync line and answers null for both, so callers must
  // check before using them.
  EXPECT_EQ(row.popup(), nullptr);
  EXPECT_EQ(row.lastSyncLabel(), nullptr);

  // The row starts checked, so the first click reports "off" and the second "on". The handler
  // receives the new state, not the old one.
  row.toggle().click();
  row.toggle().click();
  row.reauthorizeButton()->click();
  row.removeButton()->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"off", "on", "reauthorize", "remove"}));

  // Without a reauthorize handler there is no such button; Browser Clips have no Remove either.
  EXPECT_EQ(SourceRowView(sourceOf("obsidian"), true, false, {}).reauthorizeButton(), nullptr);
  SourceRowView clips(sourceOf("chrome"), true, false, {});
  EXPECT_EQ(clips.removeButton(), nullptr);
  clips.toggle().click();  // an unset callback does nothing
  EXPECT_EQ(row.noticeLabel(), nullptr);
  // The notice is the optional last argument. Without it the row makes no label at all, rather
  // than an empty one.
  SourceRowView missing(sourceOf("folder"), true, false, {}, std::string("Folder not found."));
  ASSERT_NE(missing.noticeLabel(), nullptr);
  EXPECT_EQ(missing.noticeLabel()->text(), "Folder not found.");
}

// A notice of two lines and more was cut at its top and bottom: the row kept the height of a row
// without one. In its card, at the widths the Settings window gives the pane, the row grows to hold
// every line.
TEST(SourceRowViewsTest, ANoticeOfSeveralLinesGrowsItsRowToHoldIt) {
  testing_support::qtApplication();
  const std::string notice =
      "This is not the folder that was added (is its drive not mounted?). Its items are kept until it "
      "is back.";
  // A fresh pane for each width, so that no height worked out for one width can carry over to the
  // next.
  for (const int width : {420, 560, 700}) {
    SCOPED_TRACE(width);
    QWidget pane;
    auto* layout = new QVBoxLayout(&pane);
    auto* row = new SourceRowView(sourceOf("folder"), true, false, {[](bool) {}, [] {}}, notice);
    // Wrapped in a card with the metrics for a row's minimum height and padding, because the row's
    // height is settled by the card and the layouts around it; a row tested alone would not show
    // whether they let it grow.
    layout->addWidget(new SettingsCardView({SettingsCardRow::withContent(
        row, SettingsCardMetrics::kRowMinHeight, SettingsCardMetrics::kRowVerticalPadding)}));
    // The stretch takes up the spare part of the pane's 400 pixels. Without it the layout could
    // hand that space to the card, and the notice might fit by accident.
    layout->addStretch(1);
    pane.resize(width, 400);
    pane.show();
    // Lets the pending layout work run, so that the sizes read below are the final ones.
    QCoreApplication::processEvents();
    QLabel* label = row->noticeLabel();
    ASSERT_NE(label, nullptr);
    // Guards the premise: if the notice fitted on one line at this width, the checks after it
    // would prove nothing.
    ASSERT_GT(label->heightForWidth(label->width()), label->fontMetrics().height()) << "two lines or more";
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    // Inside its row, the row inside its card.
    const QRect inRow(label->mapTo(row, QPoint(0, 0)), label->size());
    // A label can have its full height and still be cut off by its parent, so its rectangle is
    // mapped into the row's coordinates, and the row's into its parent's, to check that both lie
    // inside.
    EXPECT_TRUE(row->rect().contains(inRow)) << inRow.y() << "+" << inRow.height() << " in " << row->height();
    QWidget* card = row->parentWidget();
    const QRect rowInCard(row->mapTo(card, QPoint(0, 0)), row->size());
    EXPECT_TRUE(card->rect().contains(rowInCard));
  }
}

TEST(SourceRowViewsTest, ALongNamespaceGivesWayBeforeTheName) {
  testing_support::qtApplication();
  SourceStore::SourceInfo source = sourceOf("feedbin");
  // 300 letters are far wider than the 420 pixels given to the row, so something in it has to
  // shrink.
  source.sourceNamespace = std::string(300, 'n');
  FeedbinSourceRowView row(source, FeedbinSourceConfig{}, true, false, kTime, {});
  row.resize(420, row.sizeHint().height());
  row.show();
  QCoreApplication::processEvents();
  // The name keeps the full width it asks for and the namespace gets less than it asks for. Were
  // the shortage shared between them, the first of these checks would fail.
  EXPECT_EQ(row.nameLabel().width(), row.nameLabel().sizeHint().width());
  EXPECT_LT(row.namespaceLabel().width(), row.namespaceLabel().sizeHint().width());
  EXPECT_EQ(row.namespaceLabel().text().size(), 300) << "the text itself stays whole";
}

TEST(SourceRowViewsTest, TheFeedbinRowReportsTheChosenIntervalAndRefresh) {
  testing_support::qtApplication();
  FeedbinSourceConfig config;
  config.refreshInterval = FeedbinRefreshInterval::manual;
  std::vector<FeedbinRefreshInterval> intervals;
  int refreshes = 0;
  SourceRowHandlers handlers;
  handlers.interval = [&](FeedbinRefreshInterval interval) { intervals.push_back(interval); };
  handlers.refresh = [&] { ++refreshes; };
  FeedbinSourceRowView row(sourceOf("feedbin"), config, true, false, kTime, handlers);
  ASSERT_NE(row.popup(), nullptr);
  // The configured interval selects the entry: manual is index 3, the last of the four.
  EXPECT_EQ(row.popup()->currentIndex(), 3);
  EXPECT_EQ(row.popup()->currentText(), "Manual (no auto refresh)");
  // The config holds no time of a last sync, which is worded as "never" instead of being formatted
  // as a date.
  EXPECT_EQ(row.lastSyncLabel()->text(), "Last sync: never");
  ASSERT_NE(row.refreshButton(), nullptr);
  row.refreshButton()->click();
  EXPECT_EQ(refreshes, 1);

  // The wheel over the unfocused popup chooses nothing.
  testing_support::wheelNotch(*row.popup(), 120);
  // 120 is one notch in Qt's wheel units. A plain QComboBox would step to its neighbour, so
  // scrolling the pane with the pointer over a row could change its interval unnoticed.
  EXPECT_EQ(row.popup()->currentIndex(), 3);
  EXPECT_TRUE(intervals.empty());

  // Moving the index from code does not emit activated, so the signal is sent by hand as a user's
  // choice would send it. Index 0 is "Every 15 minutes".
  row.popup()->setCurrentIndex(0);
  Q_EMIT row.popup()->activated(0);
  // A popup left without a selection reads back as hourly.
  row.popup()->setCurrentIndex(-1);
  Q_EMIT row.popup()->activated(-1);
  // Exactly two entries: the changes of index were not reported by themselves, just the two
  // activations.
  EXPECT_EQ(intervals, (std::vector<FeedbinRefreshInterval>{FeedbinRefreshInterval::fifteenMinutes,
                                                            FeedbinRefreshInterval::hourly}));

  FeedbinSourceRowView inactive(sourceOf("feedbin"), config, false, false, kTime, {});
  // Turning a source off blocks refreshing it, but its interval can still be chosen.
  EXPECT_FALSE(inactive.refreshButton()->isEnabled());
  EXPECT_TRUE(inactive.popup()->isEnabled());
}

// How the last sync failed shows under the row's controls, as plain text whatever the service's
// words hold; a row whose last sync went through has no such line.
TEST(SourceRowViewsTest, TheFeedbinRowShowsHowItsLastSyncFailedAsPlainText) {
  testing_support::qtApplication();
  FeedbinSourceConfig config;
  EXPECT_EQ(FeedbinSourceRowView(sourceOf("feedbin"), config, true, false, kTime, {}).noticeLabel(), nullptr);
  // The tags are there to tell plain text from rich: a label left to detect the format itself
  // would draw 500 in bold and hide them.
  config.lastSyncError = "Feedbin sync failed: Feedbin returned <b>500</b> for the request.";
  FeedbinSourceRowView row(sourceOf("feedbin"), config, true, false, kTime, {});
  ASSERT_NE(row.noticeLabel(), nullptr);
  EXPECT_EQ(row.noticeLabel()->text(), "Feedbin sync failed: Feedbin returned <b>500</b> for the request.");
  // Checked apart from the text, because text() returns the string as it was set, tags included,
  // whichever way the label draws it.
  EXPECT_EQ(row.noticeLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(row.noticeLabel()->wordWrap());
}

TEST(SourceRowViewsTest, TheMailRowWhileRemovingIsDisabledThroughout) {
  testing_support::qtApplication();
  MailSourceConfig config;
  config.dateRange = MailDateRange::fromNow;
  std::vector<MailDateRange> ranges;
  SourceRowHandlers handlers;
  handlers.dateRange = [&](MailDateRange range) { ranges.push_back(range); };
  // Active and being removed at once: removal wins, so the toggle, the popup and the button are
  // disabled even though the source is on.
  MailSourceRowView removing(sourceOf("mail"), config, true, true, kTime, handlers);
  EXPECT_EQ(removing.removeButton()->text(), QString::fromUtf8("Removing\u2026"));
  EXPECT_FALSE(removing.removeButton()->isEnabled());
  EXPECT_FALSE(removing.toggle().isEnabled());
  EXPECT_FALSE(removing.popup()->isEnabled());
  EXPECT_EQ(removing.refreshButton(), nullptr);
  // A disabled popup still shows the configured range.
  EXPECT_EQ(removing.popup()->currentText(), "From now on");

  MailSourceRowView row(sourceOf("mail"), config, true, false, kTime, handlers);
  // The fallback differs from the Feedbin row's: with nothing selected, a Mail row reports the
  // range that covers all emails.
  row.popup()->setCurrentIndex(-1);
  Q_EMIT row.popup()->activated(-1);
  EXPECT_EQ(ranges, std::vector<MailDateRange>{MailDateRange::all});
}

}  // namespace
}  // namespace quorvel
