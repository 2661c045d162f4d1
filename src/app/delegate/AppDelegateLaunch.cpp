// The delegate's start steps and the launch, in their fixed order on the main queue, and the work
// they queue for later turns of the main queue and for the shared pool.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "ai/BackgroundProcessingController.h"
#include "ai/ModelAvailability.h"
#include "analytics/CrashReporting.h"
#include "app/composition/Launch.h"
#include "app/composition/ProgramDatabaseMaintenance.h"
#include "app/composition/ProgramPipeline.h"
#include "app/composition/ProgramSourcesCoordinator.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/delegate/AppDelegate.h"
#include "core/diagnostics/LogManager.h"
#include "core/identity/InstallationIDProvider.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/BackgroundProcessingMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/AIOperationalModeBootstrap.h"
#include "database/sources/HelpDocsManager.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SourceStore.h"
#include "knowledge/ManualSummaryRegenerationOrchestrator.h"
#include "maintenance/BackupManager.h"
#include "maintenance/DatabaseMaintenanceController.h"
#include "maintenance/DeveloperResetManager.h"
#include "maintenance/SetsSafetyBackups.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/feedbin/FeedbinAlerts.h"
#include "sources/mail/MailMessageParser.h"
#include "ui/preview/QuickLookWindowManager.h"

namespace quorvel {

namespace {

// The type of a Browser Clips source row.
constexpr std::string_view kBrowserClipsSourceType = "chrome";
// The full-text indexes are brought up to date once the launch has settled.
constexpr std::chrono::seconds kDeferredSearchIndexMaintenanceDelay{30};

}  // namespace

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)),
      defaults_(options_.defaults != nullptr ? options_.defaults : &platform::UserDefaults::standard()),
      center_(options_.notificationCenter != nullptr ? options_.notificationCenter
                                                     : &platform::NotificationCenter::shared()),
      mainQueue_(options_.mainQueue != nullptr ? options_.mainQueue : &platform::MainQueue::shared()),
      clock_(options_.clock != nullptr ? options_.clock : &platform::Clock::system()),
      userActivity_(options_.userActivity != nullptr ? options_.userActivity
                                                     : &platform::UserActivity::shared()),
      crashReporting_(options_.crashReporting != nullptr ? options_.crashReporting
                                                         : &CrashReporting::shared()),
      installationKeychain_(options_.installationKeychain != nullptr ? options_.installationKeychain
                                                                     : &InstallationIDProvider::keychain()),
      liveness_(std::make_shared<AppDelegate*>(this)) {
  // Every shared service is reached only when its step runs: the database object must not exist
  // before a staged restore has replaced its file.
  if (!options_.database) options_.database = []() -> SourcesDatabase& { return SourcesDatabase::shared(); };
  if (!options_.openLegacySuite) {
    options_.openLegacySuite = [] {
      return platform::UserDefaults::suite(OpenRouterAPIKeyStore::kLegacySuiteName);
    };
  }
  if (options_.keychain == nullptr) options_.keychain = &OpenRouterAPIKeyStore::keychain();
  if (!options_.poolExecutor) options_.poolExecutor = platform::GlobalQueue::shared().executor();
  if (options_.modelAvailability == nullptr) options_.modelAvailability = &ModelAvailability::shared();
  if (!options_.setManager) options_.setManager = []() -> SetManager& { return SetManager::shared(); };
  if (!options_.startBackgroundProcessing) {
    options_.startBackgroundProcessing = [] {
      // The pipeline first, so the controller's first kicks reach its loop.
      startProgramPipeline();
      BackgroundProcessingController& controller = BackgroundProcessingController::shared();
      controller.setCacheClearing([] { MailMessageParser::clearCaches(); });
      controller.start();
    };
  }
  if (!options_.startDatabaseMaintenance) {
    options_.startDatabaseMaintenance = [this] {
      const std::shared_ptr<DatabaseMaintenanceController> controller =
          programDatabaseMaintenanceController();
      controller->installHooks(options_.setManager());
      controller->start();
    };
  }
  if (!options_.setsSafetyBackups) {
    options_.setsSafetyBackups = [] { return setsSafetyBackups(BackupManager::shared()); };
  }
  if (!options_.helpDocsManager) {
    options_.helpDocsManager = []() -> HelpDocsManager& { return HelpDocsManager::shared(); };
  }
  if (!options_.helpDocsReadiness) {
    options_.helpDocsReadiness = []() -> HelpDocsReadinessProviding& {
      return HelpDocsReadinessController::shared();
    };
  }
  if (!options_.searchController) {
    options_.searchController = []() -> SearchController& { return SearchController::shared(); };
  }
  if (!options_.makeManualSummaryRegenerationOrchestrator) {
    options_.makeManualSummaryRegenerationOrchestrator =
        [](SourcesDatabase&) -> std::shared_ptr<ManualSummaryRegenerationOrchestrating> {
      // The launch's database is the shared one, which the shared orchestrator works on.
      return ManualSummaryRegenerationOrchestrator::sharedPointer();
    };
  }
}

