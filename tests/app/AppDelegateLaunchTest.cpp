// The application delegate's launch, alerts and life-cycle answers, headless: the main queue, a
// stand-in for the shared pool, the database's queues, the Set manager's and help-docs installer's
// queues and the clock all run on one manual executor that the test thread drives. The database is
// a real SQLite file in a temporary folder, the Set manager, backups, help-docs installer, readiness
// and search controllers are the real ones over it; the window, the alerts and the source
// coordinator are recording fakes, the keychain lives in memory and the settings in temporary files.
#include "app/composition/LibraryLock.h"
#include "app/delegate/AppDelegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/ModelAvailability.h"
#include "analytics/AnalyticsService.h"
#include "analytics/CrashReporting.h"
#include "app/FakeSourcesCoordinator.h"
#include "app/composition/Launch.h"
#include "core/identity/InstallationIDProvider.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/BuildInfo.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/HelpDocsManager.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "maintenance/BackupManager.h"
#include "maintenance/SetsSafetyBackups.h"
#include "platform/Keychain.h"
#include "platform/SerialQueue.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchTestSupport.h"
#include "search/SemanticSearchService.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/preview/QuickLookWindowManager.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;
using testing_support::TestDatabase;
using Strings = std::vector<std::string>;

// Shows nothing: records each alert and, when the test chose a button for its title, answers with
// it in a later main-queue job, as a user would.
struct RecordingAlerts : AlertPresenter {
  explicit RecordingAlerts(platform::MainQueue& mainQueue) : main(mainQueue) {}
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    const auto answer = answers.find(alert.title);
    if (answer == answers.end()) {
      // Waits for the test's answer.
      if (onChoice) unanswered[alert.title] = std::move(onChoice);
      return;
    }
    if (!onChoice) return;
    main.post([onChoice = std::move(onChoice), button = answer->second] { onChoice(button); });
  }
  platform::MainQueue& main;
  std::map<std::string, std::size_t> answers;
  std::vector<Alert> shown;
  std::map<std::string, ChoiceHandler> unanswered;
};

struct RecordingWindow : MainWindowHandle {
  explicit RecordingWindow(Strings& events) : events(events) {}
  void showWindow() override {
    visible = true;
    events.push_back("window.show");
  }
  bool isVisible() const override { return visible; }
  void makeKeyAndOrderFront() override {
    visible = true;
    events.push_back("window.front");
  }
  void saveMainWindowFrameIfAllowed() override { events.push_back("window.saveFrame"); }
  Strings& events;
  bool visible = false;
};

struct NoRegeneration : ManualSummaryRegenerationOrchestrating {};

struct NoDefaultBrowser : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override { return std::nullopt; }
};

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Tells the test each time the key is read, then reads the keychain in memory.
struct WatchedKeychainStore : OpenRouterAPIKeyKeychainStore {
  WatchedKeychainStore(platform::Keychain& keychain, std::function<void()> onRead)
      : inner(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain), onRead(std::move(onRead)) {}
  std::string readPassword(std::string_view account) const override {
    onRead();
    return inner.readPassword(account);
  }
  void storePassword(std::string_view secret, std::string_view account) const override {
    inner.storePassword(secret, account);
  }
  void deletePassword(std::string_view account) const override { inner.deletePassword(account); }
  KeychainHelper inner;
  std::function<void()> onRead;
};

// The installation identifier's keychain in memory, telling the test each time it is read.
struct WatchedInstallationStore : InstallationIDKeychainStore {
  WatchedInstallationStore(platform::Keychain& keychain, std::function<void()> onRead)
      : inner(std::string(InstallationIDProvider::kKeychainService), keychain), onRead(std::move(onRead)) {}
  std::string readPassword(std::string_view account) const override {
    onRead();
    return inner.readPassword(account);
  }
  void storePassword(std::string_view secret, std::string_view account) const override {
    inner.storePassword(secret, account);
  }
  KeychainHelper inner;
  std::function<void()> onRead;
};

// What a launch of one process runs on. Every shared service is made the first time the delegate
// asks for it, and each request is recorded among the steps. Build it before anything runs on it.
class LaunchQuietOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

class CountingQuickLookWindow final : public QuickLookWindowControlling {
 public:
  explicit CountingQuickLookWindow(std::shared_ptr<int> shows) : shows_(std::move(shows)) {}
  void show(std::int64_t) override { ++*shows_; }
  void update(std::int64_t) override {}
  void hide() override {}

 private:
  std::shared_ptr<int> shows_;
};

// Usage analytics as the launch reaches it: which database the launch entry was given.
struct LaunchAnalytics : AnalyticsService {
  using AnalyticsService::onAppLaunch;
  void onAppLaunch(SourcesDatabase& database) override {
    if (launched) launched(database);
  }
  std::function<void(SourcesDatabase&)> launched;
};

struct LaunchWorld : testing_support::ManualSetQueues {
  enum class Library { fresh, newerSchema, unwritable, readOnlyFile };

  explicit LaunchWorld(Library library = Library::fresh)
      : db(databaseOptions(), /*waitForStartup=*/false),
        legacyFile(db.dir().path() / "ch.tarvin.Quorvel.json"),
        clipFolder(db.dir().path() / "WebClips"),
        backupsFolder(db.dir().path() / "Backups"),
        keychainStore(keychain, [this] { steps.push_back("keychain.read"); }),
        installationStore(keychain, [this] { steps.push_back("installationID.read"); }),
        backupKeychainStore(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain),
        registry(clock),
        alerts(main),
        activity(center) {
    // Before anything runs the queued start-up of the database.
    if (library == Library::newerSchema) writeUserVersion(6);
    // A file where the library's folder should be: the folder cannot be made, as in a data folder
    // without write permission.
    if (library == Library::unwritable) {
      fs::remove_all(db.folder());
      std::ofstream(db.folder()) << "not a folder";
    }
    // A library file the program may read but not write in a folder it may write, as sources.db
    // made read-only is to anyone but root.
    if (library == Library::readOnlyFile) {
      testing_support::queryText(db.file(), "CREATE TABLE kept(x)");
      db->treatAsReadOnlyBelowForTesting(db.folder());
    }
    delegate = std::make_unique<AppDelegate>(delegateOptions());
  }

  ~LaunchWorld() {
    onMain([&] { delegate.reset(); });
    settle();
    onMain([&] {
      search.reset();
      readiness.reset();
    });
    helpDocs.reset();
    setManager.reset();
    backups.reset();
    settle();
  }

