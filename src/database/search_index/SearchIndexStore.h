// The full-text tables' side of the database: whether each index matches its current definition,
// the index language, the rebuilds, and the rows of one item kept in step with what the item rows
// hold. Query building and execution live in search/. Owned by the database engine and reached
// through SourcesDatabase::searchIndex().
#pragma once

#include <sqlite3.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/DatabaseReading.h"
#include "database/ItemReadRecords.h"
#include "database/LibraryStorageHealth.h"

namespace quorvel {

class ReusableStatements;
class SourcesDatabase;

namespace platform {
class Timer;
}  // namespace platform

class SearchIndexStore {
 public:
  explicit SearchIndexStore(SourcesDatabase& database);
  ~SearchIndexStore();
  SearchIndexStore(const SearchIndexStore&) = delete;
  SearchIndexStore& operator=(const SearchIndexStore&) = delete;

  // One item's row of each index, deleted by rowid (the tables take no part in cascades).
  static constexpr std::string_view kDeleteSearchRowSql = "DELETE FROM search_index WHERE rowid = ?";
  static constexpr std::string_view kDeleteFuzzyRowSql = "DELETE FROM title_fuzzy_index WHERE rowid = ?";
  static constexpr std::string_view kDeleteContentRowSql = "DELETE FROM content_index WHERE rowid = ?";

  // Full-text rows of one item, rewritten from what the database holds now (write queue). A missing
  // or soft-deleted item is left without a row. The lenient forms log and rebuild an index whose
  // structure is outdated; the strict forms throw DBWriteError under sub-names of the operation and
  // refuse an outdated index with ".schema". The search-row refreshes also refresh the fuzzy row;
  // the content refreshes do nothing while the content index is off.
  void refreshFTSRow(std::int64_t itemId, std::optional<std::string_view> languageHint);
  void refreshFTSRowStrict(std::int64_t itemId, std::optional<std::string_view> languageHint,
                           std::string_view operation);
  void refreshTitleFuzzyIndexRow(std::int64_t itemId);
  void refreshTitleFuzzyIndexRowStrict(std::int64_t itemId, std::string_view operation);
  void refreshContentIndexRow(std::int64_t itemId);
  void refreshContentIndexRowStrict(std::int64_t itemId, std::string_view operation);
  // Rewrites only the AI-title column of the item's search row (an item without one is left
  // alone), then refreshes its fuzzy row from items, so the caller writes items.title_model
  // first. Failures pass silently. Write queue.
  void updateFTSAITitle(std::int64_t itemId, std::string_view title);
  // The items' rows in search_index, title_fuzzy_index and (while enabled) content_index, one
  // prepared statement per table; every failure is ignored. Write queue.
  void removeFromSearchIndicesLocked(const std::vector<std::int64_t>& itemIds);

  // Whether an index table is missing or lacks the columns of its current definition (write queue).
  bool searchIndexNeedsRebuild();
  bool contentIndexNeedsRebuild();
  bool titleFuzzyIndexNeedsRebuild();
  // Sets the search-index language and keeps it under the setting "searchIndexLanguage".
  void storeSearchIndexLanguage(std::string_view language);
  // Drop, recreate and refill one index from the live items, logging every failure (write queue).
  // A row SQLite refuses is left out; a failure of the disk, the memory or the database ends the
  // rebuild. The search index rebuild takes summaries in the language and rebuilds the fuzzy index
  // after it, both in one savepoint: a rebuild that fails, or a process that ends inside it, leaves
  // both tables as they were, and the marker it writes through first has the next readiness check
  // do it again. It is not begun while that marker cannot be written, nor while the library's disk
  // has less room than it needs (searchIndexRebuildRoomLocked), which is told once a run through
  // the storage health and remembered, so that no readiness check tries it until the room is there. The
  // content index rebuild switches content indexing on for good. The content index is filled in bounded
  // transactions: the first runs here, the others as jobs of their own on the write queue, so other writes
  // and the searches' write-queue steps run between them; its marker, also written through before the table
  // is dropped, has an interrupted fill taken up again.
  // True when the search index was rebuilt and committed.
  bool rebuildSearchIndexLocked(std::string_view language);
  // True when the fill was begun. Not begun while the disk lacks its room (unless the caller checked
  // it), the old rows kept meanwhile.
  bool rebuildContentIndexLocked(bool roomChecked = false);
  void rebuildTitleFuzzyIndexLocked();

  // Whether a content fill still has batches to run (any thread).
  bool isContentIndexFilling() const { return contentFillRunning_.load(std::memory_order_acquire); }
  // Stops a content fill before its next batch; the database calls it as it closes. The fill is
  // taken up again by the next content readiness check, in this run or the next.
  void stopContentIndexFill() { contentFillStopped_.store(true, std::memory_order_release); }

