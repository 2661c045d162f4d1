// The knowledge store: the model output that hangs off items (summaries, titles, tags, aggregate
// digests) and the rules that decide which output survives when two item rows merge. Chunks and
// chat have stores of their own, reached from it. Owned by the database engine and reached
// through SourcesDatabase::knowledge().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/items/ItemStore.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/ChunkStore.h"

namespace quorvel {

class SourcesDatabase;

class KnowledgeStore {
 public:
  explicit KnowledgeStore(SourcesDatabase& database)
      : database_(database), chunks_(database), chat_(database) {}
  KnowledgeStore(const KnowledgeStore&) = delete;
  KnowledgeStore& operator=(const KnowledgeStore&) = delete;

  ChunkStore& chunks() { return chunks_; }
  ChatStore& chat() { return chat_; }

  // Which model output survives a merge: the longer trimmed text (in characters), on a tie the
  // later one, else the primary; nothing when both are blank. Pure; any thread.
  static std::optional<std::string> preferredAIString(std::optional<std::string_view> primary,
                                                      std::optional<double> primaryTS,
                                                      std::optional<std::string_view> secondary,
                                                      std::optional<double> secondaryTS);
  // Whether the candidate row replaces the existing one: longer trimmed summary, then higher
  // confidence, then later update. Pure; any thread.
  static bool isPreferredSummaryCandidate(const ItemStore::ItemSummarySnapshot& existing,
                                          const ItemStore::ItemSummarySnapshot& candidate);

  // ---- Item summaries, model titles and tags ---------------------------------------------------------

  // A cached summary row: the caller compares inputsHash with its own inputs to decide whether the
  // text is still usable; the store never does.
  struct StoredSummary {
    std::string inputsHash;
    std::string summary;
    std::optional<double> confidence;
    bool operator==(const StoredSummary&) const = default;
  };
  struct AnyLanguageSummary {
    std::string lang;
    std::string inputsHash;
    std::string summary;
    std::optional<double> confidence;
    bool operator==(const AnyLanguageSummary&) const = default;
  };
  struct DetailedTag {
    std::string name;
    std::optional<std::string> source;  // "llm" or "explicit"
    std::optional<double> confidence;
    bool operator==(const DetailedTag&) const = default;
  };

  // Read queues (the write connection when the queue's own is not open); empty results when a
  // statement does not prepare.
  std::optional<StoredSummary> getItemSummary(std::int64_t itemId, std::string_view lang);
  std::optional<StoredSummary> getItemFullSummary(std::int64_t itemId, std::string_view lang);
  // The newest short summary in any language that is neither blank (spaces only) nor the
  // placeholder once spaces are trimmed.
  std::optional<AnyLanguageSummary> getAnyValidItemSummary(std::int64_t itemId,
                                                           std::string_view invalidSummaryPlaceholder);
  std::optional<std::string> getModelTitle(std::int64_t itemId);
  // Names of every source, case-insensitive name order.
  std::vector<std::string> getTagsForItem(std::int64_t itemId);
  // Non-explicit tags before explicit ones, then by confidence descending (NULL last), then name.
  std::vector<DetailedTag> getTagsForItemDetailed(std::int64_t itemId);

  // Write queue, lenient (failures are logged). Insert or replace the (item, language) row; the
  // short summary also refreshes the item's full-text row with the language as hint.
  void upsertItemSummary(std::int64_t itemId, std::string_view lang, std::string_view inputsHash,
                         std::string_view summary, std::optional<double> confidence);
  void upsertItemFullSummary(std::int64_t itemId, std::string_view lang, std::string_view inputsHash,
                             std::string_view summary, std::optional<double> confidence);
  // Strict: the short-summary upsert (".upsert") and the full-text refresh (".searchIndex") in one
  // strict mutation under the operation; throws DBWriteError.
  void upsertItemSummaryThrowing(std::int64_t itemId, std::string_view lang, std::string_view inputsHash,
                                 std::string_view summary, std::optional<double> confidence,
                                 std::string_view operation);
  // Short and long summaries of every language, then the full-text refresh in the current Set's
  // output language (the row keeps the summary text it held).
  void deleteItemSummaries(std::int64_t itemId);
  void deleteItemFullSummaries(std::int64_t itemId);
  // The id of the tag of exactly this name, created when new; nothing when it cannot be read.
  std::optional<std::int64_t> upsertTag(std::string_view name);

