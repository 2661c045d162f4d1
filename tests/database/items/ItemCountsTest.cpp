// Item totals, the per-source coverage counts, the analytics profile and the readiness of the
// built-in documentation.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "database/HelpDocsReadinessSnapshot.h"
#include "database/items/ItemReadTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ItemReadTest;

// Each test seeds a small SQLite library, calls counting queries of the item store through the
// inherited read helper and compares the numbers. The seed rows are chosen so that a wrong join or
// filter changes a result: deleted items, repeated tags, a blank title, two languages. The
// readiness tests add their own rows with addDocItem, because the seeded documentation sources
// start without items. The last two tests cover where a count may run: on the pipeline queue it
// answers, directly on the test thread it ends the process.
class ItemCounts : public ItemReadTest {
 protected:
  void SetUp() override {
    // Sources 2 to 6 differ by one property at a time. Source 2 is an active, internal helpdocs
    // source without a set; 3 is inactive, 4 is not internal, 5 belongs to set S1 and 6 has
    // another type. Changing one of these rows also shifts the totals expected by the analytics
    // test.
    exec(
        "INSERT INTO sets(id, name) VALUES ('S1', 'One'), ('S2', 'Two');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'n', 'S1', 1, 0), (2, 'helpdocs', 'help', NULL, 1, 1),"
        "  (3, 'helpdocs', 'inactive', NULL, 0, 1), (4, 'helpdocs', 'external', NULL, 1, 0),"
        "  (5, 'helpdocs', 'owned', 'S1', 1, 1), (6, 'folder', 'docs-folder', NULL, 1, 1);"
        // 23:30 UTC on 2024-01-01, then three times on 2024-01-02.
        "INSERT INTO items(id, source_id, item_id, display_name, modified_at, title_model, deleted) VALUES"
        "  (1, 1, 'a', 'a', 1704151800, 'T', 0), (2, 1, 'b', 'b', 1704155400, '  ', 0),"
        "  (3, 1, 'c', 'c', 1704155500, NULL, 1), (4, 1, 'd', 'd', 1704155600, 'T2', 0);"
        "INSERT INTO tags(id, name) VALUES (1, 'x'), (2, 'y'), (3, 'z');"
        "INSERT INTO item_tags(item_id, tag_id, source) VALUES (1, 1, 'llm'), (1, 2, 'llm'), (1, 3, 'llm'),"
        "  (2, 1, 'llm'), (4, 1, 'user');"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'h', 's'),"
        "  (1, 'de', 'h', 's'), (2, 'en', 'h', 's'), (3, 'en', 'h', 's');"
        "INSERT INTO daily_summaries(source_id, day, lang, inputs_hash, summary) VALUES"
        "  (1, '2024-01-01', 'en', 'h', 's'), (1, '2024-01-02', 'en', 'h', 's'), (1, '2024-01-02', 'de', "
        "'h', 's');"
        "INSERT INTO daypart_summaries(source_id, day, part, lang, inputs_hash, summary) VALUES"
        "  (1, '2024-01-01', 'morning', 'en', 'h', 's');");
  }

  // Documentation items of a source: state, failure kind, retry time and the embedding of one chunk
  // (a blob literal, or nothing for no chunk).
  void addDocItem(std::int64_t id, std::int64_t sourceId, int state, const std::string& failureKind,
                  const std::string& retryNotBefore, const std::string& chunkEmbedding, int deleted = 0) {
    // The string arguments go into the SQL unquoted, so the caller passes SQL text: "NULL" becomes
    // a real NULL and "1" a number. The item_id is built from the id, so id 10 gives 'doc10' and
    // rows stay distinct within a source.
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, processing_state, failure_kind,"
        " embedding_retry_not_before, deleted) VALUES (" +
        std::to_string(id) + ", " + std::to_string(sourceId) + ", 'doc" + std::to_string(id) + "', 'd', " +
        std::to_string(state) + ", " + failureKind + ", " + retryNotBefore + ", " + std::to_string(deleted) +
        ");");
    // An empty string means no chunk row at all, while "NULL" stores a chunk whose embedding is
    // NULL and "X''" one whose embedding is a zero-length blob. The readiness test needs these
    // three cases kept apart.
    if (!chunkEmbedding.empty()) {
      exec("INSERT INTO chunks(item_id, chunk_index, content, embedding) VALUES (" + std::to_string(id) +
           ", 0, 'c', " + chunkEmbedding + ");");
    }
  }
};