  void writeUserVersion(int version) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.file().c_str(), &handle), SQLITE_OK);
    const std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }

  AppDelegate::Options delegateOptions() {
    AppDelegate::Options options;
    options.makeMainWindow = [this](AppEnvironment&) -> std::unique_ptr<MainWindowHandle> {
      auto made = std::make_unique<RecordingWindow>(steps);
      window = made.get();
      return made;
    };
    options.alertPresenter = &alerts;
    options.terminate = [this](int status) { steps.push_back("terminate " + std::to_string(status)); };
    options.activateApplication = [this] { steps.push_back("activate"); };
    options.database = [this]() -> SourcesDatabase& {
      steps.push_back("database");
      return db.db();
    };
    options.defaults = &db.defaults();
    options.openLegacySuite = [this] { return std::make_unique<platform::UserDefaults>(legacyFile); };
    options.keychain = &keychainStore;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.poolExecutor = pool.executor();
    options.clock = &clock;
    options.userActivity = &activity;
    options.modelAvailability = &modelAvailability;
    options.setManager = [this]() -> SetManager& { return makeSetManager(); };
    options.setsSafetyBackups = [this] { return setsSafetyBackups(makeBackups()); };
    options.helpDocsManager = [this]() -> HelpDocsManager& { return makeHelpDocs(); };
    options.helpDocsReadiness = [this]() -> HelpDocsReadinessProviding& { return makeReadiness(); };
    options.searchController = [this]() -> SearchController& { return makeSearch(); };
    options.makeSourcesCoordinator = [this](SourcesDatabase&) {
      steps.push_back("coordinator");
      return coordinator;
    };
    options.makeManualSummaryRegenerationOrchestrator =
        [this](SourcesDatabase&) -> std::shared_ptr<ManualSummaryRegenerationOrchestrating> {
      steps.push_back("regeneration");
      return std::make_shared<NoRegeneration>();
    };
    options.recordStep = [this](std::string_view step) {
      steps.emplace_back(step);
      ranOn[std::string(step)] = main.isCurrent() ? "main" : pool.isCurrent() ? "pool" : "elsewhere";
    };
    options.startBackgroundProcessing = [this] { steps.push_back("backgroundProcessing.start"); };
    options.startDatabaseMaintenance = [this] { steps.push_back("databaseMaintenance.start"); };
    options.hasPendingResetOrRestore = [this] { return resetOrRestoreStaged; };
    options.applyPendingResetOrRestore = [this] {
      steps.push_back("resetOrRestore");
      ranOn["resetOrRestore"] = main.isCurrent() ? "main" : pool.isCurrent() ? "pool" : "elsewhere";
      if (resetOrRestoreWork) resetOrRestoreWork();
    };
    options.didFinishLaunch = [this] { steps.push_back("launch.finished"); };
    options.syncOpenRouterUsageAtLaunch = [this]() -> asio::awaitable<void> {
      steps.emplace_back("usageSync");
      ranOn["usageSync"] = main.isCurrent() ? "main" : "elsewhere";
      co_return;
    };
    options.crashReporting = &crashReporting;
    launchAnalytics.launched = [this](SourcesDatabase& database) {
      steps.push_back(&database == &db.db() ? "analytics.onAppLaunch" : "analytics.onAppLaunch other");
    };
    options.analytics = &launchAnalytics;
    options.installationKeychain = &installationStore;
    options.startTelemetry = [this](const std::string& installationId) {
      steps.push_back("telemetry.start " + installationId);
    };
    options.chromeHostInstaller = &makeHostInstaller();
    options.chromeExtensionStager = &makeStager();
    options.makeQuickLookEnvironment = [this](AppEnvironment&) {
      steps.push_back("quickLook");
      quickLookEnvironment = std::make_shared<QuickLookEnvironment>(QuickLookEnvironment{
          main, clock, center, quickLookOpening, [shows = quickLookShows](QuickLookWindowManager&) {
            return std::make_unique<CountingQuickLookWindow>(shows);
          }});
      return quickLookEnvironment;
    };
    return options;
  }

  ChromeHostInstaller& makeHostInstaller() {
    if (!hostInstaller) {
      ChromeHostInstaller::Options options;
      options.defaults = &db.defaults();
      options.buildInfo = &connectorBuild;
      options.programDirectoryProvider = [this]() -> std::optional<fs::path> {
        return connector.path() / "bin";
      };
      options.browserConfigurationDirectoryProvider = [this]() -> std::optional<fs::path> {
        return connector.path() / "config";
      };
      options.defaultBrowser = &noDefaultBrowser;
      options.mainQueue = &main;
      hostInstaller = std::make_unique<ChromeHostInstaller>(std::move(options));
    }
    return *hostInstaller;
  }
  ChromeExtensionStager& makeStager() {
    if (!stager) {
      stager = std::make_unique<ChromeExtensionStager>(
          [this]() -> std::optional<fs::path> { return connector.path() / "resources"; },
          [this]() -> std::optional<fs::path> { return connector.path() / "support"; }, pool.executor(),
          &clock);
    }
    return *stager;
  }
  fs::path hostExecutable() const {
    return (connector.path() / "bin" / ChromeHostInstaller::kHostExecutableRelativePath).lexically_normal();
  }
  fs::path chromiumManifest() const {
    return connector.path() / "config" / "chromium" / "NativeMessagingHosts" /
           "com.tarvin.quorvel.clipper.json";
  }
  fs::path stagedMarker() const {
    return connector.path() / "support" / "ChromeExtension" / ".tessaro-staged-extension.json";
  }
  // A connector set up in an earlier run: the host, the browser, the install cache of this program
  // and extension, and the extension in the resources.
  void setUpConnectorBefore() {
    writeFile(hostExecutable(), "#!/bin/sh\n");
    fs::create_directories(connector.path() / "config" / "chromium");
    db.defaults().setString(ChromeHostInstaller::kLastInstallHostPathKey, hostExecutable().string());
    db.defaults().setString(ChromeHostInstaller::kLastInstallExtensionIdKey, kConnectorExtensionId);
    db.defaults().setInteger(ChromeHostInstaller::kInstallMigrationVersionKey, 1);
    writeFile(connector.path() / "resources" / "ChromeExtension" / "manifest.json", "{}");
  }
  void addBrowserClipsSource() {
    db.onWriteQueue([&] {
      db->executeUpdateThrowing(
          "INSERT INTO sources (type, namespace, display_name) VALUES ('chrome', 'browser-clips:test', "
          "'Clips')",
          "test.addSource");
    });
  }

  SetManager& makeSetManager() {
    steps.push_back("setManager");
    if (!setManager) {
      SetManager::Options options = managerOptions([this] { return clipFolder; });
      options.publicDemo = SetManager::PublicDemoLibrary{};
      setManager = std::make_unique<SetManager>(db.db(), std::move(options));
    }
    return *setManager;
  }
  BackupManager& makeBackups() {
    steps.push_back("backups");
    if (!backups) {
      BackupManager::Options options;
      options.defaults = &db.defaults();
      options.openLegacySuite = [this] { return std::make_unique<platform::UserDefaults>(legacyFile); };
      options.keychain = &keychain;
      options.openRouterKeychain = &backupKeychainStore;
      options.clock = &clock;
      options.backupsDirectory = [this](bool createIfMissing) -> std::optional<fs::path> {
        if (!backupsFolderUsable) return std::nullopt;
        if (createIfMissing) fs::create_directories(backupsFolder);
        return backupsFolder;
      };
      options.utilityExecutor = manual.executor();
      backups = std::make_unique<BackupManager>(db.db(), std::move(options));
    }
    return *backups;
  }
  HelpDocsManager& makeHelpDocs() {
    steps.push_back("helpDocs");
    if (!helpDocs) {
      HelpDocsManager::Options options;
      options.resourcesDirectory = resources.path();
      options.lifecycleRegistry = &registry;
      options.mainQueue = &main;
      options.refreshReadiness = [this] {
        if (readiness) readiness->refresh(std::chrono::nanoseconds::zero());
      };
      options.kick = [] {};
      options.queueExecutor = manual.executor();
      helpDocs = std::make_unique<HelpDocsManager>(db.db(), std::move(options));
    }
    return *helpDocs;
  }
  // Asserts by itself that it is made on the main queue.
  HelpDocsReadinessController& makeReadiness() {
    steps.push_back("readiness");
    if (!readiness) {
      readiness = std::make_unique<HelpDocsReadinessController>(
          db.db(), HelpDocsReadinessController::Options{&center, &main, &clock});
    }
    return *readiness;
  }
  SearchController& makeSearch() {
    steps.push_back("search");
    if (!search) {
      search = testing_support::makeManualSearchController(db, db.defaults(), semantic, *this, &analytics);
    }
    return *search;
  }
  SemanticSearchService::Options semanticOptions() {
    return testing_support::manualSemanticOptions(*this, db.defaults());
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

  // Runs the platform's callback as one main-queue job, leaving what it queued for later.
  void launch() {
    onMain([&] { delegate->applicationDidFinishLaunching(); });
  }

  // The recorded entries that are among the names, in order.
  Strings only(const Strings& names) const {
    Strings kept;
    for (const std::string& step : steps) {
      if (std::find(names.begin(), names.end(), step) != names.end()) kept.push_back(step);
    }
    return kept;
  }
  std::ptrdiff_t firstIndex(std::string_view name) const {
    const auto at = std::find(steps.begin(), steps.end(), name);
    return at == steps.end() ? -1 : at - steps.begin();
  }
  std::ptrdiff_t lastIndex(std::string_view name) const {
    const auto at = std::find(steps.rbegin(), steps.rend(), name);
    return at == steps.rend() ? -1 : steps.rend() - at - 1;
  }

  platform::SerialQueue pool{"test.pool", manual.executor()};
  TestDatabase db;
  fs::path legacyFile;
  fs::path clipFolder;
  fs::path backupsFolder;
  bool backupsFolderUsable = true;
  TempDir resources;
  platform::InMemoryKeychain keychain;
  WatchedKeychainStore keychainStore;
  WatchedInstallationStore installationStore;
  CrashReporting crashReporting;
  LaunchAnalytics launchAnalytics;
  KeychainHelper backupKeychainStore;
  SourceLifecycleRegistry registry;
  RecordingAlerts alerts;
  platform::UserActivity activity;
  ModelAvailability modelAvailability;
  AnalyticsService analytics;
  SemanticSearchService semantic{semanticOptions()};
  std::shared_ptr<testing_support::FakeSourcesCoordinator> coordinator =
      std::make_shared<testing_support::FakeSourcesCoordinator>();

  static constexpr const char* kConnectorExtensionId = "abcdefghijklmnopabcdefghijklmnop";
  TempDir connector;
  BuildInfo connectorBuild{
      BuildInfo::Values{{std::string(BuildInfo::kChromeExtensionIdKey), kConnectorExtensionId}}};
  NoDefaultBrowser noDefaultBrowser;
  std::unique_ptr<ChromeHostInstaller> hostInstaller;
  std::unique_ptr<ChromeExtensionStager> stager;

  std::unique_ptr<SetManager> setManager;
  std::unique_ptr<BackupManager> backups;
  std::unique_ptr<HelpDocsManager> helpDocs;
  std::unique_ptr<HelpDocsReadinessController> readiness;
  std::unique_ptr<SearchController> search;

  // Whether a reset or restore waits for the launch, and what applying it does besides being recorded.
  bool resetOrRestoreStaged = false;
  std::function<void()> resetOrRestoreWork;
  Strings steps;
  std::map<std::string, std::string> ranOn;
  RecordingWindow* window = nullptr;
  LaunchQuietOpening quickLookOpening;
  // Shared with the window, which the program's manager keeps after the test.
  std::shared_ptr<int> quickLookShows = std::make_shared<int>(0);
  std::shared_ptr<QuickLookEnvironment> quickLookEnvironment;
  std::unique_ptr<AppDelegate> delegate;
};

