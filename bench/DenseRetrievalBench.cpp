// Cost of the dense retrieval (top 200 of one namespace's chunks by dot product with a query)
// over 100,000 stored vectors of 1,024 dimensions, against a plain single-core loop over the same
// vectors held in one array: the same single-precision products summed in the same order and a
// bounded heap of the best 200. Both must rank the same chunks. Prints the medians, their ratio
// and the peak resident size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchProcess.h"
#include "core/models/AIOperationalMode.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::int64_t>;

constexpr int kChunkCount = 100'000;
// Must divide kChunkCount evenly: 100,000 / 10 gives 10,000 items, and a remainder would leave the
// last chunks pointing at an item that was never inserted.
constexpr int kChunksPerItem = 10;
constexpr std::size_t kDimensions = 1'024;
constexpr std::int64_t kLimit = 200;
// Odd, so the sorted times have a true middle: index 9 / 2 = 4, with four on either side.
constexpr int kRounds = 9;

// Independent normal components, once normalized, give directions spread evenly over the sphere,
// so no region of the corpus is favoured. The generator is taken by reference so that each call
// continues the sequence instead of repeating the same vector.
std::vector<float> unitVector(std::mt19937& random) {
  std::normal_distribution<float> element(0.0F, 1.0F);
  std::vector<float> vector(kDimensions);
  for (float& value : vector) value = element(random);
  return *ChunkStore::normalizeEmbeddingVector(vector);
}

