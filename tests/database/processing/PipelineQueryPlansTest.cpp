// The reads the pipeline and the status bar make again and again, planned by SQLite over a real
// database file: the candidate lists, the state and failure counts, the OCR workload, the
// watchdog's aggregate and the missing-chunks sweep each reach the items through an index and
// never pass over every row of them (nor sort every item, for the counts), with a current Set and
// without one, before and after the statistics PRAGMA optimize gathers in a library where nearly
// everything is done.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryPlanLines;

struct PlannedRead {
  std::string name;
  // A fragment of the text of the statement whose plan is looked at.
  std::string fragment;
  std::function<void(SourcesDatabase&)> read;
  // Whether the plan may sort what it reads; a count of the whole library must not.
  bool maySort = true;
};

// A pass over the items table itself or over one of its indexes: "SCAN i", "SCAN x USING
// COVERING INDEX ...". The queries name the items "i" and, in a subquery, "x".
bool scansItems(std::string_view line) {
  for (std::string_view alias : {"SCAN i", "SCAN x", "SCAN items"}) {
    if (line.starts_with(alias) && (line.size() == alias.size() || line[alias.size()] == ' ')) return true;
  }
  return false;
}

class PipelineQueryPlans : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'a', 1, 0), (2, 'helpdocs', 'helpdocs://docs', NULL, 'Docs', 1, 1);");
    db.defaults().setString("dataSets.currentSetId", "A");
    // Nine in ten complete with their chunk, the rest spread over the other states, a few marked
    // failed and a few images waiting for their text.
    std::string rows;
    for (int id = 1; id <= 2000; ++id) {
      const int state = id % 10 == 0 ? id % 8 : 8;
      const std::string content = id % 97 == 0 ? "[Image - OCR pending]" : "Some text of the note";
      const std::string mark = id % 53 == 0 ? "2" : "NULL";
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ", 1, 'item-" +
              std::to_string(id) + "', 'name', '" + content + "', " + std::to_string(state) + ", " + mark +
              ", " + std::to_string(1'700'000'000 + id) + ", '{}')";
    }
    exec(
        "INSERT INTO items (id, source_id, item_id, display_name, content, processing_state, "
        "failed_at_stage, "
        "modified_at, metadata_json) VALUES " +
        rows);
    exec(
        "INSERT INTO chunks (item_id, chunk_index, content) SELECT id, 0, 'c' FROM items WHERE "
        "processing_state >= 2");
  }

  // Every read's statement, as it ran, planned without a pass over the items.
  void expectIndexedReads() {
    const std::vector<PlannedRead> reads = {
        {"candidates", "UNION ALL",
         [](SourcesDatabase& d) { d.processing().listStrictPipelineCandidates(200); }},
        {"candidate headers", "UNION ALL",
         [](SourcesDatabase& d) { d.processing().listStrictPipelineCandidateHeaders(200); }},
        {"state counts", "i.processing_state, COUNT(*)",
         [](SourcesDatabase& d) { d.processing().processingStateCounts(); }, false},
        {"failed counts", "GROUP BY i.failed_at_stage",
         [](SourcesDatabase& d) { d.processing().failedItemCountsByStage(); }, false},
        {"OCR workload", "OCR pending", [](SourcesDatabase& d) { d.processing().ocrWorkloadMetrics(); }},
        {"watchdog", "SELECT EXISTS",
         [](SourcesDatabase& d) { d.processing().watchdogMetrics(std::chrono::system_clock::now()); }},
        {"missing chunks", "FROM chunks c",
         [](SourcesDatabase& d) { d.processing().listEmbeddingsCompleteItemIdsMissingChunks(50); }},
    };
    for (const PlannedRead& planned : reads) {
      SCOPED_TRACE(planned.name);
      testing_support::PipelineQueueStatementTrace trace(db);
      db.onPipelineQueue([&] { planned.read(db.db()); });
      const std::vector<std::string> statements = trace.expandedContaining(planned.fragment);
      ASSERT_EQ(statements.size(), 1u);
      const std::vector<std::string> plan = queryPlanLines(db.file(), statements.front());
      ASSERT_FALSE(plan.empty());
      bool usesAnIndex = false;
      for (const std::string& line : plan) {
        EXPECT_FALSE(scansItems(line)) << line << "\nin " << statements.front();
        if (!planned.maySort) {
          EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
        }
        usesAnIndex = usesAnIndex || line.find("INDEX") != std::string::npos;
      }
      EXPECT_TRUE(usesAnIndex);
    }
  }
};

TEST_F(PipelineQueryPlans, EveryRepeatedReadReachesTheItemsThroughAnIndex) {
  expectIndexedReads();
  // What the counts stand on is the library's, not a sample: the numbers are still right.
  const ProcessingStateCounts counts =
      db.onReadQueue([&] { return db->processing().processingStateCounts(); });
  EXPECT_EQ(counts.at(PipelineProcessingState::complete), 1800);
}

