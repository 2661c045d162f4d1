// The coordinator's world with running watchers: a real watcher factory (folder, Mail and Browser
// Clips watchers on real inotify, queued on the manual executor), a fake Feedbin watcher made by the
// factory's maker, an automation log in a temporary file, and the standard output of each step.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/QuorvelPathsTestSupport.h"
#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "database/sources/SourceStore.h"
#include "platform/Bookmark.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/feedbin/FeedbinSourceWatching.h"
#include "sources/watchers/SourceWatcherFactory.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// Writes the file whole, with the folders it needs, as an editor or a download would leave it.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Stands in for the Feedbin watcher: records how it is driven and reports configurations on demand.
class FakeFeedbinWatcher final : public FeedbinSourceWatching {
 public:
  // Reports run as tasks on reportOn, as the real watcher's run on its sync executor.
  FakeFeedbinWatcher(std::string sourceNamespace, FeedbinSourceConfig config, asio::any_io_executor reportOn)
      : config(std::move(config)), namespace_(std::move(sourceNamespace)), reportOn_(std::move(reportOn)) {}

  const std::string& sourceType() const override { return type_; }
  const std::string& sourceNamespace() const override { return namespace_; }
  std::shared_ptr<SourceWatcherDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void startWatching() override {
    handlerSetAtStart = static_cast<bool>(onConfigUpdated_);
    if (startFailure) throw std::runtime_error(*startFailure);
    running = true;
  }
  void stopWatching() override { running = false; }
  asio::awaitable<std::vector<SourceChange>> checkForChanges() override {
    co_return std::vector<SourceChange>{};
  }
  void setOnConfigUpdated(ConfigUpdated onConfigUpdated) override {
    onConfigUpdated_ = std::move(onConfigUpdated);
  }
  // As the real one does: a running watcher reports its new configuration.
  void updateRefreshInterval(FeedbinRefreshInterval interval) override {
    intervalUpdates.push_back(interval);
    if (onIntervalUpdate) onIntervalUpdate();
    config.refreshInterval = interval;
    if (running) reportInTask(config);
  }
  void refreshNow() override {}

  // A report as a finished sync makes it.
  void report(const FeedbinSourceConfig& reported) {
    ASSERT_TRUE(onConfigUpdated_);
    reportInTask(reported);
  }
  // How many reports have ended (their configuration stored or found stale).
  std::size_t reportsEnded = 0;

  FeedbinSourceConfig config;
  bool running = false;
  bool handlerSetAtStart = false;
  std::optional<std::string> startFailure;
  std::vector<FeedbinRefreshInterval> intervalUpdates;
  std::function<void()> onIntervalUpdate;

 private:
  std::string type_ = "feedbin";
  std::string namespace_;
  std::weak_ptr<SourceWatcherDelegate> delegate_;
  ConfigUpdated onConfigUpdated_;
  asio::any_io_executor reportOn_;

  void reportInTask(FeedbinSourceConfig reported) {
    if (!onConfigUpdated_) return;
    platform::coSpawn(
        reportOn_,
        [this, handler = onConfigUpdated_, reported = std::move(reported)]() -> asio::awaitable<void> {
          co_await handler(*this, reported);
          ++reportsEnded;
        });
  }
};

class CoordinatorWatcherWorld : public CoordinatorWorld {
 protected:
  using Result = SourcesCoordinator::StartFileWatcherResult;

  CoordinatorWatcherWorld() {
    // The clip folders and the cloud folders live below these; nothing reaches the user's own.
    environment.set("HOME", (files / "home").string());
    environment.set("XDG_DATA_HOME", (files / "data").string());
    environment.unset("XCTestConfigurationFilePath");
    std::filesystem::create_directories(files / "home");
    db.defaults().setString("dataSets.currentSetId", "S");
    watcherFactory = &factory;
    utilityExecutor = manual.executor();
    automationLog = &automation;
  }
  ~CoordinatorWatcherWorld() override {
    // Before the factory and the log the coordinator's watchers were made with go away.
    releaseCoordinator();
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
  }

  SourceWatcherFactory::Options factoryOptions() {
    SourceWatcherFactory::Options o = watcherFactoryOptions();
    o.watcher.addWatchErrno = [this](const std::string& folder) {
      return failingWatchFolders.contains(folder) ? EACCES : 0;
    };
    // Called on the watcher's queue whenever a Browser Clips watcher lists a queue folder.
    o.watcher.listErrno = [this](const std::string& folder) {
      if (onClipListing) onClipListing(folder);
      return 0;
    };
    o.makeFeedbinWatcher = [this](const std::string& sourceNamespace, const FeedbinSourceConfig& config,
                                  SourcesDatabase&) -> std::shared_ptr<FeedbinSourceWatching> {
      if (!makeFeedbinWatchers) return nullptr;
      auto watcher = std::make_shared<FakeFeedbinWatcher>(sourceNamespace, config, manual.executor());
      if (nextFeedbinStartFailure)
        watcher->startFailure = std::exchange(nextFeedbinStartFailure, std::nullopt);
      feedbinWatchers.push_back(watcher);
      return watcher;
    };
    return o;
  }

