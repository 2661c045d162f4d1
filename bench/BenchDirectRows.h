// For benchmarks that lay their rows straight into the tables of a bench database (the roads that
// store them are measured elsewhere), and read them back as plainly as SQLite allows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "BenchDatabase.h"
#include "BenchSQLite.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel::bench {

// Runs fill with the write connection inside one transaction on the write queue, then folds the
// write-ahead log into the file. Throws when the transaction cannot begin or commit.
inline void writeInOneTransaction(BenchDatabase& bench, const std::function<void(sqlite3*)>& fill) {
  SourcesDatabase& database = bench.database();
  database.dbQueue().sync([&] {
    sqlite3* handle = database.internals().writeHandle();
    if (sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("begin");
    fill(handle);
    if (sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("commit");
    sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  });
}

// One item's texts as writeTextItems writes them.
struct TextItem {
  std::string itemId;
  std::string displayName;
  std::string title;
  std::string content;
};

// Items 1 to count of the bench's source, made by itemNumbered, one minute apart from 1.7e9
// seconds, in one transaction; their full-text rows are left to the caller.
inline void writeTextItems(BenchDatabase& bench, int count,
                           const std::function<TextItem(int)>& itemNumbered) {
  const std::int64_t sourceId = bench.identity().sourceId;
  writeInOneTransaction(bench, [&](sqlite3* handle) {
    Statement item(handle,
                   "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                   "word_count) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    if (!item.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
    for (int n = 1; n <= count; ++n) {
      const TextItem texts = itemNumbered(n);
      writeRow(handle, item, n, sourceId, texts.itemId, texts.displayName, texts.title, texts.content,
               1.7e9 + 60.0 * n);
    }
  });
}

// A read-only connection of the benchmark's own on the database file, without SQLite's locking
// between threads and with the page cache and mapping the program's connections use; the caller
// closes it.
inline sqlite3* openRawReader(BenchDatabase& bench) {
  SourcesDatabase& database = bench.database();
  const std::string path = database.dbQueue().sync(
      [&] { return std::string(sqlite3_db_filename(database.internals().writeHandle(), "main")); });
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open the database");
  }
  sqlite3_exec(raw, "PRAGMA cache_size = 50000; PRAGMA mmap_size = 536870912; PRAGMA query_only = 1;",
               nullptr, nullptr, nullptr);
  return raw;
}

}  // namespace quorvel::bench