AppDelegate::~AppDelegate() {
  // The process-wide window's preview reads this delegate's collaborators.
  if (quickLookEnvironment_) QuickLookWindowManager::shared().configure({});
}

void AppDelegate::queueTask(const asio::any_io_executor& executor,
                            std::function<asio::awaitable<void>()> task) {
  asio::post(executor, [executor, task = std::move(task)] { platform::coSpawn(executor, task); });
}

void AppDelegate::step(std::string_view name) const {
  if (options_.recordStep) options_.recordStep(name);
}

bool AppDelegate::applyPendingResetOrRestore() {
  const bool custom = static_cast<bool>(options_.applyPendingResetOrRestore);
  const bool staged = options_.hasPendingResetOrRestore ? options_.hasPendingResetOrRestore()
                      : custom                          ? false
                                                        : DeveloperResetManager::shared().hasPendingReset() ||
                                     BackupRestore::shared().hasPendingRestore();
  if (!staged) {
    // Before anything can start a backup of its own.
    if (!custom) BackupManager::removeUnfinishedBackupsAtLaunch();
    return false;
  }
  std::function<void()> apply = options_.applyPendingResetOrRestore;
  if (!apply) {
    apply = [] {
      // An applied reset has already discarded a staged restore. The restore's outcome reaches the
      // user through the settings it leaves for the alerts at the end of the launch.
      if (!DeveloperResetManager::shared().applyPendingResetIfNeeded())
        BackupManager::applyPendingRestoreIfNeeded();
      // Before anything can start a backup of its own; the restore has read the backup it needed.
      BackupManager::removeUnfinishedBackupsAtLaunch();
    };
  }
  // On the pool: the reset and the restore read and write the keyring, which may wait for its
  // unlock prompt (and refuses without one on the main queue), and a restore copies and checks a
  // whole library. The main queue stays free meanwhile; nothing but this launch touches the
  // library's files yet, and the launch goes on once they are in place.
  queueTask(options_.poolExecutor,
            [delegate = std::weak_ptr<AppDelegate*>(liveness_), apply = std::move(apply),
             mainQueue = mainQueue_]() -> asio::awaitable<void> {
              try {
                apply();
              } catch (const std::exception& error) {
                // Both tell what they could not do through the settings; the launch goes on regardless.
                LogError(std::string("Applying a staged reset or restore failed: ") + error.what(),
                         LogCategory::startup);
              }
              mainQueue->post([delegate] {
                if (AppDelegate* self = liveDelegate(delegate)) self->continueLaunch();
              });
              co_return;
            });
  return true;
}

void AppDelegate::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("AppDelegate." + std::string(operation) + " ran off the main queue");
  }
}

// ---- Start --------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  assertOnMainQueue("applicationDidFinishLaunching");
  logLaunchLocations();
  step("start.1");
  defaults_->registerDefaults(nlohmann::json{{std::string(kCrashOnExceptionsKey), true}});
  step("start.2");
  startCrashReporting();
  // Start step 3, the activation policy, has no counterpart on Linux.
  step("start.4");
  launchNormalApplication();
}