class AppDelegateLaunchTest : public testing::Test, protected LaunchWorld {};

class AppDelegateNewerLibraryTest : public testing::Test, protected LaunchWorld {
 protected:
  AppDelegateNewerLibraryTest() : LaunchWorld(Library::newerSchema) {}
};

const Strings kLaunchSteps = [] {
  Strings names = {"start.1", "start.2", "start.4"};
  for (int step = 1; step <= 28; ++step) names.push_back("launch." + std::to_string(step));
  return names;
}();
const Strings kQueuedWork = {"A", "B", "C", "D", "E", "F", "H", "I", "fts"};

// ---- Order ----------------------------------------------------------------------------------------

TEST_F(AppDelegateLaunchTest, StepsRunInOrderThenTheMainQueueRunsItsWorkInTheOrderQueued) {
  launch();
  // Nothing queued has started while the launch itself ran.
  EXPECT_EQ(only(kQueuedWork), Strings{});
  EXPECT_EQ(only(kLaunchSteps), kLaunchSteps);
  EXPECT_LT(firstIndex("window.show"), firstIndex("launch.22"));
  EXPECT_GT(firstIndex("window.show"), firstIndex("launch.21"));
  EXPECT_EQ(firstIndex("activate"), firstIndex("launch.22") + 1);

  settle();
  EXPECT_EQ(only({"A", "B", "C", "F", "H", "I"}), (Strings{"A", "B", "C", "F", "H", "I"}));
  for (const char* onMainQueue : {"A", "B", "C", "F", "H", "I"})
    EXPECT_EQ(ranOn[onMainQueue], "main") << onMainQueue;
  for (const char* onPool : {"D", "E", "fts"}) EXPECT_EQ(ranOn[onPool], "pool") << onPool;
  EXPECT_GT(firstIndex("H"), firstIndex("window.show"));
  EXPECT_EQ(firstIndex("backgroundProcessing.start"), firstIndex("H") + 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "backgroundProcessing.start"), 1);
  EXPECT_EQ(firstIndex("databaseMaintenance.start"), firstIndex("backgroundProcessing.start") + 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "databaseMaintenance.start"), 1);
}

