// The pipeline's test world with items to choose from: the current Set "work" (online mode, German
// output), a folder source of that Set and the built-in documentation as an internal source, both
// in the database and registered with the lifecycle registry, and writers for items in any state
// with their chunks, summaries, model titles, tags and retry columns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/Statement.h"
#include "database/processing/ProcessingTestSupport.h"
#include "database/sources/SourceLifecycle.h"
#include "pipeline/PipelineTestSupport.h"

namespace quorvel::testing_support {

// One row of items; what is not given is an ordinary note of the folder source.
struct PipelineItemSeed {
  std::int64_t id = 0;
  std::int64_t source = 1;
  PipelineProcessingState state = PipelineProcessingState::pending;
  std::string content = "Some text";
  std::string displayName = "note.md";
  nlohmann::json metadata = nlohmann::json::object();
  // Seconds since 1970.
  double modifiedAt = 1'700'000'000;
  std::int64_t embeddingRetryCount = 0;
  // Next-attempt times in seconds since 1970.
  std::optional<double> embeddingNotBefore;
  std::optional<double> summaryNotBefore;
  std::optional<double> titleNotBefore;
  std::optional<double> tagsNotBefore;
  std::optional<std::string> titleModel;
  std::optional<double> tagsLLMTimestamp;
};

// A note of the folder source in the state, at "<folder>/note-<id>.md", modified at the second.
inline PipelineItemSeed folderNote(std::int64_t id,
                                   PipelineProcessingState state = PipelineProcessingState::pending,
                                   const std::string& folder = "/Notes", double modifiedAt = 1'700'000'000) {
  PipelineItemSeed seed;
  seed.id = id;
  seed.state = state;
  seed.metadata = nlohmann::json{{"filepath", folder + "/note-" + std::to_string(id) + ".md"}};
  seed.modifiedAt = modifiedAt;
  return seed;
}

class PipelineItemsWorld : public PipelineWorld {
 public:
  static constexpr std::int64_t kFolderSource = 1;
  static constexpr std::int64_t kHelpSource = 2;
  static constexpr const char* kSetId = "work";

  PipelineItemsWorld() {
    setAIMode(AIOperationalMode::online);
    LanguageSettings::set(AILanguage::de, kSetId, defaults);
    exec(
        "INSERT INTO sets (id, name, created_at) VALUES ('work', 'Work', 10);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:notes', 'work', 'Notes', 1, 0),"
        "(2, 'helpdocs', 'helpdocs://docs', NULL, 'Docs', 1, 1);");
    folderToken =
        registry
            .registerIdentity(SourceIdentity(kFolderSource, "folder:notes",
                                             SourceLifecycleOwnership::set(kSetId), "folder", true, false))
            ->pipeline;
    helpToken = registry
                    .registerIdentity(SourceIdentity(kHelpSource, "helpdocs://docs",
                                                     SourceLifecycleOwnership::globalInternal(), "helpdocs",
                                                     true, true))
                    ->pipeline;
  }

  // Runs the statements on the write queue; a failure throws out of the test.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  void addItem(const PipelineItemSeed& seed) { addItems({seed}); }
  // All in one transaction.
  void addItems(const std::vector<PipelineItemSeed>& seeds) {
    db.onWriteQueue([&] {
      SourcesDatabase& d = db.db();
      d.withTransaction(TransactionMode::immediate, "test.addItems", [&] {
        for (const PipelineItemSeed& seed : seeds) insertItem(d, seed);
      });
    });
  }
  void addChunk(std::int64_t item) { exec(chunkRowSql(item)); }
  void addSummary(std::int64_t item, const std::string& lang, const std::string& text) {
    exec(summaryRowSql(item, lang, text));
  }
  // source is "llm" for the model's tags, "explicit" for the user's.
  void addTag(std::int64_t item, const std::string& name, const std::string& source) {
    exec(tagLinkSql(item, name, source));
  }
  // The wall clock in seconds since 1970, the unit retry times are stored in.
  double nowSeconds() const { return secondsSince1970(clock.wallNow()); }

  SourceRunToken folderToken;
  SourceRunToken helpToken;

 private:
  static void insertItem(SourcesDatabase& d, const PipelineItemSeed& seed) {
    d.executeUpdateThrowing(
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, created_at, modified_at, "
        "word_count, metadata_json, processing_state, processing_state_updated_at, embedding_retry_count, "
        "embedding_retry_not_before, summary_retry_not_before, title_retry_not_before, "
        "tags_retry_not_before, "
        "title_model, tags_llm_ts) VALUES (?, ?, ?, ?, 'Title', ?, 100, ?, 2, ?, ?, 100, ?, ?, ?, ?, ?, ?, "
        "?)",
        "test.addItem", [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, seed.id);
          sqlite3_bind_int64(s, 2, seed.source);
          d.bindText("item-" + std::to_string(seed.id), s, 3);
          d.bindText(seed.displayName, s, 4);
          d.bindText(seed.content, s, 5);
          sqlite3_bind_double(s, 6, seed.modifiedAt);
          d.bindText(seed.metadata.dump(), s, 7);
          sqlite3_bind_int(s, 8, rawValue(seed.state));
          sqlite3_bind_int64(s, 9, seed.embeddingRetryCount);
          bindSeconds(s, 10, seed.embeddingNotBefore);
          bindSeconds(s, 11, seed.summaryNotBefore);
          bindSeconds(s, 12, seed.titleNotBefore);
          bindSeconds(s, 13, seed.tagsNotBefore);
          if (seed.titleModel) d.bindText(*seed.titleModel, s, 14);
          bindSeconds(s, 15, seed.tagsLLMTimestamp);
        });
  }
  static void bindSeconds(sqlite3_stmt* s, int index, const std::optional<double>& seconds) {
    if (seconds) sqlite3_bind_double(s, index, *seconds);
  }
};

}  // namespace quorvel::testing_support
