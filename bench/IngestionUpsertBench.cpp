// Cost of storing 20,000 new items through the ingestion upsert into a real database file, one
// token-guarded write each as the intake paths do, and of storing the same items again once nothing
// changed (the row rewritten and last-indexed stamped, no reset). Hashes are computed before the
// write, as callers do. Reported as items per second.
#include <benchmark/benchmark.h>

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
      item.displayName = folder + "note" + std::to_string(i) + ".md";
      item.title = "Note " + std::to_string(i);
      item.content = "A small note number " + std::to_string(i) + " with a few words.";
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
        return upsertIngestionItem(database, item, hash, std::nullopt, "Index: content changed", bench_.token(),
                                   bench_.registry());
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
  for (auto _ : state) {
    const int needingPipeline = bench.ingestAll();
    if (needingPipeline != kItemCount) state.SkipWithError("not every item was stored as new");
  }
  state.counters["items_per_second"] =
      benchmark::Counter(static_cast<double>(kItemCount) * state.iterations(), benchmark::Counter::kIsRate);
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
