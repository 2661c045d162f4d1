// Which row a UUID names, and the UUID a row is given when the name-based one already names another
// or named an item that is gone: links, citations, the web API and exports hold UUIDs, so one that
// has been given out names its item and no other, for as long as the item lives and after it went,
// even once the file system hands that item's file number (from which its UUID was derived) to
// another file.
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

bool ItemStore::isStableUUIDRetiredLocked(std::string_view uuid) {
  sqlite3* db = database_.internals().writeConnection("isStableUUIDRetiredLocked(_:)");
  const std::string trimmed = trimWhitespaceAndNewlines(uuid);
  if (trimmed.empty()) return false;
  return firstRowIdOf(db, "SELECT 1 FROM retired_stable_uuids WHERE uuid = ? LIMIT 1", trimmed).has_value();
}

bool ItemStore::isStableUUIDFreeForLocked(std::string_view uuid, std::optional<std::int64_t> forRow) {
  if (const std::optional<std::int64_t> owner = stableUUIDOwnerLocked(uuid))
    return forRow && *owner == *forRow;
  return !isStableUUIDRetiredLocked(uuid);
}

bool ItemStore::isStableUUIDRetired(std::string_view uuid) {
  database_.debugAssertOnReadQueue("isStableUUIDRetired(_:)");
  const std::string trimmed = trimWhitespaceAndNewlines(uuid);
  if (trimmed.empty()) return false;
  ReadLease lease = database_.internals().readLease();
  return firstRowIdOf(lease.get(), "SELECT 1 FROM retired_stable_uuids WHERE uuid = ? LIMIT 1", trimmed)
      .has_value();
}

std::string ItemStore::unclaimedStableUUIDLocked(std::string_view stableId, std::string_view uuidNamespace,
                                                 std::optional<std::int64_t> forRow) {
  std::string candidate = StableItemIdentity::uuidString(stableId, uuidNamespace);
  // The alternatives are named after the stable id too, so that a library built again from the
  // same files in the same order gives a newcomer the same UUID.
  for (int alternative = 1; alternative <= kAlternativeUUIDs; ++alternative) {
    if (isStableUUIDFreeForLocked(candidate, forRow)) return candidate;
    candidate = StableItemIdentity::uuidString(std::string(stableId) + "#" + std::to_string(alternative),
                                               uuidNamespace);
  }
  return candidate;
}

void ItemStore::claimStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId) {
  sqlite3* db = database_.internals().writeConnection("claimStableUUIDAliasLocked(aliasUUID:itemId:)");
  const std::string alias = trimWhitespaceAndNewlines(aliasUUID);
  if (alias.empty()) return;
  // An alias is only ever made of a UUID its item held as its own, which no other row held then: an
  // alias row of another item says that item had the UUID first and the caller's row came by it
  // later (through a way that did not look), so it stays with that item, which the links name.
  const std::optional<std::int64_t> aliased =
      firstRowIdOf(db, "SELECT item_id FROM stable_uuid_aliases WHERE alias_uuid = ? LIMIT 1", alias);
  if (aliased && *aliased != itemId) return;
  insertStableUUIDAliasLocked(alias, itemId);
}

}  // namespace quorvel
