// The rows of the three full-text indexes (search_index, title_fuzzy_index, content_index), kept in
// step with the items one item at a time, and the whole-table rebuilds that replace an index whose
// structure is outdated. Every row id and item_id column holds the item's items.id. Search reads
// these tables instead of scanning items, so a row that is wrong here is wrong in every search.
// Also the resolution of source namespaces to source ids that the header queries and search share.
#include "database/search_index/SearchIndexStore.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/Schema.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kSearchIndexLanguageKey = "searchIndexLanguage";

// ---- Statements --------------------------------------------------------------------------------

constexpr std::string_view kSelectExistingSummary = "SELECT summary FROM search_index WHERE rowid = ?";
constexpr std::string_view kSelectSearchRow =
    "SELECT i.id,\n"
    "COALESCE(i.title, '') AS title,\n"
    "COALESCE(i.title_model, '') AS ai_title,\n"
    "COALESCE(REPLACE(group_concat(DISTINCT t.name), ',', ' '), '') AS tags,\n"
    "COALESCE(s.summary, '') AS summary\n"
    "FROM items i\n"
    "LEFT JOIN item_tags it ON it.item_id = i.id\n"
    "LEFT JOIN tags t ON t.id = it.tag_id\n"
    "LEFT JOIN item_summaries s ON s.item_id = i.id AND s.lang = ?\n"
    "WHERE i.id = ? AND COALESCE(i.deleted, 0) = 0\n"
    "GROUP BY i.id";
constexpr std::string_view kSelectSearchRowStrict =
    "SELECT i.id,\n"
    "COALESCE(i.title, ''),\n"
    "COALESCE(i.title_model, ''),\n"
    "COALESCE(REPLACE(group_concat(DISTINCT t.name), ',', ' '), ''),\n"
    "COALESCE(s.summary, '')\n"
    "FROM items i\n"
    "LEFT JOIN item_tags it ON it.item_id = i.id\n"
    "LEFT JOIN tags t ON t.id = it.tag_id\n"
    "LEFT JOIN item_summaries s ON s.item_id = i.id AND s.lang = ?\n"
    "WHERE i.id = ? AND COALESCE(i.deleted, 0) = 0\n"
    "GROUP BY i.id";
constexpr std::string_view kInsertSearchRow =
    "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSearchRowAITitle = "UPDATE search_index SET ai_title = ? WHERE rowid = ?";

constexpr std::string_view kSelectFuzzyRow =
    "SELECT i.id,\n"
    "COALESCE(i.title, '') AS title,\n"
    "COALESCE(i.title_model, '') AS ai_title\n"
    "FROM items i\n"
    "WHERE i.id = ? AND COALESCE(i.deleted, 0) = 0\n"
    "LIMIT 1";
constexpr std::string_view kSelectFuzzyRowStrict =
    "SELECT id, COALESCE(title, ''), COALESCE(title_model, '') FROM items WHERE id = ? AND "
    "COALESCE(deleted, 0) = 0 LIMIT 1";
constexpr std::string_view kInsertFuzzyRow =
    "INSERT INTO title_fuzzy_index(rowid, item_id, title, ai_title) VALUES (?, ?, ?, ?)";

constexpr std::string_view kSelectContentRow =
    "SELECT id, COALESCE(content, '') FROM items WHERE id = ? AND COALESCE(deleted, 0) = 0 LIMIT 1";
constexpr std::string_view kInsertContentRow =
    "INSERT INTO content_index(rowid, item_id, content) VALUES (?, ?, ?)";

constexpr std::string_view kSearchIndexTableInfo = "PRAGMA table_info(search_index)";
constexpr std::string_view kContentIndexTableInfo = "PRAGMA table_info(content_index)";
constexpr std::string_view kTitleFuzzyIndexTableInfo = "PRAGMA table_info(title_fuzzy_index)";

constexpr std::string_view kSearchIndexNotReady =
    "search index schema is not ready for a bounded item mutation";
constexpr std::string_view kTitleFuzzyIndexNotReady =
    "title fuzzy index schema is not ready for a bounded item mutation";
constexpr std::string_view kContentIndexNotReady =
    "content index schema is not ready for a bounded item mutation";

// The content fill's batches: the live items after the last one filled that have no row yet, in
// id order, so a batch is a range of the items' own key.
constexpr std::string_view kContentFillBatchQuery =
    "SELECT i.id,\n"
    "COALESCE(i.content, '') AS content\n"
    "FROM items i\n"
    "WHERE COALESCE(i.deleted, 0) = 0 AND i.id > ?\n"
    "AND NOT EXISTS (SELECT 1 FROM content_index c WHERE c.rowid = i.id)\n"
    "ORDER BY i.id";

// One whole-table rebuild: its statements and the texts of its log lines. The creation statement is
// the schema's own, so a rebuilt table is exactly what a new database gets.
struct IndexRebuild {
  std::string_view table;
  std::string_view dropStatement;
  std::string_view fillQuery;
  std::string_view insertStatement;
  int textColumns;
  std::string_view dropError;
  std::string_view createError;
  std::string_view selectError;
  std::string_view insertPrepareError;
  std::string_view insertError;
  std::string_view completionLine;
};

