// The tallies the status bar and the coverage figures read again and again, on a real database file:
// what they answer after each kind of change (the program's own writes, another connection's, state
// moves, deletions, resets, another Set), that an unchanged library is not read again, and the
// one-row check the pipeline runs before it stores a stage's result.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingCounts.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using State = PipelineProcessingState;

constexpr std::string_view kSources = testing_support::kProcessingSourcesSql;

// The counts as the status bar would get them from a pass over the rows, state:count by state.
constexpr std::string_view kStateCountsByRowsSql =
    "SELECT COALESCE(group_concat(state || ':' || n, ','), '') FROM (SELECT i.processing_state AS state, "
    "COUNT(*) AS n FROM items i JOIN sources s ON s.id = i.source_id WHERE s.is_active = 1 AND "
    "s.is_internal = 0 AND (s.set_id = (SELECT v FROM current_set) OR NOT EXISTS (SELECT 1 FROM "
    "current_set)) "
    "AND i.deleted = 0 GROUP BY i.processing_state ORDER BY i.processing_state)";
constexpr std::string_view kFailedByRowsSql =
    "SELECT COUNT(*) FROM items i JOIN sources s ON s.id = i.source_id WHERE s.is_active = 1 AND "
    "(s.set_id = (SELECT v FROM current_set) OR s.is_internal = 1 OR NOT EXISTS (SELECT 1 FROM current_set)) "
    "AND i.failed_at_stage IS NOT NULL";

class UnchangedTallies : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    exec(std::string(kSources));
    // The rows' answer reads the current Set from here, kept beside the defaults by useSet.
    exec("CREATE TABLE current_set (v TEXT)");
    useSet("A");
    // Items over two days, in every stage, two failed, one with a model title and tags.
    add(1, 1, 0, 1704151800);
    add(2, 1, 4, 1704155400);
    add(3, 1, 8, 1704155500, "'Title'");
    add(4, 1, 2, 1704155600);
    add(5, 2, 6, 1704155600);
    add(6, 3, 8, 1704155600);
    add(7, 4, 6, 1704155600);
    addTag(3, "x", "llm");
    addTag(3, "y", "llm");
    addSummary(3, "en", "s");
    exec("UPDATE items SET failed_at_stage = 2, failure_kind = 1 WHERE id IN (4, 7)");
  }

  void add(std::int64_t id, std::int64_t source, int state, double modifiedAt,
           const std::string& titleModel = "NULL") {
    exec(
        "INSERT INTO items (id, source_id, item_id, display_name, content, modified_at, processing_state, "
        "title_model) VALUES (" +
        std::to_string(id) + ", " + std::to_string(source) + ", 'item-" + std::to_string(id) +
        "', 'name', 'text', " + std::to_string(modifiedAt) + ", " + std::to_string(state) + ", " +
        titleModel + ")");
  }
  void useSet(const std::optional<std::string>& set) {
    exec("DELETE FROM current_set");
    if (set) {
      exec("INSERT INTO current_set VALUES ('" + *set + "')");
      db.defaults().setString("dataSets.currentSetId", *set);
    } else {
      db.defaults().remove("dataSets.currentSetId");
    }
  }

  ProcessingStateStore& store() { return db->processing(); }
  static std::string text(const ProcessingStateCounts& counts) {
    std::string joined;
    for (const auto& [state, count] : counts) {
      if (!joined.empty()) joined += ",";
      joined += std::to_string(rawValue(state)) + ":" + std::to_string(count);
    }
    return joined;
  }
  static std::int64_t total(const FailedItemCounts& counts) {
    std::int64_t sum = counts.ocrFailed + counts.ocrNoContent;
    for (const auto& [stage, count] : counts.failed) sum += count;
    for (const auto& [stage, count] : counts.noContent) sum += count;
    return sum;
  }
  // The coverage sums from the item store's six per-source counts.
  CoverageCounts coverageBySourceCounts(const std::vector<std::string>& namespaces) {
    return db.onReadQueue([&] {
      CoverageCounts sums;
      for (const std::string& ns : namespaces) {
        sums.notes += db->items().countAllNotes(ns);
        sums.titledTagged += db->items().countNotesWithTitleAndTags(ns);
        sums.days += db->items().countDistinctDaysInNotes(ns);
        sums.dailySummaries += db->items().countDailySummariesRows(ns, "en");
        sums.daypartSummaries += db->items().countDaypartSummariesRows(ns, "en");
        sums.noteSummaries += db->items().countNoteSummaries(ns, "en");
      }
      return sums;
    });
  }

  // Each tally, read twice on each read queue, equals what the rows say now.
  void expectTalliesMatchTheRows(const std::string& after) {
    SCOPED_TRACE(after);
    const std::string states = query(std::string(kStateCountsByRowsSql));
    const std::int64_t failed = std::stoll(query(std::string(kFailedByRowsSql)));
    const std::vector<std::string> namespaces = {"folder:a", "folder:b", "helpdocs://docs", "none"};
    const CoverageCounts coverage = coverageBySourceCounts(namespaces);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(text(db.onReadQueue([&] { return store().processingStateCounts(); })), states);
      EXPECT_EQ(text(db.onPipelineQueue([&] { return store().processingStateCounts(); })), states);
      EXPECT_EQ(total(db.onReadQueue([&] { return store().failedItemCountsByStage(); })), failed);
      EXPECT_EQ(total(db.onPipelineQueue([&] { return store().failedItemCountsByStage(); })), failed);
      EXPECT_EQ(db.onReadQueue([&] { return store().coverageCounts(namespaces, "en"); }), coverage);
      EXPECT_EQ(db.onPipelineQueue([&] { return store().coverageCounts(namespaces, "en"); }), coverage);
    }
  }
};

