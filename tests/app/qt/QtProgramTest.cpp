// The application delegate's options as the program builds them (QtProgram over ProgramOptions),
// under the offscreen platform in a private home, data and settings folder: every member the
// program owns is set, and the source coordinator they make asks the program's own folder dialog
// when a folder is added, then stores the folder's files; the main window's empty-state tiles open
// the program's set-up sheets and install flow.
#include "app/qt/QtProgram.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QtLoopTestSupport.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/composition/AppEnvironment.h"
#include "app/composition/ProgramCoordinatorAIServices.h"
#include "app/composition/ProgramOptions.h"
#include "app/delegate/OnlineSourceCostWarningAlerts.h"
#include "app/qt/QtApplicationShell.h"
#include "app/qt/QtMainQueue.h"
#include "app/qt/QtMainWindowFactory.h"
#include "app/qt/QtOnboardingPresenter.h"
#include "app/qt/QtTagConsolidationReviewSheet.h"
#include "core/QuorvelPathsTestSupport.h"
#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "support/HeldAlerts.h"
#include "support/TempDir.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"
#include "ui/qt/chat/ChatViewRoot.h"
#include "ui/qt/sources/QtSourcePanelSheets.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::runLoopUntil;

// One named member of the options and whether the program set it.
struct Member {
  std::string_view name;
  bool isSet;
};

// The home, data and settings folders of the whole process, set before anything reaches the
// shared settings or the shared database, which keep the first place they are given: both then
// live here, also when the test program is started by hand outside the test environment.
struct ProcessSandbox {
  // The three folders are made before the variables point at them. The db folder that the database
  // path names is not among them.
  ProcessSandbox() {
    for (const char* folder : {"home", "data", "config"}) fs::create_directories(root.path() / folder);
    environment.set("HOME", (root.path() / "home").string());
    environment.set("XDG_DATA_HOME", (root.path() / "data").string());
    environment.set("XDG_CONFIG_HOME", (root.path() / "config").string());
    environment.set("QUORVEL_DB_PATH", databaseFile().string());
    environment.unset("XCTestConfigurationFilePath");
  }
  fs::path databaseFile() const { return root.path() / "data" / "db" / "sources.db"; }

  // Declared before the environment because members are destroyed in reverse order: the object
  // holding the variables goes first, while the folder they point into still exists.
  testing_support::TempDir root;
  testing_support::ScopedEnvironment environment;
};

// The fixture's members are built in the order they are declared, and that order matters.
// Initialising root builds the sandbox, so the variables are in place before the application, the
// queue, the shell and the program are made. The delegate comes before the program, which is
// handed a reference to it.
class QtProgramTest : public ::testing::Test {
 protected:
  // Removes file dialogs a test left behind, shown or hidden, so that openDialog() in a later test
  // cannot pick up an old one. topLevelWidgets() returns a list of its own, so deleting a widget
  // does not disturb the loop. The body runs before the members are destroyed, so the program and
  // the shell are still there when the dialogs go.
  ~QtProgramTest() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QFileDialog*>(widget) != nullptr) delete widget;
    }
  }

  static ProcessSandbox& sandbox() {
    // Built on the first call and kept until the process ends, so the tests of this class share
    // one folder tree and one database file.
    static ProcessSandbox made;
    return made;
  }
  // As the program's entry point does, before anything asks for the shared main queue, and as
  // there once per process.
  static platform::MainQueue& sharedMainQueue() {
    // The static reference makes installShared() run on the first call only; fixtures made later
    // get the same queue back.
    static platform::MainQueue& installed = QtMainQueue::installShared();
    return installed;
  }

  // Reads the database file itself and gives the answer as text, which is why counts and flags are
  // compared with strings such as "3" and "1".
  static std::string query(const std::string& sql) {
    return testing_support::queryText(sandbox().databaseFile(), sql);
  }
  // Runs the event loop until a file dialog is visible and returns it, or null when the wait runs
  // out. The wait's own result can be dropped because the pointer already tells the two cases
  // apart. With several visible dialogs the last one in the list is returned.
  static QFileDialog* openDialog() {
    QFileDialog* found = nullptr;
    runLoopUntil([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog != nullptr && dialog->isVisible()) found = dialog;
      }
      return found != nullptr;
    });
    return found;
  }

  const fs::path& root = sandbox().root.path();
  QApplication& application = static_cast<QApplication&>(testing_support::qtApplication());
  platform::MainQueue& mainQueue = sharedMainQueue();
  QtApplicationShell shell{application, platform::UserActivity::shared()};
  std::unique_ptr<AppDelegate> delegate;
  QtProgram program{mainQueue, shell, delegate};
};

