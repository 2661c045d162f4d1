// The export progress sheet, the tag consolidation activity sheet and review and the folder picker under the
// offscreen platform: what each shows, that each opens window-modal without a loop of its own,
// that Cancel is pressed once and stays up until its owner ends the sheet, and the folder that the
// picker hands back.
#include "app/qt/QtExportProgressSheet.h"
#include "app/qt/QtFolderPicker.h"
#include "app/qt/QtMainQueue.h"
#include "app/qt/QtTagConsolidationReviewSheet.h"
#include "app/qt/QtTagConsolidationSheet.h"
#include "app/window/MainWindowHandle.h"
#include "platform/Coroutines.h"
#include "support/TempDir.h"
#include "ui/qt/WindowPlacement.h"

#include "QtLoopTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::runLoopUntil;

// A main window that is no Qt window: the sheet shows as a window of its own.
struct HeadlessWindow : MainWindowHandle {
  // The handle reports itself visible and ignores the other calls, so in the tests that pass it
  // the one thing it says about itself is that a window is up.
  void showWindow() override {}
  bool isVisible() const override { return true; }
  void makeKeyAndOrderFront() override {}
  void saveMainWindowFrameIfAllowed() override {}
};

// The constructor body runs after both members exist, so each test starts with a shown parent. Qt
// counts a child widget as visible only while its ancestors are shown, and many checks below rest
// on isVisible().
class QtSheetsTest : public testing::Test {
 protected:
  QtSheetsTest() { parent_.show(); }

  // Declared before parent_ because members are built in declaration order and a QWidget cannot be
  // created without an application object.
  QCoreApplication& application_ = testing_support::qtApplication();
  QWidget parent_;
};

TEST_F(QtSheetsTest, ExportSheetShowsTitleCountsAndFileAndOpensModalOnItsWindow) {
  QtExportProgressSheet sheet("Exporting Markdown\u2026");
  EXPECT_EQ(sheet.dialog()->windowTitle(), "Export");
  EXPECT_EQ(sheet.dialog()->size(), QSize(520, 140));
  EXPECT_EQ(sheet.titleLabel()->text(), "Exporting Markdown\u2026");
  EXPECT_EQ(sheet.detailLabel()->text(), "");
  EXPECT_EQ(sheet.progressBar()->value(), 0);
  EXPECT_EQ(sheet.cancelButton()->text(), "Cancel");
  EXPECT_FALSE(sheet.dialog()->isVisible());

  sheet.beginSheet(&parent_);
  EXPECT_TRUE(sheet.dialog()->isVisible()) << "open() returns with the sheet shown";
  EXPECT_EQ(sheet.dialog()->parentWidget(), &parent_);
  EXPECT_EQ(sheet.dialog()->windowModality(), Qt::WindowModal);

  struct Case {
    std::optional<std::string> title;
    std::int64_t completed;
    std::int64_t total;
    std::optional<std::string> file;
    int bar;
    const char* detail;
    const char* shownTitle;
  };
  const int steps = QtExportProgressSheet::kProgressSteps;
  // All rows run on one sheet in this order. With 3 of 10 the bar stands at 3 * steps / 10; 0 of 0
  // gives an empty bar rather than a division by zero; 12 of 10 fills the bar and goes no further
  // while the text keeps the raw 12/10. A missing file and an empty one both drop the separator.
  // The row that sets a title comes last, since a missing title keeps the one shown before it.
  const Case cases[] = {
      {std::nullopt, 3, 10, "a.md", 3 * steps / 10, "3/10 \u00B7 a.md", "Exporting Markdown\u2026"},
      {std::nullopt, 0, 0, std::nullopt, 0, "0/0", "Exporting Markdown\u2026"},
      {std::nullopt, 12, 10, "", steps, "12/10", "Exporting Markdown\u2026"},
      {"Exporting again", 1, 4, "b.md", steps / 4, "1/4 \u00B7 b.md", "Exporting again"},
  };
  for (const Case& c : cases) {
    sheet.update(c.title, c.completed, c.total, c.file);
    EXPECT_EQ(sheet.progressBar()->value(), c.bar) << c.detail;
    EXPECT_EQ(sheet.detailLabel()->text(), QString::fromUtf8(c.detail));
    EXPECT_EQ(sheet.titleLabel()->text(), QString::fromUtf8(c.shownTitle));
  }

  sheet.endSheet();
  EXPECT_FALSE(sheet.dialog()->isVisible());
}

