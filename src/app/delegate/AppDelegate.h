// Folder app/delegate/: the application delegate, one file per concern of its (launch, menu, alerts,
// notifications, deep links, export, termination, the walkthrough and the tag consolidation), and the alerts
// it raises. It may include the libraries and the other app/ folders but automation/.
//
// The spine of the program: the fixed order in which one launch brings every subsystem up, the
// alerts after a refused database or a restore, and the life-cycle answers (activation, quit).
// One instance per process, created by the program's entry point; main queue only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/composition/AppEnvironment.h"
#include "app/delegate/BrowserClipAlerts.h"
#include "app/delegate/HelperProgramAlerts.h"
#include "app/delegate/StorageFaultAlerts.h"
#include "app/window/ApplicationWindows.h"
#include "app/window/MainMenuModel.h"
#include "app/window/MainWindowHandle.h"
#include "app/window/MainWindowPanes.h"
#include "app/window/SettingsWindowController.h"
#include "app/window/TagConsolidationReviewSheet.h"
#include "app/window/TaskActivitySheet.h"
#include "core/net/Url.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/AppVersionInfo.h"
#include "core/shell/ExportProgressSheet.h"
#include "core/shell/FolderPicker.h"
#include "core/shell/Pasteboard.h"
#include "core/shell/SourceLaunchAction.h"
#include "database/DBWriteError.h"
#include "database/ItemNotifications.h"
#include "database/sources/SetManager.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPowerEvents.h"

namespace quorvel {

class AnalyticsService;
class BackupManager;
class ChromeExtensionStager;
class ChromeHostInstaller;
class CrashReporting;
class ExternalLinkOpener;
class HelpDocsManager;
class MainWindowController;
class HelpDocsReadinessProviding;
class InstallationIDKeychainStore;
class ModelAvailability;
class OpenRouterAPIKeyKeychainStore;
class SearchController;
class SourcesDatabase;
struct QuickLookEnvironment;
namespace platform {
class Clock;
class MainQueue;
class UserActivity;
class UserDefaults;
}  // namespace platform

class AppDelegate {
 public:
  // The defaults the launch registers (a stored value always wins over them).
  static constexpr std::string_view kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";
  static constexpr std::string_view kUseAiTitlesKey = "useAiTitles";
  // What the restore leaves for the alerts after it.
  static constexpr std::string_view kRestoreRefusedMessageKey = "restoreRefusedMessage";
  static constexpr std::string_view kDidJustRestoreBackupKey = "didJustRestoreBackup";
  static constexpr std::string_view kRestoreOpenRouterWarningMessageKey = "restoreOpenRouterWarningMessage";
  // A restore that replaced the library but could not record that it did: the launch stops.
  static constexpr std::string_view kRestoreUnrecordedMessageKey = "restoreUnrecordedMessage";
  // A restore whose settings could not be written: its confirmation says it is not complete.
  static constexpr std::string_view kRestoreSettingsMessageKey = "restoreSettingsMessage";
  // The buttons of the delegate's alerts that only close them or back out.
  static constexpr std::string_view kOKButton = "OK";
  static constexpr std::string_view kCancelButton = "Cancel";

  // What the program (the Qt layer) gives the delegate. Tests pass recording fakes.
  struct Options {
    // Creates the main window for the environment (it is shown by the delegate).
    std::function<std::unique_ptr<MainWindowHandle>(AppEnvironment&)> makeMainWindow;
    // The Quick Look window's collaborators over the environment (launch step 16); the manager holds
    // them weakly and the delegate keeps them. None: the window never shows.
    std::function<std::shared_ptr<QuickLookEnvironment>(AppEnvironment&)> makeQuickLookEnvironment;
    // Presents alerts without waiting for the user.
    AlertPresenter* alertPresenter = nullptr;
    // Asks the application to quit through its normal path (which calls applicationShouldTerminate
    // and applicationWillTerminate), ending the process with the exit status: 0 for the user's
    // quit, 1 for a start that could not go on.
    std::function<void(int exitStatus)> terminate;
    // Brings the application to the front, ignoring other applications.
    std::function<void()> activateApplication;

