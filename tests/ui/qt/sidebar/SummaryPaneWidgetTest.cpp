// The Summary pane's widgets under the offscreen platform: what each presentation shows, the page's
// settings, the button row's clicks and the copy menu under the Copy button. The model runs on a
// manual main queue over a real database file with fakes for the services it asks.
#include "ui/qt/sidebar/SummaryPaneWidget.h"

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/MainQueueTestSupport.h"
#include "support/SummaryPaneFakes.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Display = SummaryPaneModel::DisplayContext;
using Date = std::chrono::system_clock::time_point;

// Stands in where the Markdown view needs an opener: both open calls do nothing, and no address
// counts as openable.
class QuietOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

// Answers a lookup of an item id with nothing, whatever name is asked for. The coroutine finishes
// without suspending, so a lookup adds no wait of its own.
class NoLookups final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

// Whole days from the clock's epoch, so day 1 is day 20001 after it. The same number gives an
// equal Date, which lets the loaders find a day's entry in the maps by exact key.
Date widgetDay(int day) { return Date{} + std::chrono::hours(24 * (20000 + day)); }

// The queue world is a base class, so its main queue, manual executor and clock exist before any
// member below is initialised with them and outlive those members.
class SummaryPaneWidgetTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // databaseOptions() runs while the object is still under construction. That works because it
  // touches nothing but the base class's queue, executor and clock. The Qt application has to
  // exist before the first widget is made.
  SummaryPaneWidgetTest() : db(databaseOptions()) {
    testing_support::qtApplication();
    onMain([&] {
      SummaryPaneModel::Loaders loaders;
      // The fake captures this and reads the maps when a load runs, so a test fills pages and
      // delays before it calls showDay().
      loaders.loadDaySummary =
          [this](Date date, bool, std::vector<std::string>,
                 std::optional<SummaryPaneModel::FilterContext>) -> asio::awaitable<std::optional<Display>> {
        // count() is asked first because operator[] on a map would insert an entry for a day
        // without a delay.
        const std::chrono::seconds delay = delays.count(date) ? delays[date] : 0s;
        // Without a delay the load never waits on the clock, so draining the queue is enough to
        // finish it. With one, it stays suspended until the test advances the clock.
        if (delay > 0s) co_await clock.sleep(delay);
        // A day that has no entry in pages loads as nothing at all, which is not the same as an
        // empty page.
        co_return pages.count(date) ? std::optional<Display>(pages[date]) : std::nullopt;
      };
      // Items ignore the maps: whatever the id, the load takes one second of the test clock and
      // yields the same page. The overlay test depends on that wait.
      loaders.loadItemSummary = [this](std::int64_t, bool) -> asio::awaitable<std::optional<Display>> {
        auto waiting = platform::awaitOn(main.executor(), clock.sleep(main.executor(), 1s));
        co_await std::move(waiting);
        co_return Display{"Item page", "", true, false};
      };
      // The selection model handed over is an empty weak pointer, so the tests report a selection
      // by calling update() on the model themselves.
      auto model = std::make_unique<SummaryPaneModel>(
          std::weak_ptr<SelectionModel>(),
          SummaryPaneModel::Services{db.db(), summaries, orchestrator, pasteboard, center, main, clock,
                                     manual.executor()},
          std::move(loaders));
      pane = std::make_unique<SummaryPaneWidget>(std::move(model), services);
      pane->resize(360, 480);
      pane->show();
    });
    // Runs whatever the construction left on the queue, so that a test body starts from a settled
    // pane.
    manual.runUntilIdle();
  }
  // The pane is taken down on the main queue and the queue drained while the members it refers to
  // are still alive. Leaving it to the unique_ptr would destroy it outside the main queue.
  ~SummaryPaneWidgetTest() override {
    onMain([&] { pane.reset(); });
    manual.runUntilIdle();
  }

  // The database shares the fixture's main queue, executor and clock, so its work moves on when
  // the test drives them and not on threads of its own.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }
  // Draining after the update means that an undelayed page is already shown on return. A day with
  // a delay comes back with its load still pending.
  void showDay(int day, std::vector<std::string> sources = {"a"}) {
    onMain([&] {
      pane->model().update(TimelineSelection::day(widgetDay(day)), std::move(sources), std::nullopt,
                           SelectionModelTrigger::userAction);
    });
    manual.runUntilIdle();
  }
  // Sends a real mouse press and release, so the button's own enabled state and signals take part,
  // then drains what the click started.
  void click(QAbstractButton& button) {
    onMain([&] { QTest::mouseClick(&button, Qt::LeftButton); });
    manual.runUntilIdle();
  }

  // As a desktop without an icon theme shows the pane.
  testing_support::EmptyIconTheme noTheme;
  // From here on the order of declaration matters: a member is built from those above it (folder,
  // defaults, logger, then the scroll state) and is destroyed before them.
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  ScrollStateController scrollState{{&main, &center, &clock, &logger}};
  QuietOpening opening;
  NoLookups lookups;
  MarkdownView::Services services{center, opening, lookups, scrollState, main, clock};
  testing_support::TestDatabase db;
  testing_support::SummaryPaneSummaries summaries;
  testing_support::SummaryPaneOrchestrator orchestrator{clock};
  InMemoryPasteboard pasteboard;
  std::map<Date, Display> pages;
  std::map<Date, std::chrono::seconds> delays;
  // Declared last so that it would be the first member to go, ahead of the services, database and
  // fakes it uses.
  std::unique_ptr<SummaryPaneWidget> pane;
};

