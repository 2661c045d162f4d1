#include "app/qt/QtProgram.h"

#include <QMenuBar>

#include <string>
#include <utility>

#include "app/ExternalLinkOpener.h"
#include "app/ProgramComposition.h"
#include "app/qt/QtApplicationShell.h"
#include "app/qt/QtExportProgressSheet.h"
#include "app/qt/QtMainWindowFactory.h"
#include "app/qt/QtMenuBar.h"
#include "app/qt/QtTagConsolidationSheet.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "maintenance/BackupManager.h"
#include "platform/MainQueue.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {

namespace {

asio::awaitable<void> deleteSet(std::string setId) {
  auto deletion = SetDeletionCoordinator::shared().deleteSet(std::move(setId));
  co_await std::move(deletion);
}

asio::awaitable<std::optional<std::string>> publicDemoSetId() {
  auto lookup = PublicDemoManager::shared().publicDemoSetId();
  co_return co_await std::move(lookup);
}

asio::awaitable<std::optional<std::string>> installDemoSet() {
  auto install = PublicDemoManager::shared().installDemoSet();
  co_return co_await std::move(install);
}

// The Sources pane's Set deletion, demo library and add flows: the program's shared ones. The
// flows' sheets report nothing back yet; the coordinator's notices reload the pane meanwhile.
SettingsPaneServices withSourcesPaneServices(SettingsPaneServices services) {
  services.deleteSet = deleteSet;
  services.publicDemoSetId = publicDemoSetId;
  services.installDemoSet = installDemoSet;
  AlertPresenter* alerts = services.alertPresenter;
  services.makeSourceLaunchFlows = [alerts](std::function<void()>) -> std::unique_ptr<SourceLaunchFlows> {
    if (alerts == nullptr) return nullptr;
    return std::make_unique<SourceSetupFlows>(
        platform::MainQueue::shared(), *alerts, [](std::string_view trigger) {
          ExternalLinkOpener::shared().open(ExternalLinks::installPluginsGuide(), trigger);
        });
  };
  return services;
}

}  // namespace

QtProgram::QtProgram(platform::MainQueue& mainQueue, QtApplicationShell& shell,
                     std::unique_ptr<AppDelegate>& delegate)
    : shell_(shell),
      delegate_(delegate),
      alerts_(&mainQueue),
      folderPicker_([this] { return mainWindowWidget(); }),
      windows_([this] { return mainWindowWidget(); }) {}

QtProgram::~QtProgram() = default;

QtMainWindowHandle* QtProgram::mainWindow() const {
  if (!delegate_) return nullptr;
  return dynamic_cast<QtMainWindowHandle*>(delegate_->mainWindowController());
}

QWidget* QtProgram::mainWindowWidget() const {
  QtMainWindowHandle* handle = mainWindow();
  return handle != nullptr ? &handle->window() : nullptr;
}

void QtProgram::attachMenuBarToMainWindow() {
  QtMainWindowHandle* handle = mainWindow();
  if (handle == nullptr || menuBar_ == nullptr) return;
  handle->window().setMenuBar(menuBar_);
  menus_->setTimelineWidget(&handle->window().timeline());
}

AppDelegate::Options QtProgram::delegateOptions() {
  AppDelegate::Options options = composeProgram(parts());
  options.makeMainWindow = [this](AppEnvironment& environment) {
    return makeQtMainWindow(environment, alerts_, &pasteboard_);
  };
  options.terminate = [this] { shell_.requestQuit(); };
  options.activateApplication = [this] {
    if (MainWindowHandle* window = delegate_->mainWindowController()) window->makeKeyAndOrderFront();
  };
  options.installMainMenu = [this](const std::shared_ptr<Menu>& menu) {
    menuBar_ = new QMenuBar();
    menus_ = std::make_unique<QtMenuBar>(
        *menuBar_, menu,
        QtMenuBar::Handlers{
            [this](MenuItem& item) { return delegate_->validateUserInterfaceItem(&item); },
            [this](MenuAction action, MenuItem* sender) { delegate_->perform(action, sender); }});
  };
  options.pasteboard = &pasteboard_;
  options.windows = &windows_;
  options.makeSettingsWindowView = [](const SettingsPaneServices& services) {
    return std::make_unique<QtSettingsWindow>(withSourcesPaneServices(services));
  };
  options.backupManager = []() -> BackupManager& { return BackupManager::shared(); };
  // The tag consolidation service stays unset until it exists: the command then does nothing.
  options.makeExportProgressSheet = [](const std::string& title) -> std::unique_ptr<ExportProgressSheet> {
    return std::make_unique<QtExportProgressSheet>(title);
  };
  options.makeTaskActivitySheet =
      [](const TaskActivitySheet::Configuration& configuration) -> std::unique_ptr<TaskActivitySheet> {
    return std::make_unique<QtTagConsolidationSheet>(configuration);
  };
  return options;
}

}  // namespace quorvel
