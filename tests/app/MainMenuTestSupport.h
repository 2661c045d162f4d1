// What the menu tests of the application delegate run on: one launched delegate whose main queue,
// pool, database queues and clock all run on one manual executor that the test thread drives. The
// database is a real SQLite file in a temporary folder; the Set manager, help-docs installer and
// search controller are the real ones over it. The main window is the real MainWindowController over
// recording panes; the clipboard, the key window, the settings window, the alerts, the help-docs
// readiness and the link opener's launcher are recording fakes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <asio/awaitable.hpp>

#include "ai/ModelAvailability.h"
#include "analytics/AnalyticsService.h"
#include "app/AppDelegate.h"
#include "app/ExternalLinkOpener.h"
#include "app/MainWindowController.h"
#include "core/AlertPresenter.h"
#include "core/KeychainHelper.h"
#include "core/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/HelpDocsManager.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/SelectionModel.h"
#include "maintenance/BackupManager.h"
#include "maintenance/SetsSafetyBackups.h"
#include "platform/Keychain.h"
#include "platform/ProcessLauncher.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "sources/SourcesCoordinatorObserver.h"
#include "support/TempDir.h"
#include "app/FakeSourcesCoordinator.h"

namespace quorvel::testing_support {

using MenuIds = std::vector<std::int64_t>;

// ---- Recording parts of the main window -----------------------------------------------------------

struct MenuTestSurface : MainWindowSurface {
  FrameRect frame() const override { return current; }
  void setFrame(const FrameRect& frame) override { current = frame; }
  std::optional<FrameRect> mainScreen() const override { return FrameRect{0, 0, 1440, 900}; }
  std::vector<FrameRect> screens() const override { return {FrameRect{0, 0, 1440, 900}}; }
  FrameSize contentSize() const override { return {current.width, current.height}; }
  void setContentSize(const FrameSize& size) override {
    current.width = size.width;
    current.height = size.height;
  }
  FrameSize minimumContentSize() const override { return minimum; }
  void setMinimumContentSize(const FrameSize& size) override { minimum = size; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  void makeKeyAndOrderFront() override { ++keyAndFrontCount; }
  FrameRect current{0, 0, 400, 300};
  FrameSize minimum{0, 0};
  bool visible = false;
  int keyAndFrontCount = 0;
};

struct MenuTestSplitView : MainWindowSplitView {
  bool isSidebarCollapsed() const override { return collapsed; }
  void setSidebarCollapsed(bool value) override { collapsed = value; }
  double width() const override { return 1600; }
  void setDividerPosition(double) override {}
  bool collapsed = false;
};

inline std::string joinIds(const MenuIds& ids) {
  std::string text;
  for (const std::int64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

struct MenuTestTimeline : TimelinePane {
  bool isInteractionEnabled() const override { return enabled; }
  void setInteractionEnabled(bool value) override { enabled = value; }
  asio::awaitable<void> confirmDelete(MenuIds ids) override {
    calls.push_back("confirmDelete " + joinIds(ids));
    co_return;
  }
  asio::awaitable<void> moveBrowserClipsToOtherSet(MenuIds ids) override {
    calls.push_back("move " + joinIds(ids));
    co_return;
  }
  void exportMarkdownFromContextMenu(const MenuIds& ids) override {
    calls.push_back("export " + joinIds(ids));
  }
  void toggleQuickLookFromItemMenu() override { calls.push_back("quickLook"); }
  void toggleStarForSelected() override { calls.push_back("star"); }
  void regenerateTitleTagsAndSummaryFromItemMenu(const MenuIds& ids) override {
    calls.push_back("regenerate " + joinIds(ids));
  }
  void generateFullSummaryForSelectionFromItemMenu(const MenuIds& ids) override {
    calls.push_back("fullSummary " + joinIds(ids));
  }
  void reextractHTMLForSelectedItemFromDeveloperMenu() override { calls.push_back("reextract"); }
  bool isTableFocused() const override { return focused; }
  bool isQuickLookShowing() const override { return quickLookShowing; }
  std::optional<bool> shouldStarSelectedItems() const override { return shouldStar; }
  // Drops the ids listed as YouTube items; nothing without a coordinator.
  std::optional<MenuIds> filterFullSummaryItemIdsForOnlineMode(const MenuIds& ids) const override {
    if (!hasCoordinator) return std::nullopt;
    MenuIds kept;
    for (const std::int64_t id : ids) {
      if (std::find(youTubeIds.begin(), youTubeIds.end(), id) == youTubeIds.end()) kept.push_back(id);
    }
    return kept;
  }

  bool enabled = true;
  bool focused = true;
  bool quickLookShowing = false;
  std::optional<bool> shouldStar;
  bool hasCoordinator = true;
  MenuIds youTubeIds;
  std::vector<std::string> calls;
};

struct MenuTestSidebar : SidebarPane {
  void applyTabSelection(SidebarTab tab, bool sync, bool persist) override {
    selections.emplace_back(tab, sync, persist);
  }
  void setInteractionEnabled(bool) override {}
  asio::awaitable<void> startFreshChatFromToolbar(bool) override { co_return; }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t) override { co_return false; }
  bool isTabEnabled(SidebarTab tab) const override { return tab != disabledTab; }
  bool isRegenerateSummaryEnabled() const override { return regenerateEnabled; }
  void triggerManualRegenerationFromMenu() override { ++manualRegenerations; }
  double viewWidth() const override { return 665; }

  std::optional<SidebarTab> disabledTab;
  bool regenerateEnabled = true;
  int manualRegenerations = 0;
  std::vector<std::tuple<SidebarTab, bool, bool>> selections;
};

struct MenuTestToolbar : MainWindowToolbar {
  void setup() override {}
};
struct MenuTestStatusBar : MainWindowStatusBar {
  void invalidate() override {}
};
struct MenuTestWalkthrough : WalkthroughCoordinating {
  bool isRunning() const override { return false; }
  void finishFromKeyboard() override {}
  void start(WalkthroughMode) override {}
  void stop() override {}
};
struct MenuTestOnboarding : OnboardingPresenting {
  void present(MainWindowSurface&, bool) override {}
};
struct MenuTestPipeline : ProcessingPipelineControl {
  void kick() override {}
};

// The real controller over the recording parts.
struct MenuTestWindow : MainWindowHandle {
  MenuTestWindow(AppEnvironment& environment, AlertPresenter& alerts, MainWindowController::Options options) {
    controller = std::make_unique<MainWindowController>(
        MainWindowServices::of(environment),
        MainWindowParts{&surface, &splitView, &timeline, &sidebar, &toolbar, &statusBar, &walkthrough,
                        &onboarding},
        alerts, pipeline, options);
  }
  MainWindowController* windowController() override { return controller.get(); }
  void showWindow() override {
    ++shows;
    controller->showWindow();
  }
  bool isVisible() const override { return controller->isVisible(); }
  void makeKeyAndOrderFront() override { controller->makeKeyAndOrderFront(); }
  void saveMainWindowFrameIfAllowed() override { controller->saveMainWindowFrameIfAllowed(); }

  MenuTestSurface surface;
  MenuTestSplitView splitView;
  MenuTestTimeline timeline;
  MenuTestSidebar sidebar;
  MenuTestToolbar toolbar;
  MenuTestStatusBar statusBar;
  MenuTestWalkthrough walkthrough;
  MenuTestOnboarding onboarding;
  MenuTestPipeline pipeline;
  int shows = 0;
  std::unique_ptr<MainWindowController> controller;
};

// ---- Recording services ---------------------------------------------------------------------------

struct MenuTestAlerts : AlertPresenter {
  void present(const Alert& alert, ChoiceHandler) override { shown.push_back(alert); }
  std::vector<Alert> shown;
};

struct MenuTestPasteboard : Pasteboard {
  void clearAndSetString(const std::string& text) override {
    ++writes;
    value = text;
  }
  std::optional<std::string> string() const override { return value; }
  std::optional<std::string> value;
  int writes = 0;
};

struct MenuTestWindows : ApplicationWindows {
  KeyWindow keyWindow() const override { return key; }
  void performCloseOfKeyWindow() override { ++closes; }
  KeyWindow key = KeyWindow::main;
  int closes = 0;
};

struct MenuTestSettingsView : SettingsWindowView {
  explicit MenuTestSettingsView(std::vector<std::string>& events) : events(events) {}
  void show() override { events.push_back("settings.show"); }
  void activateApplication() override { events.push_back("settings.activate"); }
  void selectPane(SettingsPane pane) override {
    events.push_back(std::string("settings.pane ") + (pane == SettingsPane::sources ? "sources"
                                                      : pane == SettingsPane::ai    ? "ai"
                                                                                    : "webAccess"));
  }
  std::vector<std::string>& events;
};

struct MenuTestReadiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return value; }
  HelpDocsReadiness value = HelpDocsReadiness::ready(3);
};

struct MenuTestAnalytics : AnalyticsService {
  explicit MenuTestAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}
  void trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) override {
    links.push_back(std::string(linkID) + " " + std::string(trigger));
  }
  std::vector<std::string> links;
};

