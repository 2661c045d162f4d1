// The processing pipeline's choice of work over 100,000 items of a real database file in mixed
// states: all four ready states (and finished items), 1,000 namespaces, a quarter of the items with
// a retry deadline ahead, embeddings given up for good, a held source owning most of the newest
// items, 200 forced items at the head of the front queue and 500 boosted paths.
// NextOnlineCandidate: one pick from a list of 4,000 headers (the widest read), with the items
// picked before it in the pass excluded. OnlineDispatchPicks: a pass of 2,000 picks (the largest
// online limit) over that list. NextCandidate: the local lane's next candidate, page and facts read
// from the file. OnlineDispatchPass: one pass of the online lane with the real health monitor,
// concurrency controller (limit 64) and hold registry: gates, header reads widened by the held
// source, the front-queue top-up and 64 dispatch attempts with their limit checks and admissions;
// the tasks themselves are not run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "BenchDatabase.h"
#include "ai/AISubprocess.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/LocalAIStartupGate.h"
#include "ai/RuntimeGovernor.h"
#include "ai/online/OnlineAdaptiveConcurrencyController.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineLaneSteps.h"
#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/PipelineOnlineSelectionSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelineSelectionSteps.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "support/ScriptedPipelineStageWork.h"

namespace quorvel {
namespace {

using Orchestrator = StrictPipelineOrchestrator;
using OnlineSelection = Orchestrator::OnlineSelectionSteps;
using Selection = Orchestrator::SelectionSteps;
using Date = std::chrono::system_clock::time_point;

constexpr int kItemCount = 100'000;
constexpr int kRowsPerInsert = 1000;
constexpr int kNamespaces = 1000;
// The newest items of which the held source owns 90 in 100.
constexpr int kNewestHeldRange = 10'000;
constexpr std::int64_t kHeldSourceId = 900;
constexpr std::int64_t kWidestHeaderList = 4000;
constexpr int kPassPicks = 2000;
constexpr int kForcedItems = 200;
constexpr int kBoostedPaths = 500;
constexpr std::int64_t kOnlineLimit = 64;
constexpr LaneLimits kOpenLanes{8, 2000, 1};

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> operation, std::optional<T>* result) {
  *result = co_await std::move(operation);
}

// The orchestrator and every service it asks, all on one io_context that the benchmark's thread runs
// for each operation; the database on its own queues.
class SelectionBenchWorld {
 public:
  SelectionBenchWorld()
      : database_("folder", "notes", "Notes"),
        main_(context_.get_executor(), [this] { context_.stop(); }),
        events_(false, std::nullopt, defaults_, platform::Clock::system(),
                std::make_unique<platform::SerialQueue>("bench.events", context_.get_executor())),
        localHealth_(localHealthOptions()),
        governor_(governorOptions()),
        subprocess_(subprocessOptions()),
        holds_(context_.get_executor()),
        meter_(meterOptions()),
        health_(healthOptions()),
        controller_(controllerOptions()) {
    defaults_.setInteger(std::string(OnlineAdaptiveConcurrencyController::onlineConcurrencyDefaultsKey),
                         kOnlineLimit);
    fillLibrary();
    work_.startsOnlineStageTasks = true;
    Orchestrator::Options options;
    options.mainQueue = &main_;
    options.notificationCenter = &center_;
    options.defaults = &defaults_;
    options.automationLog = &events_;
    options.healthMonitor = &localHealth_;
    options.subprocess = &subprocess_;
    options.costWarningMeter = &meter_;
    options.openRouterHealthMonitor = &health_;
    options.concurrencyController = &controller_;
    options.costWarningHolds = &holds_;
    options.loadAPIKey = [] { return std::optional<std::string>("sk-or-bench"); };
    options.queueExecutor = context_.get_executor();
    orchestrator_ = Orchestrator::create(Orchestrator::StartupMode::manual, database_.database(), gate_,
                                         database_.registry(), work_, std::move(options));
    run(holds_.applyHold(kHeldSourceId));
    state().cachedLimits = kOpenLanes;
    state().startupTimelineReady = true;

    // The widest header list a pass works on, as the reads give it; some of them came in through
    // the front queue with their embeddings given up for good.
    headers_ =
        run(OnlineSelection::onlineCandidateHeadersForDispatch(*orchestrator_, kWidestHeaderList, 0, {}));
    int pending = 0;
    for (PipelineCandidateHeader& header : headers_) {
      if (header.state == PipelineProcessingState::pending && ++pending % 40 == 0)
        header.embeddingRetryNotBefore = EmbeddingTerminalFailure::kRetryNotBeforeSeconds;
    }
    // Summary-ready items of the middle of the library, none of them among the headers read.
    for (int i = 0; i < kForcedItems; ++i) forcedIds_.push_back(40'002 + 10 * i);
  }

  ~SelectionBenchWorld() {
    orchestrator_.reset();
    context_.restart();
    context_.poll();
  }

  // Runs the operation on the orchestrator's queue to its end.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> result;
    platform::coSpawn(orchestrator_ ? orchestrator_->queue().executor() : context_.get_executor(),
                      storeResult(std::move(operation), &result));
    context_.restart();
    context_.run();
    return std::move(*result);
  }
  void run(asio::awaitable<void> operation) {
    platform::coSpawn(context_.get_executor(), std::move(operation));
    context_.restart();
    context_.run();
  }

