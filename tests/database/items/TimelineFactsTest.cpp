// The timeline's bulk facts: five statements per slice of 900 distinct ids, and how each fact is
// read from items, sources, metadata, types, summaries, chunks and tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/identity/StableItemIdentity.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemReadTestSupport.h"
#include "database/items/ItemStore.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ItemReadTest;
using TagRow = TimelineBulkInfo::DetailedTag;

// Checks the facts a timeline shows for each item, read in bulk as a map from item id to
// TimelineBulkInfo. A small library with one oddity or more per item settles how each fact is
// read. The other ways to read (several slices, the listing, the asynchronous form, several
// readers) are then compared with the plain read as whole maps. This constant is the UUID derived
// from stable id "abc" in namespace "n".
constexpr const char* kAbcInN = "4386fcb0-cc0b-597b-900f-dadc5b05e487";

// Gives count consecutive ids from first on. The tests start them at 1000, far above the seeded
// ids 1 to 8, so they fill a slice without adding an entry to the result.
std::vector<std::int64_t> fillers(std::int64_t first, std::size_t count) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(first + static_cast<std::int64_t>(i));
  return ids;
}

class TimelineFacts : public ItemReadTest {
 protected:
  void SetUp() override {
    // Item 1 has each fact filled in. Items 2 and 5 hold metadata of the wrong JSON types, item 3
    // a stored UUID beside a stable id, and item 4 no metadata. Items 6 and 7 are deleted, and
    // only 6 has a tag. Item 8 is the one item of source 3, so a test can remove that source
    // without touching the others.
    exec(
        "INSERT INTO sources(id, type, namespace) VALUES (1, 'helpdocs', 'n'), (2, 'folder', 'm'), (3, "
        "'mail', 'x');"
        "INSERT INTO items(id, source_id, item_id, display_name, title_model, metadata_json, stable_uuid,"
        "  processing_state, is_starred, failure_kind, deleted) VALUES"
        "  (1, 1, 's1', 'a', 'Model', '{\"filepath\":\"/a.md\",\"url\":\"https://a.example/\","
        "\"nav_section_title\":\"Start\",\"nav_section_slug\":\"start\",\"nav_section_index\":3,"
        "\"nav_page_index\":2.7,\"nav_title\":\"Intro\",\"stable_id\":\"abc\",\"htmlExtracted\":true}',"
        "   NULL, 8, 1, NULL, 0),"
        "  (2, 2, 's2', 'b', NULL, "
        "'{\"nav_section_index\":\"3\",\"htmlExtracted\":\"true\",\"stable_id\":5}',"
        "   NULL, 3, 2, 2, 0),"
        "  (3, 2, 's3', 'c', NULL, '{\"stable_id\":\"abc\",\"nav_page_index\":-2.7}', 'stored-uuid', 0, 0, "
        "0, 0),"
        "  (4, 2, 's4', 'd', NULL, NULL, NULL, 0, 0, 1, 0),"
        "  (5, 2, 's5', 'e', NULL, '[1,2]', NULL, 0, 0, 7, 0),"
        "  (6, 1, 's6', 'f', 'Deleted model', '{\"url\":\"https://gone.example/\"}', 'gone-uuid', 8, 1, 2, "
        "1),"
        "  (7, 1, 's7', 'g', NULL, NULL, NULL, 0, 0, NULL, 1),"
        "  (8, 3, 's8', 'h', NULL, '{\"stable_id\":\"abc\"}', NULL, 0, 0, NULL, 0);"
        "INSERT INTO item_types(item_id, type, confidence) VALUES (1, 'article', 0.5);"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES"
        "  (1, 'en', 'h', 'Summary one', 0.8), (2, 'de', 'h', 'Nur deutsch', 0.4), (3, 'en', 'h', 'Three', "
        "NULL);"
        "INSERT INTO chunks(item_id, chunk_index, content) VALUES (1, 0, 'a'), (1, 1, 'b'), (1, 2, 'c');"
        "INSERT INTO tags(id, name) VALUES (1, 'alpha'), (2, 'beta');"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
        "  (1, 2, NULL, NULL), (1, 1, 'llm', 0.9), (6, 1, 'user', NULL);");
  }

