// The AI title of an item: the text an online model wrote for it and the time it was generated, in
// two columns of its items row, kept in step with the item's full-text rows so that title lists
// and search show a new title at once.
#include <string>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kSetModelTitleSql =
    "UPDATE items SET title_model = ?, title_model_ts = ? WHERE id = ?";
constexpr std::string_view kClearModelTitleSql =
    "UPDATE items SET title_model = NULL, title_model_ts = NULL WHERE id = ?";
constexpr std::string_view kSetModelTitleTSSql = "UPDATE items SET title_model_ts = ? WHERE id = ?";
constexpr std::string_view kGetModelTitleTSSql = "SELECT title_model_ts FROM items WHERE id = ? LIMIT 1";

// Runs a lenient one-row update; false (after logging the text and the connection's message) when
// the step does not finish. A statement that cannot be prepared counts as failed but logs nothing.
template <class Bind>
bool runLenientUpdate(sqlite3* db, std::string_view sql, std::string_view errorText, Bind&& bind) {
  Statement statement(db, sql);
  if (!statement.ok()) return false;
  bind(statement.get());
  if (statement.step() == SQLITE_DONE) return true;
  LogError(std::string(errorText) + SourcesDatabase::sqliteMessage(db), LogCategory::database);
  return false;
}

}  // namespace

void KnowledgeStore::setModelTitle(std::int64_t itemId, std::string_view title, DbDate ts) {
  sqlite3* db = database_.internals().writeConnection("setModelTitle(itemId:title:ts:)");
  const bool updated =
      runLenientUpdate(db, kSetModelTitleSql, "Error setting model title: ", [&](sqlite3_stmt* statement) {
        detail::bindTextCopy(statement, 1, title);
        sqlite3_bind_double(statement, 2, secondsSince1970(ts));
        sqlite3_bind_int64(statement, 3, itemId);
      });
  // Writing the index after a failed update would show a title the item does not hold until its
  // next refresh; left alone, the index keeps agreeing with items.
  if (updated) database_.searchIndex().updateFTSAITitle(itemId, title);
}

void KnowledgeStore::clearModelTitle(std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("clearModelTitle(itemId:)");
  const bool cleared =
      runLenientUpdate(db, kClearModelTitleSql, "Error clearing model title: ", [&](sqlite3_stmt* statement) {
        sqlite3_bind_int64(statement, 1, itemId);
      });
  if (cleared) database_.searchIndex().updateFTSAITitle(itemId, "");
}

void KnowledgeStore::setModelTitleThrowing(std::int64_t itemId, std::string_view title, DbDate ts,
                                           std::string_view operation) {
  database_.debugAssertOnDBQueue("setModelTitleThrowing(itemId:title:ts:operation:)");
  const std::string op(operation);
  database_.withStrictMutationSavepoint(operation, [&] {
    const std::int64_t changed =
        database_.executeUpdateThrowing(kSetModelTitleSql, op + ".item", [&](sqlite3_stmt* statement) {
          database_.bindText(title, statement, 1);
          database_.strictTrackedBindDouble(statement, 2, secondsSince1970(ts));
          database_.strictTrackedBindInt64(statement, 3, itemId);
        });
    if (changed != 1) {
      throw makeWriteError(DBWriteErrorKind::noRowReturned, op, std::nullopt,
                           "item " + std::to_string(itemId) + " model title was not updated");
    }
    const std::string_view hint = rawValue(LanguageSettings::current(database_.defaults()));
    database_.searchIndex().refreshFTSRowStrict(itemId, hint, op + ".searchIndex");
  });
}

void KnowledgeStore::setModelTitleTSThrowing(std::int64_t itemId, DbDate ts, std::string_view operation) {
  database_.debugAssertOnDBQueue("setModelTitleTSThrowing(itemId:ts:operation:)");
  stampItemTimeThrowing(kSetModelTitleTSSql, itemId, ts, operation, "model-title timestamp");
}

std::optional<DbDate> KnowledgeStore::getModelTitleTS(std::int64_t itemId) {
  database_.debugAssertOnReadQueue("getModelTitleTS(itemId:)");
  return readItemTime(kGetModelTitleTSSql, itemId);
}

// ---- Item time columns -------------------------------------------------------------------------------

void KnowledgeStore::stampItemTimeThrowing(std::string_view sql, std::int64_t itemId, DbDate ts,
                                           std::string_view operation, std::string_view what) {
  const std::int64_t changed = database_.executeUpdateThrowing(sql, operation, [&](sqlite3_stmt* statement) {
    database_.strictTrackedBindDouble(statement, 1, secondsSince1970(ts));
    database_.strictTrackedBindInt64(statement, 2, itemId);
  });
  if (changed != 1) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(operation), std::nullopt,
                         "item " + std::to_string(itemId) + " " + std::string(what) + " was not updated");
  }
}

std::optional<DbDate> KnowledgeStore::readItemTime(std::string_view sql, std::int64_t itemId) {
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, itemId);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  // The epoch itself (0.0) is a real time here, unlike in the columns where 0 means no date.
  const std::optional<double> seconds = detail::columnOptionalDouble(statement, 0);
  if (!seconds) return std::nullopt;
  return dateFromSecondsSince1970(*seconds);
}

}  // namespace quorvel
