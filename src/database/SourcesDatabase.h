// The one store of the program: a single SQLite file reached through a write connection and two
// read-only connections, each bound to its own serial queue. Every operation is synchronous and
// asserts its queue; asynchronous code reaches the queues only through the bridges (performRead,
// performPipelineRead, performWrite, performWriteThrowing), which first await the start-up.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
#include "database/Item.h"
#include "database/ItemReadRecords.h"
#include "database/PipelineProcessingState.h"
#include "database/SourceAdapter.h"
#include "database/SourceLifecycle.h"
#include "database/SourceLifecycleRegistry.h"
#include "database/Statement.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class ManualExecutor;
class UserDefaults;
}  // namespace platform

class SourcesDatabase;

// The result of the lenient upsert: the row id, or the failure as a value.
class UpsertItemResult {
 public:
  static UpsertItemResult success(std::int64_t rowId) { return UpsertItemResult(rowId, std::nullopt); }
  static UpsertItemResult failure(DBWriteError error) { return UpsertItemResult(std::nullopt, std::move(error)); }
  bool isSuccess() const { return rowId_.has_value(); }
  std::optional<std::int64_t> rowId() const { return rowId_; }
  const std::optional<DBWriteError>& error() const { return error_; }

 private:
  UpsertItemResult(std::optional<std::int64_t> rowId, std::optional<DBWriteError> error)
      : rowId_(rowId), error_(std::move(error)) {}
  std::optional<std::int64_t> rowId_;
  std::optional<DBWriteError> error_;
};

// Every transaction of the store begins IMMEDIATE; the mode is a closed set so that no text
// reaches the BEGIN statement.
enum class TransactionMode { immediate };

