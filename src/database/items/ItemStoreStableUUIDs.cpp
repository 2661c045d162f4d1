// Which row a UUID names, and the UUID a row is given when the name-based one already names another:
// links, citations, the web API and exports hold UUIDs, so one that has been given out keeps naming
// its item for as long as the item lives, even after the file system hands that item's file number
// (from which its UUID was derived) to another file.
#include "database/items/ItemStore.h"

#include "core/identity/StableItemIdentity.h"
#include "core/text/TextUtils.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"

#include <string>

namespace quorvel {

namespace {

// Alternatives past this many would mean a broken hash; the last is taken then.
constexpr int kAlternativeUUIDs = 64;

std::optional<std::int64_t> firstRowIdOf(sqlite3* db, std::string_view sql, std::string_view text) {
  Statement statement(db, sql);
  if (!statement.ok()) return std::nullopt;
  detail::bindTextCopy(statement, 1, text);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

}  // namespace

std::optional<std::int64_t> ItemStore::stableUUIDOwnerLocked(std::string_view uuid) {
  sqlite3* db = database_.internals().writeConnection("stableUUIDOwnerLocked(_:)");
  const std::string trimmed = trimWhitespaceAndNewlines(uuid);
  if (trimmed.empty()) return std::nullopt;
  // A soft-deleted row counts: the unique index counts it, and an upsert may revive it.
  if (auto own = firstRowIdOf(db, "SELECT id FROM items WHERE stable_uuid = ? LIMIT 1", trimmed)) return own;
  return firstRowIdOf(db, "SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = ? LIMIT 1", trimmed);
}

std::string ItemStore::unclaimedStableUUIDLocked(std::string_view stableId, std::string_view uuidNamespace,
                                                 std::optional<std::int64_t> forRow) {
  std::string candidate = StableItemIdentity::uuidString(stableId, uuidNamespace);
  // The alternatives are named after the stable id too, so that a library built again from the
  // same files in the same order gives a newcomer the same UUID.
  for (int alternative = 1; alternative <= kAlternativeUUIDs; ++alternative) {
    const std::optional<std::int64_t> owner = stableUUIDOwnerLocked(candidate);
    if (!owner || (forRow && *owner == *forRow)) return candidate;
    candidate = StableItemIdentity::uuidString(std::string(stableId) + "#" + std::to_string(alternative),
                                               uuidNamespace);
  }
  return candidate;
}

void ItemStore::claimStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("claimStableUUIDAliasLocked(aliasUUID:itemId:)");
  const std::string alias = trimWhitespaceAndNewlines(aliasUUID);
  if (alias.empty()) return;
  // The caller's row holds the UUID as its own, so the lookups answer that row for it now; an alias
  // row of another item (left behind when its item moved off the file the UUID was derived from)
  // answers nothing any more and moves to the row the UUID names.
  const std::optional<std::int64_t> aliased =
      firstRowIdOf(db, "SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = ? LIMIT 1", alias);
  if (aliased && *aliased != itemId) {
    database_.executeUpdateThrowing("UPDATE stable_uuid_aliases SET item_id = ? WHERE alias_uuid = ?",
                                    "stableUUIDAlias.claim", [&](sqlite3_stmt* s) {
                                      database_.strictTrackedBindInt64(s, 1, itemId);
                                      database_.bindText(alias, s, 2);
                                    });
    return;
  }
  insertStableUUIDAliasLocked(alias, itemId);
}

}  // namespace quorvel
