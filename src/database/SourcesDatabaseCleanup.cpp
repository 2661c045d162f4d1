// The clean-up passes the start-up runs once per launch: hard deletion of rows only marked deleted,
// the pruning of the transition log by age and size, the merge of duplicate clips of one Grok
// conversation, and the deletion of tags no item uses. Each statement commits on its own, so a pass
// stopped half-way keeps what it already did; none throws.
#include <algorithm>
#include <unordered_map>

#include "core/diagnostics/LogManager.h"
#include "core/identity/StableItemIdentity.h"
#include "core/json/JsonText.h"
#include "core/net/CanonicalURL.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

// A NULL flag counts as not deleted, so only rows explicitly marked with 1 are picked for the
// purge.
constexpr std::string_view kSelectDeletedItemsSql = "SELECT id FROM items WHERE COALESCE(deleted, 0) = 1";

constexpr std::string_view kPruneTransitionsByAgeSql = "DELETE FROM pipeline_transitions WHERE ts < ?";
constexpr std::string_view kCountTransitionsSql = "SELECT COUNT(*) FROM pipeline_transitions";
// The subquery picks the rows because a plain SQLite DELETE takes no ORDER BY or LIMIT unless the
// library is built with that option. The bound value is how many of the oldest rows go.
constexpr std::string_view kPruneOldestTransitionsSql =
    "DELETE FROM pipeline_transitions WHERE id IN (SELECT id FROM pipeline_transitions ORDER BY ts ASC LIMIT "
    "?)";

// The condition must stay the same as in the DELETE below: the count taken here is what the caller
// gets back as the number of tags removed.
constexpr std::string_view kCountOrphanTagsSql =
    "SELECT COUNT(*) FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM item_tags)";
// A plain C string rather than a string_view, because sqlite3_exec takes a null-terminated
// pointer.
constexpr const char* kDeleteOrphanTagsSql =
    "DELETE FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM item_tags)";

// Visible Browser Clips items whose URL names a conversation page of the Grok web application. The
// URL is only extracted from valid JSON: one malformed metadata text must not fail the whole query.
constexpr std::string_view kSelectGrokCandidatesSql =
    "SELECT id, source_id, item_id, modified_at, is_starred, starred_at, url, metadata_json FROM ("
    "SELECT i.id AS id, i.source_id AS source_id, COALESCE(i.item_id, '') AS item_id, "
    "i.modified_at AS modified_at, COALESCE(i.is_starred, 0) = 1 AS is_starred, i.starred_at AS starred_at, "
    "CASE WHEN json_valid(i.metadata_json) THEN json_extract(i.metadata_json, '$.url') END AS url, "
    "i.metadata_json AS metadata_json "
    "FROM items i JOIN sources s ON s.id = i.source_id "
    "WHERE s.type = 'chrome' AND COALESCE(i.deleted, 0) = 0) "
    "WHERE url IS NOT NULL AND ("
    "instr(lower(url), 'https://grok.com/c/') = 1 OR "
    "instr(lower(url), 'http://grok.com/c/') = 1 OR "
    "instr(lower(url), 'https://www.grok.com/c/') = 1 OR "
    "instr(lower(url), 'http://www.grok.com/c/') = 1)";

constexpr std::string_view kSelectStableUUIDSql = "SELECT stable_uuid FROM items WHERE id = ? LIMIT 1";
// Parameter order is item_id, stable_uuid, metadata_json, id; the binding code in
// normalizeGrokStableIdIfNeeded relies on these positions.
constexpr std::string_view kNormalizeStableIdSql =
    "UPDATE items SET item_id = ?, stable_uuid = ?, metadata_json = ? WHERE id = ?";

}  // namespace

// ---- Purge of deleted items -------------------------------------------------------------------------

