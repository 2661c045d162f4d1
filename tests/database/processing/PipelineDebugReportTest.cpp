// The pipeline debug report of one item, built on a read queue from a real database file: the whole
// text of a complete and of a bare item, the one-line answers, and the cuts of long tag lists and
// summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineDebugReportBuilder.h"
#include "database/processing/ProcessingTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;

// Each test gets its own database through the base class, which also supplies `db`, `exec`,
// `query` and the `add...` helpers. A test writes rows, builds the report with `report()` and
// checks either the whole text or single lines picked by `lineStartingWith()`.
class PipelineDebugReport : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  // Item 42 has a row but is marked deleted, so it stands for a different case than an id with no
  // row at all. Sources go in before the items that name them in source_id.
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES "
        "(1, 'folder', 'notes', 1, 0), (2, 'web', 'help', 1, 1);"
        // A bare item: no outputs, no failure, no retries.
        "INSERT INTO items(id, source_id, item_id, display_name, modified_at, word_count, processing_state) "
        "VALUES (8, 1, 'b', 'Bare', 1740821400, 0, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, modified_at, deleted, processing_state) "
        "VALUES (42, 1, 'gone', 'Gone', 1740821400, 1, 8);");
  }

  // The build has to run inside onReadQueue: the reads it makes stop the process on the write
  // queue or the main thread, as the death test at the end shows. The limit caps the regression
  // rows, not the tags.
  std::string report(std::int64_t item, const std::string& lang = "en", std::int64_t limit = 20) {
    return db.onReadQueue([&] { return PipelineDebugReportBuilder::build(db.db(), item, lang, limit); });
  }
  // The report's lines, an empty text giving one empty line as the report's joins would.
  static std::vector<std::string> lines(const std::string& text) {
    // Starting with one empty element keeps back() valid before the first character. Text that
    // ends in a newline therefore yields one more, empty, line: "a\n" becomes "a" and "".
    std::vector<std::string> result(1);
    for (const char c : text) {
      if (c == '\n') {
        result.emplace_back();
      } else {
        result.back().push_back(c);
      }
    }
    return result;
  }
  // The one line that starts with the prefix; a failed expectation when none or several do.
  static std::string lineStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines(text)) {
      // rfind with position 0 can match only at the very start, so a prefix that turns up later in
      // a line does not count.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    // An ASSERT cannot be used in a function that returns a value, so a miss is recorded here and
    // the empty string below lets the caller's comparison fail as well.
    EXPECT_EQ(found.size(), 1u) << prefix << "\n" << text;
    return found.empty() ? std::string() : found.front();
  }
};

