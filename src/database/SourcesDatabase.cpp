#include "database/SourcesDatabase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "core/shell/BuildInfo.h"
#include "database/EngineInternals.h"
#include "database/LibraryFileSystem.h"
#include "database/LibraryFileWatch.h"
#include "database/Schema.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr int kWriteOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int kReadOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
// A pooled reader's connection is handed out only on its own serial queue (dbRead and
// ownReadConnection find it by the queue's slot) and closed only once that queue is drained or
// held, so one thread at a time uses it: SQLite's per-call locking of the connection is pure cost
// there. The user-interface reader keeps it: a read off the queues falls back to its connection.
constexpr int kPooledReadOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

constexpr std::string_view kContentIndexEnabledKey = "contentIndexEnabled";

constexpr const char* kConnectionPragmas[] = {
    "PRAGMA foreign_keys = ON;",         "PRAGMA cache_size = 50000;",   "PRAGMA temp_store = MEMORY;",
    "PRAGMA mmap_size = 536870912;",     "PRAGMA synchronous = NORMAL;", "PRAGMA journal_mode = WAL;",
    "PRAGMA wal_autocheckpoint = 2000;",
};

int countWriteCommit(void* commits) {
  static_cast<std::atomic<std::uint64_t>*>(commits)->fetch_add(1, std::memory_order_acq_rel);
  return 0;  // the commit goes ahead
}

// Why no library can be kept in the folder, found without opening a database: the folder could
// not be made (made: what making it answered), or no file may be created in it. Nothing when it is
// usable.
std::optional<std::string> libraryFolderProblem(const fs::path& folder, const std::error_code& made) {
  std::error_code error;
  if (made && !fs::is_directory(folder, error)) return made.message();
  const fs::path checked = folder.empty() ? fs::path(".") : folder;
  if (::access(checked.c_str(), W_OK | X_OK) != 0) return std::generic_category().message(errno);
  return std::nullopt;
}

// The library is its user's alone: its files, and its folder unless that is one QUORVEL_DB_PATH named
// a file in, which may hold other things. An earlier build left them open to every local user; the
// log and shared memory SQLite makes later take the database file's mode.
void closeLibraryToOthers(const fs::path& file, bool folderToo) {
  if (folderToo && file.has_parent_path()) platform::closeToOthers(file.parent_path());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) platform::closeToOthers(file.string() + suffix);
}

// The reason a refusal gives for a database file that cannot be written: the file and why.
std::string readOnlyFileReason(const fs::path& file, const std::string& why) {
  return "its file \"" + file.filename().string() + "\" cannot be written (" + why + ")";
}

void closeConnection(std::atomic<sqlite3*>& slot, ReusableStatements& reusable) {
  sqlite3* handle = slot.exchange(nullptr);
  if (handle == nullptr) return;
  // Kept statements would hold the connection open after its close.
  reusable.finalizeAll(handle);
  sqlite3_close_v2(handle);
}

std::unique_ptr<platform::SerialQueue> makeQueue(std::string_view label, platform::ManualExecutor* executor) {
  if (executor != nullptr) return std::make_unique<platform::SerialQueue>(std::string(label), *executor);
  return platform::SerialQueue::withOwnThread(std::string(label));
}

// Reads are short and CPU-bound once the pages are cached, so more readers than cores only queue
// on the cores; a manual executor runs one job at a time whatever the count.
std::size_t readPoolSize(const SourcesDatabase::Options& options) {
  if (options.readConnectionCount > 0) {
    return std::min(options.readConnectionCount, SourcesDatabase::kMaxReadConnections);
  }
  if (options.queueExecutor != nullptr) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, SourcesDatabase::kMaxReadConnections);
}

}  // namespace

// ---- ReadLease -------------------------------------------------------------------------------

ReadLease::ReadLease(sqlite3* handle, bool holdsMutex) : handle_(handle), holdsMutex_(holdsMutex && handle) {
  if (holdsMutex_) sqlite3_mutex_enter(sqlite3_db_mutex(handle_));
}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), holdsMutex_(std::exchange(other.holdsMutex_, false)) {}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    holdsMutex_ = std::exchange(other.holdsMutex_, false);
  }
  return *this;
}

ReadLease::~ReadLease() { release(); }

void ReadLease::release() {
  if (holdsMutex_) sqlite3_mutex_leave(sqlite3_db_mutex(handle_));
  handle_ = nullptr;
  holdsMutex_ = false;
}

// ---- Start-up gate ---------------------------------------------------------------------------

// Entered at construction and left once when start-up ends; waiters registered later run at once.
struct SourcesDatabase::StartupGate {
  std::mutex mutex;
  bool isOpen = false;
  bool startupQueued = false;
  std::vector<std::function<void()>> waiters;

  void whenOpen(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex);
      if (!isOpen) {
        waiters.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  void open() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      if (isOpen) return;
      isOpen = true;
      ready.swap(waiters);
    }
    for (auto& waiter : ready) waiter();
  }
};

// ---- Construction ----------------------------------------------------------------------------

