// The ingestion upsert every intake path stores through, on a real database file with tokens of a
// real lifecycle registry: new, changed, unchanged and revived rows, the stale refusals and what
// they leave behind, the rollback of a failing reset, the read-side snapshot and the content hash.
#include "sources/indexing/IngestionUpsert.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Outcome = SourceMutationResult<IngestionUpsertOutcome>;

constexpr const char* kReason = "Watcher: file content changed";

std::string capturedOutput(const std::function<void()>& body) {
  testing_support::ScopedLogLevel level(LogLevel::full);
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

class IngestionUpsertItem : public testing_support::WatcherBatchFixture {
 protected:
  Item item(const std::string& stableId, const std::string& content, const std::string& title = "Title") {
    Item built;
    built.sourceId = folder.identity.sourceId;
    built.itemId = stableId;
    built.displayName = "/f/" + stableId;
    built.title = title;
    built.content = content;
    built.metadata = nlohmann::json{{"filepath", "/f/" + stableId}};
    return built;
  }
  Outcome upsert(const Item& stored, const SourceRunToken& token) {
    return db.onWriteQueue([&] {
      return upsertIngestionItem(db.db(), stored, computeStoredContentHash(stored.content), std::nullopt,
                                 kReason, token, registry);
    });
  }
  Outcome upsert(const Item& stored) { return upsert(stored, folder.token); }

  // A stored item in state 8 with the derived rows a finished pipeline leaves, and retry counters.
  std::int64_t storeProcessedItem(const std::string& stableId, const std::string& content) {
    const Outcome created = upsert(item(stableId, content));
    EXPECT_TRUE(created.isApplied());
    const std::string id = std::to_string(created.value().itemId);
    exec(
        "UPDATE items SET processing_state = 8, embedding_retry_count = 2, tags_retry_count = 1, "
        "tags_retry_not_before = 5 WHERE id = " +
        id);
    exec("INSERT INTO chunks (item_id, chunk_index, content) VALUES (" + id + ", 0, 'c')");
    exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" + id +
         ", 'en', 'h', 's')");
    return created.value().itemId;
  }
  std::string row(std::int64_t id, const std::string& columns) {
    return query("SELECT " + columns + " FROM items WHERE id = " + std::to_string(id));
  }
};