  // The settings key that marks a content fill begun and not finished, kept across restarts.
  static constexpr std::string_view kContentIndexFillPendingKey = "contentIndexFillPending";
  // The settings key that holds the language of a search index rebuild begun and not committed.
  static constexpr std::string_view kSearchIndexRebuildPendingKey = "searchIndexRebuildPending";
  // The settings key that holds the room (bytes) a search index rebuild needs on the library's disk
  // and did not find there: until the disk has that much free, the rebuild is not tried again.
  static constexpr std::string_view kSearchIndexRebuildRoomKey = "searchIndexRebuildNeedsBytes";
  // The work a room shortage names.
  static constexpr std::string_view kSearchIndexRebuildWork = "Rebuilding the search index";
  // The room a rebuild of the search and fuzzy indexes needs on the library's disk (write queue): the
  // new rows wait in the log until the rebuild commits, as many pages as the tables it replaces
  // hold, or as the texts it indexes take, whichever is more, with a margin.
  std::uintmax_t searchIndexRebuildRoomLocked(std::string_view language);
  // The room a rebuild of the content index takes (write queue): its fill commits in batches, so
  // the log stays small, but the new table takes as many pages as the table it replaces holds, or as
  // the contents it indexes take, whichever is more, with a margin.
  std::uintmax_t contentIndexRebuildRoomLocked();

  // How a rebuild of every index ended: all parts rebuilt, none begun because the disk lacks the
  // room they need together (it starts by itself once the room is there), or a part failed (the
  // log says which; the readiness checks take it up again).
  enum class RebuildOutcome { rebuilt, waitingForRoom, failed };
  // The settings key that holds the language of a rebuild of every index that waits for room, kept
  // across restarts.
  static constexpr std::string_view kFullRebuildPendingKey = "searchIndexFullRebuildPending";
  // How often a rebuild that waits for room looks at the disk again.
  static constexpr std::chrono::seconds kRoomPollInterval{10};
  // The manual rebuild: stores the language, checks the room the search, fuzzy and content indexes
  // need together, then rebuilds them in that order; completes once the content fill has.
  asio::awaitable<RebuildOutcome> rebuildAllIndexes(std::string_view language);
  // The same on the write queue; the content fill may go on in jobs of its own.
  RebuildOutcome rebuildAllIndexesLocked(std::string_view language);
  // Write queue: no rebuild that waits for room is started any more (the engine closes).
  void stopWaitingForRoom();
  // Completes once the rebuild of every index that waits for room has run, by itself or asked for
  // again, and its content fill has ended: how it ended. Nothing when none waits (at once), or when
  // the store stops waiting first.
  asio::awaitable<std::optional<RebuildOutcome>> awaitRebuildWaitingForRoom();
  // Test seam: the row of that item is refused by SQLite as too big when inserted into that table.
  std::function<bool(std::string_view table, std::int64_t itemId)> refuseRowForTesting;
  // Test seam: called inside a whole-table rebuild with the table's name, the point
  // reached ("dropped", "created", "row") and the rows inserted so far.
  using RebuildStep = std::function<void(std::string_view table, std::string_view point, std::int64_t rows)>;
  RebuildStep rebuildStepForTesting;
  // The bounds of one transaction of a content fill: rows, and bytes of content.
  static constexpr int kContentFillBatchRows = 400;
  static constexpr std::size_t kContentFillBatchBytes = 2 * 1024 * 1024;

  // ---- Readiness ------------------------------------------------------------------------------

  // Each awaits the start-up, runs one block on the write queue and resumes the caller on its own
  // executor; none blocks its caller or reports a failure (failures are logged). With no write
  // connection (a refused start-up) they do nothing, so no language or switch is recorded for an
  // index that was never built.
  // The manual rebuild: stores the language, then rebuilds the search index (and the fuzzy index).
  asio::awaitable<void> rebuildSearchIndex(std::string_view language);
  asio::awaitable<void> rebuildContentIndex();
  // Rebuilds the search index when its columns are missing or it was built for another language;
  // the first call on healthy tables only stores the language.
  asio::awaitable<void> ensureSearchIndexReady(std::string_view language);
  // Switches the content index on for good (filling it when live items exist), then rebuilds it
  // when its structure is outdated or it is empty while live items exist, and takes up a fill an
  // earlier run left unfinished. Both it and rebuildContentIndex() complete once the fill has.
  asio::awaitable<void> ensureContentIndexReady();
  // Rebuilds the fuzzy index when its structure is outdated or its row count differs from the
  // number of live items.
  asio::awaitable<void> ensureTitleFuzzyIndexReady();