  // The coordinator in manual mode unless told; adjust changes the options last.
  void makeCoordinator(Mode mode = Mode::manual,
                       const std::function<void(SourcesCoordinator::Options&)>& adjust = nullptr) {
    onMain([&] {
      SourcesCoordinator::Options o = options();
      if (adjust) adjust(o);
      coordinator = SourcesCoordinator::create(mode, db.db(), registry, std::move(o));
      // In the same turn: before anything the coordinator starts can publish.
      if (observer) coordinator->addObserver(observer);
    });
  }

  // The catch-up seams record each run in requests as it begins; a reconcile run lasts until the
  // clock has moved an hour when holdReconciles is set.
  void recordCatchUps(SourcesCoordinator::Options& o) {
    using RepairMode = SourcesCoordinator::FilesystemIdentityRepairMode;
    // The run a Mail request starts records its token and trimmed Set id.
    o.mailReconcileRunBodyForTesting = [this](std::string ns, std::string reason, std::int64_t token,
                                              std::string setId) -> asio::awaitable<void> {
      requests.push_back("mail " + ns + " | " + reason + " | " + setId + " #" + std::to_string(token));
      const platform::TaskHandle run = reconcileTask();
      co_await run.completion();
    };
    // The reconcile run a file-system request starts records its arguments as it begins.
    o.reconcileSourceForTesting = [this](SourcesCoordinator&, std::string ns, std::string reason, bool force,
                                         bool requireActive, RepairMode mode,
                                         SourceRunToken) -> asio::awaitable<void> {
      requests.push_back("fs " + ns + " | " + reason + " | force=" + std::to_string(force) +
                         " requireActive=" + std::to_string(requireActive) +
                         (mode == RepairMode::dryRunEscalateOnHighChurn ? " escalate" : " other"));
      const platform::TaskHandle run = reconcileTask();
      co_await run.completion();
    };
    // An index run's preparation records the kind of work the namespace was queued for.
    o.prepareIndexSessionForTesting =
        [this](SourcesCoordinator& c, std::string ns) -> asio::awaitable<IndexSessionPreparationResult> {
      std::string kind = "unrecorded";
      if (const auto& descriptor = c.currentIndexRunDescriptor()) {
        const auto entry = descriptor->workByNamespace.find(ns);
        if (entry != descriptor->workByNamespace.end()) kind = std::string(toString(entry->second.workKind));
      }
      requests.push_back(kind + " " + ns);
      co_return IndexSessionPreparationResult::noWork();
    };
  }
  platform::TaskHandle reconcileTask() {
    if (!holdReconciles) return {};
    return platform::coSpawn(main.executor(), clock.sleep(std::chrono::hours(1)));
  }
  // The request a folder's start-up catch-up makes.
  static std::string startupReconcile(const std::string& sourceNamespace) {
    return "fs " + sourceNamespace + " | startup catch-up | force=0 requireActive=1 escalate";
  }

