// Cost of a user's first job on a folder of 20,000 notes (0.5 to 4 KB, 200 folders): from "add
// folder" to every item found by full-text search (its row in the search index and its text in the
// content index), through the program's own composition (the headless program of the system tests)
// with the processing pipeline paused, so that only the intake is timed. For scale, the same run
// bulk-inserts the same texts straight into SQLite: one items table and one FTS5 table, one
// transaction, the same journal settings. Both read every file. Reported as files per second with
// the peak resident size of each, and the ratio of the two rates. The notes are written once, in a
// temporary folder removed at exit, outside the timing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "BenchSQLite.h"
#include "HeadlessBenchMain.h"
#include "TemporaryFolder.h"
#include "TextFolderCorpus.h"
#include "ai/RuntimeGovernor.h"
#include "platform/UserDefaults.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using bench::execute;
using bench::RawStatement;
using bench::TextFolderCorpus;

constexpr int kFileCount = TextFolderCorpus::kFileCount;

// The notes, written once for both runs.
const bench::TemporaryFolder& notesRoot() {
  static const bench::TemporaryFolder folder;
  return folder;
}
const fs::path& notesFolder() {
  static const fs::path notes = [] {
    const fs::path path = notesRoot().path() / "Notes";
    TextFolderCorpus::write(path);
    return path;
  }();
  return notes;
}

// The program's settings, data and log in a home of the bench's own.
bench::ScopedBenchHome& benchHome() {
  static bench::ScopedBenchHome home;
  return home;
}

// ---- Straight into SQLite -----------------------------------------------------------------------


