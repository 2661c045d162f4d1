// The Chromium extension's instructions panel under the offscreen platform: what it shows, where it
// is placed, what its buttons do, and what its folder chip drags.
#include "ui/qt/sources/QtChromeExtensionInstructionsPanel.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <string>
#include <utility>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/shell/Pasteboard.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/ProcessLauncher.h"
#include "support/DesktopOpenTexts.h"
#include "support/HeldAlerts.h"
#include "support/RecordingLauncher.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/PlainTextChecks.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

using testing_support::RecordingLauncher;

class QtChromeExtensionInstructionsPanelTest : public testing::Test {
 protected:
  QtChromeExtensionInstructionsPanelTest() { testing_support::qtApplication(); }

  std::unique_ptr<QtChromeExtensionInstructionsPanel> makePanel(
      const fs::path& staged,
      std::string instructions = ChromeExtensionInstallFlow::installInstructionsText()) {
    return std::make_unique<QtChromeExtensionInstructionsPanel>(
        ChromeExtensionInstallFlow::PanelRequest{staged, std::move(instructions), "chrome://extensions",
                                                 [this] { ++closes; }},
        pasteboard, DesktopOpener(launcher, mainQueue, manual.executor(), &alerts));
  }

  InMemoryPasteboard pasteboard;
  RecordingLauncher launcher;
  platform::ManualExecutor manual;
  platform::MainQueue mainQueue{manual};
  testing_support::HeldAlerts alerts;
  int closes = 0;
};

TEST_F(QtChromeExtensionInstructionsPanelTest, ItShowsTheFolderCentredOnceAndStaysWhereMoved) {
  auto panel = makePanel("/home/me/.local/share/Quorvel/ChromeExtension");
  QWidget& window = *panel->window();
  EXPECT_EQ(window.windowTitle(), "Load the Chrome Extension");
  EXPECT_EQ(window.width(), 560);
  EXPECT_GE(window.height(), 370);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(panel->folderChip()->text(), "ChromeExtension");
  EXPECT_EQ(
      panel->folderChip()->toolTip(),
      plainTextToolTip("Drag /home/me/.local/share/Quorvel/ChromeExtension onto chrome://extensions with "
                       "Developer Mode enabled."));
  EXPECT_EQ(panel->folderChip()->height(), 38);
  EXPECT_EQ(panel->pathLabel()->text(), "/home/me/.local/share/Quorvel/ChromeExtension");
  EXPECT_EQ(panel->pathLabel()->toolTip(), plainTextToolTip("/home/me/.local/share/Quorvel/ChromeExtension"));
  EXPECT_FALSE(window.isVisible());

  panel->show();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Within the window frame the platform adds once it is shown.
  EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 8);

  // Moved by the user, re-pointed and shown again: it stays put and shows the new folder and the
  // latest run's instructions.
  window.move(screen.topLeft() + QPoint(30, 40));
  const QPoint moved = window.pos();
  panel->update("/srv/Staging/", "The connector is set up for Chromium in /home/me/.config/chromium.");
  panel->show();
  EXPECT_EQ(window.pos(), moved);
  EXPECT_EQ(panel->instructionsLabel()->text(),
            "The connector is set up for Chromium in /home/me/.config/chromium.");
  EXPECT_EQ(panel->folderChip()->text(), "Staging");
  EXPECT_EQ(panel->folderChip()->toolTip(),
            plainTextToolTip("Drag /srv/Staging/ onto chrome://extensions with Developer Mode enabled."));
  EXPECT_EQ(panel->pathLabel()->text(), "/srv/Staging/");
  EXPECT_EQ(panel->pathLabel()->toolTip(), plainTextToolTip("/srv/Staging/"));
}

// A data folder whose name holds an image and bold markup: the path, the instructions naming it and
// the tips show it as written, and the file the image names is never opened.
TEST_F(QtChromeExtensionInstructionsPanelTest, AFolderNameWithMarkupShowsAsWritten) {
  testing_support::HostileMarkup name;
  ASSERT_TRUE(name.watching());
  const std::string folder = "/home/me/" + name.text();
  auto panel = makePanel(folder, "The connector is set up in " + folder + ".");
  panel->show();
  testing_support::drawAll(*panel->window());
  EXPECT_EQ(testing_support::drawnText(*panel->pathLabel()), QString::fromStdString(folder));
  EXPECT_TRUE(testing_support::drawnText(*panel->instructionsLabel()).contains(name.qtext()));
  EXPECT_EQ(testing_support::shownToolTip(*panel->pathLabel()), QString::fromStdString(folder));
  EXPECT_TRUE(testing_support::shownToolTip(*panel->folderChip()).contains(name.qtext()));
  EXPECT_FALSE(name.imageOpened());
}

