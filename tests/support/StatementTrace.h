// The statements one SQLite connection starts, for tests that show how many statements a piece of
// work ran (or that it ran none).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::testing_support {

// The statements a connection starts, as prepared (placeholders unexpanded); trigger steps are
// left out.
class StatementTrace {
 public:
  void install(sqlite3* handle) {
    handle_ = handle;
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementTrace::callback, this);
  }
  void remove() {
    if (handle_ != nullptr) sqlite3_trace_v2(handle_, 0, nullptr, nullptr);
    handle_ = nullptr;
  }

  const std::vector<std::string>& statements() const { return statements_; }
  // The number of "?" of each statement, in order.
  std::vector<std::size_t> placeholderCounts() const {
    std::vector<std::size_t> counts;
    for (const std::string& sql : statements_) counts.push_back(std::count(sql.begin(), sql.end(), '?'));
    return counts;
  }

 private:
  static int callback(unsigned type, void* context, void* statement, void* text) {
    if (type != SQLITE_TRACE_STMT) return 0;
    const char* sql = static_cast<const char*>(text);
    if (sql != nullptr && std::strncmp(sql, "--", 2) == 0) return 0;
    const char* prepared = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<StatementTrace*>(context)->statements_.emplace_back(prepared != nullptr ? prepared : "");
    return 0;
  }

  sqlite3* handle_ = nullptr;
  std::vector<std::string> statements_;
};

}  // namespace quorvel::testing_support
