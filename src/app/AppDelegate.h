// The spine of the program: the fixed order in which one launch brings every subsystem up, the
// alerts after a refused database or a restore, and the life-cycle answers (activation, quit).
// One instance per process, created by the program's entry point; main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/AppEnvironment.h"
#include "app/MainWindowHandle.h"
#include "core/AlertPresenter.h"
#include "database/DBWriteError.h"
#include "database/sources/SetManager.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class HelpDocsManager;
class HelpDocsReadinessProviding;
class ModelAvailability;
class OpenRouterAPIKeyKeychainStore;
class SearchController;
class SourcesDatabase;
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

  // What the program (the Qt layer) gives the delegate. Tests pass recording fakes.
  struct Options {
    // Creates the main window for the environment (it is shown by the delegate).
    std::function<std::unique_ptr<MainWindowHandle>(AppEnvironment&)> makeMainWindow;
    // Presents alerts without waiting for the user.
    AlertPresenter* alertPresenter = nullptr;
    // Asks the application to quit through its normal path (which calls applicationShouldTerminate
    // and applicationWillTerminate).
    std::function<void()> terminate;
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
    // The program's placeholders until their owners exist.
    std::function<std::shared_ptr<SourcesCoordinating>()> makeSourcesCoordinator;
    std::function<std::shared_ptr<ManualSummaryRegenerationOrchestrating>(SourcesDatabase&)>
        makeManualSummaryRegenerationOrchestrator;
    // Told each step as it begins ("start.1", "launch.11") and each queued task as it starts ("A",
    // "D", "fts"), for tests of the order; nothing is told when empty.
    std::function<void(std::string_view step)> recordStep;
  };

  explicit AppDelegate(Options options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The platform's callback once the event loop is ready: start steps, then the launch.
  void applicationDidFinishLaunching();
  // The launch; runs at most once per process.
  void launchNormalApplication();

  // Always true: terminate now.
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationDidBecomeActive();

  // Set once by the launch; null before.
  AppEnvironment* environment() const { return environment_.get(); }
  MainWindowHandle* mainWindowController() const { return mainWindowController_.get(); }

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

  // ---- Steps whose owners come later: named so that each lands in its place -----------------------
  void startCrashReporting() {}                                          // start.2
  void applyInstallationIdentifier() {}                                  // launch.1
  void configureTipKit() {}                                              // launch.2
  void applyPendingResetOrRestore() {}                                   // launch.3
  void syncOpenRouterUsageAtLaunch() {}                                  // task B
  void createFeedbinAlerts() {}                                          // launch.7
  static void startWebServer() {}                                        // task D, on the pool
  void installOrUpdateNativeMessagingHost(bool /*hasBrowserSource*/) {}  // task F after its read
  void configureQuickLook() {}                                           // launch.16
  void buildMenus() {}                                                   // launch.19
  void registerGlobalNotifications() {}    // launch.20, into notificationObservers_
  void startAnalyticsClient() {}           // once active
  void recordAppLaunchForAnalytics() {}    // queued once active
  void startBackgroundProcessing() {}      // block H
  void startDatabaseMaintenance() {}       // block H
  void drainQueuedLaunchDeepLinks() {}     // launch.27
  void refreshStagedBrowserExtension() {}  // block I
  static void stopWebServers() {}          // at quit, on the pool
  void discardQueuedDeepLinks() {}         // a quit before the launch

  // ---- Alerts (AppDelegateAlerts.cpp) -------------------------------------------------------------
  void presentDatabaseStartupRefusalAndTerminate(const DatabaseStartupRefusal& refusal);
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
  Liveness liveness_;

  bool didStartNormalApplication_ = false;
  bool didStartTelemetryAndAnalytics_ = false;
  std::unique_ptr<AppEnvironment> environment_;
  std::unique_ptr<MainWindowHandle> mainWindowController_;
  platform::NotificationCenter::Observation telemetryActivationObserver_;
  // What the global notices register (nothing yet); removed at termination.
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
};

}  // namespace quorvel
