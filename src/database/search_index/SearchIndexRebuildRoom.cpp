// The room a rebuild of the search and fuzzy indexes needs on the library's disk, and the check a
// rebuild makes before its first row: every page of the new rows waits in the write-ahead log until
// the rebuild commits in one piece, so a disk with less room would fill up, fail the rebuild and
// leave its marker for a start that fails the same way.
#include "database/search_index/SearchIndexStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// The tables FTS5 keeps for the two indexes a rebuild replaces.
constexpr std::array<std::string_view, 10> kRebuiltTables = {
    "search_index_data",        "search_index_idx",          "search_index_content",
    "search_index_docsize",     "search_index_config",       "title_fuzzy_index_data",
    "title_fuzzy_index_idx",    "title_fuzzy_index_content", "title_fuzzy_index_docsize",
    "title_fuzzy_index_config",
};

// The texts a rebuild indexes: the titles (which both indexes take) and the summaries in the
// language.
constexpr std::string_view kIndexedTextBytes =
    "SELECT COALESCE(SUM(LENGTH(COALESCE(i.title, '')) + LENGTH(COALESCE(i.title_model, ''))), 0), "
    "COALESCE(SUM(LENGTH(COALESCE(s.summary, ''))), 0) "
    "FROM items i LEFT JOIN item_summaries s ON s.item_id = i.id AND s.lang = ? "
    "WHERE COALESCE(i.deleted, 0) = 0";

// Pages of index per byte of text, measured on libraries of 20,000 and 100,000 items: the word index
// with its copy of the texts takes about twice the texts, the trigram index of the titles about six
// and a half times the titles.
constexpr double kPagesPerTitleByte = 2.1 + 6.5;
constexpr double kPagesPerSummaryByte = 2.1;
// The content index takes about twice its texts, as the word index of the search index does.
constexpr double kPagesPerContentByte = 2.1;
constexpr std::array<std::string_view, 5> kContentTables = {
    "content_index_data",    "content_index_idx",    "content_index_content",
    "content_index_docsize", "content_index_config",
};
constexpr std::string_view kIndexedContentBytes =
    "SELECT COALESCE(SUM(LENGTH(COALESCE(content, ''))), 0) FROM items WHERE COALESCE(deleted, 0) = 0";

// For what the measure misses (the log's own headers, the pages the drops free): the rebuild is
// tried only with that much more room than it is expected to take.
constexpr double kRoomMargin = 1.15;
constexpr std::uintmax_t kRoomSlack = 8 * 1024 * 1024;

std::uintmax_t megabytes(std::uintmax_t bytes) { return (bytes + 512 * 1024) / (1024 * 1024); }

}  // namespace

namespace {

// The pages the tables hold now, as dbstat counts them.
std::uintmax_t tablePagesOf(SourcesDatabase& database, sqlite3* db,
                            std::span<const std::string_view> tables) {
  std::uintmax_t pages = 0;
  Statement statement(db, "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name = ? AND aggregate = 1");
  if (!statement.ok()) return 0;
  for (const std::string_view table : tables) {
    sqlite3_reset(statement);
    database.bindText(table, statement, 1);
    if (statement.step() == SQLITE_ROW)
      pages += static_cast<std::uintmax_t>(sqlite3_column_int64(statement, 0));
  }
  return pages;
}

std::uintmax_t withMargin(std::uintmax_t expected) {
  return static_cast<std::uintmax_t>(static_cast<double>(expected) * kRoomMargin) + kRoomSlack;
}

}  // namespace

std::uintmax_t SearchIndexStore::searchIndexRebuildRoomLocked(std::string_view language) {
  sqlite3* db = database_.internals().writeConnection("searchIndexRebuildRoomLocked(language:)");
  if (db == nullptr) return 0;
  // The tables replaced hold about as many pages as their replacements will, for the same items.
  const std::uintmax_t tablePages = tablePagesOf(database_, db, kRebuiltTables);
  // The texts tell as much when those tables are missing, empty or of another language.
  std::uintmax_t textPages = 0;
  {
    Statement texts(db, kIndexedTextBytes);
    if (texts.ok()) {
      database_.bindText(language, texts, 1);
      if (texts.step() == SQLITE_ROW) {
        textPages = static_cast<std::uintmax_t>(
            static_cast<double>(sqlite3_column_int64(texts, 0)) * kPagesPerTitleByte +
            static_cast<double>(sqlite3_column_int64(texts, 1)) * kPagesPerSummaryByte);
      }
    }
  }
  return withMargin(std::max(tablePages, textPages));
}

std::uintmax_t SearchIndexStore::contentIndexRebuildRoomLocked() {
  sqlite3* db = database_.internals().writeConnection("contentIndexRebuildRoomLocked()");
  if (db == nullptr) return 0;
  const std::uintmax_t tablePages = tablePagesOf(database_, db, kContentTables);
  std::uintmax_t textPages = 0;
  {
    Statement texts(db, kIndexedContentBytes);
    if (texts.ok() && texts.step() == SQLITE_ROW) {
      textPages = static_cast<std::uintmax_t>(static_cast<double>(sqlite3_column_int64(texts, 0)) *
                                              kPagesPerContentByte);
    }
  }
  return withMargin(std::max(tablePages, textPages));
}

bool SearchIndexStore::hasRoomForSearchIndexRebuildLocked(sqlite3* db, std::string_view language) {
  return hasRoomForRebuildLocked(db, [&] { return searchIndexRebuildRoomLocked(language); });
}

