// The Markdown export's test world: a real database file whose queues share one manual executor
// with the main queue and the export workers, a library of "chrome", "folder", "mail" and
// "feedbin" items added through the item store, real destination folders, and a date-string
// cache in a time zone of the test's own (Los Angeles), so day keys never follow the machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "database/sources/SetTestSupport.h"
#include "platform/WholeFile.h"
#include "sources/export/MarkdownExportService.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// Source row ids of the world's library, all in one Set but the other Set's folder.
inline constexpr std::int64_t kClipsSource = 1;
inline constexpr std::int64_t kFolderSource = 2;
inline constexpr std::int64_t kMailSource = 3;
inline constexpr std::int64_t kFeedbinSource = 4;
inline constexpr std::int64_t kOtherSetFolderSource = 5;

// 2025-03-14 20:00 in Los Angeles, already 2025-03-15 in UTC.
inline DbDate lateOnMarch14() {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 15} + std::chrono::hours(3);
}

// The one cache of the tests, built once with its construction lines kept out of the log.
inline const DateStringCache& losAngelesDates() {
  static const DateStringCache* cache = [] {
    ::testing::internal::CaptureStdout();
    auto* made = new DateStringCache("America/Los_Angeles", "en_US");
    ::testing::internal::GetCapturedStdout();
    return made;
  }();
  return *cache;
}

struct ExportItem {
  std::int64_t sourceId = kFolderSource;
  std::string stableId;
  std::string displayName = "note.md";
  std::string title;
  std::string content = "Body";
  std::optional<nlohmann::json> metadata;
  DbDate modifiedAt = lateOnMarch14();
  // Stored through the knowledge store when not empty.
  std::string aiTitle;
};

class MarkdownExportWorld : public ::testing::Test, protected ManualSetQueues {
 protected:
  MarkdownExportWorld()
      : db(databaseOptions()), exporter(db.db(), main, manual.executor(), losAngelesDates()) {
    exec(
        "INSERT INTO sources(id, type, namespace, set_id, display_name, is_active) VALUES"
        "  (1, 'chrome', 'clips', 'set-a', 'Browser Clips', 1),"
        "  (2, 'folder', '/notes', 'set-a', 'Notes', 1),"
        "  (3, 'mail', 'mail-account', 'set-a', 'Mail', 1),"
        "  (4, 'feedbin', 'feedbin-account', 'set-a', 'Feedbin', 1),"
        "  (5, 'folder', '/other', 'set-b', 'Other', 1);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // Stores the item as an index session would and returns its row id.
  std::int64_t addItem(const ExportItem& wanted) {
    Item item;
    item.sourceId = wanted.sourceId;
    item.itemId = wanted.stableId.empty() ? "item-" + std::to_string(++itemsAdded_) : wanted.stableId;
    item.displayName = wanted.displayName;
    item.title = wanted.title;
    item.content = wanted.content;
    item.createdAt = wanted.modifiedAt;
    item.modifiedAt = wanted.modifiedAt;
    item.metadata = wanted.metadata;
    const std::int64_t id =
        db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.addItem"); });
    if (!wanted.aiTitle.empty()) {
      db.onWriteQueue([&] {
        db->knowledge().setModelTitleThrowing(id, wanted.aiTitle, wanted.modifiedAt, "test.aiTitle");
      });
    }
    return id;
  }

  std::int64_t addNote(std::string title, std::string content = "Body") {
    ExportItem wanted;
    wanted.title = std::move(title);
    wanted.content = std::move(content);
    return addItem(wanted);
  }

  void deleteItem(std::int64_t id) { exec("UPDATE items SET deleted = 1 WHERE id = " + std::to_string(id)); }
  // Neither a stored UUID nor a stable id to derive one from.
  void dropIdentity(std::int64_t id) {
    exec("UPDATE items SET stable_uuid = NULL, item_id = ' ' WHERE id = " + std::to_string(id));
  }

  MarkdownExportResult exportInto(
      const std::vector<std::int64_t>& ids, const std::filesystem::path& folder,
      MarkdownExportFilenameContext context = MarkdownExportFilenameContext::dateAndTitle()) {
    return run(exporter.exportItemsAsMarkdown(ids, folder, std::move(context), recordProgress()));
  }
  MarkdownExportService::ProgressHandler recordProgress() {
    return [this](const MarkdownExportProgress& report) {
      EXPECT_TRUE(main.isCurrent());
      reports.push_back(report);
    };
  }

  std::string fileText(const std::filesystem::path& path) { return platform::readWholeFile(path); }

  TestDatabase db;
  MarkdownExportService exporter;
  TempDir destination;
  std::vector<MarkdownExportProgress> reports;

 private:
  int itemsAdded_ = 0;
};

}  // namespace quorvel::testing_support
