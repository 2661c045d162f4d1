// Cost of preparing an index session of a folder source of 20,000 small text files (0.5 to 4 KB in
// 200 folders) on a real database file, with the coordinator in manual mode and a pipeline that
// does nothing: the first session stores every file; the next one, with nothing changed, finds
// every file known but not yet stamped by the pipeline and stores each again (its last indexing
// renewed, nothing reset); the last, once the pipeline's stamp is there, skips every file. Each with
// the scan setting off and on. Reported as files per second with the peak resident size of each
// run. The corpus and the database are made outside the timing, in temporary folders removed at
// exit; the log is silent during the runs, since one line per file would time standard output.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "BenchCoordinator.h"
#include "BenchProcess.h"
#include "TextFolderCorpus.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/SourcesDatabase.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/indexing/IndexSession.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using bench::TextFolderCorpus;

// The peak resident size is measured per run: the kernel's high-water mark is set back to the
// current size before it.

// One source, one database, one coordinator, for one value of the scan setting.
class IndexSessionBench {
 public:
  struct Run {
    IndexSessionPreparationResult::Kind kind = IndexSessionPreparationResult::Kind::noWork;
    std::int64_t listed = 0;
  };

  explicit IndexSessionBench(bool detached)
      : world_([detached](SourcesCoordinator::Options& options) {
          options.defaults->setBool(PerformanceFeatureFlags::kIndexScanDetachedKey, detached);
        }) {
    corpusBytes_ = TextFolderCorpus::write(sourceFolder());
  }

  fs::path sourceFolder() const { return world_.sourceFolder(); }
  std::int64_t corpusBytes() const { return corpusBytes_; }

  // One preparation awaited from the main queue, which this thread runs meanwhile.
  Run prepare() {
    Run run;
    world_.awaitOnMain([this, &run]() -> asio::awaitable<void> {
      auto preparing = world_.coordinator().prepareIndexSession(sourceFolder().string());
      const IndexSessionPreparationResult result = co_await std::move(preparing);
      run.kind = result.kind;
      if (result.session) run.listed = result.session->total();
    });
    return run;
  }

  // What the pipeline's embedding stage leaves on every item it finished.
  void stampAsProcessed() {
    SourcesDatabase& database = world_.database().database();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    database.dbQueue().sync([&] {
      database.executeSQLThrowing("UPDATE items SET last_indexed = " + std::to_string(now), "bench.stamp");
    });
  }

 private:
  bench::BenchCoordinator world_;
  std::int64_t corpusBytes_ = 0;
};

std::unique_ptr<IndexSessionBench>& currentBench() {
  static std::unique_ptr<IndexSessionBench> current;
  return current;
}

// The bench of the setting asked for; the other one goes first, so that one run's memory is not
// counted in the next.
IndexSessionBench& benchFor(bool detached) {
  static bench::ScopedBenchHome environment;
  static bool currentDetached = false;
  std::unique_ptr<IndexSessionBench>& current = currentBench();
  if (!current || currentDetached != detached) {
    current.reset();
    current = std::make_unique<IndexSessionBench>(detached);
    currentDetached = detached;
  }
  return *current;
}

// While the queues it works on are still there: at exit the shared thread pool may be gone first.
void releaseBench() { currentBench().reset(); }

enum class Step { newFolder, unchangedBeforePipeline, unchangedAfterPipeline };

void runStep(benchmark::State& state, bool detached, Step step) {
  IndexSessionBench& bench = benchFor(detached);
  if (step == Step::unchangedAfterPipeline) bench.stampAsProcessed();
  const std::int64_t expectedListed = step == Step::newFolder ? TextFolderCorpus::kFileCount : 0;
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    // What earlier runs freed goes back to the system, so that the baseline is this run's own.
    malloc_trim(0);
    bench::resetPeakResidentSize();
    before = bench::residentMegabytes("VmRSS:");
    const IndexSessionBench::Run run = bench.prepare();
    peak = bench::residentMegabytes("VmHWM:");
    if (run.kind != IndexSessionPreparationResult::Kind::prepared)
      state.SkipWithError("the session was not prepared");
    if (run.listed != expectedListed) state.SkipWithError("the session listed an unexpected number of files");
  }
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(TextFolderCorpus::kFileCount) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = peak;
  state.counters["corpus_MB"] = static_cast<double>(bench.corpusBytes()) / (1024.0 * 1024.0);
}

void BM_InlineNewFolder(benchmark::State& state) { runStep(state, false, Step::newFolder); }
void BM_InlineUnchangedBeforePipeline(benchmark::State& state) {
  runStep(state, false, Step::unchangedBeforePipeline);
}
void BM_InlineUnchangedAfterPipeline(benchmark::State& state) {
  runStep(state, false, Step::unchangedAfterPipeline);
}
void BM_DetachedNewFolder(benchmark::State& state) { runStep(state, true, Step::newFolder); }
void BM_DetachedUnchangedBeforePipeline(benchmark::State& state) {
  runStep(state, true, Step::unchangedBeforePipeline);
}
void BM_DetachedUnchangedAfterPipeline(benchmark::State& state) {
  runStep(state, true, Step::unchangedAfterPipeline);
  releaseBench();
}

// In this order: each setting's runs share its database.
BENCHMARK(BM_InlineNewFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InlineUnchangedBeforePipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InlineUnchangedAfterPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetachedNewFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetachedUnchangedBeforePipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetachedUnchangedAfterPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