TEST_F(ItemCounts, TotalItemCountCountsDeletedItemsOnlyWhenAsked) {
  EXPECT_EQ(read([&] { return db->items().totalItemCount(true); }), 4);
  // Item 3 is the one seeded row with deleted = 1, so 4 drops to 3.
  EXPECT_EQ(read([&] { return db->items().totalItemCount(false); }), 3);
}

TEST_F(ItemCounts, PerSourceCountsIncludeDeletedItems) {
  EXPECT_EQ(read([&] { return db->items().countAllNotes("n"); }), 4);
  // Items 1, 2 and 3 have an English summary, and item 3 is deleted; a filter on deleted would
  // give 2.
  EXPECT_EQ(read([&] { return db->items().countNoteSummaries("n", "en"); }), 3);
  EXPECT_EQ(read([&] { return db->items().countNoteSummaries("n", "de"); }), 1);
  EXPECT_EQ(read([&] { return db->items().countDailySummariesRows("n", "en"); }), 2);
  EXPECT_EQ(read([&] { return db->items().countDailySummariesRows("n", "de"); }), 1);
  EXPECT_EQ(read([&] { return db->items().countDaypartSummariesRows("n", "en"); }), 1);
  EXPECT_EQ(read([&] { return db->items().countDaypartSummariesRows("n", "de"); }), 0);
}

TEST_F(ItemCounts, DaysAreUtcCalendarDays) {
  // 23:30 and 00:30 UTC of consecutive days are two days; the other two share the second.
  EXPECT_EQ(read([&] { return db->items().countDistinctDaysInNotes("n"); }), 2);
}

TEST_F(ItemCounts, AnItemWithAModelTitleAndModelTagsCountsOnce) {
  // Item 1 has three model tags; item 2's title is blank; item 4's only tag is the user's.
  EXPECT_EQ(read([&] { return db->items().countNotesWithTitleAndTags("n"); }), 1);
}

TEST_F(ItemCounts, ANamespaceWithoutSourceCountsZero) {
  // An unknown namespace is an ordinary zero, not an error, for the six per-namespace counts.
  EXPECT_EQ(read([&] { return db->items().countAllNotes("nope"); }), 0);
  EXPECT_EQ(read([&] { return db->items().countNotesWithTitleAndTags("nope"); }), 0);
  EXPECT_EQ(read([&] { return db->items().countNoteSummaries("nope", "en"); }), 0);
  EXPECT_EQ(read([&] { return db->items().countDistinctDaysInNotes("nope"); }), 0);
  EXPECT_EQ(read([&] { return db->items().countDailySummariesRows("nope", "en"); }), 0);
  EXPECT_EQ(read([&] { return db->items().countDaypartSummariesRows("nope", "en"); }), 0);
}

TEST_F(ItemCounts, AnalyticsProfileDescribesTheLibrary) {
  // The seed has only folder items, so one documentation item is added to give itemsByType a
  // second key.
  addDocItem(10, 2, 8, "NULL", "NULL", "");
  const auto profile = read([&] { return db->items().analyticsProfileSnapshot(); });
  // Sources are counted whether active or not: 1 and 6 are folders, 2 to 5 are helpdocs, which
  // adds up to the 6 expected below.
  EXPECT_EQ(profile.sourcesByType, (std::map<std::string, std::int64_t>{{"folder", 2}, {"helpdocs", 4}}));
  // Deleted items are left out here, unlike in the per-source counts: folder items 1, 2 and 4
  // remain, and with the added document totalItems is 4.
  EXPECT_EQ(profile.itemsByType, (std::map<std::string, std::int64_t>{{"folder", 3}, {"helpdocs", 1}}));
  EXPECT_EQ(profile.totalItems, 4);
  EXPECT_EQ(profile.setCount, 2);
  EXPECT_EQ(profile.sourceCountTotal, 6);
}

