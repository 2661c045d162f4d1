// Builds the program's main window: the Qt window with the timeline and sidebar panes, the toolbar,
// placeholder panes and the MainWindowController that decides for it, shown, in front and key. The launch
// calls it once.
#pragma once

#include "app/composition/AppEnvironment.h"
#include "app/composition/AppServices.h"
#include "app/qt/QtMainWindow.h"
#include "app/window/MainWindowController.h"
#include "app/window/MainWindowHandle.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

#include <memory>

namespace quorvel {

class AlertPresenter;
class AppItemOpening;
class ItemOpener;
class ChromeExtensionInstallFlow;
class MarkdownExportService;
class QtFolderPicker;
class SourceSetupFlows;
class Pasteboard;
class QtSourcePanelSheets;
class TimelineViewController;
class TimelinePaneForwarding;
class QtMainToolbar;
class QtMainStatusBar;
class WebAccessStatusAdapter;
class QtSidebarPane;
class QtOnboardingPresenter;

// Owns the window and its controller; the controller goes first, while the panes it stops and the
// frame it saves still exist.
class QtMainWindowHandle final : public MainWindowHandle {
 public:
  // The given window under a controller over the services. On the main thread, with a QApplication.
  QtMainWindowHandle(std::unique_ptr<QtMainWindow> window, MainWindowServices services, AlertPresenter& alerts,
                     ProcessingPipelineControl& pipeline, MainWindowController::Options options);
  // With the program's timeline pane over the environment: items open through the program's
  // openers, "Copy Link" writes to the pasteboard (none: nowhere).
  QtMainWindowHandle(AppEnvironment& environment, AlertPresenter& alerts, Pasteboard* pasteboard,
                     ProcessingPipelineControl& pipeline, MainWindowController::Options options);
  ~QtMainWindowHandle() override;
  QtMainWindowHandle(const QtMainWindowHandle&) = delete;
  QtMainWindowHandle& operator=(const QtMainWindowHandle&) = delete;

  QtMainWindow& window() const { return *window_; }
  MainWindowController& controller() const { return *controller_; }

  MainWindowController* windowController() override { return controller_.get(); }
  void showWindow() override { controller_->showWindow(); }
  bool isVisible() const override { return controller_->isVisible(); }
  void makeKeyAndOrderFront() override { controller_->makeKeyAndOrderFront(); }
  void saveMainWindowFrameIfAllowed() override { controller_->saveMainWindowFrameIfAllowed(); }
  // The one Chromium install flow, which the Sources pane shares.
  const std::shared_ptr<ChromeExtensionInstallFlow>& chromeExtensionInstall() const {
    return chromeExtensionInstall_;
  }
  // The onboarding shown on this window: null for a window without the program's panes.
  QtOnboardingPresenter* onboarding() const { return onboarding_.get(); }

 private:
  // The timeline's openers and pane outlive the window, whose pane widget calls them.
  std::unique_ptr<ItemOpener> itemOpener_;
  std::unique_ptr<AppItemOpening> itemOpening_;
  // The empty state's add flows: the set-up sheets open on this window; the Chromium flow's panel
  // is the program's one.
  std::unique_ptr<Pasteboard> ownPasteboard_;
  std::unique_ptr<QtSourcePanelSheets> sourcePanelSheets_;
  std::shared_ptr<ChromeExtensionInstallFlow> chromeExtensionInstall_;
  std::unique_ptr<SourceSetupFlows> launchFlows_;
  std::weak_ptr<TimelineViewController> timeline_;
  // The timeline's Markdown export and its panels.
  std::unique_ptr<MarkdownExportService> markdownExport_;
  std::unique_ptr<QtFolderPicker> folderPicker_;
  std::unique_ptr<TimelinePaneForwarding> timelinePane_;
  // The sidebar's citation links resolve items here; its pane forwards to the sidebar's controller.
  std::unique_ptr<MarkdownLinkPolicy::DatabaseItemLookup> itemLookup_;
  std::unique_ptr<QtSidebarPane> sidebarPane_;
  // Outlives the window, whose walkthrough asks it; its view goes with the window's toolbar.
  std::unique_ptr<QtMainToolbar> toolbar_;
  // The status bar's web server, read by the bar's view until the window goes; the bar's adapter
  // outlives the window as the toolbar's does.
  std::unique_ptr<WebAccessStatusAdapter> webAccessStatus_;
  std::unique_ptr<QtMainStatusBar> statusBar_;
  // Made with the window and gone before it, after the controller that presents it.
  std::unique_ptr<QtOnboardingPresenter> onboarding_;
  std::unique_ptr<QtMainWindow> window_;
  std::unique_ptr<MainWindowController> controller_;
};

// The program's window over the environment, with the standard settings, the shared notification
// centre and main queue, the system clock, and no processing pipeline to kick yet; the timeline
// pane is the program's.
std::unique_ptr<MainWindowHandle> makeQtMainWindow(AppEnvironment& environment, AlertPresenter& alerts,
                                                   Pasteboard* pasteboard = nullptr);

}  // namespace quorvel