TEST_F(AppDelegateLaunchTest, StepSixteenHandsTheQuickLookWindowItsCollaborators) {
  launch();
  EXPECT_GT(firstIndex("quickLook"), firstIndex("launch.16"));
  EXPECT_LT(firstIndex("quickLook"), firstIndex("launch.17"));
  // The program's manager shows through them now (it holds them weakly; the delegate keeps them).
  const std::weak_ptr<QuickLookEnvironment> held = quickLookEnvironment;
  quickLookEnvironment.reset();
  ASSERT_FALSE(held.expired());
  onMain([&] { QuickLookWindowManager::shared().show(1); });
  EXPECT_EQ(*quickLookShows, 1);
  EXPECT_TRUE(QuickLookWindowManager::shared().isShowing());
  // Without its collaborators the manager closes at once and starts nothing.
  onMain([&] { delegate.reset(); });
  EXPECT_TRUE(held.expired());
  onMain([&] { QuickLookWindowManager::shared().close(); });
  EXPECT_FALSE(QuickLookWindowManager::shared().isShowing());
  EXPECT_EQ(QuickLookWindowManager::shared().currentItemId(), std::nullopt);
}

TEST_F(AppDelegateLaunchTest, TaskBStartsTheUsageSyncOnceOnTheMainQueue) {
  launch();
  EXPECT_EQ(only({"usageSync"}), Strings{});
  settle();
  EXPECT_EQ(only({"usageSync"}), Strings{"usageSync"});
  EXPECT_GT(firstIndex("usageSync"), firstIndex("B"));
  EXPECT_EQ(ranOn["usageSync"], "main");
}

TEST_F(AppDelegateLaunchTest, NothingTakesTheDatabaseOrTheServicesOverItBeforeStepEleven) {
  launch();
  settle();
  const std::ptrdiff_t step11 = firstIndex("launch.11");
  for (const char* service : {"database", "regeneration", "coordinator", "search", "readiness", "setManager",
                              "backups", "helpDocs"}) {
    EXPECT_GT(firstIndex(service), step11) << service;
  }
  // The regeneration orchestrator is taken first, and the readiness controller exists before the
  // help-docs installer can ask it to refresh.
  EXPECT_LT(firstIndex("regeneration"), firstIndex("coordinator"));
  EXPECT_LT(firstIndex("readiness"), firstIndex("helpDocs"));
  EXPECT_LT(firstIndex("readiness"), firstIndex("launch.12"));
}

TEST_F(AppDelegateLaunchTest,
       AStagedResetOrRestoreIsAppliedOnceOffTheMainQueueAtStepThreeBeforeTheDatabaseExists) {
  resetOrRestoreStaged = true;
  launch();
  // The launch waits for it, with the main queue free.
  EXPECT_EQ(steps.back(), "launch.3");
  settle();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "resetOrRestore"), 1);
  EXPECT_EQ(ranOn["resetOrRestore"], "pool");
  EXPECT_EQ(firstIndex("resetOrRestore"), firstIndex("launch.3") + 1);
  EXPECT_EQ(firstIndex("launch.4"), firstIndex("resetOrRestore") + 1);
  EXPECT_LT(firstIndex("resetOrRestore"), firstIndex("database"));
  EXPECT_EQ(only(kLaunchSteps), kLaunchSteps);
  EXPECT_EQ(firstIndex("launch.finished"), firstIndex("launch.28") + 1);

  // Nothing staged: nothing applied, and the launch runs through at once.
  LaunchWorld unstaged;
  unstaged.onMain([&] { unstaged.delegate->applicationDidFinishLaunching(); });
  EXPECT_EQ(unstaged.only({"resetOrRestore", "launch.28", "launch.finished"}),
            (Strings{"launch.28", "launch.finished"}));
}

// What a staged restore does with the key at launch: it reads the key (and writes the keyring) off
// the main queue, where a locked keyring asks its user once, so the run has its key afterwards; on
// the main queue the keyring would have refused without asking, and the refusal been the run's answer.
TEST_F(AppDelegateLaunchTest, AStagedRestoreReadsTheKeyWhereALockedKeyringAsksAndTheRunKeepsTheKey) {
  platform::InMemoryKeychain lockedKeychain;
  KeychainHelper helper(std::string(OpenRouterAPIKeyStore::kKeychainService), lockedKeychain);
  helper.storePassword("sk-restored", OpenRouterAPIKeyStore::kKeychainAccount);
  lockedKeychain.setLocked(true);
  lockedKeychain.setUnlockAnswer([] { return true; });
  lockedKeychain.keepPromptsOff(main);
  CachingOpenRouterAPIKeyKeychainStore store(
      helper, [this](std::function<void()> read) { pool.post(std::move(read)); }, &lockedKeychain);
  std::optional<std::string> readByRestore;
  resetOrRestoreStaged = true;
  resetOrRestoreWork = [&] { readByRestore = OpenRouterAPIKeyStore::load(store); };
  AppDelegate::Options options = delegateOptions();
  options.keychain = &store;
  onMain([&] { delegate = std::make_unique<AppDelegate>(std::move(options)); });

  launch();
  settle();
  EXPECT_EQ(ranOn["resetOrRestore"], "pool");
  EXPECT_EQ(readByRestore, "sk-restored");
  EXPECT_EQ(lockedKeychain.unlockPromptsShown(), 1u);
  EXPECT_EQ(OpenRouterAPIKeyStore::loadIfRead(store), (OpenRouterAPIKeyStore::ReadKey{"sk-restored", false}));
  EXPECT_TRUE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
}

// A restore that replaced the library and could not record that it did: the launch stops before
// anything opens the library, whose every change the next start would restore over; an earlier
// start's word of it is no concern of this one.
TEST_F(AppDelegateLaunchTest, ARestoreThatCouldNotBeRecordedStopsTheLaunchBeforeTheLibraryOpens) {
  db.defaults().setString("restoreUnrecordedMessage", "left by an earlier start");
  resetOrRestoreStaged = true;
  resetOrRestoreWork = [this] {
    db.defaults().setString("restoreUnrecordedMessage",
                            "tessaro restored the backup in place of your library");
  };
  alerts.answers["tessaro could not record the restore"] = 0;
  launch();
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::critical);
  EXPECT_EQ(alerts.shown[0].title, "tessaro could not record the restore");
  EXPECT_EQ(alerts.shown[0].message, "tessaro restored the backup in place of your library");
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"Quit"});
  EXPECT_EQ(only({"terminate 0", "terminate 1", "database", "launch.4", "launch.finished"}),
            (Strings{"launch.finished", "terminate 1"}));
  EXPECT_FALSE(db.defaults().contains("restoreUnrecordedMessage"));

  // The stale word alone stops nothing.
  LaunchWorld next;
  next.db.defaults().setString("restoreUnrecordedMessage", "left by an earlier start");
  next.onMain([&] { next.delegate->applicationDidFinishLaunching(); });
  next.settle();
  EXPECT_EQ(next.only({"terminate 1", "launch.28"}), Strings{"launch.28"});
}