TEST_F(QtSheetsTest, ExportSheetCancelIsPressedOnceAndTheSheetStaysUntilEnded) {
  QtExportProgressSheet sheet("Exporting Markdown\u2026");
  int cancels = 0;
  sheet.setOnCancel([&] { ++cancels; });
  sheet.beginSheet(&parent_);

  // click() runs the handlers before it returns, so the count, the disabled button and the new
  // title can be checked without turning the loop.
  sheet.cancelButton()->click();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(sheet.cancelButton()->isEnabled());
  EXPECT_EQ(sheet.titleLabel()->text(), "Cancelling\u2026");
  EXPECT_TRUE(sheet.dialog()->isVisible()) << "the sheet waits for its owner";

  // Neither another press, Escape, the close control nor a later title undo it.
  sheet.cancelButton()->click();
  // The second click above stops at the disabled button, but reject() and close() reach the dialog
  // without going through that button. The sheet itself has to refuse them, neither counting
  // another cancel nor hiding.
  sheet.dialog()->reject();
  sheet.dialog()->close();
  sheet.update(std::string("Exporting Markdown\u2026"), 2, 4, "c.md");
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(sheet.dialog()->isVisible());
  EXPECT_EQ(sheet.titleLabel()->text(), "Cancelling\u2026");

  // Hiding is left to endSheet(), which still works after the dialog has refused reject() and
  // close().
  sheet.endSheet();
  EXPECT_FALSE(sheet.dialog()->isVisible());
}

TEST_F(QtSheetsTest, EscapeOnTheExportSheetPressesCancel) {
  QtExportProgressSheet sheet("Exporting Markdown\u2026");
  int cancels = 0;
  sheet.setOnCancel([&] { ++cancels; });
  sheet.beginSheet(&parent_);
  // Here reject() comes first, with Cancel not yet pressed, so it must count as the press: one
  // callback, the changed title, and a dialog that stays up.
  sheet.dialog()->reject();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(sheet.titleLabel()->text(), "Cancelling\u2026");
  EXPECT_TRUE(sheet.dialog()->isVisible());
}

TEST_F(QtSheetsTest, ASheetOutlivedByItsWindowIsGoneQuietly) {
  // On the heap so that it can be deleted while the sheet object lives on. The dialog is a child
  // of this window once the sheet has begun, and Qt deletes children with their parent.
  auto* window = new QWidget();
  window->show();
  QtExportProgressSheet sheet("Exporting Markdown\u2026");
  sheet.beginSheet(window);
  delete window;
  EXPECT_EQ(sheet.dialog(), nullptr);
  // With the dialog gone, both calls have nothing to act on and must simply return. There is no
  // expectation after them; the test passes when neither touches a deleted widget.
  sheet.update(std::nullopt, 1, 2, "a.md");
  sheet.endSheet();
}

TEST_F(QtSheetsTest, OnAWindowThatIsNoQtWindowTheSheetIsAWindowOfItsOwn) {
  HeadlessWindow headless;
  // The last two fields are the switches for the cost line and the Cancel button. The tests here
  // set both or neither: both true shows the two widgets, both false hides them.
  QtTagConsolidationSheet sheet({"Tag Consolidation", "Applying selected mappings\u2026", "", false, false});
  sheet.beginSheet(headless);
  EXPECT_TRUE(sheet.dialog()->isVisible());
  EXPECT_EQ(sheet.dialog()->parentWidget(), nullptr);
  sheet.endSheet();
}