namespace {

// The program's instance once made, and the reason its writes were ended before it was (-1: none).
std::atomic<SourcesDatabase*> sharedEngine{nullptr};
std::atomic<int> sharedEndedWrites{-1};

}  // namespace

SourcesDatabase& SourcesDatabase::shared() {
  static SourcesDatabase& database = []() -> SourcesDatabase& {
    static SourcesDatabase instance;
    sharedEngine.store(&instance);
    // Ended while it was being made: told now (twice at most, which changes nothing).
    if (const int reason = sharedEndedWrites.load(); reason >= 0)
      instance.storageHealth().noteRefusedWrite(static_cast<StorageFault>(reason));
    return instance;
  }();
  return database;
}

void SourcesDatabase::endSharedLibraryWrites(StorageFault reason) {
  sharedEndedWrites.store(static_cast<int>(reason));
  if (SourcesDatabase* engine = sharedEngine.load()) engine->storageHealth().noteRefusedWrite(reason);
}

SourcesDatabase::SourcesDatabase() : SourcesDatabase(Options{}) {}

SourcesDatabase::SourcesDatabase(Options options)
    : defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      migrationStepForTesting_(std::move(options.migrationStepForTesting)),
      dbQueue_(makeQueue(kWriteQueueLabel, options.queueExecutor)),
      storageHealth_(std::make_unique<LibraryStorageHealth>(LibraryStorageHealth::Collaborators{
          clock_, dbQueue_->executor(), [this] { return probeLibraryWriteLocked(); },
          [this]() -> std::optional<std::uintmax_t> {
            if (!dbFileURL_) return std::nullopt;
            std::error_code error;
            const fs::space_info space = fs::space(dbFileURL_->parent_path(), error);
            if (error) return std::nullopt;
            return space.available;
          }})),
      fileSystem_(std::make_unique<LibraryFileSystem>(
          [health = storageHealth_.get()](StorageFault fault) { health->noteRefusedWrite(fault); },
          [health = storageHealth_.get()] { return health->writesEnded(); })),
      libraryWatch_(std::make_unique<LibraryFileWatch>(
          *fileSystem_,
          LibraryFileWatch::Handlers{[health = storageHealth_.get()](const LibraryFileChange& change) {
                                       if (change.byAnotherCopy) {
                                         health->noteRefusedWrite(StorageFault::lockLost);
                                         return;
                                       }
                                       health->noteLibraryFileChange(change);
                                       health->noteRefusedWrite(StorageFault::replaced);
                                     },
                                     [this](const LibraryFileChange& change) {
                                       dbQueue_->post([this, change] { foldLogAndEndWritesLocked(change); });
                                     }})),
      dbReadQueue_(makeQueue(kReadQueueLabel, options.queueExecutor)),
      dbReadPipelineQueue_(makeQueue(kPipelineReadQueueLabel, options.queueExecutor)),
      testDatabaseInstanceToken_(platform::randomUuidString()),
      startupReady_(std::make_unique<StartupGate>()),
      items_(std::make_unique<ItemStore>(*this)),
      sources_(std::make_unique<SourceStore>(*this)),
      processing_(std::make_unique<ProcessingStateStore>(*this)),
      knowledge_(std::make_unique<KnowledgeStore>(*this)),
      searchIndex_(std::make_unique<SearchIndexStore>(*this)) {
  dbQueue_->setSpecific(kQueueKey, kWriteQueueValue);
  dbReadQueue_->setSpecific(kReadQueueKey, kReadQueueValue);
  dbReadPipelineQueue_->setSpecific(kReadQueueKey, kPipelineReadQueueValue);

  const std::size_t readerCount = readPoolSize(options);
  for (std::size_t slot = 0; slot < readerCount; ++slot) {
    auto reader = std::make_unique<Reader>();
    if (slot == 0) {
      reader->queue = dbReadQueue_.get();
      reader->connection = &dbReadUI_;
    } else {
      reader->ownQueue =
          makeQueue(std::string(kPooledReadQueueLabel) + "." + std::to_string(slot), options.queueExecutor);
      reader->ownQueue->setSpecific(kReadQueueKey, kReadQueueValue);
      reader->ownQueue->setSpecific(kReadPoolSlotKey, static_cast<std::intptr_t>(slot));
      reader->queue = reader->ownQueue.get();
      reader->connection = &reader->ownConnection;
    }
    readers_.push_back(std::move(reader));
  }

  if (!options.holdStartupForTesting) releaseStartupForTesting();
}

void SourcesDatabase::releaseStartupForTesting() {
  {
    std::lock_guard lock(startupReady_->mutex);
    if (startupReady_->startupQueued) return;
    startupReady_->startupQueued = true;
  }
  dbQueue_->post([this] { runStartup(); });
}

