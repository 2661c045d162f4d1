// The database engine: a single SQLite file reached through a write connection and read-only
// connections, each bound to its own serial queue: the user-interface read queue (the first of a
// small pool of readers that performRead spreads its blocks over) and the pipeline's. Every
// operation is synchronous and asserts its queue; asynchronous code reaches the queues only
// through the bridges (performRead,
// performPipelineRead, performWrite, performWriteThrowing), which first await the start-up. The
// rows of each subsystem are read and written by its store, owned by the engine and reached
// through it: items(), sources(), processing(), knowledge() and searchIndex().
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "database/DBWriteError.h"
#include "database/DatabaseMaintenance.h"
#include "database/LibraryStorageHealth.h"
#include "database/ReadBlockResult.h"
#include "database/ReusableStatements.h"
#include "database/Statement.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class ManualExecutor;
class UserDefaults;
}  // namespace platform

class EngineInternals;
class ItemStore;
class LibraryFileSystem;
class LibraryFileWatch;
class KnowledgeStore;
class ProcessingStateStore;
class SearchIndexStore;
class SourceStore;
class SourcesDatabase;

// Every transaction of the store begins IMMEDIATE; the mode is a closed set so that no text
// reaches the BEGIN statement.
enum class TransactionMode { immediate };

class SourcesDatabase {
 public:
  using DatabaseStartupRefusal = quorvel::DatabaseStartupRefusal;
  using DatabaseStartupRefusedError = quorvel::DatabaseStartupRefusedError;
  // Binding code of a strict statement; it may throw.
  using BindFunction = std::function<void(sqlite3_stmt*)>;

  static constexpr std::int32_t kSupportedSchemaVersion = 5;

  static constexpr std::string_view kWriteQueueLabel = "qiv.quorvel.db.write";
  static constexpr std::string_view kReadQueueLabel = "qiv.quorvel.db.read";
  static constexpr std::string_view kPipelineReadQueueLabel = "qiv.quorvel.db.read.pipeline";
  // Queue-specific keys: the write queue carries 1 under the queue key; the two read queues carry
  // 2 (user interface) and 3 (pipeline) under the read key.
  static constexpr int kQueueKey = 0x51'44'42'01;
  static constexpr int kReadQueueKey = 0x51'44'42'02;
  static constexpr std::intptr_t kWriteQueueValue = 1;
  static constexpr std::intptr_t kReadQueueValue = 2;
  static constexpr std::intptr_t kPipelineReadQueueValue = 3;
  // The pool's other readers carry the read queue's value under the read key and their place in
  // the pool (1 and up) under this one.
  static constexpr int kReadPoolSlotKey = 0x51'44'42'03;
  static constexpr std::string_view kPooledReadQueueLabel = "qiv.quorvel.db.read.pool";
  // The pool never grows past this many readers, whatever the hardware: each holds a connection
  // with its own page cache.
  static constexpr std::size_t kMaxReadConnections = 4;

