// A SourcesDatabase on a file in the test's own temporary folder, with its own settings store.
// Start-up is finished when the constructor returns (unless a test holds it).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"
#include "support/DeathTests.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// The stored form of an embedding: its elements as little-endian single-precision values.
inline std::vector<std::uint8_t> embeddingBlobOf(const std::vector<float>& vector) {
  std::vector<std::uint8_t> bytes;
  for (const float element : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(element);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

// A settings store on a file whose delayed writes wait for a synchronize, or for the store's end:
// none runs on a thread of its own (the global queue's), so a test that forks keeps to the one
// thread it may fork from.
struct SettingsFile {
  explicit SettingsFile(std::filesystem::path file)
      : defaults(std::move(file), platform::Clock::system(), unrunWrites.get_executor()) {}
  // Never run: what it holds is dropped with it, after the store.
  asio::io_context unrunWrites;
  platform::UserDefaults defaults;
};

// The name beside a database file with that suffix ("-wal", "-shm").
inline std::filesystem::path sideOf(const std::filesystem::path& file, const char* suffix) {
  return std::filesystem::path(file.string() + suffix);
}

class TestDatabase {
 public:
  // options.defaults is filled in when empty; the database file is <temp>/db/sources.db.
  explicit TestDatabase(SourcesDatabase::Options options = SourcesDatabase::Options{},
                        bool waitForStartup = true)
      : settings_(dir_ / "settings.json") {
    std::filesystem::create_directories(folder());
    ::setenv("QUORVEL_DB_PATH", (folder().string() + "/").c_str(), 1);
    if (options.defaults == nullptr) options.defaults = &settings_.defaults;
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    if (waitForStartup && !options.holdStartupForTesting) database_->dbQueue().drain();
  }
  ~TestDatabase() {
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
  }

  SourcesDatabase& db() { return *database_; }
  SourcesDatabase* operator->() { return database_.get(); }
  platform::UserDefaults& defaults() { return settings_.defaults; }
  std::filesystem::path folder() const { return dir_.path() / "db"; }
  std::filesystem::path file() const { return folder() / "sources.db"; }
  const TempDir& dir() const { return dir_; }

  // Runs fn on the write queue and returns its value.
  template <class F>
  auto onWriteQueue(F&& fn) {
    return database_->dbQueue().sync(std::forward<F>(fn));
  }
  template <class F>
  auto onReadQueue(F&& fn) {
    return database_->dbReadQueue().sync(std::forward<F>(fn));
  }
  template <class F>
  auto onPipelineQueue(F&& fn) {
    return database_->dbReadPipelineQueue().sync(std::forward<F>(fn));
  }

  // Closes and destroys the database, e.g. to reopen the same file.
  void close() { database_.reset(); }
  void reopen(SourcesDatabase::Options options = SourcesDatabase::Options{}) {
    database_.reset();
    if (options.defaults == nullptr) options.defaults = &settings_.defaults;
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();
  }

 private:
  TempDir dir_;
  SettingsFile settings_;
  std::unique_ptr<SourcesDatabase> database_;
};

// What a lenient write left when it failed: its answer, the failures its handler received and the
// lines it wrote to standard output.
struct LenientFailure {
  bool result = true;
  std::vector<DBWriteError> received;
  std::string output;
};

// Runs a lenient write, handing it the list its failure handler collects into, and captures what it
// writes to standard output.
template <class F>
LenientFailure captureLenientFailure(F&& write) {
  LenientFailure failure;
  ::testing::internal::CaptureStdout();
  failure.result = write(&failure.received);
  failure.output = ::testing::internal::GetCapturedStdout();
  return failure;
}

// Where a queue-guard death test makes its call: on one of the database queues, on the main thread
// (a manual main queue on the test thread) or on a thread that is none of them.
enum class CallSite { writeQueue, readQueue, pipelineQueue, mainThread, foreignThread };

// Builds a database of its own and makes the call at the site. Meant for the statement of a
// threadsafe death test, which runs it in a fresh process.
void callOnFreshDatabase(CallSite site, const std::function<void(SourcesDatabase&)>& call);

// The store a guard case calls, reached from the engine.
template <class Store>
Store& storeOf(SourcesDatabase& database) {
  if constexpr (std::is_same_v<Store, ProcessingStateStore>) {
    return database.processing();
  } else if constexpr (std::is_same_v<Store, KnowledgeStore>) {
    return database.knowledge();
  } else if constexpr (std::is_same_v<Store, ChunkStore>) {
    return database.knowledge().chunks();
  } else if constexpr (std::is_same_v<Store, ChatStore>) {
    return database.knowledge().chat();
  } else {
    static_assert(std::is_same_v<Store, SourceStore>);
    return database.sources();
  }
}

// One row of a table of queue-guard death tests: where the call is made, the call on a store and
// the message the program must stop with.
template <class Store>
struct GuardCase {
  CallSite site;
  void (*call)(Store&);
  std::string message;
};
using ProcessingGuardCase = GuardCase<ProcessingStateStore>;

// Expects each call, made on a fresh database at its site, to stop the program with its message.
// For the statement of a threadsafe death test.
template <class Store>
void expectGuardDeaths(const std::vector<GuardCase<Store>>& cases) {
  for (const GuardCase<Store>& c : cases) {
    EXPECT_DEATH(callOnFreshDatabase(c.site, [&](SourcesDatabase& d) { c.call(storeOf<Store>(d)); }),
                 fatalMessage(c.message))
        << c.message;
  }
}
// The processing store's tables, written as braced lists.
inline void expectGuardDeaths(const std::vector<ProcessingGuardCase>& cases) {
  expectGuardDeaths<ProcessingStateStore>(cases);
}

// Records every statement one of the database's connections starts: its text and its number of
// parameters. Shows how many statements a read or write ran (or did not run) and how many values
// each bound.
class ConnectionStatementTrace {
 public:
  ConnectionStatementTrace(const ConnectionStatementTrace&) = delete;
  ConnectionStatementTrace& operator=(const ConnectionStatementTrace&) = delete;

  // The parameter counts of the statements whose text holds the fragment, in the order they ran.
  std::vector<int> parameterCounts(std::string_view fragment) const {
    std::vector<int> counts;
    for (const Run& run : runs_) {
      if (run.sql.find(fragment) != std::string::npos) counts.push_back(run.parameters);
    }
    return counts;
  }
  std::size_t runCount() const { return runs_.size(); }
  // The statements whose text, with the bound values written in, holds the fragment, in the order
  // they ran.
  std::vector<std::string> expandedContaining(std::string_view fragment) const {
    std::vector<std::string> found;
    for (const Run& run : runs_) {
      if (run.expanded.find(fragment) != std::string::npos) found.push_back(run.expanded);
    }
    return found;
  }
  // Called with each statement's text as it starts, on the connection's queue: where a test makes
  // something happen while a read is under way.
  std::function<void(std::string_view sql)> onStatement;

 protected:
  // onQueue runs a job on the connection's own queue and returns when it is done.
  ConnectionStatementTrace(std::function<void(const std::function<void()>&)> onQueue,
                           const std::function<sqlite3*()>& connection)
      : onQueue_(std::move(onQueue)) {
    onQueue_([&] {
      handle_ = connection();
      sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &ConnectionStatementTrace::record, this);
    });
  }
  ~ConnectionStatementTrace() {
    onQueue_([this] { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); });
  }

 private:
  static int record(unsigned /*type*/, void* context, void* statement, void* /*text*/) {
    auto* self = static_cast<ConnectionStatementTrace*>(context);
    auto* prepared = static_cast<sqlite3_stmt*>(statement);
    char* expanded = sqlite3_expanded_sql(prepared);
    self->runs_.push_back(
        {sqlite3_sql(prepared), sqlite3_bind_parameter_count(prepared), expanded != nullptr ? expanded : ""});
    sqlite3_free(expanded);
    if (self->onStatement) self->onStatement(self->runs_.back().sql);
    return 0;
  }

  struct Run {
    std::string sql;
    int parameters = 0;
    std::string expanded;
  };

  std::function<void(const std::function<void()>&)> onQueue_;
  sqlite3* handle_ = nullptr;
  std::vector<Run> runs_;
};