TEST_F(UnchangedTallies, CoverageDaysAreTheDatesSQLiteGivesTheItemsTimes) {
  exec("DELETE FROM items");
  // Each pair of a case lies on one date or on two, by SQLite's date(): around midnight to the
  // millisecond it rounds to, before 1970, at the ends of the years it can name, and times it
  // gives no date at all (no day).
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"0", "86399.9994"},                    // one day
      {"86399.9994", "86399.9996"},           // the second rounds to the next midnight
      {"-0.5", "-1"},                         // both on 1969-12-31
      {"-86400", "-86400.0006"},              // 1969-12-31 and 1969-12-30
      {"1704151800", "1704151800.25"},        // one day
      {"253402300799", "253402300799.9996"},  // 9999-12-31, then none
      {"-210866760000", "-210866760000.5"},   // -4713-11-24, then none
      {"NULL", "'2024-01-02 10:00:00'"},      // no date from either
      {"'1704151800'", "1e300"},              // numeric text is stored as a number; far out: none
  };
  std::int64_t id = 100;
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " and " + second);
    exec("DELETE FROM items");
    for (const std::string& time : {first, second}) {
      const std::string key = std::to_string(++id);
      exec("INSERT INTO items (id, source_id, item_id, display_name, content, modified_at) VALUES (" + key +
           ", 1, 'item-" + key + "', 'name', 'text', " + time + ")");
    }
    const std::int64_t dates = std::stoll(query(
        "SELECT COUNT(DISTINCT date(datetime(modified_at, 'unixepoch'))) FROM items WHERE source_id = 1"));
    const CoverageCounts coverage =
        db.onReadQueue([&] { return store().coverageCounts({"folder:a"}, "en"); });
    EXPECT_EQ(coverage.days, dates);
    EXPECT_EQ(coverage.notes, 2);
    EXPECT_EQ(coverageBySourceCounts({"folder:a"}).days, dates);
  }
  // Many days in one source, each reached by a seek past the day before: times on both sides of
  // each midnight to the rounding millisecond, several on one day, gaps of days, both ends of the
  // years, and times that give no date between them.
  exec("DELETE FROM items");
  std::vector<std::string> times;
  const std::vector<std::string> offsets = {"-0.0006", "-0.0005", "-0.0004",   "0",
                                            "0.0004",  "3600",    "86399.9994"};
  for (int day = -3; day <= 40; day += (day % 5 == 0 ? 3 : 1)) {
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      if ((day + static_cast<int>(k)) % 3 == 0) continue;
      times.push_back(std::to_string(day) + " * 86400 + 1704067200 + " + offsets[k]);
    }
  }
  for (const char* time :
       {"253402300799.9994", "253402300799.9996", "-210866760000", "-210866760000.0004", "-210866760000.5",
        "-210866760001", "NULL", "'2024-01-02 10:00:00'", "1e300", "-1e300"})
    times.emplace_back(time);
  for (const std::string& time : times) {
    const std::string key = std::to_string(++id);
    exec("INSERT INTO items (id, source_id, item_id, display_name, content, modified_at) VALUES (" + key +
         ", 1, 'item-" + key + "', 'name', 'text', " + time + ")");
  }
  // Another source's item on a day of its own is not this source's.
  exec(
      "INSERT INTO items (id, source_id, item_id, display_name, content, modified_at) VALUES (99, 2, "
      "'other', "
      "'name', 'text', 1704067200 - 9 * 86400)");
  const std::int64_t dates = std::stoll(query(
      "SELECT COUNT(DISTINCT date(datetime(modified_at, 'unixepoch'))) FROM items WHERE source_id = 1"));
  ASSERT_GT(dates, 30);
  EXPECT_EQ(db.onReadQueue([&] { return store().coverageCounts({"folder:a"}, "en"); }).days, dates);
  EXPECT_EQ(coverageBySourceCounts({"folder:a"}).days, dates);
}