    // The rest defaults to the program's shared instances; tests pass their own.
    // Called from launch step 11 on (or by the tasks it queues), never before.
    std::function<SourcesDatabase&()> database;
    platform::UserDefaults* defaults = nullptr;  // the standard settings store
    // The legacy settings suite "ch.tarvin.Quorvel"; nothing when it cannot be opened.
    std::function<std::unique_ptr<platform::UserDefaults>()> openLegacySuite;
    OpenRouterAPIKeyKeychainStore* keychain = nullptr;  // OpenRouterAPIKeyStore::keychain()
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // Where the detached tasks run: the shared pool.
    asio::any_io_executor poolExecutor;
    platform::Clock* clock = nullptr;                // the system clock
    platform::UserActivity* userActivity = nullptr;  // whether the application is active
    ModelAvailability* modelAvailability = nullptr;
    std::function<SetManager&()> setManager;
    // What the Set manager's bootstrap makes its safety backup with: the shared backup manager's.
    std::function<SetManager::SafetyBackups()> setsSafetyBackups;
    std::function<HelpDocsManager&()> helpDocsManager;
    // Creates the readiness controller on the main queue when it does not exist yet.
    std::function<HelpDocsReadinessProviding&()> helpDocsReadiness;
    std::function<SearchController&()> searchController;
    // The source coordinator over the launch's database: the program's (ProgramOptions.h), which
    // the environment cannot be built without.
    std::function<std::shared_ptr<SourcesCoordinating>(SourcesDatabase&)> makeSourcesCoordinator;
    // The regeneration orchestrator over the launch's database: the shared one when empty.
    std::function<std::shared_ptr<ManualSummaryRegenerationOrchestrating>(SourcesDatabase&)>
        makeManualSummaryRegenerationOrchestrator;
    // Starts the background processing policy once the main window exists: the shared
    // controller, with the program's cache clearing, when empty.
    std::function<void()> startBackgroundProcessing;
    // Starts database maintenance right after it: the shared controller, over the program's
    // pipeline and hooked into the Set manager, when empty.
    std::function<void()> startDatabaseMaintenance;
    // Told each step as it begins ("start.1", "launch.11") and each queued task as it starts ("A",
    // "D", "fts"), for tests of the order; nothing is told when empty.
    std::function<void(std::string_view step)> recordStep;

    // ---- Menus, menu commands and global notices (AppDelegateMenu*.cpp, ...Notifications.cpp) ----
    // Draws the menu bar once buildMenus() made it; nothing is drawn when empty.
    std::function<void(const std::shared_ptr<Menu>&)> installMainMenu;
    // Shows the program's keyboard shortcuts, read from the menu bar it is given, in a window of its
    // own; nothing is shown when empty.
    std::function<void(const std::shared_ptr<Menu>&)> showKeyboardShortcuts;
    // The general clipboard; one in memory when null.
    Pasteboard* pasteboard = nullptr;
    // Which window has the keyboard; without it there is never a key window.
    ApplicationWindows* windows = nullptr;
    // Makes the settings window's view on first use, its panes working with the services given;
    // without it no settings window is made.
    std::function<std::unique_ptr<SettingsWindowView>(const SettingsPaneServices&)> makeSettingsWindowView;
    // The backups the Maintenance pane makes, lists and restores, reached once the settings window is
    // made: the shared manager in the program; the pane offers no backups when empty.
    std::function<BackupManager&()> backupManager;
    AnalyticsService* analytics = nullptr;     // the shared service when null
    ExternalLinkOpener* linkOpener = nullptr;  // the shared opener when null
    // Opens an item's original in the background: the item opener over the shared database.
    std::function<void(std::int64_t itemId)> openItem;
    // Wake and session events; the shared (not yet reporting) source when null.
    platform::SystemPowerEvents* powerEvents = nullptr;
    // Re-embeds the current Set, keeping the AI pipeline's content: the program starts the re-embed
    // service's run; nothing when empty.
    std::function<void()> reembedCurrentSet;
    // The launch's usage sync, started from a task of launch step 6: the program runs the usage
    // sync's forced launch sync; nothing when empty.
    std::function<asio::awaitable<void>()> syncOpenRouterUsageAtLaunch;
    // Re-checks the web server's listeners after a wake, on the pool; nothing until it exists.
    std::function<void()> reconcileWebServerAfterWake;
    // ---- web server start and stop ----
    // Starts the web server's listeners at launch (loopback first), on the pool; nothing when empty.
    std::function<asio::awaitable<void>()> startWebServer;
    // Stops both listeners at quit, on the pool, not awaited; nothing when empty.
    std::function<asio::awaitable<void>()> stopWebServers;
    // ---- end web server start and stop ----
    // What "About tessaro" shows; the program's build information when absent.
    std::optional<AppVersionInfo> versionInfo;