void AppDelegate::startCrashReporting() {
  // No identifier yet: the launch gives it, before anything else can fail.
  crashReporting_->startIfPossible(std::nullopt);
}

// ---- The launch ---------------------------------------------------------------------------------

void AppDelegate::applyInstallationIdentifier() {
  // Before a pending reset or restore is applied: the identifier belongs to the installation, and
  // a restore leaves its keys as they are.
  crashReporting_->setUserID(InstallationIDProvider::installationID(*defaults_, *installationKeychain_));
}

void AppDelegate::launchNormalApplication() {
  assertOnMainQueue("launchNormalApplication");
  if (launchBegan_) return;
  launchBegan_ = true;
  // From the first setting written on: one that cannot be saved is told, not shown as applied.
  storageFaultAlerts_ = std::make_unique<StorageFaultAlerts>(StorageFaultAlerts::Collaborators{
      mainQueue_, clock_, options_.alertPresenter, [this](const Alert& alert) { presentAndTerminate(alert); },
      [] { return BackupRestore::shared().dropKeptSettingsOnceWritten(); }});
  storageFaultAlerts_->watchSettings(*defaults_);
  helperProgramAlerts_ = std::make_unique<HelperProgramAlerts>(
      HelperProgramAlerts::Collaborators{mainQueue_, options_.alertPresenter});
  helperProgramAlerts_->watch(HtmlParserProcess::shared());
  helperProgramAlerts_->watch(PdfTextProcess::shared());
  browserClipAlerts_ = std::make_unique<BrowserClipAlerts>(
      BrowserClipAlerts::Collaborators{mainQueue_, center_, options_.alertPresenter});

  step("launch.1");
  applyInstallationIdentifier();
  step("launch.2");
  configureTipKit();
  // Before anything creates the database object: a restore replaces its file.
  step("launch.3");
  // Word of an earlier start's restore is no concern of this one.
  defaults_->remove(kRestoreUnrecordedMessageKey);
  if (applyPendingResetOrRestore()) return;
  continueLaunch();
}

void AppDelegate::continueLaunch() {
  assertOnMainQueue("continueLaunch");
  // Refused while a staged reset or restore ran (another copy took the library): the program ends
  // once its alert is answered, and nothing opens the library meanwhile.
  if (startRefused_) {
    if (options_.didFinishLaunch) options_.didFinishLaunch();
    return;
  }
  // Before anything opens the restored library: the next start would restore over what is done in it.
  if (refuseUnrecordedRestore()) {
    if (options_.didFinishLaunch) options_.didFinishLaunch();
    return;
  }
  didStartNormalApplication_ = true;
  step("launch.4");
  queueDatabaseStartupWatch();
  step("launch.5");
  migrateLegacyOpenRouterKey();
  step("launch.6");
  queueTask(mainQueue_->executor(),
            [delegate = std::weak_ptr<AppDelegate*>(liveness_)]() -> asio::awaitable<void> {
              if (AppDelegate* self = liveDelegate(delegate)) {
                self->step("B");
                if (!self->startRefused_) self->syncOpenRouterUsageAtLaunch();
              }
              co_return;
            });
  step("launch.7");
  createFeedbinAlerts();
  step("launch.8");
  queueSetAndOperationalModeBootstrap();
  step("launch.9");
  registerLaunchDefaults();
  step("launch.10");
  PerformanceFeatureFlags::registerDefaults(*defaults_);
  step("launch.11");
  // A library that cannot be stored ends the start here, before anything opens a window: nothing
  // the user did in one could be kept. The work queued so far finds the start refused.
  if (const std::optional<DatabaseStartupRefusal> refusal = database().libraryFolderRefusal()) {
    presentDatabaseStartupRefusalAndTerminate(*refusal);
    if (options_.didFinishLaunch) options_.didFinishLaunch();
    return;
  }
  storageFaultAlerts_->watchLibrary(database());
  std::unique_ptr<AppEnvironment> environment = buildEnvironment();
  step("launch.12");
  environment_ = std::move(environment);
  step("launch.13");
  startWebServer();
  step("launch.14");
  queueHelpDocsBootstrap();
  step("launch.15");
  queueNativeMessagingManifestMaintenance();
  step("launch.16");
  configureQuickLook();
  step("launch.17");
  kickOffDeferredSearchIndexMaintenance();
  step("launch.18");
  configureSoftwareUpdates();
  step("launch.19");
  buildMenus();
  step("launch.20");
  registerGlobalNotifications();
  step("launch.21");
  showMainWindow();
  step("launch.22");
  if (options_.activateApplication) options_.activateApplication();
  step("launch.23");
  startTelemetryAndAnalyticsIfNeeded();
  // After the main window exists, with "backgroundProcessingMode" registered.
  step("launch.24");
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_)] {
    if (AppDelegate* self = liveDelegate(delegate)) {
      self->step("H");
      self->startBackgroundProcessing();
      self->startDatabaseMaintenance();
    }
  });
  step("launch.25");
  maybeShowRestoreRefusedAlert();
  step("launch.26");
  maybeShowRestoreCompletedAlert();
  step("launch.27");
  drainQueuedLaunchDeepLinks();
  step("launch.28");
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_)] {
    if (AppDelegate* self = liveDelegate(delegate)) {
      self->step("I");
      self->refreshStagedBrowserExtension();
    }
  });
  if (options_.didFinishLaunch) options_.didFinishLaunch();
}

