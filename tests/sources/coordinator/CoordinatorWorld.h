// The fixture the source coordinator's test files share: a real database file, a manual executor
// and clock, and recording collaborators.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ai/online/CostWarningMetering.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/PathMonitor.h"
#include "platform/SystemPowerEvents.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/coordinator/CostWarningPresenting.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/watchers/SourceWatcherFactory.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {

// Keeps the start-up progress updates an observer receives, in order.
struct StartupProgressRecorder : SourcesCoordinatorObserver {
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) override {}
  void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) override {
    updates.push_back(update);
  }
  std::vector<StartupProgressUpdate> updates;
};

// One manual executor runs the main queue, the database's queues, the clock and the queues of the
// watchers the coordinator starts; the coordinator's collaborators record what reaches them.
class CoordinatorWorld : public ::testing::Test, protected ManualSetQueues {
 protected:
  using Mode = SourcesCoordinator::StartupMode;

  CoordinatorWorld() : db(databaseOptions()), registry(clock) {}
  // A watcher's scan on a real queue may still be on its way back to the main queue: let it land
  // before the executor it resumes on is gone.
  ~CoordinatorWorld() override {
    releaseCoordinator();
    driveUntil(manual, [] { return false; }, std::chrono::milliseconds(50));
  }

  // The start-up title task holds the coordinator through its 0.8 s pause: the clock moves past it,
  // so that the coordinator (and every watcher it runs) is gone on return.
  void releaseCoordinator() {
    onMain([&] { coordinator.reset(); });
    clock.advance(std::chrono::seconds(1));
  }

  SourcesCoordinator::Options options() {
    SourcesCoordinator::Options o;
    o.defaults = &db.defaults();
    o.notificationCenter = &center;
    o.mainQueue = &main;
    o.clock = &clock;
    o.powerEvents = &power;
    o.launchArguments = LaunchArguments(arguments);
    o.environmentVariable = [this](std::string_view) { return skipVariable; };
    o.registerWithSetDeletion = [this](std::weak_ptr<SourcesCoordinator> weak) {
      events.push_back("setDeletion");
      registeredWeakly = !weak.expired();
    };
    o.costWarningPresenter = &presenter;
    o.attachToOrchestrator = [this](std::weak_ptr<SourcesCoordinator>) { events.push_back("orchestrator"); };
    o.onTitleQueueIdle = [this] { events.push_back("titleQueueIdle"); };
    o.makePathMonitor = [this] {
      events.push_back("pathMonitor");
      auto monitor = std::make_unique<platform::ManualPathMonitor>();
      pathMonitor = monitor.get();
      return monitor;
    };
    o.pathMonitorExecutor = manual.executor();
    if (batchExecutor) o.batchExecutor = batchExecutor;
    o.watcherFactory = watcherFactory;
    o.utilityExecutor = utilityExecutor;
    o.automationLog = automationLog;
    o.setSwitchAwaiter = &awaiter;
    o.pipeline = &pipeline;
    // The shared Set manager is never asked: its bootstrap stands here.
    o.bootstrapSets = [this]() -> asio::awaitable<void> {
      events.push_back("bootstrap");
      co_return;
    };
    o.startupTrace = [this](SourcesCoordinator::TraceMark mark, std::string_view name,
                            std::optional<std::string_view> detail) {
      std::string line = mark == SourcesCoordinator::TraceMark::event   ? "event "
                         : mark == SourcesCoordinator::TraceMark::begin ? "begin "
                                                                         : "end ";
      line += name;
      if (detail) line += " | " + std::string(*detail);
      traceMarks.push_back(std::move(line));
    };
    auto& h = o.hooks;
    h.startAutoTitlesSweepIfNeeded = [this](SourcesCoordinator&, const std::string& ns) {
      sweeps.push_back(ns);
    };
    o.aiServices = &ai;
    o.costWarningMeter = &meter;
    return o;
  }