std::int64_t SourcesDatabase::purgeDeletedItemsLocked() {
  sqlite3* db = internals().writeConnection("purgeDeletedItemsLocked()");
  // The ids are collected first and the SELECT goes out of scope before any delete runs, so no row
  // is removed from items while a cursor is still walking that table.
  std::vector<std::int64_t> ids;
  {
    Statement statement(db, kSelectDeletedItemsSql);
    if (!statement.ok()) return 0;
    while (statement.step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  }
  if (ids.empty()) return 0;
  Log("[Maintenance] Purging " + std::to_string(ids.size()) + " deleted items (hard delete)",
      LogCategory::database);
  for (const std::int64_t id : ids) items().deleteItem(id);
  // This is the number of ids selected and handed to deleteItem, not a count of rows reported back
  // by it.
  return static_cast<std::int64_t>(ids.size());
}

// ---- Prune of the transition log ----------------------------------------------------------------------

void SourcesDatabase::prunePipelineTransitionsIfNeededLocked(DbDate now, bool force) {
  sqlite3* db = internals().writeConnection("prunePipelineTransitionsIfNeededLocked(now:force:)");
  // The interval is a number of seconds held as a double; converting it to the tick type of DbDate
  // lets it be added to a time point below.
  const auto interval = std::chrono::duration_cast<DbDate::duration>(
      std::chrono::duration<double>(kPipelineTransitionsPruneInterval));
  // Without force, a call inside the interval does nothing. A call at exactly the last prune time
  // plus the interval does run.
  if (!force && now < lastPipelineTransitionsPruneAt_ + interval) return;

  // A failed statement is logged as the plain runner logs it and ends nothing else of the prune.
  const auto run = [&](std::string_view sql, const BindFunction& bind) {
    Statement statement(db, sql);
    if (!statement.ok()) {
      LogError("DB exec error: " + sqliteMessage(db), LogCategory::database);
      return;
    }
    bind(statement);
    // A DELETE returns no rows, so SQLITE_DONE is its only successful result.
    if (statement.step() != SQLITE_DONE)
      LogError("DB exec error: " + sqliteMessage(db), LogCategory::database);
  };

  // The comparison in the SQL is strict, so a row exactly at the cutoff stays. With a window of
  // 100 seconds and now at 1000, the cutoff is 900: a row with ts 899 is deleted and one with ts
  // 900 is kept.
  const double cutoff = secondsSince1970(now) - kPipelineTransitionsRetentionWindow;
  run(kPruneTransitionsByAgeSql, [&](sqlite3_stmt* statement) { sqlite3_bind_double(statement, 1, cutoff); });

  // Counted after the prune by age, so the size limit applies only to what that left. If the count
  // cannot be read, the value stays empty and the prune by size is skipped.
  std::optional<std::int64_t> count;
  {
    Statement statement(db, kCountTransitionsSql);
    if (statement.ok() && statement.step() == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  }
  if (count && *count > kPipelineTransitionsMaxRows) {
    // Only the surplus goes: with a limit of 1000 and 1005 rows left, the excess is 5 and the five
    // rows with the lowest ts are deleted.
    const std::int64_t excess = *count - kPipelineTransitionsMaxRows;
    run(kPruneOldestTransitionsSql,
        [&](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, excess); });
  }
  // Set even when a statement above failed or the run was forced, so the next unforced prune waits
  // a full interval in each case.
  lastPipelineTransitionsPruneAt_ = now;
}

// ---- Orphan tags
// ----------------------------------------------------------------------------------------------

std::int64_t SourcesDatabase::cleanupOrphanTagsLocked() {
  sqlite3* db = internals().writeConnection("cleanupOrphanTagsLocked()");
  std::int64_t count = 0;
  {
    Statement statement(db, kCountOrphanTagsSql);
    // A count that cannot be read ends the pass with 0 and leaves the tags untouched.
    if (!statement.ok() || statement.step() != SQLITE_ROW) return 0;
    count = sqlite3_column_int64(statement, 0);
  }
  if (count < 1) return 0;
  if (sqlite3_exec(db, kDeleteOrphanTagsSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    LogError("[Maintenance] Error cleaning orphaned tags: " + sqliteMessage(db), LogCategory::database);
    return 0;
  }
  // The count was taken before the delete, so it equals the rows removed only while nothing else
  // writes to tags or item_tags between the two statements.
  return count;
}

// ---- Grok conversation duplicates
// ------------------------------------------------------------------------------

std::vector<SourcesDatabase::GrokClipCandidate> SourcesDatabase::loadGrokClipCandidatesLocked() {
  sqlite3* db = internals().writeConnection("loadGrokClipCandidatesLocked()");
  std::vector<GrokClipCandidate> candidates;
  Statement statement(db, kSelectGrokCandidatesSql);
  // A failed prepare gives an empty list, which the clean-up treats just like having no
  // candidates.
  if (!statement.ok()) {
    LogError("[Maintenance] Failed preparing Grok candidate query: " + sqliteMessage(db),
             LogCategory::database);
    return candidates;
  }
  while (statement.step() == SQLITE_ROW) {
    // The column indexes follow the outer SELECT list: id, source_id, item_id, modified_at,
    // is_starred, starred_at, url, metadata_json. Reordering the query means renumbering these
    // reads.
    GrokClipCandidate candidate;
    candidate.id = sqlite3_column_int64(statement, 0);
    candidate.sourceId = sqlite3_column_int64(statement, 1);
    candidate.itemId = columnNullableText(statement, 2).value_or("");
    candidate.modifiedAt = sqlite3_column_double(statement, 3);
    candidate.isStarred = sqlite3_column_int64(statement, 4) == 1;
    // SQLite reads a NULL column as 0.0, which would pass for a star set in 1970, so NULL is
    // tested first and leaves starredAt empty.
    if (sqlite3_column_type(statement, 5) != SQLITE_NULL)
      candidate.starredAt = sqlite3_column_double(statement, 5);
    candidate.urlString = columnNullableText(statement, 6).value_or("");
    candidate.metadataJSON = columnNullableText(statement, 7);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Moves one clip to the stable id derived from its canonical URL, rewriting item_id, stable_uuid
// and metadata together. True means the row was rewritten; false covers a URL that cannot be
// canonicalized, an empty id, an id that already matches, and a failed write alike.
bool SourcesDatabase::normalizeGrokStableIdIfNeeded(const GrokClipCandidate& candidate) {
  sqlite3* db = internals().writeConnection("normalizeGrokStableIdIfNeeded(candidate:)");
  const auto canonical = CanonicalURL::canonicalize(candidate.urlString);
  if (!canonical) return false;
  const std::string& stableId = canonical->stableId;
  if (stableId.empty() || stableId == candidate.itemId) return false;

  // The canonical id may already belong to another clip of the source; that row gives way.
  if (const auto other = existingItemRowId(candidate.sourceId, stableId); other && *other != candidate.id) {
    // The row found may be one only marked deleted, since existingItemRowId does not filter on
    // that flag.
    items().deleteItem(*other);
  }

  // The UUID is computed from the stable id and a namespace. When the source has none, its row id
  // stands in, such as "source:7", so equal stable ids in two such sources still get different
  // namespaces.
  std::optional<std::string> sourceNamespace = sources().lookupSourceNamespace(candidate.sourceId);
  if (!sourceNamespace) sourceNamespace = "source:" + std::to_string(candidate.sourceId);
  const std::string uuid = StableItemIdentity::uuidString(stableId, *sourceNamespace);

  // Decoded metadata is the starting point, so its other keys survive and only the three below are
  // set. Absent or undecodable metadata starts from an empty object.
  nlohmann::json metadata = Item::decodeMetadata(candidate.metadataJSON).value_or(nlohmann::json::object());
  metadata["stable_id"] = stableId;
  metadata["itemId"] = stableId;
  metadata["canonical_url"] = canonical->canonicalURL.absoluteString();
  std::optional<std::string> metadataText;
  try {
    metadataText = jsonTextEscapingSlashes(metadata);
  } catch (const nlohmann::json::exception&) {
    metadataText.reset();
  }

  // The row, its new UUID and the alias of its old UUID change together or not at all, so links
  // naming the old UUID keep resolving as they do after every other UUID change.
  const std::string operation = "maintenance.grokDedup.normalize";
  try {
    withSavepoint(operation, [&] {
      // The old UUID has to be read before the update overwrites it. It stays empty if the column
      // is NULL or the row no longer exists, and then no alias is written.
      std::optional<std::string> oldUUID;
      {
        Statement select(db, kSelectStableUUIDSql);
        if (!select.ok()) {
          throw makeWriteError(DBWriteErrorKind::prepareFailed, operation + ".uuid.prepare", std::nullopt,
                               sqliteMessage(db));
        }
        sqlite3_bind_int64(select, 1, candidate.id);
        const int code = select.step();
        if (code == SQLITE_ROW) {
          oldUUID = columnNullableText(select, 0);
        } else if (code != SQLITE_DONE) {
          // Throwing leaves the savepoint block, so a failed read stops the update instead of
          // passing for a row without a UUID.
          throw makeWriteError(DBWriteErrorKind::stepFailed, operation + ".uuid.step", sqlite3_errcode(db),
                               sqliteMessage(db));
        }
      }
      executeUpdateThrowing(kNormalizeStableIdSql, operation + ".item", [&](sqlite3_stmt* statement) {
        bindText(stableId, statement, 1);
        bindText(uuid, statement, 2);
        if (metadataText) {
          bindText(*metadataText, statement, 3);
        } else {
          strictTrackedBindNull(statement, 3);
        }
        strictTrackedBindInt64(statement, 4, candidate.id);
      });
      // An alias is needed only when the UUID really changed; otherwise the old one still names
      // the row directly.
      if (oldUUID && *oldUUID != uuid) items().insertStableUUIDAliasLocked(*oldUUID, candidate.id);
    });
  } catch (const DBWriteError&) {
    // Only DBWriteError is turned into false here; another exception type would leave this method.
    return false;
  }
  return true;
}

// Groups the clips by source and canonical URL, keeps the newest of each group, carries a star
// over to it, deletes the rest and then normalizes the survivor's id.
void SourcesDatabase::cleanupGrokConversationDuplicatesLocked() {
  internals().writeConnection("cleanupGrokConversationDuplicatesLocked()");
  std::vector<GrokClipCandidate> candidates = loadGrokClipCandidatesLocked();
  if (candidates.empty()) return;

  // Groups in the order their first member was loaded, members in load order.
  std::unordered_map<std::string, std::size_t> groupIndex;
  groupIndex.reserve(candidates.size());
  std::vector<std::vector<GrokClipCandidate>> groups;
  for (GrokClipCandidate& candidate : candidates) {
    const auto canonical = CanonicalURL::canonicalize(candidate.urlString);
    // A clip whose URL cannot be canonicalized joins no group and is left as it is.
    if (!canonical) continue;
    // The source id is part of the key, so the same conversation clipped in sources 3 and 4 forms
    // two groups and neither copy is deleted.
    const std::string key =
        std::to_string(candidate.sourceId) + "|" + canonical->canonicalURL.absoluteString();
    // groups.size() is the index the new group will have once it is appended. The first key gets 0
    // and the second 1; when the first key returns, nothing is inserted and the iterator still
    // points at 0.
    const auto [it, inserted] = groupIndex.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(candidate));
  }

  std::int64_t removed = 0;
  std::int64_t normalized = 0;
  std::int64_t merged = 0;
  for (std::vector<GrokClipCandidate>& group : groups) {
    // A lone clip has nothing to merge but may still carry an outdated stable id.
    if (group.size() == 1) {
      if (normalizeGrokStableIdIfNeeded(group.front())) ++normalized;
      continue;
    }
    // Newest first, with the higher row id winning a tie. For ids 4, 9 and 6 modified at 50, 50
    // and 40, the order is 9, 4, 6, so 9 is kept.
    std::stable_sort(group.begin(), group.end(), [](const GrokClipCandidate& a, const GrokClipCandidate& b) {
      if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
      return a.id > b.id;
    });
    // This refers into the group, so the vector must not be reordered or resized from here on.
    const GrokClipCandidate& keeper = group.front();
    const bool anyStarred = std::any_of(group.begin(), group.end(),
                                        [](const GrokClipCandidate& member) { return member.isStarred; });
    // The star moves before the deletes below, because the copies that carry it are about to go. A
    // keeper that is already starred keeps its own star date.
    if (anyStarred && !keeper.isStarred) {
      std::optional<double> latest;
      for (const GrokClipCandidate& member : group) {
        if (member.starredAt && (!latest || *member.starredAt > *latest)) latest = member.starredAt;
      }
      // The latest star date in the group is used; star dates of 100 and 250 give 250. Only when
      // no member has one does the current time stand in.
      const DbDate starredAt = latest ? dateFromSecondsSince1970(*latest) : clock().wallNow();
      items().setItemStarred(keeper.id, true, starredAt);
      ++merged;
    }
    // Starts at 1 because index 0 is the keeper.
    for (std::size_t i = 1; i < group.size(); ++i) {
      items().deleteItem(group[i].id);
      ++removed;
    }
    if (normalizeGrokStableIdIfNeeded(keeper)) ++normalized;
  }

  if (removed > 0 || normalized > 0 || merged > 0) {
    Log("[Maintenance] Grok dedup: removed=" + std::to_string(removed) +
            ", normalizedStableIds=" + std::to_string(normalized) + ", mergedStars=" + std::to_string(merged),
        LogCategory::database);
  }
}

std::optional<std::int64_t> SourcesDatabase::existingItemRowId(std::int64_t sourceId,
                                                               std::string_view stableId) {
  sqlite3* db = internals().writeConnection("existingItemRowId(sourceId:stableId:)");
  // No visible filter: the caller may revive or replace a soft-deleted row.
  Statement statement(db, "SELECT id FROM items WHERE source_id = ? AND item_id = ? LIMIT 1");
  if (!statement.ok()) return std::nullopt;
  sqlite3_bind_int64(statement, 1, sourceId);
  detail::bindTextCopy(statement, 2, stableId);
  // No match and a failed step both give nullopt, so a caller cannot tell them apart.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

}  // namespace quorvel
