#include "app/qt/QtProgram.h"

#include <QMenuBar>

#include <string>
#include <utility>

#include "app/ProgramComposition.h"
#include "app/qt/QtApplicationShell.h"
#include "app/qt/QtExportProgressSheet.h"
#include "app/qt/QtMainWindowFactory.h"
#include "app/qt/QtMenuBar.h"
#include "app/qt/QtTagConsolidationSheet.h"
#include "maintenance/BackupManager.h"

namespace quorvel {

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
    return std::make_unique<QtSettingsWindow>(services);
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