TEST_F(PipelineDebugReport, ReportsEveryFactOfACompleteItemAndWritesNothing) {
  // Item 7 has nearly every reported column filled. Its failure reason is padded with blanks and
  // newlines to show trimming, while the padded transition reason must come out untouched. The
  // third transition belongs to item 8 and is the newest of all, so a report that forgot to filter
  // by item would list it first. Item 7's own two are inserted oldest first, the reverse of the
  // order expected in the report.
  exec(
      "INSERT INTO items(id, source_id, item_id, stable_uuid, display_name, modified_at, word_count, "
      "metadata_json, processing_state, content_hash, failure_kind, failed_at_stage, failure_reason, "
      "embedding_retry_count, embedding_retry_not_before, summary_retry_count, title_model, title_model_ts, "
      "tags_llm_ts) VALUES (7, 1, 'a', 'U-7', 'Plan', 1740821400, 12, "
      "'{\"filepath\":\"/n/plan.md\",\"url\":\"https://e.x/p\"}', 4, 'abc', 2, 2, ' \n timeout \n', 3, "
      "1740821460.25, 1, 'Plan title', 1740821401.125, 1740821402);"
      "INSERT INTO pipeline_transitions(item_id, from_state, to_state, actor, reason, ts) VALUES "
      "(7, 6, 2, 'pipeline_guard', 'self-heal', 1740821300), "
      "(7, 8, 0, 'maintenance', '  kept as stored ', 1740821400.5), "
      "(8, 8, 0, 'user_action', 'other item', 1740821500);");
  addChunk(7);
  // The preview drops the outer blanks and turns the inner newline into a space, giving "One
  // summary".
  addSummary(7, "en", "  One\nsummary \n");
  // A second language on the same item: its text must stay out of the English report, and it must
  // not make the French one say yes.
  addSummary(7, "de", "Eine");
  addTag(7, "plans", "llm");
  const std::vector<std::string> tables = {
      "items", "pipeline_transitions", "chunks", "item_summaries", "item_tags", "tags"};
  const std::map<std::string, std::int64_t> countsBefore = testing_support::tableCounts(db.file(), tables);
  // quote() turns NULL into the text NULL; without it a single NULL column would make the whole
  // concatenation NULL and hide a change in the others.
  const std::string rowBefore = query(
      "SELECT quote(processing_state) || quote(processing_state_updated_at) || "
      "quote(embedding_retry_count) FROM items WHERE id = 7");

  // Comparing the whole text pins the order of lines, the indentation and the missing newline at
  // the end, which checks on single lines would let slip.
  EXPECT_EQ(report(7),
            "Pipeline Debug Report\n"
            "Item: #7\n"
            "Source: notes (folder)\n"
            "Stable UUID: U-7\n"
            "Display: Plan\n"
            "Filepath: /n/plan.md\n"
            "URL: https://e.x/p\n"
            "State: summary_complete (4)\n"
            "Content hash: abc\n"
            "Word count: 12\n"
            "Modified: 2025-03-01T09:30:00.000Z\n"
            "Failure kind: noContent\n"
            "Failed stage: summary\n"
            "Failure reason: timeout\n"
            "\n"
            "Artifacts\n"
            "- chunks: yes\n"
            "- micro summary (en): yes\n"
            "- model title: yes (ts: 2025-03-01T09:30:01.125Z)\n"
            "- LLM tags: yes (ts: 2025-03-01T09:30:02.000Z)\n"
            "  tags: plans\n"
            "  summary inputs_hash: h\n"
            "  summary preview: One summary\n"
            "\n"
            "Retry / Backoff\n"
            "- embeddings: 3 (notBefore: 2025-03-01T09:31:00.250Z)\n"
            "- summary: 1 (notBefore: <none>)\n"
            "- title: 0 (notBefore: <none>)\n"
            "- tags: 0 (notBefore: <none>)\n"
            "\n"
            "Recent pipeline regressions (persisted)\n"
            "- 2025-03-01T09:30:00.500Z complete \u2192 pending actor=maintenance reason=  kept as stored \n"
            "- 2025-03-01T09:28:20.000Z title_complete \u2192 embeddings_complete actor=pipeline_guard "
            "reason=self-heal");

  // The language given is the one whose summary facts are shown; the limit cuts the newest first.
  const std::string otherLanguage = report(7, "fr", 1);
  EXPECT_EQ(lineStartingWith(otherLanguage, "- micro summary"), "- micro summary (fr): no");
  EXPECT_EQ(otherLanguage.find("  summary inputs_hash"), std::string::npos);
  // With a limit of 1 the transition at 1740821400.5 stays and the one at 1740821300 goes. Item
  // 8's row at 1740821500 must not use up the single place, so the limit has to count this item's
  // rows only.
  EXPECT_EQ(otherLanguage.find("self-heal"), std::string::npos);
  EXPECT_NE(otherLanguage.find("reason=  kept as stored "), std::string::npos);

  // Row counts catch inserts and deletes; the quoted columns below catch an update of the state,
  // its time or the retry count, which leaves the counts alone.
  EXPECT_EQ(testing_support::tableCounts(db.file(), tables), countsBefore);
  EXPECT_EQ(query("SELECT quote(processing_state) || quote(processing_state_updated_at) || "
                  "quote(embedding_retry_count) FROM items WHERE id = 7"),
            rowBefore);
}

TEST_F(PipelineDebugReport, ShowsAbsentValuesForABareItemWithOneEmptyLineBetweenSections) {
  const std::string text = report(8);
  EXPECT_EQ(text,
            "Pipeline Debug Report\n"
            "Item: #8\n"
            "Source: notes (folder)\n"
            "Display: Bare\n"
            "State: pending (0)\n"
            "Content hash: <nil>\n"
            "Word count: 0\n"
            "Modified: 2025-03-01T09:30:00.000Z\n"
            "Failure kind: <none>\n"
            "Failed stage: <none>\n"
            "Failure reason: <none>\n"
            "\n"
            "Artifacts\n"
            "- chunks: no\n"
            "- micro summary (en): no\n"
            "- model title: no\n"
            "- LLM tags: no\n"
            "\n"
            "Retry / Backoff\n"
            "- embeddings: 0 (notBefore: <none>)\n"
            "- summary: 0 (notBefore: <none>)\n"
            "- title: 0 (notBefore: <none>)\n"
            "- tags: 0 (notBefore: <none>)\n"
            "\n"
            "Recent pipeline regressions (persisted)\n"
            "<none>");
  EXPECT_NE(text.back(), '\n');
  const std::vector<std::string> all = lines(text);
  for (const std::string header :
       {"Artifacts", "Retry / Backoff", "Recent pipeline regressions (persisted)"}) {
    const auto at = std::find(all.begin(), all.end(), header);
    // These two must be ASSERTs, because the lines after them read one and two places before the
    // header.
    ASSERT_NE(at, all.end()) << header;
    ASSERT_GE(at - all.begin(), 2);
    EXPECT_EQ(*(at - 1), "") << header;
    EXPECT_NE(*(at - 2), "") << header;
  }
  // One empty line before each of the three headers and no others, so no section holds a stray
  // one.
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string()), 3);
}