constexpr IndexRebuild kSearchIndexRebuild{
    "search_index",
    "DROP TABLE IF EXISTS search_index",
    "SELECT i.id,\n"
    "COALESCE(i.title, '') AS title,\n"
    "COALESCE(i.title_model, '') AS ai_title,\n"
    "COALESCE(REPLACE(group_concat(DISTINCT t.name), ',', ' '), '') AS tags,\n"
    "COALESCE(s.summary, '') AS summary\n"
    "FROM items i\n"
    "LEFT JOIN item_tags it ON it.item_id = i.id\n"
    "LEFT JOIN tags t ON t.id = it.tag_id\n"
    "LEFT JOIN item_summaries s ON s.item_id = i.id AND s.lang = ?\n"
    "WHERE COALESCE(i.deleted, 0) = 0\n"
    "GROUP BY i.id",
    kInsertSearchRow,
    4,
    "Failed dropping search_index: ",
    "Failed creating search_index: ",
    "Failed preparing search index select: ",
    "Failed preparing search index insert: ",
    "Failed inserting into search_index: ",
    "Search index rebuild completed",
};

constexpr IndexRebuild kContentIndexRebuild{
    "content_index",
    "DROP TABLE IF EXISTS content_index",
    "SELECT i.id,\n"
    "COALESCE(i.content, '') AS content\n"
    "FROM items i\n"
    "WHERE COALESCE(i.deleted, 0) = 0",
    kInsertContentRow,
    1,
    "Failed dropping content_index: ",
    "Failed creating content_index: ",
    "Failed preparing content index select: ",
    "Failed preparing content index insert: ",
    "Failed inserting into content_index: ",
    "Content index rebuild completed",
};

constexpr IndexRebuild kTitleFuzzyIndexRebuild{
    "title_fuzzy_index",
    "DROP TABLE IF EXISTS title_fuzzy_index",
    "SELECT i.id,\n"
    "COALESCE(i.title, '') AS title,\n"
    "COALESCE(i.title_model, '') AS ai_title\n"
    "FROM items i\n"
    "WHERE COALESCE(i.deleted, 0) = 0",
    kInsertFuzzyRow,
    2,
    "Failed dropping title_fuzzy_index: ",
    "Failed creating title_fuzzy_index: ",
    "Failed preparing title fuzzy index select: ",
    "Failed preparing title fuzzy index insert: ",
    "Failed inserting into title_fuzzy_index: ",
    "Title fuzzy index rebuild completed",
};

// ---- Helpers -----------------------------------------------------------------------------------

// The failure line of a lenient step: the text followed by the connection's message.
void logFailure(std::string_view text, sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  if (message == nullptr) return;
  LogError(std::string(text) + message, LogCategory::database);
}

void execLoggingFailure(sqlite3* db, std::string_view sql, std::string_view errorText) {
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) logFailure(errorText, db);
}