// No selection has been reported yet, so this is the state the constructor leaves behind.
TEST_F(SummaryPaneWidgetTest, StartsWithTheCentredPromptAndThePageSettingsOfTheSummaryTab) {
  EXPECT_FALSE(pane->placeholderLabel().isHidden());
  EXPECT_EQ(pane->placeholderLabel().text().toStdString(), SummaryPaneModel::kSelectPrompt);
  EXPECT_EQ(pane->placeholderLabel().font().pointSize(), SummaryPaneWidget::kPlaceholderPointSize);
  EXPECT_EQ(pane->infoLabel().font().pointSize(), SummaryPaneWidget::kInfoPointSize);
  EXPECT_TRUE(pane->hostingContainer().isHidden());
  EXPECT_TRUE(pane->infoLabel().isHidden());
  EXPECT_TRUE(pane->progressIndicator().isHidden());
  EXPECT_TRUE(pane->staleOverlayView().isHidden());
  EXPECT_TRUE(pane->regenerateButton().isHidden());
  EXPECT_FALSE(pane->copyButton().isEnabled());
  EXPECT_EQ(pane->copyButton().toolTip(), QStringLiteral("Copy summary"));
  const MarkdownConfiguration& page = pane->markdownView().configuration();
  EXPECT_FALSE(page.baseURL);
  EXPECT_FALSE(page.fileAccessRoot);
  EXPECT_EQ(page.scrollSource, ScrollStateController::Source::summarySidebarDeclarativeScrollView);
  EXPECT_EQ(page.selectNotificationName, std::string(quorvelSummarySelectItemInTimeline));
  // The sentence sits in the middle of the pane.
  EXPECT_NEAR(pane->placeholderLabel().geometry().center().x(), pane->rect().center().x(), 1);
  EXPECT_NEAR(pane->placeholderLabel().geometry().center().y(), pane->rect().center().y(), 1);
  // In a narrow pane it keeps 20 points clear on each side.
  onMain([&] { pane->resize(120, 300); });
  // 120 wide less 20 on either side leaves 80.
  EXPECT_LE(pane->placeholderLabel().width(), 80);
}

TEST_F(SummaryPaneWidgetTest, TheCopyButtonHasTheProgramsIconWithoutAnIconTheme) {
  EXPECT_TRUE(testing_support::drawsPixels(pane->copyButton().icon()));
  // The helper lists icon buttons that draw nothing; an empty list covers the whole pane and not
  // just the Copy button.
  EXPECT_EQ(testing_support::undrawnIconButtons(*pane), std::vector<std::string>{});
}

