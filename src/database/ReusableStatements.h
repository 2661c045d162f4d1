// Prepared statements kept for reuse on the connection they were prepared on, so a read that runs
// the same statement text again skips preparing it (for a full-text join, preparing costs about as
// much as running a narrow search). One user at a time holds a statement: a second user of the
// same text meanwhile prepares one of its own. The engine owns one set and finalises a
// connection's statements before it closes that connection; reads queued on a connection never
// outlive its close. Any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class ReusableStatements {
 public:
  // The statement while one user holds it; handed back reset, with its bindings cleared (and
  // finalised instead when its last run failed).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          connection_(other.connection_),
          sql_(std::move(other.sql_)),
          statement_(std::exchange(other.statement_, nullptr)),
          closes_(other.closes_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { giveBack(); }

    bool ok() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    operator sqlite3_stmt*() const { return statement_; }
    int step() { return sqlite3_step(statement_); }

   private:
    friend class ReusableStatements;
    Lease(ReusableStatements* owner, sqlite3* connection, std::string sql, sqlite3_stmt* statement,
          std::uint64_t closes)
        : owner_(owner),
          connection_(connection),
          sql_(std::move(sql)),
          statement_(statement),
          closes_(closes) {}
    void giveBack();

    ReusableStatements* owner_ = nullptr;
    sqlite3* connection_ = nullptr;
    std::string sql_;
    sqlite3_stmt* statement_ = nullptr;
    std::uint64_t closes_ = 0;
  };

  ReusableStatements() = default;
  ReusableStatements(const ReusableStatements&) = delete;
  ReusableStatements& operator=(const ReusableStatements&) = delete;
  ~ReusableStatements();

  // The kept statement of this text on the connection, or a new one prepared to be kept; check
  // ok() (a failed prepare leaves the connection's error message in place).
  Lease take(sqlite3* connection, std::string_view sql);
  // Finalises every kept statement of the connection; the engine calls it just before closing it.
  void finalizeAll(sqlite3* connection);
  // How many statements are kept idle for the connection.
  std::size_t keptCount(sqlite3* connection) const;

  // Beyond this many idle statements of one connection, that connection's oldest is finalised.
  static constexpr std::size_t kCapacity = 32;

 private:
  struct Entry {
    sqlite3* connection;
    std::string sql;
    sqlite3_stmt* statement;
  };
  void keep(sqlite3* connection, std::string sql, sqlite3_stmt* statement, std::uint64_t closes);

  mutable std::mutex mutex_;
  std::vector<Entry> idle_;  // oldest first
  // Counts the closes, so a statement given back after its connection closed is finalised.
  std::uint64_t closes_ = 0;
};

}  // namespace quorvel