// True unless "PRAGMA table_info" lists every required column name (exact comparison). A table
// that does not exist lists no column at all.
bool tableLacksColumns(SourcesDatabase& database, sqlite3* db, std::string_view tableInfo,
                       std::initializer_list<std::string_view> required) {
  // Asked before every strict row refresh: kept prepared, it runs again at a schema change.
  ReusableStatements::Lease statement = database.reusableStatements().take(db, tableInfo);
  if (!statement.ok()) return true;
  std::vector<std::string> names;
  while (statement.step() == SQLITE_ROW) names.push_back(columnText(statement, 1));
  if (names.empty()) return true;
  return !std::all_of(required.begin(), required.end(), [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

// The summaries of search_index are taken in one language: the stored one, else the caller's hint,
// else the current output language. A first choice is written to the setting at once: kept in
// memory only, it would be lost at the next launch, and the readiness check would then adopt a
// changed language without a rebuild, leaving rows with the old language's summaries.
std::string resolveIndexLanguage(SourcesDatabase& database, std::optional<std::string_view> languageHint) {
  if (std::optional<std::string> stored = database.searchIndexLanguage()) return *stored;
  std::string chosen = languageHint && !languageHint->empty()
                           ? std::string(*languageHint)
                           : std::string(rawValue(LanguageSettings::current(database.defaults())));
  database.searchIndex().storeSearchIndexLanguage(chosen);
  return chosen;
}

[[noreturn]] void throwNotReady(const std::string& operation, std::string_view message) {
  throw makeWriteError(DBWriteErrorKind::stepFailed, operation + ".schema", std::nullopt,
                       std::string(message));
}

// Kept prepared on the write connection: the strict refreshes run these for every stored item.
ReusableStatements::Lease prepareStrict(SourcesDatabase& database, sqlite3* db, std::string_view sql,
                                        const std::string& operation) {
  ReusableStatements::Lease statement = database.reusableStatements().take(db, sql);
  if (!statement.ok()) {
    throw makeWriteError(DBWriteErrorKind::prepareFailed, operation + ".prepare", connectionErrorCode(db),
                         SourcesDatabase::sqliteMessage(db));
  }
  return statement;
}

// One step of a strict single-row select: true on a row, false when there is none.
bool stepStrictSelect(sqlite3* db, ReusableStatements::Lease& statement, std::string_view sql,
                      const std::string& operation) {
  const int code = statement.step();
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw EngineInternals::keptStatementFailure(
      db, sql, operation,
      makeWriteError(DBWriteErrorKind::stepFailed, operation + ".step", connectionErrorCode(db),
                     SourcesDatabase::sqliteMessage(db)));
}

void throwIfRefused(const SourcesDatabase& database) {
  if (auto refusal = database.startupRefusalState()) throw DatabaseStartupRefusedError(*refusal);
}

struct SearchRow {
  std::int64_t id = 0;
  std::string title;
  std::string aiTitle;
  std::string tags;
  std::string summary;
};

SearchRow readSearchRow(sqlite3_stmt* statement) {
  return SearchRow{sqlite3_column_int64(statement, 0), columnText(statement, 1), columnText(statement, 2),
                   columnText(statement, 3), columnText(statement, 4)};
}

}  // namespace

// ---- Language ----------------------------------------------------------------------------------

void SearchIndexStore::storeSearchIndexLanguage(std::string_view language) {
  database_.debugAssertOnDBQueue("storeSearchIndexLanguage(_:)");
  forgetSearchIndexReadiness();
  database_.setSearchIndexLanguage(std::string(language));
  database_.defaults().setString(kSearchIndexLanguageKey, language);
}

// ---- Structure checks --------------------------------------------------------------------------

bool SearchIndexStore::searchIndexNeedsRebuild() {
  sqlite3* db = database_.internals().writeConnection("searchIndexNeedsRebuild()");
  const bool outdated =
      tableLacksColumns(database_, db, kSearchIndexTableInfo, {"title", "ai_title", "tags", "summary"});
  if (outdated) forgetSearchIndexReadiness();
  return outdated;
}

bool SearchIndexStore::contentIndexNeedsRebuild() {
  sqlite3* db = database_.internals().writeConnection("contentIndexNeedsRebuild()");
  const bool outdated = tableLacksColumns(database_, db, kContentIndexTableInfo, {"content"});
  if (outdated) forgetContentIndexReadiness();
  return outdated;
}

bool SearchIndexStore::titleFuzzyIndexNeedsRebuild() {
  sqlite3* db = database_.internals().writeConnection("titleFuzzyIndexNeedsRebuild()");
  return tableLacksColumns(database_, db, kTitleFuzzyIndexTableInfo, {"title", "ai_title"});
}

// ---- Rebuilds ----------------------------------------------------------------------------------

namespace {

// A rebuild step that failed; what() is the log line. Thrown inside the rebuild's savepoint, so
// the tables go back to what they held before it began.
struct RebuildFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void failRebuild(std::string_view text, sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  throw RebuildFailure(std::string(text) + (message != nullptr ? message : "unknown sqlite error"));
}

void execOrFailRebuild(sqlite3* db, std::string_view sql, std::string_view errorText) {
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) failRebuild(errorText, db);
}

// Drops, recreates and refills one table inside the caller's savepoint; throws RebuildFailure at
// the first step that fails. step, when set, is called after the drop, after the creation and
// after every row, so that a test can end the process there.
// Whether a failed insert ends the rebuild: the disk, the memory, the database itself or a lock
// failed, after which SQLite may have rolled the transaction back. Any other failure is the row's.
bool failureEndsRebuild(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

void rebuildIndex(SourcesDatabase& database, sqlite3* db, const IndexRebuild& rebuild,
                  std::string_view createStatement, std::optional<std::string_view> language,
                  const SearchIndexStore::RebuildStep& step,
                  const std::function<bool(std::string_view table, std::int64_t itemId)>& refuseRow) {
  const auto reached = [&](std::string_view point, std::int64_t rows) {
    if (step) step(rebuild.table, point, rows);
  };
  execOrFailRebuild(db, rebuild.dropStatement, rebuild.dropError);
  reached("dropped", 0);
  execOrFailRebuild(db, createStatement, rebuild.createError);
  reached("created", 0);

  Statement select(db, rebuild.fillQuery);
  if (!select.ok()) failRebuild(rebuild.selectError, db);
  if (language) database.bindText(*language, select, 1);
  Statement insert(db, rebuild.insertStatement);
  if (!insert.ok()) failRebuild(rebuild.insertPrepareError, db);

  std::int64_t rows = 0;
  int code = SQLITE_ROW;
  while ((code = select.step()) == SQLITE_ROW) {
    const std::int64_t itemId = sqlite3_column_int64(select, 0);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    database.strictTrackedBindInt64(insert, 1, itemId);
    database.strictTrackedBindInt64(insert, 2, itemId);
    for (int column = 1; column <= rebuild.textColumns; ++column) {
      database.bindText(columnText(select, column), insert, column + 2);
    }
    const bool refused = refuseRow && refuseRow(rebuild.table, itemId);
    const int code = refused ? SQLITE_TOOBIG : insert.step();
    if (code != SQLITE_DONE) {
      if (failureEndsRebuild(code)) failRebuild(rebuild.insertError, db);
      // One row SQLite refuses (a text past its limits, say) leaves that item out of the index,
      // not every other one.
      LogError(std::string(rebuild.insertError) + (refused ? sqlite3_errstr(code) : sqlite3_errmsg(db)) +
                   " (item " + std::to_string(itemId) + ")",
               LogCategory::database);
      continue;
    }
    reached("row", ++rows);
  }
  if (code != SQLITE_DONE) failRebuild(rebuild.selectError, db);
}

// One item's row of a derived index (fuzzy titles, content): the statements that delete it, read
// its texts back from the item and insert them as (rowid, item_id, texts...), and the log lines of
// the lenient refresh.
struct DerivedRowRefresh {
  std::string_view deleteRow;
  std::string_view selectRow;
  std::string_view selectRowStrict;
  std::string_view insertRow;
  int textColumns;
  std::string_view selectPrepareError;
  std::string_view insertPrepareError;
  std::string_view insertError;
};

const DerivedRowRefresh kTitleFuzzyRowRefresh{
    SearchIndexStore::kDeleteFuzzyRowSql,
    kSelectFuzzyRow,
    kSelectFuzzyRowStrict,
    kInsertFuzzyRow,
    2,
    "Failed preparing title_fuzzy_index select: ",
    "Failed preparing title_fuzzy_index insert: ",
    "Failed inserting refreshed title_fuzzy_index row: ",
};

const DerivedRowRefresh kContentRowRefresh{
    SearchIndexStore::kDeleteContentRowSql,
    kSelectContentRow,
    kSelectContentRow,
    kInsertContentRow,
    1,
    "Failed preparing content_index select: ",
    "Failed preparing content_index insert: ",
    "Failed inserting refreshed content_index row: ",
};

// Deletes the item's row and, while the item is there to read, inserts it afresh; failures are
// logged, never thrown.
void refreshDerivedRow(SourcesDatabase& database, sqlite3* db, std::int64_t itemId,
                       const DerivedRowRefresh& refresh) {
  {
    Statement remove(db, refresh.deleteRow);
    if (remove.ok()) {
      database.strictTrackedBindInt64(remove, 1, itemId);
      remove.step();
    }
  }
  std::int64_t id = 0;
  std::vector<std::string> texts;
  {
    Statement select(db, refresh.selectRow);
    if (!select.ok()) {
      logFailure(refresh.selectPrepareError, db);
      return;
    }
    database.strictTrackedBindInt64(select, 1, itemId);
    if (select.step() != SQLITE_ROW) return;
    id = sqlite3_column_int64(select, 0);
    for (int column = 1; column <= refresh.textColumns; ++column) texts.push_back(columnText(select, column));
  }
  Statement insert(db, refresh.insertRow);
  if (!insert.ok()) {
    logFailure(refresh.insertPrepareError, db);
    return;
  }
  database.strictTrackedBindInt64(insert, 1, id);
  database.strictTrackedBindInt64(insert, 2, id);
  for (std::size_t i = 0; i < texts.size(); ++i) database.bindText(texts[i], insert, static_cast<int>(i) + 3);
  if (insert.step() != SQLITE_DONE) logFailure(refresh.insertError, db);
}

// The strict form: each step throws under the operation's name (".delete", ".select", ".insert");
// an item that is gone leaves its row deleted.
void refreshDerivedRowStrict(SourcesDatabase& database, sqlite3* db, std::int64_t itemId,
                             const DerivedRowRefresh& refresh, const std::string& op) {
  database.executeUpdateThrowing(refresh.deleteRow, op + ".delete", [&](sqlite3_stmt* statement) {
    database.strictTrackedBindInt64(statement, 1, itemId);
  });

  std::int64_t id = 0;
  std::vector<std::string> texts;
  {
    const std::string selectOp = op + ".select";
    ReusableStatements::Lease select = prepareStrict(database, db, refresh.selectRowStrict, selectOp);
    database.internals().withStrictBindingScope(select, selectOp,
                                                [&] { database.strictTrackedBindInt64(select, 1, itemId); });
    if (!stepStrictSelect(db, select, refresh.selectRowStrict, selectOp)) return;
    id = sqlite3_column_int64(select, 0);
    for (int column = 1; column <= refresh.textColumns; ++column) texts.push_back(columnText(select, column));
    database.finishStrictSingleRowSelect(select, selectOp);
  }

  database.executeUpdateThrowing(refresh.insertRow, op + ".insert", [&](sqlite3_stmt* statement) {
    database.strictTrackedBindInt64(statement, 1, id);
    database.strictTrackedBindInt64(statement, 2, id);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      database.bindText(texts[i], statement, static_cast<int>(i) + 3);
    }
  });
}

}  // namespace

SearchIndexStore::SearchIndexStore(SourcesDatabase& database) : database_(database) {}

SearchIndexStore::~SearchIndexStore() = default;

bool SearchIndexStore::rebuildSearchIndexLocked(std::string_view language) {
  sqlite3* db = database_.internals().writeConnection("rebuildSearchIndexLocked(language:)");
  if (db == nullptr) return false;
  forgetSearchIndexReadiness();
  platform::UserDefaults& defaults = database_.defaults();
  // Written through before the first row goes: a process that ends inside the rebuild leaves the
  // old rows (the savepoint never commits), and the next readiness check finds the marker and
  // rebuilds in the language that was asked for. Kept too while the rebuild waits for room.
  defaults.setString(kSearchIndexRebuildPendingKey, language);
  if (!hasRoomForSearchIndexRebuildLocked(db, language)) {
    defaults.synchronize();
    return false;
  }
  if (!defaults.synchronize()) {
    // A process that ended inside it would leave the old rows with nothing to say they are not what
    // was asked for: it waits for a readiness check when the settings can be written (the marker,
    // in memory, is written with the store's next write).
    LogError("Search index rebuild waits: its marker cannot be written to the settings", LogCategory::search);
    return false;
  }
  Log("Rebuilding search index (language=" + std::string(language) + ")", LogCategory::search);
  // The fuzzy rows are built from the same items in the same savepoint: a search rebuild that
  // skipped them, or kept only one of the two, would leave the indexes describing different items.
  const bool rebuilt = rebuildInOneSavepoint("searchIndex.rebuild", [&] {
    rebuildIndex(database_, db, kSearchIndexRebuild, schema::kCreateSearchIndex, language,
                 rebuildStepForTesting, refuseRowForTesting);
    Log("Rebuilding title fuzzy index", LogCategory::search);
    rebuildIndex(database_, db, kTitleFuzzyIndexRebuild, schema::kCreateTitleFuzzyIndex, std::nullopt,
                 rebuildStepForTesting, refuseRowForTesting);
  });
  if (!rebuilt) return false;
  // Written through too: a marker left by a process that ends now would rebuild it all again.
  defaults.remove(kSearchIndexRebuildPendingKey);
  defaults.synchronize();
  Log(kTitleFuzzyIndexRebuild.completionLine, LogCategory::search);
  Log(kSearchIndexRebuild.completionLine, LogCategory::search);
  return true;
}

bool SearchIndexStore::rebuildInOneSavepoint(std::string_view operation, const std::function<void()>& body) {
  try {
    database_.withSavepoint(operation, [&] {
      try {
        body();
      } catch (const RebuildFailure& failure) {
        LogError(failure.what(), LogCategory::database);
        throw;
      }
    });
    return true;
  } catch (const std::exception& error) {
    if (dynamic_cast<const RebuildFailure*>(&error) == nullptr) LogError(error.what(), LogCategory::database);
  }
  LogError("Search index rebuild failed; the index keeps the rows it had", LogCategory::search);
  return false;
}

bool SearchIndexStore::rebuildContentIndexLocked(bool roomChecked) {
  sqlite3* db = database_.internals().writeConnection("rebuildContentIndexLocked()");
  if (db == nullptr) return false;
  // The table is dropped before it is filled again: without the room for the new rows the search
  // would be left with part of them. The rows it has stay until the room is there.
  if (!roomChecked && !hasRoomForRebuildLocked(db, [this] { return contentIndexRebuildRoomLocked(); })) {
    Log("Content index rebuild waits for room on the library's disk", LogCategory::search);
    return false;
  }
  forgetContentIndexReadiness();
  // A filled content index is switched on for good, in this process and after restarts.
  database_.setContentIndexEnabled(true);
  // Written through before the table is dropped: a process that ends before the fill is done
  // leaves the marker, and the next content check fills the items still without a row.
  database_.defaults().setBool(kContentIndexFillPendingKey, true);
  database_.defaults().synchronize();
  Log("Rebuilding content index", LogCategory::search);
  execLoggingFailure(db, kContentIndexRebuild.dropStatement, kContentIndexRebuild.dropError);
  execLoggingFailure(db, schema::kCreateContentIndex, kContentIndexRebuild.createError);
  startContentFillLocked(db);
  return true;
}

void SearchIndexStore::resumeFillOnceWritable() {
  // A fill that failed because the disk refused its rows goes on from where it stood once the disk
  // takes writes again, rather than waiting for a content search that may never come.
  if (!database_.storageHealth().fault() || fillResumeObservation_) return;
  fillResumeObservation_ =
      std::make_unique<LibraryStorageHealth::Observation>(database_.storageHealth().observe(
          database_.dbQueue().executor(), [this](std::optional<StorageFault> fault) {
            if (fault || roomPollStopped_ || isContentIndexFilling()) return;
            if (!database_.defaults().boolean(kContentIndexFillPendingKey)) return;
            sqlite3* db = database_.internals().writeConnection("resumeFillOnceWritable()");
            if (db == nullptr) return;
            Log("Rebuilding content index: the library's disk takes writes again", LogCategory::search);
            forgetContentIndexReadiness();
            startContentFillLocked(db);
          }));
}

// ---- Content fill ------------------------------------------------------------------------------
// The whole content of every item goes through the tokenizer, which takes seconds for a large
// library; in one go it would hold the write queue (and every search waiting on it) that long. In
// batches, the jobs queued meanwhile run between two of them. Row upkeep runs while the fill does
// (the index is switched on), so a batch fills only the items still without a row: whatever upkeep
// wrote between two batches is already current, and a fill taken up again after a restart goes on
// from where it stood.

void SearchIndexStore::startContentFillLocked(sqlite3* db) {
  ++contentFillGeneration_;
  contentFillAfterId_ = 0;
  const FillStep step = fillContentBatchLocked(db);
  if (step != FillStep::more) {
    finishContentFillLocked(step == FillStep::finished);
    return;
  }
  // Only a fill that outlasts its first transaction can be cut short by the program's end.
  contentFillRunning_.store(true, std::memory_order_release);
  if (!database_.defaults().boolean(kContentIndexFillPendingKey)) {
    database_.defaults().setBool(kContentIndexFillPendingKey, true);
  }
  database_.dbQueue().post([this, generation = contentFillGeneration_] { continueContentFill(generation); });
}

void SearchIndexStore::continueContentFill(std::uint64_t generation) {
  // A later rebuild started a fill of its own, which this one's jobs leave alone.
  if (generation != contentFillGeneration_) return;
  sqlite3* db = database_.internals().writeConnection("continueContentFill()");
  if (db == nullptr || contentFillStopped_.load(std::memory_order_acquire)) {
    // The marker stays: the next readiness check takes the fill up again.
    contentFillRunning_.store(false, std::memory_order_release);
    return;
  }
  const FillStep step = fillContentBatchLocked(db);
  if (step != FillStep::more) {
    finishContentFillLocked(step == FillStep::finished);
    return;
  }
  database_.dbQueue().post([this, generation] { continueContentFill(generation); });
}

void SearchIndexStore::finishContentFillLocked(bool completed) {
  contentFillRunning_.store(false, std::memory_order_release);
  lastContentFillCompleted_ = completed;
  if (!completed) {
    LogError(
        "Content index rebuild failed; it goes on once the library's disk takes writes, or at the next "
        "content search",
        LogCategory::search);
    resumeFillOnceWritable();
  }
  // A fill that failed keeps its marker, so the next readiness check tries it again.
  if (!completed) return;
  if (database_.defaults().contains(kContentIndexFillPendingKey)) {
    database_.defaults().remove(kContentIndexFillPendingKey);
  }
  Log(kContentIndexRebuild.completionLine, LogCategory::search);
}

SearchIndexStore::FillStep SearchIndexStore::fillContentBatchLocked(sqlite3* db) {
  bool more = false;
  // Inside a caller's transaction the batch is part of it; otherwise it is one of its own.
  const bool ownTransaction = sqlite3_get_autocommit(db) != 0 &&
                              sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  {
    Statement select(db, kContentFillBatchQuery);
    if (!select.ok()) logFailure(kContentIndexRebuild.selectError, db);
    Statement insert(db, kContentIndexRebuild.insertStatement);
    if (!insert.ok()) logFailure(kContentIndexRebuild.insertPrepareError, db);
    if (!select.ok() || !insert.ok()) {
      if (ownTransaction) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return FillStep::failed;
    }
    sqlite3_bind_int64(select, 1, contentFillAfterId_);
    int rows = 0;
    std::size_t bytes = 0;
    while (select.step() == SQLITE_ROW) {
      if (rows >= kContentFillBatchRows || bytes >= kContentFillBatchBytes) {
        more = true;
        break;
      }
      const std::int64_t itemId = sqlite3_column_int64(select, 0);
      // Bound in place: the select is not stepped again before the insert has run and let go.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      const int length = sqlite3_column_bytes(select, 1);
      sqlite3_bind_int64(insert, 1, itemId);
      sqlite3_bind_int64(insert, 2, itemId);
      sqlite3_bind_text(insert, 3, text != nullptr ? text : "", length, SQLITE_STATIC);
      if (insert.step() != SQLITE_DONE) logFailure(kContentIndexRebuild.insertError, db);
      sqlite3_reset(insert);
      sqlite3_clear_bindings(insert);
      contentFillAfterId_ = itemId;
      ++rows;
      bytes += static_cast<std::size_t>(length);
    }
  }
  if (ownTransaction && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    logFailure(kContentIndexRebuild.insertError, db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return FillStep::failed;
  }
  return more ? FillStep::more : FillStep::finished;
}

void SearchIndexStore::rebuildTitleFuzzyIndexLocked() {
  sqlite3* db = database_.internals().writeConnection("rebuildTitleFuzzyIndexLocked()");
  if (db == nullptr) return;
  Log("Rebuilding title fuzzy index", LogCategory::search);
  // No marker: an interrupted fuzzy rebuild leaves the old rows, whose count the next readiness
  // check compares with the items again.
  const bool rebuilt = rebuildInOneSavepoint("titleFuzzyIndex.rebuild", [&] {
    rebuildIndex(database_, db, kTitleFuzzyIndexRebuild, schema::kCreateTitleFuzzyIndex, std::nullopt,
                 rebuildStepForTesting, refuseRowForTesting);
  });
  if (rebuilt) Log(kTitleFuzzyIndexRebuild.completionLine, LogCategory::search);
}

// ---- Lenient row refreshes ---------------------------------------------------------------------

void SearchIndexStore::refreshFTSRow(std::int64_t itemId, std::optional<std::string_view> languageHint) {
  sqlite3* db = database_.internals().writeConnection("refreshFTSRow(itemId:languageHint:)");
  if (db == nullptr) return;
  const std::string language = resolveIndexLanguage(database_, languageHint);
  if (searchIndexNeedsRebuild()) {
    storeSearchIndexLanguage(language);
    rebuildSearchIndexLocked(language);
    return;
  }

  // A refresh that finds no summary in the index language keeps the one the row held, so an item
  // whose summary exists only in another language does not lose its searchable summary.
  std::optional<std::string> oldSummary;
  {
    Statement existing(db, kSelectExistingSummary);
    if (existing.ok()) {
      database_.strictTrackedBindInt64(existing, 1, itemId);
      if (existing.step() == SQLITE_ROW && sqlite3_column_type(existing, 0) != SQLITE_NULL) {
        oldSummary = columnText(existing, 0);
      }
    }
  }
  {
    Statement remove(db, SearchIndexStore::kDeleteSearchRowSql);
    if (remove.ok()) {
      database_.strictTrackedBindInt64(remove, 1, itemId);
      remove.step();
    }
  }

  SearchRow row;
  {
    Statement select(db, kSelectSearchRow);
    if (!select.ok()) {
      logFailure("Failed preparing FTS refresh select: ", db);
      return;
    }
    database_.bindText(language, select, 1);
    database_.strictTrackedBindInt64(select, 2, itemId);
    if (select.step() != SQLITE_ROW) return;
    row = readSearchRow(select);
  }
  if (row.summary.empty()) row.summary = oldSummary.value_or("");

  {
    Statement insert(db, kInsertSearchRow);
    if (!insert.ok()) {
      logFailure("Failed preparing FTS refresh insert: ", db);
      return;
    }
    database_.strictTrackedBindInt64(insert, 1, row.id);
    database_.strictTrackedBindInt64(insert, 2, row.id);
    database_.bindText(row.title, insert, 3);
    database_.bindText(row.aiTitle, insert, 4);
    database_.bindText(row.tags, insert, 5);
    database_.bindText(row.summary, insert, 6);
    if (insert.step() != SQLITE_DONE) logFailure("Failed inserting refreshed FTS row: ", db);
  }
  refreshTitleFuzzyIndexRow(itemId);
}

void SearchIndexStore::refreshTitleFuzzyIndexRow(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("refreshTitleFuzzyIndexRow(itemId:)");
  if (db == nullptr) return;
  if (titleFuzzyIndexNeedsRebuild()) {
    rebuildTitleFuzzyIndexLocked();
    return;
  }
  refreshDerivedRow(database_, db, itemId, kTitleFuzzyRowRefresh);
}

void SearchIndexStore::refreshContentIndexRow(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("refreshContentIndexRow(itemId:)");
  if (db == nullptr || !database_.isContentIndexEnabled()) return;
  if (contentIndexNeedsRebuild()) {
    rebuildContentIndexLocked();
    return;
  }
  refreshDerivedRow(database_, db, itemId, kContentRowRefresh);
}

// ---- Strict row refreshes ----------------------------------------------------------------------
// No savepoint of their own: a failure leaves the row deleted in the caller's strict mutation,
// whose savepoint rolls the deletion back with everything else.

void SearchIndexStore::refreshFTSRowStrict(std::int64_t itemId, std::optional<std::string_view> languageHint,
                                           std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("refreshFTSRowStrict(itemId:languageHint:operation:)");
  throwIfRefused(database_);
  const std::string op(operation);
  const std::string language = resolveIndexLanguage(database_, languageHint);
  // An outdated table is about to be dropped and rebuilt; a bounded mutation must not start that.
  if (searchIndexNeedsRebuild()) throwNotReady(op, kSearchIndexNotReady);

  std::string oldSummary;
  {
    const std::string existingOp = op + ".existing";
    ReusableStatements::Lease existing = prepareStrict(database_, db, kSelectExistingSummary, existingOp);
    database_.internals().withStrictBindingScope(
        existing, existingOp, [&] { database_.strictTrackedBindInt64(existing, 1, itemId); });
    if (stepStrictSelect(db, existing, kSelectExistingSummary, existingOp)) {
      oldSummary = columnText(existing, 0);
      database_.finishStrictSingleRowSelect(existing, existingOp);
    }
  }

  database_.executeUpdateThrowing(
      SearchIndexStore::kDeleteSearchRowSql, op + ".delete",
      [&](sqlite3_stmt* statement) { database_.strictTrackedBindInt64(statement, 1, itemId); });

  SearchRow row;
  {
    const std::string selectOp = op + ".select";
    ReusableStatements::Lease select = prepareStrict(database_, db, kSelectSearchRowStrict, selectOp);
    database_.internals().withStrictBindingScope(select, selectOp, [&] {
      database_.bindText(language, select, 1);
      database_.strictTrackedBindInt64(select, 2, itemId);
    });
    if (!stepStrictSelect(db, select, kSelectSearchRowStrict, selectOp)) return;
    row = readSearchRow(select);
    database_.finishStrictSingleRowSelect(select, selectOp);
  }
  if (row.summary.empty()) row.summary = oldSummary;

  database_.executeUpdateThrowing(kInsertSearchRow, op + ".insert", [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindInt64(statement, 1, row.id);
    database_.strictTrackedBindInt64(statement, 2, row.id);
    database_.bindText(row.title, statement, 3);
    database_.bindText(row.aiTitle, statement, 4);
    database_.bindText(row.tags, statement, 5);
    database_.bindText(row.summary, statement, 6);
  });
  refreshTitleFuzzyIndexRowStrict(itemId, op + ".fuzzy");
}

void SearchIndexStore::refreshTitleFuzzyIndexRowStrict(std::int64_t itemId, std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("refreshTitleFuzzyIndexRowStrict(itemId:operation:)");
  throwIfRefused(database_);
  const std::string op(operation);
  if (titleFuzzyIndexNeedsRebuild()) throwNotReady(op, kTitleFuzzyIndexNotReady);
  refreshDerivedRowStrict(database_, db, itemId, kTitleFuzzyRowRefresh, op);
}

void SearchIndexStore::refreshContentIndexRowStrict(std::int64_t itemId, std::string_view operation) {
  sqlite3* db = database_.internals().writeConnection("refreshContentIndexRowStrict(itemId:operation:)");
  if (!database_.isContentIndexEnabled()) return;
  throwIfRefused(database_);
  const std::string op(operation);
  if (contentIndexNeedsRebuild()) throwNotReady(op, kContentIndexNotReady);
  refreshDerivedRowStrict(database_, db, itemId, kContentRowRefresh, op);
}

NamespaceSourceIds SearchIndexStore::resolveNamespaceSourceIds(const std::vector<std::string>& namespaces,
                                                               sqlite3* handle,
                                                               ReusableStatements* reusable) {
  if (handle == nullptr) return {};
  std::set<std::string> unique;
  for (const std::string& sourceNamespace : namespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(sourceNamespace);
    if (!trimmed.empty()) unique.insert(std::move(trimmed));
  }
  if (unique.empty()) return {};
  const std::vector<std::string> names(unique.begin(), unique.end());
  NamespaceSourceIds result;
  for (const auto& slice : detail::slicesOf(names)) {
    const std::string sql =
        "SELECT id, namespace FROM sources WHERE namespace IN (" + detail::placeholders(slice.size()) + ")";
    ReusableStatements::Lease kept;
    Statement own;
    if (reusable != nullptr) {
      kept = reusable->take(handle, sql);
    } else {
      own = Statement(handle, sql);
    }
    sqlite3_stmt* statement = reusable != nullptr ? kept.get() : own.get();
    if (statement == nullptr) return {};
    detail::bindTexts(statement, 1, slice);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (sqlite3_column_type(statement, 1) == SQLITE_NULL) continue;
      result.namespaceToSourceId[columnText(statement, 1)] = sqlite3_column_int64(statement, 0);
    }
  }
  for (const auto& entry : result.namespaceToSourceId) result.sourceIds.push_back(entry.second);
  return result;
}

void SearchIndexStore::updateFTSAITitle(std::int64_t itemId, std::string_view title) {
  sqlite3* db = database_.internals().writeConnection("updateFTSAITitle(itemId:title:)");
  if (db == nullptr) return;
  // Only the AI-title column changes; the rest of the row stays as its last refresh wrote it, and an
  // item without a row gets none here.
  {
    Statement update(db, kUpdateSearchRowAITitle);
    if (update.ok()) {
      database_.bindText(title, update, 1);
      database_.strictTrackedBindInt64(update, 2, itemId);
      update.step();
    }
  }
  refreshTitleFuzzyIndexRow(itemId);
}

void SearchIndexStore::removeFromSearchIndicesLocked(const std::vector<std::int64_t>& itemIds) {
  sqlite3* db = database_.internals().writeConnection("removeFromSearchIndicesLocked(itemIds:)");
  if (itemIds.empty()) return;
  std::vector<std::string_view> tables = {kDeleteSearchRowSql, kDeleteFuzzyRowSql};
  if (database_.isContentIndexEnabled()) tables.push_back(kDeleteContentRowSql);
  for (const std::string_view sql : tables) {
    Statement statement(db, sql);
    if (!statement.ok()) continue;
    for (const std::int64_t itemId : itemIds) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      sqlite3_bind_int64(statement, 1, itemId);
      statement.step();
    }
  }
}

}  // namespace quorvel