TEST_F(SummaryPaneWidgetTest, ALoadShowsTheSpinnerThenThePageWithItsCaptionAndButtons) {
  pages[widgetDay(1)] = Display{"**Morning** rain", "Monday", true, true};
  delays[widgetDay(1)] = 5s;
  // Returns with the load asleep for 5 seconds, so the next four checks see the pane in the middle
  // of loading.
  showDay(1);
  EXPECT_FALSE(pane->progressIndicator().isHidden());
  EXPECT_TRUE(pane->hostingContainer().isHidden());
  EXPECT_TRUE(pane->placeholderLabel().isHidden());
  EXPECT_TRUE(pane->regenerateButton().isHidden());
  // Advancing by the full delay wakes the load and carries it through to the shown page; no
  // further draining is needed before the checks.
  clock.advance(5s);
  EXPECT_TRUE(pane->progressIndicator().isHidden());
  EXPECT_FALSE(pane->hostingContainer().isHidden());
  EXPECT_TRUE(pane->placeholderLabel().isHidden());
  // The asterisks are gone from the plain text, which shows that the page was rendered as Markdown
  // and not inserted as it stands.
  EXPECT_TRUE(pane->markdownView().document()->toPlainText().contains(QStringLiteral("Morning rain")));
  EXPECT_TRUE(pane->markdownView().configuration().isError);
  EXPECT_FALSE(pane->infoLabel().isHidden());
  EXPECT_EQ(pane->infoLabel().text(), QStringLiteral("Monday"));
  EXPECT_FALSE(pane->regenerateButton().isHidden());
  EXPECT_TRUE(pane->regenerateButton().isEnabled());
  EXPECT_EQ(pane->regenerateButton().text(), QStringLiteral("Regenerate"));
  EXPECT_TRUE(pane->copyButton().isEnabled());
  // The row holds the two buttons at its right end, Copy last.
  EXPECT_LT(pane->regenerateButton().geometry().right(), pane->copyButton().geometry().left());
  // The pane is 360 wide, so the left button has to start beyond 120. A row packed to the left
  // would fail here.
  EXPECT_GT(pane->regenerateButton().geometry().left(), pane->width() / 3);

  // One click must give exactly one command, marked as coming from the sidebar's button, and the
  // spinner returns while it is being carried out.
  click(pane->regenerateButton());
  ASSERT_EQ(orchestrator.commands.size(), 1U);
  EXPECT_EQ(orchestrator.commands[0].source, ManualRegenerationSource::sidebarButton);
  EXPECT_FALSE(pane->progressIndicator().isHidden());
}

// The footer's line is cut where the pane ends: a text longer than its width ends in "…" (never in
// the middle of a word without it), and the whole text is its tooltip; one that fits is whole and
// has none.
TEST_F(SummaryPaneWidgetTest, ALongFooterEndsInAnEllipsisWithTheWholeTextAsItsTooltip) {
  const std::string tags = "7 items \u2022 Top tags: archive, fieldwork, notebook, observations, river walk";
  pages[widgetDay(1)] = Display{"Notes", tags, false, true};
  pages[widgetDay(2)] = Display{"Notes", "Monday", false, true};
  showDay(1);
  // The cast reaches the shortened text and tooltip, which the plain label type doesn't offer, and
  // fails the test if the footer is some other label.
  const auto* footer = dynamic_cast<const ElidedLabel*>(&pane->infoLabel());
  ASSERT_NE(footer, nullptr);
  // Narrowing a pane that already shows the text checks that the cut follows a resize. text()
  // keeps the full string while shownText() holds the cut one.
  onMain([&] { pane->resize(240, 480); });
  EXPECT_EQ(footer->text().toStdString(), tags);
  EXPECT_TRUE(footer->shownText().endsWith(QChar(0x2026))) << footer->shownText().toStdString();
  // With whole numbers, less than the width plus one means at most the width, so a text that
  // exactly fills the footer passes.
  EXPECT_LT(footer->fontMetrics().horizontalAdvance(footer->shownText()), footer->contentsRect().width() + 1);
  EXPECT_EQ(footer->shownToolTip(), plainTextToolTip(tags));

  // The pane is still 240 wide and the label is reused, so this also shows that the earlier cut
  // and tooltip don't linger.
  showDay(2);
  EXPECT_EQ(footer->shownText(), QStringLiteral("Monday"));
  EXPECT_TRUE(footer->shownToolTip().isEmpty());
}