  // The plain read on a read queue, in English, that the other forms are compared with.
  ItemStore::TimelineBulkInfoMap facts(const std::vector<std::int64_t>& ids, bool includeSummaryText = true) {
    return read([&] { return db->items().getTimelineBulkInfo(ids, "en", includeSummaryText); });
  }
};

TEST_F(TimelineFacts, AnEmptyListRunsNoStatement) {
  ItemStore::TimelineBulkInfoMap infos;
  const auto trace = tracedRead([&] { infos = db->items().getTimelineBulkInfo({}, "en", true); });
  EXPECT_TRUE(infos.empty());
  EXPECT_TRUE(trace.statements().empty());
}

TEST_F(TimelineFacts, FiveStatementsPerSliceOf900) {
  std::vector<std::int64_t> ids = {1};
  const auto more = fillers(1000, 899);
  ids.insert(ids.end(), more.begin(), more.end());
  ItemStore::TimelineBulkInfoMap infos;
  auto trace = tracedRead([&] { infos = db->items().getTimelineBulkInfo(ids, "en", true); });
  // Item 1 and 899 fillers make exactly one slice. The third statement binds one value besides the
  // ids.
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{900, 900, 901, 900, 900}));
  EXPECT_EQ(infos.size(), 1u);

  // The 901st id opens a second slice, which runs the same five statements again for a single id.
  ids.push_back(2);
  trace = tracedRead([&] { infos = db->items().getTimelineBulkInfo(ids, "en", true); });
  EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{900, 900, 901, 900, 900, 1, 1, 2, 1, 1}));
  EXPECT_EQ(infos.size(), 2u);
}

TEST_F(TimelineFacts, TwoSlicesGiveTheFactsOfOne) {
  const std::vector<std::int64_t> real = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto single = facts(real);
  // 901 ids: items 2-8, 893 ids without rows, then item 1 alone in the second slice.
  std::vector<std::int64_t> ids = {2, 3, 4, 5, 6, 7, 8};
  const auto more = fillers(1000, 893);
  ids.insert(ids.end(), more.begin(), more.end());
  ids.push_back(1);
  ASSERT_EQ(ids.size(), 901u);
  // Item 1 now comes from the second slice and the others from the first; the merged map must not
  // show it.
  EXPECT_EQ(facts(ids), single);
}

TEST_F(TimelineFacts, AnIdListedInTwoSlicesIsReadOnce) {
  std::vector<std::int64_t> ids = {1};
  const auto more = fillers(1000, 899);
  ids.insert(ids.end(), more.begin(), more.end());
  // The list has 901 entries but 900 distinct ids, so repeats must go before the list is cut into
  // slices. Otherwise item 1 would be read in both, and its two tags could be added twice.
  ids.push_back(1);
  ItemStore::TimelineBulkInfoMap infos;
  const auto trace = tracedRead([&] { infos = db->items().getTimelineBulkInfo(ids, "en", true); });
  EXPECT_EQ(trace.statements().size(), 5u);
  ASSERT_EQ(infos.count(1), 1u);
  EXPECT_EQ(infos[1].detailedTags.size(), 2u);
  EXPECT_EQ(infos[1].tagNames.size(), 2u);
}

