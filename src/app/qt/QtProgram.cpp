/*
 * Fills the application delegate's options with functions that build and drive the Qt windows,
 * menus and sheets. The delegate is made from these options, so the functions capture this object
 * and look up the delegate and its main window when they run, not when they are created. The
 * launch therefore has an order: delegateOptions first, then the delegate, then the menu and main
 * window, and attachMenuBarToMainWindow once both of those exist. This object and the delegate
 * pointer it refers to must outlive every use of those functions.
 */
#include "app/qt/QtProgram.h"

#include <QApplication>
#include <QMenuBar>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/automation/AutomationWindowReport.h"
#include "app/composition/AppEnvironment.h"
#include "app/composition/ProgramComposition.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/qt/QtApplicationShell.h"
#include "app/qt/QtExportProgressSheet.h"
#include "app/qt/QtMainWindowFactory.h"
#include "app/qt/QtMenuBar.h"
#include "app/qt/QtOnboardingPresenter.h"
#include "app/qt/QtPlatformServices.h"
#include "app/qt/QtQuickLook.h"
#include "app/qt/QtSourceLaunchFlows.h"
#include "app/qt/QtTagConsolidationReviewSheet.h"
#include "app/qt/QtTagConsolidationSheet.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "maintenance/BackupManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/qt/WindowPlacement.h"
#include "ui/qt/sources/QtSourcePanelSheets.h"
#include "ui/sources/ChromeExtensionInstallFlow.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {

namespace {

// The id is taken by value so that it lives in the coroutine's frame; a reference could dangle
// while the deletion is suspended. As with the other coroutines here, nothing starts until the
// result is awaited.
asio::awaitable<void> deleteSet(std::string setId) {
  auto deletion = SetDeletionCoordinator::shared().deleteSet(std::move(setId));
  co_await std::move(deletion);
}

asio::awaitable<std::optional<std::string>> publicDemoSetId() {
  auto lookup = PublicDemoManager::shared().publicDemoSetId();
  co_return co_await std::move(lookup);
}

asio::awaitable<bool> isPublicDemoSet(std::string setId) {
  auto check = PublicDemoManager::shared().isPublicDemoSet(std::move(setId));
  co_return co_await std::move(check);
}

asio::awaitable<std::optional<std::string>> installDemoSet() {
  auto install = PublicDemoManager::shared().installDemoSet();
  co_return co_await std::move(install);
}

// The Sources pane's set-up sheets open on the settings window.
QWidget* settingsSheetHost() {
  // The search also finds a settings window that is hidden. Without one, the active window is
  // used, which is null when no window of the program is active.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (dynamic_cast<QtSettingsWindow*>(widget) != nullptr) return widget;
  return QApplication::activeWindow();
}

}  // namespace

// The Sources pane's Set deletion, demo library and add flows, and the AI pane's demo check: the
// program's shared ones.
SettingsPaneServices QtProgram::withSourcesPaneServices(SettingsPaneServices services) const {
  services.deleteSet = deleteSet;
  services.publicDemoSetId = publicDemoSetId;
  services.isPublicDemoSet = isPublicDemoSet;
  services.installDemoSet = installDemoSet;
  // The launch flows need an alert presenter; without one makeSourceLaunchFlows stays as the
  // caller passed it, while the four functions above are still set.
  if (services.alertPresenter == nullptr) return services;
  // The lambda copies services before the assignment takes place, so the copy does not contain
  // this new factory and no cycle arises.
  services.makeSourceLaunchFlows =
      [this, services](std::function<void()> onSetupFinished) -> std::unique_ptr<SourceLaunchFlows> {
    // Looked up each time flows are made, because the main window may not have existed when the
    // services were put together. With no main window the install flow passed on is null.
    QtMainWindowHandle* handle = mainWindow();
    std::shared_ptr<ChromeExtensionInstallFlow> chromeInstall =
        handle != nullptr ? handle->chromeExtensionInstall() : nullptr;
    // The Chromium flow is the one the main window's empty state runs; a sheet that added a source
    // reloads the pane.
    return std::make_unique<QtSourceLaunchFlows>(settingsSheetHost, services.alertPresenter,
                                                 services.sourcesCoordinator, services.database,
                                                 std::move(chromeInstall), std::move(onSetupFinished));
  };
  return services;
}

// The delegate pointer is usually still empty here, so the constructor only binds the reference;
// the callbacks read it later. The main queue is captured by reference too and must outlive the
// trigger.
QtProgram::QtProgram(platform::MainQueue& mainQueue, QtApplicationShell& shell,
                     std::unique_ptr<AppDelegate>& delegate)
    : shell_(shell),
      delegate_(delegate),
      alerts_(&mainQueue),
      folderPicker_([this] { return mainWindowWidget(); }, nullptr, QtFolderPicker::programSourceFolders()),
      automationFolderPicker_(folderPicker_, AutomationFolderSource::folderFromEnvironment()),
      windows_([this] { return mainWindowWidget(); }) {
  // A test run that names a folder adds it through the Sources pane's flow once the timeline shows.
  automationFolderSource_ = std::make_unique<AutomationFolderSourceTrigger>(
      platform::NotificationCenter::shared(), automationFolderPicker_.hasPendingAnswer(), [this, &mainQueue] {
        // Posted rather than run inside the trigger's callback, so the delegate and its
        // environment are checked when the work runs, not when it was queued.
        mainQueue.post([this] {
          if (delegate_ && delegate_->environment() != nullptr)
            delegate_->environment()->sourcesCoordinator().selectFolderSource();
        });
      });
  if (std::optional<std::filesystem::path> folder = AutomationWindowReport::folderFromEnvironment()) {
    // Stays null unless the environment names a report folder.
    automationWindowReporter_ = std::make_unique<QtAutomationWindowReporter>(
        std::move(*folder), [this] { return mainWindowWidget(); });
  }
}

