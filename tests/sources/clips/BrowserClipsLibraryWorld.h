// The Browser Clips export's and safety backfill's world: a real database file (the safety folders
// lie beside it) with Sets, Browser Clips sources and clips stored as the clip intake stores them,
// their AI titles, summaries and tags in the knowledge store, real folders to write into, and the
// settings file of the database. The coordinator's workers run on the test thread's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/BrowserClipsSafety.h"
#include "core/net/CanonicalURL.h"
#include "core/time/DateStringCache.h"
#include "database/Item.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "support/BrowserClipsRows.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// One clip as stored. Without metadata the intake's keys are written from the address and title.
struct StoredClip {
  std::string url = "https://example.com/a";
  std::string title;
  std::string content = "Body";
  DbDate modifiedAt = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12);
  std::optional<nlohmann::json> metadata;
  // An item id other than the canonical stable id.
  std::optional<std::string> itemId;
  std::string aiTitle;
  // language -> summary text
  std::vector<std::pair<std::string, std::string>> summaries;
  std::vector<KnowledgeStore::TagEntry> tags;
};

// The one UTC cache of the tests, built once with its construction lines kept out of the log.
inline const DateStringCache& utcDates() {
  static const DateStringCache* cache = [] {
    ::testing::internal::CaptureStdout();
    auto* made = new DateStringCache("UTC", "en_US");
    ::testing::internal::GetCapturedStdout();
    return made;
  }();
  return *cache;
}

class BrowserClipsLibraryWorld : public CoordinatorWorld, public BrowserClipsRows {
 protected:
  BrowserClipsLibraryWorld() { utilityExecutor = manual.executor(); }

  using BrowserClipsRows::addSet;
  void addSet(const std::string& setId) { addSet(setId, "Set " + setId); }
  void makeCurrent(const std::string& setId) { db.defaults().setString("dataSets.currentSetId", setId); }

  static std::string stableIdOf(const std::string& url) { return CanonicalURL::canonicalize(url)->stableId; }

  std::int64_t addClip(std::int64_t sourceId, const StoredClip& clip) {
    const auto canonical = CanonicalURL::canonicalize(clip.url);
    Item item;
    item.sourceId = sourceId;
    item.itemId = clip.itemId.value_or(canonical->stableId);
    item.displayName = clip.title.empty() ? clip.url : clip.title;
    item.title = clip.title;
    item.content = clip.content;
    item.createdAt = clip.modifiedAt;
    item.modifiedAt = clip.modifiedAt;
    item.wordCount = 1;
    item.metadata = clip.metadata
                        ? *clip.metadata
                        : nlohmann::json{{"url", canonical->originalURL.absoluteString()},
                                         {"canonical_url", canonical->canonicalURL.absoluteString()},
                                         {"stable_id", canonical->stableId},
                                         {"title", clip.title}};
    const std::int64_t id =
        db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.clip"); });
    db.onWriteQueue(
        [&] { addClipKnowledgeLocked(id, clip.modifiedAt, clip.aiTitle, clip.summaries, clip.tags); });
    return id;
  }

  static std::filesystem::path safetyFolder(const std::string& setId) {
    return *BrowserClipsSafety::safetyFolderURL(setId, false);
  }
  TempDir destination;

  TestDatabase& rowsDatabase() override { return db; }
};

}  // namespace quorvel::testing_support