TEST_F(TimelineFacts, ReadsEveryFactOfAnItem) {
  const auto infos = facts({1});
  ASSERT_EQ(infos.count(1), 1u);
  const TimelineBulkInfo& info = infos.at(1);
  EXPECT_EQ(info.modelTitle, "Model");
  // alpha comes first although the link to beta was inserted first.
  EXPECT_EQ(info.tagNames, (std::vector<std::string>{"alpha", "beta"}));
  // A NULL source or confidence stays nullopt instead of becoming empty text or 0.
  EXPECT_EQ(info.detailedTags,
            (std::vector<TagRow>{{"alpha", "llm", 0.9}, {"beta", std::nullopt, std::nullopt}}));
  EXPECT_EQ(info.itemType, "article");
  EXPECT_TRUE(info.hasSummary);
  EXPECT_EQ(info.summary, "Summary one");
  EXPECT_EQ(info.summaryConfidence, 0.8);
  EXPECT_TRUE(info.hasChunks);
  EXPECT_EQ(info.sourceNamespace, "n");
  EXPECT_EQ(info.sourceType, "helpdocs");
  EXPECT_EQ(info.filepath, "/a.md");
  EXPECT_EQ(info.url, "https://a.example/");
  EXPECT_EQ(info.helpDocsNavSectionTitle, "Start");
  EXPECT_EQ(info.helpDocsNavSectionSlug, "start");
  EXPECT_EQ(info.helpDocsNavSectionIndex, 3);
  EXPECT_EQ(info.helpDocsNavPageIndex, 2);  // 2.7 cut toward zero
  EXPECT_EQ(info.helpDocsNavTitle, "Intro");
  EXPECT_EQ(info.stableId, "abc");
  EXPECT_EQ(info.stableUUID, kAbcInN);  // derived: no stored UUID
  EXPECT_EQ(info.processingState, 8);
  // NULL means no failure; a stored 0 does not, as item 3 shows further down.
  EXPECT_EQ(info.failureKind, std::nullopt);
  EXPECT_TRUE(info.isStarred);
  EXPECT_TRUE(info.isHTMLExtracted);
}

TEST_F(TimelineFacts, ValuesOfTheWrongJsonTypeAreIgnored) {
  const auto infos = facts({2, 3, 5});
  const TimelineBulkInfo& two = infos.at(2);
  EXPECT_EQ(two.helpDocsNavSectionIndex, std::nullopt);  // "3" is text
  EXPECT_FALSE(two.isHTMLExtracted);                     // "true" is text
  // The stable_id is the number 5, not text, so it is ignored. With no UUID stored either, there
  // is nothing to derive one from.
  EXPECT_EQ(two.stableId, std::nullopt);
  EXPECT_EQ(two.stableUUID, std::nullopt);
  EXPECT_FALSE(two.hasSummary);  // German only
  EXPECT_EQ(two.processingState, 3);

  const TimelineBulkInfo& three = infos.at(3);
  // The stored UUID wins over the one that "abc" in namespace "m" would give.
  EXPECT_EQ(three.stableUUID, "stored-uuid");
  // -2.7 is cut toward zero; rounding down would give -3.
  EXPECT_EQ(three.helpDocsNavPageIndex, -2);
  EXPECT_TRUE(three.hasSummary);
  // A summary without a confidence still counts as a summary.
  EXPECT_EQ(three.summaryConfidence, std::nullopt);
  EXPECT_EQ(three.summary, "Three");

  // A metadata array leaves every metadata fact at its default.
  TimelineBulkInfo expected;
  // The facts outside the metadata are still read: the source of item 5 and its failure kind 7.
  // Comparing the whole record shows that nothing else was set.
  expected.sourceNamespace = "m";
  expected.sourceType = "folder";
  expected.failureKind = FailureKind::failed;
  EXPECT_EQ(infos.at(5), expected);
}

TEST_F(TimelineFacts, FailureKindsAndStars) {
  const auto infos = facts({1, 2, 3, 4, 5});
  EXPECT_EQ(infos.at(1).failureKind, std::nullopt);
  // 2 is the one stored number here with a meaning of its own; 0, 1 and 7 are read as failed.
  EXPECT_EQ(infos.at(2).failureKind, FailureKind::noContent);
  EXPECT_EQ(infos.at(3).failureKind, FailureKind::failed);  // 0
  EXPECT_EQ(infos.at(4).failureKind, FailureKind::failed);  // 1
  EXPECT_EQ(infos.at(5).failureKind, FailureKind::failed);  // 7
  EXPECT_TRUE(infos.at(1).isStarred);
  // Item 2 stores 2, and a nonzero value alone does not make a star.
  EXPECT_FALSE(infos.at(2).isStarred);  // 2
  EXPECT_FALSE(infos.at(3).isStarred);
}