TEST_F(QtChromeExtensionInstructionsPanelTest, ItGrowsTallerOnlyAsTheInstructionsNeed) {
  const std::string setUp = ChromeExtensionInstallFlow::installInstructionsText(
      {{{"Google Chrome", false}, {"Brave", true}},
       {{"Google Chrome", "/home/me/.config/google-chrome"},
        {"Brave", "/home/me/.config/BraveSoftware/Brave-Browser"}},
       {"Vivaldi"}});
  const std::vector<std::string> texts = {"Short.", ChromeExtensionInstallFlow::installInstructionsText(),
                                          setUp};
  const auto everyLineHasRoom = [](const QtChromeExtensionInstructionsPanel& panel, const std::string& text) {
    const QLabel& label = *panel.instructionsLabel();
    EXPECT_EQ(label.text(), QString::fromStdString(text));
    EXPECT_GE(label.height(), label.heightForWidth(label.width())) << text;
    EXPECT_EQ(panel.window()->width(), 560);
  };
  for (const std::string& text : texts) {
    auto panel = makePanel("/x/ChromeExtension", text);
    panel->show();
    everyLineHasRoom(*panel, text);
    if (text == "Short.") {
      EXPECT_EQ(panel->window()->height(), 370);
    }
  }
  // A panel kept from a run with short instructions grows for the next run's longer ones, and does
  // not shrink back under the user.
  auto panel = makePanel("/x/ChromeExtension", "Short.");
  panel->show();
  panel->update("/x/ChromeExtension", setUp);
  panel->show();
  // The layout gives the label its new room on the loop's next turns.
  const QLabel& label = *panel->instructionsLabel();
  ASSERT_TRUE(
      testing_support::runLoopUntil([&] { return label.height() >= label.heightForWidth(label.width()); }));
  everyLineHasRoom(*panel, setUp);
  const int tall = panel->window()->height();
  EXPECT_GT(tall, 370);
  panel->update("/x/ChromeExtension", "Short.");
  EXPECT_EQ(panel->window()->height(), tall);
}

TEST_F(QtChromeExtensionInstructionsPanelTest, ItsButtonsCopyRevealAndClose) {
  auto panel = makePanel("/x/ChromeExtension");
  panel->show();
  EXPECT_EQ(panel->copyButton()->text(), "Copy chrome://extensions");
  EXPECT_EQ(panel->revealButton()->text(), "Reveal Folder");
  EXPECT_EQ(panel->doneButton()->text(), "Done");

  pasteboard.clearAndSetString("something else");
  panel->copyButton()->click();
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));

  panel->revealButton()->click();
  manual.runUntilIdle();
  EXPECT_EQ(launcher.launched, (std::vector<std::vector<std::string>>{{"xdg-open", "/x/ChromeExtension"}}));
  EXPECT_TRUE(alerts.shown.empty());
  // Where no application opens folders, xdg-open ends with status 3, and the panel says so.
  launcher.outcome = platform::LaunchOutcome::exitedWith(3);
  panel->revealButton()->click();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Could not open the extension's folder");
  EXPECT_EQ(alerts.shown[0].message, testing_support::noApplicationOpensText("/x/ChromeExtension"));

  QPointer<QWidget> window = panel->window();
  panel->doneButton()->click();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window->isVisible());
  // Released by its owner from inside the close, the window goes afterwards.
  panel.reset();
  ASSERT_TRUE(testing_support::runLoopUntil([&] { return window.isNull(); }));
  EXPECT_EQ(closes, 1);
}

TEST_F(QtChromeExtensionInstructionsPanelTest, TheChipDragsTheFolderAsACopyOnly) {
  DraggableFolderChip chip;
  EXPECT_EQ(chip.text(), "ChromeExtension folder");
  EXPECT_EQ(chip.toolTip(), "Drag this folder onto chrome://extensions with Developer Mode enabled.");
  // Without a folder a press is a plain button press.
  QSignalSpy pressed(&chip, &QPushButton::pressed);
  QTest::mousePress(&chip, Qt::LeftButton);
  QTest::mouseRelease(&chip, Qt::LeftButton);
  EXPECT_EQ(pressed.count(), 1);

  const std::unique_ptr<QMimeData> data = DraggableFolderChip::dragPasteboardWriter("/x/ChromeExtension");
  ASSERT_EQ(data->urls().size(), 1);
  EXPECT_EQ(data->urls()[0], QUrl("file:///x/ChromeExtension"));
  EXPECT_EQ(DraggableFolderChip::kDragOperations, Qt::DropActions(Qt::CopyAction));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
