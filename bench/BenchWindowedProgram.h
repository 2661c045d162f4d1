// The desktop program with its main window, for the library benchmark: the Qt application, the
// main queue on its loop and the delegate, composed as the program's entry point composes them
// (QtProgram), on Qt's offscreen platform unless QT_QPA_PLATFORM names another (a display under
// Xvfb). The keychain is an in-memory one holding the OpenRouter key, as in the headless program;
// the onboarding counts as done. The folder is added by the automation hook, as the Sources pane
// adds it once the timeline first shows. Alerts are answered as a user would: the default button.
//
// The Qt loop runs on the process's main thread (exec()); the benchmark's own work runs on another
// thread and reaches the program through onMain and runTask. One per process, never torn down.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterEndpoint.h"
#include "app/automation/AutomationFolderSource.h"
#include "app/composition/AppEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "app/qt/QtApplicationShell.h"
#include "app/qt/QtMainQueue.h"
#include "app/qt/QtProgram.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/files/QuorvelPaths.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LaunchArguments.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "support/HeadlessProgram.h"
#include "ui/qt/timeline/TimelineTableView.h"

namespace quorvel::bench {

class WindowedProgram {
 public:
  struct Options {
    std::string openRouterBaseURL;
    // Added by the automation hook once the timeline first shows; none on a second start.
    std::optional<std::filesystem::path> folderToAdd;
    // The automation log, where the timeline records each reload it schedules.
    std::filesystem::path automationLog;
    std::string apiKey = "sk-or-test-key";
  };

