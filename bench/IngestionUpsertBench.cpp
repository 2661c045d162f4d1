// Cost of storing 20,000 new items through the ingestion upsert into a real database file, one
// token-guarded write each as the intake paths do, and of storing the same items again once nothing
// changed (the row rewritten and last-indexed stamped, no reset). Hashes are computed before the
// write, as callers do. Reported as items per second, beside SQLite's own limit for the same rows in
// the same run: one transaction per item (the boundaries the upsert keeps), one transaction for all,
// and one transaction with a savepoint of its own name around each item, as the upsert's strict
// mutation has; the last two show what a savepoint per item costs (every savepoint makes FTS5 write
// its pending rows, so each item becomes an index segment of its own).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchProcess.h"
#include "BenchRawStore.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/StoredContentHash.h"

namespace quorvel {
namespace {

constexpr int kItemCount = 20'000;

std::string pathOf(const std::string& folder, int i) { return folder + "note" + std::to_string(i) + ".md"; }
std::string titleOf(int i) { return "Note " + std::to_string(i); }
std::string contentOf(int i) { return "A small note number " + std::to_string(i) + " with a few words."; }

// The rates of SQLite's sides, for the ratios.
double& rawRate(bench::RawShape shape) {
  static double rates[3] = {0, 0, 0};
  return rates[static_cast<int>(shape)];
}

void runRaw(benchmark::State& state, bench::RawShape shape) {
  double seconds = 0;
  for (auto _ : state) {
    bench::resetPeakResidentSize();
    seconds = bench::rawStore(shape, kItemCount, [](std::size_t n) {
      const int i = static_cast<int>(n);
      return bench::RawRow{pathOf("/docs/", i), titleOf(i), contentOf(i)};
    });
  }
  rawRate(shape) = kItemCount / seconds;
  state.counters["items_per_second"] = rawRate(shape);
  state.counters["peak_rss_MB"] = bench::residentMegabytes("VmHWM:");
}

void BM_RawTransactionPerItem(benchmark::State& state) { runRaw(state, bench::RawShape::transactionPerRow); }
void BM_RawOneTransaction(benchmark::State& state) { runRaw(state, bench::RawShape::oneTransaction); }
void BM_RawSavepointPerItemInOne(benchmark::State& state) {
  runRaw(state, bench::RawShape::savepointPerRowInOne);
  state.counters["over_one_transaction"] =
      rawRate(bench::RawShape::oneTransaction) > 0
          ? rawRate(bench::RawShape::savepointPerRowInOne) / rawRate(bench::RawShape::oneTransaction)
          : 0;
}
BENCHMARK(BM_RawTransactionPerItem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSavepointPerItemInOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's rate against each of SQLite's.
void reportAgainstRaw(benchmark::State& state, double seconds) {
  const double rate = kItemCount / seconds;
  state.counters["items_per_second"] = rate;
  state.counters["peak_rss_MB"] = bench::residentMegabytes("VmHWM:");
  const auto ratio = [&](bench::RawShape shape) { return rawRate(shape) > 0 ? rate / rawRate(shape) : 0; };
  state.counters["over_raw_per_item"] = ratio(bench::RawShape::transactionPerRow);
  state.counters["over_raw_one_transaction"] = ratio(bench::RawShape::oneTransaction);
}

// The benchmarks' database with one folder source and its items.
class BenchStore {
 public:
  BenchStore() {
    const std::string sourceNamespace = bench_.identity().sourceNamespace;
    const std::string folder = sourceNamespace + "/";
    for (int i = 0; i < kItemCount; ++i) {
      Item item;
      item.sourceId = bench_.identity().sourceId;
      item.itemId = "bench:" + std::to_string(i);
      item.displayName = pathOf(folder, i);
      item.title = titleOf(i);
      item.content = contentOf(i);
      item.wordCount = 9;
      item.metadata = nlohmann::json{{"filepath", item.displayName}, {"namespace", sourceNamespace}};
      items_.push_back(std::move(item));
    }
  }
  // Stores every item, one write each; the number that needed the pipeline.
  int ingestAll() {
    int needingPipeline = 0;
    for (const Item& item : items_) {
      const std::string hash = computeStoredContentHash(item.content);
      SourcesDatabase& database = bench_.database();
      const SourceMutationResult<IngestionUpsertOutcome> outcome = database.dbQueue().sync([&] {
        return upsertIngestionItem(database, item, hash, std::nullopt, "Index: content changed",
                                   bench_.token(), bench_.registry());
      });
      if (outcome.isStale()) throw std::runtime_error("the token was stale");
      if (outcome.value().requiresPipelineProcessing) ++needingPipeline;
    }
    return needingPipeline;
  }

 private:
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  std::vector<Item> items_;
};

BenchStore& store() {
  static BenchStore shared;
  return shared;
}

// Runs first: every item is new.
void BM_UpsertNewItems(benchmark::State& state) {
  BenchStore& bench = store();
  bench::resetPeakResidentSize();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int needingPipeline = bench.ingestAll();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (needingPipeline != kItemCount) state.SkipWithError("not every item was stored as new");
  }
  reportAgainstRaw(state, seconds);
}
BENCHMARK(BM_UpsertNewItems)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same items again: every hash matches, so each row is rewritten and stamped, nothing reset.
void BM_UpsertUnchangedItems(benchmark::State& state) {
  BenchStore& bench = store();
  for (auto _ : state) {
    const int needingPipeline = bench.ingestAll();
    if (needingPipeline != 0) state.SkipWithError("an unchanged item was sent to the pipeline");
  }
  state.counters["items_per_second"] =
      benchmark::Counter(static_cast<double>(kItemCount) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpsertUnchangedItems)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
