// The state of the database as one read connection is about to read it: the engine's write commit
// count, the connection and its data version (which moves when any other connection commits), and
// what else the answer depends on (the current Set, a bound text). While all of it stays the same, a
// read would give the same answer again, so repeated reads of a library at rest can be answered
// from what was read last. Any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

class SourcesDatabase;

struct DatabaseReading {
  std::uint64_t writeCommits = 0;
  sqlite3* connection = nullptr;
  // -1 when the connection's data version could not be read: such a reading never stands for an
  // unchanged database.
  std::int64_t dataVersion = 0;
  std::string scope;

  bool usable() const { return dataVersion >= 0; }
  bool operator==(const DatabaseReading&) const = default;
};

// Taken before the read it guards, so that a commit landing during the read moves the next one.
DatabaseReading readDatabaseReading(SourcesDatabase& database, sqlite3* connection, std::string scope);

// The last answer of one read on each read connection, and the reading it was taken at: the read
// queues have connections of their own, and each keeps its own answer.
template <class Value>
class UnchangedReadMemo {
 public:
  std::optional<Value> valueIfUnchanged(const DatabaseReading& now) const {
    if (!now.usable()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = last_.find(now.connection);
    if (found == last_.end() || found->second.first != now) return std::nullopt;
    return found->second.second;
  }

  void record(DatabaseReading before, Value value) {
    std::lock_guard lock(mutex_);
    if (!before.usable()) {
      last_.erase(before.connection);
      return;
    }
    sqlite3* connection = before.connection;
    last_.insert_or_assign(connection, std::pair(std::move(before), std::move(value)));
  }

 private:
  mutable std::mutex mutex_;
  std::map<sqlite3*, std::pair<DatabaseReading, Value>> last_;
};

}  // namespace quorvel