TEST_F(PipelineQueryPlans, TheCoveragePassLooksUpEachItemsModelTagsInAnIndexAndCountsWhatIsStored) {
  // Tags from the model, from the user, both, or none; titles present, blank or missing; summaries
  // in two languages.
  exec(
      "INSERT INTO tags (id, name) VALUES (1, 'x'), (2, 'y');"
      "UPDATE items SET title_model = CASE id % 4 WHEN 0 THEN NULL WHEN 1 THEN '  ' ELSE 'T' END;"
      "INSERT INTO item_tags (item_id, tag_id, source) SELECT id, 1, CASE id % 3 WHEN 0 THEN 'llm' "
      "WHEN 1 THEN 'user' ELSE NULL END FROM items WHERE id % 5 <> 0;"
      "INSERT INTO item_tags (item_id, tag_id, source) SELECT id, 2, 'llm' FROM items WHERE id % 7 = 0;"
      "INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) SELECT id, CASE WHEN id % 6 = 0 "
      "THEN 'de' ELSE 'en' END, 'h', 's' FROM items WHERE id % 2 = 0;");
  for (const bool analyzed : {false, true}) {
    SCOPED_TRACE(analyzed ? "with the optimizer's statistics" : "without statistics");
    if (analyzed) exec("ANALYZE");
    testing_support::PipelineQueueStatementTrace trace(db);
    const CoverageCounts counts =
        db.onPipelineQueue([&] { return db->processing().coverageCounts({"folder:a"}, "en"); });
    EXPECT_EQ(counts.notes, 2000);
    EXPECT_EQ(
        counts.titledTagged,
        std::stoll(query("SELECT COUNT(*) FROM items i WHERE i.source_id = 1 AND TRIM(i.title_model) <> '' "
                         "AND i.id IN (SELECT item_id FROM item_tags WHERE source = 'llm')")));
    EXPECT_EQ(counts.noteSummaries,
              std::stoll(query("SELECT COUNT(*) FROM item_summaries WHERE lang = 'en'")));
    for (const std::string_view fragment : {"item_tags", "item_summaries"}) {
      const std::vector<std::string> statements = trace.expandedContaining(std::string(fragment));
      ASSERT_EQ(statements.size(), 1u) << fragment;
      std::string plan;
      for (const std::string& line : queryPlanLines(db.file(), statements.front())) {
        plan += line + "\n";
        // No pass over the items, their tags or their summaries: a look-up per item in an index
        // that holds all it needs, and one seek per day.
        EXPECT_FALSE(scansItems(line) || line.starts_with("SCAN it") || line.starts_with("SCAN ns")) << line;
      }
      if (fragment == "item_tags") {
        EXPECT_NE(
            plan.find("SEARCH it USING COVERING INDEX idx_item_tags_item_source (item_id=? AND source=?)"),
            std::string::npos)
            << plan;
        EXPECT_NE(plan.find("SEARCH x USING COVERING INDEX idx_items_source_coverage (source_id=? AND "
                            "modified_at>? AND modified_at<?)"),
                  std::string::npos)
            << plan;
      } else {
        EXPECT_NE(plan.find("COVERING INDEX sqlite_autoindex_item_summaries_1"), std::string::npos) << plan;
      }
    }
  }
}

TEST_F(PipelineQueryPlans, WithoutACurrentSetAndWithTheOptimizersStatisticsTheReadsStayIndexed) {
  noCurrentSet();
  expectIndexedReads();
  exec("ANALYZE");
  expectIndexedReads();
}

TEST_F(PipelineQueryPlans, AReadWhoseIndexIsMissingStillAnswersWithoutIt) {
  const auto stateCounts = [&] {
    return db.onReadQueue([&] { return db->processing().processingStateCounts(); });
  };
  const auto candidates = [&] {
    return db.onPipelineQueue(
        [&] { return db->processing().listStrictPipelineCandidateHeaders(200).size(); });
  };
  const auto watchdog = [&] {
    return db.onPipelineQueue(
        [&] { return db->processing().watchdogMetrics(dateFromSecondsSince1970(1e9)); });
  };
  const ProcessingStateCounts counts = stateCounts();
  const std::size_t listed = candidates();
  const WatchdogMetrics watched = watchdog();
  ASSERT_GT(listed, 100u);
  ASSERT_TRUE(watched.hasCandidates);
  // The reads keep their statements prepared: the first read after the drop already answers.
  exec("DROP INDEX idx_items_source_state; DROP INDEX idx_items_state_modified;");
  EXPECT_EQ(stateCounts(), counts);
  EXPECT_EQ(candidates(), listed);
  EXPECT_EQ(watchdog(), watched);
  EXPECT_EQ(candidates(), listed);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