TEST_F(QtSheetsTest, AnalysisSheetShowsItsLinesCostAndSpinnerUntilEnded) {
  QtTagConsolidationSheet sheet(
      {"Tag Consolidation", "Analyzing AI tags\u2026", "Preparing tags\u2026", true, true});
  EXPECT_EQ(sheet.dialog()->windowTitle(), "Tag Consolidation");
  EXPECT_EQ(sheet.dialog()->size(), QSize(520, 174));
  EXPECT_EQ(sheet.titleLabel()->text(), "Analyzing AI tags\u2026");
  EXPECT_EQ(sheet.detailLabel()->text(), "Preparing tags\u2026");
  EXPECT_EQ(sheet.costLabel()->text(), "Analysis cost so far: $0.0000");
  sheet.beginSheet(&parent_);
  EXPECT_EQ(sheet.dialog()->windowModality(), Qt::WindowModal);
  // These checks come after beginSheet() because a widget inside a dialog that is not shown
  // reports itself invisible whatever its own setting.
  EXPECT_TRUE(sheet.costLabel()->isVisible());
  EXPECT_TRUE(sheet.cancelButton()->isVisible());
  // A Qt progress bar whose range is 0 to 0 draws itself as busy instead of showing a share of
  // work done, so a maximum of 0 means the spinner is turning.
  EXPECT_EQ(sheet.spinner()->maximum(), 0) << "busy while the work runs";

  struct Case {
    std::optional<double> usd;
    const char* text;
  };
  // A small amount keeps four decimals so that it does not read as zero: 0.004 becomes $0.0040,
  // while 1.5 becomes $1.50. A missing amount says so in words rather than showing 0 or the last
  // known cost.
  for (const Case c : {Case{0.004, "Analysis cost so far: $0.0040"}, Case{1.5, "Analysis cost so far: $1.50"},
                       Case{std::nullopt, "Analysis cost so far: unavailable"}}) {
    sheet.updateCost(c.usd);
    EXPECT_EQ(sheet.costLabel()->text(), c.text);
  }

  // The two arguments are independent: an empty optional leaves its line as it was, so this call
  // changes the title alone and the next one the detail alone.
  sheet.update(std::string("Analyzing AI tags\u2026 40%"), std::nullopt);
  EXPECT_EQ(sheet.titleLabel()->text(), "Analyzing AI tags\u2026 40%");
  EXPECT_EQ(sheet.detailLabel()->text(), "Preparing tags\u2026");
  sheet.update(std::nullopt, std::string("Clustering tags"));
  EXPECT_EQ(sheet.detailLabel()->text(), "Clustering tags");

  int cancels = 0;
  sheet.setOnCancel([&] { ++cancels; });
  sheet.cancelButton()->click();
  sheet.cancelButton()->click();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(sheet.titleLabel()->text(), "Cancelling\u2026");
  // After Cancel the two lines part ways. The title is held at the cancelling text, but the detail
  // still follows the work, which may go on for a while until the owner ends the sheet.
  sheet.update(std::string("Analyzing AI tags\u2026 45%"), std::string("Still clustering"));
  EXPECT_EQ(sheet.titleLabel()->text(), "Cancelling\u2026") << "the poll does not undo Cancel";
  EXPECT_EQ(sheet.detailLabel()->text(), "Still clustering");

  sheet.endSheet();
  EXPECT_NE(sheet.spinner()->maximum(), 0) << "the spinner stops";
  EXPECT_FALSE(sheet.dialog()->isVisible());
}

TEST_F(QtSheetsTest, ApplySheetHasNoCostLineAndCannotBeDismissed) {
  QtTagConsolidationSheet sheet({"Tag Consolidation", "Applying selected mappings\u2026",
                                 "Creating backup and rewriting AI tags.", false, false});
  // 24 less in height than the analysis sheet's 174, which has both the cost line and the Cancel
  // button showing.
  EXPECT_EQ(sheet.dialog()->size(), QSize(520, 150));
  sheet.beginSheet(&parent_);
  EXPECT_FALSE(sheet.costLabel()->isVisible());
  EXPECT_FALSE(sheet.cancelButton()->isVisible());
  const QString costBefore = sheet.costLabel()->text();
  // The text is compared with what stood there before, not with a fixed string, so the check holds
  // whatever the hidden label contains.
  sheet.updateCost(2.0);
  EXPECT_EQ(sheet.costLabel()->text(), costBefore);

  int cancels = 0;
  sheet.setOnCancel([&] { ++cancels; });
  // With no Cancel button offered, Escape and the close control must not become a hidden way to
  // cancel: the callback is set but stays uncalled, and only endSheet() takes the dialog down.
  sheet.dialog()->reject();
  sheet.dialog()->close();
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(sheet.dialog()->isVisible());
  sheet.endSheet();
  EXPECT_FALSE(sheet.dialog()->isVisible());
}