bool SearchIndexStore::hasRoomForRebuildLocked(sqlite3* db, const std::function<std::uintmax_t()>& measure) {
  LibraryStorageHealth& health = database_.storageHealth();
  platform::UserDefaults& defaults = database_.defaults();
  std::optional<std::uintmax_t> available = health.freeBytes();
  // A disk that does not tell its room is tried; its refusals are the file layer's to report.
  if (!available) return true;
  // A shortfall found earlier stands, unmeasured, until the disk has that much room: a start, and a
  // search that finds the index not ready, look at the disk's free space and nothing else.
  const std::optional<std::int64_t> known = defaults.optionalInteger(kSearchIndexRebuildRoomKey);
  std::uintmax_t needed = known && *known > 0 ? static_cast<std::uintmax_t>(*known) : 0;
  if (needed == 0 || *available >= needed) {
    // The log emptied first, so that the room counted is what the rebuild will find; not inside a
    // caller's transaction, which the checkpoint could not pass.
    if (sqlite3_get_autocommit(db) != 0) {
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
      available = health.freeBytes().value_or(*available);
    }
    needed = measure();
    if (*available >= needed) {
      if (known) defaults.remove(kSearchIndexRebuildRoomKey);
      return true;
    }
    defaults.setInteger(kSearchIndexRebuildRoomKey, static_cast<std::int64_t>(needed));
  }
  // Told (and logged) once a run: the user is asked to make room, and the rebuild starts by itself
  // once it finds it.
  if (!roomShortageTold_) {
    roomShortageTold_ = true;
    LogWarning("Search index rebuild waits for " + std::to_string(megabytes(needed)) +
                   " MB free on the library's disk (" + std::to_string(megabytes(*available)) +
                   " MB free); search keeps its current index",
               LogCategory::search);
    health.noteRoomShortage({std::string(kSearchIndexRebuildWork), needed, *available});
  }
  return false;
}

// ---- A rebuild of every index -------------------------------------------------------------------
// The parts run one after the other, and each takes room: checked one by one, the first could take
// the room the next then lacks, and the content fill would stop part way with a full disk. So the
// room of all of them is checked first, and none begins without it.

SearchIndexStore::RebuildOutcome SearchIndexStore::rebuildAllIndexesLocked(std::string_view language) {
  sqlite3* db = database_.internals().writeConnection("rebuildAllIndexesLocked(language:)");
  if (db == nullptr) return RebuildOutcome::failed;
  platform::UserDefaults& defaults = database_.defaults();
  storeSearchIndexLanguage(language);
  const bool hasRoom = hasRoomForRebuildLocked(db, [&] {
    return searchIndexRebuildRoomLocked(language) + contentIndexRebuildRoomLocked() - kRoomSlack;
  });
  if (!hasRoom) {
    // Kept across restarts: the rebuild starts by itself, in this run once the disk has the room,
    // or at the next start's first readiness check.
    defaults.setString(kFullRebuildPendingKey, language);
    defaults.synchronize();
    waitForRoomLocked();
    return RebuildOutcome::waitingForRoom;
  }
  if (defaults.contains(kFullRebuildPendingKey)) defaults.remove(kFullRebuildPendingKey);
  if (roomPoll_) roomPoll_->cancel();
  RebuildOutcome outcome = RebuildOutcome::failed;
  if (rebuildSearchIndexLocked(language) && rebuildContentIndexLocked(/*roomChecked=*/true)) {
    // A fill of more than one batch goes on in jobs of its own; its end is awaited by the caller.
    outcome = RebuildOutcome::rebuilt;
  }
  // What waited for room has run now.
  for (auto& waiter : std::exchange(roomRebuildWaiters_, {})) waiter(outcome);
  return outcome;
}

void SearchIndexStore::waitForRoomLocked() {
  if (roomPollStopped_) return;
  if (!roomPoll_) roomPoll_ = database_.clock().makeTimer(database_.dbQueue().executor());
  roomPoll_->expiresAfter(kRoomPollInterval);
  roomPoll_->asyncWait([this](std::error_code error) {
    if (error || roomPollStopped_) return;
    const std::optional<std::string> language = database_.defaults().string(kFullRebuildPendingKey);
    if (!language) return;
    const std::optional<std::int64_t> needed =
        database_.defaults().optionalInteger(kSearchIndexRebuildRoomKey);
    const std::optional<std::uintmax_t> available = database_.storageHealth().freeBytes();
    // Only the free space is looked at until it reaches what was found needed.
    if (needed && available && *available < static_cast<std::uintmax_t>(*needed)) {
      waitForRoomLocked();
      return;
    }
    Log("Search index rebuild finds room on the library's disk; rebuilding (language=" + *language + ")",
        LogCategory::search);
    rebuildAllIndexesLocked(*language);
  });
}

void SearchIndexStore::stopWaitingForRoom() {
  roomPollStopped_ = true;
  roomPoll_.reset();
  fillResumeObservation_.reset();
  for (auto& waiter : std::exchange(roomRebuildWaiters_, {})) waiter(std::nullopt);
}

asio::awaitable<std::optional<SearchIndexStore::RebuildOutcome>>
SearchIndexStore::awaitRebuildWaitingForRoom() {
  const std::optional<RebuildOutcome> outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<RebuildOutcome>)>(
          [this](auto handler) {
            database_.dbQueue().post(
                [this, resume = platform::resumptionOf<std::optional<RebuildOutcome>>(std::move(handler))] {
                  if (roomPollStopped_ || !database_.defaults().contains(kFullRebuildPendingKey)) {
                    resume(std::nullopt);
                    return;
                  }
                  roomRebuildWaiters_.push_back(resume);
                });
          },
          asio::use_awaitable);
  if (outcome != RebuildOutcome::rebuilt) co_return outcome;
  co_await awaitContentIndexFill();
  auto read = database_.performWrite([this] { return lastContentFillCompleted_; });
  const bool filled = co_await std::move(read);
  co_return filled ? RebuildOutcome::rebuilt : RebuildOutcome::failed;
}

}  // namespace quorvel
