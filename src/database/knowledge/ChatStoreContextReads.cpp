// What chat puts into a prompt for items chosen by id: the items with their text, their summaries
// in one language and the texts of their chunks. Synchronous reads for the chat engine's own read
// blocks; none fails: a slice whose statement does not prepare contributes nothing.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/knowledge/ChatStore.h"

namespace quorvel {

namespace {

using detail::bindInt64s;
using detail::bindTextCopy;
using detail::placeholders;
using detail::slicesOf;

// Stores each item's summary of one table under its id; the member says which of the two fields.
void loadSummaries(sqlite3* handle, std::string_view table, std::string_view operation,
                   const std::vector<std::int64_t>& ids, std::string_view lang,
                   std::optional<std::string> ChatStore::ChatContextSummaries::*field,
                   std::map<std::int64_t, ChatStore::ChatContextSummaries>& into) {
  // The id list is cut into slices because SQLite limits how many parameters one statement can
  // bind. Each slice prepares its own statement, since the number of placeholders follows the
  // slice's size.
  for (const auto& slice : slicesOf(ids)) {
    // A table name cannot be a bound parameter, so it is joined into the text and has to come from
    // a literal in the code, as in both calls below. The language is parameter 1 and the ids start
    // at 2.
    Statement statement(handle, "SELECT item_id, summary FROM " + std::string(table) +
                                    " WHERE lang = ? AND item_id IN (" + placeholders(slice.size()) + ")");
    if (!statement.ok()) {
      LogWarning("Failed loading chat context summaries for " + std::string(operation) + ": " +
                     SourcesDatabase::sqliteMessage(handle),
                 LogCategory::database);
      continue;
    }
    bindTextCopy(statement, 1, lang);
    bindInt64s(statement, 2, slice);
    while (statement.step() == SQLITE_ROW) {
      std::optional<std::string> summary = columnNullableText(statement, 1);
      if (!summary) continue;
      // The entry is made by the first summary found for the item, and the call for the other
      // table fills the other field. NULL summaries were skipped above, so an item with neither
      // summary has no key in the map.
      into[sqlite3_column_int64(statement, 0)].*field = std::move(*summary);
    }
  }
}

}  // namespace

std::vector<ChatStore::ChatContextItemRow> ChatStore::getChatContextItems(
    const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("getChatContextItems(itemIds:)");
  if (itemIds.empty()) return {};
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  std::unordered_map<std::int64_t, std::size_t> position;
  // The ids are distinct, so no emplace is refused. For the ids 9, 4 the map holds 9 at 0 and 4 at
  // 1.
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);

  ReadLease lease = database_.internals().readLease();
  std::vector<ChatContextItemRow> rows;
  for (const auto& slice : slicesOf(ids)) {
    // A NULL title or content reads as empty text, and a NULL deletion mark counts as not deleted.
    // Unknown or deleted ids give no row, so the result can be shorter than the request.
    Statement statement(lease.get(),
                        "SELECT id, item_id, display_name, COALESCE(title, ''), COALESCE(content, ''), "
                        "modified_at, metadata_json FROM items WHERE id IN (" +
                            placeholders(slice.size()) + ") AND COALESCE(deleted, 0) = 0");
    if (!statement.ok()) continue;
    bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      ChatContextItemRow row;
      row.itemId = sqlite3_column_int64(statement, 0);
      row.stableId = columnText(statement, 1);
      row.displayName = columnText(statement, 2);
      row.title = columnText(statement, 3);
      row.content = columnText(statement, 4);
      // SQLite returns 0.0 for a NULL time, so such a row gets the date of second 0 and not a
      // missing one.
      row.modifiedAt = dateFromSecondsSince1970(sqlite3_column_double(statement, 5));
      row.metadataJSON = columnNullableText(statement, 6);
      rows.push_back(std::move(row));
    }
  }
  // IN promises no row order, so the order of the id list is put back here, across all slices.
  // With the ids 9, 4 the table may give 4 first; its position 1 moves it behind 9. The lookup
  // finds every row's id, because the statements ask for none outside the map.
  std::stable_sort(rows.begin(), rows.end(), [&](const ChatContextItemRow& a, const ChatContextItemRow& b) {
    return position.at(a.itemId) < position.at(b.itemId);
  });
  return rows;
}

std::map<std::int64_t, ChatStore::ChatContextSummaries> ChatStore::getChatContextSummaries(
    const std::vector<std::int64_t>& itemIds, std::string_view lang) {
  database_.debugAssertOnReadQueue("getChatContextSummaries(itemIds:lang:)");
  if (itemIds.empty()) return {};
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  ReadLease lease = database_.internals().readLease();
  std::map<std::int64_t, ChatContextSummaries> summaries;
  // Both reads share the lease and the map. If one table cannot be read, the summaries of the
  // other are still returned.
  loadSummaries(lease.get(), "item_summaries", "micro", ids, lang, &ChatContextSummaries::summary, summaries);
  loadSummaries(lease.get(), "item_full_summaries", "full", ids, lang, &ChatContextSummaries::fullSummary,
                summaries);
  return summaries;
}

std::map<std::int64_t, std::vector<ChatStore::ChatContextChunkText>> ChatStore::getChatContextChunkTexts(
    const std::vector<std::int64_t>& itemIds) {
  database_.debugAssertOnReadQueue("getChatContextChunkTexts(itemIds:)");
  if (itemIds.empty()) return {};
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  ReadLease lease = database_.internals().readLease();
  std::map<std::int64_t, std::vector<ChatContextChunkText>> chunks;
  // No deletion condition: a deleted item the conversation already cites keeps its text.
  for (const auto& slice : slicesOf(ids)) {
    // Ordering inside a slice is enough: the ids are distinct, so the chunks of one item come from
    // one statement and are appended in index order. An item without chunks gets no key.
    Statement statement(lease.get(),
                        "SELECT id, item_id, chunk_index, content FROM chunks WHERE item_id IN (" +
                            placeholders(slice.size()) + ") ORDER BY item_id ASC, chunk_index ASC");
    if (!statement.ok()) continue;
    bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      ChatContextChunkText chunk;
      chunk.chunkId = sqlite3_column_int64(statement, 0);
      chunk.itemId = sqlite3_column_int64(statement, 1);
      chunk.chunkIndex = sqlite3_column_int64(statement, 2);
      chunk.content = columnText(statement, 3);
      chunks[chunk.itemId].push_back(std::move(chunk));
    }
  }
  return chunks;
}

}  // namespace quorvel