// Another copy took the library's lock from under this one (its file replaced by one that copy
// locked first): the window says so in a critical alert, and Quit ends the program with a failure.
// Told once; a launch still waiting for a staged restore goes no further.
TEST_F(AppDelegateLaunchTest, ALibraryAnotherCopyTookIsToldAndQuitEndsTheProgram) {
  const std::string title = "Another copy of tessaro now holds your library";
  launch();
  settle();
  onMain([&] { delegate->libraryTakenByAnotherCopy(db.folder()); });
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::critical);
  EXPECT_EQ(alerts.shown[0].title, title);
  EXPECT_EQ(alerts.shown[0].message,
            "The lock on your library in \"" + db.folder().string() +
                "\" was removed while tessaro ran, and another copy of tessaro took the library before this "
                "one could lock it again. Only one copy can use a library at a time, so this copy quits: go "
                "on in the other copy.");
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"Quit"});
  EXPECT_EQ(only({"terminate 0", "terminate 1"}), Strings{});
  onMain([&] { delegate->libraryTakenByAnotherCopy(db.folder()); });
  EXPECT_EQ(alerts.shown.size(), 1u);
  ASSERT_TRUE(alerts.unanswered.contains(title));
  onMain([&] { alerts.unanswered[title](0); });
  settle();
  EXPECT_EQ(only({"terminate 0", "terminate 1"}), Strings{"terminate 1"});

  // A lock that could not be taken again at its name says why, under a title of its own.
  LaunchWorld unkept;
  unkept.launch();
  unkept.settle();
  unkept.onMain([&] { unkept.delegate->libraryTakenByAnotherCopy(unkept.db.folder(), "Is a directory"); });
  unkept.settle();
  ASSERT_EQ(unkept.alerts.shown.size(), 1u);
  EXPECT_EQ(unkept.alerts.shown[0].title, "tessaro lost the lock on your library");
  EXPECT_EQ(unkept.alerts.shown[0].message, LibraryLock::lostMessage(unkept.db.folder(), "Is a directory"));

  LaunchWorld restoring;
  restoring.resetOrRestoreStaged = true;
  restoring.alerts.answers[title] = 0;
  restoring.resetOrRestoreWork = [&] {
    restoring.main.post([&] { restoring.delegate->libraryTakenByAnotherCopy(restoring.db.folder()); });
  };
  restoring.launch();
  restoring.settle();
  EXPECT_EQ(restoring.alerts.shown.size(), 1u);
  EXPECT_EQ(restoring.only({"terminate 1", "launch.4", "database", "window.show", "launch.finished"}),
            (Strings{"launch.finished", "terminate 1"}));
}

// The library's file replaced under the running program: the window says so in a critical alert,
// and Quit ends the program with a failure.
TEST_F(AppDelegateLaunchTest, AReplacedLibraryFileIsToldAndQuitEndsTheProgram) {
  launch();
  settle();
  db->storageHealth().noteRefusedWrite(StorageFault::replaced);
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::critical);
  EXPECT_EQ(alerts.shown[0].title, "Your library's file was replaced");
  EXPECT_EQ(alerts.shown[0].message, StorageFaultAlerts::replacedMessage(db.file().string()));
  EXPECT_EQ(only({"terminate 0", "terminate 1"}), Strings{});
  onMain([&] { alerts.unanswered["Your library's file was replaced"](0); });
  settle();
  EXPECT_EQ(only({"terminate 0", "terminate 1"}), Strings{"terminate 1"});
}

TEST_F(AppDelegateLaunchTest, ASecondLaunchDoesNothing) {
  launch();
  settle();
  const Strings before = steps;
  onMain([&] { delegate->launchNormalApplication(); });
  settle();
  EXPECT_EQ(steps, before);
}

TEST_F(AppDelegateLaunchTest, TheLegacyKeyMigrationRunsAtStepFiveAndAgainWhileTheEnvironmentIsBuilt) {
  platform::UserDefaults(legacyFile).setString(OpenRouterAPIKeyStore::kLegacyDefaultsKey, "k2");
  launch();
  EXPECT_EQ(only({"launch.5", "launch.6", "launch.11", "launch.12", "keychain.read"}),
            (Strings{"launch.5", "keychain.read", "launch.6", "launch.11", "keychain.read", "launch.12"}));
  EXPECT_EQ(OpenRouterAPIKeyStore::load(keychainStore.inner), "k2");
  EXPECT_EQ(platform::UserDefaults(legacyFile).string(OpenRouterAPIKeyStore::kLegacyDefaultsKey),
            std::nullopt);
  EXPECT_TRUE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
}

TEST_F(AppDelegateLaunchTest, TheStartLogsWhereTheProgramKeepsItsFiles) {
  ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  launch();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find(".startup - \u2139\uFE0F [Launch] database="), std::string::npos) << out;
  EXPECT_NE(out.find("[Launch] backups="), std::string::npos) << out;
  EXPECT_NE(out.find("[Launch] clipFolders="), std::string::npos) << out;
}

// ---- Browser connector -----------------------------------------------------------------------------

TEST_F(AppDelegateLaunchTest, TheLaunchMaintainsTheHostManifestAndRefreshesTheStagedExtension) {
  setUpConnectorBefore();
  addBrowserClipsSource();
  fs::create_directories(stagedMarker().parent_path());

  launch();
  settle();

  // Task F found the manifest missing for the installed browser and wrote it; block I rebuilt the
  // staged copy that had no marker.
  EXPECT_TRUE(fs::exists(chromiumManifest()));
  EXPECT_TRUE(fs::exists(stagedMarker()));
  EXPECT_TRUE(fs::exists(stagedMarker().parent_path() / "manifest.json"));
}

TEST_F(AppDelegateLaunchTest, WithoutStoredPermissionsOrStagedCopyTheConnectorIsLeftAlone) {
  setUpConnectorBefore();
  addBrowserClipsSource();
  // The program moved since the last install: the cache no longer matches and no grant is stored.
  db.defaults().setString(ChromeHostInstaller::kLastInstallHostPathKey, "/old/place/QuorvelClipperHost");

  launch();
  settle();

  EXPECT_FALSE(fs::exists(chromiumManifest().parent_path()));
  // The first staging is always the user's.
  EXPECT_FALSE(fs::exists(connector.path() / "support" / "ChromeExtension"));
}