// ---- The folder picker ----------------------------------------------------------------------------

class QtFolderPickerTest : public testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so a dialog that a failed assertion left open
  // is deleted while parent_ and queue_ still exist.
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(widget)) delete dialog;
    }
    for (QObject* child : parent_.children()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(child)) delete dialog;
    }
  }

  // The dialog shown now; one that closed may still wait for its deletion.
  QFileDialog* openDialog() {
    QFileDialog* found = nullptr;
    // The dialog appears only once the loop has run the posted request, so this polls instead of
    // looking once. If none shows up in time the result stays null, which is why callers assert on
    // it before using the dialog.
    runLoopUntil([&] {
      // Searches below parent_ only; a dialog opened on another window is not found here.
      for (QFileDialog* dialog : parent_.findChildren<QFileDialog*>())
        if (dialog->isVisible()) found = dialog;
      return found != nullptr;
    });
    return found;
  }
  static std::filesystem::path shownFolder(const QFileDialog& dialog) {
    // Folders are compared in canonical form, since a temporary or home folder may be reached
    // through a symbolic link. The weak variant also accepts a path whose last parts do not exist.
    return std::filesystem::weakly_canonical(dialog.directory().absolutePath().toStdString());
  }

  // Asks on the main queue and keeps the answer here.
  void ask(QtFolderPicker& picker, FolderPickerRequest request) {
    // The request is copied into the coroutine, but the picker is held by reference, so a test has
    // to wait for answered before its picker goes out of scope. That is why even the tests that
    // only look at the dialog end with reject() and a wait.
    platform::coSpawn(queue_.mainQueue().executor(), [this, &picker, request]() -> asio::awaitable<void> {
      auto choosing = picker.chooseFolder(request);
      // An asio awaitable can be moved but not copied, so the named one has to be moved into
      // co_await.
      answer = co_await std::move(choosing);
      // Set after answer, so whoever sees the flag can read the result. The flag is needed because
      // an empty answer is also what a cancelled dialog gives.
      answered = true;
    });
  }

  QCoreApplication& application_ = testing_support::qtApplication();
  QtMainQueue queue_;
  QWidget parent_;
  testing_support::TempDir folder_;
  std::optional<std::filesystem::path> answer;
  bool answered = false;
};

TEST_F(QtFolderPickerTest, AsksForOneFolderModalToTheWindowAndHandsItBack) {
  parent_.show();
  QtFolderPicker picker([this] { return &parent_; });
  // The closing true lets the user make folders, which shows up below as the dialog's ReadOnly
  // option being off. A request with false there turns the option on.
  ask(picker,
      {"Export All Items", "Choose a folder where tessaro should write 1 Markdown file.", "Export", true});
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(answered) << "asking does not wait for the user";
  EXPECT_EQ(dialog->windowTitle(), "Export All Items");
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly)) << "new folders can be made";
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  auto* message = dialog->findChild<QLabel*>(QtFolderPicker::kMessageLabelName);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Choose a folder where tessaro should write 1 Markdown file.");

  const QString path = QString::fromStdString(folder_.path().string());
  // The user goes into the folder and chooses it.
  dialog->setDirectory(path);
  // The dialog's own accept() checks the chosen folder, as the Choose button does.
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::filesystem::weakly_canonical(*answer), std::filesystem::weakly_canonical(folder_.path()));
}

TEST_F(QtFolderPickerTest, OpensInTheStartFolderWithTheNameFieldFilled) {
  parent_.show();
  std::filesystem::create_directories(folder_.path() / "Notes");
  QtFolderPicker picker([this] { return &parent_; });
  FolderPickerRequest request{"Reauthorize Notes", "", "Authorize", false};
  request.startFolder = folder_.path();
  request.nameFieldValue = "Notes";
  ask(picker, request);
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(std::filesystem::weakly_canonical(dialog->directory().absolutePath().toStdString()),
            std::filesystem::weakly_canonical(folder_.path()));
  // This is the object name Qt gives the name field of its own widget-based file dialog. A native
  // platform dialog has no such child, so the lookup also depends on Qt's dialog being the one in
  // use.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "Notes");
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
}

TEST_F(QtFolderPickerTest, CancellingAnswersNothingAndAReadOnlyRequestOffersNoNewFolder) {
  parent_.show();
  QtFolderPicker picker([this] { return &parent_; });
  ask(picker, {"Pick", "", "Choose", false});
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
  // An empty message adds no label at all, rather than an empty one taking up room in the dialog.
  EXPECT_EQ(dialog->findChild<QLabel*>(QtFolderPicker::kMessageLabelName), nullptr);
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  EXPECT_EQ(answer, std::nullopt);
}

TEST_F(QtFolderPickerTest, WithoutAStartFolderItOpensInTheHomeThenWhereTheUserLastChose) {
  parent_.show();
  // Shared by the two pickers through a pointer and declared before them, so it outlives both.
  QtFolderPicker::Memory memory;
  QtFolderPicker picker([this] { return &parent_; }, &memory);
  ask(picker, {"Add Folder", "", "Add", false});
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shownFolder(*dialog), std::filesystem::weakly_canonical(QDir::homePath().toStdString()))
      << "not the working folder the program was started in";
  dialog->setDirectory(QString::fromStdString(folder_.path().string()));
  // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
  // virtual, so QFileDialog's version still runs and checks the choice. With nothing selected, the
  // folder being shown is the one chosen.
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));

  // Another picker of the program opens where the user chose.
  QtFolderPicker other([this] { return &parent_; }, &memory);
  // Reset before each further request; otherwise the next wait would see the flag of the previous
  // round and end at once.
  answered = false;
  ask(other, {"Add Folder", "", "Add", false});
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shownFolder(*dialog), std::filesystem::weakly_canonical(folder_.path()));
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));

  // A request's own start folder still wins, and a remembered folder that is gone is not opened.
  answered = false;
  FolderPickerRequest request{"Reauthorize", "", "Authorize", false};
  request.startFolder = QDir::homePath().toStdString();
  ask(picker, request);
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shownFolder(*dialog), std::filesystem::weakly_canonical(QDir::homePath().toStdString()));
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  // This path was never created. The picker must notice that and fall back to the home folder, as
  // it does with an empty memory.
  memory.lastFolder = folder_.path() / "gone";
  answered = false;
  ask(picker, {"Add Folder", "", "Add", false});
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shownFolder(*dialog), std::filesystem::weakly_canonical(QDir::homePath().toStdString()));
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
}

