// The program's Qt parts and the application delegate's options built over them: the alerts, the
// one folder chooser, the clipboard, the key window and the menu bar the launch builds, each drawn
// on the delegate's main window once it exists. One per process, made by the program's entry point
// before the delegate; it outlives the loop.
#pragma once

#include <memory>

#include "app/automation/AutomationFolderSource.h"
#include "app/composition/ProgramOptions.h"
#include "app/delegate/AppDelegate.h"
#include "app/qt/QtAlertPresenter.h"
#include "app/qt/QtAutomationWindowReporter.h"
#include "app/qt/QtFolderPicker.h"
#include "app/qt/QtKeyboardShortcutsWindow.h"
#include "app/qt/QtPlatformServices.h"

class QMenuBar;
class QWidget;

namespace quorvel {

namespace platform {
class MainQueue;
}

class QtApplicationShell;
class QtMainWindowHandle;
class QtMenuBar;

class QtProgram {
 public:
  // delegate: where the delegate made with delegateOptions() will be; the options' functions
  // reach it only once it is there.
  QtProgram(platform::MainQueue& mainQueue, QtApplicationShell& shell,
            std::unique_ptr<AppDelegate>& delegate);
  ~QtProgram();
  QtProgram(const QtProgram&) = delete;
  QtProgram& operator=(const QtProgram&) = delete;

  // The program's graph (composeProgram over parts()) with the Qt parts: the main
  // window, the application's answers, the menus, the clipboard, the key window, the settings
  // window and the sheets.
  AppDelegate::Options delegateOptions();
  ProgramParts parts() { return {alerts_, automationFolderPicker_}; }
  QtAlertPresenter& alerts() { return alerts_; }

  // The delegate's main window, or null before the launch made it.
  QtMainWindowHandle* mainWindow() const;
  // Moves the menu bar the launch built into the main window once both exist.
  void attachMenuBarToMainWindow();

 private:
  QWidget* mainWindowWidget() const;
  // The Sources pane's services over the program's shared Set deletion, demo library and flows.
  SettingsPaneServices withSourcesPaneServices(SettingsPaneServices services) const;

  QtApplicationShell& shell_;
  std::unique_ptr<AppDelegate>& delegate_;
  QtAlertPresenter alerts_;
  QtFolderPicker folderPicker_;
  // The dialog, answered ahead once in a test run that names a folder to add (inert otherwise).
  AutomationFolderPicker automationFolderPicker_;
  std::unique_ptr<AutomationFolderSourceTrigger> automationFolderSource_;
  // Grabs and reports the main window on SIGUSR1 in a test run that names a report folder; null
  // otherwise.
  std::unique_ptr<QtAutomationWindowReporter> automationWindowReporter_;
  QtPasteboard pasteboard_;
  QtApplicationWindows windows_;
  // Built by the launch before the main window exists; the bar moves into that window.
  QMenuBar* menuBar_ = nullptr;
  std::unique_ptr<QtMenuBar> menus_;
  // Made when Help → Show Keyboard Shortcuts is first chosen.
  std::unique_ptr<QtKeyboardShortcutsWindow> shortcutsWindow_;
};

}  // namespace quorvel