TEST_F(TimelineFacts, ADeletedItemHasOnlyWhatTheSideTablesHold) {
  const auto infos = facts({6, 7, 99});
  // Item 7 is deleted and has no side-table rows, and 99 does not exist. Both are left out of the
  // map instead of getting an empty record.
  EXPECT_EQ(infos.count(7), 0u);
  EXPECT_EQ(infos.count(99), 0u);
  ASSERT_EQ(infos.count(6), 1u);
  // The deleted row of item 6 still holds a title, a star, a UUID and a failure kind. None of them
  // may show; the tag is all that is left.
  TimelineBulkInfo expected;
  expected.tagNames = {"alpha"};
  expected.detailedTags = {{"alpha", "user", std::nullopt}};
  EXPECT_EQ(infos.at(6), expected);
}

TEST_F(TimelineFacts, AnItemWithoutSourceRowDerivesItsUUIDWithoutNamespace) {
  // Foreign keys are switched off for the deletion, because otherwise item 8 could not be left
  // pointing at a source that is gone.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM sources WHERE id = 3; PRAGMA foreign_keys = ON;");
  const auto infos = facts({8});
  ASSERT_EQ(infos.count(8), 1u);
  EXPECT_EQ(infos.at(8).sourceNamespace, std::nullopt);
  EXPECT_EQ(infos.at(8).sourceType, std::nullopt);
  // The namespace is missing, not empty text, so the UUID differs from the one derived in "n".
  EXPECT_EQ(infos.at(8).stableUUID, StableItemIdentity::uuidString("abc", std::nullopt));
}

TEST_F(TimelineFacts, WithoutSummaryTextOnlyPresenceAndConfidence) {
  const auto infos = facts({1, 3}, false);
  EXPECT_TRUE(infos.at(1).hasSummary);
  // The text is left out on request, while hasSummary still tells that one exists.
  EXPECT_EQ(infos.at(1).summary, std::nullopt);
  EXPECT_EQ(infos.at(1).summaryConfidence, 0.8);
  EXPECT_TRUE(infos.at(3).hasSummary);
  EXPECT_EQ(infos.at(3).summaryConfidence, std::nullopt);
}

// The listing's facts are the full ones without tags, type and chunks, for visible and deleted
// items, in two statements per slice.
TEST_F(TimelineFacts, AListingReadsTheRowAndSummaryFactsAlone) {
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 99};
  for (const bool withSummaryText : {false, true}) {
    SCOPED_TRACE(withSummaryText);
    ItemStore::TimelineBulkInfoMap listing;
    const auto trace =
        tracedRead([&] { listing = db->items().getTimelineListingInfo(ids, "en", withSummaryText); });
    // Two statements for the nine ids, the second with one more value to bind.
    EXPECT_EQ(trace.placeholderCounts(), (std::vector<std::size_t>{9, 10}));
    ItemStore::TimelineBulkInfoMap expected;
    // The pair is taken by value, so the record can be stripped and moved without touching a
    // shared map.
    for (auto [id, info] : facts(ids, withSummaryText)) {
      info.tagNames.clear();
      info.detailedTags.clear();
      info.itemType.reset();
      info.hasChunks = false;
      // An item that only its side tables named has nothing left to show.
      if (info != TimelineBulkInfo{}) expected.emplace(id, std::move(info));
    }
    EXPECT_EQ(listing, expected);
  }
}