class DenseCorpus {
 public:
  // Sized up front: 100,000 x 1,024 floats of 4 bytes are about 410 MB, which the peak resident
  // size includes.
  DenseCorpus() : vectors_(static_cast<std::size_t>(kChunkCount) * kDimensions) {
    SourcesDatabase& database = bench_.database();
    const std::string modelId(
        ChunkStore::embeddingModelId(AIOperationalModeSettings::current(database.defaults())));
    // A fixed seed makes the corpus and the query repeatable from run to run. Changing the order
    // of the draws changes both.
    std::mt19937 random(11);
    bench::writeInOneTransaction(bench_, [&](sqlite3* handle) {
      // Both statements are prepared once and reset for each row. A reset keeps the old bindings,
      // so every parameter is bound again.
      Statement item(handle,
                     "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                     "word_count) VALUES (?, ?, ?, ?, ?, '', ?, 0)");
      Statement chunk(handle,
                      "INSERT INTO chunks(id, item_id, chunk_index, content, embedding_normalized, "
                      "embedding_model_id, embedding_dimensions, embedding) VALUES (?, ?, ?, ?, 1, ?, ?, ?)");
      if (!item.ok() || !chunk.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
      for (int n = 1; n <= kChunkCount / kChunksPerItem; ++n) {
        sqlite3_reset(item);
        sqlite3_bind_int64(item, 1, n);
        sqlite3_bind_int64(item, 2, bench_.identity().sourceId);
        // The string is a temporary that dies at the end of this line, before the step, so SQLite
        // has to take its own copy.
        sqlite3_bind_text(item, 3, ("bench:" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, ("note" + std::to_string(n) + ".md").c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, ("Note " + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(item, 6, 1.7e9 + n);
        if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      }
      for (int id = 1; id <= kChunkCount; ++id) {
        const std::vector<float> vector = unitVector(random);
        // Chunk id n occupies the floats from (n - 1) * 1,024: id 1 starts at 0, id 2 at 1,024.
        // plainLoop recovers the ids from this layout alone.
        std::copy(vector.begin(), vector.end(),
                  vectors_.begin() + static_cast<std::ptrdiff_t>((id - 1) * kDimensions));
        const std::string text = "chunk " + std::to_string(id);
        sqlite3_reset(chunk);
        sqlite3_bind_int64(chunk, 1, id);
        // Ids start at 1: chunk 10 becomes item 1, index 9, and chunk 11 becomes item 2, index 0.
        sqlite3_bind_int64(chunk, 2, (id - 1) / kChunksPerItem + 1);
        sqlite3_bind_int64(chunk, 3, (id - 1) % kChunksPerItem);
        sqlite3_bind_text(chunk, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chunk, 5, modelId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(chunk, 6, static_cast<std::int64_t>(kDimensions));
        // The blob is the bare floats in memory order, 4,096 bytes, which rawScanMilliseconds
        // reads back without conversion. The row's normalized flag of 1 holds because unitVector
        // normalizes.
        sqlite3_bind_blob(chunk, 7, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(chunk) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      }
    });
    // Drawn last from the same generator, so it is a fresh direction and not one of the stored
    // vectors.
    query_ = unitVector(random);
  }

  // The retrieval as semantic search and chat call it.
  Ids retrieval() {
    const std::vector<ChunkStore::DenseChunkHit> hits =
        testing_support::awaitResult(bench_.database().knowledge().chunks().denseChunkSearch(
            {bench_.identity().sourceNamespace}, query_, kLimit, std::nullopt));
    Ids ids;
    // The order of the hits is kept, because the comparison with plainLoop is position by
    // position.
    for (const ChunkStore::DenseChunkHit& hit : hits) ids.push_back(hit.chunkId);
    return ids;
  }

  // SQLite's own limit for the same scan: the stored vectors read straight off a connection of the
  // bench's own and scored as the plain loop scores them.
  double rawScanMilliseconds() {
    sqlite3* raw = bench::openRawReader(bench_);
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      // The clock starts before the statement is prepared, so each round pays for that as well as
      // for the scan.
      const Clock::time_point start = Clock::now();
      Statement statement(raw, "SELECT id, embedding FROM chunks");
      // Below any possible score: the dot product of two unit vectors stays within -1 to 1,
      // rounding aside.
      float best = -2;
      while (statement.step() == SQLITE_ROW) {
        // Scored in place, since the pointer is valid only until the next step. The loop below
        // relies on each blob holding kDimensions floats.
        const auto* vector = static_cast<const float*>(sqlite3_column_blob(statement, 1));
        float sum = 0;
        for (std::size_t i = 0; i < kDimensions; ++i) sum += vector[i] * query_[i];
        best = std::max(best, sum);
      }
      benchmark::DoNotOptimize(best);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    sqlite3_close(raw);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  // The plain loop: one pass over the array, a min-heap of the best, ties kept in scan order.
  Ids plainLoop() const {
    using Scored = std::pair<float, std::int64_t>;
    // Lowest score on top; among equal scores the later row on top, so it goes first.
    auto worse = [](const Scored& first, const Scored& second) {
      // The queue keeps on top the element that orders last. With (0.5, 3) and (0.5, 7) this
      // returns true for 3 before 7, so 7 is on top and is evicted first.
      return first.first > second.first || (first.first == second.first && first.second < second.second);
    };
    std::priority_queue<Scored, std::vector<Scored>, decltype(worse)> best(worse);
    const float* vector = vectors_.data();
    for (std::int64_t id = 1; id <= kChunkCount; ++id, vector += kDimensions) {
      float sum = 0;
      for (std::size_t i = 0; i < kDimensions; ++i) sum += vector[i] * query_[i];
      // The first 200 rows enter unconditionally. After that a row must beat the weakest kept
      // score strictly, so an equal score never displaces an earlier row.
      if (static_cast<std::int64_t>(best.size()) < kLimit) {
        best.emplace(sum, id);
      } else if (sum > best.top().first) {
        best.pop();
        best.emplace(sum, id);
      }
    }
    // The heap yields the worst first, so the result is filled from the back: the first pop lands
    // at index 199, the best at 0. Equal scores end up with the lower id first.
    Ids ids(best.size());
    for (std::size_t i = ids.size(); i > 0; --i) {
      ids[i - 1] = best.top().second;
      best.pop();
    }
    return ids;
  }

 private:
  // Declared first because the constructor body fills the database through it, and so destroyed
  // last.
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  std::vector<float> vectors_;
  std::vector<float> query_;
};

// Takes a copy so that sorting leaves the caller's times in order. The list must not be empty; an
// even count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DenseTop200(benchmark::State& state) {
  static bench::ScopedBenchHome environment;
  // Hands free heap pages back before the peak is reset, so leftovers of earlier work weigh less
  // on it. The reset comes before the corpus is built, so the peak covers building it too.
  malloc_trim(0);
  bench::resetPeakResidentSize();
  auto corpus = std::make_unique<DenseCorpus>();
  std::vector<double> retrievalTimes;
  std::vector<double> plainTimes;
  for (auto _ : state) {
    // Checked before any round is timed: a ratio between two different rankings would mean
    // nothing. This first pass also touches the data once outside the samples.
    if (corpus->retrieval() != corpus->plainLoop()) {
      state.SkipWithError("the retrieval and the plain loop rank different chunks");
      return;
    }
    // The two are timed alternately, so a slow drift of the machine falls on both medians alike.
    for (int round = 0; round < kRounds; ++round) {
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(corpus->retrieval());
      retrievalTimes.push_back(millisecondsSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(corpus->plainLoop());
      plainTimes.push_back(millisecondsSince(start));
    }
  }
  const double rawScan = corpus->rawScanMilliseconds();
  // Read after the raw scan, so the peak spans all three measurements.
  const double peak = bench::residentMegabytes("VmHWM:");
  const double retrieval = median(retrievalTimes);
  const double plain = median(plainTimes);
  std::printf(
      "\ndense top-%lld of %d vectors of %zu: retrieval %.2f ms, plain loop %.2f ms, ratio %.2f; raw "
      "SQLite scan and score %.2f ms (ratio %.2f to the plain loop); peak RSS %.0f MB\n",
      static_cast<long long>(kLimit), kChunkCount, kDimensions, retrieval, plain, retrieval / plain, rawScan,
      rawScan / plain, peak);
  state.counters["raw_scan_p50_ms"] = rawScan;
  state.counters["retrieval_p50_ms"] = retrieval;
  state.counters["plain_p50_ms"] = plain;
  state.counters["ratio"] = retrieval / plain;
  state.counters["peak_rss_MB"] = peak;
  corpus.reset();
}

// One iteration suffices because the body takes its own nine samples of each. The benchmark's own
// time also includes the ranking check, so the counters are the figures to compare.
BENCHMARK(BM_DenseTop200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
