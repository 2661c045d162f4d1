// The few SQLite calls the benchmarks' raw runs make straight on a connection of their own: the
// connection opened, a statement text run whole, and a prepared statement stepped to its end again
// and again. Any failure throws, so a raw run never measures a write that did not happen.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel::bench {

using RawConnection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// The file opened (made when missing) on a connection closed when the answer goes.
inline RawConnection openRaw(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open(file.c_str(), &db);
  RawConnection connection(db, sqlite3_close);
  if (code != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  return connection;
}

inline void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
  }
}

class RawStatement {
 public:
  RawStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot prepare ") + sql + ": " + sqlite3_errmsg(db));
  }
  ~RawStatement() { sqlite3_finalize(statement_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  // A copy of the text, bound at the index.
  void text(int index, const std::string& value) {
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  // Steps to its end and resets for the next run.
  void run() {
    if (sqlite3_step(statement_) != SQLITE_DONE) throw std::runtime_error("write failed");
    sqlite3_reset(statement_);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace quorvel::bench