TEST(StoredContentHashValues, EmptyTextDataImagesAndTrailingLineBreaks) {
  EXPECT_EQ(computeStoredContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string imageText = "92a4139bc2dc4c206daf4bea043a560f5ec2f5aca5176a74703579c2f06dc53c";
  EXPECT_EQ(computeStoredContentHash("A ![x](data:image/png;base64,AAA) B"), imageText);
  EXPECT_EQ(computeStoredContentHash("A ![x](data:image/png;base64,BBB) B"), imageText);
  EXPECT_EQ(computeStoredContentHash("A [image] B"), imageText);
  EXPECT_NE(computeStoredContentHash("abc"), computeStoredContentHash("abc\n"));
  EXPECT_NE(computeStoredContentHash("abc\n"), computeStoredContentHash("abc\r\n"));
}

TEST_F(IngestionUpsertItem, NewItemIsInsertedAtPendingWithoutATransition) {
  const Outcome created = upsert(item("s1", "one"));

  ASSERT_TRUE(created.isApplied());
  EXPECT_TRUE(created.value().requiresPipelineProcessing);
  EXPECT_GT(created.value().itemId, 0);
  EXPECT_EQ(row(created.value().itemId, "processing_state || '|' || content_hash"),
            "0|" + computeStoredContentHash("one"));
  EXPECT_EQ(query("SELECT count(*) FROM pipeline_transitions"), "0");
}

TEST_F(IngestionUpsertItem, UnchangedContentRewritesTheRowButKeepsItsProcessing) {
  const std::int64_t id = storeProcessedItem("s1", "one");
  exec("UPDATE items SET last_indexed = NULL");

  Item renamed = item("s1", "one", "New title");
  renamed.metadata = nlohmann::json{{"filepath", "/f/s1"}, {"extra", 1}};
  const Outcome again = upsert(renamed);

  EXPECT_EQ(again.value(), (IngestionUpsertOutcome{id, false}));
  EXPECT_EQ(row(id, "title || '|' || processing_state || '|' || embedding_retry_count"), "New title|8|2");
  EXPECT_NE(row(id, "quote(last_indexed)"), "NULL");
  EXPECT_NE(row(id, "metadata_json").find("extra"), std::string::npos);
  EXPECT_EQ(query("SELECT count(*) FROM chunks"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM pipeline_transitions"), "0");
}

TEST_F(IngestionUpsertItem, ChangedContentResetsTheItemToPendingWithTheCallersReason) {
  const std::int64_t id = storeProcessedItem("s1", "one");

  const Outcome changed = upsert(item("s1", "one\n"));

  EXPECT_EQ(changed.value(), (IngestionUpsertOutcome{id, true}));
  EXPECT_EQ(row(id, "processing_state || '|' || content"), "0|one\n");
  EXPECT_EQ(query("SELECT from_state || '|' || to_state || '|' || actor || '|' || reason "
                  "FROM pipeline_transitions WHERE item_id = " +
                  std::to_string(id)),
            std::string("8|0|") + std::string(rawValue(PipelineTransitionActor::sourcesCoordinator)) + "|" +
                kReason);
  EXPECT_EQ(query("SELECT count(*) FROM pipeline_transitions"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM chunks"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM item_summaries"), "0");
  EXPECT_EQ(
      row(id, "embedding_retry_count || '|' || tags_retry_count || '|' || quote(tags_retry_not_before)"),
      "0|0|NULL");
}

TEST_F(IngestionUpsertItem, RowsWithoutAComparableHashCountAsChanged) {
  struct Case {
    std::string name;
    std::string setUp;
  };
  const std::vector<Case> cases = {
      {"marked deleted with the same hash", "UPDATE items SET deleted = 1, deleted_at = 1"},
      {"no stored hash", "UPDATE items SET content_hash = NULL"},
  };
  for (const Case& testCase : cases) {
    exec("DELETE FROM items");
    const std::int64_t id = storeProcessedItem("s1", "same");
    exec(testCase.setUp);

    const Outcome again = upsert(item("s1", "same"));

    EXPECT_EQ(again.value(), (IngestionUpsertOutcome{id, true})) << testCase.name;
    EXPECT_EQ(
        row(id, "deleted || '|' || quote(deleted_at) || '|' || processing_state || '|' || content_hash"),
        "0|NULL|0|" + computeStoredContentHash("same"))
        << testCase.name;
  }
}

TEST_F(IngestionUpsertItem, AnInvalidatedTokenWritesNothingAndNotesTheRejection) {
  const std::int64_t id = storeProcessedItem("s1", "one");
  ASSERT_TRUE(registry.invalidateSource(folder.identity.sourceId, folder.identity.sourceNamespace, "S1",
                                        {SourceRunDomain::ingestion}, "test"));

  std::optional<Outcome> outcome;
  const std::string output = capturedOutput([&] { outcome.emplace(upsert(item("s1", "two", "Other"))); });

  EXPECT_TRUE(outcome->isStale());
  EXPECT_TRUE(upsert(item("s2", "new")).isStale());
  EXPECT_EQ(row(id, "content || '|' || title || '|' || processing_state"), "one|Title|8");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");
  EXPECT_NE(output.find("stale mutation rejected sourceId=" + std::to_string(folder.identity.sourceId)),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("operation=ingestion.upsert "), std::string::npos) << output;
}

TEST_F(IngestionUpsertItem, AnInactiveSourceRowWritesNothing) {
  const std::int64_t id = storeProcessedItem("s1", "one");
  exec("UPDATE sources SET is_active = 0 WHERE id = " + std::to_string(folder.identity.sourceId));

  std::optional<Outcome> outcome;
  const std::string output = capturedOutput([&] { outcome.emplace(upsert(item("s1", "two"))); });

  EXPECT_TRUE(outcome->isStale());
  EXPECT_EQ(row(id, "content || '|' || processing_state"), "one|8");
  EXPECT_NE(output.find("operation=ingestion.upsert "), std::string::npos) << output;
}

// The token vouches only for its own source's row; an item of another source is not written
// under it, even while both sources are active.
TEST_F(IngestionUpsertItem, AnItemOfAnotherSourceThanTheTokensIsRefused) {
  Item foreign = item("s1", "one");
  foreign.sourceId = obsidian.identity.sourceId;

  std::optional<Outcome> outcome;
  const std::string output = capturedOutput([&] { outcome.emplace(upsert(foreign, folder.token)); });

  EXPECT_TRUE(outcome->isStale());
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
  EXPECT_NE(output.find("stale mutation rejected sourceId=" + std::to_string(folder.identity.sourceId)),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("operation=ingestion.upsert "), std::string::npos) << output;
  // With its own token the same item is stored.
  EXPECT_TRUE(upsert(foreign, obsidian.token).isApplied());
}

TEST_F(IngestionUpsertItem, AFailingResetRollsTheWholeUpsertBack) {
  const std::int64_t id = storeProcessedItem("s1", "one");
  exec(
      "CREATE TEMP TRIGGER refuse_reset BEFORE INSERT ON pipeline_transitions BEGIN "
      "SELECT RAISE(ABORT, 'reset refused'); END");

  EXPECT_THROW(upsert(item("s1", "two", "Changed")), DBWriteError);

  EXPECT_EQ(row(id, "content || '|' || title || '|' || processing_state"), "one|Title|8");
  EXPECT_EQ(query("SELECT count(*) FROM chunks"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");

  // A new item needs no reset, so the same trigger does not stop it.
  exec("DELETE FROM items");
  EXPECT_TRUE(upsert(item("s2", "new")).isApplied());
}

TEST_F(IngestionUpsertItem, SnapshotIsWhatTheRowHoldsAndAbsentWithoutOne) {
  const auto snapshot = [&](const std::string& stableId) {
    return db.onReadQueue(
        [&] { return captureIngestionPipelineSnapshot(db.db(), folder.identity.sourceId, stableId); });
  };
  EXPECT_EQ(snapshot("s1"), std::nullopt);

  const std::int64_t id = upsert(item("s1", "one")).value().itemId;
  EXPECT_EQ(snapshot("s1"), (IngestionPipelineSnapshot{id, computeStoredContentHash("one"), false}));
  exec("UPDATE items SET deleted = 1, content_hash = NULL");
  EXPECT_EQ(snapshot("s1"), (IngestionPipelineSnapshot{id, std::nullopt, true}));
  EXPECT_EQ(snapshot("other"), std::nullopt);

  // A read that fails gives no snapshot either.
  exec("ALTER TABLE items RENAME TO items_moved");
  EXPECT_EQ(snapshot("s1"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
