// The rows the Browser Clips test worlds store, in the world's own database: Sets, Browser Clips
// and other sources, a clip's AI title, summaries and tags, and items marked deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/DatabaseTestSupport.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceRecords.h"
#include "platform/WholeFile.h"

namespace quorvel::testing_support {

class BrowserClipsRows {
 public:
  virtual ~BrowserClipsRows() = default;

  static std::string clipsNamespace(const std::string& setId) { return "browser-clips:" + setId; }

  void addSet(const std::string& setId, const std::string& name) {
    rowsDatabase().onWriteQueue([&] { rowsDatabase()->sources().upsertDataSet(setId, name); });
  }
  // A source as its kind registers it ("Browser Clips" for "chrome"); its row id.
  std::int64_t addSourceRow(const std::string& type, const std::string& sourceNamespace,
                            const std::string& setId, bool active = true) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = type == "chrome" ? "Browser Clips" : sourceNamespace;
    request.isActive = active;
    TestDatabase& db = rowsDatabase();
    const SourceRegistrationResult registered =
        db.onWriteQueue([&] { return db->sources().registerSource(request); });
    EXPECT_TRUE(registered.isCreated()) << sourceNamespace;
    return registered.createdIdentity()->sourceId;
  }
  // The Set's Browser Clips source, "chrome" as the intake registers it; its row id.
  std::int64_t addClipsSource(const std::string& setId, bool active = true) {
    return addSourceRow("chrome", clipsNamespace(setId), setId, active);
  }

  void deleteItem(std::int64_t id) {
    TestDatabase& db = rowsDatabase();
    db.onWriteQueue([&] {
      db->executeSQLThrowing("UPDATE items SET deleted = 1 WHERE id = " + std::to_string(id), "test.delete");
    });
  }

  static std::string fileText(const std::filesystem::path& path) { return platform::readWholeFile(path); }

 protected:
  virtual TestDatabase& rowsDatabase() = 0;

  // The stored item's AI title (when not empty), summaries (language, text) and tags. On the write
  // queue.
  void addClipKnowledgeLocked(std::int64_t id, DbDate at, const std::string& aiTitle,
                              const std::vector<std::pair<std::string, std::string>>& summaries,
                              const std::vector<KnowledgeStore::TagEntry>& tags) {
    TestDatabase& db = rowsDatabase();
    if (!aiTitle.empty()) db->knowledge().setModelTitleThrowing(id, aiTitle, at, "test.ai");
    for (const auto& [lang, text] : summaries) db->knowledge().upsertItemSummary(id, lang, "hash", text, 0.9);
    if (!tags.empty()) db->knowledge().setNoteTagsWithSourceThrowing(id, tags, at, "test.tags");
  }
};

}  // namespace quorvel::testing_support