namespace detail {
// The value of a read block, which takes nothing or the database.
template <class F, class Database, bool = std::is_invocable_v<F&, Database&>>
struct ReadBlockResult {
  using type = std::remove_cvref_t<std::invoke_result_t<F&, Database&>>;
};
template <class F, class Database>
struct ReadBlockResult<F, Database, false> {
  using type = std::remove_cvref_t<std::invoke_result_t<F&>>;
};
}  // namespace detail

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

  static constexpr std::string_view kLegacyDatabaseFileName = "quorvel.db";

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    platform::Clock* clock = nullptr;            // the system clock when null
    platform::MainQueue* mainQueue = nullptr;    // decides what "the main thread" is; shared when null
    // Runs the three queues on a test's manual executor instead of three threads.
    platform::ManualExecutor* queueExecutor = nullptr;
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

  // ---- Start-up -------------------------------------------------------------------------------

  // Completes once start-up has ended on any path; one asynchronous hop even when it already has.
  // Never fails and does not observe cancellation.
  asio::awaitable<void> waitForStartupReady();
  asio::awaitable<std::optional<DatabaseStartupRefusal>> startupRefusal();
  // Runs callback once start-up has ended (at once, on this thread, when it already has).
  void whenStartupReady(std::function<void()> callback);
  bool hasStartupEnded() const;
  void releaseStartupForTesting();

  // ---- Queues and their checks ----------------------------------------------------------------

  platform::SerialQueue& dbQueue() const { return *dbQueue_; }
  platform::SerialQueue& dbReadQueue() const { return *dbReadQueue_; }
  platform::SerialQueue& dbReadPipelineQueue() const { return *dbReadPipelineQueue_; }

  bool isOnDBQueue() const;
  bool isOnReadQueue() const;
  bool isOnMainThread() const;
  void debugAssertOnDBQueue(std::string_view name) const;
  void debugAssertOnReadQueue(std::string_view name) const;
  void debugAssertOnDBOrReadQueue(std::string_view name) const;
  [[noreturn]] static void failQueueAssertion(std::string_view message);

  // ---- Connections ----------------------------------------------------------------------------

  // The read connection of the calling queue, or the write connection (with its mutex held) when
  // that queue has none open; empty when neither is open. Read methods take one lease per read.
  ReadLease readLease() const;
  // The connection of lookups admitted on the write queue or a read queue: nothing after a refused
  // start-up; on a read queue its read connection (the pipeline queue falls back to the
  // user-interface one) or else the write connection, whose mutex the lease then holds; on the
  // write queue the write connection.
  ReadLease readHandleForCurrentQueue() const;
  // The write connection; write queue only.
  sqlite3* writeConnection(std::string_view name) const;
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
  void setContentIndexEnabled(bool enabled) { contentIndexEnabled_.store(enabled); }

  const SourceAdapter* adapterForSourceType(std::string_view sourceType) const;
  // The adapter of the item's source type, the type read from its source row on the calling
  // queue's connection; nothing for a missing row or an unknown type. Any database queue.
  const SourceAdapter* adapter(const Item& item);
  // A source's type and the folder its items live in: the "path" of its configuration object, or
  // its namespace when the configuration has none. Nothing for a missing row. Any database queue.
  struct SourceLocation {
    std::string type;
    std::string path;
  };
  std::optional<SourceLocation> sourceLocation(std::int64_t sourceId);
  // Registers (or replaces) the adapter of a source type; before the store is shared between
  // queues, as tests do.
  void registerSourceAdapter(std::string sourceType, std::unique_ptr<SourceAdapter> adapter);
  const std::string& testDatabaseInstanceToken() const { return testDatabaseInstanceToken_; }

  platform::UserDefaults& defaults() const { return *defaults_; }
  platform::Clock& clock() const { return *clock_; }

  // Cache of source namespaces by source row id, used from all three queues.
  std::optional<std::string> cachedSourceNamespace(std::int64_t sourceId) const;
  void cacheSourceNamespace(std::int64_t sourceId, std::string sourceNamespace);
  void clearSourceNamespaceCache();

  // ---- Helpers ----------------------------------------------------------------------------------

  // "PRAGMA user_version;" on the write connection; write queue.
  std::int32_t currentMigrationUserVersion();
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
  void withStrictBindingScope(sqlite3_stmt* statement, std::string_view operation,
                              const std::function<void()>& body);
  void finishStrictSingleRowSelect(sqlite3_stmt* statement, std::string_view operation);

  // Bind calls whose failures a strict binding scope on the write queue records.
  int recordStrictBindResult(int code, sqlite3_stmt* statement, int parameter);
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
  void recordStrictDeletedEstimateLocked(std::int64_t count);
  void incrementDeletedEstimateLocked(std::int64_t count);
  // Whether no transaction is open on the write connection (the scope chooser of write units).
  bool isWriteConnectionInAutocommit() const;

  // Fences of token-guarded writes; they read through the write connection, so they see the
  // uncommitted changes of the write they guard.
  bool itemBelongsToSource(std::int64_t itemId, std::int64_t sourceId, std::string_view operation);
  bool sourceRowMatchesLifecycleToken(const SourceRunToken& token, bool requireActive,
                                      std::string_view operation);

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
  asio::awaitable<DatabaseMaintenanceActionResult> runPragmaOptimizeIfDue();
  asio::awaitable<DatabaseMaintenanceActionResult> runFTSOptimizeIfDue();
  asio::awaitable<DatabaseMaintenanceActionResult> runIncrementalVacuum(std::int64_t pages);
  asio::awaitable<DatabaseMaintenanceActionResult> runFullVacuumExclusive();
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental();
  asio::awaitable<void> exportDatabase(std::filesystem::path destination);

  // ---- Items: records, by-id reads, lookups and ownership checks ----------------------------------
  using NoteHeader = quorvel::NoteHeader;

  // The visible item with that row id, or nothing; read queues, through the queue's connection.
  std::optional<Item> getItemById(std::int64_t itemId);
  // The same through the write connection, for callers that read and then write; write queue.
  std::optional<Item> getItemByIdForMutation(std::int64_t itemId);
  // An item from a row whose first ten columns are id, source_id, item_id, display_name, title,
  // content, created_at, modified_at, word_count, metadata_json; unstarred and not deleted.
  static Item decodeItem(sqlite3_stmt* from);
  // decodeItem's ten columns followed by is_starred, starred_at, deleted and deleted_at.
  static Item decodeItemWithStarAndDeletion(sqlite3_stmt* from);

  // Lenient lookups on the read queues: false or nothing whenever no usable row comes back.
  bool isBundledDemoItem(std::int64_t itemId);
  // True when every id of 1 or more names no row that is not a demo item (soft-deleted included);
  // false for a list with no such id.
  bool areAllBundledDemoItems(const std::vector<std::int64_t>& itemIds);
  std::optional<std::string> getItemDataSetId(std::int64_t itemId);
  std::optional<std::int64_t> itemRowIdRead(std::int64_t sourceId, std::string_view stableId);
  std::optional<DbDate> getLastIndexed(std::string_view filepath);
  std::optional<std::int64_t> itemIdForFile(std::string_view filepath);
  std::optional<std::int64_t> itemIdForURLString(std::string_view urlString);
  std::optional<std::int64_t> itemIdForMailMessageId(std::string_view messageId);
  std::optional<Note> getItemByFilepath(std::string_view filepath);
  std::optional<std::string> getSourceNamespaceForFile(std::string_view filepath);
  std::optional<Item> getItemByStableId(std::string_view itemId, std::int64_t sourceId);
  std::optional<Item> getItemByStableUUID(std::string_view stableUUID);
  // The UUID as given, else an alias row of its trimmed text; visible items only.
  std::optional<Item> getItemByStableUUIDOrAlias(std::string_view uuidOrAlias);

  // Write queue: the row id for the trimmed stable id (soft-deleted rows too); nothing when blank.
  std::optional<std::int64_t> itemRowId(std::int64_t sourceId, std::string_view stableId);
  // Write queue: the row id for the stable id bound unchanged, soft-deleted rows too; never throws.
  std::optional<std::int64_t> existingItemRowId(std::int64_t sourceId, std::string_view stableId);
  // Write queue, strict: whether a row that is not soft-deleted has that id and source.
  bool visibleItemBelongsToSourceForMutationThrowing(std::int64_t itemId, std::int64_t sourceId,
                                                     std::string_view operation);
  // Any database queue: the namespace of the source row, cached per id (misses too) until the
  // cache is emptied; nothing for no row, an empty namespace or a refused start-up. Only the write
  // queue fills the cache, so a read snapshot never hides a row the write connection already sees.
  std::optional<std::string> lookupSourceNamespace(std::int64_t sourceId);

  // The strict JSON codec of stored containers and the rewrites of item row ids inside them
  // (chat references moved to a surviving row). Pure; every failure is invalidInput, no code.
  enum class StrictJSONContainerShape { array, object, arrayOrObject };
  // Old row id to new row id.
  using ItemIdMap = std::map<std::int64_t, std::int64_t>;
  // "array", "object", "array or object".
  static std::string_view description(StrictJSONContainerShape shape);
  static bool accepts(StrictJSONContainerShape shape, const nlohmann::json& value);
  // operation + ".decode" for text that is not UTF-8 or not a JSON array or object; operation +
  // ".shape" for the wrong container.
  static nlohmann::json decodeJSONContainerThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                    std::string_view operation);
  // Compact text with "/" written as "\/"; operation + ".encode" for a value that is not an array
  // or object, holds a non-finite number or text that is not UTF-8.
  static std::string encodeJSONContainerThrowing(const nlohmann::json& value, std::string_view operation);
  // A number (fraction cut toward zero) or decimal text, trimmed, within 64 bits; else nothing.
  static std::optional<std::int64_t> decodeItemId(const nlohmann::json& value);
  // Replaces ids under "itemId", "item_id" and in an "itemIds" array, at any depth; each
  // replacement adds one to rewriteCount and sets didRewrite.
  static nlohmann::json rewriteJSONValue(const nlohmann::json& value, const ItemIdMap& itemIdMap,
                                         std::int64_t& rewriteCount, bool& didRewrite);
  // The three rewrites return the input text unchanged when nothing was replaced.
  static std::string rewriteJSONPayloadThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                const ItemIdMap& itemIdMap, std::int64_t& rewriteCount,
                                                std::string_view operation);
  static std::string rewriteItemIdArrayJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                    std::int64_t& rewriteCount, std::string_view operation);
  // An array of tuples whose first element is an id; a top-level object comes back unchanged.
  static std::string rewriteItemIdTupleJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                    std::int64_t& rewriteCount, std::string_view operation);

  // ---- Items: field updates, clip moves, deletion and clean-up ----------------------------------

  // Single-row writers, write queue. The lenient ones swallow every database failure; the strict
  // ones throw DBWriteError under the caller's operation, and any number of changed rows but one
  // is noRowReturned. Metadata is stored as compact JSON with "/" escaped; a value that cannot be
  // written is invalidInput under operation + ".serialize" (text that is not UTF-8: ".encode").
  // Visible rows only; the date is stored when starring, NULL when unstarring.
  bool setItemStarred(std::int64_t itemId, bool starred, DbDate at);
  void setItemStarredThrowing(std::int64_t itemId, bool starred, DbDate at, std::string_view operation);
  void updateItemMetadataJSON(std::int64_t itemId, const nlohmann::json& metadata);
  void updateItemMetadataJSONThrowing(std::int64_t itemId, const nlohmann::json& metadata,
                                      std::string_view operation);
  void setLastIndexedThrowing(std::int64_t itemId, DbDate date, std::string_view operation);
  // The stable id is trimmed, as rows hold trimmed ids.
  void setLastIndexedThrowing(std::int64_t sourceId, std::string_view stableId, DbDate date,
                              std::string_view operation);
  // Content is stored with its data-URI images replaced and hashed as stored; the word count is the
  // caller's. The lenient form refreshes the content-index row whatever the update did; the strict
  // form refreshes it strictly (operation + ".contentIndex") after its one row.
  void updateItemContent(std::int64_t itemId, std::string_view content, std::int64_t wordCount);
  void updateItemContentThrowing(std::int64_t itemId, std::string_view content, std::int64_t wordCount,
                                 std::string_view operation);
  // Display name and metadata of a renamed file.
  void updateItemFilepathThrowing(std::int64_t itemId, std::string_view filepath,
                                  const nlohmann::json& metadata, std::string_view operation);
  // One strict mutation: title and modification date (operation + ".item"), then the search row.
  void updateItemMetadataThrowing(std::int64_t itemId, std::string_view title, DbDate modifiedAt,
                                  std::string_view operation);
  // One strict mutation for a clip that arrived again: path and metadata, title and date, and the
  // star (dated modifiedAt) only when requested; a refresh never clears a star.
  void refreshBrowserItemThrowing(std::int64_t itemId, std::string_view filepath,
                                  const nlohmann::json& metadata, std::string_view title, DbDate modifiedAt,
                                  bool requestedStar, std::string_view operation);
  // One strict mutation that re-homes a clip's row into another source: same row id and artefacts,
  // the UUID it would have had there (the old one kept as an alias), metadata "namespace" set, and
  // an in-progress state back to its ready state so the new Set picks the work up again.
  void moveBrowserClipItemThrowing(std::int64_t itemId, std::int64_t newSourceId, std::string_view stableId,
                                   std::string_view sourceNamespace, std::string_view operation);

  // Processing state through the write connection. The setter is one strict mutation: legality
  // check, update, and an audit row for a backward move from embeddingsComplete or above. The
  // audit append writes nothing for other moves or a blank reason (trimmed, 500 characters kept).
  PipelineProcessingState getItemProcessingStateThrowing(std::int64_t itemId, std::string_view operation);
  void setItemProcessingStateThrowing(std::int64_t itemId, PipelineProcessingState state,
                                      std::string_view operation);
  void recordPipelineTransitionStrict(std::int64_t itemId, PipelineProcessingState from,
                                      PipelineProcessingState to, PipelineTransitionActor actor,
                                      std::string_view reason, std::string_view operation, DbDate timestamp);

  // Hard deletion, write queue. Full-text rows go first by rowid (they take no part in cascades);
  // the DELETE of the row takes chunks, tags links, types, summaries, aliases and transitions with
  // it. The strict form is one strict mutation whose count reaches the deleted-rows estimate only
  // when the outermost strict mutation commits. The lenient forms undo the index-row removal when
  // the DELETE does not finish, so a surviving item stays findable.
  void deleteItemWithArtifactsThrowing(std::int64_t itemId, std::string_view operation);
  void deleteItem(std::int64_t itemId);
  // The stable id is trimmed, as rows hold trimmed ids; an id the source lacks changes nothing.
  void deleteItem(std::int64_t sourceId, std::string_view itemId);
  // The items' rows in search_index, title_fuzzy_index and (while enabled) content_index, one id
  // after the other. The strict form runs inside the caller's strict mutation and stops at the
  // first failure (operation + ".fts", ".fuzzy", ".content"); the lenient form ignores failures.
  void removeFromSearchIndicesThrowing(const std::vector<std::int64_t>& itemIds, std::string_view operation);
  void removeFromSearchIndicesLocked(const std::vector<std::int64_t>& itemIds);

  // Clean-up passes of the start-up, write queue; none throws and none opens a transaction.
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

  // ---- Items: headers, listings, bulk facts, counts and export ------------------------------------
  using ModifiedAtWindow = quorvel::ModifiedAtWindow;
  using TimelineBulkInfo = quorvel::TimelineBulkInfo;
  using AnalyticsProfileSnapshot = quorvel::AnalyticsProfileSnapshot;
  using MarkdownExportCounts = quorvel::MarkdownExportCounts;
  using MarkdownExportRow = quorvel::MarkdownExportRow;
  using NamespaceSourceIds = quorvel::NamespaceSourceIds;
  using TimelineBulkInfoMap = std::unordered_map<std::int64_t, TimelineBulkInfo>;

  // Every read here is lenient: a failure yields nothing, zero or what was gathered, never an
  // error or a log line. Id lists go to SQLite distinct, in statements of at most 900 ids.

  // Headers of the visible rows among the ids, newest first, one per id; titles trimmed, with the
  // path's file name or "Untitled Note" for a blank one. Read queues.
  std::vector<ItemHeader> getItemHeadersByIdsRead(const std::vector<std::int64_t>& itemIds);
  // Headers of the visible rows among the ids whose source carries one of the namespaces (taken
  // as given, untrimmed), in database order. After the start-up, on the user-interface read queue,
  // as are the three below; an input that can match nothing answers at once, without waiting.
  asio::awaitable<std::vector<ItemHeader>> loadItemHeaders(std::vector<std::int64_t> itemIds,
                                                           std::vector<std::string> namespaces);
  // These three trim the namespaces and drop blank ones first. Newest first; a window without
  // bounds gives nothing; limit below 1 acts as 1, offset below 0 as 0, and an offset without a
  // limit is ignored.
  asio::awaitable<std::vector<ItemHeader>> listItemHeadersModifiedAtWindow(
      std::vector<std::string> sourceNamespaces, ModifiedAtWindow modifiedAtWindow,
      std::optional<std::int64_t> limit = std::nullopt, std::optional<std::int64_t> offset = std::nullopt);
  asio::awaitable<std::vector<ItemHeader>> listItemHeadersPageAsync(std::vector<std::string> sourceNamespaces,
                                                                    std::int64_t offset, std::int64_t limit);
  asio::awaitable<std::int64_t> countItemHeadersAsync(std::vector<std::string> sourceNamespaces);
  // Trimmed, distinct, non-blank namespaces to the ids of their source rows; empty without a
  // connection. Any queue, on the connection given.
  static NamespaceSourceIds resolveNamespaceSourceIds(const std::vector<std::string>& namespaces,
                                                      sqlite3* handle);

  // Per-source listings, read queues. The day is the calendar day containing `day` in the time
  // zone (an ICU id; empty for the user's current zone); the hour window starts `hour` elapsed
  // hours after that day's start. Both list soft-deleted rows too, reported as not deleted.
  std::vector<Item> getItemsForDay(std::string_view sourceNamespace, DbDate day,
                                   std::string_view timeZoneId = {});
  std::vector<Item> getItemsForHour(std::string_view sourceNamespace, DbDate day, std::int64_t hour,
                                    std::string_view timeZoneId = {});
  // Visible items, newest first, reported unstarred.
  std::vector<Item> getAllItems(std::string_view sourceNamespace);
  std::vector<std::int64_t> listItemRowIds(std::string_view sourceNamespace);
  // Stable ids of every row of the source, soft-deleted ones included.
  std::vector<std::string> getAllItemIdsForSource(std::int64_t sourceId);
  // Visible rows whose content is exactly the length an earlier version cut content to.
  std::vector<std::string> getStableIdsWithLegacyTruncatedContentSignature(std::int64_t sourceId);
  static constexpr std::int64_t kLegacyTruncatedContentLength = 100000;
  // After the start-up, on the user-interface read queue; newest first, visible rows only.
  asio::awaitable<std::vector<NoteHeader>> getAllNoteHeadersAsync(std::string sourceNamespace);
  // Rows modified after now minus `days` days; every source when no namespace is given.
  asio::awaitable<std::vector<NoteHeader>> getRecentNoteHeadersAsync(
      std::int64_t days, std::optional<std::string> sourceNamespace = std::nullopt);

  // Model title, tags, type, summary, chunks, source, metadata facts, UUID, state, failure, star
  // of each id, in five statements per slice; an id no statement returns has no entry. Read queues.
  TimelineBulkInfoMap getTimelineBulkInfo(const std::vector<std::int64_t>& itemIds, std::string_view lang,
                                          bool includeSummaryText);
  asio::awaitable<TimelineBulkInfoMap> getTimelineBulkInfoAsync(std::vector<std::int64_t> itemIds,
                                                                std::string lang, bool includeSummaryText);

  // Counts on the read queues; a namespace without a source counts 0. The per-namespace counts
  // include soft-deleted rows; days are UTC days of modified_at.
  std::int64_t totalItemCount(bool includeDeleted);
  std::int64_t countAllNotes(std::string_view sourceNamespace);
  std::int64_t countNotesWithTitleAndTags(std::string_view sourceNamespace);
  std::int64_t countNoteSummaries(std::string_view sourceNamespace, std::string_view lang);
  std::int64_t countDistinctDaysInNotes(std::string_view sourceNamespace);
  std::int64_t countDailySummariesRows(std::string_view sourceNamespace, std::string_view lang);
  std::int64_t countDaypartSummariesRows(std::string_view sourceNamespace, std::string_view lang);
  AnalyticsProfileSnapshot analyticsProfileSnapshot();
  // Over the visible items of the active, internal, Set-less "helpdocs" source with the namespace.
  HelpDocsReadinessSnapshot helpDocsReadinessSnapshot(std::string_view sourceNamespace);

  // The Markdown export's reads over every visible item of the library; read queues.
  MarkdownExportCounts getMarkdownExportCounts();
  // Newest first.
  std::vector<std::int64_t> listAllItemIdsForMarkdownExport();
  // One row per id naming a visible row, in no fixed order.
  std::vector<MarkdownExportRow> loadMarkdownExportRows(const std::vector<std::int64_t>& itemIds);

  // ---- Items: file-identity rebind and duplicate merge ----
  // Rows of folder and vault sources are keyed by the file's identity on its volume. When a file
  // moves or two rows turn out to describe one file, the row is rebound or the duplicate folded into
  // the canonical row, so summaries, tags, chunks, star and chat references stay attached.

  // One visible item of a source as identity repair sees it.
  struct FilesystemIdentityRow {
    std::int64_t id = 0;
    std::int64_t sourceId = 0;
    std::string itemId;                       // the stable id; empty when NULL
    std::optional<std::string> stableUUID;    // trimmed; nothing when blank
    std::string displayName;                  // empty when NULL
    std::string title;                        // empty when NULL
    std::string filepath;                     // metadata "filepath" unless blank, else displayName
    std::optional<std::string> metadataJSON;  // as stored
    std::optional<std::string> contentHash;   // trimmed; nothing when blank
    DbDate modifiedAt{};                      // NULL reads as 1970
    std::optional<DbDate> lastIndexed;
    std::int64_t processingState = 0;
    bool isStarred = false;
    std::optional<DbDate> starredAt;
    std::optional<std::string> titleModel;  // trimmed; nothing when blank
    std::optional<DbDate> titleModelTS;
    std::optional<DbDate> tagsLLMTS;
    std::int64_t chunkCount = 0;
    std::int64_t summaryCount = 0;
    std::int64_t fullSummaryCount = 0;
    std::int64_t llmTagCount = 0;
    std::int64_t totalTagCount = 0;
  };
  // The item stored for one path.
  struct FilesystemPathIdentityLookup {
    std::int64_t rowId = 0;
    std::string stableId;                    // as stored
    std::optional<std::string> contentHash;  // trimmed; nothing when blank
  };
  // Receives the error of a failed lenient repair before its log line is written.
  using WriteFailureHandler = std::function<void(const DBWriteError&)>;

  // Read queues, lenient: a failure gives what was read so far (nothing for the path lookup).
  // Visible rows in ascending id order.
  std::vector<FilesystemIdentityRow> listFilesystemIdentityRows(std::int64_t sourceId);
  // The path is compared as given, untrimmed and unnormalised; a blank stored stable id is nothing.
  std::optional<FilesystemPathIdentityLookup> filesystemIdentityForPath(std::int64_t sourceId,
                                                                        std::string_view filepath);

  // Write queue. Moves a visible row to a new stable id, path (also its display name) and UUID,
  // keeping its id; metadata gets "filepath" and "namespace", the old UUID becomes an alias. One
  // strict mutation. The lenient form returns false without a word for incomplete arguments, and
  // after a failure calls the handler, then logs; the throwing form refuses incomplete arguments and
  // metadata that is not an object before it starts, then throws what the handler would receive.
  bool rebindFilesystemItemIdentity(std::int64_t sourceId, std::int64_t itemRowId,
                                    std::string_view expectedStableId, std::string_view newStableId,
                                    std::string_view newFilepath, std::string_view sourceNamespace,
                                    const WriteFailureHandler& failureHandler = {});
  bool rebindFilesystemItemIdentityThrowing(std::int64_t sourceId, std::int64_t itemRowId,
                                            std::string_view expectedStableId, std::string_view newStableId,
                                            std::string_view newFilepath, std::string_view sourceNamespace,
                                            std::string_view operation);

  // Write queue. Folds the duplicate row into the canonical one of the same source (summaries, tags,
  // type, chunks, transitions, aliases, star and model title, the better model output winning),
  // records the duplicate's UUID as an alias, deletes the duplicate with its index rows and rewrites
  // the canonical row's search row. One strict mutation; twins as for the rebind. The throwing form
  // uses the caller's operation only for the argument refusal.
  bool mergeDuplicateFilesystemItems(std::int64_t sourceId, std::int64_t canonicalRowId,
                                     std::int64_t duplicateRowId,
                                     const WriteFailureHandler& failureHandler = {});
  bool mergeDuplicateFilesystemItemsThrowing(std::int64_t sourceId, std::int64_t canonicalRowId,
                                             std::int64_t duplicateRowId, std::string_view operation);
  struct ItemSummarySnapshot;  // defined with the model-output rules below

 private:
  void validateFilesystemItemMetadataForStrictRebind(std::int64_t sourceId, std::int64_t itemRowId,
                                                     std::string_view expectedStableId,
                                                     std::string_view operation);
  struct FilesystemMergeItemRow {
    std::int64_t id = 0;
    std::int64_t sourceId = 0;
    std::string itemId;
    std::optional<std::string> stableUUID;  // as stored
    std::optional<std::string> titleModel;  // as stored
    std::optional<double> titleModelTS;
    std::optional<double> tagsLLMTS;
    std::int64_t processingState = 0;
    double processingStateUpdatedAt = 0;
    std::optional<double> lastIndexed;
    bool isStarred = false;
    std::optional<double> starredAt;
    std::int64_t chunkCount = 0;
  };
  struct ItemTypeSnapshot {
    std::string type;
    std::optional<double> confidence;
    std::optional<std::string> method;
  };
  enum class ItemSummaryTable { itemSummaries, itemFullSummaries };
  std::optional<FilesystemMergeItemRow> loadFilesystemMergeItemRowLocked(std::int64_t sourceId,
                                                                         std::int64_t rowId);
  void updateMergedCanonicalItemLocked(std::int64_t sourceId, std::int64_t canonicalRowId, bool isStarred,
                                       std::optional<double> starredAt,
                                       const std::optional<std::string>& titleModel,
                                       std::optional<double> titleModelTS, std::optional<double> tagsLLMTS,
                                       std::optional<double> lastIndexed, std::int64_t processingState,
                                       double processingStateUpdatedAt);
  void mergeSummaryTableLocked(ItemSummaryTable table, std::int64_t canonicalRowId,
                               std::int64_t duplicateRowId);
  std::vector<ItemSummarySnapshot> loadSummaryRowsLocked(ItemSummaryTable table, std::int64_t itemRowId);
  void upsertSummaryRowLocked(ItemSummaryTable table, std::int64_t itemRowId, const ItemSummarySnapshot& row);
  void mergeItemTypeLocked(std::int64_t canonicalRowId, std::int64_t duplicateRowId);
  std::optional<ItemTypeSnapshot> loadItemTypeRowLocked(std::int64_t itemRowId);
  void upsertItemTypeRowLocked(std::int64_t itemRowId, const ItemTypeSnapshot& row);
  static std::optional<double> maxOptionalDouble(std::optional<double> first, std::optional<double> second);

 public:
  // ---- Items: upsert, content hash and UUID aliases ------------------------------------------------

  // What ingestion needs to know of a stored row before it upserts.
  struct ItemSyncInfo {
    std::int64_t id = 0;
    DbDate modifiedAt{};
    bool isDeleted = false;
    std::optional<std::string> contentHash;
  };

  // Lenient: logs database failures and returns them as a value. Write queue.
  UpsertItemResult upsertItem(const Item& item);
  // Strict: one strict mutation under the operation (the row, then its full-text rows); returns the
  // row id. Write queue.
  std::int64_t upsertItemThrowing(const Item& item, std::string_view operation);
  // Lower-case hex SHA-256 of the UTF-8 text; no other normalisation.
  static std::string computeContentHash(std::string_view text);
  // Records an earlier UUID of an item; refuses one another item already owns. Write queue, inside
  // the caller's strict mutation.
  void insertStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId);
  // Both sync reads and the second hash read trim the stable id as the upsert stores it.
  std::optional<ItemSyncInfo> getItemSyncInfoBySourceAndId(std::int64_t sourceId, std::string_view itemId);
  std::optional<ItemSyncInfo> getItemSyncInfoForMutationThrowing(std::int64_t sourceId, std::string_view itemId,
                                                                 std::string_view operation);
  std::optional<std::string> getItemContentHash(std::int64_t itemId);
  std::optional<std::string> getItemContentHash(std::int64_t sourceId, std::string_view itemId);

  // ---- Processing state, knowledge and search-index rows used by the item store --------------------

  // Content as it is stored and hashed: Markdown images and quoted img tags whose target is a data
  // URI each become "[image]"; text without "data:" comes back unchanged. Any thread; never fails.
  static std::string stripDataURIImages(std::string_view text);

  // One row of item_summaries or item_full_summaries as a merge of two item rows loads it.
  struct ItemSummarySnapshot {
    std::string lang;
    std::string inputsHash;
    std::string summary;  // as stored, not trimmed
    std::optional<double> confidence;
    double updatedAt = 0;  // seconds since 1970
  };
  // Which model output survives a merge: the longer trimmed text (in characters), on a tie the
  // later one, else the primary; nothing when both are blank. Pure; any thread.
  static std::optional<std::string> preferredAIString(std::optional<std::string_view> primary,
                                                      std::optional<double> primaryTS,
                                                      std::optional<std::string_view> secondary,
                                                      std::optional<double> secondaryTS);
  // Whether the candidate row replaces the existing one: longer trimmed summary, then higher
  // confidence, then later update. Pure; any thread.
  static bool isPreferredSummaryCandidate(const ItemSummarySnapshot& existing,
                                          const ItemSummarySnapshot& candidate);

  // Full-text rows of one item, rewritten from what the database holds now (write queue). A missing
  // or soft-deleted item is left without a row. The lenient forms log and rebuild an index whose
  // structure is outdated; the strict forms throw DBWriteError under sub-names of the operation and
  // refuse an outdated index with ".schema". The search-row refreshes also refresh the fuzzy row;
  // the content refreshes do nothing while the content index is off.
  void refreshFTSRow(std::int64_t itemId, std::optional<std::string_view> languageHint);
  void refreshFTSRowStrict(std::int64_t itemId, std::optional<std::string_view> languageHint,
                           std::string_view operation);
  void refreshTitleFuzzyIndexRow(std::int64_t itemId);
  void refreshTitleFuzzyIndexRowStrict(std::int64_t itemId, std::string_view operation);
  void refreshContentIndexRow(std::int64_t itemId);
  void refreshContentIndexRowStrict(std::int64_t itemId, std::string_view operation);

  // Whether an index table is missing or lacks the columns of its current definition (write queue).
  bool searchIndexNeedsRebuild();
  bool contentIndexNeedsRebuild();
  bool titleFuzzyIndexNeedsRebuild();
  // Sets the search-index language and keeps it under the setting "searchIndexLanguage".
  void storeSearchIndexLanguage(std::string_view language);
  // Drop, recreate and refill one index from the live items, logging every failure (write queue).
  // The search index rebuild takes summaries in the language and rebuilds the fuzzy index after it;
  // the content index rebuild switches content indexing on for good.
  void rebuildSearchIndexLocked(std::string_view language);
  void rebuildContentIndexLocked();
  void rebuildTitleFuzzyIndexLocked();

  // ---- Asynchronous bridges -----------------------------------------------------------------------

  // Runs fn (or fn(*this)) on the user-interface read queue after the start-up; the caller resumes on
  // its own executor with fn's value.
  template <class F>
  auto performRead(F fn) -> asio::awaitable<typename detail::ReadBlockResult<F, SourcesDatabase>::type>;
  // Returns at once; after the start-up fn runs once on the user-interface read queue with its
  // read connection, or the write connection when that is not open (nullptr when neither is). fn
  // runs inside a read lease, so a write connection stays held for it until it returns.
  void performAsyncRead(std::function<void(sqlite3*)> fn);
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

 protected:
  // Start-up steps, write queue. The schema, migration, checkpoint and clean-up steps grow as the
  // store's parts are added.
  void createTables();
  void runMigrations();
  void runStartupCheckpoint();
  void performStartupMaintenance();

 private:
  struct StartupGate;

  void runStartup();
  void openWriteDatabase();
  std::optional<DatabaseStartupRefusal> detectStartupRefusalOnDBQueue();
  void closeWriteDatabaseForStartupRefusal();
  void openReadDatabase();
  static void applyConnectionPragmas(sqlite3* connection);
  std::optional<std::filesystem::path> resolveDatabaseLocation() const;
  // The read connection of the calling queue (never the write connection).
  sqlite3* dbRead() const;
  void withReadQueuesHeld(const std::function<void()>& body);
  // The common path of the bridges: await the start-up, then run block on queue and hand its
  // value (or error) back on the caller's executor. With refuseAfterRefusal a refused start-up
  // throws instead, and nothing is queued.
  template <class Block>
  auto runAfterStartup(platform::SerialQueue& queue, Block block, bool refuseAfterRefusal)
      -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>>;
  struct PreparedUpsert {
    enum class Refusal { sourceId, itemId };
    std::optional<Refusal> refusal;
    std::string itemId;
    std::string content;
    std::string contentHash;
    std::string stableUUID;
  };
  PreparedUpsert prepareUpsertInput(const Item& item);
  void bindUpsertParameters(sqlite3_stmt* statement, const Item& item, const PreparedUpsert& prepared,
                            const std::optional<std::string>& metadataJSON);
  std::string currentLanguageHint() const;
  void runMigrationGroupB();
  void runMigrationGroupC();
  DatabaseMaintenanceActionResult runMaintenanceStatement(std::string action, std::string_view sql,
                                                          std::chrono::system_clock::time_point startedAt,
                                                          std::chrono::steady_clock::time_point t0);
  std::string fullVacuumResultDetailsLocked(bool vacuumSucceeded);
  void runStrictMutationLevel(std::string_view operation, const std::function<void()>& body,
                              const std::function<bool()>& hasOutcome);

  platform::UserDefaults* defaults_;
  platform::Clock* clock_;
  platform::MainQueue* mainQueue_;
  std::function<void(SourcesDatabase&)> migrationStepForTesting_;

  // Connections. The write connection belongs to the write queue; the read handles are atomic so
  // that a fallback read or a close job on another queue never sees a torn value.
  std::atomic<sqlite3*> db_{nullptr};
  std::atomic<sqlite3*> dbReadUI_{nullptr};
  std::atomic<sqlite3*> dbReadPipeline_{nullptr};
  std::optional<std::filesystem::path> dbFileURL_;  // written on the write queue before the gate opens

  std::unique_ptr<platform::SerialQueue> dbQueue_;
  std::unique_ptr<platform::SerialQueue> dbReadQueue_;
  std::unique_ptr<platform::SerialQueue> dbReadPipelineQueue_;

  std::optional<DatabaseStartupRefusal> startupRefusalState_;  // final once the gate has opened
  const std::string testDatabaseInstanceToken_;
  mutable std::mutex searchIndexLanguageMutex_;
  std::optional<std::string> searchIndexLanguage_;
  std::atomic<bool> contentIndexEnabled_{false};
  std::unique_ptr<StartupGate> startupReady_;

  std::map<std::string, std::unique_ptr<SourceAdapter>, std::less<>> sourceAdapters_;
  mutable std::mutex sourceNamespaceCacheMutex_;
  std::map<std::int64_t, std::string> sourceNamespaceCache_;

 protected:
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

  // Fixed settings of the transition-log prune and the chat payloads.
  std::chrono::system_clock::time_point lastPipelineTransitionsPruneAt_{};
  static constexpr double kPipelineTransitionsPruneInterval = 86400;
  static constexpr double kPipelineTransitionsRetentionWindow = 2592000;
  static constexpr std::int64_t kPipelineTransitionsMaxRows = 50000;
  static constexpr std::int64_t kChatContextPayloadInlineCharacterLimit = 32000;
};

