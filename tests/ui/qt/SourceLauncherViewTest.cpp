// The launcher tiles and the timeline's empty-state panel under the offscreen platform.
#include "ui/qt/SourceLauncherView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/TimelineSourceLauncherEmptyStateView.h"

namespace quorvel {
namespace {

TEST(SourceLauncherViewTest, OneTilePerActionInOrderEachHandingItsActionToTheHost) {
  testing_support::qtApplication();
  SourceLauncherView launcher("Add Sources", "Connect the places to read from.",
                              SourceLauncherView::ContentAlignment::leading);
  EXPECT_EQ(launcher.titleLabel().text(), "Add Sources");
  EXPECT_EQ(launcher.subtitleLabel().text(), "Connect the places to read from.");
  ASSERT_EQ(launcher.tileButtons().size(), kAllSourceLaunchActions.size());

  // Without a handler a click does nothing.
  launcher.tileButtons()[0]->click();

  std::vector<SourceLaunchAction> chosen;
  launcher.onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  std::vector<std::string> names;
  std::vector<std::string> titles;
  for (QToolButton* tile : launcher.tileButtons()) {
    names.push_back(tile->objectName().toStdString());
    titles.push_back(tile->text().toStdString());
    tile->click();
  }
  EXPECT_EQ(chosen,
            std::vector<SourceLaunchAction>(kAllSourceLaunchActions.begin(), kAllSourceLaunchActions.end()));
  EXPECT_EQ(names, (std::vector<std::string>{"ui.source_launcher.folder", "ui.source_launcher.obsidian",
                                             "ui.source_launcher.mail", "ui.source_launcher.feedbin",
                                             "ui.source_launcher.safari", "ui.source_launcher.chrome"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Folder", "Obsidian", "Mail", "Feedbin", "Safari", "Chrome"}));

  launcher.setLaunchersEnabled(false);
  for (QToolButton* tile : launcher.tileButtons()) EXPECT_FALSE(tile->isEnabled());
}

TEST(TimelineSourceLauncherEmptyStateViewTest, TilesAndTheDemoButtonReachTheCurrentHandlers) {
  testing_support::qtApplication();
  TimelineSourceLauncherEmptyStateView view;
  SourceLauncherView& launcher = view.sourceLauncherView();
  EXPECT_EQ(launcher.titleLabel().text(), "Start Filling This Set");
  EXPECT_EQ(launcher.subtitleLabel().text(),
            "Browser Clips are included automatically in every Set. Add a source, or open the bundled Demo.");
  EXPECT_EQ(launcher.titleLabel().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

  // The handler set after creation is the one a tile reaches.
  std::vector<SourceLaunchAction> chosen;
  view.onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  launcher.tileButtons()[4]->click();
  EXPECT_EQ(chosen, std::vector<SourceLaunchAction>{SourceLaunchAction::safari});

  int demos = 0;
  view.onOpenDemoSet = [&] { ++demos; };
  QPushButton& demo = view.openDemoSetButton();
  EXPECT_EQ(demo.text(), "Open Demo Set");
  demo.click();
  EXPECT_EQ(demos, 1);
  view.setOpenDemoSetInProgress(true);
  EXPECT_EQ(demo.text(), "Opening Demo Set...");
  EXPECT_FALSE(demo.isEnabled());
  view.setOpenDemoSetInProgress(false);
  EXPECT_EQ(demo.text(), "Open Demo Set");
  EXPECT_TRUE(demo.isEnabled());
}

}  // namespace
}  // namespace quorvel