  static constexpr std::string_view kLegacyDatabaseFileName = "quorvel.db";

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    platform::Clock* clock = nullptr;            // the system clock when null
    platform::MainQueue* mainQueue = nullptr;    // decides what "the main thread" is; shared when null
    // Runs the three queues on a test's manual executor instead of three threads.
    platform::ManualExecutor* queueExecutor = nullptr;
    // Readers that performRead spreads its blocks over, the user-interface read queue first; 0
    // takes min(kMaxReadConnections, hardware threads), or 1 on a manual executor.
    std::size_t readConnectionCount = 0;
    // Test seams: start-up waits for releaseStartupForTesting(); a migration step runs inside
    // runMigrations() and may throw.
    bool holdStartupForTesting = false;
    std::function<void(SourcesDatabase&)> migrationStepForTesting;
  };

  // The program's instance, created on first use; its start-up is queued at once.
  static SourcesDatabase& shared();

  // Creates the queues and queues the start-up on the write queue; touches no file.
  SourcesDatabase();
  explicit SourcesDatabase(Options options);
  // Drains the three queues (the start-up included), then closes the connections.
  ~SourcesDatabase();
  SourcesDatabase(const SourcesDatabase&) = delete;
  SourcesDatabase& operator=(const SourcesDatabase&) = delete;

  // ---- Stores -----------------------------------------------------------------------------------

  ItemStore& items() { return *items_; }
  SourceStore& sources() { return *sources_; }
  ProcessingStateStore& processing() { return *processing_; }
  KnowledgeStore& knowledge() { return *knowledge_; }
  SearchIndexStore& searchIndex() { return *searchIndex_; }
  // Statements kept prepared on each connection for reads that run the same text again.
  ReusableStatements& reusableStatements() { return reusableStatements_; }
  // Whether the library's disk takes writes, as the engine's file layer finds it.
  LibraryStorageHealth& storageHealth() { return *storageHealth_; }

  // Test seam: every write of a file below the folder, through the engine's connections, fails as
  // on a disk with that fault (the library's own files, and the copies its backups write), until
  // stopped. Any thread.
  void failWritesBelowForTesting(const std::filesystem::path& folder, StorageFault fault);
  void stopFailingWritesForTesting();
  // Test seam: files below the folder are ones this process may read but not write, as a file
  // without write permission is to anyone but root (the library's check and its opening alike; an
  // empty folder ends it); the next count flushes below the folder fail as on a failing disk.
  void treatAsReadOnlyBelowForTesting(const std::filesystem::path& folder);
  void failSyncsBelowForTesting(const std::filesystem::path& folder, int count);
  // Any thread: the shared instance's storage health takes that final fault, now or as it is made.
  static void endSharedLibraryWrites(StorageFault reason);
  // Test seam: the watch's thread ends, for a test that forks from a process of one thread.
  void stopWatchingLibraryFilesForTesting();

  // ---- Start-up -------------------------------------------------------------------------------

  // Completes once start-up has ended on any path; one asynchronous hop even when it already has.
  // Never fails and does not observe cancellation.
  asio::awaitable<void> waitForStartupReady();
  asio::awaitable<std::optional<DatabaseStartupRefusal>> startupRefusal();
  // Runs callback once start-up has ended (at once, on this thread, when it already has).
  void whenStartupReady(std::function<void()> callback);
  bool hasStartupEnded() const;
  void releaseStartupForTesting();
  // The refusal the start-up makes for a library whose folder cannot be made or written, or whose
  // database file this process may not write, found at once and without opening the database (the
  // folder is made when missing), so that a launch can end before it opens a window. Nothing when
  // both are usable or the location is unknown; the start-up still decides on everything else.
  // Any thread.
  std::optional<DatabaseStartupRefusal> libraryFolderRefusal() const;

  // ---- Queues and their checks ----------------------------------------------------------------

  platform::SerialQueue& dbQueue() const { return *dbQueue_; }
  platform::SerialQueue& dbReadQueue() const { return *dbReadQueue_; }
  platform::SerialQueue& dbReadPipelineQueue() const { return *dbReadPipelineQueue_; }
  // How many readers performRead spreads its blocks over (1 or more), and the queue of each; the
  // first is dbReadQueue().
  std::size_t readConnectionCount() const { return readers_.size(); }
  platform::SerialQueue& pooledReadQueue(std::size_t slot) const { return *readers_.at(slot)->queue; }

  bool isOnDBQueue() const;
  bool isOnReadQueue() const;
  bool isOnMainThread() const;
  void debugAssertOnDBQueue(std::string_view name) const;
  void debugAssertOnReadQueue(std::string_view name) const;
  void debugAssertOnDBOrReadQueue(std::string_view name) const;
  [[noreturn]] static void failQueueAssertion(std::string_view message);

  // ---- Connections ----------------------------------------------------------------------------

  // The connections themselves, the strict binding scope and the deleted-rows estimate: the
  // engine's surface for its stores, declared in database/EngineInternals.h, which nothing outside
  // the database folder includes.
  EngineInternals internals();
  std::optional<std::filesystem::path> databaseFileURL() const;

  // Drain each read queue and close (or open) its connection on it, so that no read can start on
  // a connection being closed. Write queue only; maintenance uses them around a full vacuum.
  void closeReadHandlesLocked();
  void reopenReadHandlesLocked();
  bool hasReadConnections() const;
  // Closes only the pipeline read connection (on its queue), for tests of the fallbacks.
  void closePipelineReadHandleForTesting();

  // ---- Shared facts -----------------------------------------------------------------------------

  std::optional<DatabaseStartupRefusal> startupRefusalState() const;
  // Both loaded at start-up from the settings "searchIndexLanguage" and "contentIndexEnabled".
  std::optional<std::string> searchIndexLanguage() const;
  void setSearchIndexLanguage(std::optional<std::string> language);
  bool isContentIndexEnabled() const { return contentIndexEnabled_.load(); }
  // Sets whether the content index is maintained and keeps the value under the setting
  // "contentIndexEnabled", so it holds after restarts too. Write queue; only ever called with true.
  void setContentIndexEnabled(bool enabled);

  const std::string& testDatabaseInstanceToken() const { return testDatabaseInstanceToken_; }

  platform::UserDefaults& defaults() const { return *defaults_; }
  platform::Clock& clock() const { return *clock_; }

  // ---- Helpers ----------------------------------------------------------------------------------

  // "PRAGMA user_version;" on the write connection; write queue.
  std::int32_t currentMigrationUserVersion();

  // A write-ahead log past this size is one the passive checkpoints after each commit could not
  // restart (a reader was always in it): the write that finds it so empties it. Not more often
  // than the retry time, since emptying waits for the readers.
  static constexpr std::uintmax_t kLargeWALBytes = 64ull * 1024 * 1024;
  static constexpr std::chrono::seconds kLargeWALCheckpointRetry{5};
  // Write queue, after a write: the log folded into the file and truncated when it has grown large
  // and no transaction is open. Never throws.
  void checkpointLargeWALLocked() noexcept;
  // Rows the write connection changes (sqlite3_total_changes64) before the planner's statistics are
  // first refreshed: SQLite's advice is PRAGMA optimize after large changes, and an index session
  // or a rebuild of a full-text index is one.
  static constexpr std::int64_t kStatisticsRefreshChangedRows = 10'000;
  // Write queue, after a write: PRAGMA optimize (optimizeStatisticsLocked) once that many rows, or
  // as many as the connection had changed when it last ran, have changed since, and no transaction
  // is open. Never throws.
  void refreshStatisticsAfterLargeChangesLocked() noexcept;
  // Runs both checks when a write job ends, whichever way it ends: the statistics first, so the
  // log also folds in what they wrote.
  struct WriteJobUpkeep {
    explicit WriteJobUpkeep(SourcesDatabase& engine) : engine(engine) {}
    ~WriteJobUpkeep() {
      engine.refreshStatisticsAfterLargeChangesLocked();
      engine.checkpointLargeWALLocked();
    }
    WriteJobUpkeep(const WriteJobUpkeep&) = delete;
    WriteJobUpkeep& operator=(const WriteJobUpkeep&) = delete;
    SourcesDatabase& engine;
  };
  // The connection's error message, or "unknown sqlite error".
  static std::string sqliteMessage(sqlite3* connection);
  // A write error of this kind carrying the connection's result code and message.
  static DBWriteError connectionError(DBWriteErrorKind kind, std::string operation, sqlite3* connection);
  // Whole milliseconds since a steady-clock instant, rounded half away from zero.
  std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point since) const;

  // Test-host file rules of the database engine.
  static std::filesystem::path defaultUnitTestDatabaseURL(
      const std::optional<std::filesystem::path>& baseDirectory, std::string_view instanceToken);
  static std::optional<std::filesystem::path> expectedContainerDatabasePath(
      const std::optional<std::string>& bundleId);

  // ---- Statement execution ----------------------------------------------------------------------

  // Lenient: logs "DB exec error: <message>"; does nothing after a refused start-up.
  void executeSQL(std::string_view sql);
  // Strict: throws the refusal, or stepFailed under the operation unchanged.
  void executeSQLThrowing(std::string_view sql, std::string_view operation);
  // Lenient single statement; true when the step reported done. Binding results are ignored.
  bool executeUpdate(std::string_view sql, const BindFunction& bind);
  // Any connection; the trimmed text of column 0 of the first row, nothing when blank or absent.
  static std::optional<std::string> querySingleTrimmedText(sqlite3* handle, std::string_view sql,
                                                           const BindFunction& bind = {});

  // Strict runners on the write connection: prepare (".prepare"), bind in a strict binding scope
  // (".bind"), step, finalise on every path.
  std::int64_t executeUpdateThrowing(std::string_view sql, std::string_view operation,
                                     const BindFunction& bind = {});
  std::int64_t executeReturningInt64Throwing(std::string_view sql, std::string_view operation,
                                             const BindFunction& bind = {});
  void finishStrictSingleRowSelect(sqlite3_stmt* statement, std::string_view operation);

  // Bind calls whose failures a strict binding scope on the write queue records.
  int strictTrackedBindInt(sqlite3_stmt* statement, int index, std::int32_t value);
  int strictTrackedBindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
  int strictTrackedBindDouble(sqlite3_stmt* statement, int index, double value);
  int strictTrackedBindText(sqlite3_stmt* statement, int index, const char* text, int length,
                            sqlite3_destructor_type destructor);
  int strictTrackedBindBlob(sqlite3_stmt* statement, int index, const void* bytes, int length,
                            sqlite3_destructor_type destructor);
  int strictTrackedBindNull(sqlite3_stmt* statement, int index);

  // Binds UTF-8 text as a copy, up to its first NUL.
  void bindText(std::string_view text, sqlite3_stmt* to, int index);
  void strictBindText(std::string_view text, sqlite3_stmt* to, int index) { bindText(text, to, index); }
  void bindOptionalInt(std::optional<std::int64_t> value, sqlite3_stmt* to, int index);
  void bindOptionalDate(std::optional<DbDate> value, sqlite3_stmt* to, int index);
  // NULL, zero or below is no date.
  static std::optional<DbDate> columnDate(sqlite3_stmt* statement, int index);

  // ---- Transactions, savepoints and strict mutations ---------------------------------------------

  // BEGIN <mode> TRANSACTION / COMMIT, or ROLLBACK (and an emergency rollback when that fails).
  // Throws DBWriteError only; a non-database error becomes transactionFailed under the operation.
  void withTransaction(TransactionMode mode, std::string_view operation, const std::function<void()>& body);
  // A savepoint named "sp_<n>" at any depth; a failure undoes only its own statements.
  void withSavepoint(std::string_view operation, const std::function<void()>& body);
  // A savepoint that returns the body's value and holds back the deleted-row count until the
  // outermost strict level succeeds.
  template <class F>
  auto withStrictMutationSavepoint(std::string_view operation, F&& body)
      -> std::remove_cvref_t<std::invoke_result_t<F&>>;
  // Runs the body only while the token is current and its source row (and the item, when given)
  // still matches, holding the registry's lock across the checks and the body.
  template <class F>
  auto performSourceMutation(const SourceRunToken& token, SourceLifecycleRegistry& registry,
                             std::optional<std::int64_t> itemId, bool requireActive,
                             std::string_view operation, F&& body);
  // "ROLLBACK;" straight on the write connection; the text says whether autocommit is back.
  std::string emergencyRollbackStatus();
  // Whether no transaction is open on the write connection (the scope chooser of write units).
  bool isWriteConnectionInAutocommit() const;

  // ---- Migrations and the key-value table ---------------------------------------------------------

  // Whether the table has a column of exactly that name; only the store's own tables are looked up.
  bool columnExists(std::string_view table, std::string_view column);
  void addColumnIfMissing(std::string_view table, std::string_view column, std::string_view ddl);
  void backfillEmbeddingMetadata();
  void backfillStableUUIDs();
  void pruneOrphanedMultiSourceSummaryCaches();
  void setMigrationUserVersion(std::int32_t version);
  // Read queues; the source row id of a namespace, or nothing.
  std::optional<std::int64_t> getSourceIdByNamespaceRead(std::string_view sourceNamespace);
  // Read queues; the value stored for the source with that namespace and that key.
  std::optional<std::string> getKV(std::string_view sourceNamespace, std::string_view key);
  // Write queue; inserts or replaces one value; noRowReturned when the source does not exist.
  void setKVThrowing(std::int64_t sourceId, std::string_view key, std::string_view value,
                     std::string_view operation);

  // ---- Maintenance (write queue; none throws) -------------------------------------------------------

  DatabaseMaintenanceActionResult runCheckpointLocked(SQLiteCheckpointMode mode);
  void checkpointWALOnDBQueue(bool truncate);
  DatabaseMaintenanceActionResult runPragmaOptimizeIfDueLocked();
  // "PRAGMA optimize;" on the write connection (action "pragma_optimize"), after planning there the
  // reads whose plans the statistics shape: PRAGMA optimize looks only at the tables its own
  // connection planned with them, and the write connection finds its rows by key.
  DatabaseMaintenanceActionResult optimizeStatisticsLocked();
  DatabaseMaintenanceActionResult runFTSOptimizeIfDueLocked();
  DatabaseMaintenanceActionResult runIncrementalVacuumLocked(std::int64_t pages);
  DatabaseMaintenanceActionResult runFullVacuumExclusiveLocked();
  bool ensureAutoVacuumConfiguredForIncrementalLocked();
  DatabaseMaintenanceMetrics collectDatabaseMaintenanceMetricsLocked();
  std::int64_t pragmaIntLocked(MaintenancePragma pragma);
  void drainReadQueuesLocked();
  std::int64_t deletedEstimateSinceFTSOptimize();
  void resetDeletedEstimateAfterFTSOptimizeLocked();
  // Writes a consistent copy of the live database to the destination through a temporary file;
  // throws DatabaseBackupError (or the file system's error when the folder cannot be created).
  void exportDatabaseOnDBQueue(const std::filesystem::path& destination);
  // Replaces sqlite3_backup_step in tests (busy and locked answers).
  std::function<int(sqlite3_backup*, int)> backupStepForTesting_;

  // The same actions from any task, after the start-up, on the write queue.
  asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics();
  asio::awaitable<DatabaseMaintenanceActionResult> runCheckpoint(SQLiteCheckpointMode mode);
  asio::awaitable<void> checkpointWALForSleep();
  // At quit, from any thread: has the write queue, after the writes queued before, bring the
  // planner's statistics up to date when rows changed since they last were (PRAGMA optimize before
  // the connection's end, as SQLite advises), then fold the write-ahead log into the file and empty
  // it, so that no large log stays behind the program. The future is ready once it has, false when
  // the checkpoint failed (logged); the caller decides how long the quit may wait for it.
  std::shared_future<bool> optimizeAndCheckpointForQuit();
  asio::awaitable<DatabaseMaintenanceActionResult> runPragmaOptimizeIfDue();
  asio::awaitable<DatabaseMaintenanceActionResult> runFTSOptimizeIfDue();
  asio::awaitable<DatabaseMaintenanceActionResult> runIncrementalVacuum(std::int64_t pages);
  asio::awaitable<DatabaseMaintenanceActionResult> runFullVacuumExclusive();
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental();
  asio::awaitable<void> exportDatabase(std::filesystem::path destination);

  // ---- Data clean-up passes --------------------------------------------------------------------

  // Passes of the start-up, write queue; none throws and none opens a transaction.
  // One visible Browser Clips item whose URL is a Grok conversation page.
  struct GrokClipCandidate {
    std::int64_t id = 0;
    std::int64_t sourceId = 0;
    std::string itemId;
    double modifiedAt = 0;
    bool isStarred = false;
    std::optional<double> starredAt;
    std::string urlString;
    std::optional<std::string> metadataJSON;
  };
  // Hard-deletes the rows marked deleted; the number selected.
  std::int64_t purgeDeletedItemsLocked();
  // At most once a day unless forced: drops transitions older than 30 days, then the oldest beyond
  // the newest 50000.
  void prunePipelineTransitionsIfNeededLocked(DbDate now, bool force);
  // Keeps one clip per Grok conversation and source (the newest), carries a star over to it and
  // gives it the canonical stable id.
  void cleanupGrokConversationDuplicatesLocked();
  std::vector<GrokClipCandidate> loadGrokClipCandidatesLocked();
  // Rewrites the clip's stable id, UUID and metadata to the canonical ones, recording the old UUID
  // as an alias in the same savepoint; false when nothing was rewritten.
  bool normalizeGrokStableIdIfNeeded(const GrokClipCandidate& candidate);
  // Deletes the tags no item uses; the number deleted.
  std::int64_t cleanupOrphanTagsLocked();

  // Write queue: the row id for the stable id bound unchanged, soft-deleted rows too; never throws.
  std::optional<std::int64_t> existingItemRowId(std::int64_t sourceId, std::string_view stableId);

  // ---- Asynchronous bridges -----------------------------------------------------------------------

  // Runs fn (or fn(*this)) after the start-up on the reader of the pool with the fewest blocks
  // queued or running (the user-interface read queue when all are idle); the caller resumes on its
  // own executor with fn's value. Reads queued at once may run at once, on different connections;
  // each sees every write committed before it was queued.
  template <class F>
  auto performRead(F fn) -> asio::awaitable<typename detail::ReadBlockResult<F, SourcesDatabase>::type>;
  // Returns at once; after the start-up fn runs once on the user-interface read queue with its
  // read connection, or the write connection when that is not open (nullptr when neither is). fn
  // runs inside a read lease, so a write connection stays held for it until it returns.
  void performAsyncRead(std::function<void(sqlite3*)> fn);
  // On a read queue (inside performRead): runs body with that queue's read connection, or with the
  // write connection held for body while the read connection is not open (nullptr when neither
  // is). For the reads of code that owns its statements outside the stores, such as search.
  void withReadConnection(const std::function<void(sqlite3*)>& body);
  // On a read queue: runs body inside one read transaction of that queue's read connection, so
  // that its statements share one snapshot and one set of locks instead of one each. Without a
  // read connection of its own (the write connection stands in) or inside a transaction already,
  // body runs as it is.
  void withReadTransaction(const std::function<void()>& body);
  // On the write queue (asserted under name): runs body with the write connection (nullptr when
  // it is not open).
  void withWriteConnection(std::string_view name, const std::function<void(sqlite3*)>& body);
  template <class F>
  auto performPipelineRead(F fn) -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>>;
  template <class F>
  auto performWrite(F fn) -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>>;
  // Throws the refusal without running fn after a refused start-up; fn's own errors pass unchanged.
  template <class F>
  auto performWriteThrowing(F fn) -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>>;

  // Runs the read block either as fn() or as fn(database).
  template <class F>
  decltype(auto) invokeReadBlock(F& fn) {
    if constexpr (std::is_invocable_v<F&, SourcesDatabase&>) {
      return fn(*this);
    } else {
      return fn();
    }
  }

 private:
  // Start-up steps, write queue.
  void createTables();
  void runMigrations();
  void runStartupCheckpoint();
  void performStartupMaintenance();

  struct StartupGate;

  void runStartup();
  // runMigrations with its failure logged; false when it failed.
  bool runMigrationsLogged();
  // The search index language and the content switch, from the settings.
  void loadSearchIndexSettings();
  // Write queue: the migrations and maintenance of a start whose disk refused writes, once it takes
  // them.
  void finishUnfinishedStartup();
  // The refusal when the file cannot be opened for writing: the folder and why, in words.
  std::optional<DatabaseStartupRefusal> openWriteDatabase();
  // Why the library's file cannot be written, in words; nothing when it can or does not exist.
  std::optional<std::string> libraryFileProblem(const std::filesystem::path& file) const;
  std::optional<DatabaseStartupRefusal> detectStartupRefusalOnDBQueue();
  void closeWriteDatabaseForStartupRefusal();
  void openReadDatabase();
  static void applyConnectionPragmas(sqlite3* connection);
  // The storage probe: one small write on the write connection, committed by itself; true when
  // it reached the disk. Write queue.
  bool probeLibraryWriteLocked();
  // Write queue: every connection opened again, as SQLite keeps read-only a connection whose log or
  // shared memory it could only open for reading; false while the library still refuses writes.
  bool reopenLibraryConnectionsLocked();
  // Write queue: the open log folded into the file (readers held), then the writes ended and told.
  void foldLogAndEndWritesLocked(LibraryFileChange change);
  void setUpWriteConnection(sqlite3* handle);
  std::optional<std::filesystem::path> resolveDatabaseLocation() const;
  // The read connection of the calling queue (never the write connection).
  sqlite3* dbRead() const;
  // The calling read queue's own connection, without falling back to another one.
  sqlite3* ownReadConnection() const;
  void withReadQueuesHeld(const std::function<void()>& body);
  // One reader of the pool; the first is the user-interface read queue and its connection.
  struct Reader {
    platform::SerialQueue* queue = nullptr;
    std::atomic<sqlite3*>* connection = nullptr;
    std::unique_ptr<platform::SerialQueue> ownQueue;  // the other readers'
    std::atomic<sqlite3*> ownConnection{nullptr};
    std::atomic<std::int64_t> blocks{0};  // queued or running
  };
  // The reader a new block goes to, its count of blocks raised; endPooledRead lowers it.
  Reader& beginPooledRead();
  static void endPooledRead(Reader& reader);
  // The common path of the bridges: await the start-up, then run block on queue and hand its
  // value (or error) back on the caller's executor. With refuseAfterRefusal a refused start-up
  // throws instead, and nothing is queued.
  template <class Block>
  auto runAfterStartup(platform::SerialQueue& queue, Block block, bool refuseAfterRefusal)
      -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>>;
  // runAfterStartup for performRead: the block goes to the pool's least busy reader.
  template <class Block>
  auto runPooledReadAfterStartup(Block block)
      -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>>;
  void runMigrationGroupB();
  void runMigrationGroupC();
  DatabaseMaintenanceActionResult runMaintenanceStatement(std::string action, std::string_view sql,
                                                          std::chrono::system_clock::time_point startedAt,
                                                          std::chrono::steady_clock::time_point t0);
  std::string fullVacuumResultDetailsLocked(bool vacuumSucceeded);
  void runStrictMutationLevel(std::string_view operation, const std::function<void()>& body,
                              const std::function<bool()>& hasOutcome);
  // The row checks of a token-guarded write: the token's source row still matches it and, when an
  // item is named, the item is that source's. Throws what the checks throw.
  bool sourceMutationFencesHold(const SourceRunToken& token, std::optional<std::int64_t> itemId,
                                bool requireActive, std::string_view operation);

  platform::UserDefaults* defaults_;
  platform::Clock* clock_;
  platform::MainQueue* mainQueue_;
  std::function<void(SourcesDatabase&)> migrationStepForTesting_;

  // Connections. The write connection belongs to the write queue; the read handles are atomic so
  // that a fallback read or a close job on another queue never sees a torn value.
  std::atomic<sqlite3*> db_{nullptr};
  std::atomic<sqlite3*> dbReadUI_{nullptr};
  std::atomic<sqlite3*> dbReadPipeline_{nullptr};
  // Commits of the write connection (a commit hook counts them), and one more for every opening of
  // it or of the read connections: what was read before an unchanged count still holds.
  std::atomic<std::uint64_t> writeCommits_{0};
  // Write queue: when the last write found the log large and tried to empty it.
  std::optional<std::chrono::steady_clock::time_point> lastLargeWALCheckpoint_;
  // Write queue: the write connection's changed rows when PRAGMA optimize last ran on it.
  std::int64_t changedRowsAtLastOptimize_ = 0;
  // Finalised per connection just before it closes.
  ReusableStatements reusableStatements_;
  std::optional<std::filesystem::path> dbFileURL_;  // written on the write queue before the gate opens

  std::unique_ptr<platform::SerialQueue> dbQueue_;
  // Made before any connection opens through the file layer, and gone only after the last closes.
  std::unique_ptr<LibraryStorageHealth> storageHealth_;
  std::unique_ptr<LibraryFileSystem> fileSystem_;
  std::unique_ptr<LibraryFileWatch> libraryWatch_;  // stopped before the connections close
  std::unique_ptr<platform::SerialQueue> dbReadQueue_;
  std::unique_ptr<platform::SerialQueue> dbReadPipelineQueue_;
  std::vector<std::unique_ptr<Reader>> readers_;

  std::optional<DatabaseStartupRefusal> startupRefusalState_;  // final once the gate has opened
  // Write queue: the start's migrations met a disk that refused writes, and are run again once it
  // takes them.
  bool startupUnfinished_ = false;
  LibraryStorageHealth::Observation unfinishedStartupObservation_;
  const std::string testDatabaseInstanceToken_;
  mutable std::mutex searchIndexLanguageMutex_;
  std::optional<std::string> searchIndexLanguage_;
  std::atomic<bool> contentIndexEnabled_{false};
  std::unique_ptr<StartupGate> startupReady_;

  // Created after the queues; the destructor drains the queues before they go.
  std::unique_ptr<ItemStore> items_;
  std::unique_ptr<SourceStore> sources_;
  std::unique_ptr<ProcessingStateStore> processing_;
  std::unique_ptr<KnowledgeStore> knowledge_;
  std::unique_ptr<SearchIndexStore> searchIndex_;

  friend class EngineInternals;

  // Write-queue state of the transaction and savepoint machinery.
  std::uint64_t savepointCounter_ = 0;
  std::int64_t strictMutationSavepointDepth_ = 0;
  std::int64_t pendingStrictDeletedEstimate_ = 0;
  sqlite3_stmt* activeStrictBindStatement_ = nullptr;
  struct BindFailure {
    std::int32_t code;
    std::int32_t parameter;
  };
  std::optional<BindFailure> activeStrictBindFailure_;

  // Fixed settings of the transition-log prune.
  std::chrono::system_clock::time_point lastPipelineTransitionsPruneAt_{};
  static constexpr double kPipelineTransitionsPruneInterval = 86400;
  static constexpr double kPipelineTransitionsRetentionWindow = 2592000;
  static constexpr std::int64_t kPipelineTransitionsMaxRows = 50000;
};

}  // namespace quorvel

// The member templates' definitions, which every caller needs to see.
#include "database/SourcesDatabaseTemplates.h"
