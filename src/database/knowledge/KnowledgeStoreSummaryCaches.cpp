// The cached aggregate summaries. A multi-source summary is keyed by the list of namespaces it
// covers, stored as "|a|b|"; when a namespace stops meaning what it meant (its source was renamed
// or a day's items changed), every summary that names it is dropped and made again on demand.
#include "database/knowledge/KnowledgeStore.h"

#include <string>

#include "core/LogManager.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel {

namespace {

// Deletes the rows whose namespace list holds the namespace as one whole entry: the pattern
// carries the list's separators, so "a" never matches inside "ab". Logs a failed step.
void deleteRowsNaming(sqlite3* db, std::string_view sql, std::string_view sourceNamespace,
                      std::string_view failureMessage) {
  Statement statement(db, sql);
  if (!statement.ok()) return;
  const std::string pattern = "|" + std::string(sourceNamespace) + "|";
  sqlite3_bind_text64(statement, 1, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (statement.step() != SQLITE_DONE) {
    LogError(std::string(failureMessage) + SourcesDatabase::sqliteMessage(db), LogCategory::database);
  }
}

}  // namespace

void KnowledgeStore::deleteAllMultiSourceDailySummaries(std::string_view containing) {
  sqlite3* db = database_.internals().writeConnection("deleteAllMultiSourceDailySummaries(containing:)");
  deleteRowsNaming(db, "DELETE FROM multi_source_daily_summaries WHERE instr(source_namespaces, ?) > 0",
                   containing, "Error deleting all multi_source_daily_summaries for namespace: ");
}

void KnowledgeStore::deleteAllMultiSourceDaypartSummaries(std::string_view containing) {
  sqlite3* db = database_.internals().writeConnection("deleteAllMultiSourceDaypartSummaries(containing:)");
  deleteRowsNaming(db, "DELETE FROM multi_source_daypart_summaries WHERE instr(source_namespaces, ?) > 0",
                   containing, "Error deleting all multi_source_daypart_summaries for namespace: ");
}

}  // namespace quorvel