    // ---- Deep links (AppDelegateDeepLinks.cpp) ----
    // Waits until the Set switch with this request id has taken effect or 10 s have passed; the
    // shared Set-switch awaiter when empty.
    std::function<asio::awaitable<bool>(std::uint64_t requestId)> waitForSetSwitch;
    // Dismisses onboarding when it is showing; nothing when empty.
    std::function<void()> dismissOnboardingIfPresented;
    // ---- End of deep links ----

    // ---- Export of all items and tag consolidation (AppDelegateExport*.cpp, AppDelegateTag*.cpp) ----
    // Where the export of all items asks for its folder; without one no folder is ever chosen.
    FolderPicker* folderPicker = nullptr;
    // Make the sheets shown on the main window; without them the work runs without a sheet.
    std::function<std::unique_ptr<ExportProgressSheet>(const std::string& title)> makeExportProgressSheet;
    std::function<std::unique_ptr<TaskActivitySheet>(const TaskActivitySheet::Configuration&)>
        makeTaskActivitySheet;
    // The tag consolidation service; without one Consolidate AI Tags does nothing.
    TagConsolidationService* tagConsolidationService = nullptr;
    // Makes the review of a plan for the named Set; the placeholder, which answers "cancelled",
    // when empty.
    std::function<std::unique_ptr<TagConsolidationReviewSheet>(
        const TagConsolidationService::TagConsolidationPlan& plan, const std::string& setDisplayName)>
        makeTagConsolidationReviewSheet;
    // ---- End of export and tag consolidation ----

    // ---- Browser connector (AppDelegateLaunch.cpp) ----
    // The native-messaging manifest maintenance of task F and the staged-extension refresh of
    // block I; the shared ones when null.
    ChromeHostInstaller* chromeHostInstaller = nullptr;
    ChromeExtensionStager* chromeExtensionStager = nullptr;
    // ---- End of browser connector ----

    // ---- Walkthrough (AppDelegateWalkthrough.cpp) ----
    // Sets up the walkthrough's tip store (launch step 2); a throw is logged as a failed set-up and
    // the launch goes on. The shared tip engine's set-up, which cannot fail, when empty.
    std::function<void()> configureTips;
    // ---- End of walkthrough ----

    // Launch step 3, before anything creates the database object: a staged developer reset, or else
    // a staged backup restore. hasPendingResetOrRestore tells, on the main queue, whether one is
    // staged; applyPendingResetOrRestore then applies it on the pool, off the main queue (it reads
    // and writes the keyring, which may wait for its unlock prompt, and copies a whole library),
    // and the launch goes on on the main queue once it has ended. The shared reset and restore when
    // empty; nothing is applied while hasPendingResetOrRestore is empty and the other is not.
    std::function<bool()> hasPendingResetOrRestore;
    std::function<void()> applyPendingResetOrRestore;
    // Called on the main queue once the launch's steps have run: at once, or after a staged reset or
    // restore. The program attaches its menus to the window there.
    std::function<void()> didFinishLaunch;

    // ---- Usage analytics and crash reports (AppDelegateLaunch.cpp) ----
    // Started by start step 2 and given the installation identifier by launch step 1: the shared
    // one when null.
    CrashReporting* crashReporting = nullptr;
    // Where the installation identifier is kept: InstallationIDProvider::keychain() when null.
    InstallationIDKeychainStore* installationKeychain = nullptr;
    // Starts the telemetry client with the installation identifier once the application is
    // active: the program starts the shared telemetry service; nothing is started when empty.
    std::function<void(const std::string& installationId)> startTelemetry;
    // ---- End of usage analytics and crash reports ----
  };