TEST_F(UnchangedTallies, TalliesFollowEveryKindOfChange) {
  expectTalliesMatchTheRows("the first rows");
  ASSERT_EQ(query(std::string(kStateCountsByRowsSql)), "0:1,2:1,4:1,8:1");

  db.onWriteQueue([&] {
    store().setItemProcessingStateThrowing(1, State::embeddingInProgress, "test.move");
    store().setItemProcessingStateThrowing(2, State::titleInProgress, "test.move");
  });
  expectTalliesMatchTheRows("state moves");
  db.onWriteQueue([&] { store().resetInProgressStates(); });
  expectTalliesMatchTheRows("a reset of the stages in progress");
  db.onWriteQueue([&] { store().retryFailedItems(PipelineStage::summary); });
  expectTalliesMatchTheRows("a retry of the failed");

  exec("UPDATE items SET deleted = 1 WHERE id = 2");
  expectTalliesMatchTheRows("a soft deletion");
  db.onWriteQueue([&] { db->items().deleteItem(3); });
  expectTalliesMatchTheRows("a deletion");

  add(8, 1, 8, 1704300000, "'Another'");
  addTag(8, "x", "llm");
  addSummary(8, "en", "s");
  exec(
      "INSERT INTO daily_summaries(source_id, day, lang, inputs_hash, summary) VALUES "
      "(1, '2024-01-03', 'en', 'h', 's')");
  expectTalliesMatchTheRows("a titled, tagged and summarised item on a new day");

  ASSERT_TRUE(testing_support::execOnAnotherConnection(
      db.file(),
      "UPDATE items SET processing_state = 8, failed_at_stage = 6 WHERE id = 1;"
      "UPDATE sources SET is_active = 1 WHERE id = 3;"));
  expectTalliesMatchTheRows("another connection's writes");

  useSet("B");
  expectTalliesMatchTheRows("another current Set");
  // Without any Set, every active source counts.
  noCurrentSet();
  useSet(std::nullopt);
  expectTalliesMatchTheRows("no Set at all");
}

