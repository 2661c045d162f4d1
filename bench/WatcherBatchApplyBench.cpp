// Cost of applying one watcher batch of 20,000 new small Markdown notes of an Obsidian vault to a
// real database (read, hash, one token-guarded write per note), and of the same batch again once
// nothing changed (read, hash, last-indexed stamp). Reported as files per second, the new notes beside
// SQLite's own limit in the same run: every note read and stored with its text indexed, one
// transaction per note (the road's boundaries: one write per event) and one transaction for all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "BenchDatabase.h"
#include "BenchProcess.h"
#include "BenchRawStore.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "sources/SourceChange.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {
namespace {

// Four benchmarks share one set of notes on disk and one database, both kept until the process
// ends. They run in the order they are registered, and that order carries state: the raw runs
// leave their rates in rawRate, the first apply divides its own rate by them and leaves the notes
// stored, and the second apply counts on finding them. Each runs a single iteration, since
// repeating the first apply would meet notes already stored.
constexpr int kFileCount = 20'000;

// A vault of notes beside the benchmarks' database.
class BenchLibrary {
 public:
  // Spreads the notes evenly over 50 folders, 400 in each: note 123 becomes folder23/note123.md.
  BenchLibrary() {
    for (int i = 0; i < kFileCount; ++i) {
      const std::filesystem::path note =
          vault() / ("folder" + std::to_string(i % 50)) / ("note" + std::to_string(i) + ".md");
      std::filesystem::create_directories(note.parent_path());
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before its change is listed.
      std::ofstream(note) << "---\ntitle: Note " << i << "\n---\nA small note number " << i
                          << " with a few words.";
      changes_.push_back(SourceChange{SourceChangeType::added(), note.string(),
                                      platform::Clock::system().wallNow(), std::nullopt});
    }
  }
  std::filesystem::path vault() const { return bench_.root() / "vault"; }
  const std::vector<SourceChange>& changes() const { return changes_; }

  // Applies the whole batch on a pool, as the coordinator's utility task would.
  WatcherFilesystemNormalizedBatchApplyResult applyBatch() {
    // The request points into bench_ for the database and the registry, so bench_ has to outlive
    // the coroutine; waiting for the result below ensures that.
    WatcherFilesystemNormalizedBatchApplyRequest request{&bench_.database(),
                                                         bench_.identity().sourceId,
                                                         bench_.identity().sourceNamespace,
                                                         bench_.identity().type,
                                                         {"md"},
                                                         bench_.token(),
                                                         &bench_.registry(),
                                                         changes_};
    // Captures nothing and takes the request by value, so the coroutine's own frame holds it
    // across suspensions. A stale outcome has to be sorted out before value() is read, and becomes
    // nullopt.
    auto wrapped = [](WatcherFilesystemNormalizedBatchApplyRequest r)
        -> asio::awaitable<std::optional<WatcherFilesystemNormalizedBatchApplyResult>> {
      auto applying = WatcherFilesystemBatchApplier::applyNormalizedBatch(std::move(r));
      auto outcome = co_await std::move(applying);
      if (outcome.isStale()) co_return std::nullopt;
      co_return outcome.value();
    };
    asio::thread_pool pool(2);
    // The calling thread blocks in get() while the pool does the work. An exception from the
    // coroutine is rethrown there, and the pool's destructor then stops and joins its threads.
    auto done = asio::co_spawn(pool, wrapped(std::move(request)), asio::use_future);
    std::optional<WatcherFilesystemNormalizedBatchApplyResult> result = done.get();
    pool.join();
    if (!result) throw std::runtime_error("the batch was stale");
    return *result;
  }

 private:
  bench::BenchDatabase bench_{"obsidian", "vault", "Vault"};
  std::vector<SourceChange> changes_;
};

// Built at the first call. The benchmarks call it ahead of their timed loops, so writing the
// 20,000 files is not measured.
BenchLibrary& library() {
  static BenchLibrary shared;
  return shared;
}

// One slot for each shape, in files per second. Zero means that shape has not been measured in
// this process.
double& rawRate(bench::RawShape shape) {
  static double rates[3] = {0, 0, 0};
  return rates[static_cast<int>(shape)];
}

void runRaw(benchmark::State& state, bench::RawShape shape) {
  BenchLibrary& lib = library();
  double seconds = 0;
  for (auto _ : state) {
    bench::resetPeakResidentSize();
    // The callback reads note n from disk when asked for it, so the texts are not all loaded
    // beforehand. The row is the path, the file name without its extension, and the whole text.
    seconds = bench::rawStore(shape, lib.changes().size(), [&](std::size_t n) {
      const std::filesystem::path note = lib.changes()[n].path;
      std::ifstream in(note, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return bench::RawRow{note.string(), note.stem().string(), std::move(text)};
    });
  }
  // 20,000 files in 4 seconds give 5,000 files per second.
  rawRate(shape) = kFileCount / seconds;
  state.counters["files_per_second"] = rawRate(shape);
  state.counters["peak_rss_MB"] = bench::residentMegabytes("VmHWM:");
}
void BM_RawTransactionPerNote(benchmark::State& state) { runRaw(state, bench::RawShape::transactionPerRow); }
void BM_RawOneTransaction(benchmark::State& state) { runRaw(state, bench::RawShape::oneTransaction); }
BENCHMARK(BM_RawTransactionPerNote)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// After SQLite's sides: every note is new.
void BM_ApplyNewNotes(benchmark::State& state) {
  BenchLibrary& lib = library();
  bench::resetPeakResidentSize();
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand as well, because the ratios below need the rate as a plain number while the
    // function still runs; a kIsRate counter is only divided by the time after it returns.
    const auto start = std::chrono::steady_clock::now();
    const auto result = lib.applyBatch();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    // One enqueue for each note is the sign that all were new. A batch applied earlier to the same
    // library would make this check fail.
    if (result.upsertResult.llmEnqueues.size() != static_cast<std::size_t>(kFileCount)) {
      state.SkipWithError("not every note was stored as new");
    }
  }
  const double rate = kFileCount / seconds;
  state.counters["files_per_second"] = rate;
  state.counters["peak_rss_MB"] = bench::residentMegabytes("VmHWM:");
  // At 2,000 files per second against a raw 5,000 the ratio is 0.4. It stays 0 when the raw
  // benchmark was filtered out, which also avoids dividing by zero.
  const auto ratio = [&](bench::RawShape shape) { return rawRate(shape) > 0 ? rate / rawRate(shape) : 0; };
  state.counters["over_raw_per_note"] = ratio(bench::RawShape::transactionPerRow);
  state.counters["over_raw_one_transaction"] = ratio(bench::RawShape::oneTransaction);
}
// Wall time is what counts here: the work happens on the pool's threads, and the main thread's CPU
// time would leave it out.
BENCHMARK(BM_ApplyNewNotes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batch again: every note's hash matches, so only last_indexed is stamped.
void BM_ApplyUnchangedNotes(benchmark::State& state) {
  // Needs BM_ApplyNewNotes to have run earlier in the same process, as the notes are stored there.
  BenchLibrary& lib = library();
  for (auto _ : state) {
    const auto result = lib.applyBatch();
    benchmark::DoNotOptimize(result);
    // The decision may have no entry at all, so a missing key is treated like a wrong count.
    const auto found = result.upsertResult.materializationDecisionCounts.find("content_unchanged");
    if (found == result.upsertResult.materializationDecisionCounts.end() || found->second != kFileCount) {
      state.SkipWithError("not every note was unchanged");
    }
  }
  // The library divides this total by the elapsed time, which UseRealTime makes wall time.
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFileCount) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyUnchangedNotes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