void AppDelegate::queueDatabaseStartupWatch() {
  queueTask(mainQueue_->executor(),
            [delegate = std::weak_ptr<AppDelegate*>(liveness_),
             database = options_.database]() -> asio::awaitable<void> {
              if (AppDelegate* self = liveDelegate(delegate)) self->step("A");
              // By now step 11 has created the database object.
              SourcesDatabase& db = database();
              auto ready = db.waitForStartupReady();
              co_await std::move(ready);
              const std::optional<DatabaseStartupRefusal> refusal = db.startupRefusalState();
              if (!refusal) co_return;
              if (AppDelegate* self = liveDelegate(delegate)) {
                self->presentDatabaseStartupRefusalAndTerminate(*refusal);
              }
            });
}

void AppDelegate::syncOpenRouterUsageAtLaunch() {
  // Its own task: the launch's other tasks do not wait for the network.
  if (options_.syncOpenRouterUsageAtLaunch)
    platform::coSpawn(mainQueue_->executor(), options_.syncOpenRouterUsageAtLaunch);
}

void AppDelegate::migrateLegacyOpenRouterKey() {
  // The run's one read of the key starts here, off the main queue: it may wait for the keyring's
  // unlock prompt while the window opens and paints. The migration follows it there.
  OpenRouterAPIKeyStore::migrateWhenRead(*defaults_, options_.openLegacySuite(), *options_.keychain);
}

void AppDelegate::createFeedbinAlerts() {
  // Listening before any Feedbin sync can fail.
  FeedbinAlerts::shared().setAlertPresenter(options_.alertPresenter);
  // Links the desktop did not open are told from the start on too.
  ExternalLinkOpener::shared().setAlertPresenter(options_.alertPresenter);
}

void AppDelegate::queueSetAndOperationalModeBootstrap() {
  queueTask(mainQueue_->executor(),
            [delegate = std::weak_ptr<AppDelegate*>(liveness_)]() -> asio::awaitable<void> {
              AppDelegate* self = liveDelegate(delegate);
              if (self == nullptr) co_return;
              self->step("C");
              if (self->startRefused_) co_return;
              SetManager& setManager = self->options_.setManager();
              // The one-time migration backs the library up first and reports a failed backup.
              setManager.setSafetyBackups(self->options_.setsSafetyBackups());
              setManager.setAlertPresenter(self->options_.alertPresenter);
              SourcesDatabase& database = self->database();
              const AIOperationalModeChangeNotice notice{*self->mainQueue_, *self->center_};
              auto sets = setManager.bootstrapIfNeeded();
              co_await std::move(sets);
              // The operational mode belongs to the current Set, which the Set bootstrap settles.
              auto mode = AIOperationalModeBootstrap::bootstrapIfNeeded(database, notice);
              co_await std::move(mode);
            });
}

