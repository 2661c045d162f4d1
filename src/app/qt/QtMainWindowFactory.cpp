/*
 * Builds the main window over the program's environment and owns what its panes borrow. The long
 * constructor first makes the shared helpers, then defines one maker for each pane and gives them
 * to QtMainWindow, which calls them while it is being constructed: timeline, sidebar, toolbar,
 * status bar. Each maker keeps its pane's adapter in the handle and gives the window plain
 * pointers. The onboarding and then the controller follow, since the controller takes its parts
 * from the finished window. The destructor takes these down in the opposite order, before the
 * adapters and helpers go.
 */
#include "app/qt/QtMainWindowFactory.h"

#include <QPointer>

#include "ai/AISubprocess.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "app/composition/OriginalPreviewServices.h"
#include "app/composition/ProgramDatabaseMaintenance.h"
#include "app/composition/WebAccessStatusAdapter.h"
#include "app/deeplinks/AppItemOpening.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "app/qt/QtExportProgressSheet.h"
#include "app/qt/QtFolderPicker.h"
#include "app/qt/QtMainStatusBar.h"
#include "app/qt/QtMainToolbar.h"
#include "app/qt/QtOnboardingPresenter.h"
#include "app/qt/QtSidebarPane.h"
#include "app/qt/QtSourceLaunchFlows.h"
#include "app/window/ScopeResolverController.h"
#include "app/window/TimelinePaneForwarding.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/shell/DesktopOpen.h"
#include "core/shell/Pasteboard.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "knowledge/SummaryService.h"
#include "knowledge/chat/ChatModel.h"
#include "knowledge/chat/ControllerChatEngine.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/export/MarkdownExportService.h"
#include "ui/chat/ChatViewAdapter.h"
#include "ui/preview/QuickLookWindowManager.h"
#include "ui/qt/chat/ChatViewRoot.h"
#include "ui/qt/preview/OriginalPreviewWidget.h"
#include "ui/qt/sidebar/SidebarWidget.h"
#include "ui/qt/sidebar/SummaryPaneWidget.h"
#include "ui/qt/sources/QtChromeExtensionInstructionsPanel.h"
#include "ui/qt/sources/QtSourcePanelSheets.h"
#include "ui/qt/timeline/TimelinePaneWidget.h"
#include "ui/sidebar/SidebarController.h"
#include "ui/sidebar/SummaryPaneModel.h"
#include "ui/sources/SourceSetupFlows.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/ScrollStateController.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

// Like the three coroutines below, a free function without captures, so it can be stored as a
// callback with no closure to keep alive. The awaitable is move-only, hence the move into
// co_await.
asio::awaitable<std::optional<std::string>> installDemoSet() {
  auto install = PublicDemoManager::shared().installDemoSet();
  co_return co_await std::move(install);
}

// The set's ID is taken by value so that it lives in the coroutine's own frame; a reference could
// dangle if the caller's string went before the coroutine ran.
asio::awaitable<void> switchToDemoSet(std::string setId) {
  auto switching = SetManager::shared().switchToSet(std::move(setId));
  co_await std::move(switching);
}

// Passes the guard's answer on unchanged.
asio::awaitable<bool> blockIfMixedModeUnavailable() {
  auto checking = MixedModeLocalRebuildGuard::shared().blockIfNeeded();
  co_return co_await std::move(checking);
}

// Fixes the kill reason to manualHold, so the timeline can ask for the stop without knowing about
// the subprocess.
asio::awaitable<void> stopLocalAIForHold() {
  auto killing = AISubprocess::shared().killProcess(AISubprocessKillReason::manualHold);
  co_await std::move(killing);
}

}  // namespace

// Takes over a window that is already built, with its panes in place; it must not be null, as its
// parts are read at once. The helpers and the onboarding of the other constructor stay unset here,
// and the destructor's reset() calls do nothing for those.
QtMainWindowHandle::QtMainWindowHandle(std::unique_ptr<QtMainWindow> window, MainWindowServices services,
                                       AlertPresenter& alerts, ProcessingPipelineControl& pipeline,
                                       MainWindowController::Options options)
    : window_(std::move(window)) {
  controller_ = std::make_unique<MainWindowController>(services, window_->parts(), alerts, pipeline, options);
  // Attached only once the controller is fully constructed, as window events are forwarded to it
  // from this call on.
  window_->attachController(controller_.get());
}

