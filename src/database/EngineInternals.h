// What only the engine's own files and its stores touch: the connections themselves, the strict
// binding scope and the deleted-rows estimate. Nothing outside src/database/ (and its tests)
// includes this header; every other subsystem goes through SourcesDatabase and the stores.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "database/DBWriteError.h"

namespace quorvel {

class SourcesDatabase;

// A connection lent to one read. When a read queue has no read connection open and the read falls
// back to the write connection, the lease holds that connection's mutex from the first prepare to
// the last finalise, so no write-queue statement interleaves with the read or overwrites its error
// message. Leases of the queue's own read connection hold nothing.
class ReadLease {
 public:
  ReadLease() = default;
  ReadLease(sqlite3* handle, bool holdsMutex);
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  bool isWriteConnectionFallback() const { return holdsMutex_; }

 private:
  void release();
  sqlite3* handle_ = nullptr;
  bool holdsMutex_ = false;
};

// A handle on one engine's internals, cheap to make: SourcesDatabase::internals().
class EngineInternals {
 public:
  explicit EngineInternals(SourcesDatabase& engine) : engine_(engine) {}

  // ---- Connections ------------------------------------------------------------------------------

  // The read connection of the calling queue, or the write connection (with its mutex held) when
  // that queue has none open; empty when neither is open. Read methods take one lease per read.
  ReadLease readLease() const;
  // The connection of lookups admitted on the write queue or a read queue, and of the current-Set
  // read on any thread: nothing after a refused start-up; on a read queue its read connection (the
  // pipeline queue falls back to the user-interface one) or else the write connection; on any
  // other thread the write connection. The lease holds the write connection's mutex whenever the
  // caller is not the write queue itself.
  ReadLease readHandleForCurrentQueue() const;
  // The write connection; write queue only.
  sqlite3* writeConnection(std::string_view name) const;
  // The write connection without a queue check, for statement runners whose callers have made it.
  sqlite3* writeHandle() const;
  // Moves on with every commit of the write connection and every opening of a connection; any thread. An
  // answer read while it stayed the same (and while no other connection committed, which a read
  // connection's data version tells) is still the answer.
  std::uint64_t writeCommitCount() const;

  // What a failed step of a kept statement (SourcesDatabase::reusableStatements()) reports. A kept
  // statement meets a table dropped since it was kept at its step, not at a prepare; when its text
  // no longer prepares, the failure is the prepare failure a fresh statement would have met
  // (operation + ".prepare"); otherwise stepFailure unchanged. Build stepFailure first: the check
  // prepares the text again, which resets the connection's error.
  static DBWriteError keptStatementFailure(sqlite3* connection, std::string_view sql,
                                           std::string_view operation, DBWriteError stepFailure);

  // ---- Strict binding ---------------------------------------------------------------------------

  // Runs the binding body with the statement as the scope's own: a bind the body makes through the
  // strictTrackedBind calls and that fails throws bindFailed (operation + ".bind") when the body
  // returns. Scopes nest; the outer scope is restored on every path.
  void withStrictBindingScope(sqlite3_stmt* statement, std::string_view operation,
                              const std::function<void()>& body);
  // Records a failed bind of the active scope's statement (write queue only); returns the code.
  int recordStrictBindResult(int code, sqlite3_stmt* statement, int parameter);

  // ---- Deleted-rows estimate --------------------------------------------------------------------

  // Write queue. Inside a strict mutation the count waits for its outermost level to commit.
  void recordStrictDeletedEstimateLocked(std::int64_t count);
  // Write queue. Adds the count (1 or more) to the persisted estimate.
  void incrementDeletedEstimateLocked(std::int64_t count);

 private:
  SourcesDatabase& engine_;
};

}  // namespace quorvel