SourcesDatabase::~SourcesDatabase() {
  // A start-up still held for a test never runs; its waiters are released all the same.
  bool startupQueued = false;
  {
    std::lock_guard lock(startupReady_->mutex);
    startupQueued = startupReady_->startupQueued;
    startupReady_->startupQueued = true;
  }
  if (!startupQueued) startupReady_->open();
  // A content fill still under way stops before its next batch; the next run takes it up again.
  searchIndex_->stopContentIndexFill();
  // No storage probe starts once the queues drain.
  dbQueue_->post([this] {
    unfinishedStartupObservation_ = {};
    storageHealth_->stop();
  });
  // Nor a rebuild that waits for room.
  dbQueue_->post([search = searchIndex_.get()] { search->stopWaitingForRoom(); });
  // Start-up first (it opens the gate, which queues the waiting asynchronous reads), then reads.
  dbQueue_->drain();
  for (const auto& reader : readers_) reader->queue->drain();
  dbReadPipelineQueue_->drain();
  dbQueue_->drain();
  // The connections' own end removes the log and the shared memory, which the watch would take for
  // files gone from under them.
  libraryWatch_->stop();
  // A fold of the log the watch asked for before it stopped.
  dbQueue_->drain();
  closeConnection(dbReadPipeline_, reusableStatements_);
  for (const auto& reader : readers_) closeConnection(*reader->connection, reusableStatements_);
  closeConnection(db_, reusableStatements_);
}

// ---- Start-up --------------------------------------------------------------------------------

void SourcesDatabase::runStartup() {
  // Without a connection that writes, every later step would fail one by one while the program
  // carried on as if its changes were kept: the refusal stops them all and the program says why.
  if (auto refusal = openWriteDatabase()) {
    startupRefusalState_ = std::move(refusal);
    startupReady_->open();
    return;
  }

  if (auto refusal = detectStartupRefusalOnDBQueue()) {
    startupRefusalState_ = refusal;
    closeWriteDatabaseForStartupRefusal();
    startupReady_->open();
    return;
  }

  createTables();

  if (!runMigrationsLogged()) {
    // A disk that refuses writes (full, or failing) leaves the library as it was: it is read and
    // shown as it is, and the start is finished once the disk takes writes again.
    if (!storageHealth_->fault()) {
      startupReady_->open();
      return;
    }
    LogError(
        "[Migration] The library's disk refuses writes: the library is read as it is, and the start is "
        "finished once the disk takes writes again",
        LogCategory::database);
    startupUnfinished_ = true;
    unfinishedStartupObservation_ =
        storageHealth_->observe(dbQueue_->executor(), [this](std::optional<StorageFault> fault) {
          if (!fault) finishUnfinishedStartup();
        });
    openReadDatabase();
    loadSearchIndexSettings();
    libraryWatch_->start(*dbFileURL_);
    startupReady_->open();
    return;
  }

  runStartupCheckpoint();
  openReadDatabase();

  loadSearchIndexSettings();

  performStartupMaintenance();

  if (dbReadUI_.load() == nullptr || dbReadPipeline_.load() == nullptr) {
    printLine(
        "[SourcesDatabase] WARNING: one or more READ connections are nil after init; attempting reopen");
    openReadDatabase();
    if (dbReadUI_.load() == nullptr || dbReadPipeline_.load() == nullptr) {
      printLine(
          "[SourcesDatabase] CRITICAL: Failed to establish READ connection(s) - performance will be "
          "degraded");
    }
  }

  if (dbFileURL_ && db_.load() != nullptr) libraryWatch_->start(*dbFileURL_);
  startupReady_->open();
}

bool SourcesDatabase::runMigrationsLogged() {
  try {
    runMigrations();
    return true;
  } catch (const DBWriteError& error) {
    LogError("[Migration] Failed " + describeWriteFailure(error), LogCategory::database);
  } catch (const std::exception& error) {
    LogError(std::string("[Migration] Failed with unexpected error: ") + error.what(), LogCategory::database);
  } catch (...) {
    // Anything else escaping the start-up job would stop the program with the gate still shut.
    LogError("[Migration] Failed with unexpected error: unknown error", LogCategory::database);
  }
  return false;
}

void SourcesDatabase::loadSearchIndexSettings() {
  if (auto language = defaults_->string("searchIndexLanguage")) {
    setSearchIndexLanguage(std::move(language));
  } else {
    setSearchIndexLanguage(std::nullopt);
  }
  contentIndexEnabled_.store(defaults_->boolean(kContentIndexEnabledKey));
}

void SourcesDatabase::finishUnfinishedStartup() {
  if (!startupUnfinished_ || db_ == nullptr) return;
  createTables();
  if (!runMigrationsLogged()) return;
  startupUnfinished_ = false;
  Log("[Migration] The start is finished now that the library's disk takes writes", LogCategory::database);
  runStartupCheckpoint();
  performStartupMaintenance();
}

void SourcesDatabase::createTables() {
  for (std::string_view text : schema::kCoreTableTexts) executeSQL(text);
}

void SourcesDatabase::runStartupCheckpoint() { checkpointWALOnDBQueue(true); }

