// The Maintenance pane as widgets under the offscreen platform, over a real database and backup
// manager on a manual executor: the groups each reload draws, the buttons' states and icons, a
// backup's deletion in the background, and the rebuild button that outlives reloads.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/ManualExecutor.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/PlainTextChecks.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/settings/MaintenanceSettingsViewController.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/settings/MaintenancePaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Builds the pane over a test world and finds its widgets by what they show. A test prepares the
// database, the backup folder or the coordinator, asks the model to reload, and then runs the
// manual queue, since the rows are drawn only as that queue runs. Stopping the queue part way
// shows the states in between, such as loading, deleting or rebuilding; running it until idle
// shows the end state.
class MaintenancePaneTest : public testing::Test, protected testing_support::MaintenancePaneWorld {
 protected:
  MaintenancePaneTest() {
    testing_support::qtApplication();
    services.skipReconciliation = true;
    pane = std::make_unique<MaintenanceSettingsViewController>(services);
    pane->loadViewIfNeeded();
  }

  // Takes in labels at any depth below the rows, hidden ones too, but not the pane's header, which
  // lies outside the stack.
  QStringList labelTexts() const {
    QStringList texts;
    for (const QLabel* label : pane->rowsStack()->findChildren<QLabel*>()) texts << label->text();
    return texts;
  }
  // A backup made at noon of the day the folder's name gives, of everything but the chats, with the
  // manifest's other fields as the test sets them; the pane's rows are read again.
  std::filesystem::path addBackup(const std::string& day, BackupManifest manifest) {
    // The day is eight digits, year first: "20250101" gives the folder
    // 20250101_120000.quorvelbackup and the time 2025-01-01T12:00:00.000Z.
    const std::filesystem::path folder = backups / (day + "_120000.quorvelbackup");
    manifest.createdAt =
        day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) + "T12:00:00.000Z";
    // Set here whatever the caller passed, as is createdAt. The manifest is a copy, so the
    // caller's own stays as it was.
    manifest.included = {true, true, false, true};
    // The folder has to exist before the manifest is written into it, and the manifest before the
    // reload that reads it.
    std::filesystem::create_directories(folder);
    platform::writeFileAtomically(folder / "manifest.json", manifest.toJson().dump());
    pane->model().reloadRows();
    manual.runUntilIdle();
    return folder;
  }
  // Matches the text a button shows now, so one that has turned to a busy title is no longer found
  // under its usual one. Returns null when none matches; with several alike, the first found.
  QPushButton* button(const QString& title) const {
    for (QPushButton* candidate : pane->rowsStack()->findChildren<QPushButton*>()) {
      if (candidate->text() == title) return candidate;
    }
    return nullptr;
  }

  // As a desktop without an icon theme shows the pane.
  testing_support::EmptyIconTheme noTheme;
  // Declared last and so destroyed first, while the icon theme and the world behind the services
  // are still there.
  std::unique_ptr<MaintenanceSettingsViewController> pane;
};

TEST_F(MaintenancePaneTest, HeaderThenTheFiveGroupsAfterEachReload) {
  EXPECT_EQ(pane->windowTitle(), "Maintenance");
  EXPECT_EQ(pane->stackSpacing(), 12);
  EXPECT_EQ(pane->secondCaptionLabel()->text().toStdString(), MaintenanceSettingsModel::kSkipActiveCaption);
  const QLabel* caption = pane->secondCaptionLabel();
  EXPECT_EQ(caption->palette().color(caption->foregroundRole()), QColor(255, 59, 48));
  // Loading the view draws no rows: they come with the first reload.
  EXPECT_TRUE(pane->rowsStack()->arrangedSubviews().empty());

  pane->model().viewWillAppear();
  // Stops at the first drawing, when the health figures are still being read. Running until idle
  // here would go past the loading line.
  manual.runUntil([this] { return !pane->rowsStack()->arrangedSubviews().empty(); });
  EXPECT_TRUE(labelTexts().contains(QString::fromUtf8("Loading database health\u2026")));
  manual.runUntilIdle();

  const QStringList texts = labelTexts();
  EXPECT_TRUE(texts.contains("No sources added yet. Add an Obsidian vault or folder to enable repair."));
  EXPECT_TRUE(texts.contains("No backups yet."));
  EXPECT_TRUE(
      texts.contains("Options are enabled as soon as you added the Browser Clips source to your sources."));
  EXPECT_FALSE(texts.contains(QString::fromUtf8("Loading database health\u2026")));
  // Only the start is compared, which leaves the reclaimable size open.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& text) {
    return text.startsWith("Freelist ratio: 0.0%   Reclaimable: ");
  }));
  // The group headers, in order.
  std::vector<QString> headers;
  // Looks only at the stack's direct children and keeps those whose text is a known header, so
  // other labels do not disturb the comparison while a swapped or doubled header does.
  for (QWidget* view : pane->rowsStack()->arrangedSubviews()) {
    if (auto* label = qobject_cast<QLabel*>(view)) {
      if (QStringList{"Backup & Restore", "Browser Clips", "Search index", "Database Health"}.contains(
              label->text()))
        headers.push_back(label->text());
    }
  }
  EXPECT_EQ(headers,
            (std::vector<QString>{"Backup & Restore", "Browser Clips", "Search index", "Database Health"}));

  // With no Browser Clips source in the database the four buttons are still there, only disabled.
  for (const char* title : {"Export Browser Clips\u2026", "Import Browser Clips\u2026",
                            "Sync from Safety Folder\u2026", "Reveal Safety Folder"}) {
    QPushButton* clipButton = button(QString::fromUtf8(title));
    ASSERT_NE(clipButton, nullptr) << title;
    EXPECT_FALSE(clipButton->isEnabled()) << title;
  }
}