  explicit AppDelegate(Options options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The platform's callback once the event loop is ready: start steps, then the launch.
  void applicationDidFinishLaunching();
  // The launch; runs at most once per process. Its steps after the third run at once, or once a
  // staged reset or restore has ended.
  void launchNormalApplication();

  // Always true: terminate now.
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  // After the loop has ended: waits at most the limit for the work the quit handed to other queues
  // (the statistics and the write-ahead log's last checkpoint), so the process does not end in the
  // middle of it. False when that checkpoint failed (the program then ends with a failure), true
  // otherwise, also when it did not end within the limit.
  bool waitForQuitWork(std::chrono::milliseconds limit);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // A later start's reopen: the main window comes to the front and takes the focus, hidden or not.
  bool applicationShouldHandleReopen();
  // Another copy of the program took the library this one held (its lock file was replaced by one
  // that copy locked first), or the lock could not be taken again at its name (failure: why): told
  // in a critical alert, the work the launch still has queued does nothing, and the program ends
  // with a failure once the alert is answered. Main queue.
  void libraryTakenByAnotherCopy(const std::filesystem::path& libraryFolder,
                                 const std::optional<std::string>& failure = std::nullopt);
  void applicationDidBecomeActive();

  // Set once by the launch; null before.
  AppEnvironment* environment() const { return environment_.get(); }
  MainWindowHandle* mainWindowController() const { return mainWindowController_.get(); }

  // ==== Menus, menu commands and global notices =====================================================
  // Main queue only, like everything of the delegate.

  static constexpr std::string_view quorvelShowSettings = quorvel::quorvelShowSettings;
  static constexpr std::string_view quorvelShowSourcesTab = quorvel::quorvelShowSourcesTab;
  static constexpr std::string_view quorvelShowAITab = quorvel::quorvelShowAITab;
  static constexpr std::string_view quorvelShowWebAccessTab = quorvel::quorvelShowWebAccessTab;
  static constexpr std::string_view quorvelSourcesBeginAddFlow = quorvel::quorvelSourcesBeginAddFlow;
  static constexpr std::string_view quorvelFocusSearch = quorvel::quorvelFocusSearch;
  static constexpr std::string_view quorvelStartNewChat = quorvel::quorvelStartNewChat;
  static constexpr std::string_view kShowDetailSidebarKey = "showDetailSidebar";
  static constexpr std::string_view kOnboardingCompletedKey = "onboardingCompleted";
  // The documentation pane opened by the knowledge-base chat, and the triggers the Help menu reports.
  static constexpr std::string_view kKnowledgebaseChatTrigger = "help_menu_kb_chat";
  static constexpr std::string_view kHomepageTrigger = "help_menu_homepage";
  static constexpr std::string_view kDocumentationTrigger = "help_menu_documentation";
  static constexpr std::string_view kContactSupportTrigger = "help_menu_contact_support";
  static constexpr std::int64_t kPipelineReportTransitionsLimit = 20;

  // What the alert of a library that cannot be written says: the folder that cannot be written and
  // why. A library folder not made yet is named with the nearest folder above it that exists, which
  // is the one that refused it. When the library's file (named) is what cannot be written, that file
  // is to be made writable.
  static std::string unwritableLibraryMessage(const std::string& libraryFolder, const std::string& reason,
                                              const std::string& file = {});

  // The menu bar built by launch step 19; null before.
  const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }
  SettingsWindowController* settingsWindowController() const { return settingsWindowController_.get(); }
  std::size_t globalNotificationObserverCount() const { return notificationObservers_.size(); }

  // Whether the item is enabled now; retitles, marks and starts clip checks on the way. A null item
  // stands for a validated control that is not a menu item.
  bool validateUserInterfaceItem(MenuItem* item);
  // Sends the item's action to the delegate, as a click or a key equivalent does (after the drawing
  // layer validated it). Actions the delegate does not own do nothing here.
  void perform(MenuAction action, MenuItem* sender = nullptr);

  std::vector<std::int64_t> selectedItemIdsForMenu() const;
  // Equal for equal sets of ids within one run.
  static std::size_t selectionSignature(const std::vector<std::int64_t>& ids);

