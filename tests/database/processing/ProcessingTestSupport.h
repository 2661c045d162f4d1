// A fixture base for the processing-store queries: a database with a ManualClock and the rows that
// hang off an item, written the way the pipeline's own stages write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "database/DatabaseTestSupport.h"

namespace quorvel::testing_support {

// Sources 1 (Set A), 2 (Set B), 3 (Set A, inactive), 4 (built-in help, active, internal, no Set)
// and 5 (internal, inactive): what each processing query must tell apart.
inline constexpr std::string_view kProcessingSourcesSql =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'a', 1, 0),"
    "(2, 'folder', 'folder:b', 'B', 'b', 1, 0),"
    "(3, 'folder', 'folder:off', 'A', 'off', 0, 0),"
    "(4, 'helpdocs', 'helpdocs://docs', NULL, 'Docs', 1, 1),"
    "(5, 'helpdocs', 'helpdocs://off', NULL, 'Docs off', 0, 1);";

// The statements that write the rows hanging off an item: one chunk, the short summary in a
// language, a tag linked with its source ("llm" or "explicit").
inline std::string chunkRowSql(std::int64_t item) {
  return "INSERT INTO chunks (item_id, chunk_index, content) VALUES (" + std::to_string(item) + ", 0, 'c')";
}
inline std::string summaryRowSql(std::int64_t item, const std::string& lang, const std::string& text) {
  return "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" + std::to_string(item) +
         ", '" + lang + "', 'h', '" + text + "')";
}
inline std::string tagLinkSql(std::int64_t item, const std::string& name, const std::string& source) {
  return "INSERT OR IGNORE INTO tags (name) VALUES ('" + name +
         "');"
         "INSERT INTO item_tags (item_id, tag_id, source) SELECT " +
         std::to_string(item) + ", id, '" + source + "' FROM tags WHERE name = '" + name + "'";
}

// An item's summary rows, "lang|inputs hash|summary|confidence|updated at" by language and joined
// by ";", and its tag links, "name:source:confidence" by name and joined by ","; "none" for none.
inline std::string itemSummaryRows(const std::filesystem::path& file, std::int64_t item) {
  return queryText(
      file,
      "SELECT COALESCE(group_concat(entry, ';'), 'none') FROM (SELECT lang || '|' || inputs_hash || '|' "
      "|| summary || '|' || quote(confidence) || '|' || updated_at AS entry FROM item_summaries WHERE "
      "item_id = " +
          std::to_string(item) + " ORDER BY lang)");
}
inline std::string itemTagLinks(const std::filesystem::path& file, std::int64_t item) {
  return queryText(
      file,
      "SELECT COALESCE(group_concat(entry, ','), 'none') FROM (SELECT t.name || ':' || it.source || ':' "
      "|| quote(it.confidence) AS entry FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE "
      "it.item_id = " +
          std::to_string(item) + " ORDER BY t.name)");
}

class ProcessingRowsDatabase : protected ClockedDatabase {
 protected:
  void addChunk(std::int64_t item) { exec(chunkRowSql(item)); }
  void addSummary(std::int64_t item, const std::string& lang, const std::string& text) {
    exec(summaryRowSql(item, lang, text));
  }
  void addTag(std::int64_t item, const std::string& name, const std::string& source) {
    exec(tagLinkSql(item, name, source));
  }
  // No Set at all, and no current Set: the queries then cover every source.
  void noCurrentSet() {
    exec("DELETE FROM sets");
    db.defaults().remove("dataSets.currentSetId");
  }
};

}  // namespace quorvel::testing_support