TEST_F(PipelineDebugReport, AnswersInOneLineForAnInvalidOrMissingItem) {
  // Zero and negative ids get the invalid answer. 42 is the deleted row and 99 has no row, and
  // both read as not found.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "Pipeline Debug Report: invalid item id 0"},
      {-4, "Pipeline Debug Report: invalid item id -4"},
      {42, "Pipeline Debug Report: item #42 not found"},
      {99, "Pipeline Debug Report: item #99 not found"},
  };
  for (const auto& [item, text] : cases) EXPECT_EQ(report(item), text);
}

TEST_F(PipelineDebugReport, ShowsTheStoredStateThroughTheLenientReader) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {4, "State: summary_complete (4)"},
      {6, "State: title_complete (6)"},
      {8, "State: complete (8)"},
      // Outside 0 to 8 (only reachable past the column's check) the state reads as pending.
      {9, "State: pending (0)"},
      {-1, "State: pending (0)"},
  };
  for (const auto& [stored, line] : cases) {
    // The check is lifted only around this update, so that 9 and -1 can be stored, and is back on
    // for later statements. The number in brackets is that of the state as read, so a stored 9
    // shows 0.
    exec("PRAGMA ignore_check_constraints = ON; UPDATE items SET processing_state = " +
         std::to_string(stored) + " WHERE id = 8; PRAGMA ignore_check_constraints = OFF;");
    EXPECT_EQ(lineStartingWith(report(8), "State: "), line);
  }
}

TEST_F(PipelineDebugReport, NamesTheSourceTypeAndMarksAnInternalSource) {
  // Source 2 has is_internal set; source 1 does not, and its line in the other tests carries no
  // mark.
  exec(
      "INSERT INTO items(id, source_id, item_id, display_name, modified_at, word_count) VALUES "
      "(9, 2, 'h', 'Help page', 1740821400, 3);");
  EXPECT_EQ(lineStartingWith(report(9), "Source: "), "Source: help (web) [internal]");
}

TEST_F(PipelineDebugReport, ListsAtMostFifteenTagsThenAnEllipsis) {
  // Sixteen tags, t101 to t116, one more than the report shows.
  for (int count = 1; count <= 16; ++count) addTag(8, "t" + std::to_string(100 + count), "llm");
  // The expected order is taken from the store's own bulk read instead of being assumed here, so
  // the test holds the report to whatever order that read returns.
  const auto tagsOf = [&] {
    return db.onReadQueue([&] { return db->items().getTimelineBulkInfo({8}, "en", false).at(8).tagNames; });
  };
  const auto expectedLine = [](const std::vector<std::string>& names, std::size_t shown, bool cut) {
    std::string line = "  tags: ";
    for (std::size_t index = 0; index < shown; ++index) line += (index > 0 ? ", " : "") + names[index];
    return cut ? line + " \u2026" : line;
  };

  std::vector<std::string> names = tagsOf();
  // expectedLine indexes up to 15 names without a check, so a short list has to end the test here.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(lineStartingWith(report(8), "  tags: "), expectedLine(names, 15, true));
  // No tags_llm_ts is set on item 8, so the line ends without a time.
  EXPECT_EQ(lineStartingWith(report(8), "- LLM tags: "), "- LLM tags: yes");

  // Removing one tag leaves exactly 15, the largest list shown in full and without the ellipsis.
  exec("DELETE FROM item_tags WHERE item_id = 8 AND tag_id = (SELECT id FROM tags WHERE name = 't116')");
  names = tagsOf();
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(lineStartingWith(report(8), "  tags: "), expectedLine(names, 15, false));
}

