// The database side of tag consolidation inside a Set: the listing of the model tags of a scope
// that the consolidation service analyses, and the apply that folds the reviewed aliases into their
// canonical names. Only "llm" assignments of live items take part; every item is rewritten through
// the lenient whole-set writer in a savepoint of its own, so one failed item leaves the others
// written.
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

namespace {

using ApplyResult = KnowledgeStore::ScopedTagConsolidationApplyResult;
using TagEntry = KnowledgeStore::TagEntry;

constexpr std::string_view kLLMSource = "llm";

constexpr std::string_view kScopedAssignmentsHead =
    "SELECT i.id, s.namespace, t.name, it.confidence FROM items i "
    "JOIN sources s ON s.id = i.source_id "
    "JOIN item_tags it ON it.item_id = i.id "
    "JOIN tags t ON t.id = it.tag_id "
    "WHERE i.source_id IN (";
constexpr std::string_view kScopedAssignmentsTail =
    ") AND COALESCE(i.deleted, 0) = 0 AND it.source = 'llm' ORDER BY i.id ASC, t.name COLLATE NOCASE ASC";

constexpr std::string_view kAffectedItemsHead =
    "SELECT i.id, t.name FROM items i "
    "JOIN item_tags it ON it.item_id = i.id "
    "JOIN tags t ON t.id = it.tag_id "
    "WHERE i.source_id IN (";
constexpr std::string_view kAffectedItemsTail =
    ") AND COALESCE(i.deleted, 0) = 0 AND it.source = 'llm' "
    "ORDER BY i.id ASC";

constexpr std::string_view kItemAssignmentsSql =
    "SELECT t.name, it.source, it.confidence "
    "FROM item_tags it "
    "JOIN tags t ON t.id = it.tag_id "
    "WHERE it.item_id = ? "
    "ORDER BY t.name COLLATE NOCASE ASC";

constexpr std::string_view kConflictWarning =
    "Tag consolidation skipped conflicting alias keys in DB apply path: ";
constexpr std::string_view kItemWriteFailure = "Scoped tag consolidation write";

// The merged model tag of one key within one item.
struct LLMMergedTag {
  std::string name;
  std::optional<double> confidence;
};

// What the mappings ask for: the canonical name of every claimed key, and the keys whose rows are to
// be rewritten.
struct ConsolidationPlan {
  std::unordered_map<std::string, std::string> canonicalByKey;
  std::set<std::string> keysToRewrite;
};

ConsolidationPlan planConsolidation(
    const std::vector<KnowledgeStore::ScopedTagConsolidationMapping>& mappings) {
  ConsolidationPlan plan;
  std::set<std::string> conflicts;
  for (const KnowledgeStore::ScopedTagConsolidationMapping& mapping : mappings) {
    const std::string canonical = trimWhitespaceAndNewlines(mapping.canonicalTag);
    if (canonical.empty()) continue;
    const std::string canonicalKey = KnowledgeStore::normalizedTagKey(canonical);
    // The first mapping that claims a key keeps it.
    const auto [claimed, inserted] = plan.canonicalByKey.try_emplace(canonicalKey, canonical);
    if (!inserted && claimed->second != canonical) conflicts.insert(canonicalKey);
    for (const std::string& rawAlias : mapping.aliases) {
      const std::string alias = trimWhitespaceAndNewlines(rawAlias);
      if (alias.empty()) continue;
      const std::string aliasKey = KnowledgeStore::normalizedTagKey(alias);
      const auto held = plan.canonicalByKey.find(aliasKey);
      if (held != plan.canonicalByKey.end() && held->second != canonical) {
        conflicts.insert(aliasKey);
        continue;
      }
      plan.canonicalByKey.try_emplace(aliasKey, canonical);
      if (aliasKey != canonicalKey || alias != canonical) plan.keysToRewrite.insert(aliasKey);
    }
  }
  if (!conflicts.empty()) {
    std::string joined;
    for (const std::string& key : conflicts) joined += (joined.empty() ? "" : ", ") + key;
    LogWarning(std::string(kConflictWarning) + joined, LogCategory::database);
  }
  return plan;
}

// Orders names as a person reading them in the user's language would, ignoring letter case but not
// accents; names the collation cannot tell apart keep their byte order so the result is stable.
class LocalizedCaseInsensitiveNameOrder {
 public:
  bool operator()(const std::string& a, const std::string& b) const {
    const int order = byText_.compare(a, b);
    return order != 0 ? order < 0 : a < b;
  }

