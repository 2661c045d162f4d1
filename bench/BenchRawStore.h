// SQLite's own limit for the benchmarks of the intake roads: the same texts stored straight into a
// fresh file of one items table and one FTS5 table, with the program's journal settings, in one of
// the transaction shapes the roads use. Measured in the same process, right beside the program's
// run, so both see the same machine.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TemporaryFolder.h"

namespace quorvel::bench {

struct RawRow {
  std::string path;
  std::string title;
  std::string content;
};

enum class RawShape {
  oneTransaction,        // every row in one transaction
  transactionPerRow,     // a transaction of its own per row
  savepointPerRowInOne,  // one transaction, each row inside a savepoint of its own name
};

// Stores the rows in a new database below a temporary folder; returns the seconds it took. The
// rows are handed over by reader one at a time, so a caller can read its files inside the timing.
template <class Reader>
double rawStore(RawShape shape, std::size_t count, Reader reader) {
  const TemporaryFolder folder;
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.path() / "raw.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close);
  const auto run = [db](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  };
  run("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 2000;");
  run("CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, "
      "content TEXT NOT NULL);"
      "CREATE VIRTUAL TABLE items_fts USING fts5(title, content, tokenize = 'unicode61 remove_diacritics "
      "2');");
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* indexed = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items (path, title, content) VALUES (?, ?, ?)", -1, &item, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO items_fts (rowid, title, content) VALUES (?, ?, ?)", -1, &indexed,
                     nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalItem(item, sqlite3_finalize);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalIndexed(indexed, sqlite3_finalize);
  if (item == nullptr || indexed == nullptr) throw std::runtime_error(sqlite3_errmsg(db));

  const auto start = std::chrono::steady_clock::now();
  if (shape != RawShape::transactionPerRow) run("BEGIN");
  for (std::size_t n = 0; n < count; ++n) {
    const RawRow row = reader(n);
    if (shape == RawShape::transactionPerRow) run("BEGIN");
    if (shape == RawShape::savepointPerRowInOne) run("SAVEPOINT sp_" + std::to_string(n));
    sqlite3_bind_text(item, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(item, 2, row.title.data(), static_cast<int>(row.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(item, 3, row.content.data(), static_cast<int>(row.content.size()), SQLITE_STATIC);
    if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(item);
    sqlite3_bind_int64(indexed, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(indexed, 2, row.title.data(), static_cast<int>(row.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(indexed, 3, row.content.data(), static_cast<int>(row.content.size()), SQLITE_STATIC);
    if (sqlite3_step(indexed) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(indexed);
    if (shape == RawShape::savepointPerRowInOne) run("RELEASE sp_" + std::to_string(n));
    if (shape == RawShape::transactionPerRow) run("COMMIT");
  }
  if (shape != RawShape::transactionPerRow) run("COMMIT");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvel::bench