// ---- Scope templates ---------------------------------------------------------------------------

// The value is held by this frame until the savepoint has been released, so a body that returns a
// reference still yields a copy, never a reference into the frame.
template <class F>
auto SourcesDatabase::withStrictMutationSavepoint(std::string_view operation, F&& body)
    -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    bool completed = false;
    runStrictMutationLevel(
        operation,
        [&] {
          body();
          completed = true;
        },
        [&] { return completed; });
  } else {
    std::optional<std::remove_cvref_t<Result>> value;
    runStrictMutationLevel(
        operation, [&] { value.emplace(body()); }, [&] { return value.has_value(); });
    return std::move(*value);
  }
}

template <class F>
auto SourcesDatabase::performSourceMutation(const SourceRunToken& token, SourceLifecycleRegistry& registry,
                                            std::optional<std::int64_t> itemId, bool requireActive,
                                            std::string_view operation, F&& body) {
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, std::remove_cvref_t<Result>>;
  // A body without a value gives the valueless result callers name as SourceMutationResult<void>.
  using Outcome = SourceMutationResult<std::conditional_t<std::is_void_v<Result>, void, Value>>;
  debugAssertOnDBQueue("performSourceMutation(token:registry:itemId:requireActive:operation:_:)");
  std::optional<Value> value;
  {
    std::lock_guard guard(registry.lock());
    if (registry.isCurrentLocked(token) && sourceRowMatchesLifecycleToken(token, requireActive, operation) &&
        (!itemId || itemBelongsToSource(*itemId, token.sourceId, operation))) {
      if constexpr (std::is_void_v<Result>) {
        body();
        value.emplace();
      } else {
        value.emplace(body());
      }
    }
  }
  if (!value) {
    registry.noteStaleRejection(token, operation);
    return Outcome::stale();
  }
  if constexpr (std::is_void_v<Result>) {
    return Outcome::applied();
  } else {
    return Outcome::applied(std::move(*value));
  }
}

