// The manual rebuild of every search index on a disk that has half the room it needs: a library of
// 2,000 items with text on a real file system that TMPDIR names (run it on a small one made for it,
// such as a tmpfs of 96 MB), whose free space a filler file cuts to half of what the search, fuzzy
// and content indexes need together. Two roads, each on a fresh library: the two parts one after the
// other as separate rebuilds (each checks at most its own room), and the one rebuild of every index
// that checks the room of them all first. Reported per road: the content_index rows after it of the
// live items (the limit: every item keeps its row), the free bytes left, and whether it waited.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchSQLite.h"
#include "database/EngineInternals.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using testing_support::awaitResult;
constexpr int kItems = 2000;

void fillLibrary(bench::BenchDatabase& bench) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> letter('a', 'z');
  const auto words = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text.push_back(' ');
      for (int n = 3 + i % 6; n > 0; --n) text.push_back(static_cast<char>(letter(random)));
    }
    return text;
  };
  bench::writeTextItems(bench, kItems, [&](int n) {
    const std::string key = "bench:" + std::to_string(n);
    std::string title = words(6);
    return bench::TextItem{key, key, std::move(title), words(800)};
  });
}

std::int64_t contentRows(SourcesDatabase& database) {
  return database.dbQueue().sync([&] {
    Statement count(database.internals().writeHandle(), "SELECT COUNT(*) FROM content_index");
    return count.ok() && count.step() == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
  });
}

// Fills the library's disk up to the point where it has the given bytes free.
void leaveFree(const std::filesystem::path& folder, std::uintmax_t bytes) {
  const std::uintmax_t available = std::filesystem::space(folder).available;
  if (available <= bytes) return;
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string block(1024 * 1024, 'f');
  for (std::uintmax_t left = available - bytes; left > 0;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
    filler.write(block.data(), static_cast<std::streamsize>(chunk));
    left -= chunk;
  }
}

void BM_RebuildWithHalfItsRoom(benchmark::State& state) {
  const bool oneRebuild = state.range(0) == 1;
  for (auto _ : state) {
    bench::BenchDatabase bench("folder", "Notes", "Notes");
    fillLibrary(bench);
    SourcesDatabase& database = bench.database();
    awaitResult(database.searchIndex().ensureSearchIndexReady("en"));
    awaitResult(database.searchIndex().ensureContentIndexReady());
    const std::int64_t rowsBefore = contentRows(database);
    const std::uintmax_t needed = database.dbQueue().sync([&] {
      return database.searchIndex().searchIndexRebuildRoomLocked("en") +
             database.searchIndex().contentIndexRebuildRoomLocked();
    });
    // The log emptied first, as the rebuild's own check empties it: the room left is what it finds.
    database.dbQueue().sync([&] {
      sqlite3_exec(database.internals().writeHandle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                   nullptr);
    });
    const std::filesystem::path folder = bench.root();
    leaveFree(folder, needed / 2);
    bool waited = false;
    if (oneRebuild) {
      waited = awaitResult(database.searchIndex().rebuildAllIndexes("en")) ==
               SearchIndexStore::RebuildOutcome::waitingForRoom;
    } else {
      awaitResult(database.searchIndex().rebuildSearchIndex("en"));
      awaitResult(database.searchIndex().rebuildContentIndex());
    }
    state.counters["content_rows_before"] = static_cast<double>(rowsBefore);
    state.counters["content_rows_after"] = static_cast<double>(contentRows(database));
    state.counters["limit_rows"] = kItems;
    state.counters["needed_MB"] = static_cast<double>(needed) / (1024.0 * 1024.0);
    state.counters["free_MB_after"] =
        static_cast<double>(std::filesystem::space(folder).available) / (1024.0 * 1024.0);
    state.counters["waited"] = waited ? 1 : 0;
    std::filesystem::remove(folder / "filler");
  }
}
BENCHMARK(BM_RebuildWithHalfItsRoom)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("one_rebuild")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace quorvel