// An export's dialog, a file to save or a folder to export to, opens where the last export went,
// else in the Documents folder, and never in a folder the program watches, such as the one just
// added as a source: a Return there would write the export where its watcher makes an item of it.
// Choosing a watched folder in the dialog still works. Run on xcb under openbox too.
TEST_F(QtFolderPickerTest, AnExportOpensWhereTheLastExportWentButNeverInAWatchedFolder) {
  parent_.show();
  const std::filesystem::path documents =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
  // The location Qt names need not exist yet, and the dialog can only open in a folder that does.
  std::filesystem::create_directories(documents);
  // Both folders sit directly under folder_, and only this one is reported as watched. Its parent
  // is therefore a folder the picker may open in when the last export went here.
  const std::filesystem::path vault = folder_.path() / "Vault";
  const std::filesystem::path exports = folder_.path() / "Exports";
  std::filesystem::create_directories(vault);
  std::filesystem::create_directories(exports);
  int watchedReads = 0;
  QtFolderPicker::Memory memory;
  // The third argument is a coroutine the picker awaits to learn the watched folders. Counting its
  // runs shows which requests ask for them.
  QtFolderPicker picker([this] { return &parent_; }, &memory,
                        [&]() -> asio::awaitable<std::vector<std::filesystem::path>> {
                          ++watchedReads;
                          co_return std::vector<std::filesystem::path>{vault};
                        });
  const auto save = [&](std::string name) {
    answered = false;
    platform::coSpawn(queue_.mainQueue().executor(), [this, &picker, name]() -> asio::awaitable<void> {
      auto choosing = picker.chooseSaveFile({"Export Markdown File", "", name, "md", "Export", true});
      answer = co_await std::move(choosing);
      answered = true;
    });
    return openDialog();
  };
  const auto canonical = [](const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(path);
  };

  // The source is added: its folder is the one last chosen.
  ask(picker, {"Add Folder", "", "Add", false});
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(QString::fromStdString(vault.string()));
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  EXPECT_EQ(watchedReads, 0) << "only an export asks which folders are watched";

  // Saves a file: the dialog opens in opensIn, the user goes to savesIn (stays, when empty) and
  // presses Return; the file it answers.
  const auto exportFile = [&](const std::string& name, const std::filesystem::path& opensIn,
                              const std::filesystem::path& savesIn) -> std::optional<std::filesystem::path> {
    QFileDialog* shown = save(name);
    // A dialog that never opened becomes an empty result, so the comparison at the call fails with
    // the expected path instead of the test crashing on a null pointer.
    if (shown == nullptr) return std::nullopt;
    EXPECT_EQ(shownFolder(*shown), canonical(opensIn)) << name;
    if (!savesIn.empty()) shown->setDirectory(QString::fromStdString(savesIn.string()));
    static_cast<QDialog*>(shown)->accept();
    // The wait has to come first in this condition: answer still holds the previous export's path
    // until the new one is in.
    if (!runLoopUntil([&] { return answered; }) || !answer) return std::nullopt;
    return canonical(*answer);
  };
  // The first export opens in Documents; Return there writes it there.
  EXPECT_EQ(exportFile("Trip.md", documents, {}), canonical(documents / "Trip.md"));
  // The user chooses the watched folder: the export goes there.
  EXPECT_EQ(exportFile("Notes.md", documents, vault), canonical(vault / "Notes.md"));
  // The next export does not open there, but in the folder above it.
  EXPECT_EQ(exportFile("Again.md", folder_.path(), {}), canonical(folder_.path() / "Again.md"));

  // A folder chosen for an export is where the next one opens, a file's as a folder's.
  answered = false;
  FolderPickerRequest exportAll{"Export All Items", "", "Export", true};
  // This flag is what makes a folder request count as an export. The earlier Add Folder request
  // leaves it unset, and so asked for no watched folders.
  exportAll.forExport = true;
  ask(picker, exportAll);
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(shownFolder(*dialog), canonical(folder_.path()));
  dialog->setDirectory(QString::fromStdString(exports.string()));
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  EXPECT_EQ(exportFile("Last.md", exports, {}), canonical(exports / "Last.md"));
  // One read for each export: Trip, Notes, Again, the folder export and Last make five. The list
  // is asked for afresh every time, so a source added between two exports is taken into account.
  EXPECT_EQ(watchedReads, 5);
}

