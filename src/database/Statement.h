// A prepared statement that is finalised on every path, and the date convention of the store:
// REAL seconds since 1970, where NULL, zero or below means no date.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

using DbDate = std::chrono::system_clock::time_point;

double secondsSince1970(DbDate date);
DbDate dateFromSecondsSince1970(double seconds);

// The connection's last result code; nothing without a connection.
std::optional<std::int32_t> connectionErrorCode(sqlite3* connection);

// A text column with its full byte length (embedded NULs kept); NULL reads as the empty text.
std::string columnText(sqlite3_stmt* statement, int column);
// The same, with NULL kept apart as nothing.
std::optional<std::string> columnNullableText(sqlite3_stmt* statement, int column);

// The connections are opened in serialised mode. Held once for a whole scan, the connection's
// (recursive) mutex is not taken again by every step and column read of the scan. Hold it only
// around SQLite calls: never across logging or other waits.
class ConnectionHold {
 public:
  explicit ConnectionHold(sqlite3* connection) : mutex_(sqlite3_db_mutex(connection)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionHold() { sqlite3_mutex_leave(mutex_); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

class Statement {
 public:
  Statement() = default;
  // Prepares on the connection; check ok() (a failure leaves the handle empty).
  Statement(sqlite3* connection, std::string_view sql);
  ~Statement() { reset(); }
  Statement(Statement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)), code_(other.code_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  // The result code of the prepare call.
  int prepareCode() const { return code_; }
  sqlite3_stmt* get() const { return statement_; }
  operator sqlite3_stmt*() const { return statement_; }

  int step() { return sqlite3_step(statement_); }
  void reset();

 private:
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

}  // namespace quorvel