TEST_F(SummaryPaneWidgetTest, ASlowItemLoadDimsTheShownPageUnderTheOverlayWithTheButtonsOff) {
  pages[widgetDay(1)] = Display{"Day page", "", true, false};
  showDay(1);
  EXPECT_FALSE(pane->pageOpacityEffect().isEnabled());
  // Changes to an item while the day's page is on screen. Its load takes one second, so the old
  // page stays up in the meantime.
  onMain([&] {
    pane->model().update(TimelineSelection::item(9), {"a"}, std::nullopt, SelectionModelTrigger::userAction);
  });
  manual.runUntilIdle();
  // 200 of the 1000 milliseconds have passed: the load is still running and the overlay has
  // appeared. The old page stays visible but dimmed, in place of the spinner, and neither button
  // can act on it.
  clock.advance(200ms);
  EXPECT_FALSE(pane->staleOverlayView().isHidden());
  EXPECT_FALSE(pane->hostingContainer().isHidden());
  EXPECT_TRUE(pane->pageOpacityEffect().isEnabled());
  EXPECT_DOUBLE_EQ(pane->pageOpacityEffect().opacity(), 0.45);
  EXPECT_EQ(pane->staleOverlayView().geometry(), pane->hostingContainer().geometry());
  EXPECT_TRUE(pane->progressIndicator().isHidden());
  EXPECT_FALSE(pane->copyButton().isEnabled());
  EXPECT_FALSE(pane->regenerateButton().isEnabled());
  // Brings the total to 1.2 seconds, past the item's one second, so the new page replaces the old
  // and the dimming ends.
  clock.advance(1s);
  EXPECT_TRUE(pane->staleOverlayView().isHidden());
  EXPECT_FALSE(pane->pageOpacityEffect().isEnabled());
  EXPECT_TRUE(pane->markdownView().document()->toPlainText().contains(QStringLiteral("Item page")));
  EXPECT_TRUE(pane->copyButton().isEnabled());
  EXPECT_EQ(pane->regenerateButton().text(), QStringLiteral("Generate full summary"));
}

TEST_F(SummaryPaneWidgetTest, CopyGoesStraightToThePasteboardOrThroughTheMenuUnderTheButton) {
  pages[widgetDay(1)] = Display{"Plain", "", true, false};
  showDay(1);
  click(pane->copyButton());
  EXPECT_EQ(pasteboard.string(), "Plain");
  // Text without citations leaves nothing to choose, so it is copied at once and no menu is made.
  EXPECT_EQ(pane->copyMenu(), nullptr);

  pages[widgetDay(2)] = Display{"Rain [#1](quorvel-chat-citation://citation/12) fell.", "", true, false};
  showDay(2);
  click(pane->copyButton());
  // The pasteboard still holds the first page's text: with a citation present, the click opens the
  // menu and copies nothing yet.
  EXPECT_EQ(pasteboard.string(), "Plain");
  QMenu* menu = pane->copyMenu();
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Copy without citations"));
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Copy with citations"));
  EXPECT_TRUE(actions[1]->isEnabled());
  EXPECT_EQ(menu->activeAction(), nullptr);
  // The menu's top left corner meets the button's bottom left corner, compared in screen
  // coordinates because a popup's position is given in them.
  EXPECT_EQ(menu->pos(), pane->copyButton().mapToGlobal(QPoint(0, pane->copyButton().height())));
  onMain([&] { actions[0]->trigger(); });
  // The link goes together with one of the spaces around it, so no double space is left between
  // the words.
  EXPECT_EQ(pasteboard.string(), "Rain fell.");
  onMain([&] { actions[1]->trigger(); });
  EXPECT_EQ(pasteboard.string(), "Rain [#1](quorvel-chat-citation://citation/12) fell.");
  onMain([&] { menu->close(); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