TEST_F(ItemCounts, HelpDocsReadinessSortsEveryItemIntoOneOutcome) {
  // The retry time is built from the test world's clock rather than the system clock, so that "in
  // an hour" is measured on the clock the fixture controls.
  const double now = secondsSince1970(world.clock.wallNow());
  addDocItem(10, 2, 8, "NULL", "NULL", "X'0102'");            // ready
  addDocItem(11, 2, 8, "NULL", "NULL", "X''");                // empty embedding
  addDocItem(12, 2, 0, "1", "253402300799", "");              // terminal
  // Failure kind 1 together with the far-future retry time 253402300799 is what makes an item
  // terminal. Item 13 has the same kind with a nearer time and item 18 the same time with kind 2,
  // and neither counts as terminal.
  addDocItem(13, 2, 0, "1", std::to_string(now + 3600), "");  // retry in an hour
  addDocItem(14, 2, 3, "NULL", "NULL", "");                   // still in the pipeline
  addDocItem(15, 2, 8, "NULL", "NULL", "NULL");               // chunk without embedding
  addDocItem(16, 2, 8, "NULL", "NULL", "X'01'", 1);           // deleted: not counted
  addDocItem(17, 2, 0, "1", "253402300798.5", "");            // within a second of the marker
  // The marker is matched with a tolerance: 253402300798.5 is half a second below it and still
  // counts as terminal.
  addDocItem(18, 2, 0, "2", "253402300799", "");              // no content is not terminal
  const auto snapshot = read([&] { return db->items().helpDocsReadinessSnapshot("help"); });
  // Nine items are added and the deleted one is dropped, leaving a total of 8. Item 10 is ready,
  // 12 and 17 are terminal, and 11, 13, 14, 15 and 18 make up the 5 that are incomplete but
  // retryable.
  EXPECT_EQ(snapshot, (HelpDocsReadinessSnapshot{8, 1, 2, 5}));
  EXPECT_EQ(snapshot.total, snapshot.ready + snapshot.terminalFailures + snapshot.retryableIncomplete);
}

TEST_F(ItemCounts, HelpDocsReadinessCountsOnlyTheActiveInternalGlobalDocumentationSource) {
  // Each item has the state and a non-empty embedding that made item 10 ready in the previous
  // test, so only the property of its source can keep it out of the snapshot.
  addDocItem(20, 3, 8, "NULL", "NULL", "X'01'");
  addDocItem(21, 4, 8, "NULL", "NULL", "X'01'");
  addDocItem(22, 5, 8, "NULL", "NULL", "X'01'");
  addDocItem(23, 6, 8, "NULL", "NULL", "X'01'");
  for (const char* sourceNamespace : {"inactive", "external", "owned", "docs-folder", "nope"}) {
    // A namespace that does not qualify gives the same default snapshot as one that does not
    // exist, so a caller cannot tell the two apart from this result.
    EXPECT_EQ(read([&] { return db->items().helpDocsReadinessSnapshot(sourceNamespace); }),
              HelpDocsReadinessSnapshot{})
        << sourceNamespace;
  }
}

TEST_F(ItemCounts, CountsRunOnThePipelineQueue) {
  // The same calls as in the first tests, with the same numbers; only the queue differs.
  EXPECT_EQ(readOnPipeline([&] { return db->items().countAllNotes("n"); }), 4);
  EXPECT_EQ(readOnPipeline([&] { return db->items().totalItemCount(false); }), 3);
}

TEST_F(ItemCounts, ACountOffTheReadQueuesStopsTheProgram) {
  // In the threadsafe style GoogleTest starts the test binary again for the child process instead
  // of only forking, which matters in a program with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call is made without the read helper, hence on the test thread. The expected text is a
  // regular expression, so the parentheses of the name are escaped.
  EXPECT_DEATH(db->items().countAllNotes("n"),
               "DB read off-queue access in countAllNotes\\(sourceNamespace:\\)");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
