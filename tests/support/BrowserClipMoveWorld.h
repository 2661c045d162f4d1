// The world of the Browser Clips move tests: a real database file whose queues run on the test's
// manual executor (the Sets' safety folders lie beside it), Sets with their Browser Clips sources,
// clips stored as the intake stores them with AI titles, summaries and tags, and other items.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "platform/AtomicFile.h"
#include "platform/ManualExecutor.h"
#include "support/BrowserClipsRows.h"

namespace quorvel::testing_support {

// Gives a move test one database to fill, act on and read back. A test describes a clip in a
// StoredMoveClip, and addItem turns it into an item row with its knowledge and one chunk, written
// through the database's write queue. The operation under test then goes through run, which drives
// the same executor the database's queues use. Afterwards query, sourceOf and stateOf show where
// the rows ended up.
struct StoredMoveClip {
  std::string stableId;
  std::string title = "Clip";
  std::string content = "Body";
  int processingState = 8;
  // Noon UTC on 1 May 2024; addItem uses it as both creation and modification time, and as the
  // date of the AI title and tags.
  DbDate modifiedAt = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12);
  std::string aiTitle;
  std::vector<std::pair<std::string, std::string>> summaries;  // language, text
  std::vector<KnowledgeStore::TagEntry> tags;
  bool demo = false;
  bool withStableIdKey = true;
};

class BrowserClipMoveWorld : public BrowserClipsRows {
 public:
  BrowserClipMoveWorld() : db(databaseOptions(manual)) {}

  static SourcesDatabase::Options databaseOptions(platform::ManualExecutor& executor) {
    SourcesDatabase::Options options;
    options.queueExecutor = &executor;
    return options;
  }
  std::int64_t addItem(std::int64_t sourceId, const StoredMoveClip& clip) {
    Item item;
    item.sourceId = sourceId;
    item.itemId = clip.stableId;
    item.displayName = "https://example.com/" + clip.stableId;
    item.title = clip.title;
    item.content = clip.content;
    item.createdAt = clip.modifiedAt;
    item.modifiedAt = clip.modifiedAt;
    item.wordCount = 1;
    nlohmann::json metadata = {{"url", item.displayName}, {"title", clip.title}};
    // Both optional keys are left out altogether when their flag is off, not stored as false or
    // null.
    if (clip.withStableIdKey) metadata["stable_id"] = clip.stableId;
    if (clip.demo) metadata["bundled_demo_item"] = 1;
    item.metadata = metadata;
    const std::int64_t id =
        db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.clip"); });
    // A second job, because every row written here needs the id the upsert returned.
    db.onWriteQueue([&] {
      addClipKnowledgeLocked(id, clip.modifiedAt, clip.aiTitle, clip.summaries, clip.tags);
      db->executeSQLThrowing(
          "INSERT INTO chunks(item_id, chunk_index, content) VALUES (" + std::to_string(id) + ", 0, 'chunk')",
          "test.chunk");
      // The state goes in last and by plain SQL, so the row ends at clip.processingState whatever
      // the writes before it did to that column.
      db->executeSQLThrowing("UPDATE items SET processing_state = " + std::to_string(clip.processingState) +
                                 " WHERE id = " + std::to_string(id),
                             "test.state");
    });
    return id;
  }

  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string sourceOf(std::int64_t itemId) {
    return query("SELECT source_id FROM items WHERE id = " + std::to_string(itemId));
  }
  // The state comes back as text: a clip stored with the default gives "8".
  std::string stateOf(std::int64_t itemId) {
    return query("SELECT processing_state FROM items WHERE id = " + std::to_string(itemId));
  }

  static std::filesystem::path safetyCopy(const std::string& setId, const std::string& stableId) {
    return *BrowserClipsSafety::safetyFileURL(setId, stableId, true);
  }
  static void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    platform::writeFileAtomically(path, text);
  }

  // Runs the task on the manual executor until it has ended; its error is rethrown.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // On failure the result argument is only a default-constructed T, so value stays empty and the
    // error has to be looked at first.
    asio::co_spawn(manual.executor(), std::move(task), [&](std::exception_ptr e, T result) {
      error = e;
      if (!e) value.emplace(std::move(result));
      done = true;
    });
    EXPECT_TRUE(manual.runUntil([&] { return done; }));
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Declared before db, whose options hold its address: it is constructed first and destroyed
  // last.
  platform::ManualExecutor manual;
  TestDatabase db;

 protected:
  // Sends the inherited helpers, such as addSet and addClipsSource, to this world's database.
  TestDatabase& rowsDatabase() override { return db; }
};

}  // namespace quorvel::testing_support