// The environment, the alerts, the pipeline and a given pasteboard are borrowed and must outlive
// the handle. The pasteboard may be null. itemOpening_ refers to *itemOpener_, so the opener has
// to be initialised first, and that order comes from the member declarations and not from this
// list.
QtMainWindowHandle::QtMainWindowHandle(AppEnvironment& environment, AlertPresenter& alerts,
                                       Pasteboard* pasteboard, ProcessingPipelineControl& pipeline,
                                       MainWindowController::Options options)
    : itemOpener_(std::make_unique<ItemOpener>(SourcesDatabase::shared(), PublicDemoManager::shared(), alerts,
                                               platform::ProcessLauncher::system(),
                                               platform::MainQueue::shared())),
      itemOpening_(std::make_unique<AppItemOpening>(*itemOpener_, ExternalLinkOpener::shared())),
      markdownExport_(std::make_unique<MarkdownExportService>(SourcesDatabase::shared(),
                                                              platform::MainQueue::shared(),
                                                              platform::GlobalQueue::shared().executor())),
      folderPicker_(std::make_unique<QtFolderPicker>([this]() -> QWidget* { return window_.get(); }, nullptr,
                                                     QtFolderPicker::programSourceFolders())) {
  // With no pasteboard given, the handle owns one in memory. From here on the pointer is not null,
  // which the code below relies on where it dereferences it.
  if (pasteboard == nullptr) {
    ownPasteboard_ = std::make_unique<InMemoryPasteboard>();
    pasteboard = ownPasteboard_.get();
  }
  // The window is asked for at each call because window_ is still null here and is set near the
  // end of the constructor; a pointer taken now would stay null. The folder picker above does the
  // same.
  sourcePanelSheets_ = std::make_unique<QtSourcePanelSheets>([this]() -> QWidget* { return window_.get(); });
  ChromeExtensionInstallFlow::Services chrome;
  chrome.mainQueue = &platform::MainQueue::shared();
  chrome.alerts = &alerts;
  chrome.pasteboard = pasteboard;
  chrome.stager = &ChromeExtensionStager::shared();
  chrome.installer = &ChromeHostInstaller::shared();
  // Runs long after this constructor has returned, so the local pasteboard pointer is captured by
  // value and not by reference.
  chrome.makePanel = [pasteboard, alerts = &alerts](ChromeExtensionInstallFlow::PanelRequest request) {
    return std::make_unique<QtChromeExtensionInstructionsPanel>(std::move(request), *pasteboard,
                                                                DesktopOpener::system(alerts));
  };
  // One install flow for the whole window: the source flows below and the onboarding's tiles both
  // receive this same object.
  chromeExtensionInstall_ = ChromeExtensionInstallFlow::make(std::move(chrome));
  SourceSetupFlows::Collaborators flows;
  flows.mainQueue = &platform::MainQueue::shared();
  flows.alerts = &alerts;
  flows.panels.coordinator = &environment.sourcesCoordinator();
  flows.panels.database = &SourcesDatabase::shared();
  flows.panels.sheets = sourcePanelSheets_.get();
  flows.onSourceHandedOver = [this] {
    // timeline_ is weak and is filled in by makeTimeline further down. Before that, and after the
    // timeline has gone, lock() gives null and the refresh is skipped.
    if (const std::shared_ptr<TimelineViewController> timeline = timeline_.lock())
      timeline->refreshEmptyStateSourceComposition("source-panel-completion");
  };
  flows.chromeInstall = chromeExtensionInstall_;
  launchFlows_ = std::make_unique<SourceSetupFlows>(std::move(flows));
  QuickLookPresenting* quickLook = &QuickLookWindowManager::shared();
  // The four makers capture by reference, which holds because QtMainWindow calls them inside its
  // constructor and does not keep them. The callbacks created inside them live longer, so those
  // capture this, pointers or shared owners instead.
  auto makeTimeline = [&](QWidget* parent) {
    // Starts from the common set and then fills in what depends on this window: its helpers, its
    // alerts and the pipeline.
    TimelineViewController::Collaborators collaborators =
        timelineCollaborators(environment, itemOpening_.get(), quickLook, pasteboard);
    collaborators.database = &SourcesDatabase::shared();
    collaborators.alerts = &alerts;
    collaborators.launchFlows = launchFlows_.get();
    collaborators.installDemoSet = installDemoSet;
    collaborators.switchToSet = switchToDemoSet;
    collaborators.folderPicker = folderPicker_.get();
    collaborators.markdownExport = markdownExport_.get();
    collaborators.makeExportProgressSheet =
        [](const std::string& title) -> std::unique_ptr<ExportProgressSheet> {
      return std::make_unique<QtExportProgressSheet>(title);
    };
    // A hidden window counts as no host, and the question is asked at each call, so the answer
    // follows closing and reopening.
    collaborators.hostWindow = [this]() -> MainWindowHandle* { return isVisible() ? this : nullptr; };
    collaborators.htmlReextractor = &programHTMLReextractor();
    collaborators.pipeline = &pipeline;
    collaborators.blockIfMixedModeUnavailable = blockIfMixedModeUnavailable;
    collaborators.setManager = &SetManager::shared();
    collaborators.setSwitchAwaiter = &SetSwitchAwaiter::shared();
    collaborators.stopLocalAIForHold = stopLocalAIForHold;
    collaborators.clipsDirectory = [] { return ChromeClipStorage::clipsDirectoryURL(); };
    auto controller = std::make_shared<TimelineViewController>(std::move(collaborators));
    // Only a weak reference is kept here; the widget and the forwarding pane receive the shared
    // one. The callbacks that lock timeline_ therefore do not prolong the timeline's life.
    timeline_ = controller;
    auto* pane = new TimelinePaneWidget(controller, parent);
    // The window gets a plain pointer to this adapter, so the handle keeps it until after the
    // window has gone.
    timelinePane_ = std::make_unique<TimelinePaneForwarding>(controller);
    return QtMainWindow::TimelineSlot{pane, timelinePane_.get()};
  };
  // Made before the window because makeSidebar dereferences it for the Markdown views and the
  // chat's citations.
  itemLookup_ = std::make_unique<MarkdownLinkPolicy::DatabaseItemLookup>(SourcesDatabase::shared());
  auto makeSidebar = [&](QWidget* parent) {
    platform::MainQueue& mainQueue = platform::MainQueue::shared();
    platform::NotificationCenter& center = platform::NotificationCenter::shared();
    platform::Clock& clock = platform::Clock::system();
    // Initialised by position, so the order must match the fields of SummaryPaneModel::Services;
    // the empty braces and the null leave those services unset.
    SummaryPaneModel::Services summaryServices{SourcesDatabase::shared(),
                                               SummaryService::shared(),
                                               environment.manualSummaryRegenerationOrchestrator(),
                                               *pasteboard,
                                               center,
                                               mainQueue,
                                               clock,
                                               {},
                                               nullptr,
                                               {}};
    auto summaryModel = std::make_unique<SummaryPaneModel>(environment.weakSelectionModel(), summaryServices);
    // Taken before the model moves into its pane, after which summaryModel is null. The sidebar's
    // controller uses this pointer below, so it must not be used once the model has gone.
    SummaryPaneModel* summary = summaryModel.get();
    const MarkdownView::Services markdownServices{
        center, *itemOpening_, *itemLookup_, ScrollStateController::shared(), mainQueue, clock};
    // This pane and the original's are made without a parent here and handed to SidebarWidget
    // below.
    auto* summaryPane = new SummaryPaneWidget(std::move(summaryModel), markdownServices);
    auto* originalPane = new OriginalPreviewWidget(
        std::make_unique<OriginalPreviewModel>(
            originalPreviewModelServices(environment, itemOpening_.get(), pasteboard, &alerts)),
        OriginalPreviewWidget::Services{markdownServices, platform::GlobalQueue::shared().executor(),
                                        &platform::HttpClient::shared()});

    SidebarController::Collaborators collaborators;
    collaborators.mainQueue = &mainQueue;
    collaborators.notificationCenter = &center;
    collaborators.clock = &clock;
    collaborators.selectionModel = &environment.selectionModel();
    collaborators.sourcesCoordinator = &environment.sourcesCoordinator();
    collaborators.historyMode = &environment.historyMode();
    collaborators.uiModeController = &environment.uiModeController();
    collaborators.scopeResolution = &environment.scopeResolver().resolution();
    collaborators.retrievalActivity = &environment.retrievalActivityController();
    ChatModel::Collaborators chatCollaborators;
    chatCollaborators.engine = std::make_shared<ControllerChatEngine>();
    chatCollaborators.database = &SourcesDatabase::shared();
    chatCollaborators.helpDocsReadiness = &environment.helpDocsReadiness();
    chatCollaborators.notifications = &center;
    chatCollaborators.clock = &clock;
    chatCollaborators.mainQueue = &mainQueue;
    chatCollaborators.backgroundExecutor = platform::GlobalQueue::shared().executor();
    const std::shared_ptr<ChatModel> chatModel = ChatModel::create(std::move(chatCollaborators));
    // The controller and the chat adapter share this one model, so the chat views and the sidebar
    // work on the same conversation.
    collaborators.chatModel = chatModel;
    // The Chat tab's bridge between the model and the chat views: it mirrors the conversation and
    // runs the history loads the host asks for.
    collaborators.chatHost.makeAdapter = [chatModel, pasteboard, center = &center, clock = &clock,
                                          mainQueue = &mainQueue, alerts = &alerts,
                                          folderPicker = folderPicker_.get()](ChatModelInterface&) {
      // The interface passed in is ignored, because the adapter is made over the concrete
      // ChatModel captured above.
      ChatViewAdapter::Services services;
      services.folderPicker = folderPicker;
      services.alerts = alerts;
      services.database = &SourcesDatabase::shared();
      services.notifications = center;
      services.pasteboard = pasteboard;
      services.clock = clock;
      services.mainQueue = mainQueue;
      return std::unique_ptr<ChatViewAdapting>(std::make_unique<ChatViewAdapter>(chatModel, services));
    };
    collaborators.summaryPane = summary;
    collaborators.updateOriginalPane = [pane = QPointer<OriginalPreviewWidget>(originalPane)](
                                           const std::optional<TimelineSelection>& selection) {
      // The controller may call this after Qt has deleted the pane; the QPointer is null then and
      // the update is dropped.
      if (pane) pane->model().update(selection);
    };
    auto controller = SidebarController::create(std::move(collaborators));
    // The Chat tab's pane over the adapter the chat host made.
    QWidget* chatPane = nullptr;
    // The host exposes its adapter only through an interface, while ChatViewRoot needs the
    // concrete type that makeAdapter created. If the cast fails, chatPane stays null and the
    // sidebar widget is built with no chat pane.
    if (auto* adapter = dynamic_cast<ChatViewAdapter*>(&controller->chatHost().adapter())) {
      ChatViewRoot::Services chatServices{
          CitationMarkdownTextView::Services{center, *itemOpening_, *itemLookup_, mainQueue.executor()},
          clock,
          mainQueue,
          {},
          &alerts};
      chatPane = new ChatViewRoot(*adapter, std::move(chatServices));
    }
    auto* widget = new SidebarWidget(controller, summaryPane, originalPane, chatPane, parent);
    // Started only after the widget has been built over the controller, so the widget is in place
    // for whatever the start sets off.
    controller->start();
    // The pane wraps the widget by reference and is kept by the handle, while the widget itself
    // belongs to the splitter.
    sidebarPane_ = std::make_unique<QtSidebarPane>(*widget);
    return QtMainWindow::SidebarSlot{widget, sidebarPane_.get()};
  };
  auto makeToolbar = [&](QToolBar& toolbar, SidebarPane& sidebar) -> MainWindowToolbar* {
    // Called after makeSidebar, whose pane arrives as the sidebar argument. The adapter stays in
    // the handle because the window and its walkthrough use it through a plain pointer.
    toolbar_ = std::make_unique<QtMainToolbar>(
        toolbar, mainToolbarCollaborators(environment, sidebar, [this](bool useAiTitles) {
          // The toolbar's choice of titles reaches the timeline through the weak reference, so it
          // has no effect once the timeline has gone.
          if (const std::shared_ptr<TimelineViewController> timeline = timeline_.lock())
            timeline->setUseAiTitles(useAiTitles);
        }));
    return toolbar_.get();
  };
  // Has to exist before the window is made, since makeStatusBar dereferences it. The handle owns
  // it because the status bar keeps reading the web server's state through it.
  webAccessStatus_ =
      std::make_unique<WebAccessStatusAdapter>(WebServer::shared(), platform::UserDefaults::standard());
  auto makeStatusBar = [&](QWidget* parent) {
    statusBar_ = std::make_unique<QtMainStatusBar>(
        mainStatusBarCollaborators(environment, alerts, *pasteboard, *webAccessStatus_), parent);
    // The window lays out the view as a plain widget and calls the adapter as its pane. The view
    // belongs to the content widget, the adapter to the handle.
    return QtMainWindow::StatusBarSlot{statusBar_->view(), statusBar_.get()};
  };
  // The makers run inside this call, so timeline_, sidebarPane_, toolbar_ and statusBar_ are set
  // when it returns. The empty options leave makeCard unset, and the window then supplies its own
  // Qt cards.
  window_ = std::make_unique<QtMainWindow>(QuorvelWalkthroughCoordinator::Options{}, makeTimeline,
                                           makeSidebar, makeToolbar, makeStatusBar);
  // The onboarding's add-source tiles open their sheets on the onboarding window.
  onboarding_ = std::make_unique<QtOnboardingPresenter>(
      *window_, environment, alerts,
      [this, &environment, &alerts](std::function<QWidget*()> sheetHost,
                                    std::function<void()> onSourceHandedOver) {
        // Made anew at each request, with the sheet host and the completion callback of the
        // onboarding, but with the same Chrome install flow as the timeline's sources.
        return std::unique_ptr<SourceLaunchFlows>(std::make_unique<QtSourceLaunchFlows>(
            std::move(sheetHost), &alerts, &environment.sourcesCoordinator(), &SourcesDatabase::shared(),
            chromeExtensionInstall_, std::move(onSourceHandedOver)));
      });
  // Must come before parts() below, which copies the onboarding pointer; set later, it would not
  // reach the controller.
  window_->setOnboarding(onboarding_.get());
  controller_ = std::make_unique<MainWindowController>(MainWindowServices::of(environment), window_->parts(),
                                                       alerts, pipeline, options);
  // The last step: move, resize, close and key events that arrive while the window is being built
  // find no controller and are not forwarded.
  window_->attachController(controller_.get());
}

// The order matters, and the explicit resets make it independent of the order in which the members
// are declared. The window must not be null here.
QtMainWindowHandle::~QtMainWindowHandle() {
  // Detached first, so that events Qt delivers during the teardown do not reach a controller that
  // is going away. It also takes the content controller from the walkthrough.
  window_->attachController(nullptr);
  // The controller goes while the window's surface, the split view and the onboarding it was given
  // still exist.
  controller_.reset();
  // After the controller, which holds a pointer to it, and before the window, which it was made
  // over.
  onboarding_.reset();
  // The window goes while the handle's adapters are still there, because its walkthrough refers to
  // the toolbar and status bar panes until it is destroyed.
  window_.reset();
}

// Builds the window over the pipeline that is current at the time of the call, with default
// controller options. A null pasteboard is accepted; the environment and the alerts must outlive
// the returned handle.
std::unique_ptr<MainWindowHandle> makeQtMainWindow(AppEnvironment& environment, AlertPresenter& alerts,
                                                   Pasteboard* pasteboard) {
  return std::make_unique<QtMainWindowHandle>(
      environment, alerts, pasteboard, ProcessingPipelineControl::current(), MainWindowController::Options{});
}

}  // namespace quorvel
