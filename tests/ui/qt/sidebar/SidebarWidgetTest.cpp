// The detail sidebar's widgets under the offscreen platform: the header's fonts, the three tabs
// with their enabling, clicks handed to the controller, the pane stack following the tab, the
// input-eating overlay with the dimmed panes, the segment rectangles the walkthrough reads, and a
// stored item's title in the header drawn as written.
#include "ui/qt/sidebar/SidebarWidget.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>

#include <optional>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "support/DriveManualExecutor.h"
#include "ui/qt/PlainTextChecks.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/sidebar/SidebarWidgetWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class SidebarWidgetTest : public ::testing::Test, public testing_support::SidebarWidgetWorld {};

TEST_F(SidebarWidgetTest, HeaderShowsTitleAndSubtitleInTheirFonts) {
  EXPECT_EQ(widget->titleLabel().text(), "All Items");
  EXPECT_EQ(widget->titleLabel().font().pointSize(), 15);
  EXPECT_EQ(widget->titleLabel().font().weight(), QFont::DemiBold);
  EXPECT_EQ(widget->subtitleLabel().font().pointSize(), 11);
  EXPECT_EQ(widget->subtitleLabel().text(), "");
  EXPECT_EQ(widget->separator().height(), 1);
  onMain([&] { selection.setSelection(TimelineSelection::tag("work"), SelectionModelTrigger::userAction); });
  EXPECT_EQ(widget->titleLabel().text(), "#work");
  EXPECT_EQ(widget->subtitleLabel().text(), "Tag context");
}

TEST_F(SidebarWidgetTest, TabsFollowTheResolutionAndClicksReachTheController) {
  QTabBar& tabs = widget->tabBar();
  ASSERT_EQ(tabs.count(), 3);
  EXPECT_EQ(tabs.tabText(0), "Summary");
  EXPECT_EQ(tabs.tabText(1), "Original");
  EXPECT_EQ(tabs.tabText(2), "Chat");
  EXPECT_TRUE(tabs.isTabEnabled(0));
  EXPECT_FALSE(tabs.isTabEnabled(1));
  EXPECT_TRUE(tabs.isTabEnabled(2));
  EXPECT_EQ(&*widget->paneStack().currentWidget(), summary);

  onMain([&] { tabs.setCurrentIndex(2); });
  EXPECT_EQ(widget->controller().currentTab(), SidebarTab::chat);
  EXPECT_EQ(widget->paneStack().currentWidget(), &widget->chatPane());
  EXPECT_EQ(defaults.object(SidebarController::kPreferredTabKey), nlohmann::json("chat"));

  // A programmatic switch moves the control without counting as a click.
  defaults.remove(SidebarController::kPreferredTabKey);
  onMain([&] { widget->controller().showProgrammaticTab(SidebarTab::summary); });
  EXPECT_EQ(tabs.currentIndex(), 0);
  EXPECT_EQ(defaults.object(SidebarController::kPreferredTabKey), std::nullopt);
}

// A task may keep the controller past the widget (a toolbar chat awaiting its scope): the panes it
// drove are gone with the widget and are not reached any more.
TEST_F(SidebarWidgetTest, AControllerKeptPastItsWidgetNoLongerReachesThePanes) {
  onMain([&] { selection.setSelection(TimelineSelection::tag("work"), SelectionModelTrigger::userAction); });
  const int updatesWhileShown = originalPaneUpdates;
  EXPECT_GT(updatesWhileShown, 0);

  std::shared_ptr<SidebarController> kept;
  onMain([&] {
    kept = widget->controller().shared_from_this();
    widget.reset();
  });
  onMain([&] { selection.setSelection(TimelineSelection::tag("home"), SelectionModelTrigger::userAction); });
  EXPECT_EQ(originalPaneUpdates, updatesWhileShown);
  onMain([&] {
    EXPECT_FALSE(kept->isRegenerateSummaryEnabled());
    kept.reset();
  });
}

TEST_F(SidebarWidgetTest, DisabledInteractionShowsTheOverlayOverDimmedPanes) {
  onMain([&] { history.setActive(true); });
  EXPECT_TRUE(widget->interactionOverlay().isVisibleTo(widget.get()));
  EXPECT_DOUBLE_EQ(widget->paneOpacity(), 0.4);
  EXPECT_EQ(widget->interactionOverlay().geometry(), widget->paneStack().geometry());
  onMain([&] { history.setActive(false); });
  EXPECT_FALSE(widget->interactionOverlay().isVisibleTo(widget.get()));
  EXPECT_DOUBLE_EQ(widget->paneOpacity(), 1.0);
}

TEST_F(SidebarWidgetTest, SegmentRectanglesAreTheTabsOwn) {
  widget->show();
  const QRect second = widget->tabBar().tabRect(1);
  const SidebarSegmentRect rect = widget->segmentRect(SidebarTab::original);
  EXPECT_DOUBLE_EQ(rect.x, second.x());
  EXPECT_DOUBLE_EQ(rect.width, second.width());
  EXPECT_DOUBLE_EQ(rect.height, widget->tabBar().height());
}

// The database comes first: the sidebar reads from it until it goes.
struct SidebarStoredLibrary {
  testing_support::TestDatabase library;
};

class SidebarStoredItemTest : public ::testing::Test,
                              public SidebarStoredLibrary,
                              public testing_support::SidebarWidgetWorld {
 protected:
  SidebarStoredItemTest() : SidebarWidgetWorld(&library.db()) {}
};

// A note's front matter gives its item a title holding an image and bold markup: the header's
// subtitle, shortened in a narrow sidebar, shows it as written, so does the tip of its whole text,
// and the file the image names is never opened while the header is laid out, painted and hovered.
TEST_F(SidebarStoredItemTest, AStoredTitleShowsAsWrittenInTheShortenedSubtitleAndItsTip) {
  testing_support::HostileMarkup title;
  ASSERT_TRUE(title.watching());
  std::string quoted = title.text();
  for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2))
    quoted.insert(at, 1, '\'');
  library.onWriteQueue([&] {
    library->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, display_name, is_active, is_internal) VALUES (1, 'folder', "
        "'/notes', 'Notes', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "metadata_json) VALUES (100, 1, 'item-100', 'a.md', '" +
            quoted + "', 'C', 0, 1, '{\"filepath\":\"/notes/a.md\"}');",
        "sidebar.setup");
  });
  onMain([&] {
    widget->resize(160, 600);
    widget->show();
    selection.setSelection(TimelineSelection::item(100), SelectionModelTrigger::userAction);
  });
  ASSERT_TRUE(testing_support::driveUntil(world.manual, [&] {
    return widget->subtitleLabel().text() == title.qtext();
  })) << widget->subtitleLabel().text().toStdString();
  onMain([&] {
    auto* subtitle = dynamic_cast<ElidedLabel*>(&widget->subtitleLabel());
    ASSERT_NE(subtitle, nullptr);
    testing_support::drawAll(*widget);
    EXPECT_NE(subtitle->shownText(), subtitle->text());
    EXPECT_EQ(testing_support::drawnText(*subtitle), title.qtext());
    EXPECT_EQ(testing_support::shownToolTip(*subtitle), title.qtext());
  });
  EXPECT_FALSE(title.imageOpened());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