TEST_F(QtProgramTest, EveryMemberTheProgramOwnsIsSetAndBothFolderChoosersAreTheProgramsOne) {
  // Callables are checked by their conversion to bool and objects by a null test. Both end up in
  // one table of names, so a failure says which member is unset.
  const AppDelegate::Options options = program.delegateOptions();
  const std::vector<Member> delegateMembers = {
      {"makeMainWindow", static_cast<bool>(options.makeMainWindow)},
      {"alertPresenter", options.alertPresenter != nullptr},
      {"terminate", static_cast<bool>(options.terminate)},
      {"activateApplication", static_cast<bool>(options.activateApplication)},
      {"makeSourcesCoordinator", static_cast<bool>(options.makeSourcesCoordinator)},
      {"installMainMenu", static_cast<bool>(options.installMainMenu)},
      {"pasteboard", options.pasteboard != nullptr},
      {"windows", options.windows != nullptr},
      {"makeSettingsWindowView", static_cast<bool>(options.makeSettingsWindowView)},
      {"reembedCurrentSet", static_cast<bool>(options.reembedCurrentSet)},
      {"syncOpenRouterUsageAtLaunch", static_cast<bool>(options.syncOpenRouterUsageAtLaunch)},
      {"folderPicker", options.folderPicker != nullptr},
      {"makeExportProgressSheet", static_cast<bool>(options.makeExportProgressSheet)},
      {"makeTaskActivitySheet", static_cast<bool>(options.makeTaskActivitySheet)},
      {"tagConsolidationService", options.tagConsolidationService != nullptr},
      {"makeTagConsolidationReviewSheet", static_cast<bool>(options.makeTagConsolidationReviewSheet)},
      {"startTelemetry", static_cast<bool>(options.startTelemetry)},
      {"dismissOnboardingIfPresented", static_cast<bool>(options.dismissOnboardingIfPresented)},
  };
  // EXPECT rather than ASSERT, so one run names every unset member instead of stopping at the
  // first.
  for (const Member& member : delegateMembers)
    EXPECT_TRUE(member.isSet) << "AppDelegate::Options::" << member.name;
  // The consolidation's review is the sheet, not the placeholder that answers "cancelled".
  if (options.makeTagConsolidationReviewSheet) {
    // An unset factory has already been reported by the table, and the condition above keeps it
    // from being called. An empty plan is enough here because only the class of the sheet is
    // examined; it is not shown.
    const std::unique_ptr<TagConsolidationReviewSheet> review =
        options.makeTagConsolidationReviewSheet(TagConsolidationService::TagConsolidationPlan{}, "Personal");
    EXPECT_NE(dynamic_cast<QtTagConsolidationReviewSheet*>(review.get()), nullptr);
  }

  // Built from the parts of the same program object as the delegate's options, which is what makes
  // the pointer comparisons below meaningful.
  const SourcesCoordinator::Options coordinator = programSourcesCoordinatorOptions(program.parts());
  const std::vector<Member> coordinatorMembers = {
      {"defaults", coordinator.defaults != nullptr},
      {"notificationCenter", coordinator.notificationCenter != nullptr},
      {"mainQueue", coordinator.mainQueue != nullptr},
      {"clock", coordinator.clock != nullptr},
      {"registerWithSetDeletion", static_cast<bool>(coordinator.registerWithSetDeletion)},
      {"attachToOrchestrator", static_cast<bool>(coordinator.attachToOrchestrator)},
      {"onTitleQueueIdle", static_cast<bool>(coordinator.onTitleQueueIdle)},
      {"costWarningMeter", coordinator.costWarningMeter != nullptr},
      {"feedbinAuthenticator", coordinator.feedbinAuthenticator != nullptr},
      {"mailMessageParser", coordinator.mailMessageParser != nullptr},
      {"backfillBrowserClipsSafetyFiles", static_cast<bool>(coordinator.backfillBrowserClipsSafetyFiles)},
      {"alertPresenter", coordinator.alertPresenter != nullptr},
      {"folderPicker", coordinator.folderPicker != nullptr},
      {"hooks.kickAutoAIBackgroundNow", static_cast<bool>(coordinator.hooks.kickAutoAIBackgroundNow)},
      {"invalidateAutoPrecomputeEpoch", static_cast<bool>(coordinator.invalidateAutoPrecomputeEpoch)},
      {"costWarningPresenter", coordinator.costWarningPresenter != nullptr},
      {"aiServices", coordinator.aiServices != nullptr},
  };
  for (const Member& member : coordinatorMembers) {
    EXPECT_TRUE(member.isSet) << "SourcesCoordinator::Options::" << member.name;
  }
  // Compares addresses, not mere presence: two separate pickers would both pass the tables above
  // and fail here. The alert presenter and the main queue are held to the same rule below.
  EXPECT_EQ(coordinator.folderPicker, options.folderPicker);
  // The meter's warnings and the coordinator's answers meet in the one cost warning alert.
  EXPECT_NE(dynamic_cast<OnlineSourceCostWarningAlerts*>(coordinator.costWarningPresenter), nullptr);
  // A dynamic_cast of a null pointer gives null, so this fails for a missing service as well as
  // for one of another class.
  EXPECT_NE(dynamic_cast<ProgramCoordinatorAIServices*>(coordinator.aiServices), nullptr);
  EXPECT_EQ(coordinator.alertPresenter, options.alertPresenter);
  EXPECT_EQ(coordinator.mainQueue, &mainQueue);
}