void SourcesDatabase::performStartupMaintenance() {
  const std::int64_t purged = purgeDeletedItemsLocked();
  if (purged > 0) {
    Log("[Maintenance] Purged " + std::to_string(purged) + " legacy deleted items", LogCategory::database);
  }
  prunePipelineTransitionsIfNeededLocked(clock_->wallNow(), false);
  // Off unless set from outside: the pass deletes clips, so it runs only on request.
  if (defaults_->boolean("enableGrokDedupMaintenance")) cleanupGrokConversationDuplicatesLocked();
  const std::int64_t orphans = cleanupOrphanTagsLocked();
  if (orphans >= 1) {
    Log("[Maintenance] Cleaned up " + std::to_string(orphans) + " orphaned tags from previous session",
        LogCategory::database);
  }
}

std::optional<fs::path> SourcesDatabase::resolveDatabaseLocation() const {
  if (auto overridden = QuorvelPaths::databaseOverrideFileURL(testDatabaseInstanceToken_)) return overridden;
  if (QuorvelPaths::isRunningUnderTestHost()) {
    return QuorvelPaths::testHostDatabaseFileURL(testDatabaseInstanceToken_);
  }
  return QuorvelPaths::resolveRuntimeDatabaseFileURL();
}

std::optional<DatabaseStartupRefusal> SourcesDatabase::libraryFolderRefusal() const {
  const std::optional<fs::path> file = resolveDatabaseLocation();
  if (!file) return std::nullopt;
  const fs::path folder = file->parent_path();
  std::error_code made;
  if (!folder.empty()) fs::create_directories(folder, made);
  std::optional<std::string> problem = libraryFolderProblem(folder, made);
  std::string faultyFile;
  if (!problem) {
    problem = libraryFileProblem(*file);
    if (problem) faultyFile = file->filename().string();
  }
  if (!problem) return std::nullopt;
  LogError("[SourcesDatabase] The library cannot be written in " + folder.string() + ": " + *problem,
           LogCategory::database);
  return DatabaseStartupRefusal::unwritable(folder.string(), *problem, faultyFile);
}

std::optional<std::string> SourcesDatabase::libraryFileProblem(const fs::path& file) const {
  const std::optional<int> error = fileSystem_->writeAccessError(file);
  if (!error) return std::nullopt;
  return readOnlyFileReason(file, std::generic_category().message(*error));
}

std::optional<DatabaseStartupRefusal> SourcesDatabase::openWriteDatabase() {
  dbFileURL_ = resolveDatabaseLocation();
  if (!dbFileURL_) {
    LogError("Unable to resolve database path (WRITE)", LogCategory::database);
    return std::nullopt;
  }
  if (QuorvelPaths::isRunningUnderTestHost()) {
    // A test process never opens the user's real database.
    auto real = expectedContainerDatabasePath(BuildInfo::main().bundleIdentifier());
    if (real &&
        ChromeClipStorage::standardizedPath(*real) == ChromeClipStorage::standardizedPath(*dbFileURL_)) {
      platform::fatalError("Test host refused to open the real container database at " +
                           dbFileURL_->string());
    }
  }

  const fs::path folder = dbFileURL_->parent_path();
  std::error_code error;
  std::error_code folderError;
  const bool folderWasThere = folder.empty() || fs::is_directory(folder, error);
  if (!folder.empty()) fs::create_directories(folder, folderError);
  closeLibraryToOthers(*dbFileURL_, !folderWasThere || !QuorvelPaths::databaseOverrideNamesFile());

  const fs::path legacy = folder / kLegacyDatabaseFileName;
  if (legacy != *dbFileURL_ && fs::remove(legacy, error)) {
    LogInfo("[SourcesDatabase] Removed leftover " + legacy.string(), LogCategory::database);
  }

  sqlite3* handle = nullptr;
  const std::string path = dbFileURL_->string();
  fileSystem_->setLibraryFile(*dbFileURL_);
  const int opened = sqlite3_open_v2(path.c_str(), &handle, kWriteOpenFlags, fileSystem_->name());
  if (opened != SQLITE_OK) {
    LogError("Unable to open WRITE database at: " + path, LogCategory::database);
    // A folder that could not be made says more than the file missing from it.
    std::string reason;
    if (const std::optional<std::string> problem = libraryFolderProblem(folder, folderError)) {
      reason = *problem;
    } else if (const int code = handle != nullptr ? sqlite3_system_errno(handle) : 0; code != 0) {
      reason = std::generic_category().message(code);
    } else {
      reason = sqlite3_errstr(opened);
    }
    if (handle != nullptr) sqlite3_close_v2(handle);
    LogError("[SourcesDatabase] Refusing startup: the library cannot be written in " + folder.string() +
                 ": " + reason,
             LogCategory::database);
    return DatabaseStartupRefusal::unwritable(folder.string(), reason);
  }
  // SQLite opens a file it may not write for reading only, and says so only when asked: every write
  // would then fail one by one while the program went on as if its changes were kept.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    const std::string reason =
        libraryFileProblem(*dbFileURL_).value_or(readOnlyFileReason(*dbFileURL_, "it is opened read-only"));
    sqlite3_close_v2(handle);
    LogError("[SourcesDatabase] Refusing startup: the library cannot be written in " + folder.string() +
                 ": " + reason,
             LogCategory::database);
    return DatabaseStartupRefusal::unwritable(folder.string(), reason, dbFileURL_->filename().string());
  }
  LogInfo("Database (write) opened successfully at: " + path, LogCategory::database);
  setUpWriteConnection(handle);
  return std::nullopt;
}

