// Timeline items for the web server's benchmarks, written straight into the tables of a bench
// database (the roads that store them are measured elsewhere): three-word titles and summaries
// drawn from a fixed list of words with a fixed seed, one item a step of time apart from 1.7e9
// seconds, spread over the sources in turn, each with its full-text row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "BenchDirectRows.h"
#include "database/Statement.h"

namespace quorvel::bench {

// Items 1 to count. With markATenth, about a tenth of the summaries end in " quarterly", a word
// no title holds.
inline void writeWordItems(BenchDatabase& bench, const std::vector<std::int64_t>& sourceIds, int count,
                           double secondsApart, bool markATenth) {
  const std::vector<std::string> words = {"file",   "system",  "network", "notes",  "meeting", "draft",
                                          "review", "project", "update",  "garden", "letters", "archive"};
  writeInOneTransaction(bench, [&](sqlite3* handle) {
    Statement item(handle,
                   "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                   "word_count, stable_uuid) VALUES (?, ?, ?, ?, ?, '', ?, 30, ?)");
    Statement row(
        handle,
        "INSERT INTO search_index(rowid, item_id, title, ai_title, tags, summary) VALUES (?, ?, ?, '', "
        "'', ?)");
    if (!item.ok() || !row.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int n = 1; n <= count; ++n) {
      const std::string title = words[pick(random)] + " " + words[pick(random)] + " " + words[pick(random)];
      std::string summary = words[pick(random)] + " " + words[pick(random)] + " " + words[pick(random)];
      if (markATenth && percent(random) < 10) summary += " quarterly";
      const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + n);
      sqlite3_reset(item);
      sqlite3_bind_int64(item, 1, n);
      sqlite3_bind_int64(item, 2, sourceIds[static_cast<std::size_t>(n) % sourceIds.size()]);
      sqlite3_bind_text(item, 3, ("bench:" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(item, 4, ("note" + std::to_string(n) + ".md").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(item, 5, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(item, 6, 1.7e9 + secondsApart * n);
      sqlite3_bind_text(item, 7, uuid.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      sqlite3_reset(row);
      sqlite3_bind_int64(row, 1, n);
      sqlite3_bind_int64(row, 2, n);
      sqlite3_bind_text(row, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(row, 4, summary.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(row) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
    }
  });
}

}  // namespace quorvel::bench
