// When the full-text indexes are rebuilt: the cheap probes a readiness check runs before every
// search, the three readiness steps that decide from them, and the asynchronous operations through
// which searches and the manual rebuild reach the write queue. Every check runs before a search, so
// each costs at most a "PRAGMA table_info", a LIMIT 1 probe or a COUNT; and what a check found is
// remembered, so the searches after it need not queue behind the writes to learn it again.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/search_index/SearchIndexStore.h"

namespace quorvel {

namespace {

constexpr std::string_view kActiveItemCount =
    "SELECT COUNT(*) FROM items WHERE (deleted IS NULL OR deleted = 0)";
constexpr std::string_view kTitleFuzzyIndexRowCount = "SELECT COUNT(*) FROM title_fuzzy_index";
constexpr std::string_view kLiveItemProbe =
    "SELECT 1 FROM items WHERE (deleted IS NULL OR deleted = 0) LIMIT 1";
constexpr std::string_view kContentIndexRowProbe = "SELECT 1 FROM content_index LIMIT 1";

void logSearch(std::string_view line) { LogManager::shared().logSearch(line); }

// Column 0 of the first row; none when the statement cannot be prepared or gives no row (a missing
// table counts as giving none).
std::optional<std::int64_t> firstInteger(sqlite3* db, std::string_view sql) {
  Statement statement(db, sql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

// The block of one asynchronous operation: awaits the start-up, checks the queue under the
// operation's own name, and does nothing without a write connection. Recording a language or the
// content switch for an index a refused start-up never built would make the next launch trust it.
template <class Step>
asio::awaitable<void> onWriteQueue(SourcesDatabase& database, std::string_view operation, Step step) {
  return database.performWrite([&database, operation, step = std::move(step)]() mutable {
    database.debugAssertOnDBQueue(operation);
    if (database.internals().writeHandle() == nullptr) return;
    step();
  });
}

}  // namespace

// ---- Probes ------------------------------------------------------------------------------------

std::int64_t SearchIndexStore::activeItemCountLocked() {
  sqlite3* db = database_.internals().writeConnection("activeItemCountLocked()");
  return firstInteger(db, kActiveItemCount).value_or(0);
}

std::optional<std::int64_t> SearchIndexStore::titleFuzzyIndexRowCountLocked() {
  sqlite3* db = database_.internals().writeConnection("titleFuzzyIndexRowCountLocked()");
  return firstInteger(db, kTitleFuzzyIndexRowCount);
}

bool SearchIndexStore::itemsExistLocked() {
  sqlite3* db = database_.internals().writeConnection("itemsExistLocked()");
  return firstInteger(db, kLiveItemProbe).has_value();
}

bool SearchIndexStore::contentIndexHasRowsLocked() {
  sqlite3* db = database_.internals().writeConnection("contentIndexHasRowsLocked()");
  return firstInteger(db, kContentIndexRowProbe).has_value();
}

bool SearchIndexStore::needsTitleFuzzyDataRebuild(std::int64_t activeItemCount,
                                                  std::optional<std::int64_t> fuzzyIndexRowCount) {
  if (fuzzyIndexRowCount) return *fuzzyIndexRowCount != activeItemCount;
  return activeItemCount > 0;
}

// ---- Readiness steps ---------------------------------------------------------------------------

void SearchIndexStore::ensureSearchIndexReadyLocked(std::string_view language) {
  const std::string requested(language);
  // A rebuild of every index that waited for room, in an earlier run or this one: made now when the
  // room is there, else it goes on waiting (and looking) for it.
  if (database_.defaults().contains(kFullRebuildPendingKey)) {
    rebuildAllIndexesLocked(requested);
    return;
  }
  // A rebuild that never committed left the old rows, which may hold another language's summaries
  // or miss what the rebuild was asked for: it is made again before anything is decided from them.
  if (database_.defaults().contains(kSearchIndexRebuildPendingKey)) {
    storeSearchIndexLanguage(requested);
    if (!database_.defaults().contains(kSearchIndexRebuildRoomKey))
      logSearch("FTS rebuild was interrupted; rebuilding for language=" + requested);
    rebuildSearchIndexLocked(requested);
    return;
  }
  if (searchIndexNeedsRebuild()) {
    storeSearchIndexLanguage(requested);
    logSearch("FTS index missing or outdated; rebuilding for language=" + requested);
    rebuildSearchIndexLocked(requested);
    return;
  }
  const std::optional<std::string> stored = database_.searchIndexLanguage();
  if (stored && *stored != requested) {
    // The summaries in the index were taken in the stored language; rows of another language would
    // match words the user's current language does not show.
    storeSearchIndexLanguage(requested);
    logSearch("FTS language changed; rebuilding for language=" + requested);
    rebuildSearchIndexLocked(requested);
    return;
  }
  // Healthy tables and no language yet: row upkeep has kept them current, so only the language
  // they are kept in is recorded.
  if (!stored) storeSearchIndexLanguage(requested);
  rememberSearchIndexReady(requested);
}

void SearchIndexStore::ensureContentIndexReadyLocked() {
  const bool structureOutdated = contentIndexNeedsRebuild();
  if (!database_.isContentIndexEnabled()) {
    // Content rows are kept only from the first deep search on; until then the table is empty, so
    // switching it on with items present means filling it now.
    database_.setContentIndexEnabled(true);
    if (itemsExistLocked()) {
      rebuildContentIndexLocked();
      return;
    }
  }
  if (structureOutdated) {
    logSearch("Content FTS index missing or outdated; rebuilding");
    rebuildContentIndexLocked();
    return;
  }
  // A fill under way is awaited by the caller; one cut short by the end of an earlier run goes on
  // from the rows it left, which row upkeep has kept current since.
  if (isContentIndexFilling()) return;
  if (database_.defaults().boolean(kContentIndexFillPendingKey)) {
    sqlite3* db = database_.internals().writeConnection("ensureContentIndexReady()");
    forgetContentIndexReadiness();
    Log("Rebuilding content index", LogCategory::search);
    startContentFillLocked(db);
    return;
  }
  if (database_.isContentIndexEnabled() && itemsExistLocked() && !contentIndexHasRowsLocked()) {
    logSearch("Content FTS index empty; rebuilding");
    rebuildContentIndexLocked();
    return;
  }
  rememberContentIndexReady();
}

// ---- Known readiness ---------------------------------------------------------------------------

bool SearchIndexStore::isSearchIndexKnownReady(std::string_view language) const {
  std::lock_guard lock(readinessMutex_);
  return searchIndexReadyLanguage_ && *searchIndexReadyLanguage_ == language;
}

bool SearchIndexStore::isContentIndexKnownReady() const {
  std::lock_guard lock(readinessMutex_);
  // Any commit may have emptied the table or filled the items it is checked against.
  return contentIndexReadyAtCommit_ &&
         *contentIndexReadyAtCommit_ == database_.internals().writeCommitCount();
}

void SearchIndexStore::rememberSearchIndexReady(std::string_view language) {
  std::lock_guard lock(readinessMutex_);
  searchIndexReadyLanguage_ = std::string(language);
}

void SearchIndexStore::rememberContentIndexReady() {
  if (database_.internals().writeConnection("rememberContentIndexReady()") == nullptr) return;
  std::lock_guard lock(readinessMutex_);
  contentIndexReadyAtCommit_ = database_.internals().writeCommitCount();
}

void SearchIndexStore::forgetSearchIndexReadiness() {
  std::lock_guard lock(readinessMutex_);
  searchIndexReadyLanguage_.reset();
}

void SearchIndexStore::forgetContentIndexReadiness() {
  std::lock_guard lock(readinessMutex_);
  contentIndexReadyAtCommit_.reset();
}

void SearchIndexStore::ensureTitleFuzzyIndexReadyLocked() {
  // All three probes run every time, so the mismatch line can name both counts.
  const bool structureOutdated = titleFuzzyIndexNeedsRebuild();
  const std::int64_t activeItems = activeItemCountLocked();
  const std::optional<std::int64_t> fuzzyRows = titleFuzzyIndexRowCountLocked();
  const bool dataOutdated = needsTitleFuzzyDataRebuild(activeItems, fuzzyRows);
  if (structureOutdated) {
    logSearch("Title fuzzy index missing or outdated; rebuilding");
    rebuildTitleFuzzyIndexLocked();
  } else if (dataOutdated) {
    logSearch("Title fuzzy index row-count mismatch (items=" + std::to_string(activeItems) + ", index=" +
              (fuzzyRows ? std::to_string(*fuzzyRows) : std::string("unavailable")) + "); rebuilding");
    rebuildTitleFuzzyIndexLocked();
  }
}

// ---- Asynchronous operations -------------------------------------------------------------------

asio::awaitable<void> SearchIndexStore::rebuildSearchIndex(std::string_view language) {
  // Searches asked for from now on wait behind the rebuild, as they did before it was remembered.
  forgetSearchIndexReadiness();
  return onWriteQueue(database_, "rebuildSearchIndex(language:)", [this, requested = std::string(language)] {
    storeSearchIndexLanguage(requested);
    rebuildSearchIndexLocked(requested);
  });
}

asio::awaitable<SearchIndexStore::RebuildOutcome> SearchIndexStore::rebuildAllIndexes(
    std::string_view language) {
  forgetSearchIndexReadiness();
  forgetContentIndexReadiness();
  auto outcome = std::make_shared<RebuildOutcome>(RebuildOutcome::failed);
  auto step = onWriteQueue(
      database_, "rebuildAllIndexes(language:)",
      [this, outcome, requested = std::string(language)] { *outcome = rebuildAllIndexesLocked(requested); });
  co_await std::move(step);
  if (*outcome != RebuildOutcome::rebuilt) co_return *outcome;
  co_await awaitContentIndexFill();
  auto read = database_.performWrite([this] { return lastContentFillCompleted_; });
  const bool filled = co_await std::move(read);
  co_return filled ? RebuildOutcome::rebuilt : RebuildOutcome::failed;
}

asio::awaitable<void> SearchIndexStore::rebuildContentIndex() {
  forgetContentIndexReadiness();
  return completingTheContentFill(
      onWriteQueue(database_, "rebuildContentIndex()", [this] { rebuildContentIndexLocked(); }));
}

asio::awaitable<void> SearchIndexStore::completingTheContentFill(asio::awaitable<void> step) {
  co_await std::move(step);
  co_await awaitContentIndexFill();
}

asio::awaitable<void> SearchIndexStore::awaitContentIndexFill() {
  // Each hop queues behind the fill's next batch; the caller resumes once the last has run, as it
  // did when the fill ran in one block.
  while (isContentIndexFilling()) {
    auto hop = database_.performWrite([] {});
    co_await std::move(hop);
  }
}

asio::awaitable<void> SearchIndexStore::ensureSearchIndexReady(std::string_view language) {
  return onWriteQueue(database_, "ensureSearchIndexReady(language:)",
                      [this, requested = std::string(language)] { ensureSearchIndexReadyLocked(requested); });
}

asio::awaitable<void> SearchIndexStore::ensureContentIndexReady() {
  return completingTheContentFill(
      onWriteQueue(database_, "ensureContentIndexReady()", [this] { ensureContentIndexReadyLocked(); }));
}

asio::awaitable<void> SearchIndexStore::ensureTitleFuzzyIndexReady() {
  return onWriteQueue(database_, "ensureTitleFuzzyIndexReady()",
                      [this] { ensureTitleFuzzyIndexReadyLocked(); });
}

}  // namespace quorvel