  // Watchers on the world's queues: a Browser Clips pass lists its queue folder when the executor
  // runs, instead of on a pool thread that hands the listing back to the main queue at a moment of
  // its own, which can hold up a job the test is running the executor for.
  SourceWatcherFactory::Options watcherFactoryOptions() {
    SourceWatcherFactory::Options o;
    o.watcher = manualWatcherOptions(center, main, clock, manual);
    return o;
  }

  // Runs the queues until `finished`, while work on real threads (the batch applier's) goes on, for
  // at most a minute; a step that never finishes still refers to the caller's frame, so it aborts.
  void runUntilFinished(const bool& finished, std::string_view what) {
    runUntilFinished([&finished] { return finished; }, what);
  }
  void runUntilFinished(const std::function<bool()>& isFinished, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool finished = false;
    while (true) {
      manual.runUntilIdle();
      finished = isFinished();
      if (finished || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!finished) {
      ADD_FAILURE() << what << " did not finish";
      std::abort();
    }
    manual.runUntilIdle();
  }

  // How a step started by startOnMain ended; it must outlive the step's task.
  template <class T>
  struct StepOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    // Its value, or its error rethrown.
    T take() {
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
  };
  // Starts a task on the main queue that awaits the step; nothing runs before the queues do.
  template <class T>
  void startOnMain(asio::awaitable<T> step, StepOutcome<T>& outcome) {
    platform::coSpawn(main.executor(),
                      [](asio::awaitable<T> inner, StepOutcome<T>& into) -> asio::awaitable<void> {
                        try {
                          into.value.emplace(co_await std::move(inner));
                        } catch (...) {
                          into.error = std::current_exception();
                        }
                        into.finished = true;
                      }(std::move(step), outcome));
  }

  template <class F>
  void onMain(F&& fn) {
    bool done = false;
    main.post([&done, job = std::forward<F>(fn)]() mutable {
      job();
      done = true;
    });
    testing_support::runUntilItsJobRan(manual, done);
    manual.runUntilIdle();
  }

  void make(Mode mode) {
    onMain([&] { coordinator = SourcesCoordinator::create(mode, db.db(), registry, options()); });
  }

  void post(std::string_view name, std::any payload = {}) {
    onMain([&] { center.post(name, std::move(payload)); });
  }


  SourceIdentity addSource(const std::string& ns, const std::string& setId, bool active,
                           const std::string& displayName = "Source") {
    SourceRegistrationRequest request;
    request.type = "folder";
    request.sourceNamespace = ns;
    request.setId = setId;
    request.displayName = displayName;
    request.isActive = active;
    db.onWriteQueue([&] { (void)db->sources().registerSource(request); });
    return *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); });
  }

  // Records what the coordinator asks of the pipeline, in order. An enqueue can be held on the
  // manual clock for an hour, so that a test sees whether anybody waits for it.
  struct RecordingPipeline : ProcessingPipelineControl {
    explicit RecordingPipeline(platform::ManualClock& clock) : clock(clock) {}
    void kick() override { calls.push_back("kick"); }
    asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front) override {
      std::string call = "enqueue";
      for (const std::int64_t id : noteIds) call += " " + std::to_string(id);
      call += force ? " force" : " -";
      call += front ? " front" : " -";
      calls.push_back(call);
      if (holdEnqueues) {
        co_await clock.sleep(std::chrono::hours(1));
        calls.push_back("released");
      }
    }
    asio::awaitable<void> onSetChanged(std::string newSetId, std::optional<std::string> outgoingSetId) override {
      calls.push_back("onSetChanged " + newSetId + " " + outgoingSetId.value_or("<none>"));
      co_return;
    }
    asio::awaitable<bool> hasPendingLLM() override {
      calls.push_back("hasPendingLLM");
      co_return pendingLLM;
    }
    asio::awaitable<void> promoteVisible(std::vector<std::string> paths) override {
      std::string call = "promoteVisible";
      for (const std::string& path : paths) call += " " + path;
      calls.push_back(call);
      co_return;
    }
    asio::awaitable<void> cancelSource(std::int64_t sourceId, std::optional<std::uint64_t> generation) override {
      calls.push_back("cancelSource " + std::to_string(sourceId) + " " +
                      (generation ? std::to_string(*generation) : std::string("<none>")));
      co_return;
    }
    platform::ManualClock& clock;
    std::vector<std::string> calls;
    bool holdEnqueues = false;
    bool pendingLLM = false;
  };

  // The AI runtime as the reactions see it: installed models and the answers are set by the test;
  // what reaches it is recorded in order.
  struct RecordingAIServices : CoordinatorAIServices {
    std::vector<std::string> availableChatModelIds() override { return installedModels; }
    asio::awaitable<std::optional<std::string>> availableTitleModel() override {
      calls.push_back("availableTitleModel");
      co_return titleModel;
    }
    bool isSummariesRemote() override { return summariesRemote; }
    void updateVisibleItems(std::set<std::string> paths) override {
      std::string call = "updateVisibleItems";
      for (const std::string& path : paths) call += " " + path;
      calls.push_back(call);
      CoordinatorAIServices::updateVisibleItems(std::move(paths));
    }
    asio::awaitable<void> ensureBackgroundProgress(bool) override {
      calls.push_back("ensureBackgroundProgress");
      co_return;
    }
    void onIndexingEnded() override { calls.push_back("onIndexingEnded"); }
    asio::awaitable<void> runPostSourceThresholdWarning(std::int64_t count, std::int64_t threshold) override {
      calls.push_back("thresholdWarning " + std::to_string(count) + " " + std::to_string(threshold));
      co_return;
    }
    std::vector<std::string> installedModels;
    std::optional<std::string> titleModel;
    bool summariesRemote = false;
    std::vector<std::string> calls;
  };

  struct RecordingMeter : CostWarningMetering {
    asio::awaitable<void> replayPendingWarnings() override {
      ++replays;
      co_return;
    }
    asio::awaitable<void> continueProcessing(std::int64_t sourceId) override {
      calls.push_back("continue " + std::to_string(sourceId));
      co_return;
    }
    asio::awaitable<void> abortProcessing(std::int64_t sourceId) override {
      calls.push_back("abort " + std::to_string(sourceId));
      co_return;
    }
    asio::awaitable<void> clearSource(std::int64_t sourceId) override {
      calls.push_back("clear " + std::to_string(sourceId));
      co_return;
    }
    int replays = 0;
    std::vector<std::string> calls;
  };

  // Records the installation in the same list as the other registrations.
  struct RecordingPresenter : CostWarningPresenting {
    explicit RecordingPresenter(std::vector<std::string>& events) : events(events) {}
    void configure(ActionHandler actionHandler) override {
      events.push_back("costWarning");
      handler = std::move(actionHandler);
    }
    std::vector<std::string>& events;
    ActionHandler handler;
  };

  TestDatabase db;
  SourceLifecycleRegistry registry;
  SetSwitchAwaiter awaiter{main, center, clock};
  RecordingPipeline pipeline{clock};
  platform::SystemPowerEvents power;
  std::vector<std::string> arguments;
  std::optional<std::string> skipVariable;
  std::vector<std::string> events;
  RecordingAIServices ai;
  RecordingMeter meter;
  std::vector<std::string> sweeps;
  std::vector<std::string> traceMarks;
  bool registeredWeakly = false;
  RecordingPresenter presenter{events};
  platform::ManualPathMonitor* pathMonitor = nullptr;
  asio::any_io_executor batchExecutor;
  SourceWatcherFactory queuedWatchers{watcherFactoryOptions()};
  SourceWatcherFactory* watcherFactory = &queuedWatchers;
  asio::any_io_executor utilityExecutor;
  UIAutomationEventLog* automationLog = nullptr;
  std::shared_ptr<SourcesCoordinator> coordinator;
};

}  // namespace quorvel::testing_support