  // ---- Action methods, one per action -------------------------------------------------------------
  void orderFrontStandardAboutPanel(MenuItem* sender);
  void showSettings(MenuItem* sender);
  void closeOrHideWindow(MenuItem* sender);
  void showUpdatesNotConfigured(MenuItem* sender);
  void focusSearch(MenuItem* sender);
  void manageSources(MenuItem* sender);
  void showOnboarding(MenuItem* sender);
  void resetOnboardingState(MenuItem* sender);
  void toggleDetailSidebar(MenuItem* sender);
  void selectSummaryPane(MenuItem* sender);
  void selectOriginalPane(MenuItem* sender);
  void selectChatPane(MenuItem* sender);
  void regenerateSummary(MenuItem* sender);
  void chatWithKnowledgebase(MenuItem* sender);
  void openSelectedItem(MenuItem* sender);
  void toggleQuickLook(MenuItem* sender);
  void toggleStarSelection(MenuItem* sender);
  void copyLinkToSelectedItem(MenuItem* sender);
  void exportSelectionAsMarkdown(MenuItem* sender);
  void deleteSelectedItems(MenuItem* sender);
  void moveBrowserClipsToOtherSet(MenuItem* sender);
  void regenerateTitleTagsAndSummary(MenuItem* sender);
  void generateFullSummaryForSelection(MenuItem* sender);
  void copyPipelineDebugReport(MenuItem* sender);
  void reextractHTMLForSelectedItem(MenuItem* sender);
  void addFolderSourceFromMenu(MenuItem* sender);
  void addObsidianSourceFromMenu(MenuItem* sender);
  void addMailSourceFromMenu(MenuItem* sender);
  void addFeedbinSourceFromMenu(MenuItem* sender);
  void addSafariExtensionFromMenu(MenuItem* sender);
  void addChromeConnectorFromMenu(MenuItem* sender);
  void openQuorvelHomepage(MenuItem* sender);
  void openQuorvelDocumentation(MenuItem* sender);
  void showKeyboardShortcuts(MenuItem* sender);
  void openContactSupport(MenuItem* sender);
  void showSourcesSettingsAndBeginAddFlow(SourceLaunchAction flow);

  // ==== Deep links (AppDelegateDeepLinks.cpp) =======================================================
  static constexpr std::string_view quorvelOnboardingCompleted = quorvel::quorvelOnboardingCompleted;

  // The platform's delivery of links to open (program arguments, a second start), in arrival order.
  // Before the launch they wait as they are; from then on each is read on arrival and its request
  // queued, and the requests run one after another on the main queue.
  void applicationOpenURLs(const std::vector<Url>& urls);
  // ==== End of deep links ===========================================================================

  // ==== Export of all items and tag consolidation (AppDelegateExport*.cpp, AppDelegateTag*.cpp) =====
  // Confirms with the library's counts, asks for a folder, then has the sources coordinator write
  // one Markdown file per exportable item there, with a progress sheet on a visible main window,
  // and ends with a summary alert. An export still running is cancelled first.
  void exportAllAsMarkdown(MenuItem* sender);
  // The summary alert of one export: "Export canceled", "Export completed with errors" or
  // "Export complete", with the counts and the failures one per line.
  void presentMarkdownExportResult(const MarkdownExportResult& result);

  // Leads from the AI tags of the current Set to an applied merge of their variants: key check,
  // confirmation, analysis, scope check, review, second confirmation, apply. Does nothing while a
  // run is under way or without a tag consolidation service. A sender that is an item of the
  // delegate's menus is disabled for the run.
  void consolidateAITags(MenuItem* sender);
  // The same for a sender shared by its owner (a control outside the menus) or none.
  void startTagConsolidation(std::shared_ptr<MenuItem> sender);
  // The name of the Set with the trimmed id, or "Current Set" for a blank id or one no Set has.
  asio::awaitable<std::string> setDisplayName(std::string setId);
  // setDisplayName of the stored "dataSets.currentSetId".
  asio::awaitable<std::string> currentSetDisplayName();
  // ==== End of export and tag consolidation =========================================================

  // ==== Walkthrough (AppDelegateWalkthrough.cpp) ====================================================
  static constexpr std::string_view kWalkthroughTrigger = "help_menu_walkthrough";
  static constexpr std::string_view kTipKitInitializationFailed = "TipKit initialization failed: ";

  // Help > Show Walkthrough: records the start for analytics without waiting, shows the main window,
  // activates the application and posts quorvelStartWalkthrough, which starts a manual tour.
  void showWalkthrough(MenuItem* sender);
  // ==== End of walkthrough ==========================================================================

 private:
  // Queued tasks hold the delegate through this, weakly.
  using Liveness = std::shared_ptr<AppDelegate*>;

  // Starts the task in a later job of the executor, never inside the caller's job: work the launch
  // queues runs after the launch, in the order queued.
  static void queueTask(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> task);
  void step(std::string_view name) const;
  void assertOnMainQueue(std::string_view operation) const;
  SourcesDatabase& database() const { return options_.database(); }