// Walks the folder, reads every file whole and stores it with its text indexed; the rows stored.
std::int64_t bulkInsert(const fs::path& folder, const fs::path& databaseFile) {
  const std::vector<fs::path> files = bench::TextFolderCorpus::files(folder);
  const bench::RawConnection connection = bench::openRaw(databaseFile);
  sqlite3* db = connection.get();
  execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  execute(db,
          "CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, "
          "content TEXT NOT NULL);"
          "CREATE VIRTUAL TABLE items_fts USING fts5(title, content, "
          "tokenize = 'unicode61 remove_diacritics 2');");
  std::int64_t stored = 0;
  {
    RawStatement item(db, "INSERT INTO items (path, title, content) VALUES (?, ?, ?)");
    RawStatement indexed(db, "INSERT INTO items_fts (rowid, title, content) VALUES (?, ?, ?)");
    execute(db, "BEGIN");
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string path = file.string();
      const std::string title = file.stem().string();
      sqlite3_bind_text(item.get(), 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(item.get(), 2, title.c_str(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_text(item.get(), 3, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
      item.run();
      sqlite3_bind_int64(indexed.get(), 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(indexed.get(), 2, title.c_str(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_text(indexed.get(), 3, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
      indexed.run();
      ++stored;
    }
    execute(db, "COMMIT");
  }
  return stored;
}

// The rates of the two runs, for the ratio.
double& rawFilesPerSecond() {
  static double rate = 0;
  return rate;
}

void BM_RawSQLiteBulkInsert(benchmark::State& state) {
  const fs::path& notes = notesFolder();
  double peak = 0;
  double seconds = 0;
  for (auto _ : state) {
    const bench::TemporaryFolder database;
    malloc_trim(0);
    bench::resetPeakResidentSize();
    const double writtenBefore = bench::writtenMegabytes();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t stored = bulkInsert(notes, database.path() / "raw.db");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = bench::residentMegabytes("VmHWM:");
    if (stored != kFileCount) state.SkipWithError("not every file was stored");
    state.counters["disk_written_MB"] = bench::writtenMegabytes() - writtenBefore;
    state.counters["db_MB"] = bench::databaseMegabytes(database.path() / "raw.db");
  }
  rawFilesPerSecond() = kFileCount / seconds;
  state.counters["files_per_second"] = rawFilesPerSecond();
  state.counters["peak_rss_MB"] = peak;
}

// ---- Through the program ------------------------------------------------------------------------

using testing_support::HeadlessProgram;

// The items of the source, and those of them each full-text table has a row for.
struct Searchable {
  std::int64_t items = 0;
  std::int64_t titled = 0;
  std::int64_t withText = 0;
};

// The index counts are read only once every item is there: the look is not to weigh on the run.
Searchable searchable(HeadlessProgram& program, std::int64_t sourceId) {
  const std::string source = std::to_string(sourceId);
  const std::string live = "(SELECT id FROM items WHERE deleted = 0 AND source_id = " + source + ")";
  Searchable counts;
  // From the source's index alone: a new folder has no deleted rows to leave out.
  counts.items = program.database().number("SELECT COUNT(*) FROM items WHERE source_id = " + source);
  if (counts.items < kFileCount) return counts;
  counts.items = program.database().number("SELECT COUNT(*) FROM " + live);
  counts.titled = program.database().number("SELECT COUNT(*) FROM search_index WHERE rowid IN " + live);
  counts.withText = program.database().number("SELECT COUNT(*) FROM content_index WHERE rowid IN " + live);
  return counts;
}

void BM_ProgramAddFolder(benchmark::State& state) {
  const fs::path& notes = notesFolder();
  benchHome();
  // Only the chat and embedding requests of work the pause did not hold would reach it.
  static testing_support::FakeOpenRouterServer server;
  testing_support::SystemRoadReplies::install(server);
  // A library whose content is searchable: the content index is kept from the first deep search on.
  platform::UserDefaults::standard().setBool("contentIndexEnabled", true);
  // One program per process, never torn down: main() ends the process without destructors.
  auto* program = new HeadlessProgram({.openRouterBaseURL = server.baseURL()});
  if (!program->launch()) {
    state.SkipWithError("the program did not launch");
    return;
  }
  // The toolbar's pause: no stage of the pipeline runs, the intake does.
  program->onMain([] {
    if (RuntimeGovernor::shared().mode() != ThrottleMode::paused) RuntimeGovernor::shared().togglePause();
  });
  malloc_trim(0);
  bench::resetPeakResidentSize();
  const double writtenBefore = bench::writtenMegabytes();
  double seconds = 0;
  double peak = 0;
  Searchable reached;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!program->addFolder(notes)) {
      state.SkipWithError("the folder was not added");
      return;
    }
    const std::int64_t sourceId = *program->folderSourceId(notes);
    const bool done = program->waitUntil(
        [&] {
          reached = searchable(*program, sourceId);
          return reached.items == kFileCount && reached.titled == kFileCount &&
                 reached.withText == kFileCount;
        },
        std::chrono::minutes(10), std::chrono::milliseconds(100));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = bench::residentMegabytes("VmHWM:");
    if (!done) state.SkipWithError("not every file became searchable");
  }
  const double rate = kFileCount / seconds;
  state.counters["files_per_second"] = rate;
  state.counters["peak_rss_MB"] = peak;
  state.counters["raw_over_program"] = rate > 0 ? rawFilesPerSecond() / rate : 0;
  // What the run wrote to disk against what it leaves there; the resident memory at the end split
  // into the process's own (anonymous) pages and pages of mapped files (the database's mapping).
  state.counters["disk_written_MB"] = bench::writtenMegabytes() - writtenBefore;
  state.counters["db_MB"] = bench::databaseMegabytes(program->databaseFile());
  state.counters["rss_anon_MB"] = bench::residentMegabytes("RssAnon:");
  state.counters["rss_file_MB"] = bench::residentMegabytes("RssFile:");
  // The pause held when nothing went past the intake.
  state.counters["online_requests"] = static_cast<double>(server.requests().size());
}

BENCHMARK(BM_RawSQLiteBulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// After the raw run: its rate is the ratio's numerator.
BENCHMARK(BM_ProgramAddFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  quorvel::bench::runHeadlessProgramBenchmarks(argc, argv,
                                               {quorvel::notesRoot().path(), quorvel::benchHome().path()});
}
