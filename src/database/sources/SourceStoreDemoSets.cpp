// The demo Sets the database remembers (which Set holds the shipped demo library, of which kind and
// with which version of its content) and the two item counts that go with demo content. Reads are
// lenient: a blank Set id or a failed statement gives the empty answer and logs nothing.
#include "database/sources/SourceStore.h"

#include <string>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel {

namespace {

constexpr std::string_view kListDemoSetIdsOfKindSql =
    "SELECT set_id FROM demo_sets WHERE kind = ? ORDER BY installed_at ASC";
constexpr std::string_view kListDemoSetIdsSql = "SELECT set_id FROM demo_sets ORDER BY installed_at ASC";
constexpr std::string_view kIsDemoSetOfKindSql =
    "SELECT 1 FROM demo_sets WHERE set_id = ? AND kind = ? LIMIT 1";
constexpr std::string_view kIsDemoSetSql = "SELECT 1 FROM demo_sets WHERE set_id = ? LIMIT 1";
constexpr std::string_view kContentVersionSql =
    "SELECT content_version FROM demo_sets WHERE set_id = ? LIMIT 1";
constexpr std::string_view kUpsertDemoSetSql =
    "INSERT INTO demo_sets (set_id, kind, content_version, installed_at) "
    "VALUES (?, ?, ?, strftime('%s','now')) "
    "ON CONFLICT(set_id) DO UPDATE SET kind = excluded.kind, content_version = excluded.content_version, "
    "installed_at = excluded.installed_at";
constexpr std::string_view kBundledDemoItemCountSql =
    "SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id "
    "WHERE s.set_id = ? AND COALESCE(i.deleted, 0) = 0 "
    "AND COALESCE(json_extract(i.metadata_json, '$.bundled_demo_item'), 0) = 1";
constexpr std::string_view kNonInternalItemCountSql =
    "SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id "
    "WHERE s.set_id = ? AND COALESCE(s.is_internal, 0) = 0 AND COALESCE(i.deleted, 0) = 0";

using detail::bindTextCopy;

// The count of a one-Set COUNT(*) statement on the calling read queue's connection; 0 for a blank
// Set id, a failed statement or no row.
std::int64_t countForSet(SourcesDatabase& database, std::string_view sql, std::string_view setId) {
  const std::string trimmed = trimWhitespaceAndNewlines(setId);
  if (trimmed.empty()) return 0;
  ReadLease lease = database.internals().readLease();
  Statement statement(lease.get(), sql);
  if (!statement.ok()) return 0;
  bindTextCopy(statement, 1, trimmed);
  if (statement.step() != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement, 0);
}

}  // namespace

std::vector<std::string> SourceStore::listDemoSetIds(std::optional<std::string_view> kind) {
  database_.debugAssertOnReadQueue("listDemoSetIds(kind:)");
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kind ? kListDemoSetIdsOfKindSql : kListDemoSetIdsSql);
  if (!statement.ok()) return {};
  if (kind) bindTextCopy(statement, 1, *kind);
  std::vector<std::string> ids;
  while (statement.step() == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) != SQLITE_NULL) ids.push_back(columnText(statement, 0));
  }
  return ids;
}

bool SourceStore::isDemoSet(std::string_view setId, std::optional<std::string_view> kind) {
  database_.debugAssertOnReadQueue("isDemoSet(setId:kind:)");
  const std::string trimmed = trimWhitespaceAndNewlines(setId);
  if (trimmed.empty()) return false;
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kind ? kIsDemoSetOfKindSql : kIsDemoSetSql);
  if (!statement.ok()) return false;
  bindTextCopy(statement, 1, trimmed);
  if (kind) bindTextCopy(statement, 2, *kind);
  return statement.step() == SQLITE_ROW;
}

std::optional<std::int64_t> SourceStore::demoSetContentVersion(std::string_view setId) {
  database_.debugAssertOnReadQueue("demoSetContentVersion(setId:)");
  const std::string trimmed = trimWhitespaceAndNewlines(setId);
  if (trimmed.empty()) return std::nullopt;
  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kContentVersionSql);
  if (!statement.ok()) return std::nullopt;
  bindTextCopy(statement, 1, trimmed);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

void SourceStore::upsertDemoSet(std::string_view setId, std::string_view kind, std::int64_t contentVersion) {
  database_.debugAssertOnDBQueue("upsertDemoSet(setId:kind:contentVersion:)");
  const std::string trimmedSetId = trimWhitespaceAndNewlines(setId);
  const std::string trimmedKind = trimWhitespaceAndNewlines(kind);
  if (trimmedSetId.empty() || trimmedKind.empty()) return;
  database_.executeUpdate(kUpsertDemoSetSql, [&](sqlite3_stmt* statement) {
    bindTextCopy(statement, 1, trimmedSetId);
    bindTextCopy(statement, 2, trimmedKind);
    sqlite3_bind_int64(statement, 3, contentVersion);
  });
}

std::int64_t SourceStore::bundledDemoItemCount(std::string_view setId) {
  database_.debugAssertOnReadQueue("bundledDemoItemCount(setId:)");
  return countForSet(database_, kBundledDemoItemCountSql, setId);
}

std::int64_t SourceStore::countNonDeletedNonInternalItems(std::string_view setId) {
  database_.debugAssertOnReadQueue("countNonDeletedNonInternalItems(setId:)");
  return countForSet(database_, kNonInternalItemCountSql, setId);
}

}  // namespace quorvel