struct MenuTestLauncher : platform::ProcessLauncher {
  bool launch(const std::vector<std::string>& arguments) override {
    launched.push_back(arguments);
    return true;
  }
  std::vector<std::vector<std::string>> launched;
};

struct MenuTestRegeneration : ManualSummaryRegenerationOrchestrating {};

// ---- The world ------------------------------------------------------------------------------------

struct MenuWorld : ManualSetQueues {
  MenuWorld()
      : db(databaseOptions(), /*waitForStartup=*/false),
        legacyFile(db.dir().path() / "ch.tarvin.Quorvel.json"),
        keychainStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain),
        registry(clock),
        analytics(db.defaults()),
        linkOpener(analytics, launcher, pool.executor()) {
    delegate = std::make_unique<AppDelegate>(delegateOptions());
  }

  ~MenuWorld() {
    onMain([&] { delegate.reset(); });
    settle();
    onMain([&] { search.reset(); });
    helpDocs.reset();
    setManager.reset();
    backups.reset();
    settle();
  }

  AppDelegate::Options delegateOptions() {
    AppDelegate::Options options;
    options.makeMainWindow = [this](AppEnvironment& environment) -> std::unique_ptr<MainWindowHandle> {
      MainWindowController::Options windowOptions;
      windowOptions.defaults = &db.defaults();
      windowOptions.notificationCenter = &center;
      windowOptions.mainQueue = &main;
      windowOptions.clock = &clock;
      auto made = std::make_unique<MenuTestWindow>(environment, alerts, windowOptions);
      window = made.get();
      return made;
    };
    options.alertPresenter = &alerts;
    options.terminate = [this] { events.push_back("terminate"); };
    options.activateApplication = [this] { events.push_back("activate"); };
    options.database = [this]() -> SourcesDatabase& { return db.db(); };
    options.defaults = &db.defaults();
    options.openLegacySuite = [this] { return std::make_unique<platform::UserDefaults>(legacyFile); };
    options.keychain = &keychainStore;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.poolExecutor = pool.executor();
    options.clock = &clock;
    options.userActivity = &activity;
    options.modelAvailability = &modelAvailability;
    options.setManager = [this]() -> SetManager& {
      if (!setManager) {
        SetManager::Options managerOptions =
            this->managerOptions([this] { return db.dir().path() / "WebClips"; });
        managerOptions.publicDemo = SetManager::PublicDemoLibrary{};
        setManager = std::make_unique<SetManager>(db.db(), std::move(managerOptions));
      }
      return *setManager;
    };
    options.setsSafetyBackups = [this] {
      if (!backups) {
        BackupManager::Options backupOptions;
        backupOptions.defaults = &db.defaults();
        backupOptions.openLegacySuite = [this] {
          return std::make_unique<platform::UserDefaults>(legacyFile);
        };
        backupOptions.keychain = &keychain;
        backupOptions.openRouterKeychain = &keychainStore;
        backupOptions.clock = &clock;
        backupOptions.backupsDirectory =
            [this](bool createIfMissing) -> std::optional<std::filesystem::path> {
          const std::filesystem::path folder = db.dir().path() / "Backups";
          if (createIfMissing) std::filesystem::create_directories(folder);
          return folder;
        };
        backupOptions.utilityExecutor = manual.executor();
        backups = std::make_unique<BackupManager>(db.db(), std::move(backupOptions));
      }
      return setsSafetyBackups(*backups);
    };
    options.helpDocsManager = [this]() -> HelpDocsManager& {
      if (!helpDocs) {
        HelpDocsManager::Options helpOptions;
        helpOptions.resourcesDirectory = resources.path();
        helpOptions.lifecycleRegistry = &registry;
        helpOptions.mainQueue = &main;
        helpOptions.refreshReadiness = [] {};
        helpOptions.kick = [] {};
        helpOptions.queueExecutor = manual.executor();
        helpDocs = std::make_unique<HelpDocsManager>(db.db(), std::move(helpOptions));
      }
      return *helpDocs;
    };
    options.helpDocsReadiness = [this]() -> HelpDocsReadinessProviding& { return readiness; };
    options.searchController = [this]() -> SearchController& {
      if (!search) search = makeManualSearchController(db, db.defaults(), semantic, *this, &analytics);
      return *search;
    };
    options.makeSourcesCoordinator = [this] { return coordinator; };
    options.makeManualSummaryRegenerationOrchestrator =
        [](SourcesDatabase&) -> std::shared_ptr<ManualSummaryRegenerationOrchestrating> {
      return std::make_shared<MenuTestRegeneration>();
    };
    options.pasteboard = &pasteboard;
    options.windows = &windows;
    options.makeSettingsWindowView = [this] {
      ++settingsViewsMade;
      return std::make_unique<MenuTestSettingsView>(events);
    };
    options.analytics = &analytics;
    options.linkOpener = &linkOpener;
    options.openItem = [this](std::int64_t itemId) { events.push_back("open " + std::to_string(itemId)); };
    options.powerEvents = &powerEvents;
    options.reembedCurrentSet = [this] { events.push_back("reembed"); };
    options.reconcileWebServerAfterWake = [this] {
      events.push_back(std::string("reconcile on ") + (pool.isCurrent() ? "pool" : "elsewhere"));
    };
    options.versionInfo = AppVersionInfo("1.2.3", "42");
    // ---- Deep links ----
    // ---- End of deep links ----
    // ---- Export of all items and tag consolidation ----
    // ---- End of export and tag consolidation ----
    // ---- Walkthrough ----
    // ---- End of walkthrough ----
    return options;
  }

  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  void settle() { manual.runUntilIdle(); }

  // Launches and lets the queued launch work run.
  void launch() {
    onMain([&] { delegate->applicationDidFinishLaunching(); });
    settle();
    events.clear();
  }

  void select(std::optional<TimelineSelection> selection) {
    onMain([&] {
      if (selection) {
        delegate->environment()->selectionModel().setSelection(*selection,
                                                               SelectionModelTrigger::programmatic);
      } else {
        delegate->environment()->selectionModel().clear(SelectionModelTrigger::programmatic);
      }
    });
  }

  std::shared_ptr<MenuItem> item(MenuAction action) const {
    if (!delegate->mainMenu()) return std::make_shared<MenuItem>("detached", action);
    if (std::shared_ptr<MenuItem> found = delegate->mainMenu()->itemWithAction(action)) return found;
    // The actions without an item in the bar are validated through an item of their own.
    return std::make_shared<MenuItem>(std::string(selectorName(action)), action);
  }
  bool validate(MenuItem& menuItem) {
    bool enabled = false;
    onMain([&] { enabled = delegate->validateUserInterfaceItem(&menuItem); });
    return enabled;
  }
  void perform(MenuAction action, MenuItem* sender = nullptr) {
    onMain([&] { delegate->perform(action, sender); });
  }

  // A source row of the type and an item in it; the item's row id.
  std::int64_t addSource(const std::string& type, const std::string& sourceNamespace) {
    return db.onWriteQueue([&] {
      return db->executeReturningInt64Throwing(
          "INSERT INTO sources (type, namespace) VALUES (?, ?) RETURNING id", "test.addSource",
          [&](sqlite3_stmt* statement) {
            db->bindText(type, statement, 1);
            db->bindText(sourceNamespace, statement, 2);
          });
    });
  }
  // An item of the source whose stable UUID is the given text, or NULL for nothing.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId,
                       const std::optional<std::string>& stableUUID) {
    const std::int64_t rowId = addSearchItem(db, sourceId, stableId, "Title " + stableId, 1'700'000'000);
    db.onWriteQueue([&] {
      db->executeUpdateThrowing("UPDATE items SET stable_uuid = ? WHERE id = ?", "test.setUUID",
                                [&](sqlite3_stmt* statement) {
                                  if (stableUUID) {
                                    db->bindText(*stableUUID, statement, 1);
                                  } else {
                                    sqlite3_bind_null(statement, 1);
                                  }
                                  sqlite3_bind_int64(statement, 2, rowId);
                                });
    });
    return rowId;
  }

  platform::SerialQueue pool{"test.pool", manual.executor()};
  TestDatabase db;
  std::filesystem::path legacyFile;
  TempDir resources;
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore;
  SourceLifecycleRegistry registry;
  MenuTestAlerts alerts;
  platform::UserActivity activity{center};
  ModelAvailability modelAvailability;
  MenuTestAnalytics analytics;
  MenuTestLauncher launcher;
  ExternalLinkOpener linkOpener;
  SemanticSearchService semantic{manualSemanticOptions(*this, db.defaults())};
  std::shared_ptr<testing_support::FakeSourcesCoordinator> coordinator =
      std::make_shared<testing_support::FakeSourcesCoordinator>();
  MenuTestReadiness readiness;
  MenuTestPasteboard pasteboard;
  MenuTestWindows windows;
  platform::SystemPowerEvents powerEvents;
  // ---- Deep links: fakes ----
  // ---- End of deep links: fakes ----
  // ---- Export of all items and tag consolidation: fakes ----
  // ---- End of export and tag consolidation: fakes ----
  // ---- Walkthrough: fakes ----
  // ---- End of walkthrough: fakes ----

  std::unique_ptr<SetManager> setManager;
  std::unique_ptr<BackupManager> backups;
  std::unique_ptr<HelpDocsManager> helpDocs;
  std::unique_ptr<SearchController> search;

  std::vector<std::string> events;
  int settingsViewsMade = 0;
  MenuTestWindow* window = nullptr;
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace quorvel::testing_support