  // On the process's main thread, before anything asks for a shared service.
  explicit WindowedProgram(Options options) : options_(std::move(options)) {
    ::setenv(OpenRouterEndpoint::kBaseURLVariable, options_.openRouterBaseURL.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv(UIAutomationFlags::kEnabledVariable, "1", 1);
    ::setenv(UIAutomationFlags::kLogPathVariable, options_.automationLog.c_str(), 1);
    if (options_.folderToAdd) {
      ::setenv(AutomationFolderSource::kAddFolderVariable, options_.folderToAdd->c_str(), 1);
    } else {
      ::unsetenv(AutomationFolderSource::kAddFolderVariable);
    }
    platform::Keychain::installSystem(keychain_);
    KeychainHelper(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain_)
        .storePassword(options_.apiKey, OpenRouterAPIKeyStore::kKeychainAccount);
    platform::UserDefaults::standard().setBool("onboardingCompleted", true);

    application_ = std::make_unique<QApplication>(argc_, argv_);
    LaunchArguments::storeShared(argc_, argv_);
    mainQueue_ = &QtMainQueue::installShared();
    shell_ = std::make_unique<QtApplicationShell>(*application_, platform::UserActivity::shared());
    program_ = std::make_unique<QtProgram>(*mainQueue_, *shell_, delegate_);
    firstPage_ = platform::NotificationCenter::shared().addObserver(
        std::string(quorvelTimelineFirstSnapshotRendered),
        [this](const platform::Notification&) { firstPageShown_.store(true); });
  }
  WindowedProgram(const WindowedProgram&) = delete;
  WindowedProgram& operator=(const WindowedProgram&) = delete;

  // The Qt loop, on the main thread; it returns only when the program quits.
  static int exec() { return QApplication::exec(); }

  AppDelegate& delegate() { return *delegate_; }
  platform::MainQueue& mainQueue() { return *mainQueue_; }

  void onMain(const std::function<void()>& fn) { testing_support::onMainQueue(*mainQueue_, fn); }
  void runTask(std::function<asio::awaitable<void>()> task) {
    testing_support::runTaskOnMainQueue(*mainQueue_, std::move(task));
  }

  // The launch as the entry point runs it, then the wait until the active sources are hydrated
  // and the timeline has shown its first page; false when either did not happen within the limit.
  // The moments of both are kept.
  bool launch(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    onMain([this] {
      delegate_ = std::make_unique<AppDelegate>(program_->delegateOptions());
      shell_->setAnswers({[this] { return delegate_->applicationShouldTerminate(); },
                          [this] { delegate_->applicationWillTerminate(); },
                          [this] { delegate_->applicationDidBecomeActive(); }});
      delegate_->applicationDidFinishLaunching();
      program_->attachMenuBarToMainWindow();
      shell_->mainWindowShown();
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool hydrated = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!hydrated) {
        onMain([this, &hydrated] {
          const AppEnvironment* environment = delegate_->environment();
          hydrated = environment != nullptr && environment->sourcesCoordinator().hasHydratedActiveSources();
        });
        if (hydrated) hydratedAt_ = std::chrono::steady_clock::now();
      }
      if (hydrated && firstPageShown_.load()) {
        firstPageAt_ = std::chrono::steady_clock::now();
        countTableChanges();
        return true;
      }
      answerAlerts();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::chrono::steady_clock::time_point hydratedAt() const { return hydratedAt_; }
  std::chrono::steady_clock::time_point firstPageAt() const { return firstPageAt_; }

  // The automation hook adds the folder once the timeline first shows: true once its source row
  // exists, within the limit.
  bool addFolder(const std::filesystem::path& folder,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (folderSourceId(folder)) return true;
      answerAlerts();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path databaseFile() const { return *QuorvelPaths::resolveDatabaseFileURL(); }
  testing_support::ProgramDatabaseReader& database() {
    if (!reader_) reader_ = std::make_unique<testing_support::ProgramDatabaseReader>(databaseFile());
    return *reader_;
  }
  std::optional<std::int64_t> folderSourceId(const std::filesystem::path& folder) {
    return testing_support::folderSourceIdIn(database(), folder);
  }
  testing_support::SourceProgress progress(std::int64_t sourceId) {
    return testing_support::sourceProgressIn(database(), sourceId);
  }
  bool waitUntilSettled(std::int64_t sourceId, std::int64_t expectedItems, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const testing_support::SourceProgress now = progress(sourceId);
      if (now.items >= expectedItems && now.complete == now.items) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      answerAlerts();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Closes every alert on screen with its default button, as a user who reads it would; the texts
  // of all the alerts answered so far.
  std::vector<std::string> answerAlerts() {
    onMain([this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        QAbstractButton* button = box->defaultButton();
        if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().front();
        if (button == nullptr) continue;
        answered_.push_back(box->text().toStdString());
        button->click();
      }
    });
    return answered_;
  }

  // The timeline table's model signals so far: whole resets, and rows changed in place (its row
  // patches) or removed and inserted.
  struct TableChanges {
    std::int64_t resets = 0;
    std::int64_t patches = 0;
    std::int64_t structural = 0;
  };
  TableChanges tableChanges() const { return {resets_.load(), patches_.load(), structural_.load()}; }

  // The pipeline's gate as the status bar shows it: each reason it published, with the seconds since
  // the program was made, read from the automation log.
  std::vector<std::pair<double, std::string>> gateChanges() const {
    std::vector<std::pair<double, std::string>> changes;
    std::ifstream log(options_.automationLog, std::ios::binary);
    for (std::string line; std::getline(log, line);) {
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("kind", "") != "pipelineGate") continue;
      const nlohmann::json data = event.value("data", nlohmann::json::object());
      changes.emplace_back(event.value("t", 0.0) - madeAt_,
                           data.value("reason", "") + " / " + data.value("detail", ""));
    }
    return changes;
  }

  // The reloads the timeline scheduled so far (each a build of its snapshot unless a later request
  // replaced it within the debounce), read from the automation log as it grows.
  std::int64_t reloadsScheduled() {
    std::ifstream log(options_.automationLog, std::ios::binary);
    log.seekg(logOffset_);
    for (std::string line; std::getline(log, line);) {
      if (log.eof()) break;  // a line still being written
      logOffset_ += static_cast<std::streamoff>(line.size() + 1);
      if (line.find("\"kind\":\"timelineReload\"") == std::string::npos) continue;
      ++reloads_;
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      const nlohmann::json data =
          event.is_object() ? event.value("data", nlohmann::json::object()) : nlohmann::json::object();
      ++reloadsByReason_[data.is_object() ? data.value("reason", "unnamed") : "unnamed"];
    }
    return reloads_;
  }
  // The reloads counted so far by the reason the timeline gave, as "reason=count" in name order.
  std::string reloadReasons() const {
    std::string text;
    for (const auto& [reason, count] : reloadsByReason_) {
      text += (text.empty() ? "" : " ") + reason + "=" + std::to_string(count);
    }
    return text;
  }

 private:
  void countTableChanges() {
    onMain([this] {
      for (QWidget* widget : QApplication::allWidgets()) {
        auto* table = dynamic_cast<TimelineTableView*>(widget);
        if (table == nullptr) continue;
        QAbstractItemModel* model = table->model();
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++resets_; });
        QObject::connect(model, &QAbstractItemModel::dataChanged, [this] { ++patches_; });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this] { ++structural_; });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, [this] { ++structural_; });
      }
    });
  }

  // The program's own arguments: none.
  int argc_ = 1;
  char name_[18] = "LibraryScaleBench";
  char* argv_[2] = {name_, nullptr};
  Options options_;
  platform::InMemoryKeychain keychain_;
  std::unique_ptr<QApplication> application_;
  platform::MainQueue* mainQueue_ = nullptr;
  std::unique_ptr<QtApplicationShell> shell_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<QtProgram> program_;
  std::unique_ptr<testing_support::ProgramDatabaseReader> reader_;
  platform::NotificationCenter::Observation firstPage_;
  std::atomic<bool> firstPageShown_{false};
  std::chrono::steady_clock::time_point hydratedAt_;
  std::chrono::steady_clock::time_point firstPageAt_;
  std::vector<std::string> answered_;
  std::atomic<std::int64_t> resets_{0};
  std::atomic<std::int64_t> patches_{0};
  std::atomic<std::int64_t> structural_{0};
  // Seconds since 1970 when the program was made, as the automation log stamps its events.
  double madeAt_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::streamoff logOffset_ = 0;
  std::int64_t reloads_ = 0;
  std::map<std::string, std::int64_t> reloadsByReason_;
};

}  // namespace quorvel::bench