  // ---- Launch steps done here (AppDelegateLaunch.cpp) ---------------------------------------------
  void queueDatabaseStartupWatch();
  void migrateLegacyOpenRouterKey();
  void queueSetAndOperationalModeBootstrap();
  void registerLaunchDefaults();
  std::unique_ptr<AppEnvironment> buildEnvironment();
  void queueHelpDocsBootstrap();
  void queueNativeMessagingManifestMaintenance();
  void kickOffDeferredSearchIndexMaintenance();
  void configureSoftwareUpdates();
  void showMainWindow();
  void startTelemetryAndAnalyticsIfNeeded();
  void startCrashReporting();          // start.2
  void applyInstallationIdentifier();  // launch.1
  void startAnalyticsClient();         // once active

  // ---- Steps whose owners come later: named so that each lands in its place -----------------------
  // launch.3: true when a staged reset or restore goes on off the main queue, and the launch with it.
  bool applyPendingResetOrRestore();
  // Launch steps 4 to 28.
  void continueLaunch();
  void syncOpenRouterUsageAtLaunch();                              // task B
  void createFeedbinAlerts();                                      // launch.7
  void startWebServer();                                           // task D, on the pool
  void installOrUpdateNativeMessagingHost(bool hasBrowserSource);  // task F after its read
  void configureQuickLook();                                       // launch.16
  void buildMenus();                                               // launch.19
  void registerGlobalNotifications();                              // launch.20, into notificationObservers_
  void recordAppLaunchForAnalytics();                              // queued once active
  void startBackgroundProcessing() { options_.startBackgroundProcessing(); }  // block H
  void startDatabaseMaintenance() { options_.startDatabaseMaintenance(); }    // block H
  void refreshStagedBrowserExtension();                                       // block I
  void stopWebServers();                                                      // at quit, on the pool

  // ---- Alerts (AppDelegateAlerts.cpp) -------------------------------------------------------------
  // Shows the alert once and ends the program with a failure when it is answered.
  void presentAndTerminate(const Alert& alert);
  void presentDatabaseStartupRefusalAndTerminate(const DatabaseStartupRefusal& refusal);
  // True (and told, ending the start) when the restore left word that it could not be recorded.
  bool refuseUnrecordedRestore();
  void maybeShowRestoreRefusedAlert();
  void maybeShowRestoreCompletedAlert();
  void syncBrowserClipsAfterRestore();
  void present(const Alert& alert, AlertPresenter::ChoiceHandler onChoice = nullptr);

  Options options_;
  platform::UserDefaults* defaults_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  platform::UserActivity* userActivity_;
  CrashReporting* crashReporting_;
  InstallationIDKeychainStore* installationKeychain_;
  Liveness liveness_;

  // The launch has begun; it runs once.
  bool launchBegan_ = false;
  // The launch got past a staged reset or restore: links are read, the window may come forward and a
  // quit may touch the library.
  bool didStartNormalApplication_ = false;
  // The start was refused (the library cannot be stored or read): its alert is up, the program
  // ends once it is answered, and the launch's queued work does nothing.
  bool startRefused_ = false;
  std::optional<std::shared_future<bool>> quitCheckpoint_;
  bool didStartTelemetryAndAnalytics_ = false;
  std::unique_ptr<AppEnvironment> environment_;
  // The alerts of a library disk that refuses writes and of settings that cannot be saved.
  std::unique_ptr<StorageFaultAlerts> storageFaultAlerts_;
  std::unique_ptr<HelperProgramAlerts> helperProgramAlerts_;
  std::unique_ptr<BrowserClipAlerts> browserClipAlerts_;
  std::shared_ptr<QuickLookEnvironment> quickLookEnvironment_;
  std::unique_ptr<MainWindowHandle> mainWindowController_;
  platform::NotificationCenter::Observation telemetryActivationObserver_;
  // What the global notices register, in table order; removed at termination.
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;

  // ==== Menus, menu commands and global notices: private part =======================================

  // One of the two Browser-Clips items and the state of its asynchronous check.
  struct ClipCheck {
    std::weak_ptr<MenuItem> item;
    platform::TaskHandle task;
    std::int64_t generation = 0;
  };
  enum class ClipCheckKind { deleteItems, moveItems };