void SourcesDatabase::setUpWriteConnection(sqlite3* handle) {
  applyConnectionPragmas(handle);
  // The connection's PRAGMA optimize samples each index instead of reading all of it, as SQLite
  // advises beside it: the statistics of a large library's chunks then take milliseconds, not
  // seconds, also at quit, whose wait is short.
  sqlite3_exec(handle, "PRAGMA analysis_limit = 400;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(handle, 250);
  sqlite3_commit_hook(handle, countWriteCommit, &writeCommits_);
  writeCommits_.fetch_add(1, std::memory_order_acq_rel);
  db_.store(handle);
}

namespace {

// The schema version written back unchanged: a write of one page that changes nothing, which the
// log must take and commit like any other. SQLite's answer.
int writeUserVersionBack(sqlite3* handle) {
  Statement read(handle, "PRAGMA user_version;");
  if (!read.ok()) return read.prepareCode();
  if (read.step() != SQLITE_ROW) return sqlite3_errcode(handle);
  const std::string write = "PRAGMA user_version = " + std::to_string(sqlite3_column_int(read, 0)) + ";";
  read.reset();
  return sqlite3_exec(handle, write.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

bool SourcesDatabase::probeLibraryWriteLocked() {
  debugAssertOnDBQueue("probeLibraryWriteLocked()");
  if (fileSystem_->libraryWritesEnded()) return false;
  sqlite3* handle = db_.load();
  // Connections that could not be opened again at an earlier probe are tried again.
  if (handle == nullptr && !startupRefusalState_ && reopenLibraryConnectionsLocked()) handle = db_.load();
  if (handle == nullptr || sqlite3_get_autocommit(handle) == 0) return false;
  const int written = writeUserVersionBack(handle);
  if (written == SQLITE_OK) return true;
  // SQLite keeps the connections read-only while they have open a log or shared memory it could
  // only open for reading, whatever the folder or the file allow by now.
  if ((written & 0xff) != SQLITE_READONLY || !reopenLibraryConnectionsLocked()) return false;
  handle = db_.load();
  return handle != nullptr && writeUserVersionBack(handle) == SQLITE_OK;
}

bool SourcesDatabase::reopenLibraryConnectionsLocked() {
  if (!dbFileURL_) return false;
  // The connections stay as they are while the library still refuses writes: opened again now,
  // they would be read-only again, or not open at all.
  if (libraryFolderProblem(dbFileURL_->parent_path(), {})) return false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (libraryFileProblem(fs::path(dbFileURL_->string() + suffix))) return false;
  }
  const std::unique_lock<std::mutex> held = libraryWatch_->holdForReopen();
  // A log gone under the library is folded in by its old connections, never opened anew beside it.
  if (fileSystem_->libraryWritesEnded() || libraryWatch_->replaced()) return false;
  bool reopened = false;
  withReadQueuesHeld([&] {
    closeConnection(dbReadPipeline_, reusableStatements_);
    for (const auto& reader : readers_) closeConnection(*reader->connection, reusableStatements_);
    closeConnection(db_, reusableStatements_);
    fileSystem_->forgetOpenedLibraryFiles();
    sqlite3* handle = nullptr;
    const std::string path = dbFileURL_->string();
    if (sqlite3_open_v2(path.c_str(), &handle, kWriteOpenFlags, fileSystem_->name()) != SQLITE_OK) {
      LogError("Unable to open WRITE database again at: " + path, LogCategory::database);
      if (handle != nullptr) sqlite3_close_v2(handle);
      return;
    }
    setUpWriteConnection(handle);
    openReadDatabase();
    reopened = true;
  });
  if (reopened) LogInfo("The library's connections were opened again to take writes", LogCategory::database);
  return reopened;
}

void SourcesDatabase::failWritesBelowForTesting(const fs::path& folder, StorageFault fault) {
  fileSystem_->failWritesBelow(folder, fault);
}

void SourcesDatabase::stopFailingWritesForTesting() { fileSystem_->stopFailingWrites(); }

void SourcesDatabase::treatAsReadOnlyBelowForTesting(const fs::path& folder) {
  fileSystem_->treatAsReadOnlyBelow(folder);
}

void SourcesDatabase::failSyncsBelowForTesting(const fs::path& folder, int count) {
  fileSystem_->failSyncsBelow(folder, count);
}

void SourcesDatabase::stopWatchingLibraryFilesForTesting() { libraryWatch_->stop(); }

void SourcesDatabase::applyConnectionPragmas(sqlite3* connection) {
  for (const char* pragma : kConnectionPragmas) sqlite3_exec(connection, pragma, nullptr, nullptr, nullptr);
}

std::optional<DatabaseStartupRefusal> SourcesDatabase::detectStartupRefusalOnDBQueue() {
  if (db_.load() == nullptr) return std::nullopt;
  std::int32_t version = 0;
  try {
    version = currentMigrationUserVersion();
  } catch (const DBWriteError&) {
    return std::nullopt;
  }
  if (version <= kSupportedSchemaVersion) return std::nullopt;
  LogError("[Migration] Refusing startup: database user_version=" + std::to_string(version) +
               " is newer than supported version " + std::to_string(kSupportedSchemaVersion),
           LogCategory::database);
  return DatabaseStartupRefusal::futureSchema(version, kSupportedSchemaVersion);
}

void SourcesDatabase::closeWriteDatabaseForStartupRefusal() { closeConnection(db_, reusableStatements_); }

void SourcesDatabase::openReadDatabase() {
  // The names may lead to another library's files by now.
  if (fileSystem_->libraryWritesEnded()) return;
  if (db_.load() == nullptr) {
    printLine("Cannot open READ-ONLY database: WRITE connection is nil");
    return;
  }
  if (!dbFileURL_) {
    LogError("Cannot open READ-ONLY database: dbFileURL is nil", LogCategory::database);
    return;
  }
  const std::string path = dbFileURL_->string();
  struct Target {
    std::atomic<sqlite3*>& slot;
    const char* failure;
    const char* success;
  };
  for (const Target& target : {Target{dbReadUI_, "Unable to open UI READ-ONLY database at: ",
                                      "Database (read-only/UI) opened successfully at: "},
                               Target{dbReadPipeline_, "Unable to open PIPELINE READ-ONLY database at: ",
                                      "Database (read-only/pipeline) opened successfully at: "}}) {
    // A connection that is still open stays; opening another would leak it.
    if (target.slot.load() != nullptr) continue;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, kReadOpenFlags, fileSystem_->name()) != SQLITE_OK) {
      LogError(target.failure + path, LogCategory::database);
      if (handle != nullptr) sqlite3_close_v2(handle);
      continue;
    }
    LogInfo(target.success + path, LogCategory::database);
    applyConnectionPragmas(handle);
    sqlite3_exec(handle, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
    target.slot.store(handle);
  }
  // The pool's other readers; without one, its queue reads through the user-interface connection.
  for (std::size_t slot = 1; slot < readers_.size(); ++slot) {
    std::atomic<sqlite3*>& connection = *readers_[slot]->connection;
    if (connection.load() != nullptr) continue;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, kPooledReadOpenFlags, fileSystem_->name()) != SQLITE_OK) {
      LogError("Unable to open pooled READ-ONLY database at: " + path, LogCategory::database);
      if (handle != nullptr) sqlite3_close_v2(handle);
      continue;
    }
    applyConnectionPragmas(handle);
    sqlite3_exec(handle, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
    connection.store(handle);
  }
  // A new connection may have an old one's address and data version: what was read on the old
  // one no longer holds for it.
  writeCommits_.fetch_add(1, std::memory_order_acq_rel);
}

void SourcesDatabase::whenStartupReady(std::function<void()> callback) {
  startupReady_->whenOpen(std::move(callback));
}

bool SourcesDatabase::hasStartupEnded() const {
  std::lock_guard lock(startupReady_->mutex);
  return startupReady_->isOpen;
}

asio::awaitable<void> SourcesDatabase::waitForStartupReady() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { startupReady_->whenOpen(platform::resumptionOf(std::move(handler))); },
      asio::use_awaitable);
}

