/*
 * Checks the ChatStore readers that turn a list of item ids into item rows, summaries in one
 * language and chunk texts. Rows are seeded on the write queue, and the fixture's helpers then run
 * a reader on the read queue and hand its answer back to the test. Statement traces show how a
 * long id list is cut into slices, and captured stdout shows which failures are logged. The death
 * test at the end shows that a call from a wrong queue or thread stops the process.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::ReadQueueStatementTrace;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using ItemRow = ChatStore::ChatContextItemRow;
using Summaries = ChatStore::ChatContextSummaries;
using ChunkText = ChatStore::ChatContextChunkText;
using SummaryMap = std::map<std::int64_t, Summaries>;
using ChunkMap = std::map<std::int64_t, std::vector<ChunkText>>;

class ChatContextReads : public ::testing::Test {
 protected:
  ChatContextReads() {
    // Item 4 carries metadata and a fractional time, item 9 has NULL metadata, item 12 is marked
    // deleted, and item 20 has NULL title and content. The source goes in first, since the items
    // refer to it through source_id 1.
    exec(
        "INSERT INTO sources (id, type, namespace, display_name) VALUES (1, 'folder', 'folder:a', 'a');"
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, "
        "metadata_json, "
        "deleted) VALUES "
        "(4, 1, 'stable-4', 'Four.md', 'Four', 'Body four', 1700000000.5, '{\"filepath\":\"/n/4.md\"}', 0),"
        "(9, 1, 'stable-9', 'Nine.md', 'Nine', 'Body nine', 1600000000, NULL, 0),"
        "(12, 1, 'stable-12', 'Twelve.md', 'Twelve', 'Body twelve', 1500000000, NULL, 1),"
        "(20, 1, 'stable-20', 'Twenty.md', NULL, NULL, 1400000000, NULL, 0);");
  }

  ChatStore& chat() { return db->knowledge().chat(); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  std::vector<ItemRow> items(const std::vector<std::int64_t>& ids) {
    return db.onReadQueue([&] { return chat().getChatContextItems(ids); });
  }
  // The hop onto the read queue is needed: called straight from the main thread, this reader stops
  // the process, as the death test below shows.
  SummaryMap summaries(const std::vector<std::int64_t>& ids, std::string_view lang) {
    return db.onReadQueue([&] { return chat().getChatContextSummaries(ids, lang); });
  }
  ChunkMap chunkTexts(const std::vector<std::int64_t>& ids) {
    return db.onReadQueue([&] { return chat().getChatContextChunkTexts(ids); });
  }

  TestDatabase db;
};

std::vector<std::int64_t> itemIdsOf(const std::vector<ItemRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const ItemRow& row : rows) ids.push_back(row.itemId);
  return ids;
}

TEST_F(ChatContextReads, ItemsComeInTheOrderFirstGivenWithoutDeletedOrMissingOnes) {
  // The second 9 adds nothing, 12 is deleted and 99 has no row, so five ids shrink to 9 and 4. The
  // ASSERT ends the test on a mismatch, because rows[0] and rows[1] are read next.
  const std::vector<ItemRow> rows = items({9, 4, 9, 12, 99});
  ASSERT_EQ(itemIdsOf(rows), (std::vector<std::int64_t>{9, 4}));
  EXPECT_EQ(rows[0], (ItemRow{9, "stable-9", "Nine.md", "Nine", "Body nine",
                              dateFromSecondsSince1970(1600000000), std::nullopt}));
  // Half a second has an exact binary form, so the stored time can be compared for equality
  // without a tolerance.
  EXPECT_EQ(rows[1], (ItemRow{4, "stable-4", "Four.md", "Four", "Body four",
                              dateFromSecondsSince1970(1700000000.5), "{\"filepath\":\"/n/4.md\"}"}));
  // NULL title and content read as empty text.
  EXPECT_EQ(items({20}), (std::vector<ItemRow>{{20, "stable-20", "Twenty.md", "", "",
                                                dateFromSecondsSince1970(1400000000), std::nullopt}}));
}

TEST_F(ChatContextReads, SummariesOfTheLanguageComeFromBothTablesEachAbsentWithoutARow) {
  exec(
      "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES "
      "(4, 'en', 'h', 'short four'), (9, 'de', 'h', 'kurz neun'), (20, 'en', 'h', 'short twenty');"
      "INSERT INTO item_full_summaries (item_id, lang, inputs_hash, summary) VALUES "
      "(4, 'en', 'h', 'long four'), (9, 'en', 'h', 'long nine'), (12, 'de', 'h', 'lang zwoelf');");

  // The repeated 4 yields one entry because the answer is a map. Item 12 has no English row in
  // either table and gets no key, rather than a key with two empty halves.
  EXPECT_EQ(summaries({4, 9, 12, 20, 4}, "en"), (SummaryMap{{4, {"short four", "long four"}},
                                                            {9, {std::nullopt, "long nine"}},
                                                            {20, {"short twenty", std::nullopt}}}));
  // Item 9 has a long text in English, but it is left absent here and not borrowed from the other
  // language. Item 12 answers although it is deleted, so the flag does not matter to this reader.
  EXPECT_EQ(summaries({9, 12}, "de"),
            (SummaryMap{{9, {"kurz neun", std::nullopt}}, {12, {std::nullopt, "lang zwoelf"}}}));
  EXPECT_EQ(summaries({4}, "fr"), SummaryMap{});
}

TEST_F(ChatContextReads, ChunkTextsComeInChunkOrderAlsoForDeletedItems) {
  // Row ids run against chunk order.
  exec(
      "INSERT INTO chunks (id, item_id, chunk_index, content) VALUES "
      "(1, 12, 2, 'twelve c'), (2, 12, 0, 'twelve a'), (3, 12, 1, 'twelve b'), (4, 4, 1, 'four b'), "
      "(5, 4, 0, 'four a');");

  // Item 12 is stored with indexes 2, 0, 1 under row ids 1, 2, 3 and comes back as rows 2, 3, 1.
  // Naming it twice does not double its chunks, and item 9, which has none, gets no key.
  EXPECT_EQ(chunkTexts({12, 4, 9, 12}),
            (ChunkMap{{4, {{5, 4, 0, "four a"}, {4, 4, 1, "four b"}}},
                      {12, {{2, 12, 0, "twelve a"}, {3, 12, 1, "twelve b"}, {1, 12, 2, "twelve c"}}}}));
}

TEST_F(ChatContextReads, EmptyInputsRunNoStatement) {
  // The trace has to exist before the first read. The empty answers alone would not show whether a
  // statement was run.
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(items({}), std::vector<ItemRow>{});
  EXPECT_EQ(summaries({}, "en"), SummaryMap{});
  EXPECT_EQ(chunkTexts({}), ChunkMap{});
  EXPECT_EQ(trace.runCount(), 0u);
}

TEST_F(ChatContextReads, ThePipelineQueueReadsTooAlsoWithoutItsOwnConnection) {
  exec("INSERT INTO chunks (id, item_id, chunk_index, content) VALUES (1, 9, 0, 'nine a');");
  auto readAll = [&] {
    return db.onPipelineQueue([&] {
      return std::make_pair(itemIdsOf(chat().getChatContextItems({9, 4})),
                            chat().getChatContextChunkTexts({9}));
    });
  };
  const auto expected = std::make_pair(std::vector<std::int64_t>{9, 4}, ChunkMap{{9, {{1, 9, 0, "nine a"}}}});
  EXPECT_EQ(readAll(), expected);
  // From here the pipeline queue has no read handle of its own, yet the same calls must give the
  // full answers again, not empty ones.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(readAll(), expected);
}

TEST_F(ChatContextReads, AStatementThatCannotBePreparedLeavesOnlyItsOwnPartOut) {
  // The renames take away the names that the full summary and chunk statements use, so those
  // cannot be prepared. The inserts come first because they need the old names.
  exec(
      "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (4, 'en', 'h', 'short four');"
      "INSERT INTO item_full_summaries (item_id, lang, inputs_hash, summary) VALUES (4, 'en', 'h', 'long "
      "four');"
      "INSERT INTO chunks (id, item_id, chunk_index, content) VALUES (1, 4, 0, 'four a');"
      "ALTER TABLE item_full_summaries RENAME TO item_full_summaries_moved;"
      "ALTER TABLE chunks RENAME TO chunks_moved;");
  ScopedLogLevel full(LogLevel::full);

  testing::internal::CaptureStdout();
  // The short text survives although the long one cannot be read: each table has its own
  // statement, and a failed one leaves its half as nullopt.
  EXPECT_EQ(summaries({4}, "en"), (SummaryMap{{4, {"short four", std::nullopt}}}));
  const std::string summaryLog = testing::internal::GetCapturedStdout();
  EXPECT_EQ(summaryLog,
            ".database - \u26A0\uFE0F Failed loading chat context summaries for full: no such table: "
            "item_full_summaries\n");

  // The other two readers leave a failed statement out without a word.
  testing::internal::CaptureStdout();
  EXPECT_EQ(chunkTexts({4}), ChunkMap{});
  EXPECT_EQ(items({4}).size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ChatContextReadsWithoutConnection, EveryReaderAnswersEmpty) {
  TestDatabase db;
  db.close();
  // The version number is written into the file while the database is closed, so the reopen below
  // refuses to start and the store is left without a connection.
  testing_support::queryText(db.file(), "PRAGMA user_version = 6;");
  db.reopen();
  // Without this check, the empty answers below could simply mean that a fresh database has no
  // item 4.
  ASSERT_TRUE(db->startupRefusalState().has_value());
  ScopedLogLevel full(LogLevel::full);
  ChatStore& chat = db->knowledge().chat();

  testing::internal::CaptureStdout();
  db.onReadQueue([&] {
    EXPECT_EQ(chat.getChatContextItems({4}), std::vector<ItemRow>{});
    EXPECT_EQ(chat.getChatContextSummaries({4}, "en"), SummaryMap{});
    EXPECT_EQ(chat.getChatContextChunkTexts({4}), ChunkMap{});
  });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Failed loading chat context summaries for micro: unknown sqlite error"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Failed loading chat context summaries for full: unknown sqlite error"),
            std::string::npos)
      << output;
}

// 1,801 live items, each with a short and a long summary and one chunk.
TEST(ChatContextReadsOverManyIds, ReadNineHundredIdsAStatementPerTable) {
  TestDatabase db;
  db.onWriteQueue([&] {
    // The recursive query counts x from 1 to 1801, and the other tables copy their ids from items,
    // so items is filled before them. Each summary and chunk text carries its item id, which
    // exposes a value filed under the wrong key.
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, display_name) VALUES (1, 'folder', 'folder:a', 'a');"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1801) "
        "INSERT INTO items (id, source_id, item_id, display_name) SELECT x, 1, 'stable-' || x, 'name' FROM n;"
        "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) "
        "SELECT id, 'en', 'h', 'short ' || id FROM items;"
        "INSERT INTO item_full_summaries (item_id, lang, inputs_hash, summary) "
        "SELECT id, 'en', 'h', 'long ' || id FROM items;"
        "INSERT INTO chunks (item_id, chunk_index, content) SELECT id, 0, 'chunk ' || id FROM items;",
        "test.setup");
  });
  // Newest ids first, so the order of the answer is the caller's, not the table's.
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1801; id >= 1; --id) ids.push_back(id);
  ChatStore& chat = db->knowledge().chat();
  ReadQueueStatementTrace trace(db);

  const std::vector<ItemRow> rows = db.onReadQueue([&] { return chat.getChatContextItems(ids); });
  EXPECT_EQ(itemIdsOf(rows), ids);
  const SummaryMap summaries = db.onReadQueue([&] { return chat.getChatContextSummaries(ids, "en"); });
  ASSERT_EQ(summaries.size(), 1801u);
  // Id 1801 opens the first slice and id 1 sits alone in the last. Id 900, looked up in the chunks
  // below, is the 902nd in the list and falls in the second slice.
  EXPECT_EQ(summaries.at(1), (Summaries{"short 1", "long 1"}));
  EXPECT_EQ(summaries.at(1801), (Summaries{"short 1801", "long 1801"}));
  const ChunkMap chunks = db.onReadQueue([&] { return chat.getChatContextChunkTexts(ids); });
  ASSERT_EQ(chunks.size(), 1801u);
  EXPECT_EQ(chunks.at(900).front().content, "chunk 900");

  // Bound ids per statement: 900 + 900 + 1 = 1801.
  const std::vector<int> slices{900, 900, 1};
  EXPECT_EQ(trace.parameterCounts("FROM items WHERE id IN ("), slices);
  // The language takes the first parameter of each summary statement.
  EXPECT_EQ(trace.parameterCounts("FROM item_summaries WHERE"), (std::vector<int>{901, 901, 2}));
  EXPECT_EQ(trace.parameterCounts("FROM item_full_summaries WHERE"), (std::vector<int>{901, 901, 2}));
  EXPECT_EQ(trace.parameterCounts("FROM chunks WHERE item_id IN ("), slices);
}

TEST(ChatContextReadsDeathTest, EachReaderAssertsAReadQueueUnderItsOwnName) {
  // The threadsafe style runs the test binary anew for a death test instead of carrying on from a
  // bare fork, which matters once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A case pairs a wrong place to call from with the message expected there. The main thread has a
  // wording of its own, while the write queue and a foreign thread share one.
  testing_support::expectGuardDeaths(std::vector<testing_support::GuardCase<ChatStore>>{
      {CallSite::writeQueue, [](ChatStore& c) { c.getChatContextItems({1}); },
       "DB read off-queue access in getChatContextItems(itemIds:)"},
      {CallSite::mainThread, [](ChatStore& c) { c.getChatContextSummaries({1}, "en"); },
       "DB read access on main thread in getChatContextSummaries(itemIds:lang:)"},
      {CallSite::foreignThread, [](ChatStore& c) { c.getChatContextChunkTexts({1}); },
       "DB read off-queue access in getChatContextChunkTexts(itemIds:)"},
      // Checked before the empty list is answered.
      {CallSite::writeQueue, [](ChatStore& c) { c.getChatContextChunkTexts({}); },
       "DB read off-queue access in getChatContextChunkTexts(itemIds:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