  // The work requests and round-robin memory a pass starts from: forced items queued first, boosted
  // paths, no namespace served yet.
  void resetRequests() {
    PipelineOrchestratorState& s = state();
    const Date now = std::chrono::system_clock::now();
    s.forcedLLM.clear();
    s.frontLLMQueue = forcedIds_;
    for (const std::int64_t id : forcedIds_) s.forcedLLM[id] = now + std::chrono::hours(1);
    s.boostedPaths.clear();
    for (int i = 0; i < kBoostedPaths; ++i) {
      const int id = 1 + i * (kItemCount / kBoostedPaths);
      s.boostedPaths[filepath(id)] = now + std::chrono::hours(1);
    }
    s.lastProcessedNamespace.clear();
    work_.calls.clear();
    work_.onlineStarts.clear();
  }

  Orchestrator& orchestrator() { return *orchestrator_; }
  PipelineOrchestratorState& state() { return orchestrator_->state(); }
  const std::vector<PipelineCandidateHeader>& headers() const { return headers_; }
  testing_support::ScriptedPipelineStageWork& work() { return work_; }

 private:
  static std::string filepath(int id) {
    return "/bench/ns-" + std::to_string(id % kNamespaces) + "/item-" + std::to_string(id) + ".md";
  }

  void exec(const std::string& sql) {
    SourcesDatabase& db = database_.database();
    db.dbQueue().sync([&] { db.executeSQLThrowing(sql, "bench.selection"); });
  }