QtProgram::~QtProgram() = default;

QtMainWindowHandle* QtProgram::mainWindow() const {
  if (!delegate_) return nullptr;
  // Gives null both when the delegate has no main window yet and when its window is not a Qt one,
  // so callers need a single null check.
  return dynamic_cast<QtMainWindowHandle*>(delegate_->mainWindowController());
}

QWidget* QtProgram::mainWindowWidget() const {
  QtMainWindowHandle* handle = mainWindow();
  return handle != nullptr ? &handle->window() : nullptr;
}

void QtProgram::attachMenuBarToMainWindow() {
  QtMainWindowHandle* handle = mainWindow();
  // menus_ is created together with menuBar_, so this check covers both. A call made too early
  // does nothing and has to be repeated once the window exists.
  if (handle == nullptr || menuBar_ == nullptr) return;
  handle->window().setMenuBar(menuBar_);
  menus_->setTimelineWidget(&handle->window().timeline());
}

AppDelegate::Options QtProgram::delegateOptions() {
  // composeProgram supplies the base options; the assignments below add to them or replace what it
  // set, so they must come after it.
  AppDelegate::Options options = composeProgram(parts());
  options.makeMainWindow = [this](AppEnvironment& environment) {
    std::unique_ptr<MainWindowHandle> window = makeQtMainWindow(environment, alerts_, &pasteboard_);
    // Quitting from onboarding takes the program's quit path.
    if (auto* handle = dynamic_cast<QtMainWindowHandle*>(window.get()); handle && handle->onboarding())
      handle->onboarding()->setTerminate([this] { shell_.requestQuit(); });
    return window;
  };
  options.makeQuickLookEnvironment = [this](AppEnvironment& environment) {
    return makeQtQuickLookEnvironment(environment, alerts_, &pasteboard_);
  };
  // The exit status is passed on to the shell, whereas quitting from onboarding uses requestQuit's
  // default.
  options.terminate = [this](int exitStatus) { shell_.requestQuit(exitStatus); };
  // ---- Onboarding ----
  options.dismissOnboardingIfPresented = [this] {
    if (QtMainWindowHandle* handle = mainWindow(); handle && handle->onboarding())
      handle->onboarding()->dismissIfPresented();
  };
  // ---- End of onboarding ----
  options.activateApplication = [this] {
    // Activating the application means bringing its main window forward; before that window exists
    // the request is dropped.
    if (MainWindowHandle* window = delegate_->mainWindowController()) window->makeKeyAndOrderFront();
  };
  options.installMainMenu = [this](const std::shared_ptr<Menu>& menu) {
    // Created without a parent, since there may be no window to hold it yet. The handlers below
    // use delegate_ unchecked, so menu items may be validated or performed only while the delegate
    // exists.
    menuBar_ = new QMenuBar();
    menus_ = std::make_unique<QtMenuBar>(
        *menuBar_, menu,
        QtMenuBar::Handlers{
            [this](MenuItem& item) { return delegate_->validateUserInterfaceItem(&item); },
            [this](MenuAction action, MenuItem* sender) { delegate_->perform(action, sender); }});
  };
  options.showKeyboardShortcuts = [this](const std::shared_ptr<Menu>& menu) {
    // The window is kept between uses, and only its sections are replaced each time.
    if (!shortcutsWindow_) shortcutsWindow_ = std::make_unique<QtKeyboardShortcutsWindow>();
    // Read from the menus as they are now: their titles follow the selection.
    shortcutsWindow_->setSections(keyboardShortcutSections(*menu));
    // It opens over the main window, as a sheet of it would; once shown it stays where it is put.
    QWidget* main = mainWindowWidget();
    // Centring needs a main window that is on screen; otherwise the shortcuts window is shown
    // without being placed here.
    if (!shortcutsWindow_->isVisible() && main != nullptr && main->isVisible())
      WindowPlacement::centreOver(*shortcutsWindow_, *main);
    shortcutsWindow_->show();
    shortcutsWindow_->raise();
    shortcutsWindow_->activateWindow();
  };
  options.pasteboard = &pasteboard_;
  options.windows = &windows_;
  options.makeSettingsWindowView = [this](const SettingsPaneServices& services) {
    // The caller's services are const, so withSourcesPaneServices works on a copy, and the window
    // keeps that completed copy.
    return std::make_unique<QtSettingsWindow>(withSourcesPaneServices(services));
  };
  options.backupManager = []() -> BackupManager& { return BackupManager::shared(); };
  options.makeExportProgressSheet = [](const std::string& title) -> std::unique_ptr<ExportProgressSheet> {
    return std::make_unique<QtExportProgressSheet>(title);
  };
  options.makeTaskActivitySheet =
      [](const TaskActivitySheet::Configuration& configuration) -> std::unique_ptr<TaskActivitySheet> {
    // Every task activity sheet asked for through these options is of this one type; the
    // configuration alone tells them apart.
    return std::make_unique<QtTagConsolidationSheet>(configuration);
  };
  // Consolidate AI Tags: analysis, then this review, then the apply.
  options.makeTagConsolidationReviewSheet =
      [](const TagConsolidationService::TagConsolidationPlan& plan,
         const std::string& setDisplayName) -> std::unique_ptr<TagConsolidationReviewSheet> {
    return std::make_unique<QtTagConsolidationReviewSheet>(plan, setDisplayName);
  };
  return options;
}

}  // namespace quorvel