// The user-interface read queue's connection.
class ReadQueueStatementTrace : public ConnectionStatementTrace {
 public:
  explicit ReadQueueStatementTrace(TestDatabase& db)
      : ConnectionStatementTrace([&db](const std::function<void()>& job) { db.onReadQueue(job); },
                                 [&db] { return db->internals().readLease().get(); }) {}
};

// The pipeline read queue's connection.
class PipelineQueueStatementTrace : public ConnectionStatementTrace {
 public:
  explicit PipelineQueueStatementTrace(TestDatabase& db)
      : ConnectionStatementTrace([&db](const std::function<void()>& job) { db.onPipelineQueue(job); },
                                 [&db] { return db->internals().readLease().get(); }) {}
};

// The write connection.
class WriteStatementTrace : public ConnectionStatementTrace {
 public:
  explicit WriteStatementTrace(TestDatabase& db)
      : ConnectionStatementTrace([&db](const std::function<void()>& job) { db.onWriteQueue(job); },
                                 [&db] { return db->internals().writeConnection("WriteStatementTrace"); }) {}
};

// Runs one SQL statement on a fresh connection of its own and returns column 0 of its first row as text.
std::string queryText(const std::filesystem::path& file, const std::string& sql);

// The plan of a statement (the detail lines of EXPLAIN QUERY PLAN), its values written in, made on a
// fresh read-only connection of its own, which reads the planner's statistics as they are now. A
// statement that cannot be prepared fails the test.
std::vector<std::string> queryPlanLines(const std::filesystem::path& file, const std::string& sql);

// Runs SQL (statements one after the other) on a fresh connection of its own, as another program
// writing the same file would; true when every statement succeeded.
bool execOnAnotherConnection(const std::filesystem::path& file, const std::string& sql);

// "name:source:confidence" of each tag assignment of the item, by name, joined with ","; "NULL" for
// an absent source or confidence, the empty text for an item without tags.
std::string tagAssignments(const std::filesystem::path& file, std::int64_t itemId);

// The number of rows of each table, by name: what a failed write must leave as it was.
std::map<std::string, std::int64_t> tableCounts(const std::filesystem::path& file,
                                                const std::vector<std::string>& tables);

// The DBWriteError that call throws on the write queue; a failed expectation when it throws none.
DBWriteError writeErrorOf(TestDatabase& db, const std::function<void()>& call);

// A fixture base: a database on a file of its own whose clock is a ManualClock the test moves, with
// the two helpers most store tests want.
class ClockedDatabase {
 protected:
  ClockedDatabase() : clock(manual), db(databaseOptions()) {}

  // Runs the statements on the write queue; a failure throws out of the test.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  // The options the database was opened with, for a reopen.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }

  platform::ManualExecutor manual;
  platform::ManualClock clock;
  TestDatabase db;
};

}  // namespace quorvel::testing_support