TEST_F(QtProgramTest, AddingAFolderOpensTheProgramsFolderDialogAndStoresTheChosenFoldersFiles) {
  const fs::path folder = root / "Notes";
  fs::create_directories(folder);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the folder is added.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(folder / name) << "Notes of " << name;

  AppDelegate::Options options = program.delegateOptions();
  std::shared_ptr<SourcesCoordinator> coordinator;
  // The coordinator is made inside a main queue task, and the cast leaves the pointer null if the
  // factory returns another class. In that case the wait below runs out instead of a later line
  // using a null pointer.
  mainQueue.post([&] {
    coordinator = std::dynamic_pointer_cast<SourcesCoordinator>(
        options.makeSourcesCoordinator(SourcesDatabase::shared()));
  });
  // The pointer is tested first because it stays null until the posted task has run. ASSERT ends
  // the test here on a timeout, since the steps that follow dereference the coordinator.
  ASSERT_TRUE(runLoopUntil([&] { return coordinator && coordinator->hasHydratedActiveSources(); }, 60s));

  // Posted rather than called, so the flow starts inside the event loop that openDialog() runs
  // while it looks for the dialog.
  mainQueue.post([&] { coordinator->selectFolderSource(); });
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr) << "the add-folder flow asked no folder dialog";
  EXPECT_EQ(dialog->windowTitle(), "Select Folder");
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  // No entry is selected, and a QFileDialog in Directory mode then answers with the folder it is
  // showing. QFileDialog::accept() is protected while QDialog::accept() is public, hence the cast;
  // the call is virtual and still reaches the file dialog's version.
  dialog->setDirectory(QString::fromStdString(folder.string()));
  // The dialog's own accept() checks the chosen folder, as its Open button does.
  static_cast<QDialog*>(dialog)->accept();

  // A subquery that finds the new source by its type and folder path. It is spliced into the
  // queries below, so the test never needs to know the id.
  const std::string source =
      "(SELECT id FROM sources WHERE type = 'folder' AND namespace = '" + folder.string() + "')";
  // Both conditions are needed. Indexing also counts as not running before it has begun, when no
  // items exist yet, and the third item may be stored while indexing is still at work.
  const auto stored = [&] {
    return !coordinator->isIndexing() &&
           query("SELECT COUNT(*) FROM items WHERE source_id = " + source) == "3";
  };
  // On a timeout the message lists the namespaces that were stored, which shows whether the source
  // is missing or only its items are.
  EXPECT_TRUE(runLoopUntil(stored, 60s)) << query("SELECT group_concat(namespace) FROM sources");
  EXPECT_EQ(query("SELECT is_active FROM sources WHERE id = " + source), "1");
  // Display names hold the full path, so for a folder /x/Notes the first expected name is
  // /x/Notes/a.txt.
  const std::string notes = folder.string() + "/";
  // The inner SELECT sorts by name, so the joined text does not depend on the order in which the
  // files were indexed.
  EXPECT_EQ(
      query("SELECT group_concat(display_name) FROM (SELECT display_name FROM items WHERE source_id = " +
            source + " ORDER BY display_name)"),
      notes + "a.txt," + notes + "b.txt," + notes + "c.txt");

  // The coordinator goes on the main queue, once its own tasks have let it go.
  const std::weak_ptr<SourcesCoordinator> gone = coordinator;
  // The weak pointer expires when the last owner lets go, not when this reset runs, so the wait
  // also catches a reference that something else still holds.
  mainQueue.post([&] { coordinator.reset(); });
  EXPECT_TRUE(runLoopUntil([&] { return gone.expired(); }, 10s));
}