void AppDelegate::registerLaunchDefaults() {
  // Read before registering, so a stored value is what the registration domain keeps.
  const bool useAiTitles = defaults_->boolean(kUseAiTitlesKey);
  defaults_->registerDefaults(nlohmann::json{
      {"showDetailSidebar", true},
      {"detailSidebarWidth", 665},
      {std::string(kUseAiTitlesKey), useAiTitles},
      {std::string(BackgroundProcessingModeSettings::kLegacyKey),
       std::string(rawValue(BackgroundProcessingMode::throttled))},
      {"showStatusBarConcurrencyLimit", false},
      {"onlineConcurrency", 128},
      {"chatRelevancyThresholdLower", 0.6},
      {"chatRelevancyThresholdUpper", 0.7},
      {"webServerEnabled", false},
      {"webServerPort", 8080},
      {"webServerRemoteAccessEnabled", false},
  });
}

std::unique_ptr<AppEnvironment> AppDelegate::buildEnvironment() {
  // In a normal launch the shared database object is first created here.
  SourcesDatabase& database = this->database();
  AppEnvironment::Options environment;
  environment.manualSummaryRegenerationOrchestrator =
      options_.makeManualSummaryRegenerationOrchestrator(database);
  if (options_.makeSourcesCoordinator)
    environment.sourcesCoordinator = options_.makeSourcesCoordinator(database);
  environment.searchController = &options_.searchController();
  // Created here, on the main queue, before the help-docs installer asks it to refresh.
  environment.helpDocsReadiness = &options_.helpDocsReadiness();
  environment.modelAvailability = options_.modelAvailability;
  environment.defaults = defaults_;
  environment.openLegacySuite = options_.openLegacySuite;
  environment.keychain = options_.keychain;
  environment.notificationCenter = center_;
  environment.mainQueue = mainQueue_;
  environment.database = &database;
  environment.workerExecutor = options_.poolExecutor;
  return std::make_unique<AppEnvironment>(std::move(environment));
}

void AppDelegate::queueHelpDocsBootstrap() {
  queueTask(options_.poolExecutor,
            [record = options_.recordStep, manager = options_.helpDocsManager]() -> asio::awaitable<void> {
              if (record) record("E");
              auto bootstrap = manager().bootstrapFromBundleIfNeeded();
              co_await std::move(bootstrap);
            });
}

void AppDelegate::queueNativeMessagingManifestMaintenance() {
  queueTask(mainQueue_->executor(),
            [delegate = std::weak_ptr<AppDelegate*>(liveness_)]() -> asio::awaitable<void> {
              AppDelegate* self = liveDelegate(delegate);
              if (self == nullptr) co_return;
              self->step("F");
              if (self->startRefused_) co_return;
              auto read = self->database().performRead([](SourcesDatabase& database) {
                const std::vector<SourceStore::SourceInfo> sources =
                    database.sources().listSources(/*includeInternal=*/false, std::nullopt);
                return std::any_of(sources.begin(), sources.end(), [](const SourceStore::SourceInfo& source) {
                  return source.type == kBrowserClipsSourceType;
                });
              });
              const bool hasBrowserSource = co_await std::move(read);
              if (AppDelegate* again = liveDelegate(delegate)) {
                again->installOrUpdateNativeMessagingHost(hasBrowserSource);
              }
            });
}

