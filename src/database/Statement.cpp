#include "database/Statement.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace quorvel {

double secondsSince1970(DbDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

DbDate dateFromSecondsSince1970(double seconds) {
  // The clock counts nanoseconds in 64 bits (about 292 years either side of 1970); a stored value
  // beyond that is clamped rather than overflowing.
  constexpr double kLimit = 9.2e9;
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  return DbDate(std::chrono::duration_cast<DbDate::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<std::int32_t> connectionErrorCode(sqlite3* connection) {
  if (connection == nullptr) return std::nullopt;
  return sqlite3_errcode(connection);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<std::string> columnNullableText(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return columnText(statement, column);
}

Statement::Statement(sqlite3* connection, std::string_view sql) {
  if (connection == nullptr) {
    code_ = SQLITE_MISUSE;
    return;
  }
  // A length beyond int must not wrap negative (SQLite would read on to a NUL past the view);
  // clamped, SQLite refuses the text as too big.
  const int length = static_cast<int>(std::min<std::size_t>(sql.size(), INT_MAX));
  code_ = sqlite3_prepare_v2(connection, sql.data(), length, &statement_, nullptr);
  if (code_ != SQLITE_OK && statement_ != nullptr) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    reset();
    statement_ = std::exchange(other.statement_, nullptr);
    code_ = other.code_;
  }
  return *this;
}

void Statement::reset() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  statement_ = nullptr;
}

}  // namespace quorvel