// Adds nothing to its base. The two window tests pass it to the environment as the regeneration
// orchestrator because neither of them regenerates a summary.
struct NoRegeneration : ManualSummaryRegenerationOrchestrating {};

TEST_F(QtProgramTest, TheEmptyStatesTilesOpenTheSetUpSheetsOnTheMainWindow) {
  auto coordinator = std::make_shared<testing_support::FakeSourcesCoordinator>();
  // One account, path first and address second. The path is the text expected in the mail sheet's
  // path field further down.
  coordinator->mailAccounts = {{"V10/IMAP-me@example.com", "me@example.com"}};
  testing_support::HeldAlerts alerts;
  InMemoryPasteboard pasteboard;
  // Declared before the handle, so if an ASSERT leaves the test early the window is still
  // destroyed before the environment it was built over.
  std::unique_ptr<AppEnvironment> environment;
  std::unique_ptr<MainWindowHandle> handle;
  bool built = false;
  mainQueue.post([&] {
    AppEnvironment::Options options;
    options.sourcesCoordinator = coordinator;
    options.manualSummaryRegenerationOrchestrator = std::make_shared<NoRegeneration>();
    environment = std::make_unique<AppEnvironment>(std::move(options));
    handle = makeQtMainWindow(*environment, alerts, &pasteboard);
    built = true;
  });
  ASSERT_TRUE(runLoopUntil([&] { return built; }));
  // Casting to a reference throws std::bad_cast if the factory returned another kind of handle, so
  // no null check is needed.
  QWidget& window = dynamic_cast<QtMainWindowHandle&>(*handle).window();
  // The sidebar's Chat tab holds the chat pane over the chat host's adapter.
  const auto* chat = window.findChild<ChatViewRoot*>("quorvel.sidebar.chatPane");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->composer()->accessibleName(), "ui.chat.input");
  // Matches on title and visibility together, because a sheet cancelled earlier may still be a
  // child of the window. Returns null when no such sheet appears in time.
  const auto openSheet = [&](const QString& title) {
    QtSourcePanelDialog* found = nullptr;
    runLoopUntil([&] {
      for (auto* dialog : window.findChildren<QtSourcePanelDialog*>())
        if (dialog->isVisible() && dialog->windowTitle() == title) found = dialog;
      return found != nullptr;
    });
    return found;
  };

  auto* mail = window.findChild<QAbstractButton*>("ui.source_launcher.mail");
  ASSERT_NE(mail, nullptr);
  mail->click();
  QtSourcePanelDialog* mailSheet = openSheet("Add Mail Source");
  ASSERT_NE(mailSheet, nullptr);
  // Window modality blocks the main window alone; an application-modal sheet would fail here.
  EXPECT_EQ(mailSheet->windowModality(), Qt::WindowModal);
  // The accounts come back from the global queue into the open sheet.
  EXPECT_TRUE(runLoopUntil([&] { return mailSheet->accountPopup->isEnabled(); }));
  // Read only after the popup is enabled, since the sheet opens before its accounts have arrived.
  EXPECT_EQ(mailSheet->accountPathField->text(), "V10/IMAP-me@example.com");
  mailSheet->cancelButton->click();

  auto* feedbin = window.findChild<QAbstractButton*>("ui.source_launcher.feedbin");
  ASSERT_NE(feedbin, nullptr);
  feedbin->click();
  QtSourcePanelDialog* feedbinSheet = openSheet("Add Feedbin Source");
  ASSERT_NE(feedbinSheet, nullptr);
  feedbinSheet->cancelButton->click();

  // The Chrome tile reaches the install flow: it stages (or cannot) and then asks or tells.
  auto* chrome = window.findChild<QAbstractButton*>("ui.source_launcher.chrome");
  ASSERT_NE(chrome, nullptr);
  chrome->click();
  // What the flow says depends on the machine, for instance on whether a supported browser is
  // installed. The test therefore waits for the first alert and accepts any of three titles.
  EXPECT_TRUE(runLoopUntil([&] { return !alerts.shown.empty(); }, 60s));
  const std::vector<std::string> flowTitles{"Could Not Install Chrome Extension",
                                            "No Supported Browser Found", "Install Browser Connector"};
  // ASSERT, because the next line reads the first alert and the wait above does not stop the test
  // when it fails.
  ASSERT_FALSE(alerts.shown.empty());
  EXPECT_NE(std::find(flowTitles.begin(), flowTitles.end(), alerts.shown[0].title), flowTitles.end())
      << alerts.shown[0].title;
  // Both sheets were cancelled, so the fake coordinator must have received neither a mail source
  // nor a Feedbin request.
  EXPECT_TRUE(coordinator->mailSources.empty());
  EXPECT_TRUE(coordinator->feedbinRequests.empty());

  bool gone = false;
  // Window first, then the environment it was built over, both on the main queue. The flag is set
  // last, so once the wait succeeds neither object can still be using the alerts, the pasteboard
  // or the coordinator, which are locals of this test.
  mainQueue.post([&] {
    handle.reset();
    environment.reset();
    gone = true;
  });
  EXPECT_TRUE(runLoopUntil([&] { return gone; }));
}