  MainWindowController* windowController() const;
  bool isTimelineReady() const;
  bool isTableFocused() const;
  bool isOneItemSelected() const;
  Pasteboard& pasteboard();
  AnalyticsService& analytics() const;
  ExternalLinkOpener& linkOpener() const;
  // What the settings panes work with: this delegate's settings, notices, main queue, analytics,
  // version and link opener.
  SettingsPaneServices settingsPaneServices() const;
  bool decideEnabled(MenuItem* item);
  bool validateFullSummary(MenuItem& item, const std::vector<std::int64_t>& ids);
  void startClipCheck(ClipCheckKind kind, MenuItem& item, const std::vector<std::int64_t>& ids);
  void applyClipCheck(ClipCheckKind kind, const std::shared_ptr<MenuItem>& item, std::int64_t generation,
                      std::size_t signature, std::vector<std::int64_t> kept);
  ClipCheck& clipCheck(ClipCheckKind kind);
  std::vector<std::int64_t> idsForClipCommand(const MenuItem* sender) const;
  void createSettingsWindowControllerIfNeeded();
  void selectSidebarPane(SidebarTab tab);
  void showSettingsPane(SettingsPane pane);
  void handleShowSourcesTab(const platform::Notification& notification);

  std::shared_ptr<Menu> mainMenu_;
  std::unique_ptr<SettingsWindowController> settingsWindowController_;
  std::unique_ptr<Pasteboard> fallbackPasteboard_;
  ClipCheck deleteSelectedItemsCheck_;
  ClipCheck moveBrowserClipsCheck_;

  // ==== Deep links: private part ====================================================================
  // Runs one accepted request (AppDelegateDeepLinks.cpp).
  class DeepLinkRun;

  // Launch step 27: what arrived before the launch is read now, and the first request starts.
  void drainQueuedLaunchDeepLinks();
  // A quit before the launch: everything queued is dropped and a running request cancelled.
  void discardQueuedDeepLinks();
  void enqueueDeepLinks(const std::vector<Url>& urls);
  // Reads the arrived links in order until one is malformed; that one's alert is awaited before the
  // links behind it are read.
  void readArrivedDeepLinks();
  void processPendingDeepLink();
  void finishDeepLinkTask(std::uint64_t epoch);
  void finishMalformedDeepLinkAlert(std::uint64_t epoch);

  // Links that arrived before the launch, as they came.
  std::vector<Url> queuedLaunchDeepLinkURLs_;
  // Links that arrived after it and wait behind a malformed link's alert, in order.
  std::vector<Url> arrivedDeepLinkURLs_;
  // Accepted requests, first in, first out, each as the run that handles it.
  std::vector<std::function<asio::awaitable<void>(std::uint64_t epoch)>> pendingDeepLinks_;
  // The one running request, and the alert of a malformed link while it is open.
  std::optional<platform::TaskHandle> deepLinkTask_;
  std::optional<platform::TaskHandle> malformedDeepLinkAlertTask_;
  // Moved on by every discard, so that a task cancelled then changes nothing when it ends.
  std::uint64_t deepLinkEpoch_ = 0;
  // ==== End of deep links: private part =============================================================

  // ==== Export of all items and tag consolidation: private part =====================================
  // The running tag consolidation; none while idle.
  std::optional<platform::TaskHandle> tagConsolidationTask_;
  // One export of all items: its task and its sheet (none without a window). Each run ends only
  // its own sheet, so a run cancelled by the next one never touches the next one's.
  struct MarkdownExportRun {
    platform::TaskHandle task;
    std::shared_ptr<ExportProgressSheet> sheet;
  };
  // The running export; none while idle.
  std::shared_ptr<MarkdownExportRun> markdownExportRun_;

  // The visible main window, which sheets are shown on; null when none is on screen.
  MainWindowHandle* sheetParentWindow() const;
  static asio::awaitable<void> runMarkdownExportDialogue(std::weak_ptr<AppDelegate*> delegate);
  void startMarkdownExport(std::filesystem::path folder);
  static asio::awaitable<void> runMarkdownExport(std::weak_ptr<AppDelegate*> delegate,
                                                 std::shared_ptr<MarkdownExportRun> run,
                                                 std::filesystem::path folder);
  static asio::awaitable<void> runTagConsolidation(std::weak_ptr<AppDelegate*> delegate,
                                                   TagConsolidationService& service);
  // ==== End of export and tag consolidation: private part ===========================================

  // ==== Walkthrough: private part ===================================================================
  void configureTipKit();  // launch.2
  // ==== End of walkthrough: private part ============================================================
};

// The delegate that a queued task holds weakly through its liveness token; null once it is gone.
inline AppDelegate* liveDelegate(const std::weak_ptr<AppDelegate*>& delegate) {
  const std::shared_ptr<AppDelegate*> live = delegate.lock();
  return live ? *live : nullptr;
}

}  // namespace quorvel