  SourceIdentity addRow(const std::string& type, const std::string& sourceNamespace, bool active = true,
                        std::optional<nlohmann::json> config = std::nullopt,
                        std::optional<platform::Bookmark::Data> bookmark = std::nullopt,
                        const std::string& setId = "S") {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = "Source";
    if (config) request.config = config->dump();
    request.bookmark = std::move(bookmark);
    request.isActive = active;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(sourceNamespace); });
  }

  // A folder on disk with a source row holding its bookmark.
  std::string addBookmarkedFolder(const std::string& name, const std::string& type = "folder") {
    const std::filesystem::path folder = files / name;
    std::filesystem::create_directories(folder);
    addRow(type, folder.string(), true, std::nullopt, platform::Bookmark::create(folder));
    return folder.string();
  }

  void activate(std::set<std::string> namespaces) {
    onMain([&] { coordinator->setActiveSourceNamespaces(std::move(namespaces)); });
  }

  Result start(const std::string& sourceNamespace) {
    return run(coordinator->startFileWatcher(sourceNamespace));
  }
  void teardown(const std::string& sourceNamespace) {
    run([](SourcesCoordinator& c, std::string ns) -> asio::awaitable<bool> {
      co_await c.teardownWatcher(std::move(ns));
      co_return true;
    }(*coordinator, sourceNamespace));
  }

  const SourcesCoordinator::SourceWatcherHandle* handle(const std::string& sourceNamespace) const {
    const auto& watchers = coordinator->sourceWatchers();
    const auto it = watchers.find(sourceNamespace);
    return it == watchers.end() ? nullptr : &it->second;
  }

  // Standard output from here on, one entry a line, read by output().
  void captureOutput() {
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  // What was printed since captureOutput. A clip pass lists its queue on the global queue's threads
  // and names its reason on the main queue after, so a pass still in flight is run to its end first.
  std::vector<std::string> output() {
    std::vector<std::string> lines;
    if (!capturing_) return lines;
    if (coordinator && !coordinator->browserClipDrain().drainTasks.empty()) {
      runUntilFinished([this] { return coordinator->browserClipDrain().drainTasks.empty(); },
                       "the clip passes in flight");
    }
    std::istringstream text(::testing::internal::GetCapturedStdout());
    capturing_ = false;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  static std::int64_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }
  // A line of the shared logger as it stands on standard output.
  static std::string logLine(std::string_view category, std::string_view mark, const std::string& text) {
    return "." + std::string(category) + " - " + std::string(mark) + text;
  }
  static std::string info(std::string_view category, const std::string& text) {
    return logLine(category, "ℹ️ ", text);
  }
  static std::string warning(std::string_view category, const std::string& text) {
    return logLine(category, "⚠️ ", text);
  }
  static std::string error(std::string_view category, const std::string& text) {
    return logLine(category, "❌ ", text);
  }

  // One valid clip in the queue folder that no recovery pass can take in: the Set's safety folder is
  // a plain file, so the clip's safety copy fails and the clip stays. Every pass over the queue then
  // names its reason in a line of its own (passReasons).
  void keepAClipQueued(const std::filesystem::path& queueFolder, const std::string& setId = "S") {
    std::filesystem::create_directories(queueFolder);
    const nlohmann::json clip{
        {"url", "https://example.com/stuck"}, {"content", "Stuck"}, {"timestamp", "2025-01-01T00:00:00Z"}};
    std::ofstream(queueFolder / "2025-01-01T00-00-00Z-stuck.json") << clip.dump();
    const std::optional<std::filesystem::path> safety = BrowserClipsSafety::safetyFolderURL(setId, false);
    ASSERT_TRUE(safety.has_value());
    std::filesystem::create_directories(safety->parent_path());
    std::ofstream(*safety) << "not a folder";
  }
  // The reasons of the namespace's recovery passes that found clips queued, in order.
  static std::vector<std::string> passReasons(const std::vector<std::string>& lines,
                                              const std::string& sourceNamespace) {
    const std::string start = info("fileWatcher", "Browser Clips recovery processing ");
    const std::string middle = " envelope(s) for " + sourceNamespace + " (";
    std::vector<std::string> reasons;
    for (const std::string& line : lines) {
      const std::size_t at = line.find(middle);
      if (!line.starts_with(start) || at == std::string::npos || !line.ends_with(")")) continue;
      reasons.push_back(line.substr(at + middle.size(), line.size() - at - middle.size() - 1));
    }
    return reasons;
  }
  // The error lines the Browser Clips failure log has written, key by key, as it keeps them.
  std::map<std::string, std::string> clipFailures() const {
    std::map<std::string, std::string> lines;
    for (const auto& [key, logged] : coordinator->browserClipDrain().failureLog)
      lines.emplace(key, logged.message);
    return lines;
  }

  // The records of the kind (watcher lifecycle records unless told) written so far, each as its data.
  std::vector<UIAutomationEvent::Data> records(
      UIAutomationEvent::Kind kind = UIAutomationEvent::Kind::watcherLifecycle) {
    manual.runUntilIdle();
    std::vector<UIAutomationEvent::Data> found;
    std::ifstream in(automationPath);
    for (std::string line; std::getline(in, line);) {
      const auto event = UIAutomationEvent::fromJson(nlohmann::json::parse(line));
      if (event && event->kind == kind) {
        found.push_back(event->data.value_or(UIAutomationEvent::Data{}));
      }
    }
    return found;
  }
  static UIAutomationEvent::Data record(const std::string& phase, const std::string& sourceNamespace,
                                        const std::string& result,
                                        const std::optional<std::string>& sourceType = std::nullopt) {
    UIAutomationEvent::Data data{{"phase", phase}, {"namespace", sourceNamespace}, {"result", result}};
    if (sourceType) data.emplace("sourceType", *sourceType);
    return data;
  }

  ::quorvel::testing_support::ScopedEnvironment environment;
  TempDir files;
  ScopedLogLevel logLevel{LogLevel::full};
  std::filesystem::path automationPath = files / "automation.jsonl";
  UIAutomationEventLog automation{
      true, automationPath, db.defaults(), clock,
      std::make_unique<platform::SerialQueue>("qiv.quorvel.ui-automation-recorder", manual)};
  std::set<std::string> failingWatchFolders;
  std::function<void(const std::string& folder)> onClipListing;
  bool makeFeedbinWatchers = true;
  std::optional<std::string> nextFeedbinStartFailure;
  std::vector<std::shared_ptr<FakeFeedbinWatcher>> feedbinWatchers;
  SourceWatcherFactory factory{factoryOptions()};
  std::shared_ptr<SourcesCoordinatorObserver> observer;
  std::vector<std::string> requests;
  bool holdReconciles = false;

 private:
  bool capturing_ = false;
};

}  // namespace quorvel::testing_support
