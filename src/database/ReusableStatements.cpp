#include "database/ReusableStatements.h"

#include <algorithm>

namespace quorvel {

ReusableStatements::Lease& ReusableStatements::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    owner_ = std::exchange(other.owner_, nullptr);
    connection_ = other.connection_;
    sql_ = std::move(other.sql_);
    statement_ = std::exchange(other.statement_, nullptr);
    closes_ = other.closes_;
  }
  return *this;
}

void ReusableStatements::Lease::giveBack() {
  if (statement_ == nullptr) return;
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (owner_ == nullptr) {
    sqlite3_finalize(statement);
    return;
  }
  owner_->keep(connection_, std::move(sql_), statement, closes_);
}

ReusableStatements::~ReusableStatements() {
  for (const Entry& entry : idle_) sqlite3_finalize(entry.statement);
}

ReusableStatements::Lease ReusableStatements::take(sqlite3* connection, std::string_view sql) {
  // No connection (closed, or refused at start-up): nothing to prepare on.
  if (connection == nullptr) return Lease();
  std::uint64_t closes = 0;
  {
    std::lock_guard lock(mutex_);
    closes = closes_;
    const auto found = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& entry) {
      return entry.connection == connection && entry.sql == sql;
    });
    if (found != idle_.end()) {
      Lease lease(this, connection, std::move(found->sql), found->statement, closes);
      idle_.erase(found);
      return lease;
    }
  }
  sqlite3_stmt* statement = nullptr;
  // Persistent: SQLite plans it as a statement that lives long; a schema change prepares it again.
  if (sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return Lease();
  }
  return Lease(this, connection, std::string(sql), statement, closes);
}

void ReusableStatements::keep(sqlite3* connection, std::string sql, sqlite3_stmt* statement,
                              std::uint64_t closes) {
  // A statement whose last run failed (its table gone, say) is not kept: the next user prepares
  // afresh and meets the failure there.
  const bool failed = sqlite3_reset(statement) != SQLITE_OK;
  sqlite3_clear_bindings(statement);
  sqlite3_stmt* dropped = statement;
  {
    std::lock_guard lock(mutex_);
    if (!failed && closes == closes_) {
      idle_.push_back(Entry{connection, std::move(sql), statement});
      dropped = nullptr;
      // Counted per connection: each reader of the pool keeps the statements of its own reads,
      // so one busy connection does not push out what the others keep.
      const auto sameConnection = [&](const Entry& entry) { return entry.connection == connection; };
      if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameConnection)) > kCapacity) {
        const auto oldest = std::find_if(idle_.begin(), idle_.end(), sameConnection);
        dropped = oldest->statement;
        idle_.erase(oldest);
      }
    }
  }
  // Outside the lock: finalising waits for the statement's connection.
  sqlite3_finalize(dropped);
}

void ReusableStatements::finalizeAll(sqlite3* connection) {
  std::lock_guard lock(mutex_);
  ++closes_;
  std::erase_if(idle_, [&](const Entry& entry) {
    if (entry.connection != connection) return false;
    sqlite3_finalize(entry.statement);
    return true;
  });
}

std::size_t ReusableStatements::keptCount(sqlite3* connection) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      idle_.begin(), idle_.end(), [&](const Entry& entry) { return entry.connection == connection; }));
}

}  // namespace quorvel
