#include "app/qt/QtMainWindowFactory.h"

#include "ai/AISubprocess.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "app/AppItemOpening.h"
#include "app/ExternalLinkOpener.h"
#include "app/ItemOpener.h"
#include "app/TimelinePaneForwarding.h"
#include "core/ChromeClipStorage.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "ui/qt/TimelinePaneWidget.h"
#include "ui/sources/SourceSetupFlows.h"
#include "ui/timeline/QuickLookPresenting.h"

namespace quorvel {

namespace {

asio::awaitable<std::optional<std::string>> installDemoSet() {
  auto install = PublicDemoManager::shared().installDemoSet();
  co_return co_await std::move(install);
}

asio::awaitable<void> switchToDemoSet(std::string setId) {
  auto switching = SetManager::shared().switchToSet(std::move(setId));
  co_await std::move(switching);
}

asio::awaitable<bool> blockIfMixedModeUnavailable() {
  auto checking = MixedModeLocalRebuildGuard::shared().blockIfNeeded();
  co_return co_await std::move(checking);
}

asio::awaitable<void> stopLocalAIForHold() {
  auto killing = AISubprocess::shared().killProcess(AISubprocessKillReason::manualHold);
  co_await std::move(killing);
}

}  // namespace

QtMainWindowHandle::QtMainWindowHandle(MainWindowServices services, AlertPresenter& alerts,
                                       ProcessingPipelineControl& pipeline,
                                       MainWindowController::Options options)
    : window_(std::make_unique<QtMainWindow>()) {
  controller_ = std::make_unique<MainWindowController>(services, window_->parts(), alerts, pipeline, options);
  window_->attachController(controller_.get());
}

QtMainWindowHandle::QtMainWindowHandle(AppEnvironment& environment, AlertPresenter& alerts,
                                       Pasteboard* pasteboard, ProcessingPipelineControl& pipeline,
                                       MainWindowController::Options options)
    : itemOpener_(std::make_unique<ItemOpener>(SourcesDatabase::shared(), PublicDemoManager::shared(), alerts,
                                               platform::ProcessLauncher::system(),
                                               platform::MainQueue::shared())),
      itemOpening_(std::make_unique<AppItemOpening>(*itemOpener_, ExternalLinkOpener::shared())),
      launchFlows_(std::make_unique<SourceSetupFlows>(
          platform::MainQueue::shared(), alerts, [](std::string_view trigger) {
            ExternalLinkOpener::shared().open(ExternalLinks::installPluginsGuide(), trigger);
          })) {
  // The Quick Look window does not exist yet: one that never shows stands in.
  QuickLookPresenting* quickLook = &QuickLookPresenting::neverShowing();
  auto makeTimeline = [&](QWidget* parent) {
    TimelineViewController::Collaborators collaborators =
        timelineCollaborators(environment, itemOpening_.get(), quickLook, pasteboard);
    collaborators.database = &SourcesDatabase::shared();
    collaborators.alerts = &alerts;
    collaborators.launchFlows = launchFlows_.get();
    collaborators.installDemoSet = installDemoSet;
    collaborators.switchToSet = switchToDemoSet;
    collaborators.pipeline = &pipeline;
    collaborators.blockIfMixedModeUnavailable = blockIfMixedModeUnavailable;
    collaborators.setManager = &SetManager::shared();
    collaborators.setSwitchAwaiter = &SetSwitchAwaiter::shared();
    collaborators.stopLocalAIForHold = stopLocalAIForHold;
    collaborators.clipsDirectory = [] { return ChromeClipStorage::clipsDirectoryURL(); };
    auto controller = std::make_shared<TimelineViewController>(std::move(collaborators));
    auto* pane = new TimelinePaneWidget(controller, parent);
    timelinePane_ = std::make_unique<TimelinePaneForwarding>(controller);
    return QtMainWindow::TimelineSlot{pane, timelinePane_.get()};
  };
  window_ = std::make_unique<QtMainWindow>(QuorvelWalkthroughCoordinator::Options{}, makeTimeline);
  controller_ = std::make_unique<MainWindowController>(MainWindowServices::of(environment), window_->parts(),
                                                       alerts, pipeline, options);
  window_->attachController(controller_.get());
}

QtMainWindowHandle::~QtMainWindowHandle() {
  window_->attachController(nullptr);
  controller_.reset();
  window_.reset();
}

std::unique_ptr<MainWindowHandle> makeQtMainWindow(AppEnvironment& environment, AlertPresenter& alerts,
                                                   Pasteboard* pasteboard) {
  return std::make_unique<QtMainWindowHandle>(
      environment, alerts, pasteboard, ProcessingPipelineControl::shared(), MainWindowController::Options{});
}

}  // namespace quorvel