  // Ids count up with the modification time. Of every 10 items, 2 are pending, 2 ready for each
  // later stage and 2 complete; every fourth one has the deadline of its stage an hour ahead and
  // every 50th pending one gave up its embeddings for good.
  void fillLibrary() {
    exec("INSERT INTO sources(id, type, namespace, set_id, display_name, is_active) VALUES (" +
         std::to_string(kHeldSourceId) + ", 'folder', '" + (database_.root() / "held").string() +
         "', 'bench', 'Held', 1);");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string later = std::to_string(now + 3600);
    const std::string terminal = std::to_string(EmbeddingTerminalFailure::kRetryNotBeforeSeconds);
    exec("BEGIN;");
    for (int first = 1; first <= kItemCount; first += kRowsPerInsert) {
      std::string sql =
          "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
          "metadata_json, processing_state, embedding_retry_not_before, summary_retry_not_before, "
          "title_retry_not_before, tags_retry_not_before) VALUES ";
      for (int id = first; id < first + kRowsPerInsert; ++id) {
        const int state = (id % 10) / 2 * 2;  // 0, 2, 4, 6, 8
        const bool held = id > kItemCount - kNewestHeldRange && id % 100 < 90;
        const std::string source = std::to_string(held ? kHeldSourceId : database_.identity().sourceId);
        std::string deadlines[4] = {"NULL", "NULL", "NULL", "NULL"};
        if (state < 8 && id % 4 == 1) deadlines[state / 2] = later;
        if (state == 0 && id % 50 == 0) deadlines[0] = terminal;
        const std::string ns = std::to_string(id % kNamespaces);
        const std::string metadata =
            R"({"namespace":"ns-)" + ns + R"(","filepath":")" + filepath(id) + R"("})";
        sql += (id > first ? ", (" : "(") + std::to_string(id) + ", " + source +
               ", 'bench:" + std::to_string(id) + "', 'item-" + std::to_string(id) + ".md', 'Item " +
               std::to_string(id) + "', 'Text of item " + std::to_string(id) + "', " +
               std::to_string(1'600'000'000.0 + id * 60.0) + ", 4, '" + metadata + "', " +
               std::to_string(state);
        for (const std::string& deadline : deadlines) sql += ", " + deadline;
        sql += ")";
      }
      exec(sql + ";");
    }
    exec("COMMIT;");
  }

  LocalAIHealthMonitor::Options localHealthOptions() {
    LocalAIHealthMonitor::Options options;
    options.mainQueue = &main_;
    options.notificationCenter = &center_;
    options.queueExecutor = context_.get_executor();
    return options;
  }
  RuntimeGovernor::Options governorOptions() {
    RuntimeGovernor::Options options;
    options.mainQueue = &main_;
    options.notificationCenter = &center_;
    options.defaults = &defaults_;
    options.detachedExecutor = context_.get_executor();
    options.kick = [] {};
    options.kill = [](AISubprocess::KillReason) -> asio::awaitable<void> { co_return; };
    return options;
  }
  AISubprocess::Options subprocessOptions() {
    AISubprocess::Options options;
    options.startupGate = &gate_;
    options.mainQueue = &main_;
    options.governor = &governor_;
    options.healthMonitor = &localHealth_;
    options.defaults = &defaults_;
    options.queueExecutor = context_.get_executor();
    return options;
  }
  OnlineSourceCostWarningMeter::Options meterOptions() {
    OnlineSourceCostWarningMeter::Options options;
    options.defaults = &defaults_;
    options.mainQueue = &main_;
    options.holdRegistry = &holds_;
    options.enqueueWarning = [](OnlineSourceCostWarningPending) -> asio::awaitable<void> { co_return; };
    options.queueExecutor = context_.get_executor();
    return options;
  }
  OpenRouterHealthMonitor::Options healthOptions() {
    OpenRouterHealthMonitor::Options options;
    options.mainQueue = &main_;
    options.notificationCenter = &center_;
    options.queueExecutor = context_.get_executor();
    return options;
  }
  OnlineAdaptiveConcurrencyController::Options controllerOptions() {
    OnlineAdaptiveConcurrencyController::Options options;
    options.defaults = &defaults_;
    options.healthMonitor = &health_;
    options.notificationCenter = &center_;
    options.mainQueue = &main_;
    options.automationLog = &events_;
    options.loadAPIKey = [] { return std::optional<std::string>("sk-or-bench"); };
    options.queueExecutor = context_.get_executor();
    return options;
  }

  bench::BenchDatabase database_;
  platform::UserDefaults defaults_{database_.root() / "pipeline-settings.json"};
  asio::io_context context_;
  platform::MainQueue main_;
  platform::NotificationCenter center_;
  UIAutomationEventLog events_;
  LocalAIStartupGateStore gate_;
  LocalAIHealthMonitor localHealth_;
  RuntimeGovernor governor_;
  AISubprocess subprocess_;
  OnlineSourceCostWarningHoldRegistry holds_;
  OnlineSourceCostWarningMeter meter_;
  OpenRouterHealthMonitor health_;
  OnlineAdaptiveConcurrencyController controller_;
  testing_support::ScriptedPipelineStageWork work_;
  std::shared_ptr<Orchestrator> orchestrator_;
  std::vector<PipelineCandidateHeader> headers_;
  std::vector<std::int64_t> forcedIds_;
};

SelectionBenchWorld& world() {
  static SelectionBenchWorld instance;
  return instance;
}

void NextOnlineCandidate(benchmark::State& state) {
  SelectionBenchWorld& w = world();
  const std::set<std::int64_t> held = {kHeldSourceId};
  std::set<std::int64_t> excluded;
  std::optional<double> deferral;
  w.resetRequests();
  int picked = 0;
  for (auto _ : state) {
    const std::optional<OnlineSelection::Pick> pick =
        OnlineSelection::nextOnlineCandidate(w.orchestrator(), w.headers(), std::chrono::system_clock::now(),
                                             kOpenLanes, deferral, excluded, held);
    if (pick) excluded.insert(*pick->first.item.id);
    // A new pass after as many picks as the largest limit gives.
    if (++picked == kPassPicks || !pick) {
      state.PauseTiming();
      excluded.clear();
      deferral.reset();
      w.resetRequests();
      picked = 0;
      state.ResumeTiming();
    }
  }
  state.counters["headers"] = static_cast<double>(w.headers().size());
}
BENCHMARK(NextOnlineCandidate)->Unit(benchmark::kMicrosecond);

void OnlineDispatchPicks(benchmark::State& state) {
  SelectionBenchWorld& w = world();
  const std::set<std::int64_t> held = {kHeldSourceId};
  std::size_t picks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.resetRequests();
    std::set<std::int64_t> excluded;
    std::optional<double> deferral;
    state.ResumeTiming();
    const Date now = std::chrono::system_clock::now();
    picks = 0;
    for (int slot = 0; slot < kPassPicks; ++slot) {
      const std::optional<OnlineSelection::Pick> pick = OnlineSelection::nextOnlineCandidate(
          w.orchestrator(), w.headers(), now, kOpenLanes, deferral, excluded, held);
      if (!pick) break;
      excluded.insert(*pick->first.item.id);
      ++picks;
    }
  }
  state.counters["picks"] = static_cast<double>(picks);
}
BENCHMARK(OnlineDispatchPicks)->Unit(benchmark::kMillisecond);

void NextCandidate(benchmark::State& state) {
  SelectionBenchWorld& w = world();
  w.resetRequests();
  for (auto _ : state) {
    std::optional<double> deferral;
    auto picking = Selection::nextCandidate(w.orchestrator(), std::chrono::system_clock::now(), kOpenLanes,
                                            deferral, {});
    benchmark::DoNotOptimize(w.run(std::move(picking)));
  }
}
BENCHMARK(NextCandidate)->Unit(benchmark::kMillisecond)->UseRealTime();

void OnlineDispatchPass(benchmark::State& state) {
  SelectionBenchWorld& w = world();
  std::int64_t reads = 0;
  std::size_t starts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.resetRequests();
    const std::int64_t readsBefore = w.state().onlineCandidateHeaderReadCountForTesting;
    state.ResumeTiming();
    const ProcessingLoopRun run{w.state().processingGeneration,
                                std::make_shared<const std::atomic<bool>>(false)};
    auto passing = Orchestrator::LaneSteps::laneStep(w.orchestrator(), run, std::chrono::system_clock::now(),
                                                     kOpenLanes);
    benchmark::DoNotOptimize(w.run(std::move(passing)));
    reads = w.state().onlineCandidateHeaderReadCountForTesting - readsBefore;
    starts = w.work().onlineStarts.size();
  }
  state.counters["headerReads"] = static_cast<double>(reads);
  state.counters["starts"] = static_cast<double>(starts);
}
BENCHMARK(OnlineDispatchPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