 private:
  LocalizedCaseInsensitiveOrder byText_;
};

// The ids of the live items of the sources that carry a model tag whose key is to be rewritten,
// ascending; nothing when a statement does not prepare, so that no partial scope is rewritten.
std::optional<std::vector<std::int64_t>> affectedItems(sqlite3* db,
                                                       const std::vector<std::int64_t>& sourceIds,
                                                       const std::set<std::string>& keysToRewrite) {
  std::vector<std::int64_t> affected;
  for (std::span<const std::int64_t> slice : detail::slicesOf(sourceIds)) {
    Statement statement(db, std::string(kAffectedItemsHead) + detail::placeholders(slice.size()) +
                                std::string(kAffectedItemsTail));
    if (!statement.ok()) return std::nullopt;
    detail::bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      const std::int64_t itemId = sqlite3_column_int64(statement, 0);
      if (!affected.empty() && affected.back() == itemId) continue;
      const std::optional<std::string> name = columnNullableText(statement, 1);
      if (name && keysToRewrite.contains(KnowledgeStore::normalizedTagKey(*name))) affected.push_back(itemId);
    }
  }
  // Each slice is in id order on its own; an item belongs to one source and so to one slice.
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  return affected;
}

// Every assignment of the item, of any source, in the statement's order; nothing when stepping
// fails part-way, since writing back a partial list would drop the rows not read.
std::optional<std::vector<TagEntry>> readItemAssignments(sqlite3_stmt* statement, std::int64_t itemId) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  sqlite3_bind_int64(statement, 1, itemId);
  std::vector<TagEntry> rows;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    std::optional<std::string> name = columnNullableText(statement, 0);
    if (!name) continue;
    rows.push_back(
        {std::move(*name), columnNullableText(statement, 1), detail::columnOptionalDouble(statement, 2)});
  }
  sqlite3_reset(statement);
  if (code != SQLITE_DONE) return std::nullopt;
  return rows;
}

bool isModelRow(const TagEntry& row) { return row.source && *row.source == kLLMSource; }

// The item's new tag list: its model tags renamed and merged by key, sorted by name, then every
// other row as read.
std::vector<TagEntry> consolidatedTags(const std::vector<TagEntry>& rows, const ConsolidationPlan& plan,
                                       const LocalizedCaseInsensitiveNameOrder& order,
                                       std::int64_t& rewrittenRows) {
  std::unordered_set<std::string> otherSourceNames;
  for (const TagEntry& row : rows) {
    if (!isModelRow(row)) otherSourceNames.insert(row.name);
  }

  std::vector<LLMMergedTag> merged;
  std::unordered_map<std::string, std::size_t> mergedByKey;
  std::vector<TagEntry> kept;
  for (const TagEntry& row : rows) {
    if (!isModelRow(row)) {
      kept.push_back(row);
      continue;
    }
    const auto mapped = plan.canonicalByKey.find(KnowledgeStore::normalizedTagKey(row.name));
    // A model tag renamed onto the exact name of one of the item's explicit tags would take that
    // assignment over (the writer keeps the first entry of a name), turning the explicit tag into a
    // model tag that the next clearing of model tags deletes; such a row keeps its own name.
    const bool keyInMap = mapped != plan.canonicalByKey.end() && !otherSourceNames.contains(mapped->second);
    const std::string& target = keyInMap ? mapped->second : row.name;
    if (target != row.name) ++rewrittenRows;
    const std::string targetKey = KnowledgeStore::normalizedTagKey(target);
    const auto existing = mergedByKey.find(targetKey);
    if (existing != mergedByKey.end()) {
      LLMMergedTag& tag = merged[existing->second];
      tag.confidence = KnowledgeStore::mergedLLMConfidence({tag.confidence, row.confidence});
      if (keyInMap) tag.name = target;
    } else {
      mergedByKey.emplace(targetKey, merged.size());
      merged.push_back({target, row.confidence});
    }
  }

  std::stable_sort(merged.begin(), merged.end(),
                   [&](const LLMMergedTag& a, const LLMMergedTag& b) { return order(a.name, b.name); });
  std::vector<TagEntry> tags;
  tags.reserve(merged.size() + kept.size());
  for (LLMMergedTag& tag : merged)
    tags.push_back({std::move(tag.name), std::string(kLLMSource), tag.confidence});
  for (TagEntry& row : kept) tags.push_back(std::move(row));
  return tags;
}

std::string formattedConfidence(double confidence) {
  // Wide enough for the largest double written out in full with nine decimals.
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof(buffer), confidence, std::chars_format::fixed, 9);
  if (error != std::errc{}) return "nil";
  return std::string(buffer, end);
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------------------------------