// A request made from another window than the picker's own (the Reauthorize button of Settings)
// opens its dialog on that window, centred over it, and not on the main window, which would come up
// over Settings with it. Run on xcb under openbox too.
TEST_F(QtFolderPickerTest, TheDialogBelongsToTheWindowItWasAskedFrom) {
  const WindowAreaKeeper keeper(QApplication::instance());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The two windows must have clearly different centres. On an area of 800 by 800 at the origin
  // this one is 360 by 400 at (20, 40), centred near (200, 240), while the settings window is 540
  // by 720 at (240, 30), centred near (510, 390). A dialog centred on the wrong window would miss
  // by far more than the tolerance used below.
  parent_.setGeometry(area.x() + 20, area.y() + 40, area.width() / 2 - 40, area.height() / 2);
  parent_.show();
  // Off the screen's centre, and wide enough on a desktop's screen for the dialog to fit over it.
  QWidget settings;
  settings.setGeometry(area.x() + area.width() * 3 / 10, area.y() + 30, area.width() * 7 / 10 - 20,
                       area.height() - 80);
  settings.show();
  settings.raise();
  QApplication::setActiveWindow(&settings);
  // The request goes to the window that is active when it is made, so it must not be sent before
  // the activation has taken effect.
  ASSERT_TRUE(
      runLoopUntil([&] { return settings.isVisible() && QApplication::activeWindow() == &settings; }));
  QtFolderPicker picker([this] { return &parent_; });
  FolderPickerRequest request{"Reauthorize Notes", "", "Authorize", false};
  request.startFolder = folder_.path();
  ask(picker, request);
  QFileDialog* dialog = nullptr;
  // openDialog() cannot serve here, as it looks below parent_ and the dialog is expected under
  // settings.
  ASSERT_TRUE(runLoopUntil([&] {
    for (QFileDialog* shown : settings.findChildren<QFileDialog*>())
      if (shown->isVisible()) dialog = shown;
    return dialog != nullptr;
  }));
  EXPECT_EQ(dialog->parentWidget(), &settings);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  // A widget has no window handle until its native window exists, and the next checks and frameOf
  // read through it.
  ASSERT_NE(dialog->windowHandle(), nullptr);
  EXPECT_EQ(dialog->windowHandle()->transientParent(), settings.windowHandle());
  const auto frameOf = [](const QWidget& shown) {
    // geometry() leaves out the title bar and borders. Adding the frame margins gives the outer
    // rectangle, which is what looks centred to the user when the two frames differ.
    return shown.geometry().marginsAdded(shown.windowHandle()->frameMargins());
  };
  const auto offset = [&] { return frameOf(*dialog).center() - frameOf(settings).center(); };
  // The window may still be moved after it is shown, so offset() is worked out anew on each turn.
  // The result is ignored on purpose: where the screen is too small for centring, the wait just
  // runs out. A distance of 2 allows one pixel of rounding on each axis.
  runLoopUntil([&] { return offset().manhattanLength() <= 2; }, std::chrono::seconds(2));
  // Centred as far as the screen's area lets it be (the offscreen screen is small).
  QRect centred = frameOf(*dialog);
  // Builds the place the dialog would have if centred exactly. If that lies within the screen's
  // area the dialog must be there; if not, it only has to be wholly inside the area.
  centred.moveCenter(frameOf(settings).center());
  if (area.contains(centred)) {
    EXPECT_LE(offset().manhattanLength(), 2);
  } else {
    EXPECT_TRUE(area.contains(frameOf(*dialog)));
  }
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  EXPECT_EQ(answer, std::nullopt);

  // Asked while no window of the program is active, it opens on the picker's own window.
  settings.hide();
  answered = false;
  // The same request can be sent again because ask() takes its own copy. openDialog() fits this
  // time, since the dialog now belongs to parent_.
  ask(picker, request);
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), &parent_);
  dialog->reject();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
}

TEST_F(QtFolderPickerTest, AsksWhereToSaveOneMarkdownFileWithItsNamePreset) {
  parent_.show();
  QtFolderPicker picker([this] { return &parent_; });
  SaveFilePickerRequest request{"Export Markdown File",
                                "Choose where to save the Markdown file.",
                                "2024-12-30-Clip.md",
                                "md",
                                "Export",
                                true};
  // Written out because ask() takes folder requests only; the answer lands in the same two
  // members, so the waits work alike.
  platform::coSpawn(queue_.mainQueue().executor(), [this, &picker, request]() -> asio::awaitable<void> {
    auto choosing = picker.chooseSaveFile(request);
    answer = co_await std::move(choosing);
    answered = true;
  });
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Export Markdown File");
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->defaultSuffix(), "md");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
  auto* message = dialog->findChild<QLabel*>(QtFolderPicker::kMessageLabelName);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Choose where to save the Markdown file.");
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "2024-12-30-Clip.md");

  dialog->setDirectory(QString::fromStdString(folder_.path().string()));
  dialog->selectFile(QString::fromStdString((folder_.path() / "2024-12-30-Clip.md").string()));
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  ASSERT_TRUE(answer.has_value());
  // The preset name already ends in the default suffix, and it comes back unchanged, not as
  // "Clip.md.md".
  EXPECT_EQ(std::filesystem::weakly_canonical(*answer),
            std::filesystem::weakly_canonical(folder_.path() / "2024-12-30-Clip.md"));
}