  // Whether a readiness check on the write queue already found the index ready: the search index
  // for this language, the content index with nothing committed since. A search that is told so
  // skips its hop onto the write queue; every change of structure, language or switch forgets it.
  // Any thread.
  bool isSearchIndexKnownReady(std::string_view language) const;
  bool isContentIndexKnownReady() const;

  // Cheap probes of the readiness checks (write queue). A statement that cannot be prepared counts
  // as giving no row: 0 items, no row count, nothing there.
  std::int64_t activeItemCountLocked();
  std::optional<std::int64_t> titleFuzzyIndexRowCountLocked();
  bool itemsExistLocked();
  bool contentIndexHasRowsLocked();
  // True when the fuzzy row count differs from the live item count, or cannot be read while live
  // items exist.
  static bool needsTitleFuzzyDataRebuild(std::int64_t activeItemCount,
                                         std::optional<std::int64_t> fuzzyIndexRowCount);

  // Trimmed, distinct, non-blank namespaces to the ids of their source rows; empty without a
  // connection. Any queue, on the connection given; with reusable, the lookup's statement is kept
  // prepared there.
  static NamespaceSourceIds resolveNamespaceSourceIds(const std::vector<std::string>& namespaces,
                                                      sqlite3* handle,
                                                      ReusableStatements* reusable = nullptr);

  // The last count of a search statement on each read connection (its scope the statement with its
  // values), for as long as nothing is committed: every page of one search counts it again.
  UnchangedReadMemo<std::int64_t>& searchCounts() { return searchCounts_; }

 private:
  // Runs the rebuild's steps in one savepoint; false (logged) when a step or the savepoint failed
  // and the tables were rolled back.
  bool rebuildInOneSavepoint(std::string_view operation, const std::function<void()>& body);
  // Whether the library's disk has the room a search index rebuild needs (SearchIndexRebuildRoom.cpp).
  bool hasRoomForSearchIndexRebuildLocked(sqlite3* db, std::string_view language);
  // The same for any rebuild, whose room measure gives what it needs.
  bool hasRoomForRebuildLocked(sqlite3* db, const std::function<std::uintmax_t()>& measure);
  // Looks at the disk every kRoomPollInterval while a rebuild of every index waits for room, and
  // runs it once the room is there.
  void waitForRoomLocked();
  // Write queue: once the disk takes writes again, a content fill that failed goes on.
  void resumeFillOnceWritable();

  // The readiness steps themselves, on the write queue.
  void ensureSearchIndexReadyLocked(std::string_view language);
  void ensureContentIndexReadyLocked();
  void ensureTitleFuzzyIndexReadyLocked();

  // The known readiness, kept under readinessMutex_. The content index's is the number of commits
  // of the write connection when it was found ready.
  void rememberSearchIndexReady(std::string_view language);
  void rememberContentIndexReady();
  void forgetSearchIndexReadiness();
  void forgetContentIndexReadiness();

  // The content fill: runs batches from the first live item without a row, in ascending id order,
  // and queues the next one while rows remain. Write queue.
  void startContentFillLocked(sqlite3* db);
  enum class FillStep { finished, more, failed };
  FillStep fillContentBatchLocked(sqlite3* db);
  void continueContentFill(std::uint64_t generation);
  void finishContentFillLocked(bool completed);
  // Completes once no content fill has batches left (at once when none runs); the second after
  // step has.
  asio::awaitable<void> awaitContentIndexFill();
  asio::awaitable<void> completingTheContentFill(asio::awaitable<void> step);

  SourcesDatabase& database_;
  // Write-queue state of the content fill: its generation (a new rebuild starts a new one and the
  // jobs of the old one stop) and the last item id it has passed.
  std::uint64_t contentFillGeneration_ = 0;
  std::int64_t contentFillAfterId_ = 0;
  std::atomic<bool> contentFillRunning_{false};
  std::atomic<bool> contentFillStopped_{false};
  // Write queue: a rebuild short of room was told this run.
  bool roomShortageTold_ = false;
  // Write queue: how the last content fill ended (true: every row written).
  bool lastContentFillCompleted_ = true;
  // Write queue: the look at the disk of a rebuild that waits for room, and who waits for its end.
  std::unique_ptr<platform::Timer> roomPoll_;
  std::vector<std::function<void(std::optional<RebuildOutcome>)>> roomRebuildWaiters_;
  bool roomPollStopped_ = false;
  std::unique_ptr<LibraryStorageHealth::Observation> fillResumeObservation_;
  mutable std::mutex readinessMutex_;
  std::optional<std::string> searchIndexReadyLanguage_;
  // The engine's write commit count when the content index was last found ready.
  std::optional<std::uint64_t> contentIndexReadyAtCommit_;
  UnchangedReadMemo<std::int64_t> searchCounts_;
};

}  // namespace quorvel
