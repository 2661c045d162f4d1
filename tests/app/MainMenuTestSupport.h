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
#include "analytics/CrashReporting.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/RecordingWindowParts.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/delegate/AppDelegate.h"
#include "app/window/MainWindowController.h"
#include "core/identity/InstallationIDProvider.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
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
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "support/RecordingLauncher.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// ---- Recording services ---------------------------------------------------------------------------

struct MenuTestAlerts : AlertPresenter {
  // The handler is dropped, so an alert presented here is recorded and stays unanswered.
  // DialogueAlerts builds on this and adds the answers.
  void present(const Alert& alert, ChoiceHandler) override { shown.push_back(alert); }
  std::vector<Alert> shown;
};

struct MenuTestPasteboard : Pasteboard {
  void clearAndSetString(const std::string& text) override {
    // Counts each write, even one that repeats the same text, so a test can tell a second copy
    // from none.
    ++writes;
    value = text;
  }
  std::optional<std::string> string() const override { return value; }
  // Empty until the first write, which keeps "nothing copied" apart from a copied empty string.
  std::optional<std::string> value;
  int writes = 0;
};

struct MenuTestWindows : ApplicationWindows {
  KeyWindow keyWindow() const override { return key; }
  // Only counts the request: key keeps its value, so a test that wants another key window
  // afterwards sets it itself.
  void performCloseOfKeyWindow() override { ++closes; }
  KeyWindow key = KeyWindow::main;
  int closes = 0;
};

struct MenuTestSettingsView : SettingsWindowView {
  // Writes into the event list of the world, not one of its own, so settings calls can be compared
  // in order with events such as "activate". The list has to outlive the view.
  explicit MenuTestSettingsView(std::vector<std::string>& events) : events(events) {}
  void show() override { events.push_back("settings.show"); }
  void activateApplication() override { events.push_back("settings.activate"); }
  void selectPane(SettingsPane pane) override {
    // Three panes are logged under fixed names and the others under their display title, so the
    // web access pane gives "settings.pane webAccess".
    const std::string_view name = pane == SettingsPane::webAccess ? "webAccess"
                                  : pane == SettingsPane::sources ? "sources"
                                  : pane == SettingsPane::ai      ? "ai"
                                                                  : title(pane);
    // Logged before the selection handler runs. That handler is called inside selectPane, so
    // whatever it logs comes after this entry, and code that selects a pane must cope with being
    // called back before the call returns.
    events.push_back("settings.pane " + std::string(name));
    // As a sidebar does, the view reports the row it now selects.
    if (onSelect) onSelect(sidebarRow(pane));
  }
  void setSidebarSelectionHandler(std::function<void(int row)> handler) override {
    onSelect = std::move(handler);
  }
  std::vector<std::string>& events;
  std::function<void(int row)> onSelect;
};

struct MenuTestReadiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return value; }
  HelpDocsReadiness value = HelpDocsReadiness::ready(3);
};

struct MenuTestAnalytics : AnalyticsService {
  explicit MenuTestAnalytics(platform::UserDefaults& defaults) : AnalyticsService(&defaults) {}
  // Replaces the tracking of the base class with a record of link and trigger joined by a space:
  // "docs" opened from "menu" is kept as "docs menu".
  void trackExternalLinkOpened(std::string_view linkID, std::string_view trigger) override {
    links.push_back(std::string(linkID) + " " + std::string(trigger));
  }
  std::vector<std::string> links;
};

using MenuTestLauncher = RecordingLauncher;

// Adds nothing to the interface; it exists so that the delegate can be handed a real, non-null
// object.
struct MenuTestRegeneration : ManualSummaryRegenerationOrchestrating {};

// ---- The world ------------------------------------------------------------------------------------

struct MenuWorld : ManualSetQueues {
  // Members are initialised in the order of their declaration, which this list follows: db before
  // the legacy path inside its folder, keychain before the two helpers over it, analytics and
  // launcher before the link opener. The delegate comes in the body, when each member its options
  // point to exists.
  MenuWorld()
      : db(databaseOptions(), /*waitForStartup=*/false),
        legacyFile(db.dir().path() / "ch.tarvin.Quorvel.json"),
        keychainStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain),
        installationStore(std::string(InstallationIDProvider::kKeychainService), keychain),
        registry(clock),
        analytics(db.defaults()),
        linkOpener(analytics, launcher, pool.executor()) {
    delegate = std::make_unique<AppDelegate>(delegateOptions());
  }

  ~MenuWorld() {
    // The delegate goes first, on its main queue, while the services it uses are still alive. The
    // settle() after it runs what its destruction left queued, before any of those services is
    // dropped.
    onMain([&] { delegate.reset(); });
    settle();
    // The search controller is also released on the main queue, and before the set manager and
    // backups.
    onMain([&] { search.reset(); });
    helpDocs.reset();
    setManager.reset();
    backups.reset();
    // Drains what the services queued on their way out, while the database and the queues still
    // exist.
    settle();
  }

  // What a main window controller of this world runs on.
  MainWindowController::Options windowOptions() {
    MainWindowController::Options options;
    options.defaults = &db.defaults();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    return options;
  }

  // The options hold pointers to members and lambdas that capture this, so the world must stay at
  // one address for as long as the delegate lives. The set manager, backups, help docs and search
  // are built on the first request and reused, so all callers share one instance over the same
  // database.
  AppDelegate::Options delegateOptions() {
    AppDelegate::Options options;
    options.makeMainWindow = [this](AppEnvironment& environment) -> std::unique_ptr<MainWindowHandle> {
      // The window gets the plain recorder, so its own alerts are never answered by a scripted
      // choice. The delegate ends up with dialogueAlerts, set further down, which records into the
      // same list and can answer.
      auto made = std::make_unique<MenuTestWindow>(environment, alerts, windowOptions());
      // The raw pointer is taken before ownership passes to the caller. It is good only while the
      // delegate keeps the window, and a second window would replace it.
      window = made.get();
      return made;
    };
    options.alertPresenter = &alerts;
    // Only logs the exit status, so the test process runs on after a quit: status 0 gives
    // "terminate 0".
    options.terminate = [this](int status) { events.push_back("terminate " + std::to_string(status)); };
    options.activateApplication = [this] { events.push_back("activate"); };
    options.database = [this]() -> SourcesDatabase& { return db.db(); };
    options.defaults = &db.defaults();
    // Each call opens a new object over the same file, the one the backup manager below uses too.
    options.openLegacySuite = [this] { return std::make_unique<platform::UserDefaults>(legacyFile); };
    // The two helpers have different service names but share one in-memory keychain, so a test can
    // look at the entries of both through the keychain member.
    options.keychain = &keychainStore;
    options.installationKeychain = &installationStore;
    options.crashReporting = &crashReporting;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.poolExecutor = pool.executor();
    options.clock = &clock;
    options.userActivity = &activity;
    options.modelAvailability = &modelAvailability;
    // Empty, as is the maintenance hook below, so launching starts neither and settle() has no
    // work of theirs to run.
    options.startBackgroundProcessing = [] {};
    options.startDatabaseMaintenance = [] {};
    options.setManager = [this]() -> SetManager& {
      if (!setManager) {
        // The this-> is needed: the local variable has the same name as the helper and is already
        // in scope in its own initialiser, so the bare name would mean the variable.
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
        // Answers with the path whether or not the folder exists and creates it only on request,
        // so merely asking leaves the disk as it was.
        backupOptions.backupsDirectory =
            [this](bool createIfMissing) -> std::optional<std::filesystem::path> {
          const std::filesystem::path folder = db.dir().path() / "Backups";
          if (createIfMissing) std::filesystem::create_directories(folder);
          return folder;
        };
        // Puts backup work on the manual executor, so it moves only when the test thread drives
        // it.
        backupOptions.utilityExecutor = manual.executor();
        backups = std::make_unique<BackupManager>(db.db(), std::move(backupOptions));
      }
      // The manager is kept, but the wrapper around it is made anew on each call.
      return setsSafetyBackups(*backups);
    };
    options.helpDocsManager = [this]() -> HelpDocsManager& {
      if (!helpDocs) {
        HelpDocsManager::Options helpOptions;
        helpOptions.resourcesDirectory = resources.path();
        helpOptions.lifecycleRegistry = &registry;
        helpOptions.mainQueue = &main;
        // Refreshing and kicking do nothing here, so the installer cannot alter what the delegate
        // reads as readiness: that is the value of the fake, which the test sets.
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
    // The same coordinator is returned on each call, and it exists before launch, so a test can
    // prepare it first and inspect it later.
    options.makeSourcesCoordinator = [this](SourcesDatabase&) { return coordinator; };
    options.makeManualSummaryRegenerationOrchestrator =
        [](SourcesDatabase&) -> std::shared_ptr<ManualSummaryRegenerationOrchestrating> {
      return std::make_shared<MenuTestRegeneration>();
    };
    options.pasteboard = &pasteboard;
    options.windows = &windows;
    options.makeSettingsWindowView = [this](const SettingsPaneServices& services) {
      // Counts the views made, which shows whether a second opening reused the window or built
      // another.
      ++settingsViewsMade;
      settingsServices = services;
      auto view = std::make_unique<MenuTestSettingsView>(events);
      // Ownership goes to the caller; this pointer is good only as long as the view it was taken
      // from.
      settingsView = view.get();
      return view;
    };
    options.analytics = &analytics;
    options.linkOpener = &linkOpener;
    options.openItem = [this](std::int64_t itemId) { events.push_back("open " + std::to_string(itemId)); };
    options.showKeyboardShortcuts = [this](const std::shared_ptr<Menu>& menu) {
      // Counts the top-level entries only: the bar with its seven menus gives "shortcuts 7".
      events.push_back("shortcuts " + std::to_string(menu->items().size()));
      shortcutsMenu = menu;
    };
    options.powerEvents = &powerEvents;
    options.reembedCurrentSet = [this] { events.push_back("reembed"); };
    options.reconcileWebServerAfterWake = [this] {
      // The queue is examined at the moment of the call, so the event tells whether the work
      // really ran on the pool.
      events.push_back(std::string("reconcile on ") + (pool.isCurrent() ? "pool" : "elsewhere"));
    };
    options.versionInfo = AppVersionInfo("1.2.3", "42");
    // ---- Deep links ----
    options.dismissOnboardingIfPresented = [this] { events.push_back("onboarding.dismiss"); };
    // ---- End of deep links ----
    // ---- Export of all items and tag consolidation ----
    options.alertPresenter = &dialogueAlerts;
    options.folderPicker = &folderPicker;
    options.makeExportProgressSheet =
        [this](const std::string& title) -> std::unique_ptr<ExportProgressSheet> {
      // The record is shared by the world and the sheet, so it can still be read once the sheet is
      // gone. Records stay in order of creation, and the newest is at the back.
      exportSheets.push_back(std::make_shared<ExportSheetRecord>());
      exportSheets.back()->title = title;
      return std::make_unique<RecordingExportSheet>(exportSheets.back());
    };
    options.makeTaskActivitySheet =
        [this](const TaskActivitySheet::Configuration& configuration) -> std::unique_ptr<TaskActivitySheet> {
      activitySheets.push_back(std::make_shared<ActivitySheetRecord>());
      activitySheets.back()->configuration = configuration;
      // Title and detail start from the configuration, so they are right even before the first
      // update() and later hold the newest text.
      activitySheets.back()->title = configuration.title;
      activitySheets.back()->detail = configuration.detail;
      return std::make_unique<RecordingActivitySheet>(activitySheets.back());
    };
    options.tagConsolidationService = &tagService;
    options.makeTagConsolidationReviewSheet =
        [this](const TagConsolidationService::TagConsolidationPlan& plan,
               const std::string& setDisplayName) -> std::unique_ptr<TagConsolidationReviewSheet> {
      // Plan and set name are stored when the sheet is made, before it is presented, so they are
      // on record even if no answer follows.
      reviews.emplace_back(plan, setDisplayName);
      return std::make_unique<ScriptedReview>(*this);
    };
    // ---- End of export and tag consolidation ----
    // ---- Walkthrough ----
    // ---- End of walkthrough ----
    return options;
  }

  template <class F>
  void onMain(F&& fn) {
    // The posted closure refers to this local and to fn, so the function has to wait until it has
    // run. It drives the manual executor meanwhile, which can also run other queued work.
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    // The fatal check needs a void function, so results leave through a captured variable, as in
    // validate(). A failure ends onMain() only; the calling function goes on.
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  // Also runs work that is queued by the work it runs, until nothing is ready.
  void settle() { manual.runUntilIdle(); }

  // Launches and lets the queued launch work run.
  void launch() {
    onMain([&] { delegate->applicationDidFinishLaunching(); });
    settle();
    // Drops what the launch itself logged, so tests compare only what follows. Other recorders,
    // such as the alerts and the pasteboard, are left as they are.
    events.clear();
  }

  // An empty selection clears the model instead of setting one. The environment is dereferenced
  // unchecked, so the delegate must have one by then.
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
    // Before there is a menu bar, the action gets a free-standing item, so validation can be
    // tested at that stage too.
    if (!delegate->mainMenu()) return std::make_shared<MenuItem>("detached", action);
    // An item from the bar is the real one, so changes made to it show in the bar. In the other
    // two cases each call makes a new item, and a test must keep the pointer to see what
    // validation did to it.
    if (std::shared_ptr<MenuItem> found = delegate->mainMenu()->itemWithAction(action)) return found;
    // The actions without an item in the bar are validated through an item of their own.
    return std::make_shared<MenuItem>(std::string(selectorName(action)), action);
  }
  bool validate(MenuItem& menuItem) {
    // Stays false if the validation did not run, so a stalled queue reads as disabled besides
    // failing in onMain().
    bool enabled = false;
    onMain([&] { enabled = delegate->validateUserInterfaceItem(&menuItem); });
    return enabled;
  }
  void perform(MenuAction action, MenuItem* sender = nullptr) {
    onMain([&] { delegate->perform(action, sender); });
  }

  // A source row of the type and an item in it; the item's row id.
  std::int64_t addSource(const std::string& type, const std::string& sourceNamespace) {
    // The insert runs on the write queue of the database, and RETURNING hands back the new row id
    // from the same statement, so no second query is needed.
    return db.onWriteQueue([&] {
      return db->executeReturningInt64Throwing(
          "INSERT INTO sources (type, namespace) VALUES (?, ?) RETURNING id", "test.addSource",
          [&](sqlite3_stmt* statement) {
            // SQLite numbers its parameters from 1, so 1 is the type and 2 the namespace.
            db->bindText(type, statement, 1);
            db->bindText(sourceNamespace, statement, 2);
          });
    });
  }
  // An item of the source whose stable UUID is the given text, or NULL for nothing.
  std::int64_t addItem(std::int64_t sourceId, const std::string& stableId,
                       const std::optional<std::string>& stableUUID) {
    // The title derives from the stable id: "a" gives "Title a".
    const std::int64_t rowId = addSearchItem(db, sourceId, stableId, "Title " + stableId, 1'700'000'000);
    db.onWriteQueue([&] {
      // Runs in both cases, so an item without a UUID gets an explicit NULL, whatever the insert
      // stored. An empty string is bound as text and is not the same as NULL.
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

  // Uses the manual executor of the base class, which is complete before any member here. It
  // stands before linkOpener, whose constructor takes the executor of this queue.
  platform::SerialQueue pool{"test.pool", manual.executor()};
  TestDatabase db;
  std::filesystem::path legacyFile;
  TempDir resources;
  platform::InMemoryKeychain keychain;
  KeychainHelper keychainStore;
  KeychainHelper installationStore;
  CrashReporting crashReporting;
  SourceLifecycleRegistry registry;
  MenuTestAlerts alerts;
  platform::UserActivity activity{center};
  ModelAvailability modelAvailability;
  MenuTestAnalytics analytics;
  MenuTestLauncher launcher;
  ExternalLinkOpener linkOpener;
  // Gets the world while it is still being built: the base class and the members above are ready,
  // those below are not.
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
  // Records every alert in `alerts`, as the recording presenter does, and answers each alert whose
  // title is scripted in `choices` with the named button, later on the main queue; the others stay
  // open, as with the recording presenter alone.
  struct DialogueAlerts : AlertPresenter {
    DialogueAlerts(MenuTestAlerts& recorder, platform::MainQueue& main) : recorder(recorder), main(main) {}
    void present(const Alert& alert, ChoiceHandler onChoice) override {
      // Records first, so an alert that gets no answer below is still in the list.
      recorder.present(alert, nullptr);
      if (!onChoice) return;
      // The first entry with the title wins and is not used up: one choose() answers each later
      // alert of that title, and a second choose() for it has no effect.
      const auto scripted = std::find_if(choices.begin(), choices.end(),
                                         [&](const auto& choice) { return choice.first == alert.title; });
      if (scripted == choices.end()) return;
      const auto button = std::find(alert.buttons.begin(), alert.buttons.end(), scripted->second);
      // A scripted button that the alert does not have leaves it open without a failure, so a
      // misspelt button shows only as an action that did not happen.
      if (button == alert.buttons.end()) return;
      // Handlers take the position of the button: with buttons "Export" and "Cancel", the choice
      // "Cancel" gives 1. It is worked out now because the alert is only borrowed for this call.
      const auto index = static_cast<std::size_t>(button - alert.buttons.begin());
      // Posted instead of called, so present() returns before the answer arrives. The closure
      // holds copies of the handler and the index, and the test has to run the main queue to
      // deliver it.
      main.post([onChoice, index] { onChoice(index); });
    }
    // Alert title, then the title of the button that answers it.
    void choose(std::string title, std::string button) {
      choices.emplace_back(std::move(title), std::move(button));
    }
    MenuTestAlerts& recorder;
    platform::MainQueue& main;
    std::vector<std::pair<std::string, std::string>> choices;
  };

  struct ScriptedFolderPicker : FolderPicker {
    asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override {
      // An asio coroutine starts when it is awaited, so the request is recorded and the answer
      // read at that point, not at the call.
      requests.push_back(std::move(request));
      co_return answer;
    }
    std::vector<FolderPickerRequest> requests;
    // Unset by default, so the picker returns no folder until a test sets one.
    std::optional<std::filesystem::path> answer;
  };

  // What one sheet was asked to do; it outlives the sheet, which the delegate drops when done.
  struct ExportSheetRecord {
    struct Update {
      std::optional<std::string> title;
      MarkdownExportProgress progress;
    };
    void pressCancel() const {
      // Does nothing before a handler is set. The handler runs directly on the caller, so wrap the
      // press in onMain() if it has to run on the main queue.
      if (onCancel) onCancel();
    }
    std::string title;
    const MainWindowHandle* parent = nullptr;
    // Ended and destroyed are kept apart, so a test can tell a sheet that was closed from one that
    // was also released.
    bool ended = false;
    bool destroyed = false;
    std::vector<Update> updates;
    std::function<void()> onCancel;
  };
  struct RecordingExportSheet : ExportProgressSheet {
    explicit RecordingExportSheet(std::shared_ptr<ExportSheetRecord> record) : record(std::move(record)) {}
    ~RecordingExportSheet() override { record->destroyed = true; }
    // The handler goes into the record, so it can still be called after the sheet is gone, as with
    // a late press of Cancel.
    void setOnCancel(std::function<void()> onCancel) override { record->onCancel = std::move(onCancel); }
    void beginSheet(MainWindowHandle& parent) override { record->parent = &parent; }
    void endSheet() override { record->ended = true; }
    void update(std::optional<std::string> title, std::int64_t completed, std::int64_t total,
                std::optional<std::string> currentFileName) override {
      // Keeps the full history, with a missing title as missing: no title, 3 of 10 and "a.md"
      // append an entry with an empty title and the progress 3, 10, "a.md".
      record->updates.push_back({std::move(title), {completed, total, std::move(currentFileName)}});
    }
    std::shared_ptr<ExportSheetRecord> record;
  };

  struct ActivitySheetRecord {
    void pressCancel() const {
      if (onCancel) onCancel();
    }
    TaskActivitySheet::Configuration configuration;
    const MainWindowHandle* parent = nullptr;
    bool ended = false;
    bool destroyed = false;
    // The lines as they read now.
    std::string title;
    std::string detail;
    // Unlike title and detail, costs are kept as a history, including the updates that had no
    // value.
    std::vector<std::optional<double>> costs;
    std::function<void()> onCancel;
  };
  struct RecordingActivitySheet : TaskActivitySheet {
    explicit RecordingActivitySheet(std::shared_ptr<ActivitySheetRecord> record)
        : record(std::move(record)) {}
    ~RecordingActivitySheet() override { record->destroyed = true; }
    void setOnCancel(std::function<void()> onCancel) override { record->onCancel = std::move(onCancel); }
    void beginSheet(MainWindowHandle& parent) override { record->parent = &parent; }
    void endSheet() override { record->ended = true; }
    void update(std::optional<std::string> title, std::optional<std::string> detail) override {
      // A missing argument leaves its line alone: from title "A" and detail "B", an update with
      // only the detail "C" leaves "A" and "C".
      if (title) record->title = std::move(*title);
      if (detail) record->detail = std::move(*detail);
    }
    void updateCost(std::optional<double> usd) override { record->costs.push_back(usd); }
    std::shared_ptr<ActivitySheetRecord> record;
  };

  // Answers what the test put in reviewAnswer.
  struct ScriptedReview : TagConsolidationReviewSheet {
    explicit ScriptedReview(MenuWorld& world) : world(world) {}
    asio::awaitable<std::optional<Selection>> present(MainWindowHandle& /*parent*/) override {
      // Reads the answer when awaited, so a test can set it up to that moment. It is copied and
      // stays in place for later reviews; unset, the review returns no selection.
      co_return world.reviewAnswer;
    }
    MenuWorld& world;
  };

  // Answers from its fields; analyze runs onAnalyze when set, else throws analyzeFailure when set,
  // else answers plan. apply throws applyFailure when set, else answers applyResult.
  struct ScriptedTagService : TagConsolidationService {
    struct Application {
      std::vector<MappingSelection> selection;
      Scope scope;
      std::optional<ScopeSignature> expected;
    };
    asio::awaitable<TagConsolidationPlan> analyze(Scope /*scope*/) override {
      // Counted before the outcome is chosen, so analyses that fail are included.
      ++analyses;
      if (onAnalyze) {
        // The test supplies the awaitable, so it can keep an analysis pending, for instance to
        // cancel it or to read its progress meanwhile.
        auto analysis = onAnalyze();
        co_return co_await std::move(analysis);
      }
      if (analyzeFailure) std::rethrow_exception(analyzeFailure);
      co_return plan;
    }
    asio::awaitable<TagConsolidationApplyResult> apply(std::vector<MappingSelection> selectedMappings,
                                                       Scope scope,
                                                       std::optional<ScopeSignature> expected) override {
      // Recorded before the failure is thrown, so a failed attempt also shows what it was asked to
      // apply.
      applications.push_back({std::move(selectedMappings), scope, std::move(expected)});
      if (applyFailure) std::rethrow_exception(applyFailure);
      co_return applyResult;
    }
    asio::awaitable<ScopeSignature> currentScopeSignature(Scope /*scope*/) override {
      // Unset, this matches the signature in the plan, as if the scope had not changed; setting
      // signatureNow to another value plays a change since the analysis.
      co_return signatureNow.value_or(plan.scopeSignature);
    }
    asio::awaitable<AnalysisProgressSnapshot> currentAnalysisProgressSnapshot() override {
      // Counts the reads, so a test can tell whether progress is being polled.
      ++progressReads;
      co_return snapshot;
    }
    asio::awaitable<std::optional<double>> currentAnalysisCostSoFarUSD() override { co_return cost; }

    TagConsolidationPlan plan;
    std::function<asio::awaitable<TagConsolidationPlan>()> onAnalyze;
    std::exception_ptr analyzeFailure;
    // The scope's signature now; the plan's when unset.
    std::optional<ScopeSignature> signatureNow;
    TagConsolidationApplyResult applyResult;
    std::exception_ptr applyFailure;
    AnalysisProgressSnapshot snapshot;
    std::optional<double> cost = 0.0;
    int analyses = 0;
    int progressReads = 0;
    std::vector<Application> applications;
  };

  // Holds references to the recorder and the main queue; alerts is declared above it and main
  // comes from the base class, so both exist first and go last.
  DialogueAlerts dialogueAlerts{alerts, main};
  ScriptedFolderPicker folderPicker;
  std::vector<std::shared_ptr<ExportSheetRecord>> exportSheets;
  std::vector<std::shared_ptr<ActivitySheetRecord>> activitySheets;
  ScriptedTagService tagService;
  std::vector<std::pair<TagConsolidationService::TagConsolidationPlan, std::string>> reviews;
  std::optional<TagConsolidationReviewSheet::Selection> reviewAnswer;
  // ---- End of export and tag consolidation: fakes ----
  // ---- Walkthrough: fakes ----
  // ---- End of walkthrough: fakes ----

  std::unique_ptr<SetManager> setManager;
  std::unique_ptr<BackupManager> backups;
  std::unique_ptr<HelpDocsManager> helpDocs;
  // Null until the delegate asks for it, like the three above, so a test must not dereference them
  // too early. The destructor releases them in a set order and does not leave it to the members.
  std::unique_ptr<SearchController> search;

  // One log for the delegate callbacks and the settings view, so a test can check the order across
  // them.
  std::vector<std::string> events;
  // The menu bar the Keyboard Shortcuts window was last shown from.
  std::shared_ptr<Menu> shortcutsMenu;
  int settingsViewsMade = 0;
  // The services and view of the last settings window made.
  SettingsPaneServices settingsServices;
  MenuTestSettingsView* settingsView = nullptr;
  MenuTestWindow* window = nullptr;
  // Declared last, so it would be the first member destroyed; the destructor of the world has
  // already emptied it on the main queue by then.
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace quorvel::testing_support