asio::awaitable<std::optional<DatabaseStartupRefusal>> SourcesDatabase::startupRefusal() {
  co_await waitForStartupReady();
  co_return startupRefusalState_;
}

std::optional<DatabaseStartupRefusal> SourcesDatabase::startupRefusalState() const {
  return startupRefusalState_;
}

// ---- Queues ----------------------------------------------------------------------------------

bool SourcesDatabase::isOnDBQueue() const {
  return platform::SerialQueue::currentSpecific(kQueueKey) == kWriteQueueValue;
}

bool SourcesDatabase::isOnReadQueue() const {
  const auto value = platform::SerialQueue::currentSpecific(kReadQueueKey);
  return value == kReadQueueValue || value == kPipelineReadQueueValue;
}

bool SourcesDatabase::isOnMainThread() const { return mainQueue_->isCurrent(); }

void SourcesDatabase::failQueueAssertion(std::string_view message) { platform::fatalError(message); }

void SourcesDatabase::debugAssertOnDBQueue(std::string_view name) const {
  if (isOnMainThread()) failQueueAssertion("DB write access on main thread in " + std::string(name));
  if (!isOnDBQueue()) failQueueAssertion("DB write off-queue access in " + std::string(name));
}

void SourcesDatabase::debugAssertOnReadQueue(std::string_view name) const {
  if (isOnMainThread()) failQueueAssertion("DB read access on main thread in " + std::string(name));
  if (!isOnReadQueue()) failQueueAssertion("DB read off-queue access in " + std::string(name));
}