TEST_F(QtProgramTest, AFreshStartShowsOnboardingOnTheMainWindowUntilItIsDismissedOrQuit) {
  // The standard settings are shared by the whole process, so the key is removed here to give a
  // fresh start whichever tests ran before.
  platform::UserDefaults::standard().remove(MainWindowController::kOnboardingCompletedKey);
  auto coordinator = std::make_shared<testing_support::FakeSourcesCoordinator>();
  testing_support::HeldAlerts alerts;
  InMemoryPasteboard pasteboard;
  std::unique_ptr<AppEnvironment> environment;
  std::unique_ptr<MainWindowHandle> handle;
  bool shown = false;
  mainQueue.post([&] {
    AppEnvironment::Options options;
    options.sourcesCoordinator = coordinator;
    options.manualSummaryRegenerationOrchestrator = std::make_shared<NoRegeneration>();
    environment = std::make_unique<AppEnvironment>(std::move(options));
    handle = makeQtMainWindow(*environment, alerts, &pasteboard);
    handle->showWindow();
    shown = true;
  });
  ASSERT_TRUE(runLoopUntil([&] { return shown; }));
  auto& window = dynamic_cast<QtMainWindowHandle&>(*handle);
  ASSERT_NE(window.onboarding(), nullptr);
  // Searches again on each call instead of keeping a pointer, since the dialog shown after a
  // dismissal need not be the object shown before it.
  const auto visibleOnboarding = [&]() -> QDialog* {
    for (auto* dialog : window.window().findChildren<QDialog*>("quorvel.onboarding.window"))
      if (dialog->isVisible()) return dialog;
    return nullptr;
  };
  ASSERT_TRUE(runLoopUntil([&] { return visibleOnboarding() != nullptr; }));
  QDialog* dialog = visibleOnboarding();
  EXPECT_EQ(dialog->windowTitle(), "Welcome to tessaro");
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  // The active controller is there while the dialog is up and must be null again after the
  // dismissal below.
  EXPECT_NE(window.onboarding()->activeController(), nullptr);

  // The delegate's deep links close it.
  mainQueue.post([&] { window.onboarding()->dismissIfPresented(); });
  EXPECT_TRUE(runLoopUntil([&] { return visibleOnboarding() == nullptr; }));
  EXPECT_EQ(window.onboarding()->activeController(), nullptr);

  // Asked for again it shows; Quit takes the quit path and writes nothing.
  int quits = 0;
  // Replaces the quit action with a counter before onboarding is shown again, so the click below
  // can be counted while the test goes on.
  window.onboarding()->setTerminate([&] { ++quits; });
  mainQueue.post([&] { platform::NotificationCenter::shared().post(quorvelShowOnboarding); });
  ASSERT_TRUE(runLoopUntil([&] { return visibleOnboarding() != nullptr; }));
  auto* quit = visibleOnboarding()->findChild<QPushButton*>();
  for (auto* button : visibleOnboarding()->findChildren<QPushButton*>())
    if (button->text() == "Quit tessaro") quit = button;
  ASSERT_NE(quit, nullptr);
  quit->click();
  // Checked straight after the click with no loop run in between, so the quit action must be
  // called directly from the button. Closing the dialog may take longer and is waited for on the
  // next line.
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(runLoopUntil([&] { return visibleOnboarding() == nullptr; }));
  // The key was removed at the start and must still read false, so neither the dismissal nor the
  // quit may count as having completed onboarding.
  EXPECT_FALSE(platform::UserDefaults::standard().boolean(MainWindowController::kOnboardingCompletedKey));

  bool gone = false;
  // The same order as in the tile test: the window, then its environment, then the flag that ends
  // the wait.
  mainQueue.post([&] {
    handle.reset();
    environment.reset();
    gone = true;
  });
  EXPECT_TRUE(runLoopUntil([&] { return gone; }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