TEST_F(PipelineDebugReport, CutsTheSummaryPreviewAtOneHundredEightyCharacters) {
  // "e" with a combining acute accent is one character of three bytes.
  const std::string accented = "e\xCC\x81";
  std::string exactly180;
  // Each round adds three characters in four code points and seven bytes: 180 characters, 240 code
  // points and 420 bytes in all. A cut that counted bytes or code points would fall too early.
  for (int index = 0; index < 60; ++index) exactly180 += accented + "x\xE2\x82\xAC";  // x and the euro sign
  struct Case {
    std::string summary;
    std::string preview;
  };
  // 180 characters pass whole and the 181st brings the cut. The padded case is longer than 180 as
  // stored yet stays uncut, so trimming comes before counting. Every newline becomes its own
  // space, hence two spaces for "a\n\nb".
  const Case cases[] = {
      {exactly180, exactly180},
      {exactly180 + accented, exactly180 + " \u2026"},
      {"\n  " + exactly180 + "  \n", exactly180},
      {"a\nb", "a b"},
      {"a\n\nb", "a  b"},
  };
  for (const Case& c : cases) {
    // Clears the summary of the case before, so that item 8 has just the one under test.
    exec("DELETE FROM item_summaries");
    addSummary(8, "en", c.summary);
    EXPECT_EQ(lineStartingWith(report(8), "  summary preview: "), "  summary preview: " + c.preview);
  }
}

TEST_F(PipelineDebugReport, ShowsFailureMarksAndRetryTimesAsStored) {
  struct Case {
    std::string assignments;
    std::string prefix;
    std::string line;
  };
  const Case cases[] = {
      {"failure_reason = '  \n', failed_at_stage = 6, failure_kind = 1",
       "Failure reason: ", "Failure reason: <none>"},
      {"failure_reason = '  \n', failed_at_stage = 6, failure_kind = 1",
       "Failed stage: ", "Failed stage: tags"},
      {"failure_reason = '  \n', failed_at_stage = 6, failure_kind = 1",
       "Failure kind: ", "Failure kind: failed"},
      // The OCR mark is no stage.
      {"failed_at_stage = -1", "Failed stage: ", "Failed stage: <none>"},
      {"failed_at_stage = 0, failure_reason = 'bad\nthing'",
       "Failure reason: ", "Failure reason: bad\nthing"},
      {"failed_at_stage = 0", "Failed stage: ", "Failed stage: embeddings"},
      // The marker of an embedding failure that is never retried keeps its year.
      {"embedding_retry_count = 5, embedding_retry_not_before = 253402300799",
       "- embeddings: ", "- embeddings: 5 (notBefore: 9999-12-31T23:59:59.000Z)"},
      {"title_retry_count = 2, title_retry_not_before = 0", "- title: ", "- title: 2 (notBefore: <none>)"},
      // Stored as a double a hair below .999: shown to the millisecond it was written with.
      {"tags_retry_not_before = 1740821400.999",
       "- tags: ", "- tags: 0 (notBefore: 2025-03-01T09:30:00.999Z)"},
  };
  for (const Case& c : cases) {
    exec("UPDATE items SET " + c.assignments + " WHERE id = 8");
    const std::string text = report(8);
    // A failure reason keeps its inner newline, unlike the summary preview, so the expected text
    // spans two lines and lineStartingWith would return only "Failure reason: bad". The newlines
    // added on both sides still require whole lines to match.
    if (c.line.find('\n') != std::string::npos) {
      EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(lineStartingWith(text, c.prefix), c.line);
    }
  }
}

TEST_F(PipelineDebugReport, ABlankModelTitleCountsAsNone) {
  // The time is set on purpose: it is shown even though the blank title counts as no title.
  exec("UPDATE items SET title_model = ' \n ', title_model_ts = 1740821400 WHERE id = 8");
  EXPECT_EQ(lineStartingWith(report(8), "- model title: "),
            "- model title: no (ts: 2025-03-01T09:30:00.000Z)");
}

TEST(PipelineDebugReportDeathTest, StopsOffTheReadQueuesThroughTheReadsItMakes) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when other threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Calls the builder directly, without the onReadQueue wrapper of the fixture, so the thread is
  // the one callOnFreshDatabase picks. The builder is stopped by the guard of its item lookup,
  // which is why both messages name getItemById.
  const auto build = [](SourcesDatabase& database) {
    PipelineDebugReportBuilder::build(database, 1, "en", 20);
  };
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::writeQueue, build),
               fatalMessage("DB read off-queue access in getItemById(itemId:)"));
  // The main thread has a message of its own, distinct from the off-queue one that the write queue
  // gets.
  EXPECT_DEATH(testing_support::callOnFreshDatabase(CallSite::mainThread, build),
               fatalMessage("DB read access on main thread in getItemById(itemId:)"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
