// The few SQLite calls the benchmarks' raw runs make straight on a connection of their own: the
// connection opened, a statement text run whole, and a prepared statement stepped to its end again
// and again. Any failure throws, so a raw run never measures a write that did not happen.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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

// One row written through a prepared statement: the values bound in order from the first
// parameter (integers, doubles and texts; a text is read only during the call), then stepped to its
// end and reset for the next row.
template <typename... Values>
void writeRow(sqlite3* db, sqlite3_stmt* statement, const Values&... values) {
  int index = 0;
  const auto bind = [&](const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    ++index;
    if constexpr (std::is_floating_point_v<Value>) {
      sqlite3_bind_double(statement, index, value);
    } else if constexpr (std::is_integral_v<Value>) {
      sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
    } else {
      const std::string_view text(value);
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
  };
  (bind(values), ...);
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace quorvel::bench
