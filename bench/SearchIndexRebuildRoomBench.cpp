// The room a rebuild of the search and fuzzy indexes takes on the library's disk for 100,000 items
// (titles, model titles and an English summary each): the rebuild runs in one savepoint, so every
// page of the new rows waits in the write-ahead log until it commits. Measured beside SQLite's own
// limit in the same run: the same drop, create and fill by plain statements in one transaction.
// Prints the log's size after each, the room the program asks of the disk before it begins (its
// estimate) and how long a rebuild takes that finds the disk short of that room.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchSQLite.h"
#include "database/EngineInternals.h"
#include "database/LibraryStorageHealth.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItems = 100000;
constexpr double kMegabyte = 1024.0 * 1024.0;

// Words of a small vocabulary: titles of six, model titles of seven, summaries of ninety.
struct Texts {
  Texts() {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 20000; ++i) {
      std::string word;
      for (int n = length(random); n > 0; --n) word.push_back(static_cast<char>(letter(random)));
      vocabulary.push_back(std::move(word));
    }
  }
  std::string words(std::mt19937& random, int count) const {
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text.push_back(' ');
      text += vocabulary[pick(random)];
    }
    return text;
  }
  std::vector<std::string> vocabulary;
};

void fillLibrary(bench::BenchDatabase& bench) {
  const Texts texts;
  std::mt19937 random(11);
  const std::int64_t sourceId = bench.identity().sourceId;
  bench::writeInOneTransaction(bench, [&](sqlite3* handle) {
    Statement item(handle,
                   "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, "
                   "modified_at, word_count) VALUES (?, ?, ?, ?, ?, ?, '', ?, 0)");
    Statement summary(
        handle, "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (?, 'en', 'h', ?)");
    if (!item.ok() || !summary.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
    for (int n = 1; n <= kItems; ++n) {
      const std::string key = "bench:" + std::to_string(n);
      const std::string title = texts.words(random, 6);
      const std::string modelTitle = texts.words(random, 7);
      const std::string text = texts.words(random, 90);
      bench::writeRow(handle, item, n, sourceId, key, key, title, modelTitle, 1.7e9 + 60.0 * n);
      bench::writeRow(handle, summary, n, text);
    }
  });
}

std::filesystem::path databaseFile(SourcesDatabase& database) {
  return database.dbQueue().sync(
      [&] { return std::filesystem::path(sqlite3_db_filename(database.internals().writeHandle(), "main")); });
}

double logMegabytes(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file.string() + "-wal", error);
  return error ? 0 : static_cast<double>(size) / kMegabyte;
}

// The largest the log grows while work runs: the engine folds a large log into the file and cuts it
// back after the write that grew it, so it is watched from another thread.
template <class Work>
double peakLogMegabytes(const std::filesystem::path& file, Work work) {
  std::atomic<bool> running{true};
  double peak = 0;
  std::thread watcher([&] {
    while (running.load()) {
      peak = std::max(peak, logMegabytes(file));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  running.store(false);
  watcher.join();
  return std::max(peak, logMegabytes(file));
}

// The log emptied and cut back, so that what follows is measured from nothing.
void truncateLog(SourcesDatabase& database) {
  database.dbQueue().sync([&] {
    sqlite3_exec(database.internals().writeHandle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                 nullptr);
  });
}

void BM_RebuildRoom(benchmark::State& state) {
  double rawLog = 0, programLog = 0, estimate = 0, rawSeconds = 0, programSeconds = 0, shortSeconds = 0;
  double shortLog = 0;
  bool waitedForRoom = false;
  for (auto _ : state) {
    bench::BenchDatabase bench("folder", "Notes", "Notes");
    fillLibrary(bench);
    SourcesDatabase& database = bench.database();
    const std::filesystem::path file = databaseFile(database);
    // The indexes as a library keeps them.
    testing_support::awaitResult(database.searchIndex().rebuildSearchIndex("en"));
    truncateLog(database);

    // SQLite's own: the same tables dropped, made and filled in one transaction.
    auto start = Clock::now();
    rawLog = peakLogMegabytes(file, [&] {
      database.dbQueue().sync([&] {
        sqlite3* handle = database.internals().writeHandle();
        const std::string sql =
            "BEGIN; DROP TABLE search_index; " + std::string(schema::kCreateSearchIndex) +
            " INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) SELECT i.id, i.id, "
            "i.title, i.title_model, '', s.summary FROM items i LEFT JOIN item_summaries s ON s.item_id = "
            "i.id "
            "AND s.lang = 'en'; DROP TABLE title_fuzzy_index; " +
            std::string(schema::kCreateTitleFuzzyIndex) +
            " INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) SELECT id, id, title, "
            "title_model "
            "FROM items; COMMIT;";
        if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
          throw std::runtime_error(sqlite3_errmsg(handle));
      });
    });
    rawSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    truncateLog(database);

    // The program's, with the room it asks for first.
    estimate = static_cast<double>(database.dbQueue().sync(
                   [&] { return database.searchIndex().searchIndexRebuildRoomLocked("en"); })) /
               kMegabyte;
    truncateLog(database);
    start = Clock::now();
    programLog = peakLogMegabytes(
        file, [&] { testing_support::awaitResult(database.searchIndex().rebuildSearchIndex("en")); });
    programSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    truncateLog(database);

    // A disk with half that room: the rebuild is not begun.
    database.storageHealth().setFreeBytesForTesting(static_cast<std::uintmax_t>(estimate * kMegabyte / 2));
    start = Clock::now();
    shortLog = peakLogMegabytes(
        file, [&] { testing_support::awaitResult(database.searchIndex().rebuildSearchIndex("en")); });
    shortSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    waitedForRoom = bench.defaults().contains(SearchIndexStore::kSearchIndexRebuildRoomKey) &&
                    !database.storageHealth().fault();
  }
  if (!waitedForRoom) state.SkipWithError("the rebuild on a short disk did not wait for room");
  state.counters["raw_log_MB"] = rawLog;
  state.counters["program_log_MB"] = programLog;
  state.counters["program_over_raw_log"] = rawLog > 0 ? programLog / rawLog : 0;
  state.counters["estimate_MB"] = estimate;
  state.counters["estimate_over_log"] = programLog > 0 ? estimate / programLog : 0;
  state.counters["raw_s"] = rawSeconds;
  state.counters["program_s"] = programSeconds;
  state.counters["short_disk_s"] = shortSeconds;
  state.counters["short_disk_log_MB"] = shortLog;
}

BENCHMARK(BM_RebuildRoom)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