TEST_F(MaintenancePaneTest, ABackupsDeleteButtonShowsItsIconAndTheGroupWaitsWhileTheBackupGoes) {
  platform::ManualExecutor background;
  // Set before the reload and the click, so that the removal waits in a queue of its own until the
  // test runs it.
  services.backgroundExecutor = background.executor();
  const std::filesystem::path folder = addBackup("20250101", BackupManifest{});

  QToolButton* remove = nullptr;
  for (QToolButton* candidate : pane->rowsStack()->findChildren<QToolButton*>())
    if (candidate->accessibleName() == "Delete backup") remove = candidate;
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->text(), "");
  // With no icon theme to draw from, an icon-only button could come out blank, so the icon is
  // checked for actual pixels, and then the same for the whole pane.
  EXPECT_TRUE(testing_support::drawsPixels(remove->icon()));
  EXPECT_EQ(testing_support::undrawnIconButtons(*pane), std::vector<std::string>{});

  // The answer must be waiting before the click, which asks for confirmation; with 0 the deletion
  // goes ahead.
  alerts.answers = {0};
  remove->click();
  manual.runUntilIdle();
  // The backup is removed in the background; meanwhile its group takes no clicks.
  EXPECT_TRUE(std::filesystem::exists(folder));
  ASSERT_NE(button("Restore"), nullptr);
  EXPECT_FALSE(button("Restore")->isEnabled());
  EXPECT_FALSE(button("Backup Now")->isEnabled());
  EXPECT_FALSE(remove->isEnabled());

  // The order counts: the background removes the folder, and only then does the main queue have
  // the result to redraw the group from.
  background.runUntilIdle();
  manual.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(labelTexts().contains("No backups yet."));
  // Looked up afresh, because the group has been drawn again since the click.
  ASSERT_NE(button("Backup Now"), nullptr);
  EXPECT_TRUE(button("Backup Now")->isEnabled());
}

// A backup's manifest is a file anyone may have put there: a note holding an image and bold markup
// shows as written in its row and in the row's tip, and the file the image names is never opened.
TEST_F(MaintenancePaneTest, ABackupsNoteWithMarkupShowsAsWritten) {
  testing_support::HostileMarkup note;
  // Without a working watch on the image file, the last check would pass whatever the pane did.
  ASSERT_TRUE(note.watching());
  BackupManifest manifest;
  manifest.note = note.text();
  manifest.totalItems = 42;
  addBackup("20261231", manifest);
  pane->resize(400, 680);
  pane->show();
  testing_support::drawAll(*pane);

  ElidedLabel* noted = nullptr;
  for (ElidedLabel* label : pane->rowsStack()->findChildren<ElidedLabel*>())
    if (label->text().contains(note.qtext())) noted = label;
  ASSERT_NE(noted, nullptr);
  // The label's text() would be the same even if the markup were interpreted, so the drawn text
  // and the shown tip are compared instead.
  EXPECT_TRUE(testing_support::drawnText(*noted).contains(note.qtext()));
  EXPECT_TRUE(testing_support::shownToolTip(*noted).contains(note.qtext()));
  // Checked last, once both the drawing and the tip have had their chance to load the image.
  EXPECT_FALSE(note.imageOpened());
}

TEST_F(MaintenancePaneTest, ABackupsRowShowsItsWholeLabelAtThePanesWidth) {
  BackupManifest manifest;
  manifest.note = std::string(MaintenanceSettingsModel::kSafetyBackupNote);
  manifest.totalSets = 2;
  manifest.totalItems = 42;
  manifest.totalSources = 3;
  manifest.appVersion = "1.0.0";
  addBackup("20261231", manifest);

  // The pane as the Settings window shows it: 1000 wide, 220 of them its sidebar's.
  pane->resize(780, 680);
  pane->show();
  // Lay out the pane and, inside its scroll area, the rows.
  for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
  std::vector<const ElidedLabel*> lines;
  // A backup's row has two lines that share one tip, so searching the tips for the item count
  // finds both.
  for (const ElidedLabel* label : pane->rowsStack()->findChildren<ElidedLabel*>())
    if (label->toolTip().contains("42 items")) lines.push_back(label);
  ASSERT_EQ(lines.size(), 2u);
  // The tip is the two lines joined by a bullet, which shows that neither line leaves out part of
  // the label.
  const QString whole = lines[0]->text() + QString::fromUtf8(" \u2022 ") + lines[1]->text();
  EXPECT_EQ(plainTextToolTip(whole), lines[0]->toolTip());
  EXPECT_TRUE(
      lines[0]->text().contains(QString::fromUtf8(MaintenanceSettingsModel::kSafetyBackupNote.data())));
  for (const ElidedLabel* line : lines) {
    SCOPED_TRACE(line->text().toStdString());
    // shownText() is what is left after shortening; equal to text(), nothing was cut at this
    // width.
    EXPECT_EQ(line->shownText(), line->text()) << "at " << line->width() << " px";
    EXPECT_GE(line->height(), line->fontMetrics().height());
    // The row is two levels up from the line. The line's rectangle is mapped into it to show that
    // the row does not clip it.
    const QWidget* row = line->parentWidget()->parentWidget();
    const QRect inRow(line->mapTo(row, QPoint(0, 0)), line->size());
    EXPECT_TRUE(row->rect().contains(inRow));
  }
}

TEST_F(MaintenancePaneTest, SourceRowsOfferRepairForInactiveSourcesToo) {
  // One inactive folder and one active Browser Clips source; the second is what enables the export
  // button below.
  exec(
      "INSERT INTO sources(id, type, namespace, set_id, display_name, is_active, is_internal) VALUES"
      " (1, 'folder', 'folder:/notes', 'S1', 'Notes', 0, 0), (2, 'chrome', 'browser-clips:S1', 'S1', "
      "'Clips', 1, 0)");
  coordinator.activeNamespaces = {"browser-clips:S1"};
  pane->model().reloadRows();
  manual.runUntilIdle();
  EXPECT_TRUE(labelTexts().contains("Inactive"));
  EXPECT_TRUE(labelTexts().contains("Active"));
  EXPECT_TRUE(button(QString::fromUtf8("Export Browser Clips\u2026"))->isEnabled());
  EXPECT_FALSE(labelTexts().contains(
      "Options are enabled as soon as you added the Browser Clips source to your sources."));

  QPushButton* repair = nullptr;
  for (QPushButton* candidate : pane->rowsStack()->findChildren<QPushButton*>()) {
    // Every source's button may read "Repair", so the right one is told apart by the namespace it
    // carries as a property.
    if (candidate->property(MaintenanceSettingsViewController::kIdentifierProperty).toString() ==
        "folder:/notes")
      repair = candidate;
  }
  ASSERT_NE(repair, nullptr);
  EXPECT_EQ(repair->text(), "Repair");
  repair->click();
  // The title changes within the click itself, before the queue runs, so a second click finds the
  // button disabled.
  EXPECT_EQ(repair->text(), QString::fromUtf8("Repairing\u2026"));
  EXPECT_FALSE(repair->isEnabled());
  manual.runUntilIdle();
  EXPECT_EQ(coordinator.repairs, std::vector<std::string>{"folder:/notes"});
}

TEST_F(MaintenancePaneTest, RebuildButtonOutlivesReloadsWithItsBusyState) {
  pane->model().reloadRows();
  manual.runUntilIdle();
  QPushButton* rebuild = pane->rebuildSearchIndexButton();
  ASSERT_NE(button("Rebuild Search Index"), nullptr);
  rebuild->click();
  EXPECT_EQ(rebuild->text(), QString::fromUtf8("Rebuilding\u2026"));
  EXPECT_EQ(pane->rebuildSearchIndexStatusLabel()->text(),
            QString::fromUtf8("Rebuilding search indexes\u2026"));

  bool reloaded = false;
  // The pane's own handler is kept and called first, so the rows are already drawn when the flag
  // goes up.
  auto draw = pane->model().onRowsChanged;
  pane->model().onRowsChanged = [&](const MaintenanceSettingsModel::Rows& rows) {
    draw(rows);
    reloaded = true;
  };
  pane->model().reloadRows();
  // Stops right after the redraw, while the rebuild is still under way; running until idle would
  // finish it and lose the busy state.
  manual.runUntil([&] { return reloaded; });
  // Compares pointers: the redrawn rows hold the very same button, not a new one with the same
  // title.
  EXPECT_EQ(button(QString::fromUtf8("Rebuilding\u2026")), rebuild);
  EXPECT_FALSE(rebuild->isEnabled());
  EXPECT_TRUE(pane->rowsStack()->isAncestorOf(pane->rebuildSearchIndexStatusLabel()));

  manual.runUntilIdle();
  EXPECT_EQ(rebuild->text(), "Rebuild Search Index");
  EXPECT_TRUE(rebuild->isEnabled());
  EXPECT_EQ(pane->rebuildSearchIndexStatusLabel()->text(), "Search indexes rebuilt (language=en)");
}

TEST_F(MaintenancePaneTest, CheckboxStoresTheKeyChoice) {
  pane->model().reloadRows();
  manual.runUntilIdle();
  QCheckBox* checkbox = pane->rowsStack()->findChild<QCheckBox*>();
  ASSERT_NE(checkbox, nullptr);
  EXPECT_FALSE(checkbox->isChecked());
  checkbox->click();
  // The choice is in the defaults as soon as the click returns, with no run of the queue between.
  EXPECT_TRUE(db.defaults().boolean(MaintenanceSettingsModel::kIncludeOpenRouterKeyDefaultsKey));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