// ---- Bridge templates ---------------------------------------------------------------------------

// Each bridge is wrapped in ignoringCancellation: a cancelled caller still waits for the start-up
// and its block, and receives the block's value.

template <class Block>
auto SourcesDatabase::runAfterStartup(platform::SerialQueue& queue, Block block, bool refuseAfterRefusal)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>> {
  co_await waitForStartupReady();
  // The gate orders this read after the start-up's write of the refusal.
  if (refuseAfterRefusal && startupRefusalState_) throw DatabaseStartupRefusedError(*startupRefusalState_);
  co_return co_await platform::runOn(queue, std::move(block));
}

template <class F>
auto SourcesDatabase::performRead(F fn)
    -> asio::awaitable<typename detail::ReadBlockResult<F, SourcesDatabase>::type> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbReadQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnReadQueue("performRead(_:)");
        return invokeReadBlock(fn);
      },
      false));
}

template <class F>
auto SourcesDatabase::performPipelineRead(F fn)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbReadPipelineQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnReadQueue("performPipelineRead(_:)");
        return fn();
      },
      false));
}

template <class F>
auto SourcesDatabase::performWrite(F fn) -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnDBQueue("performWrite(_:)");
        return fn();
      },
      false));
}

template <class F>
auto SourcesDatabase::performWriteThrowing(F fn)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnDBQueue("performWriteThrowing(_:)");
        return fn();
      },
      true));
}

}  // namespace quorvel