  // ---- titles-tags: region of the AI title store and the tag writers ----------------------------------

  // One tag handed to the writers; an absent source or confidence is stored as NULL.
  struct TagEntry {
    std::string name;
    std::optional<std::string> source;  // "llm", "explicit" or absent
    std::optional<double> confidence;
    bool operator==(const TagEntry&) const = default;
  };

  // The AI title of an item and when it was generated (items.title_model, title_model_ts), mirrored
  // in the item's full-text rows. Write queue. The lenient forms log a failed update and then leave
  // the full-text rows as they were, so search never shows a title the item does not hold.
  void setModelTitle(std::int64_t itemId, std::string_view title, DbDate ts);
  void clearModelTitle(std::int64_t itemId);
  // Strict: the update (".item") and a rebuild of the item's full-text rows (".searchIndex") in one
  // strict mutation under the operation; noRowReturned under the bare operation unless exactly one
  // row changed. Throws DBWriteError.
  void setModelTitleThrowing(std::int64_t itemId, std::string_view title, DbDate ts,
                             std::string_view operation);
  // Stamps only the time (no savepoint, no full-text row); noRowReturned unless one row changed.
  void setModelTitleTSThrowing(std::int64_t itemId, DbDate ts, std::string_view operation);
  // Read queues. 0.0 is 1970-01-01, not a missing time.
  std::optional<DbDate> getModelTitleTS(std::int64_t itemId);

  // Lenient whole-set replacement of the item's tags, whatever their source, in a numbered
  // savepoint; stamps tags_llm_ts with the current time and refreshes the full-text row (both
  // lenient). Nothing on success; the failure (rolled back and logged) otherwise. Write queue.
  std::optional<DBWriteError> setNoteTagsWithSource(std::int64_t itemId, const std::vector<TagEntry>& items);
  // Strict whole-set replacement in a strict mutation under the operation: ".delete", ".tag",
  // ".assign", ".timestamp" (the given time), ".searchIndex". Throws DBWriteError.
  void setNoteTagsWithSourceThrowing(std::int64_t itemId, const std::vector<TagEntry>& items,
                                     DbDate timestamp, std::string_view operation);
  // The same steps, but only the item's "llm" assignments are replaced: explicit tags (and tags of
  // any other source) stay, also one of the same name as an entry, which keeps its own source and
  // confidence. Throws DBWriteError.
  void replaceLLMTagsThrowing(std::int64_t itemId, const std::vector<TagEntry>& items, DbDate timestamp,
                              std::string_view operation);
  // The id of the tag of the trimmed name, created when new; invalidInput when nothing is left
  // after trimming. Runs on the write connection; callers are on the write queue.
  std::int64_t upsertTagThrowing(std::string_view name, std::string_view operation);
  // items.tags_llm_ts. The lenient form logs a failed update; the strict one requires exactly one
  // changed row (callers are on the write queue).
  void setTagsLLMTS(std::int64_t itemId, DbDate ts);
  void setTagsLLMTSThrowing(std::int64_t itemId, DbDate ts, std::string_view operation);
  // Removes only the "llm" assignments, then refreshes the full-text row in every case; no
  // savepoint, tags_llm_ts unchanged. Write queue, lenient.
  void clearLLMTags(std::int64_t itemId);
  // Read queues.
  std::optional<DbDate> getTagsLLMTS(std::int64_t itemId);
  bool hasLLMTags(std::int64_t itemId);
  // ---- end titles-tags --------------------------------------------------------------------------------

  // ---- tag-reads-consolidation: region of the tag reads and the scoped AI-tag consolidation ---------

  // Write queue: deletes the tags no assignment references (their cached tag summaries go with
  // them); the number deleted, 0 when there were none or the delete failed (logged).
  std::int64_t cleanupOrphanTags();
  // Read queues. The names of every source per item, each item's list in case-insensitive name
  // order; items without tags are absent. Ids go in slices of 900 distinct ids; a slice whose
  // statement does not prepare contributes nothing.
  std::unordered_map<std::int64_t, std::vector<std::string>> getTagsForItems(
      const std::vector<std::int64_t>& itemIds);
  // Read queues. The items of the namespace's source that carry the tag, whatever its source and
  // the item's deletion flag, newest modification first, at most limit. The rows carry no star or
  // deletion facts; a NULL title or content reads as "".
  std::vector<Item> getItemsForTag(std::string_view sourceNamespace, std::int64_t tagId, std::int64_t limit);

  // One model-tag assignment of a live item inside a consolidation scope.
  struct ScopedLLMTagAssignment {
    std::int64_t itemId = 0;
    std::string sourceNamespace;
    std::string tagName;
    std::optional<double> confidence;
    bool operator==(const ScopedLLMTagAssignment&) const = default;
  };
  // One merge the user chose: the aliases fold into the canonical name.
  struct ScopedTagConsolidationMapping {
    std::string canonicalTag;
    std::vector<std::string> aliases;
  };
  struct ScopedTagConsolidationApplyResult {
    std::int64_t affectedItemCount = 0;
    std::int64_t updatedItemCount = 0;
    std::int64_t rewrittenTagRows = 0;
    std::vector<std::int64_t> updatedItemIds;  // ascending
    bool operator==(const ScopedTagConsolidationApplyResult&) const = default;
  };

  // Read queues. The "llm" assignments of the non-deleted items of the namespaces' sources, by item
  // id, each item's names in case-insensitive order. Empty when no namespace has a source row or a
  // statement does not prepare.
  std::vector<ScopedLLMTagAssignment> listScopedLLMTagAssignments(
      const std::vector<std::string>& sourceNamespaces);
  // Write queue. Renames the model tags of the scope's live items whose key an alias claims to its
  // canonical name, merging model tags of one key into one (the larger confidence), and rewrites
  // each changed item through setNoteTagsWithSource, each in its own savepoint: a failed item is
  // logged and keeps its tags while the others go on. Explicit tags are never rewritten, and a
  // model tag is not renamed onto the name of one of its item's explicit tags. Never throws.
  ScopedTagConsolidationApplyResult applyScopedLLMTagConsolidation(
      const std::vector<ScopedTagConsolidationMapping>& mappings,
      const std::vector<std::string>& sourceNamespaces);

  // Pure; any thread. Trimmed, inner runs of white space and line breaks made one space.
  static std::string collapseWhitespace(std::string_view text);
  // The comparison key of tag names: collapsed white space, full lower-casing of the root locale;
  // accents stay.
  static std::string normalizedTagKey(std::string_view name);
  // "source|name|confidence" of each entry ("nil" for an absent source or confidence, the
  // confidence with nine decimals whatever the locale), sorted: equal for the same set of entries.
  static std::vector<std::string> signature(const std::vector<TagEntry>& entries);
  // The largest present confidence, nothing when none is present.
  static std::optional<double> mergedLLMConfidence(const std::vector<std::optional<double>>& confidences);
  // ---- end tag-reads-consolidation ----------------------------------------------------------------

  // ---- Aggregate summary caches --------------------------------------------------------------------

  // Digests of a day or daypart of one source, of several sources (keyed by the caller's hash of the
  // namespace list "|a|b|"), and of a tag within a source, per output language. Each row carries the
  // hash of the inputs it was made from; the store never judges whether a row is still current.
  // None of these throws: reads answer nothing and writes false on any failure, and a write whose
  // statement does not complete logs the failure.

  // The three sections of a tag digest; an absent section was stored as NULL.
  struct StoredTagSummary {
    std::string inputsHash;
    std::optional<std::string> status;
    std::optional<std::string> chronology;
    std::optional<std::string> open;
    bool operator==(const StoredTagSummary&) const = default;
  };

  // "yyyy-MM-dd" of the local calendar day, from the shared date cache: two instants of one local
  // day address one row. Any thread.
  static std::string dayKey(DbDate from);

  // Read queues (the write connection when the queue's own is not open). The per-source reads look
  // the source up and never create one.
  std::optional<StoredSummary> getDailySummary(std::string_view sourceNamespace, DbDate day,
                                               std::string_view lang);
  std::optional<StoredSummary> getDaypartSummary(std::string_view sourceNamespace, DbDate day,
                                                 std::string_view part, std::string_view lang);
  std::optional<StoredSummary> getMultiSourceDailySummary(std::string_view namespacesHash, DbDate day,
                                                          std::string_view lang);
  std::optional<StoredSummary> getMultiSourceDaypartSummary(std::string_view namespacesHash, DbDate day,
                                                            std::string_view part, std::string_view lang);
  std::optional<StoredTagSummary> getTagSummary(std::string_view sourceNamespace, std::int64_t tagId,
                                                std::string_view lang);

  // Write queue: insert the row or replace the one of the same key, updated_at set to now in whole
  // seconds. With preserveDifferentInputs a stored row made from other inputs is left as it is.
  // True when a row changed. The per-source writes first create an inactive "obsidian" source for a
  // namespace no row holds.
  bool upsertDailySummary(std::string_view sourceNamespace, DbDate day, std::string_view lang,
                          std::string_view inputsHash, std::string_view summary,
                          std::optional<double> confidence, bool preserveDifferentInputs);
  bool upsertDaypartSummary(std::string_view sourceNamespace, DbDate day, std::string_view part,
                            std::string_view lang, std::string_view inputsHash, std::string_view summary,
                            std::optional<double> confidence, bool preserveDifferentInputs);
  // The list text is not part of the key: a write with a known hash replaces the stored list.
  bool upsertMultiSourceDailySummary(std::string_view namespacesHash, std::string_view namespacesSerialized,
                                     DbDate day, std::string_view lang, std::string_view inputsHash,
                                     std::string_view summary, std::optional<double> confidence,
                                     bool preserveDifferentInputs);
  bool upsertMultiSourceDaypartSummary(std::string_view namespacesHash, std::string_view namespacesSerialized,
                                       DbDate day, std::string_view part, std::string_view lang,
                                       std::string_view inputsHash, std::string_view summary,
                                       std::optional<double> confidence, bool preserveDifferentInputs);
  // Always replaces; a tag id without a tags row fails its foreign key (logged).
  void upsertTagSummary(std::string_view sourceNamespace, std::int64_t tagId, std::string_view lang,
                        std::string_view inputsHash, std::optional<std::string_view> status,
                        std::optional<std::string_view> chronology, std::optional<std::string_view> open);

  // Write queue: every matching row; an absent language or daypart matches all of them. The
  // per-source deletes do nothing for a namespace no row holds. The multi-source deletes match
  // lists that hold the namespace as one whole entry.
  void deleteDailySummary(std::string_view sourceNamespace, DbDate day, std::optional<std::string_view> lang);
  void deleteDaypartSummary(std::string_view sourceNamespace, DbDate day, std::string_view part,
                            std::optional<std::string_view> lang);
  void deleteTagSummary(std::string_view sourceNamespace, std::int64_t tagId,
                        std::optional<std::string_view> lang);
  void deleteMultiSourceDailySummaries(std::string_view containing, DbDate day,
                                       std::optional<std::string_view> lang);
  void deleteMultiSourceDaypartSummaries(std::string_view containing, DbDate day,
                                         std::optional<std::string_view> part,
                                         std::optional<std::string_view> lang);

  // Write queue, lenient: every cached multi-source summary (daily, or of a daypart) of any day and
  // language whose namespace list holds the namespace as one whole entry; a failure is logged.
  void deleteAllMultiSourceDailySummaries(std::string_view containing);
  void deleteAllMultiSourceDaypartSummaries(std::string_view containing);

 private:
  // An item's model-output time column (title or tags): the strict stamp, which must change exactly
  // one row (noRowReturned "item <id> <what> was not updated" under the operation), and the read,
  // where 0.0 is the epoch rather than a missing stamp. Callers assert their queue.
  void stampItemTimeThrowing(std::string_view sql, std::int64_t itemId, DbDate ts, std::string_view operation,
                             std::string_view what);
  std::optional<DbDate> readItemTime(std::string_view sql, std::int64_t itemId);

  SourcesDatabase& database_;
  ChunkStore chunks_;
  ChatStore chat_;
};

}  // namespace quorvel