void SourcesDatabase::debugAssertOnDBOrReadQueue(std::string_view name) const {
  if (isOnMainThread()) failQueueAssertion("DB access on main thread in " + std::string(name));
  if (!isOnDBQueue() && !isOnReadQueue()) failQueueAssertion("DB off-queue access in " + std::string(name));
}

// ---- Connections -----------------------------------------------------------------------------

sqlite3* SourcesDatabase::dbRead() const {
  if (platform::SerialQueue::currentSpecific(kReadQueueKey) == kPipelineReadQueueValue) {
    if (sqlite3* pipeline = dbReadPipeline_.load()) return pipeline;
  }
  if (const auto slot = platform::SerialQueue::currentSpecific(kReadPoolSlotKey)) {
    const auto index = static_cast<std::size_t>(*slot);
    if (index < readers_.size()) {
      if (sqlite3* pooled = readers_[index]->connection->load()) return pooled;
    }
  }
  return dbReadUI_.load();
}

sqlite3* SourcesDatabase::ownReadConnection() const {
  if (platform::SerialQueue::currentSpecific(kReadQueueKey) == kPipelineReadQueueValue) {
    return dbReadPipeline_.load();
  }
  if (const auto slot = platform::SerialQueue::currentSpecific(kReadPoolSlotKey)) {
    const auto index = static_cast<std::size_t>(*slot);
    return index < readers_.size() ? readers_[index]->connection->load() : nullptr;
  }
  return dbReadUI_.load();
}

SourcesDatabase::Reader& SourcesDatabase::beginPooledRead() {
  // The first reader with the fewest blocks: a lone read always goes to the user-interface queue.
  Reader* chosen = readers_.front().get();
  std::int64_t fewest = chosen->blocks.load(std::memory_order_relaxed);
  for (std::size_t slot = 1; slot < readers_.size() && fewest > 0; ++slot) {
    // A reader whose connection did not open would share the user-interface one: it takes none.
    if (readers_[slot]->connection->load() == nullptr) continue;
    const std::int64_t blocks = readers_[slot]->blocks.load(std::memory_order_relaxed);
    if (blocks < fewest) {
      chosen = readers_[slot].get();
      fewest = blocks;
    }
  }
  chosen->blocks.fetch_add(1, std::memory_order_relaxed);
  return *chosen;
}

void SourcesDatabase::endPooledRead(Reader& reader) { reader.blocks.fetch_sub(1, std::memory_order_relaxed); }

EngineInternals SourcesDatabase::internals() { return EngineInternals(*this); }

ReadLease EngineInternals::readLease() const {
  if (sqlite3* read = engine_.dbRead()) return ReadLease(read, false);
  return ReadLease(engine_.db_.load(), !engine_.isOnDBQueue());
}

ReadLease EngineInternals::readHandleForCurrentQueue() const {
  if (engine_.startupRefusalState_) return ReadLease();
  if (engine_.isOnReadQueue()) return readLease();
  // Only the write queue owns the write connection between statements; any other thread (one
  // reading the current Set, say) holds its mutex for the whole read, so no write-queue statement
  // runs between the read's steps or overwrites its error message.
  return ReadLease(engine_.db_.load(), !engine_.isOnDBQueue());
}

sqlite3* EngineInternals::writeConnection(std::string_view name) const {
  engine_.debugAssertOnDBQueue(name);
  return engine_.db_.load();
}

sqlite3* EngineInternals::writeHandle() const { return engine_.db_.load(); }

std::uint64_t EngineInternals::writeCommitCount() const {
  return engine_.writeCommits_.load(std::memory_order_acquire);
}

std::optional<fs::path> SourcesDatabase::databaseFileURL() const { return dbFileURL_; }

bool SourcesDatabase::hasReadConnections() const {
  return dbReadUI_.load() != nullptr && dbReadPipeline_.load() != nullptr;
}

void SourcesDatabase::withReadQueuesHeld(const std::function<void()>& body) {
  // The pipeline queue and the pool's other readers may read through the user-interface
  // connection, so every read queue is held while any read connection changes.
  std::function<void(std::size_t)> holdFrom = [&](std::size_t slot) {
    if (slot == readers_.size()) {
      body();
      return;
    }
    readers_[slot]->queue->sync([&] { holdFrom(slot + 1); });
  };
  dbReadPipelineQueue_->sync([&] { holdFrom(0); });
}

void SourcesDatabase::closeReadHandlesLocked() {
  debugAssertOnDBQueue("closeReadHandlesLocked()");
  withReadQueuesHeld([this] {
    closeConnection(dbReadPipeline_, reusableStatements_);
    for (const auto& reader : readers_) closeConnection(*reader->connection, reusableStatements_);
  });
}

void SourcesDatabase::closePipelineReadHandleForTesting() {
  dbReadPipelineQueue_->sync([this] { closeConnection(dbReadPipeline_, reusableStatements_); });
}

void SourcesDatabase::reopenReadHandlesLocked() {
  debugAssertOnDBQueue("reopenReadHandlesLocked()");
  withReadQueuesHeld([this] { openReadDatabase(); });
}

