// The reads of item tags that serve whole pages and tag scopes (the tags of many items at once, the
// items of one source carrying a tag) and the queue-checked orphan clean-up that follows tag
// rewrites.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kTagsForItemsHead =
    "SELECT it.item_id, t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id IN (";
constexpr std::string_view kTagsForItemsTail = ") ORDER BY it.item_id ASC, t.name COLLATE NOCASE ASC";

constexpr std::string_view kItemsForTagSql =
    "SELECT i.id, i.source_id, i.item_id, i.display_name, i.title, i.content, i.created_at, i.modified_at, "
    "i.word_count, i.metadata_json "
    "FROM items i "
    "JOIN item_tags it ON it.item_id = i.id "
    "WHERE it.tag_id = ? AND i.source_id = ? "
    "ORDER BY i.modified_at DESC "
    "LIMIT ?";

}  // namespace

std::int64_t KnowledgeStore::cleanupOrphanTags() {
  database_.debugAssertOnDBQueue("cleanupOrphanTags()");
  return database_.cleanupOrphanTagsLocked();
}

std::unordered_map<std::int64_t, std::vector<std::string>> KnowledgeStore::getTagsForItems(
    const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("getTagsForItems(itemIds:)");
  if (itemIds.empty()) return {};
  std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  std::sort(ids.begin(), ids.end());

  std::unordered_map<std::int64_t, std::vector<std::string>> tags;
  tags.reserve(ids.size());
  ReadLease lease = database_.internals().readLease();
  // An item's rows all fall in the slice that holds its id, so each list keeps its name order.
  for (std::span<const std::int64_t> slice : detail::slicesOf(ids)) {
    Statement statement(lease.get(), std::string(kTagsForItemsHead) + detail::placeholders(slice.size()) +
                                         std::string(kTagsForItemsTail));
    if (!statement.ok()) continue;
    detail::bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      std::optional<std::string> name = columnNullableText(statement, 1);
      if (!name) continue;
      tags[sqlite3_column_int64(statement, 0)].push_back(std::move(*name));
    }
  }
  return tags;
}

std::vector<Item> KnowledgeStore::getItemsForTag(std::string_view sourceNamespace, std::int64_t tagId,
                                                 std::int64_t limit) {
  database_.debugAssertOnReadQueue("getItemsForTag(sourceNamespace:tagId:limit:)");
  // Resolved before the lease is taken: the lookup takes one of its own.
  const std::optional<std::int64_t> sourceId = database_.getSourceIdByNamespaceRead(sourceNamespace);
  if (!sourceId) return {};

  ReadLease lease = database_.internals().readLease();
  Statement statement(lease.get(), kItemsForTagSql);
  if (!statement.ok()) return {};
  sqlite3_bind_int64(statement, 1, tagId);
  sqlite3_bind_int64(statement, 2, *sourceId);
  sqlite3_bind_int64(statement, 3, limit);
  std::vector<Item> items;
  while (statement.step() == SQLITE_ROW) items.push_back(ItemStore::decodeItem(statement));
  return items;
}

}  // namespace quorvel
