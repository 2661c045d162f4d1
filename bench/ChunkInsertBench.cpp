// Cost of storing the chunks of one large item as the embedding stage stores them (each chunk
// checked against the item's row and written in a transaction of its own) for texts of 1, 4 and
// 16 MiB, beside its limit: raw SQLite inserting the same rows, one transaction each, on a
// connection of its own to the same file with the same durability. Linear when the time per chunk
// stays the same at every size, as raw SQLite's does. Prints both times per chunk, their ratio and
// the whole item's time.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BenchDatabase.h"
#include "BenchProcess.h"
#include "BenchSQLite.h"
#include "database/EngineInternals.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The chunker's size of a chunk and the mixed mode's vectors.
constexpr std::size_t kChunkBytes = 2048;
constexpr std::size_t kDimensions = 1024;

std::string wordsOfSize(std::size_t size) {
  static constexpr std::string_view kWords[] = {"harbour ", "office ",  "report ", "of ", "the ",
                                                "second ",  "edition ", "tide ",   "\n"};
  std::mt19937 random(7);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

class LargeItem {
 public:
  explicit LargeItem(std::size_t bytes) : text_(wordsOfSize(bytes)) {
    SourcesDatabase& database = bench_.database();
    Item item;
    item.sourceId = bench_.identity().sourceId;
    item.itemId = "large.txt";
    item.displayName = "large.txt";
    item.content = text_;
    itemId_ = database.dbQueue().sync([&] {
      const UpsertItemResult upserted = database.items().upsertItem(item);
      if (!upserted.isSuccess()) throw std::runtime_error("the item was not stored");
      database.processing().setItemProcessingState(*upserted.rowId(),
                                                   PipelineProcessingState::embeddingInProgress);
      return *upserted.rowId();
    });
    hash_ = ItemStore::computeContentHash(text_);
    std::mt19937 random(11);
    std::normal_distribution<float> element(0.0F, 1.0F);
    vector_.resize(kDimensions);
    for (float& value : vector_) value = element(random);
  }

  std::size_t chunkCount() const { return (text_.size() + kChunkBytes - 1) / kChunkBytes; }
  std::string_view chunk(std::size_t index) const {
    return std::string_view(text_).substr(index * kChunkBytes, kChunkBytes);
  }

  // The stage's road: one write per chunk, the row checked inside it.
  double storeMilliseconds() {
    SourcesDatabase& database = bench_.database();
    const ChunkStore::ExpectedItem expected{itemId_, text_, bench_.identity().sourceId,
                                            PipelineProcessingState::embeddingInProgress, hash_};
    const Clock::time_point start = Clock::now();
    for (std::size_t index = 0; index < chunkCount(); ++index) {
      const ChunkStore::NewChunk row{static_cast<std::int64_t>(index), chunk(index), 0, 512, 0, 0, vector_};
      const bool stored = database.dbQueue().sync([&] {
        bool inserted = false;
        database.withTransaction(TransactionMode::immediate, "bench.embedding-chunk", [&] {
          inserted = database.knowledge().chunks().insertItemChunkIfCurrentThrowing(expected, row,
                                                                                    "bench.embedding-chunk");
        });
        return inserted;
      });
      if (!stored) throw std::runtime_error("a chunk was refused");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // The same rows straight into the table, as SQLite stores them at best.
  double rawMilliseconds() {
    SourcesDatabase& database = bench_.database();
    std::string path;
    std::string synchronous;
    database.dbQueue().sync([&] {
      sqlite3* handle = database.internals().writeHandle();
      path = sqlite3_db_filename(handle, "main");
      bench::RawStatement pragma(handle, "PRAGMA synchronous");
      if (sqlite3_step(pragma.get()) != SQLITE_ROW) throw std::runtime_error("PRAGMA synchronous");
      synchronous = std::to_string(sqlite3_column_int(pragma.get(), 0));
    });
    bench::RawConnection raw = bench::openRaw(path);
    bench::execute(raw.get(), ("PRAGMA synchronous = " + synchronous).c_str());
    bench::RawStatement insert(
        raw.get(),
        "INSERT INTO chunks (item_id, chunk_index, content, start_token, end_token, "
        "overlap_prev, overlap_next, embedding_normalized, embedding_model_id, "
        "embedding_dimensions, embedding) VALUES (?, ?, ?, 0, 512, 0, 0, 1, 'm', ?, ?)");
    const Clock::time_point start = Clock::now();
    for (std::size_t index = 0; index < chunkCount(); ++index) {
      bench::execute(raw.get(), "BEGIN IMMEDIATE");
      const std::string_view text = chunk(index);
      sqlite3_bind_int64(insert.get(), 1, itemId_);
      sqlite3_bind_int64(insert.get(), 2, static_cast<std::int64_t>(index));
      sqlite3_bind_text(insert.get(), 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert.get(), 4, static_cast<std::int64_t>(kDimensions));
      sqlite3_bind_blob(insert.get(), 5, vector_.data(), static_cast<int>(vector_.size() * sizeof(float)),
                        SQLITE_TRANSIENT);
      insert.run();
      bench::execute(raw.get(), "COMMIT");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  std::string text_;
  std::string hash_;
  std::int64_t itemId_ = 0;
  std::vector<float> vector_;
};

void BM_LargeItemChunks(benchmark::State& state) {
  static bench::ScopedBenchHome environment;
  const std::size_t mebibytes = static_cast<std::size_t>(state.range(0));
  LargeItem item(mebibytes << 20);
  double stored = 0;
  double raw = 0;
  for (auto _ : state) {
    stored = item.storeMilliseconds();
    raw = item.rawMilliseconds();
  }
  const double chunks = static_cast<double>(item.chunkCount());
  const double perChunk = stored * 1000 / chunks;
  const double rawPerChunk = raw * 1000 / chunks;
  std::printf(
      "\n%zu MiB, %zu chunks: stored in %.0f ms (%.0f us a chunk); raw SQLite %.0f ms (%.0f us a chunk); "
      "ratio %.2f\n",
      mebibytes, item.chunkCount(), stored, perChunk, raw, rawPerChunk, perChunk / rawPerChunk);
  state.counters["us_per_chunk"] = perChunk;
  state.counters["raw_us_per_chunk"] = rawPerChunk;
  state.counters["ratio"] = perChunk / rawPerChunk;
}

BENCHMARK(BM_LargeItemChunks)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel
