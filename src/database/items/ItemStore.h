// The item store: every read and write of the rows of items. Records and row decoding, the upsert
// with its content hash and UUID aliases, lookups and ownership checks, headers, listings, bulk
// timeline facts, counts, the Markdown export's reads, field writers and clip moves, deletion, the
// file-identity rebind and the duplicate merge. Owned by the database engine and reached through
// SourcesDatabase::items(); each member states the queue it runs on, which the engine asserts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "database/DatabaseReading.h"
#include "database/HelpDocsReadinessSnapshot.h"
#include "database/Item.h"
#include "database/ItemHeader.h"
#include "database/ItemReadRecords.h"
#include "database/Statement.h"

namespace quorvel {

class SourcesDatabase;

// The result of the lenient upsert: the row id, or the failure as a value.
class UpsertItemResult {
 public:
  static UpsertItemResult success(std::int64_t rowId) { return UpsertItemResult(rowId, std::nullopt); }
  static UpsertItemResult failure(DBWriteError error) {
    return UpsertItemResult(std::nullopt, std::move(error));
  }
  bool isSuccess() const { return rowId_.has_value(); }
  std::optional<std::int64_t> rowId() const { return rowId_; }
  const std::optional<DBWriteError>& error() const { return error_; }

 private:
  UpsertItemResult(std::optional<std::int64_t> rowId, std::optional<DBWriteError> error)
      : rowId_(rowId), error_(std::move(error)) {}
  std::optional<std::int64_t> rowId_;
  std::optional<DBWriteError> error_;
};

class ItemStore {
 public:
  explicit ItemStore(SourcesDatabase& database) : database_(database) {}
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // ---- Upsert, content hash and UUID aliases ----------------------------------------------------

  // What ingestion needs to know of a stored row before it upserts.
  struct ItemSyncInfo {
    std::int64_t id = 0;
    DbDate modifiedAt{};
    bool isDeleted = false;
    std::optional<std::string> contentHash;
  };

  // Lenient: logs database failures and returns them as a value. Write queue.
  UpsertItemResult upsertItem(const Item& item);
  // Strict: one strict mutation under the operation (the row, then its full-text rows); returns the
  // row id. Write queue.
  std::int64_t upsertItemThrowing(const Item& item, std::string_view operation);
  // Lower-case hex SHA-256 of the UTF-8 text; no other normalisation.
  static std::string computeContentHash(std::string_view text);
  // Records an earlier UUID of an item; refuses one another item already owns. Write queue, inside
  // the caller's strict mutation.
  void insertStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId);
  // Both sync reads and the second hash read trim the stable id as the upsert stores it.
  std::optional<ItemSyncInfo> getItemSyncInfoBySourceAndId(std::int64_t sourceId, std::string_view itemId);
  std::optional<ItemSyncInfo> getItemSyncInfoForMutationThrowing(std::int64_t sourceId,
                                                                 std::string_view itemId,
                                                                 std::string_view operation);
  std::optional<std::string> getItemContentHash(std::int64_t itemId);
  std::optional<std::string> getItemContentHash(std::int64_t sourceId, std::string_view itemId);

  // ---- Records, by-id reads, lookups and ownership checks ---------------------------------------
  using NoteHeader = quorvel::NoteHeader;

  // The visible item with that row id, or nothing; read queues, through the queue's connection.
  std::optional<Item> getItemById(std::int64_t itemId);
  // The same through the write connection, for callers that read and then write; write queue.
  std::optional<Item> getItemByIdForMutation(std::int64_t itemId);
  // An item from a row whose first ten columns are id, source_id, item_id, display_name, title,
  // content, created_at, modified_at, word_count, metadata_json; unstarred and not deleted.
  static Item decodeItem(sqlite3_stmt* from);
  // decodeItem's ten columns followed by is_starred, starred_at, deleted and deleted_at.
  static Item decodeItemWithStarAndDeletion(sqlite3_stmt* from);

  // Lenient lookups on the read queues: false or nothing whenever no usable row comes back.
  bool isBundledDemoItem(std::int64_t itemId);
  // True when every id of 1 or more names no row that is not a demo item (soft-deleted included);
  // false for a list with no such id.
  bool areAllBundledDemoItems(const std::vector<std::int64_t>& itemIds);
  std::optional<std::string> getItemDataSetId(std::int64_t itemId);
  std::optional<std::int64_t> itemRowIdRead(std::int64_t sourceId, std::string_view stableId);
  std::optional<DbDate> getLastIndexed(std::string_view filepath);
  // The latest moment the row of the source's stable id is known to have been written with its file
  // at hand: its last indexing or its last step through the pipeline, whichever came later.
  std::optional<DbDate> lastStoredAt(std::int64_t sourceId, std::string_view stableId);
  // The birth time of the file the visible row of the source's stable id was last bound to, as its
  // file system gave it; nothing for a row bound before birth times were kept, or to a file whose
  // file system records none.
  std::optional<DbDate> boundFileBornAt(std::int64_t sourceId, std::string_view stableId);
  std::optional<std::int64_t> itemIdForFile(std::string_view filepath);
  std::optional<std::int64_t> itemIdForURLString(std::string_view urlString);
  std::optional<std::int64_t> itemIdForMailMessageId(std::string_view messageId);
  std::optional<Note> getItemByFilepath(std::string_view filepath);
  std::optional<std::string> getSourceNamespaceForFile(std::string_view filepath);
  std::optional<Item> getItemByStableId(std::string_view itemId, std::int64_t sourceId);
  std::optional<Item> getItemByStableUUID(std::string_view stableUUID);
  // The UUID as given, else an alias row of its trimmed text; visible items only.
  std::optional<Item> getItemByStableUUIDOrAlias(std::string_view uuidOrAlias);
  // Whether the trimmed UUID belonged (as its own or as an alias) to an item that is gone: such a
  // UUID is never given to another item, so it names nothing. Read queues.
  bool isStableUUIDRetired(std::string_view uuid);

  // Write queue: the row id for the trimmed stable id (soft-deleted rows too); nothing when blank.
  std::optional<std::int64_t> itemRowId(std::int64_t sourceId, std::string_view stableId);
  // Write queue, strict: whether a row that is not soft-deleted has that id and source.
  bool visibleItemBelongsToSourceForMutationThrowing(std::int64_t itemId, std::int64_t sourceId,
                                                     std::string_view operation);
  // Write queue, strict: whether the row with that id belongs to the source (soft-deleted rows
  // too). A fence of token-guarded writes: it reads through the write connection, so it sees the
  // uncommitted changes of the write it guards.
  bool itemBelongsToSource(std::int64_t itemId, std::int64_t sourceId, std::string_view operation);

  // The strict JSON codec of stored containers and the rewrites of item row ids inside them
  // (chat references moved to a surviving row). Pure; every failure is invalidInput, no code.
  enum class StrictJSONContainerShape { array, object, arrayOrObject };
  // Old row id to new row id.
  using ItemIdMap = std::map<std::int64_t, std::int64_t>;
  // "array", "object", "array or object".
  static std::string_view description(StrictJSONContainerShape shape);
  static bool accepts(StrictJSONContainerShape shape, const nlohmann::json& value);
  // operation + ".decode" for text that is not UTF-8 or not a JSON array or object; operation +
  // ".shape" for the wrong container.
  static nlohmann::json decodeJSONContainerThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                    std::string_view operation);
  // Compact text with "/" written as "\/"; operation + ".encode" for a value that is not an array
  // or object, holds a non-finite number or text that is not UTF-8.
  static std::string encodeJSONContainerThrowing(const nlohmann::json& value, std::string_view operation);
  // A number (fraction cut toward zero) or decimal text, trimmed, within 64 bits; else nothing.
  static std::optional<std::int64_t> decodeItemId(const nlohmann::json& value);
  // Replaces ids under "itemId", "item_id" and in an "itemIds" array, at any depth; each
  // replacement adds one to rewriteCount and sets didRewrite.
  static nlohmann::json rewriteJSONValue(const nlohmann::json& value, const ItemIdMap& itemIdMap,
                                         std::int64_t& rewriteCount, bool& didRewrite);
  // The three rewrites return the input text unchanged when nothing was replaced.
  static std::string rewriteJSONPayloadThrowing(std::string_view text, StrictJSONContainerShape shape,
                                                const ItemIdMap& itemIdMap, std::int64_t& rewriteCount,
                                                std::string_view operation);
  static std::string rewriteItemIdArrayJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                    std::int64_t& rewriteCount, std::string_view operation);
  // An array of tuples whose first element is an id; a top-level object comes back unchanged.
  static std::string rewriteItemIdTupleJSONThrowing(std::string_view text, const ItemIdMap& itemIdMap,
                                                    std::int64_t& rewriteCount, std::string_view operation);

  // ---- Field updates, clip moves and deletion ---------------------------------------------------

  // Single-row writers, write queue. The lenient ones swallow every database failure; the strict
  // ones throw DBWriteError under the caller's operation, and any number of changed rows but one
  // is noRowReturned. Metadata is stored as compact JSON with "/" escaped; a value that cannot be
  // written is invalidInput under operation + ".serialize" (text that is not UTF-8: ".encode").
  // Visible rows only; the date is stored when starring, NULL when unstarring.
  bool setItemStarred(std::int64_t itemId, bool starred, DbDate at);
  void setItemStarredThrowing(std::int64_t itemId, bool starred, DbDate at, std::string_view operation);
  void updateItemMetadataJSON(std::int64_t itemId, const nlohmann::json& metadata);
  void updateItemMetadataJSONThrowing(std::int64_t itemId, const nlohmann::json& metadata,
                                      std::string_view operation);
  void setLastIndexedThrowing(std::int64_t itemId, DbDate date, std::string_view operation);
  // The stable id is trimmed, as rows hold trimmed ids.
  void setLastIndexedThrowing(std::int64_t sourceId, std::string_view stableId, DbDate date,
                              std::string_view operation);
  // Content is stored with its data-URI images replaced and hashed as stored; the word count is the
  // caller's. The lenient form refreshes the content-index row whatever the update did; the strict
  // form refreshes it strictly (operation + ".contentIndex") after its one row.
  void updateItemContent(std::int64_t itemId, std::string_view content, std::int64_t wordCount);
  void updateItemContentThrowing(std::int64_t itemId, std::string_view content, std::int64_t wordCount,
                                 std::string_view operation);
  // Display name and metadata of a renamed file, and the birth time the file has at its new path
  // (kept when nothing is given).
  void updateItemFilepathThrowing(std::int64_t itemId, std::string_view filepath,
                                  const nlohmann::json& metadata, std::string_view operation,
                                  std::optional<DbDate> fileBornAt = std::nullopt);
  // One strict mutation: title and modification date (operation + ".item"), then the search row.
  void updateItemMetadataThrowing(std::int64_t itemId, std::string_view title, DbDate modifiedAt,
                                  std::string_view operation);
  // One strict mutation for a clip that arrived again: path and metadata, title and date, and the
  // star (dated modifiedAt) only when requested; a refresh never clears a star.
  void refreshBrowserItemThrowing(std::int64_t itemId, std::string_view filepath,
                                  const nlohmann::json& metadata, std::string_view title, DbDate modifiedAt,
                                  bool requestedStar, std::string_view operation);
  // One strict mutation that re-homes a clip's row into another source: same row id and artefacts,
  // the UUID it would have had there (the old one kept as an alias), metadata "namespace" set, and
  // an in-progress state back to its ready state so the new Set picks the work up again.
  void moveBrowserClipItemThrowing(std::int64_t itemId, std::int64_t newSourceId, std::string_view stableId,
                                   std::string_view sourceNamespace, std::string_view operation);

  // Hard deletion, write queue. Full-text rows go first by rowid (they take no part in cascades);
  // the DELETE of the row takes chunks, tags links, types, summaries, aliases and transitions with
  // it. The strict form is one strict mutation whose count reaches the deleted-rows estimate only
  // when the outermost strict mutation commits. The lenient forms undo the index-row removal when
  // the DELETE does not finish, so a surviving item stays findable.
  void deleteItemWithArtifactsThrowing(std::int64_t itemId, std::string_view operation);
  void deleteItem(std::int64_t itemId);
  // The stable id is trimmed, as rows hold trimmed ids; an id the source lacks changes nothing.
  void deleteItem(std::int64_t sourceId, std::string_view itemId);
  // The items' rows in search_index, title_fuzzy_index and (while enabled) content_index, one id
  // after the other, inside the caller's strict mutation; stops at the first failure (operation +
  // ".fts", ".fuzzy", ".content"). The lenient form is the search index store's.
  void removeFromSearchIndicesThrowing(const std::vector<std::int64_t>& itemIds, std::string_view operation);

  // ---- Headers, listings, bulk facts, counts and export -----------------------------------------
  using ModifiedAtWindow = quorvel::ModifiedAtWindow;
  using TimelineBulkInfo = quorvel::TimelineBulkInfo;
  using AnalyticsProfileSnapshot = quorvel::AnalyticsProfileSnapshot;
  using MarkdownExportCounts = quorvel::MarkdownExportCounts;
  using MarkdownExportRow = quorvel::MarkdownExportRow;
  using NamespaceSourceIds = quorvel::NamespaceSourceIds;
  using TimelineBulkInfoMap = std::unordered_map<std::int64_t, TimelineBulkInfo>;

  // Every read here is lenient: a failure yields nothing, zero or what was gathered, never an
  // error or a log line. Id lists go to SQLite distinct, in statements of at most 900 ids.

  // Headers of the visible rows among the ids, newest first, one per id; titles trimmed, with the
  // path's file name or "Untitled Note" for a blank one. Read queues.
  std::vector<ItemHeader> getItemHeadersByIdsRead(const std::vector<std::int64_t>& itemIds);
  // Headers of the visible rows among the ids whose source carries one of the namespaces (taken
  // as given, untrimmed), in database order. After the start-up, on the user-interface read queue,
  // as are the three below; an input that can match nothing answers at once, without waiting.
  asio::awaitable<std::vector<ItemHeader>> loadItemHeaders(std::vector<std::int64_t> itemIds,
                                                           std::vector<std::string> namespaces);
  // These three trim the namespaces and drop blank ones first. Newest first; a window without
  // bounds gives nothing; limit below 1 acts as 1, offset below 0 as 0, and an offset without a
  // limit is ignored.
  asio::awaitable<std::vector<ItemHeader>> listItemHeadersModifiedAtWindow(
      std::vector<std::string> sourceNamespaces, ModifiedAtWindow modifiedAtWindow,
      std::optional<std::int64_t> limit = std::nullopt, std::optional<std::int64_t> offset = std::nullopt);
  asio::awaitable<std::vector<ItemHeader>> listItemHeadersPageAsync(std::vector<std::string> sourceNamespaces,
                                                                    std::int64_t offset, std::int64_t limit);
  asio::awaitable<std::int64_t> countItemHeadersAsync(std::vector<std::string> sourceNamespaces);
  // The same two on a read queue, for a read block that reads more beside them.
  std::vector<ItemHeader> listItemHeadersPageRead(const std::vector<std::string>& sourceNamespaces,
                                                  std::int64_t offset, std::int64_t limit);
  std::int64_t countItemHeadersRead(const std::vector<std::string>& sourceNamespaces);
  // The page of listItemHeadersPageRead and getTimelineListingInfo of its items. A page read by
  // walking the date index takes the facts from the rows it walks instead of reading each again.
  std::pair<std::vector<ItemHeader>, TimelineBulkInfoMap> listTimelineListingPageRead(
      const std::vector<std::string>& sourceNamespaces, std::int64_t offset, std::int64_t limit,
      std::string_view lang, bool includeSummaryText);
  // Per-source listings, read queues. The day is the calendar day containing `day` in the time
  // zone (an ICU id; empty for the user's current zone); the hour window starts `hour` elapsed
  // hours after that day's start. Both list soft-deleted rows too, reported as not deleted.
  std::vector<Item> getItemsForDay(std::string_view sourceNamespace, DbDate day,
                                   std::string_view timeZoneId = {});
  std::vector<Item> getItemsForHour(std::string_view sourceNamespace, DbDate day, std::int64_t hour,
                                    std::string_view timeZoneId = {});
  // Visible items, newest first, reported unstarred.
  std::vector<Item> getAllItems(std::string_view sourceNamespace);
  // The same list, but a statement that cannot be prepared or stepped throws instead of giving a
  // short list. A namespace without a source still gives an empty list.
  std::vector<Item> getAllItemsThrowing(std::string_view sourceNamespace);
  std::vector<std::int64_t> listItemRowIds(std::string_view sourceNamespace);
  // Row ids of the source's visible items whose content is exactly one of a handful of texts,
  // newest first (the order of getAllItems).
  std::vector<std::int64_t> listItemRowIdsWithContent(std::string_view sourceNamespace,
                                                      const std::vector<std::string_view>& contents);
  // Stable ids of every row of the source, soft-deleted ones included.
  std::vector<std::string> getAllItemIdsForSource(std::int64_t sourceId);
  // Visible rows whose content is exactly the length an earlier version cut content to.
  std::vector<std::string> getStableIdsWithLegacyTruncatedContentSignature(std::int64_t sourceId);
  static constexpr std::int64_t kLegacyTruncatedContentLength = 100000;
  // After the start-up, on the user-interface read queue; newest first, visible rows only.
  asio::awaitable<std::vector<NoteHeader>> getAllNoteHeadersAsync(std::string sourceNamespace);
  // Rows modified after now minus `days` days; every source when no namespace is given.
  asio::awaitable<std::vector<NoteHeader>> getRecentNoteHeadersAsync(
      std::int64_t days, std::optional<std::string> sourceNamespace = std::nullopt);

  // Model title, tags, type, summary, chunks, source, metadata facts, UUID, state, failure, star
  // of each id, in five statements per slice; an id no statement returns has no entry. Read queues.
  TimelineBulkInfoMap getTimelineBulkInfo(const std::vector<std::int64_t>& itemIds, std::string_view lang,
                                          bool includeSummaryText);
  asio::awaitable<TimelineBulkInfoMap> getTimelineBulkInfoAsync(std::vector<std::int64_t> itemIds,
                                                                std::string lang, bool includeSummaryText);
  // The facts a listing of items shows, in two statements per slice: the row's own (model title,
  // source, metadata facts, UUID, state, failure, star) and the summary's; tags, type and chunks
  // are left unread (empty, none, false). Read queues.
  TimelineBulkInfoMap getTimelineListingInfo(const std::vector<std::int64_t>& itemIds, std::string_view lang,
                                             bool includeSummaryText);

  // Counts on the read queues; a namespace without a source counts 0. The per-namespace counts
  // include soft-deleted rows; days are UTC days of modified_at.
  std::int64_t totalItemCount(bool includeDeleted);
  std::int64_t countAllNotes(std::string_view sourceNamespace);
  std::int64_t countNotesWithTitleAndTags(std::string_view sourceNamespace);
  std::int64_t countNoteSummaries(std::string_view sourceNamespace, std::string_view lang);
  std::int64_t countDistinctDaysInNotes(std::string_view sourceNamespace);
  std::int64_t countDailySummariesRows(std::string_view sourceNamespace, std::string_view lang);
  std::int64_t countDaypartSummariesRows(std::string_view sourceNamespace, std::string_view lang);
  AnalyticsProfileSnapshot analyticsProfileSnapshot();
  // Over the visible items of the active, internal, Set-less "helpdocs" source with the namespace.
  HelpDocsReadinessSnapshot helpDocsReadinessSnapshot(std::string_view sourceNamespace);

  // The Markdown export's reads over every visible item of the library; read queues.
  MarkdownExportCounts getMarkdownExportCounts();
  // Newest first.
  std::vector<std::int64_t> listAllItemIdsForMarkdownExport();
  // One row per id naming a visible row, in no fixed order.
  std::vector<MarkdownExportRow> loadMarkdownExportRows(const std::vector<std::int64_t>& itemIds);

  // ---- File-identity rebind and duplicate merge ----------------------------------------------
  // Rows of folder and vault sources are keyed by the file's identity on its volume. When a file
  // moves or two rows turn out to describe one file, the row is rebound or the duplicate folded into
  // the canonical row, so summaries, tags, chunks, star and chat references stay attached.

  // One visible item of a source as identity repair sees it.
  struct FilesystemIdentityRow {
    std::int64_t id = 0;
    std::int64_t sourceId = 0;
    std::string itemId;                       // the stable id; empty when NULL
    std::optional<std::string> stableUUID;    // trimmed; nothing when blank
    std::string displayName;                  // empty when NULL
    std::string title;                        // empty when NULL
    std::string filepath;                     // metadata "filepath" unless blank, else displayName
    std::optional<std::string> metadataJSON;  // as stored
    std::optional<std::string> contentHash;   // trimmed; nothing when blank
    DbDate modifiedAt{};                      // NULL reads as 1970
    std::optional<DbDate> lastIndexed;
    std::int64_t processingState = 0;
    bool isStarred = false;
    std::optional<DbDate> starredAt;
    std::optional<std::string> titleModel;  // trimmed; nothing when blank
    std::optional<DbDate> titleModelTS;
    std::optional<DbDate> tagsLLMTS;
    std::int64_t chunkCount = 0;
    std::int64_t summaryCount = 0;
    std::int64_t fullSummaryCount = 0;
    std::int64_t llmTagCount = 0;
    std::int64_t totalTagCount = 0;
  };
  // The item stored for one path.
  struct FilesystemPathIdentityLookup {
    std::int64_t rowId = 0;
    std::string stableId;                    // as stored
    std::optional<std::string> contentHash;  // trimmed; nothing when blank
  };
  // Receives the error of a failed lenient repair before its log line is written.
  using WriteFailureHandler = std::function<void(const DBWriteError&)>;

  // Read queues, lenient: a failure gives what was read so far (nothing for the path lookup).
  // Visible rows in ascending id order.
  std::vector<FilesystemIdentityRow> listFilesystemIdentityRows(std::int64_t sourceId);
  // The path is compared as given, untrimmed and unnormalised; a blank stored stable id is nothing.
  std::optional<FilesystemPathIdentityLookup> filesystemIdentityForPath(std::int64_t sourceId,
                                                                        std::string_view filepath);

  // Write queue. Moves a visible row to a new stable id, path (also its display name) and UUID,
  // keeping its id; metadata gets "filepath" and "namespace", the old UUID becomes an alias, and
  // the birth time of the file it was bound to is forgotten (a rebind of several rows records the
  // new file's, when given). One strict mutation. The lenient form returns false without a word
  // for incomplete arguments, and after a failure calls the handler, then logs; the throwing form
  // refuses incomplete arguments and metadata that is not an object before it starts, then throws
  // what the handler would receive.
  bool rebindFilesystemItemIdentity(std::int64_t sourceId, std::int64_t itemRowId,
                                    std::string_view expectedStableId, std::string_view newStableId,
                                    std::string_view newFilepath, std::string_view sourceNamespace,
                                    const WriteFailureHandler& failureHandler = {});
  bool rebindFilesystemItemIdentityThrowing(std::int64_t sourceId, std::int64_t itemRowId,
                                            std::string_view expectedStableId, std::string_view newStableId,
                                            std::string_view newFilepath, std::string_view sourceNamespace,
                                            std::string_view operation);
  // One row's move to a file's identity, as a rebind of several rows takes it.
  struct FilesystemIdentityRebind {
    std::int64_t itemRowId = 0;
    std::string expectedStableId;
    std::string newStableId;
    std::string newFilepath;
    // The birth time of the file the row is bound to; nothing where the file system records none
    // (the row then knows no birth time of its file).
    std::optional<DbDate> newFileBornAt = std::nullopt;
  };
  // Write queue. Several rows of the source rebound as by the throwing form above, in one strict
  // mutation: a row may take the stable id another of them gives up (replace-saves make file
  // numbers change hands, so rows swap ids, or pass them round a longer cycle), as the rows' ids are
  // first moved aside, then set. A new id held by a row not among them fails it all as for one row;
  // an old UUID that another of them takes is no alias. Refuses incomplete arguments, a row named
  // twice and metadata that is not an object before it starts; nothing to rebind is success.
  bool rebindFilesystemItemIdentitiesThrowing(std::int64_t sourceId,
                                              const std::vector<FilesystemIdentityRebind>& rebinds,
                                              std::string_view sourceNamespace, std::string_view operation);

  // Write queue. Folds the duplicate row into the canonical one of the same source (summaries, tags,
  // type, chunks, transitions, aliases, star and model title, the better model output winning),
  // records the duplicate's UUID as an alias, deletes the duplicate with its index rows and rewrites
  // the canonical row's search row. One strict mutation; twins as for the rebind. The throwing form
  // uses the caller's operation only for the argument refusal.
  bool mergeDuplicateFilesystemItems(std::int64_t sourceId, std::int64_t canonicalRowId,
                                     std::int64_t duplicateRowId,
                                     const WriteFailureHandler& failureHandler = {});
  bool mergeDuplicateFilesystemItemsThrowing(std::int64_t sourceId, std::int64_t canonicalRowId,
                                             std::int64_t duplicateRowId, std::string_view operation);
  // One row of item_summaries or item_full_summaries as a merge of two item rows loads it.
  struct ItemSummarySnapshot {
    std::string lang;
    std::string inputsHash;
    std::string summary;  // as stored, not trimmed
    std::optional<double> confidence;
    double updatedAt = 0;  // seconds since 1970
  };

 private:
  // The rebinds' body inside the caller's strict mutation; the arguments trimmed and complete.
  void rebindFilesystemItemIdentitiesLocked(std::int64_t sourceId,
                                            const std::vector<FilesystemIdentityRebind>& rebinds,
                                            std::string_view sourceNamespace);
  void validateFilesystemItemMetadataForStrictRebind(std::int64_t sourceId, std::int64_t itemRowId,
                                                     std::string_view expectedStableId,
                                                     std::string_view operation);
  struct FilesystemMergeItemRow {
    std::int64_t id = 0;
    std::int64_t sourceId = 0;
    std::string itemId;
    std::optional<std::string> stableUUID;  // as stored
    std::optional<std::string> titleModel;  // as stored
    std::optional<double> titleModelTS;
    std::optional<double> tagsLLMTS;
    std::int64_t processingState = 0;
    double processingStateUpdatedAt = 0;
    std::optional<double> lastIndexed;
    bool isStarred = false;
    std::optional<double> starredAt;
    std::int64_t chunkCount = 0;
  };
  struct ItemTypeSnapshot {
    std::string type;
    std::optional<double> confidence;
    std::optional<std::string> method;
  };
  enum class ItemSummaryTable { itemSummaries, itemFullSummaries };
  std::optional<FilesystemMergeItemRow> loadFilesystemMergeItemRowLocked(std::int64_t sourceId,
                                                                         std::int64_t rowId);
  void updateMergedCanonicalItemLocked(std::int64_t sourceId, std::int64_t canonicalRowId, bool isStarred,
                                       std::optional<double> starredAt,
                                       const std::optional<std::string>& titleModel,
                                       std::optional<double> titleModelTS, std::optional<double> tagsLLMTS,
                                       std::optional<double> lastIndexed, std::int64_t processingState,
                                       double processingStateUpdatedAt);
  void mergeSummaryTableLocked(ItemSummaryTable table, std::int64_t canonicalRowId,
                               std::int64_t duplicateRowId);
  std::vector<ItemSummarySnapshot> loadSummaryRowsLocked(ItemSummaryTable table, std::int64_t itemRowId);
  void upsertSummaryRowLocked(ItemSummaryTable table, std::int64_t itemRowId, const ItemSummarySnapshot& row);
  void mergeItemTypeLocked(std::int64_t canonicalRowId, std::int64_t duplicateRowId);
  std::optional<ItemTypeSnapshot> loadItemTypeRowLocked(std::int64_t itemRowId);
  void upsertItemTypeRowLocked(std::int64_t itemRowId, const ItemTypeSnapshot& row);
  static std::optional<double> maxOptionalDouble(std::optional<double> first, std::optional<double> second);

  struct PreparedUpsert {
    enum class Refusal { sourceId, itemId };
    std::optional<Refusal> refusal;
    std::string itemId;
    std::string content;
    std::string contentHash;
    std::string stableUUID;
  };
  PreparedUpsert prepareUpsertInput(const Item& item);
  // The row a UUID names: the row holding it as its own (soft-deleted ones included), else the row
  // an alias of it points to. Write queue.
  std::optional<std::int64_t> stableUUIDOwnerLocked(std::string_view uuid);
  // Whether the UUID belonged to an item that is gone. Write queue.
  bool isStableUUIDRetiredLocked(std::string_view uuid);
  // Whether the UUID may be given to forRow (nothing: to a new row): it names no row but that one,
  // and, naming none, never named an item that is gone. Write queue.
  bool isStableUUIDFreeForLocked(std::string_view uuid, std::optional<std::int64_t> forRow);
  // The name-based UUID of the stable id, unless it is not free for forRow; then the first of the
  // alternatives derived from the stable id that is. Write queue.
  std::string unclaimedStableUUIDLocked(std::string_view stableId, std::string_view uuidNamespace,
                                        std::optional<std::int64_t> forRow);
  // Records the row's former own UUID as its alias, unless another item holds an alias of it: that
  // item had it first and keeps it. Write queue, inside the caller's strict mutation.
  void claimStableUUIDAliasLocked(std::string_view aliasUUID, std::int64_t itemId);
  void bindUpsertParameters(sqlite3_stmt* statement, const Item& item, const PreparedUpsert& prepared,
                            const std::optional<std::string>& metadataJSON);
  // The stored output language, the language hint of the full-text refreshes.
  std::string currentLanguageHint() const;

  // listItemHeadersPageRead, which with facts gives the listing facts of a walked page's rows
  // from those rows (their summaries left unread); facts stay empty when the page is not walked.
  std::vector<ItemHeader> readHeadersPage(const std::vector<std::string>& sourceNamespaces,
                                          std::int64_t offset, std::int64_t limit,
                                          TimelineBulkInfoMap* facts);

  SourcesDatabase& database_;
  // The web timeline asks for the same count with every page it serves; while nothing was
  // committed it is the one read last.
  UnchangedReadMemo<std::int64_t> headerCountMemo_;
  // And whether its page is read by walking the date index, which counts up to thousands of the
  // sources' rows to decide.
  UnchangedReadMemo<bool> pageWalkMemo_;
};

}  // namespace quorvel