std::string KnowledgeStore::collapseWhitespace(std::string_view text) {
  const std::string_view trimmed = trimmedView(text);
  std::string collapsed;
  collapsed.reserve(trimmed.size());
  bool pendingSpace = false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(trimmed.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(trimmed.data(), offset, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) collapsed.push_back(' ');
    pendingSpace = false;
    collapsed.append(
        trimmed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
  return collapsed;
}

std::string KnowledgeStore::normalizedTagKey(std::string_view name) {
  return lowercasedIgnoringLocale(collapseWhitespace(name));
}

std::vector<std::string> KnowledgeStore::signature(const std::vector<TagEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const TagEntry& entry : entries) {
    texts.push_back(entry.source.value_or("nil") + "|" + entry.name + "|" +
                    (entry.confidence ? formattedConfidence(*entry.confidence) : std::string("nil")));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::optional<double> KnowledgeStore::mergedLLMConfidence(
    const std::vector<std::optional<double>>& confidences) {
  std::optional<double> largest;
  for (const std::optional<double>& confidence : confidences) {
    if (confidence && (!largest || *confidence > *largest)) largest = confidence;
  }
  return largest;
}

// ---- Listing --------------------------------------------------------------------------------------------

std::vector<KnowledgeStore::ScopedLLMTagAssignment> KnowledgeStore::listScopedLLMTagAssignments(
    const std::vector<std::string>& sourceNamespaces) {
  database_.debugAssertOnReadQueue("listScopedLLMTagAssignments(sourceNamespaces:)");
  if (sourceNamespaces.empty()) return {};
  std::vector<std::int64_t> sourceIds;
  for (const std::string& sourceNamespace : sourceNamespaces) {
    if (const auto id = database_.getSourceIdByNamespaceRead(sourceNamespace)) sourceIds.push_back(*id);
  }
  if (sourceIds.empty()) return {};
  sourceIds = detail::distinctIds(sourceIds);

  ReadLease lease = database_.internals().readLease();
  std::vector<ScopedLLMTagAssignment> assignments;
  const auto slices = detail::slicesOf(sourceIds);
  for (std::span<const std::int64_t> slice : slices) {
    Statement statement(lease.get(), std::string(kScopedAssignmentsHead) +
                                         detail::placeholders(slice.size()) +
                                         std::string(kScopedAssignmentsTail));
    // A partial listing would be analysed as the whole scope.
    if (!statement.ok()) return {};
    detail::bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      std::optional<std::string> sourceNamespace = columnNullableText(statement, 1);
      std::optional<std::string> name = columnNullableText(statement, 2);
      if (!sourceNamespace || !name) continue;
      assignments.push_back({sqlite3_column_int64(statement, 0), std::move(*sourceNamespace),
                             std::move(*name), detail::columnOptionalDouble(statement, 3)});
    }
  }
  // An item's rows all come from the slice of its source, so a stable sort by item keeps their order.
  if (slices.size() > 1) {
    std::stable_sort(
        assignments.begin(), assignments.end(),
        [](const ScopedLLMTagAssignment& a, const ScopedLLMTagAssignment& b) { return a.itemId < b.itemId; });
  }
  return assignments;
}

// ---- Apply ------------------------------------------------------------------------------------------------

KnowledgeStore::ScopedTagConsolidationApplyResult KnowledgeStore::applyScopedLLMTagConsolidation(
    const std::vector<ScopedTagConsolidationMapping>& mappings,
    const std::vector<std::string>& sourceNamespaces) {
  sqlite3* db =
      database_.internals().writeConnection("applyScopedLLMTagConsolidation(mappings:sourceNamespaces:)");
  if (mappings.empty() || sourceNamespaces.empty()) return {};
  std::vector<std::int64_t> sourceIds;
  for (const std::string& sourceNamespace : sourceNamespaces) {
    if (const auto id = database_.sources().sourceId(sourceNamespace)) sourceIds.push_back(*id);
  }
  if (sourceIds.empty()) return {};
  sourceIds = detail::distinctIds(sourceIds);

  const ConsolidationPlan plan = planConsolidation(mappings);
  if (plan.keysToRewrite.empty()) return {};

  const std::optional<std::vector<std::int64_t>> affected = affectedItems(db, sourceIds, plan.keysToRewrite);
  if (!affected || affected->empty()) return {};

  ApplyResult result;
  result.affectedItemCount = static_cast<std::int64_t>(affected->size());
  Statement itemAssignments(db, kItemAssignmentsSql);
  if (!itemAssignments.ok()) return result;

  const LocalizedCaseInsensitiveNameOrder order;
  for (const std::int64_t itemId : *affected) {
    const std::optional<std::vector<TagEntry>> rows = readItemAssignments(itemAssignments, itemId);
    if (!rows || rows->empty()) continue;
    const std::vector<TagEntry> tags = consolidatedTags(*rows, plan, order, result.rewrittenTagRows);
    if (signature(*rows) == signature(tags)) continue;
    if (const std::optional<DBWriteError> error = setNoteTagsWithSource(itemId, tags)) {
      LogError(formatWriteFailure(kItemWriteFailure, *error), LogCategory::database);
      continue;
    }
    result.updatedItemIds.push_back(itemId);
  }
  result.updatedItemCount = static_cast<std::int64_t>(result.updatedItemIds.size());
  return result;
}

}  // namespace quorvel
