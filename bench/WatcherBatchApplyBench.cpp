// Cost of applying one watcher batch of 20,000 new small Markdown notes of an Obsidian vault to a
// real database (read, hash, one token-guarded write per note), and of the same batch again once
// nothing changed (read, hash, last-indexed stamp). Reported as files per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

constexpr int kFileCount = 20'000;

// A vault of notes beside the benchmarks' database.
class BenchLibrary {
 public:
  BenchLibrary() {
    for (int i = 0; i < kFileCount; ++i) {
      const std::filesystem::path note =
          vault() / ("folder" + std::to_string(i % 50)) / ("note" + std::to_string(i) + ".md");
      std::filesystem::create_directories(note.parent_path());
      std::ofstream(note) << "---\ntitle: Note " << i << "\n---\nA small note number " << i
                          << " with a few words.";
      changes_.push_back(SourceChange{SourceChangeType::added(), note.string(),
                                      platform::Clock::system().wallNow(), std::nullopt});
    }
  }
  std::filesystem::path vault() const { return bench_.root() / "vault"; }

  // Applies the whole batch on a pool, as the coordinator's utility task would.
  WatcherFilesystemNormalizedBatchApplyResult applyBatch() {
    WatcherFilesystemNormalizedBatchApplyRequest request{&bench_.database(),
                                                         bench_.identity().sourceId,
                                                         bench_.identity().sourceNamespace,
                                                         bench_.identity().type,
                                                         {"md"},
                                                         bench_.token(),
                                                         &bench_.registry(),
                                                         changes_};
    auto wrapped = [](WatcherFilesystemNormalizedBatchApplyRequest r)
        -> asio::awaitable<std::optional<WatcherFilesystemNormalizedBatchApplyResult>> {
      auto applying = WatcherFilesystemBatchApplier::applyNormalizedBatch(std::move(r));
      auto outcome = co_await std::move(applying);
      if (outcome.isStale()) co_return std::nullopt;
      co_return outcome.value();
    };
    asio::thread_pool pool(2);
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

BenchLibrary& library() {
  static BenchLibrary shared;
  return shared;
}

// Runs first: every note is new.
void BM_ApplyNewNotes(benchmark::State& state) {
  BenchLibrary& lib = library();
  for (auto _ : state) {
    const auto result = lib.applyBatch();
    benchmark::DoNotOptimize(result);
    if (result.upsertResult.llmEnqueues.size() != static_cast<std::size_t>(kFileCount)) {
      state.SkipWithError("not every note was stored as new");
    }
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFileCount) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyNewNotes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batch again: every note's hash matches, so only last_indexed is stamped.
void BM_ApplyUnchangedNotes(benchmark::State& state) {
  BenchLibrary& lib = library();
  for (auto _ : state) {
    const auto result = lib.applyBatch();
    benchmark::DoNotOptimize(result);
    const auto found = result.upsertResult.materializationDecisionCounts.find("content_unchanged");
    if (found == result.upsertResult.materializationDecisionCounts.end() || found->second != kFileCount) {
      state.SkipWithError("not every note was unchanged");
    }
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFileCount) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyUnchangedNotes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