TEST_F(UnchangedTallies, AnUnchangedLibraryIsNotReadAgain) {
  const std::vector<std::string> namespaces = {"folder:a"};
  testing_support::PipelineQueueStatementTrace trace(db);
  const auto read = [&] {
    db.onPipelineQueue([&] {
      store().processingStateCounts();
      store().failedItemCountsByStage();
      store().coverageCounts(namespaces, "en");
    });
  };
  const auto runs = [&](const char* part) { return trace.parameterCounts(part).size(); };
  read();
  read();
  read();
  EXPECT_EQ(runs("idx_items_source_state"), 1u);
  EXPECT_EQ(runs("idx_items_failed_stage"), 1u);
  EXPECT_EQ(runs("idx_items_source_coverage"), 1u);

  add(9, 1, 0, 1704151800);
  read();
  read();
  EXPECT_EQ(runs("idx_items_source_state"), 2u);
  EXPECT_EQ(runs("idx_items_failed_stage"), 2u);
  EXPECT_EQ(runs("idx_items_source_coverage"), 2u);

  // Other sources or another language are another question.
  db.onPipelineQueue([&] { store().coverageCounts({"folder:a", "folder:b"}, "en"); });
  db.onPipelineQueue([&] { store().coverageCounts(namespaces, "de"); });
  EXPECT_EQ(runs("idx_items_source_coverage"), 5u);
}

TEST_F(UnchangedTallies, TheCoverageIndexIsOnNewFilesAndOnFilesMadeBeforeItAndCoversTheRead) {
  const std::string present =
      "SELECT COUNT(*) FROM pragma_index_list('items') WHERE name = 'idx_items_source_coverage'";
  EXPECT_EQ(query(present), "1");
  // A file at this version made before the index gets it at its next start.
  exec("DROP INDEX idx_items_source_coverage");
  db.reopen(databaseOptions());
  EXPECT_EQ(query(present), "1");
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(db.file().c_str(), &connection), SQLITE_OK);
  sqlite3_stmt* plan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                connection,
                "EXPLAIN QUERY PLAN SELECT COUNT(*), COUNT(DISTINCT date(datetime(i.modified_at, "
                "'unixepoch'))), SUM(LENGTH(TRIM(i.title_model))) FROM items i WHERE i.source_id = 1",
                -1, &plan, nullptr),
            SQLITE_OK);
  std::string detail;
  while (sqlite3_step(plan) == SQLITE_ROW)
    detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
  sqlite3_finalize(plan);
  sqlite3_close(connection);
  EXPECT_NE(detail.find("COVERING INDEX idx_items_source_coverage"), std::string::npos) << detail;
}

TEST_F(UnchangedTallies, TheStoreCheckReadsTheSourceAndSetOfAVisibleItemOnly) {
  using Found = ProcessingStateStore::ItemSourceAndSet;
  exec(
      "UPDATE sources SET set_id = '  B ' WHERE id = 2; UPDATE sources SET set_id = '' WHERE id = 3;"
      "UPDATE items SET deleted = 1 WHERE id = 4");
  const auto check = [&](std::int64_t id) {
    return db.onPipelineQueue([&] { return store().visibleItemSourceAndSet(id); });
  };
  EXPECT_EQ(check(1), (Found{1, "A"}));
  EXPECT_EQ(check(5), (Found{2, "B"}));           // trimmed
  EXPECT_EQ(check(6), (Found{3, std::nullopt}));  // an empty Set is none
  EXPECT_EQ(check(7), (Found{4, std::nullopt}));  // the built-in help is in no Set
  EXPECT_EQ(check(4), std::nullopt);              // deleted
  EXPECT_EQ(check(99), std::nullopt);             // missing
  exec("PRAGMA foreign_keys = OFF; DELETE FROM sources WHERE id = 2");
  EXPECT_EQ(check(5), (Found{2, std::nullopt}));  // its source row gone
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