// A listing page gives the page and the listing facts of its items as the two reads give them,
// whether the page walks the date index (reading the facts from the walked rows) or sorts.
TEST_F(TimelineFacts, AListingPageGivesThePageAndItsListingFacts) {
  // The formula gives items 1 to 8 the offsets 4, 8, 1, 5, 9, 2, 6 and 10. No two dates are equal,
  // and their order differs from that of the ids, so a page sorted by id would be noticed.
  exec("UPDATE items SET modified_at = 1000 + (id * 37) % 11;");
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t limit;
    bool walks;
  };
  // Eight rows in the sources: a page ending at 5 walks, one ending at 10 sorts.
  const Case cases[] = {{"walked", 0, 5, true},
                        {"walked, later", 2, 3, true},
                        {"sorted", 0, 10, false},
                        {"past the end", 20, 5, false}};
  const std::vector<std::string> namespaces = {"n", "m", "x"};
  for (const Case& c : cases) {
    for (const bool withSummaryText : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (withSummaryText ? ", with summary text" : ""));
      std::pair<std::vector<ItemHeader>, ItemStore::TimelineBulkInfoMap> listed;
      const auto trace = tracedRead([&] {
        listed =
            db->items().listTimelineListingPageRead(namespaces, c.offset, c.limit, "en", withSummaryText);
      });
      const auto& [headers, listing] = listed;
      // A walked page reads no item row a second time by its id.
      const bool readById =
          std::any_of(trace.statements().begin(), trace.statements().end(),
                      [](const std::string& sql) { return sql.find("i.id IN (") != std::string::npos; });
      // The page past the end does not walk either, but with no headers there are no ids to look
      // up.
      EXPECT_EQ(readById, !c.walks && !headers.empty());
      std::vector<std::int64_t> ids;
      for (const ItemHeader& header : headers) ids.push_back(*header.itemId);
      // The separate page read gives the expected ids and their order.
      const std::vector<ItemHeader> page =
          read([&] { return db->items().listItemHeadersPageRead(namespaces, c.offset, c.limit); });
      std::vector<std::int64_t> pageIds;
      for (const ItemHeader& header : page) pageIds.push_back(*header.itemId);
      EXPECT_EQ(ids, pageIds);
      // The facts are compared with those the separate listing read gives for the same ids.
      EXPECT_EQ(listing,
                read([&] { return db->items().getTimelineListingInfo(ids, "en", withSummaryText); }));
    }
  }
}

TEST_F(TimelineFacts, TheAsynchronousFormGivesTheSameFacts) {
  // Item 6 is deleted and known through its tag alone, so these forms must keep such records too.
  const std::vector<std::int64_t> ids = {1, 2, 3, 6};
  EXPECT_EQ(await(db->items().getTimelineBulkInfoAsync(ids, "en", true)), facts(ids));
  EXPECT_EQ(readOnPipeline([&] { return db->items().getTimelineBulkInfo(ids, "en", true); }), facts(ids));
}

TEST_F(TimelineFacts, OffTheReadQueuesStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message names the call in the form with argument labels, not by its C++ signature.
  EXPECT_DEATH(db->items().getTimelineBulkInfo({1}, "en", true),
               "DB read off-queue access in getTimelineBulkInfo\\(itemIds:lang:includeSummaryText:\\)");
}

// A library long enough that an asynchronous read shares its ids out over four readers.
class TimelineFactsOverReaders : public ::testing::Test {
 protected:
  static constexpr int kItems = 16'000;

