// The room a rebuild of the search and fuzzy indexes needs on the library's disk, and the check a
// rebuild makes before its first row: every page of the new rows waits in the write-ahead log until
// the rebuild commits in one piece, so a disk with less room would fill up, fail the rebuild and
// leave its marker for a start that fails the same way.
#include "database/search_index/SearchIndexStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/LogManager.h"
#include "database/EngineInternals.h"
#include "database/LibraryStorageHealth.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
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
// For what the measure misses (the log's own headers, the pages the drops free): the rebuild is
// tried only with that much more room than it is expected to take.
constexpr double kRoomMargin = 1.15;
constexpr std::uintmax_t kRoomSlack = 8 * 1024 * 1024;

std::uintmax_t megabytes(std::uintmax_t bytes) { return (bytes + 512 * 1024) / (1024 * 1024); }

}  // namespace

std::uintmax_t SearchIndexStore::searchIndexRebuildRoomLocked(std::string_view language) {
  sqlite3* db = database_.internals().writeConnection("searchIndexRebuildRoomLocked(language:)");
  if (db == nullptr) return 0;
  // The tables replaced hold about as many pages as their replacements will, for the same items.
  std::uintmax_t tablePages = 0;
  {
    Statement pages(db, "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name = ? AND aggregate = 1");
    if (pages.ok()) {
      for (const std::string_view table : kRebuiltTables) {
        sqlite3_reset(pages);
        database_.bindText(table, pages, 1);
        if (pages.step() == SQLITE_ROW)
          tablePages += static_cast<std::uintmax_t>(sqlite3_column_int64(pages, 0));
      }
    }
  }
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
  const std::uintmax_t expected = std::max(tablePages, textPages);
  return static_cast<std::uintmax_t>(static_cast<double>(expected) * kRoomMargin) + kRoomSlack;
}

bool SearchIndexStore::hasRoomForSearchIndexRebuildLocked(sqlite3* db, std::string_view language) {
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
    needed = searchIndexRebuildRoomLocked(language);
    if (*available >= needed) {
      if (known) defaults.remove(kSearchIndexRebuildRoomKey);
      return true;
    }
    defaults.setInteger(kSearchIndexRebuildRoomKey, static_cast<std::int64_t>(needed));
  }
  // Told (and logged) once a run: the user is asked to make room, and the rebuild starts by itself
  // at a readiness check that finds it.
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

}  // namespace quorvel