void SourcesDatabase::performAsyncRead(std::function<void(sqlite3*)> fn) {
  whenStartupReady([this, fn = std::move(fn)]() mutable {
    dbReadQueue_->post([this, fn = std::move(fn)] {
      debugAssertOnReadQueue("performAsyncRead(_:)");
      // The closure reads through the raw handle for as long as it runs; when that handle is the
      // write connection, the lease keeps write-queue statements out until it returns.
      ReadLease lease = internals().readLease();
      fn(lease.get());
    });
  });
}

void SourcesDatabase::withReadConnection(const std::function<void(sqlite3*)>& body) {
  debugAssertOnReadQueue("withReadConnection(_:)");
  ReadLease lease = internals().readLease();
  body(lease.get());
}

void SourcesDatabase::withReadTransaction(const std::function<void()>& body) {
  debugAssertOnReadQueue("withReadTransaction(_:)");
  sqlite3* own = ownReadConnection();
  if (own == nullptr || sqlite3_get_autocommit(own) == 0) {
    body();
    return;
  }
  // A deferred BEGIN takes its snapshot at the first read; a failed BEGIN leaves each statement
  // its own transaction, as without this scope. Both ends are kept prepared: a web request makes
  // one such scope, and parsing the two texts each time cost as much as one of its reads.
  bool began = false;
  {
    ReusableStatements::Lease begin = reusableStatements_.take(own, "BEGIN DEFERRED TRANSACTION;");
    began = begin.ok() && begin.step() == SQLITE_DONE;
  }
  struct End {
    sqlite3* connection;
    ReusableStatements& statements;
    bool began;
    ~End() {
      if (!began || sqlite3_get_autocommit(connection) != 0) return;
      ReusableStatements::Lease commit = statements.take(connection, "COMMIT;");
      if (commit.ok() && commit.step() == SQLITE_DONE) return;
      sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  } end{own, reusableStatements_, began};
  body();
}

void SourcesDatabase::withWriteConnection(std::string_view name, const std::function<void(sqlite3*)>& body) {
  body(internals().writeConnection(name));
}

// ---- Shared facts ----------------------------------------------------------------------------

std::optional<std::string> SourcesDatabase::searchIndexLanguage() const {
  std::lock_guard lock(searchIndexLanguageMutex_);
  return searchIndexLanguage_;
}

void SourcesDatabase::setSearchIndexLanguage(std::optional<std::string> language) {
  std::lock_guard lock(searchIndexLanguageMutex_);
  searchIndexLanguage_ = std::move(language);
}

void SourcesDatabase::setContentIndexEnabled(bool enabled) {
  debugAssertOnDBQueue("setContentIndexEnabled(_:)");
  contentIndexEnabled_.store(enabled);
  defaults_->setBool(kContentIndexEnabledKey, enabled);
}

// ---- Helpers ---------------------------------------------------------------------------------

std::int32_t SourcesDatabase::currentMigrationUserVersion() {
  sqlite3* db = internals().writeConnection("currentMigrationUserVersion()");
  Statement statement(db, "PRAGMA user_version;");
  if (!statement.ok()) {
    throw connectionError(DBWriteErrorKind::prepareFailed, "migrations.userVersion.read.prepare", db);
  }
  if (statement.step() != SQLITE_ROW) {
    throw makeWriteError(DBWriteErrorKind::stepFailed, "migrations.userVersion.read.step",
                         sqlite3_errcode(db), sqliteMessage(db));
  }
  return sqlite3_column_int(statement, 0);
}

std::string SourcesDatabase::sqliteMessage(sqlite3* connection) {
  if (connection == nullptr) return "unknown sqlite error";
  const char* message = sqlite3_errmsg(connection);
  if (message == nullptr || *message == '\0') return "unknown sqlite error";
  return message;
}

DBWriteError SourcesDatabase::connectionError(DBWriteErrorKind kind, std::string operation,
                                              sqlite3* connection) {
  return makeWriteError(kind, std::move(operation), connectionErrorCode(connection),
                        sqliteMessage(connection));
}

std::int64_t SourcesDatabase::elapsedMilliseconds(std::chrono::steady_clock::time_point since) const {
  const double milliseconds = std::chrono::duration<double, std::milli>(clock_->steadyNow() - since).count();
  return static_cast<std::int64_t>(std::llround(milliseconds));
}

fs::path SourcesDatabase::defaultUnitTestDatabaseURL(const std::optional<fs::path>& baseDirectory,
                                                     std::string_view instanceToken) {
  const fs::path base = baseDirectory
                            ? *baseDirectory
                            : platform::privateTemporaryDirectory() / QuorvelPaths::kTestDatabaseFolderName;
  return base / QuorvelPaths::testRunDatabaseFileName(instanceToken);
}

std::optional<fs::path> SourcesDatabase::expectedContainerDatabasePath(
    const std::optional<std::string>& bundleId) {
  if (!bundleId || bundleId->empty()) return std::nullopt;
  auto home = platform::homeDirectory();
  if (!home) return std::nullopt;
  return QuorvelPaths::legacyContainerDatabaseFileURL(*home, *bundleId);
}

}  // namespace quorvel
