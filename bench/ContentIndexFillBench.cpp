// Cost of the content index's first fill (the first deep search switches it on and fills it from
// every item's content) over 20,000 notes of 0.5 to 4 KB, against SQLite's own limit in the same
// run: the same texts inserted into a fresh FTS5 table of the same definition, in one transaction,
// with the same journal settings. While the program's fill runs, another thread keeps asking the
// write queue for an empty job, as every write and every search's readiness step does: the longest
// such wait shows how long the fill holds the queue at a time. Prints rows per second, their
// ratio, the waits and the peak resident size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "BenchProcess.h"
#include "BenchSQLite.h"
#include "TemporaryFolder.h"
#include "TextFolderCorpus.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItemCount = bench::TextFolderCorpus::kFileCount;

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    bench::TextFolderCorpus::Texts generator;
    std::vector<std::string> result;
    result.reserve(kItemCount);
    for (int i = 0; i < kItemCount; ++i) result.push_back(generator.next(i));
    return result;
  }();
  return all;
}

void execute(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
}

double& rawRowsPerSecond() {
  static double rate = 0;
  return rate;
}

void BM_RawFTS5Insert(benchmark::State& state) {
  const std::vector<std::string>& all = texts();
  double seconds = 0;
  double peak = 0;
  for (auto _ : state) {
    const bench::TemporaryFolder folder;
    sqlite3* db = nullptr;
    if (sqlite3_open((folder.path() / "raw.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close);
    execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    execute(db, std::string(schema::kCreateContentIndex));
    malloc_trim(0);
    bench::resetPeakResidentSize();
    const auto start = Clock::now();
    {
      Statement insert(db, "INSERT INTO content_index(rowid, item_id, content) VALUES (?, ?, ?)");
      execute(db, "BEGIN");
      for (int n = 1; n <= kItemCount; ++n) {
        const std::string& text = all[static_cast<std::size_t>(n - 1)];
        bench::writeRow(db, insert, n, n, text);
      }
      execute(db, "COMMIT");
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak = bench::residentMegabytes("VmHWM:");
  }
  rawRowsPerSecond() = kItemCount / seconds;
  state.counters["rows_per_second"] = rawRowsPerSecond();
  state.counters["peak_rss_MB"] = peak;
}

void BM_ProgramContentIndexFirstFill(benchmark::State& state) {
  const std::vector<std::string>& all = texts();
  double seconds = 0;
  double peak = 0;
  double longestWaitMs = 0;
  std::int64_t waits = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    bench::BenchDatabase bench("folder", "Notes", "Notes");
    bench::writeTextItems(bench, kItemCount, [&](int n) {
      const std::string name = "note" + std::to_string(n) + ".md";
      return bench::TextItem{"bench:" + std::to_string(n), name, name, all[static_cast<std::size_t>(n - 1)]};
    });
    SourcesDatabase& database = bench.database();
    malloc_trim(0);
    bench::resetPeakResidentSize();

    std::atomic<bool> filling{true};
    std::vector<double> waitMs;
    std::thread probe([&] {
      while (filling.load()) {
        const auto asked = Clock::now();
        database.dbQueue().sync([] {});
        waitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    });
    const auto start = Clock::now();
    testing_support::awaitResult(database.searchIndex().ensureContentIndexReady());
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    filling.store(false);
    probe.join();
    peak = bench::residentMegabytes("VmHWM:");
    longestWaitMs = waitMs.empty() ? 0 : *std::max_element(waitMs.begin(), waitMs.end());
    waits = static_cast<std::int64_t>(waitMs.size());
    rows = database.dbQueue().sync([&] {
      Statement count(database.internals().writeHandle(), "SELECT COUNT(*) FROM content_index");
      return count.step() == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    });
    if (rows != kItemCount) state.SkipWithError("not every item has its content row");
  }
  const double rate = kItemCount / seconds;
  state.counters["rows_per_second"] = rate;
  state.counters["program_over_raw"] = rawRowsPerSecond() > 0 ? rate / rawRowsPerSecond() : 0;
  state.counters["write_queue_jobs_between"] = static_cast<double>(waits);
  state.counters["longest_queue_wait_ms"] = longestWaitMs;
  state.counters["peak_rss_MB"] = peak;
}

BENCHMARK(BM_RawFTS5Insert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// After the raw run: its rate is the ratio's denominator.
BENCHMARK(BM_ProgramContentIndexFirstFill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