// ---- Settings -------------------------------------------------------------------------------------

TEST_F(AppDelegateLaunchTest, RegistersTheLaunchDefaultsWithoutStoringThem) {
  launch();
  const std::vector<std::pair<std::string, nlohmann::json>> expected = {
      {"NSApplicationCrashOnExceptions", true},
      {"showDetailSidebar", true},
      {"detailSidebarWidth", 665},
      {"useAiTitles", false},
      {"backgroundProcessingMode", "throttled"},
      {"showStatusBarConcurrencyLimit", false},
      {"onlineConcurrency", 128},
      {"chatRelevancyThresholdLower", 0.6},
      {"chatRelevancyThresholdUpper", 0.7},
      {"webServerEnabled", false},
      {"webServerPort", 8080},
      {"webServerRemoteAccessEnabled", false},
      {"perf.timeline.coalescer.enabled", false},
      {"perf.search.worker.enabled", false},
  };
  const nlohmann::json stored = db.defaults().storedValues();
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(db.defaults().object(key), value) << key;
    EXPECT_FALSE(stored.contains(key)) << key;
  }
}

TEST_F(AppDelegateLaunchTest, UseAiTitlesRegistersTheValueStoredWhenTheLaunchRuns) {
  db.defaults().setBool("useAiTitles", true);
  launch();
  db.defaults().remove("useAiTitles");
  EXPECT_EQ(db.defaults().object("useAiTitles"), nlohmann::json(true));
}

// ---- Queued work ----------------------------------------------------------------------------------

TEST_F(AppDelegateLaunchTest, FullTextMaintenanceRunsThirtySecondsLaterInTheSearchLog) {
  launch();
  settle();
  ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  clock.advance(std::chrono::seconds(29));
  const std::string early = GetCapturedStdout();
  CaptureStdout();
  clock.advance(std::chrono::seconds(1));
  const std::string due = GetCapturedStdout();

  EXPECT_EQ(early.find("Background FTS"), std::string::npos) << early;
  const std::size_t started = due.find(".search - Background FTS maintenance started (language=en)\n");
  const std::size_t completed = due.find(".search - Background FTS maintenance completed (language=en)\n");
  ASSERT_NE(started, std::string::npos) << due;
  ASSERT_NE(completed, std::string::npos) << due;
  EXPECT_LT(started, completed);
}

// A fresh library has no Sets yet, so the bootstrap migrates it into Main after a safety backup.
TEST(AppDelegateSetBootstrapTest, MakesItsSafetyBackupThroughTheBackupsInstalledAtLaunchOrReportsAFailedOne) {
  struct Case {
    bool folderUsable;
    std::size_t backupsMade;
    Strings alertTitles;
  };
  const std::vector<Case> cases = {
      {true, 1, {}},
      {false, 0, {"Automatic backup failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folderUsable);
    LaunchWorld world;
    world.backupsFolderUsable = c.folderUsable;
    world.launch();
    world.settle();

    EXPECT_EQ(world.only({"C", "setManager"}), (Strings{"C", "setManager"}));
    EXPECT_FALSE(SetManager::currentSetId(world.db.defaults()).empty());
    const std::vector<BackupManager::BackupInfo> made = world.makeBackups().listBackups();
    ASSERT_EQ(made.size(), c.backupsMade);
    if (!made.empty()) {
      EXPECT_EQ(made[0].manifest.note, "Automatic backup before Sets migration");
    }
    Strings titles;
    for (const Alert& alert : world.alerts.shown) titles.push_back(alert.title);
    EXPECT_EQ(titles, c.alertTitles);
  }
}

// ---- Alerts ---------------------------------------------------------------------------------------

TEST_F(AppDelegateNewerLibraryTest, ALibraryOfANewerVersionIsRefusedWithACriticalAlertAndQuitsAfterQuit) {
  alerts.answers["This library needs a newer version of tessaro"] = 0;
  launch();
  settle();

  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown[0];
  EXPECT_EQ(alert.style, Alert::Style::critical);
  EXPECT_EQ(alert.title, "This library needs a newer version of tessaro");
  EXPECT_EQ(alert.message,
            "Your library was last opened by a newer version of tessaro (database version 6; this version "
            "supports up to 5). To avoid damaging it, tessaro won't open it. Please update tessaro and try "
            "again.");
  EXPECT_EQ(alert.buttons, Strings{"Quit"});
  // Quit ends the start as a failure.
  EXPECT_EQ(only({"terminate 0", "terminate 1"}), Strings{"terminate 1"});
  EXPECT_GT(firstIndex("terminate 1"), firstIndex("A"));
}

// The one message names the folder and the reason; Quit ends the program with a failure status.
// The launch stops where it takes the database, before any window exists, and the work it queued
// before does nothing: no Set bootstrap, no usage sync.
TEST(AppDelegateUnwritableLibraryTest, ALibraryThatCannotBeWrittenEndsTheStartBeforeAnyWindowAndFails) {
  LaunchWorld world(LaunchWorld::Library::unwritable);
  const std::string title = "tessaro cannot store your library";
  world.launch();
  // Up before the main queue has run anything the launch queued.
  ASSERT_EQ(world.alerts.shown.size(), 1u);
  const Alert& alert = world.alerts.shown[0];
  EXPECT_EQ(alert.style, Alert::Style::critical);
  EXPECT_EQ(alert.title, title);
  EXPECT_EQ(alert.message,
            "tessaro could not open its library for writing in the folder \"" + world.db.folder().string() +
                "\": Not a directory. Nothing you add could be kept, so tessaro will quit. Make "
                "the folder writable (or free space on its disk) and start tessaro again.");
  EXPECT_EQ(alert.buttons, Strings{"Quit"});
  EXPECT_EQ(world.window, nullptr);
  EXPECT_EQ(world.only({"launch.11", "launch.12", "launch.21", "activate", "quickLook", "coordinator"}),
            Strings{"launch.11"});

  world.settle();
  // The database's own start-up refuses the folder too; the user is told once.
  EXPECT_EQ(world.db->startupRefusalState(),
            DatabaseStartupRefusal::unwritable(world.db.folder().string(), "Not a directory"));
  EXPECT_EQ(world.alerts.shown.size(), 1u);
  EXPECT_EQ(world.only({"A", "B", "C", "F", "H", "I", "usageSync", "setManager", "window.show"}),
            (Strings{"A", "B", "C"}));
  EXPECT_EQ(world.only({"terminate 0", "terminate 1"}), Strings{});

  ASSERT_TRUE(world.alerts.unanswered.contains(title));
  world.onMain([&] { world.alerts.unanswered[title](0); });
  world.settle();
  EXPECT_EQ(world.only({"terminate 0", "terminate 1"}), Strings{"terminate 1"});
  EXPECT_EQ(world.window, nullptr);
  EXPECT_TRUE(fs::is_regular_file(world.db.folder()));
}

// The alert names the folder that cannot be written: the library's own when it is there, else the
// nearest one above it that exists, whose refusal left the library's folder unmade (a data folder
// that cannot be written, say, where the library's folder does not exist yet).
TEST(AppDelegateUnwritableLibraryTest, TheAlertNamesTheFolderThatCannotBeWritten) {
  const testing_support::TempDir dir;
  const std::string tail =
      ". Nothing you add could be kept, so tessaro will quit. Make the folder writable (or "
      "free space on its disk) and start tessaro again.";
  const std::string data = (dir.path() / "data").string();
  fs::create_directories(data);
  EXPECT_EQ(AppDelegate::unwritableLibraryMessage(data + "/tessaro", "Permission denied"),
            "tessaro could not make its library folder \"" + data + "/tessaro\" in the folder \"" + data +
                "\": Permission denied" + tail);
  EXPECT_EQ(AppDelegate::unwritableLibraryMessage(data + "/share/tessaro", "Permission denied"),
            "tessaro could not make its library folder \"" + data + "/share/tessaro\" in the folder \"" +
                data + "\": Permission denied" + tail);
  EXPECT_EQ(AppDelegate::unwritableLibraryMessage(data, "Read-only file system"),
            "tessaro could not open its library for writing in the folder \"" + data +
                "\": Read-only file system" + tail);
}

TEST(AppDelegateUnwritableLibraryTest, ALibraryFileThatCannotBeWrittenEndsTheStartTheSameWay) {
  LaunchWorld world(LaunchWorld::Library::readOnlyFile);
  world.launch();
  ASSERT_EQ(world.alerts.shown.size(), 1u);
  EXPECT_EQ(world.alerts.shown[0].title, "tessaro cannot store your library");
  EXPECT_EQ(world.alerts.shown[0].message,
            "tessaro could not open its library for writing in the folder \"" + world.db.folder().string() +
                "\": its file \"sources.db\" cannot be written (Permission denied). Nothing you add could be "
                "kept, so tessaro will quit. Make the file \"sources.db\" in that folder writable and start "
                "tessaro again.");
  EXPECT_EQ(world.window, nullptr);
  EXPECT_EQ(world.only({"launch.11", "launch.12", "launch.21"}), Strings{"launch.11"});

  world.settle();
  EXPECT_EQ(world.db->startupRefusalState(),
            DatabaseStartupRefusal::unwritable(
                world.db.folder().string(), "its file \"sources.db\" cannot be written (Permission denied)",
                "sources.db"));
  EXPECT_EQ(world.alerts.shown.size(), 1u);
  world.onMain([&] { world.alerts.unanswered["tessaro cannot store your library"](0); });
  world.settle();
  EXPECT_EQ(world.only({"terminate 0", "terminate 1"}), Strings{"terminate 1"});
  EXPECT_EQ(world.window, nullptr);
  EXPECT_EQ(queryText(world.db.file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'kept'"), "1");
}

TEST_F(AppDelegateLaunchTest, ARefusedRestoreIsShownOnlyWhenItsMessageHasText) {
  db.defaults().setString("restoreRefusedMessage", " \n");
  launch();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(db.defaults().string("restoreRefusedMessage"), " \n");
}

TEST_F(AppDelegateLaunchTest, ARefusedRestoreShowsItsTrimmedMessageOnceAndForgetsIt) {
  db.defaults().setString("restoreRefusedMessage", "  The backup is damaged.\n");
  launch();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Restore not applied");
  EXPECT_EQ(alerts.shown[0].message, "The backup is damaged.");
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"OK"});
  // Kept while it is up: a start that ends then tells it again.
  EXPECT_TRUE(db.defaults().contains("restoreRefusedMessage"));
  onMain([&] { alerts.unanswered["Restore not applied"](0); });
  EXPECT_FALSE(db.defaults().contains("restoreRefusedMessage"));
}

TEST_F(AppDelegateLaunchTest, ACompletedRestoreAsksToSyncAndWithoutAWarningGoesStraightToTheQuestion) {
  db.defaults().setBool("didJustRestoreBackup", true);
  db.defaults().setString("restoreOpenRouterWarningMessage", "  ");
  launch();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Restore complete");
  EXPECT_EQ(alerts.shown[0].message,
            "tessaro restored a backup. If Obsidian/Folder sources show permission errors, re-grant folder "
            "access via Manage Sources.\n\nSync Browser Clips from the Safety Folder now?");
  EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Sync now", "Later"}));
  // Used up once answered, not when shown: a start that ends while it is up offers it again.
  EXPECT_TRUE(db.defaults().boolean("didJustRestoreBackup"));
  EXPECT_TRUE(db.defaults().contains("restoreOpenRouterWarningMessage"));
  onMain([&] { alerts.unanswered["Restore complete"](1); });
  EXPECT_EQ(db.defaults().object("didJustRestoreBackup"), nlohmann::json(false));
  EXPECT_FALSE(db.defaults().contains("restoreOpenRouterWarningMessage"));
}

// Killed while "Restore complete" is on screen, a start leaves the offer and its warning in the
// settings' file (everything else it changed written through), for the next start to make again.
TEST_F(AppDelegateLaunchTest, AStartThatEndsWhileRestoreCompleteIsUpLeavesItForTheNextStart) {
  db.defaults().setBool("didJustRestoreBackup", true);
  db.defaults().setString("restoreOpenRouterWarningMessage", "The key was not restored.");
  launch();
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Restore complete");
  ASSERT_TRUE(db.defaults().synchronize());
  const platform::UserDefaults onDisk(db.defaults().filePath());
  EXPECT_TRUE(onDisk.boolean("didJustRestoreBackup"));
  EXPECT_EQ(onDisk.string("restoreOpenRouterWarningMessage"), "The key was not restored.");
}

TEST_F(AppDelegateLaunchTest, ACompletedRestoreShowsTheKeyWarningBetweenTheTextAndTheQuestion) {
  db.defaults().setBool("didJustRestoreBackup", true);
  db.defaults().setString("restoreOpenRouterWarningMessage", "\nThe OpenRouter key was not restored. ");
  launch();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(
      alerts.shown[0].message,
      "tessaro restored a backup. If Obsidian/Folder sources show permission errors, re-grant folder "
      "access via Manage Sources.\n\nThe OpenRouter key was not restored.\n\nSync Browser Clips from the "
      "Safety Folder now?");
}

// A restore whose settings could not be written is never called complete: its own words take the
// place of the completion's, under a title that says so, and go once answered.
TEST_F(AppDelegateLaunchTest, ARestoreWithoutItsSettingsIsNotCalledComplete) {
  db.defaults().setBool("didJustRestoreBackup", true);
  db.defaults().setString("restoreSettingsMessage", "The backup's settings could not be written.");
  db.defaults().setString("restoreOpenRouterWarningMessage", "The key was not restored.");
  launch();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Restore not complete");
  EXPECT_EQ(alerts.shown[0].message,
            "The backup's settings could not be written.\n\nThe key was not restored.\n\nSync Browser Clips "
            "from the Safety Folder now?");
  onMain([&] { alerts.unanswered["Restore not complete"](1); });
  EXPECT_FALSE(db.defaults().contains("restoreSettingsMessage"));
}

TEST(AppDelegateRestoreSyncTest, SyncNowReportsTheCountsOrTheErrorAndLaterSyncsNothing) {
  struct Case {
    std::string name;
    std::optional<std::size_t> button;
    std::optional<std::string> failure;
    int syncs;
    std::optional<Alert> followUp;
  };
  const std::vector<Case> cases = {
      {"sync now", 0, std::nullopt, 1,
       Alert{Alert::Style::informational,
             "Browser Clips sync complete",
             "Imported 1 \u2022 Updated 2 \u2022 Skipped up-to-date 3 \u2022 Skipped invalid 4",
             {"OK"}}},
      {"sync fails", 0, "The Safety Folder could not be read.", 1,
       Alert{Alert::Style::warning,
             "Browser Clips sync failed",
             "The Safety Folder could not be read.",
             {"OK"}}},
      {"later", 1, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld world;
    world.db.defaults().setBool("didJustRestoreBackup", true);
    world.alerts.answers["Restore complete"] = *c.button;
    world.coordinator->syncResult = BrowserClipsSafetySyncResult{1, 2, 3, 4};
    world.coordinator->syncFailure = c.failure;
    world.launch();
    world.settle();

    EXPECT_EQ(world.coordinator->syncs, c.syncs);
    ASSERT_EQ(world.alerts.shown.size(), c.followUp ? 2u : 1u);
    if (c.followUp) {
      const Alert& shown = world.alerts.shown[1];
      EXPECT_EQ(shown.style, c.followUp->style);
      EXPECT_EQ(shown.title, c.followUp->title);
      EXPECT_EQ(shown.message, c.followUp->message);
      EXPECT_EQ(shown.buttons, c.followUp->buttons);
    }
  }
}

// ---- Analytics and life cycle ---------------------------------------------------------------------

TEST_F(AppDelegateLaunchTest, ALaunchInTheBackgroundStartsAnalyticsAtTheFirstActivationOnly) {
  launch();
  settle();
  EXPECT_EQ(only({"analytics"}), Strings{});

  activity.setActive(true);
  settle();
  activity.setActive(false);
  activity.setActive(true);
  settle();
  EXPECT_EQ(only({"analytics"}), Strings{"analytics"});
}

TEST_F(AppDelegateLaunchTest,
       CrashReportingStartsFirstThenTheIdentifierComesBeforeAnyRestoreAndReachesTelemetry) {
  resetOrRestoreStaged = true;
  launch();
  EXPECT_EQ(crashReporting.startupState(), CrashReporting::StartupState::unavailable);
  settle();
  // Fetched once at launch step 1, before a staged reset or restore could touch the settings.
  EXPECT_EQ(only({"launch.1", "installationID.read", "launch.2", "resetOrRestore"}),
            (Strings{"launch.1", "installationID.read", "launch.2", "resetOrRestore"}));
  const std::optional<std::string> id =
      db.defaults().string(InstallationIDProvider::kCachedInstallationIDKey);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(installationStore.inner.readPassword(InstallationIDProvider::kKeychainAccount), *id);

  activity.setActive(true);
  settle();
  // Fetched again once active, and the same identifier goes to the telemetry client.
  EXPECT_EQ(only({"analytics", "installationID.read", "telemetry.start " + *id}),
            (Strings{"installationID.read", "analytics", "installationID.read", "telemetry.start " + *id}));
}

TEST_F(AppDelegateLaunchTest, TheLaunchReachesUsageAnalyticsOnceAfterTheTelemetryClientStarted) {
  launch();
  settle();
  EXPECT_EQ(only({"analytics.onAppLaunch", "analytics.onAppLaunch other"}), Strings{});
  activity.setActive(true);
  settle();
  activity.setActive(false);
  activity.setActive(true);
  settle();
  const std::vector<std::string> reached = only({"analytics.onAppLaunch", "analytics.onAppLaunch other"});
  ASSERT_EQ(reached, Strings{"analytics.onAppLaunch"});
  const auto started = std::find_if(steps.begin(), steps.end(), [](const std::string& step) {
    return step.starts_with("telemetry.start");
  });
  const auto reachedAt = std::find(steps.begin(), steps.end(), "analytics.onAppLaunch");
  EXPECT_LT(started, reachedAt);
}

TEST_F(AppDelegateLaunchTest, AnActiveLaunchStartsAnalyticsAtStepTwentyThree) {
  activity.setActive(true);
  launch();
  EXPECT_EQ(only({"launch.23", "analytics", "launch.24"}), (Strings{"launch.23", "analytics", "launch.24"}));
}

TEST_F(AppDelegateLaunchTest, QuittingSavesTheFrameAndStopsWaitingForActivation) {
  launch();
  settle();
  onMain([&] {
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    delegate->applicationWillTerminate();
  });
  activity.setActive(true);
  settle();
  EXPECT_EQ(only({"window.saveFrame", "analytics"}), Strings{"window.saveFrame"});
}

TEST_F(AppDelegateLaunchTest, ReopenBringsTheWindowFrontAndActivationAHiddenOneOnlyAfterTheLaunch) {
  onMain([&] {
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    delegate->applicationDidBecomeActive();
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    delegate->applicationWillTerminate();
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
  });
  EXPECT_EQ(steps, Strings{});

  launch();
  settle();
  ASSERT_NE(window, nullptr);
  const auto fronts = [&] { return std::count(steps.begin(), steps.end(), "window.front"); };
  // Becoming active leaves a visible window where it is.
  onMain([&] { delegate->applicationDidBecomeActive(); });
  EXPECT_EQ(fronts(), 0);
  // A later start raises and focuses the window even when it is visible behind others.
  onMain([&] { EXPECT_TRUE(delegate->applicationShouldHandleReopen()); });
  EXPECT_EQ(fronts(), 1);

  window->visible = false;
  onMain([&] { EXPECT_TRUE(delegate->applicationShouldHandleReopen()); });
  EXPECT_EQ(fronts(), 2);
  window->visible = false;
  onMain([&] { delegate->applicationDidBecomeActive(); });
  EXPECT_EQ(fronts(), 3);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