// The chat transcript's export: a name typed without a suffix is given ".md", and the dialog is
// opened with open(), so asking returns to the loop at once.
TEST_F(QtFolderPickerTest, TheChatExportDialogAddsTheMarkdownSuffixToATypedName) {
  parent_.show();
  QtFolderPicker picker([this] { return &parent_; });
  SaveFilePickerRequest request{"Export Chat with Sources",
                                "Choose where to save the chat transcript.",
                                "Trip planning 2025-03-14.md",
                                "md",
                                "Export",
                                true};
  platform::coSpawn(queue_.mainQueue().executor(), [this, &picker, request]() -> asio::awaitable<void> {
    auto choosing = picker.chooseSaveFile(request);
    answer = co_await std::move(choosing);
    answered = true;
  });
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(answered) << "asking does not wait for the user";
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->windowTitle(), "Export Chat with Sources");
  EXPECT_EQ(dialog->defaultSuffix(), "md");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
  auto* message = dialog->findChild<QLabel*>(QtFolderPicker::kMessageLabelName);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Choose where to save the chat transcript.");
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "Trip planning 2025-03-14.md");

  dialog->setDirectory(QString::fromStdString(folder_.path().string()));
  // Qt adds the default suffix only to a name that has none, so the whole preset is replaced by a
  // name without a dot: "Chat notes" comes back as "Chat notes.md".
  name->setText("Chat notes");
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(runLoopUntil([&] { return answered; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::filesystem::weakly_canonical(*answer),
            std::filesystem::weakly_canonical(folder_.path() / "Chat notes.md"));
}

// The review the consolidation command awaits: shown on the program's main queue, it answers once,
// with the mappings Apply chose.
TEST_F(QtSheetsTest, TheConsolidationReviewIsAwaitedOnTheMainQueueAndAnswersWhatApplyChose) {
  // This fixture has no queue of its own, so the test makes one; application_ already exists by
  // then.
  QtMainQueue queue;
  TagConsolidationService::TagConsolidationPlan plan;
  plan.sourceNamespaces = {"folder:/notes"};
  TagConsolidationService::TagConsolidationProposal proposal;
  proposal.canonicalTag = "Machine Learning";
  proposal.aliases = {"ML"};
  // Selected from the start, so pressing Apply without touching the list is enough to get this
  // mapping in the answer.
  proposal.isDefaultSelected = true;
  plan.proposals = {proposal};
  QtTagConsolidationReviewSheet review(plan, "Work");
  HeadlessWindow headless;
  std::optional<TagConsolidationReviewSheet::Selection> answer;
  int answers = 0;
  // Everything is captured by reference, so the test must not end before the coroutine has stored
  // its answer; the wait for answers sees to that.
  platform::coSpawn(queue.mainQueue().executor(), [&]() -> asio::awaitable<void> {
    auto reviewing = review.present(headless);
    answer = co_await std::move(reviewing);
    ++answers;
  });
  ASSERT_TRUE(runLoopUntil([&] { return review.controller().sheet()->isVisible(); }));
  EXPECT_EQ(review.controller().sheet()->parentWidget(), nullptr) << "no Qt main window: a window of its own";
  // The sheet is up but nothing has been answered: the coroutine is suspended in present() while
  // the loop stays free to deliver the click.
  EXPECT_EQ(answers, 0);
  review.controller().applyButton()->click();
  ASSERT_TRUE(runLoopUntil([&] { return answers == 1; }));
  EXPECT_EQ(answer, (TagConsolidationReviewSheet::Selection{{"Machine Learning", {"ML"}}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