  TimelineFactsOverReaders() : db(withFourReaders()) {
    // Each fact is set by its own remainder of the id, so neighbouring items differ in title,
    // tags, summary, type and chunks, and facts given to the wrong item would show. Every 97th
    // item is deleted.
    std::string sql =
        "INSERT INTO sources(id, type, namespace) VALUES (1, 'folder', 'f'), (2, 'chrome', 'c');"
        "INSERT INTO tags(id, name) VALUES (1, 'alpha'), (2, 'beta'), (3, 'gamma');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kItems) +
        ") "
        "INSERT INTO items(id, source_id, item_id, display_name, title_model, metadata_json, "
        "processing_state,"
        "  is_starred, failure_kind, deleted) "
        "SELECT i, 1 + i % 2, 's' || i, 'd' || i, CASE WHEN i % 3 = 0 THEN 'Model ' || i END, "
        "  json_object('filepath', '/n/' || i || '.md', 'stable_id', 'k' || i), i % 9, i % 5 = 0, "
        "  CASE WHEN i % 11 = 0 THEN 2 END, i % 97 = 0 FROM n;"
        "INSERT INTO item_tags(item_id, tag_id, source, confidence) "
        "  SELECT id, 1 + id % 3, 'llm', 0.5 FROM items WHERE id % 2 = 0 "
        "  UNION ALL SELECT id, 1 + (id + 1) % 3, 'explicit', NULL FROM items WHERE id % 4 = 0;"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) "
        "  SELECT id, 'en', 'h', 'Summary ' || id, 0.25 FROM items WHERE id % 3 = 1;"
        "INSERT INTO item_types(item_id, type, confidence) SELECT id, 'article', 0.5 FROM items WHERE id % 7 "
        "= 0;"
        "INSERT INTO chunks(item_id, chunk_index, content) SELECT id, 0, 'c' FROM items WHERE id % 5 = 1;";
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "timeline-facts.test"); });
  }

  // Static, because the constructor calls it for its initializer list, before db exists.
  static SourcesDatabase::Options withFourReaders() {
    SourcesDatabase::Options options;
    options.readConnectionCount = 4;
    return options;
  }

  testing_support::TestDatabase db;
};

TEST_F(TimelineFactsOverReaders, AReadSharedOutOverTheReadersGivesTheFactsOfOneRead) {
  // With fewer readers the comparison below could pass without the ids being shared out over four.
  ASSERT_EQ(db->readConnectionCount(), 4u);
  // Newest first as the timeline asks, with ids repeated across parts and ids without rows.
  std::vector<std::int64_t> ids;
  // The first 40 ids, 16040 down to 16001, have no rows.
  for (std::int64_t id = kItems + 40; id >= 1; --id) ids.push_back(id);
  // Repeats ids 1, 1014, 2027 and so on, 16 in all, far from their first place in the list.
  for (std::int64_t id = 1; id <= kItems; id += 1'013) ids.push_back(id);
  for (const bool withSummaryText : {false, true}) {
    SCOPED_TRACE(withSummaryText);
    // One read on one queue is the yardstick for the shared one.
    const auto single =
        db.onReadQueue([&] { return db->items().getTimelineBulkInfo(ids, "en", withSummaryText); });
    const auto shared =
        testing_support::awaitResult(db->items().getTimelineBulkInfoAsync(ids, "en", withSummaryText));
    // Deleted items keep their records from the side tables; only those without any are missing.
    ASSERT_GT(single.size(), static_cast<std::size_t>(kItems) * 9 / 10);
    // The sizes are compared apart, and the maps inside EXPECT_TRUE, so a mismatch does not print
    // thousands of records.
    EXPECT_EQ(shared.size(), single.size());
    EXPECT_TRUE(shared == single);
    // 12 is even, which gives tag 1 + 12 % 3 = 1, alpha. It is also divisible by 4, which gives
    // tag 1 + 13 % 3 = 2, beta. It is divisible by 3 as well, so it has a model title.
    const TimelineBulkInfo& twelve = shared.at(12);
    EXPECT_EQ(twelve.tagNames, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(twelve.modelTitle, "Model 12");
  }
}

// Keeps the database's startup from ending until a test releases it.
class TimelineFactsBeforeStartup : public ItemReadTest {
 protected:
  TimelineFactsBeforeStartup() : ItemReadTest(true) {}
};

TEST_F(TimelineFactsBeforeStartup, AnEmptyListAnswersWithoutWaiting) {
  // With no ids there is nothing to read, so the answer must arrive while startup is still held
  // back.
  const auto answer = startAndRun(db->items().getTimelineBulkInfoAsync({}, "en", true));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  // Shows that the answer did not come about because startup had ended meanwhile.
  EXPECT_FALSE(db->hasStartupEnded());
  // Startup is released and the remaining work run out before the fixture is torn down.
  db->releaseStartupForTesting();
  world.manual.runUntilIdle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
