// Cost of a start-up catch-up of a folder source of 20,000 small text files (0.5 to 4 KB in 200
// folders) that an index session stored once and that has not changed since: the reconcile run's
// admission, its two-pass walk, the identity repair, the reads of the rows, the built-in comparison
// and the zero-change completion, on a real database file with the coordinator in manual mode and
// a pipeline that does nothing. Reported as wall time per phase (from the run's signpost intervals)
// and in total, with the peak resident size of the run. The corpus, the database and the first
// index session are made outside the timing, in temporary folders removed at exit; the log is
// silent during the run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BenchCoordinator.h"
#include "BenchProcess.h"
#include "TextFolderCorpus.h"
#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/Signpost.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/indexing/IndexSession.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using bench::TextFolderCorpus;

struct LastProgress : SourcesCoordinatorObserver {
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&, bool) override {}
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) override {}
  void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) override {
    detail = update.detail.value_or("");
  }
  std::string detail;
};

class ReconcileBench {
 public:
  ReconcileBench()
      : world_([this](SourcesCoordinator::Options& options) { options.reconcileSignpostLog = &signposts_; }) {
    TextFolderCorpus::write(sourceFolder());
    world_.onMain([this] {
      world_.coordinator().addObserver(progress_);
      world_.coordinator().setActiveSourceNamespaces({sourceFolder().string()});
    });
    world_.awaitOnMain([this]() -> asio::awaitable<void> {
      auto preparing = world_.coordinator().prepareIndexSession(sourceFolder().string());
      (void)co_await std::move(preparing);
    });
  }

  fs::path sourceFolder() const { return world_.sourceFolder(); }
  const std::string& lastDetail() const { return progress_->detail; }

  // One catch-up run; the seconds of each phase.
  std::map<std::string, double> catchUp() {
    sink_.clear();
    world_.awaitOnMain([this]() -> asio::awaitable<void> {
      auto requesting = world_.coordinator().requestFilesystemReconcile(
          sourceFolder().string(), "startup catch-up", false, true,
          FilesystemIdentityRepairMode::dryRunEscalateOnHighChurn);
      const platform::TaskHandle run = co_await std::move(requesting);
      co_await run.completion();
    });
    std::map<std::string, std::chrono::steady_clock::time_point> begins;
    std::map<std::string, double> seconds;
    for (const platform::SignpostRecord& record : sink_.records()) {
      if (record.type == platform::SignpostType::begin) begins[record.name] = record.time;
      if (record.type == platform::SignpostType::end && begins.contains(record.name)) {
        seconds[record.name] = std::chrono::duration<double>(record.time - begins[record.name]).count();
        begins[record.name + ".end"] = record.time;
      }
    }
    // What lies between the walk and the comparison: the reachability check, the repair and the reads.
    if (begins.contains("ReconcileScan.end") && begins.contains("ReconcilePlan"))
      seconds["RepairAndReads"] =
          std::chrono::duration<double>(begins["ReconcilePlan"] - begins["ReconcileScan.end"]).count();
    if (begins.contains("ReconcilePlan.end") && begins.contains("ReconcileSource.end"))
      seconds["Completion"] =
          std::chrono::duration<double>(begins["ReconcileSource.end"] - begins["ReconcilePlan.end"]).count();
    return seconds;
  }

 private:
  // Before the coordinator, which keeps a pointer to the log.
  platform::SignpostSink sink_;
  platform::SignpostLog signposts_{"bench", "reconcile", true, sink_, platform::Clock::system()};
  std::shared_ptr<LastProgress> progress_ = std::make_shared<LastProgress>();
  bench::BenchCoordinator world_;
};

void BM_CatchUpUnchangedFolder(benchmark::State& state) {
  static bench::ScopedBenchHome environment;
  auto bench = std::make_unique<ReconcileBench>();
  std::map<std::string, double> phases;
  double peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    bench::resetPeakResidentSize();
    phases = bench->catchUp();
    peak = bench::residentMegabytes("VmHWM:");
    if (bench->lastDetail() != "No changes detected") state.SkipWithError("the run did not end unchanged");
  }
  for (const auto& [name, seconds] : phases) state.counters[name + "_ms"] = seconds * 1000.0;
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(TextFolderCorpus::kFileCount) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak;
  // While the queues it works on are still there.
  bench.reset();
}

BENCHMARK(BM_CatchUpUnchangedFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