void AppDelegate::installOrUpdateNativeMessagingHost(bool hasBrowserSource) {
  ChromeHostInstaller& installer =
      options_.chromeHostInstaller != nullptr ? *options_.chromeHostInstaller : ChromeHostInstaller::shared();
  if (!ChromeHostInstaller::shouldRunAutomaticMaintenance(hasBrowserSource,
                                                          installer.hasStoredPermissions())) {
    return;
  }
  // Nobody is asked anything at launch; folders that need a grant wait for the install flow.
  installer.installOrUpdateHost(/*allowFallbackPrompt=*/false, /*force=*/false, InstallScope::allInstalled());
}

void AppDelegate::refreshStagedBrowserExtension() {
  const ChromeExtensionStager& stager = options_.chromeExtensionStager != nullptr
                                            ? *options_.chromeExtensionStager
                                            : ChromeExtensionStager::shared();
  stager.refreshExistingStageAfterStartup();
}

void AppDelegate::configureQuickLook() {
  if (!environment_ || !options_.makeQuickLookEnvironment) return;
  quickLookEnvironment_ = options_.makeQuickLookEnvironment(*environment_);
  QuickLookWindowManager::shared().configure(quickLookEnvironment_);
}

void AppDelegate::kickOffDeferredSearchIndexMaintenance() {
  queueTask(options_.poolExecutor,
            [record = options_.recordStep, database = options_.database, defaults = defaults_, clock = clock_,
             pool = options_.poolExecutor]() -> asio::awaitable<void> {
              if (record) record("fts");
              try {
                auto sleep = clock->sleep(pool, kDeferredSearchIndexMaintenanceDelay);
                co_await std::move(sleep);
              } catch (const std::system_error&) {
                // An interrupted wait still goes on to the maintenance.
              }
              const std::string language(rawValue(LanguageSettings::current(*defaults)));
              Log("Background FTS maintenance started (language=" + language + ")", LogCategory::search);
              auto ensure = database().searchIndex().ensureSearchIndexReady(language);
              co_await std::move(ensure);
              Log("Background FTS maintenance completed (language=" + language + ")", LogCategory::search);
            });
}

void AppDelegate::configureSoftwareUpdates() {
  // Linux has no software-update framework: as in a build without an update feed, no updater is
  // created and no update check is requested.
}

void AppDelegate::showMainWindow() {
  if (!options_.makeMainWindow) return;
  mainWindowController_ = options_.makeMainWindow(*environment_);
  if (mainWindowController_) mainWindowController_->showWindow();
}

void AppDelegate::startAnalyticsClient() {
  if (!options_.startTelemetry) return;
  options_.startTelemetry(InstallationIDProvider::installationID(*defaults_, *installationKeychain_));
}

void AppDelegate::startTelemetryAndAnalyticsIfNeeded() {
  if (didStartTelemetryAndAnalytics_) return;
  if (!telemetryActivationObserver_) {
    telemetryActivationObserver_ = center_->addObserver(
        std::string(platform::UserActivity::kDidBecomeActiveNotification), mainQueue_->executor(),
        [delegate = std::weak_ptr<AppDelegate*>(liveness_),
         mainQueue = mainQueue_](const platform::Notification&) {
          mainQueue->post([delegate] {
            if (AppDelegate* self = liveDelegate(delegate)) self->startTelemetryAndAnalyticsIfNeeded();
          });
        });
  }
  // Until the application is active the observer calls again.
  if (!userActivity_->isActive()) return;
  didStartTelemetryAndAnalytics_ = true;
  telemetryActivationObserver_.reset();
  step("analytics");
  startAnalyticsClient();
  mainQueue_->post([delegate = std::weak_ptr<AppDelegate*>(liveness_)] {
    if (AppDelegate* self = liveDelegate(delegate)) self->recordAppLaunchForAnalytics();
  });
}

// The listeners start in a task of their own; the launch goes on meanwhile.
void AppDelegate::startWebServer() {
  queueTask(options_.poolExecutor,
            [record = options_.recordStep, start = options_.startWebServer]() -> asio::awaitable<void> {
              if (record) record("D");
              if (start) co_await start();
            });
}

}  // namespace quorvel
