// The repair sweeps on a real database file: which contradicting items each self-heal sweep and the
// per-source AI sweep return, in which order, for which sources, and on which queues they may run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::TestDatabase;
using Ids = std::vector<std::int64_t>;

// A summary that equals this text once spaces are trimmed counts as no summary. The sweeps take
// the text as an argument, so a test row has to store exactly these characters to stand for a
// failed summary.
constexpr std::string_view kPlaceholder = "Unable to create summary.";

// Item rows name their source by the ids in this script. Source 1 is the default because it is
// active, not internal and in the Set that SetUp() makes current, so a row that names no source is
// visible to all the sweeps.
constexpr std::string_view kSources = testing_support::kProcessingSourcesSql;

// One items row whose defaults let a test name just the fields it is about. An empty optional
// becomes NULL. Tests fill it with designated initialisers, which C++ accepts only in declaration
// order, so moving a field breaks the tests that name it beside others.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  int state = 0;
  // Both times default to the same value, so rows that leave them alone tie in every ordering.
  // Tests with such rows sort the ids before comparing; tests about order give each row its own
  // time.
  double stateTime = 100;
  double modifiedAt = 100;
  std::optional<int> failureKind;
  std::optional<std::string> titleModel;
  std::optional<double> titleModelTs;
  std::optional<double> tagsLlmTs;
  std::string metadata = "{}";
  int deleted = 0;
  // Real text by default, because the AI sweep passes over an item in state 0 whose content is
  // NULL. Setting std::nullopt stores that NULL.
  std::optional<std::string> content = "Some text";
};

// Tests store items with add(), hang chunks, summaries and tags on them through the base class,
// then call a sweep helper that hops to a database queue and returns the ids. The helpers use the
// pipeline queue, except aiSweep(), which uses the read queue. The ids come back in the order the
// store gave them, so a test can check order or sort it away.
class RepairSweeps : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  // Set A is current from the start, so items of source 2 in Set B stay out of the Set-bound
  // sweeps until a test changes the setting or calls noCurrentSet().
  void SetUp() override {
    exec(std::string(kSources));
    db.defaults().setString("dataSets.currentSetId", "A");
  }

  // Writes the row on the write queue through one prepared statement. The item_id text is derived
  // from the id, as in "item-7", so two rows of one source differ in it as long as their ids
  // differ.
  void add(const ItemRow& row) {
    const bool done = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, "
          "metadata_json, "
          "deleted, processing_state, processing_state_updated_at, failure_kind, title_model, "
          "title_model_ts, "
          "tags_llm_ts) VALUES (?, ?, ?, 'name', 'title', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, row.source);
            db->bindText("item-" + std::to_string(row.id), s, 3);
            // SQLite reads a parameter that was never bound as NULL, so skipping the bind is how
            // an empty optional gets stored. The numbers stay fixed: without a title model,
            // parameter 11 is left out and 12 still fills title_model_ts.
            if (row.content) db->bindText(*row.content, s, 4);
            sqlite3_bind_double(s, 5, row.modifiedAt);
            db->bindText(row.metadata, s, 6);
            sqlite3_bind_int(s, 7, row.deleted);
            sqlite3_bind_int(s, 8, row.state);
            sqlite3_bind_double(s, 9, row.stateTime);
            if (row.failureKind) sqlite3_bind_int(s, 10, *row.failureKind);
            if (row.titleModel) db->bindText(*row.titleModel, s, 11);
            if (row.titleModelTs) sqlite3_bind_double(s, 12, *row.titleModelTs);
            if (row.tagsLlmTs) sqlite3_bind_double(s, 13, *row.tagsLlmTs);
          });
    });
    // A failed ASSERT returns from add() alone. The test is marked as failed but runs on without
    // the row, so this message is the one to read first.
    ASSERT_TRUE(done) << "item " << row.id;
  }

  ProcessingStateStore& store() { return db->processing(); }
  // The default limits of this and the other helpers lie above the number of rows a test stores,
  // so a limit cuts a result short only where a test passes a small one.
  Ids embeddings(std::int64_t limit = 50) {
    return db.onPipelineQueue([&] { return store().listEmbeddingsCompleteItemIdsMissingChunks(limit); });
  }
  Ids summaries(std::string_view placeholder = kPlaceholder, std::int64_t limit = 25) {
    return db.onPipelineQueue(
        [&] { return store().listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(placeholder, limit); });
  }
  Ids titles(std::int64_t limit = 25) {
    return db.onPipelineQueue([&] { return store().listTitleOrLaterItemIdsMissingModelTitle(limit); });
  }
  Ids titleStamps(std::int64_t limit = 25) {
    return db.onPipelineQueue([&] { return store().listItemIdsWithModelTitleMissingTimestamp(limit); });
  }
  Ids tagStamps(std::int64_t limit = 25) {
    return db.onPipelineQueue([&] { return store().listItemIdsWithLLMTagsMissingTimestamp(limit); });
  }
  Ids tags(std::int64_t limit = 25) {
    return db.onPipelineQueue([&] { return store().listCompleteItemIdsMissingLLMTags(limit); });
  }
  // The date is cut to whole seconds since 1970 before it becomes a time point: 0 is the epoch
  // itself, which no stamp used here precedes, and 1000 lies between the stamps 500 and 2000.
  Ids aiSweep(std::string_view ns, double regeneratedAt) {
    return db.onReadQueue([&] {
      return store().listAIPipelineSweepCandidateIds(
          ns, kPlaceholder,
          std::chrono::system_clock::time_point(std::chrono::seconds(std::int64_t(regeneratedAt))));
    });
  }
};

// States 2, 4, 6 and 8 promise chunks, so an item there without any is returned. The one exception
// needs both state 8 and failure kind 2: item 2 has another kind and items 4 and 6 another state,
// so all three are still returned.
TEST_F(RepairSweeps, EmbeddingsSweepSkipsOnlyCompleteItemsFinalisedWithoutText) {
  add({.id = 1, .state = 8, .failureKind = 2});  // completed without usable text: no chunks on purpose
  add({.id = 2, .state = 8, .failureKind = 1});
  add({.id = 3, .state = 8});
  add({.id = 4, .state = 2, .failureKind = 2});
  add({.id = 5, .state = 4});
  add({.id = 6, .state = 6, .failureKind = 2});
  add({.id = 7, .state = 6});  // has chunks
  addChunk(7);
  // These states promise no finished embeddings, so the missing chunks are no contradiction. The
  // ids become 10, 11, 13, 15 and 17, clear of the items above.
  for (int state : {0, 1, 3, 5, 7}) add({.id = 10 + state, .state = state});
  std::vector<std::int64_t> got = embeddings();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ids{2, 3, 4, 5, 6}));
}

TEST_F(RepairSweeps, EmbeddingsSweepCoversActiveInternalSourcesButTheOthersNever) {
  // The built-in help is in no Set yet is repaired whatever Set is current; its summary is not the
  // invariant pass's business.
  add({.id = 1, .source = 4, .state = 4});
  add({.id = 2, .source = 5, .state = 4});  // internal but inactive
  EXPECT_EQ(embeddings(), (Ids{1}));
  EXPECT_TRUE(summaries().empty());

  // State 8 with neither a model title nor model tags would be listed by both sweeps in an
  // ordinary source, so the empty answers can come only from the source being internal.
  add({.id = 3, .source = 4, .state = 8});
  EXPECT_TRUE(titles().empty());
  EXPECT_TRUE(tags().empty());
  // This row carries a title and a model tag without stamps, which is what the two stamp sweeps
  // look for. Without it their empty answers would prove nothing about internal sources.
  add({.id = 4, .source = 4, .state = 8, .titleModel = "t"});
  addTag(4, "x", "llm");
  EXPECT_TRUE(titleStamps().empty());
  EXPECT_TRUE(tagStamps().empty());
}

// Items 1 to 7 differ from each other only in what should hide them, so each id left out of a
// result points at one filter. Items 8 and 9 also have a title and a model tag without stamps,
// which moves them from the title and tag sweeps to the two stamp sweeps.
TEST_F(RepairSweeps, SweepsKeepToTheCurrentSetAndSkipDeletedDemoAndInactiveItems) {
  add({.id = 1, .state = 8});
  add({.id = 2, .source = 2, .state = 8});  // Set B
  add({.id = 3, .source = 3, .state = 8});  // inactive source
  add({.id = 4, .state = 8, .deleted = 1});
  add({.id = 5, .state = 8, .metadata = R"({"bundled_demo_item":1})"});
  add({.id = 6, .state = 8, .metadata = R"({"bundled_demo_item":true})"});
  // The key alone does not make a demo item: the values 1 and true hide a row, while 0 leaves it
  // in, even beside another key.
  add({.id = 7, .state = 8, .metadata = R"({"bundled_demo_item":0,"other":1})"});
  add({.id = 8, .state = 8, .titleModel = "t"});
  addTag(8, "x", "llm");
  add({.id = 9, .source = 2, .state = 8, .titleModel = "t"});
  addTag(9, "x", "llm");

  auto sorted = [](Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sorted(embeddings()), (Ids{1, 7, 8}));
  EXPECT_EQ(sorted(summaries()), (Ids{1, 7, 8}));
  EXPECT_EQ(sorted(titles()), (Ids{1, 7}));
  EXPECT_EQ(sorted(tags()), (Ids{1, 7}));
  EXPECT_EQ(titleStamps(), (Ids{8}));
  EXPECT_EQ(tagStamps(), (Ids{8}));

  // Without any Set, active sources of every Set count (the internal ones still only for
  // embeddings).
  add({.id = 10, .source = 4, .state = 8});
  // Item 2 and item 9 of Set B now join the results. Item 3 stays out because its source is
  // inactive, and item 10 shows up for embeddings alone because its source is internal.
  noCurrentSet();
  EXPECT_EQ(sorted(embeddings()), (Ids{1, 2, 7, 8, 9, 10}));
  EXPECT_EQ(sorted(summaries()), (Ids{1, 2, 7, 8, 9}));
  EXPECT_EQ(sorted(titles()), (Ids{1, 2, 7}));
  EXPECT_EQ(sorted(tags()), (Ids{1, 2, 7}));
  EXPECT_EQ(sorted(titleStamps()), (Ids{8, 9}));
  EXPECT_EQ(sorted(tagStamps()), (Ids{8, 9}));
}

// Summaries are expected from state 4 on; states 2 and 3 come before that, so their items are not
// returned although they have none. One valid summary in any language is enough, even next to a
// placeholder in another.
TEST_F(RepairSweeps, SummarySweepCountsAnyTrimmedSummaryButThePlaceholder) {
  struct Case {
    int state;
    std::vector<std::pair<std::string, std::string>> summaries;  // language, text
    bool returned;
  };
  const Case cases[] = {
      {6, {{"en", " Unable to create summary. "}}, true},
      {6, {{"en", "Unable to create summary."}}, true},
      {4, {{"en", "   "}}, true},
      {8, {}, true},
      {8, {{"de", "Eine Zusammenfassung."}}, false},  // any language will do
      {6, {{"en", "Unable to create summary."}, {"fr", "Un résumé."}}, false},
      {4, {{"en", "\nUnable to create summary."}}, false},  // TRIM removes spaces only
      {2, {}, false},
      {3, {}, false},
  };
  Ids expected;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    // The state time falls as the id rises, 999 for item 1 and 998 for item 2, so the newest-first
    // order equals ascending ids and the result can be compared without sorting.
    add({.id = id, .state = c.state, .stateTime = 1000.0 - static_cast<double>(id)});
    for (const auto& [lang, text] : c.summaries) addSummary(id, lang, text);
    if (c.returned) expected.push_back(id);
    ++id;
  }
  EXPECT_EQ(summaries(), expected);
  // The placeholder is the caller's: with another one the failure text is a summary like any other.
  EXPECT_EQ(summaries("Something else."), (Ids{3, 4}));
}

// The two sweeps never share an item: a stamp can be missing only where there is a title that is
// not blank. The title sweep looks at states 6 and 8 here and passes over state 4, where a title
// is still to come.
TEST_F(RepairSweeps, ModelTitleIsMissingWhenNullOrOnlySpaces) {
  struct Case {
    int state;
    std::optional<std::string> title;
    std::optional<double> stamp;
    bool missingTitle;
    bool missingStamp;
  };
  const Case cases[] = {
      {6, std::nullopt, std::nullopt, true, false},
      {8, "", std::nullopt, true, false},
      {8, "   ", std::nullopt, true, false},
      {8, "\n", std::nullopt, false, true},  // a line break is not blank to SQL's TRIM
      {6, "Title", std::nullopt, false, true},
      {0, "Title", std::nullopt, false, true},  // the stamp sweep looks at any state
      {1, " Title ", std::nullopt, false, true},
      {8, "Title", 0.0, false, false},  // only NULL counts as a missing stamp
      {4, std::nullopt, std::nullopt, false, false},
  };
  Ids missingTitle;
  Ids missingStamp;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    // Modification times fall from 499 so that the stamp sweep returns ascending ids. The title
    // sweep orders by state time, which is equal in all these rows, so its result is sorted before
    // the comparison.
    add({.id = id,
         .state = c.state,
         .modifiedAt = 500.0 - static_cast<double>(id),
         .titleModel = c.title,
         .titleModelTs = c.stamp});
    if (c.missingTitle) missingTitle.push_back(id);
    if (c.missingStamp) missingStamp.push_back(id);
    ++id;
  }
  std::sort(missingTitle.begin(), missingTitle.end());
  Ids titlesGot = titles();
  std::sort(titlesGot.begin(), titlesGot.end());
  EXPECT_EQ(titlesGot, missingTitle);
  EXPECT_EQ(titleStamps(), missingStamp);  // newest modification first: ascending ids here
}

TEST_F(RepairSweeps, TagSweepsLookOnlyAtModelTags) {
  add({.id = 1, .state = 8});  // no tags at all
  // An explicit tag does not stand in for a model tag, so this item is as incomplete as item 1,
  // which has no tags.
  add({.id = 2, .state = 8});
  addTag(2, "mine", "explicit");
  add({.id = 3, .state = 8, .tagsLlmTs = 10});
  addTag(3, "ai", "llm");
  add({.id = 4, .state = 0});  // model tags without a stamp, in any state
  addTag(4, "ai", "llm");
  add({.id = 5, .state = 6});  // not complete
  // A stamp of 0 is still a stamp, since NULL alone counts as missing. With its model tag present
  // too, the item belongs to neither result.
  add({.id = 6, .state = 8, .tagsLlmTs = 0});
  addTag(6, "ai", "llm");
  // A model tag beside an explicit one is enough to ask for a stamp, and the item is listed once
  // although it has two tag links.
  add({.id = 7, .state = 8});
  addTag(7, "mine", "explicit");
  addTag(7, "ai", "llm");

  Ids missingTags = tags();
  std::sort(missingTags.begin(), missingTags.end());
  EXPECT_EQ(missingTags, (Ids{1, 2}));
  Ids missingStamps = tagStamps();
  std::sort(missingStamps.begin(), missingStamps.end());
  EXPECT_EQ(missingStamps, (Ids{4, 7}));
}

TEST_F(RepairSweeps, SweepsReturnTheMostRecentlyChangedFirstUpToTheLimit) {
  // State time orders four sweeps, modification time the two stamp sweeps; they disagree here.
  for (std::int64_t id = 1; id <= 6; ++id) {
    // State times rise from 10 to 60 while modification times fall from 99 to 94. A sweep that
    // ordered by the wrong column would return the list reversed.
    add({.id = id,
         .state = 8,
         .stateTime = static_cast<double>(10 * id),
         .modifiedAt = static_cast<double>(100 - id),
         .titleModel = "t"});
    addTag(id, "ai", "llm");
  }
  // Stored last but placed by its times: state time 35 puts it between item 4 with 40 and item 3
  // with 30, and modification time 50 puts it at the end of the stamp sweeps. Insertion order or
  // id order would fail both checks.
  add({.id = 7, .state = 8, .stateTime = 35, .modifiedAt = 50, .titleModel = "t"});
  addTag(7, "ai", "llm");

  EXPECT_EQ(embeddings(), (Ids{6, 5, 4, 7, 3, 2, 1}));
  EXPECT_EQ(embeddings(3), (Ids{6, 5, 4}));
  EXPECT_EQ(summaries(kPlaceholder, 2), (Ids{6, 5}));
  EXPECT_EQ(titleStamps(4), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(tagStamps(), (Ids{1, 2, 3, 4, 5, 6, 7}));
  // A limit below 1 lists nothing (SQLite would read a negative one as no limit).
  EXPECT_TRUE(embeddings(0).empty());
  EXPECT_TRUE(embeddings(-1).empty());
  EXPECT_TRUE(tagStamps(-5).empty());
}

// An empty answer is remembered along with the question that gave it, and may be reused only while
// the database, the current Set and the placeholder are unchanged. The trace counts the statements
// that really ran, which the returned ids cannot show.
TEST_F(RepairSweeps, ASweepThatFoundNothingIsNotReadAgainUntilTheDatabaseOrTheSetChanges) {
  add({.id = 1, .state = 8});
  addChunk(1);
  testing_support::PipelineQueueStatementTrace trace(db);
  const auto sweepsRead = [&] { return trace.parameterCounts("FROM chunks c").size(); };
  EXPECT_TRUE(embeddings().empty());
  EXPECT_TRUE(embeddings().empty());
  EXPECT_EQ(sweepsRead(), 1u);

  // A write of the program's own, then one of another connection: each makes it read again.
  add({.id = 2, .state = 8});
  EXPECT_EQ(embeddings(), Ids{2});
  addChunk(2);
  EXPECT_TRUE(embeddings().empty());
  // Four calls so far but three reads: the first, the one after item 2 was added and the one after
  // its chunk was added. The second call was answered from memory.
  EXPECT_EQ(sweepsRead(), 3u);
  // A plain SQLite connection to the same file goes past the program's own write path, so the
  // store must notice the change in the database itself. Reusing the remembered empty answer here
  // would leave item 2 without its repair.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM chunks WHERE item_id = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(embeddings(), Ids{2});
  addChunk(2);
  EXPECT_TRUE(embeddings().empty());

  // Another current Set is another question; so is another placeholder for the summary sweep.
  const std::size_t before = sweepsRead();
  db.defaults().setString("dataSets.currentSetId", "B");
  // Set B has no items in this test, so the answer is empty again, and just the read count can
  // show that the answer for Set A was not reused.
  EXPECT_TRUE(embeddings().empty());
  EXPECT_EQ(sweepsRead(), before + 1);
  EXPECT_TRUE(summaries("one placeholder").empty());
  EXPECT_TRUE(summaries("one placeholder").empty());
  EXPECT_TRUE(summaries("another").empty());
  // Three calls, two reads: repeating the same placeholder reuses the empty answer, while a new
  // placeholder asks again.
  EXPECT_EQ(trace.parameterCounts("FROM item_summaries su").size(), 2u);
}

TEST_F(RepairSweeps, SweepsRunOnEitherReadQueueAndWithoutThePipelineConnection) {
  add({.id = 1, .state = 6});
  EXPECT_EQ(db.onReadQueue([&] { return store().listTitleOrLaterItemIdsMissingModelTitle(25); }), (Ids{1}));
  // With its own connection closed, work on the pipeline queue must still find a connection to
  // read from. Both kinds of sweep are tried there, and an empty list would mean that repairs stop
  // silently.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(titles(), (Ids{1}));
  EXPECT_EQ(db.onPipelineQueue(
                [&] { return store().listAIPipelineSweepCandidateIds("folder:a", kPlaceholder, {}); }),
            (Ids{1}));
}

// An item is returned when its state is even and its summary, title, model tag or one of the
// stamps is missing, or when a stamp is older than the regeneration date. Odd states belong to
// work in progress and are left alone, as is content that is NULL or one of the pending texts.
TEST_F(RepairSweeps, AISweepListsItemsMissingOutputOrStampedBeforeTheRegeneration) {
  struct Case {
    int state;
    bool summary;
    std::optional<std::string> title;
    std::optional<double> titleStamp;
    bool llmTag;
    std::optional<double> tagsStamp;
    std::optional<std::string> content;
    bool atEpoch;  // returned with the regeneration date 1970-01-01
    bool atLater;  // returned with the regeneration date 1000
  };
  const std::string kText = "Text";
  const Case cases[] = {
      {8, true, "T", 2000, true, 2000, kText, false, false},  // complete and fresh
      {8, true, "T", 500, true, 2000, kText, false, true},    // title made before the regeneration
      {8, true, "T", 2000, true, 500, kText, false, true},    // tags made before it
      {8, true, "T", 1000, true, 1000, kText, false, false},  // made at it: not older
      {8, false, "T", 2000, true, 2000, kText, true, true},
      {6, true, "  ", 2000, true, 2000, kText, true, true},
      {8, true, "T", std::nullopt, true, 2000, kText, true, true},
      {8, true, "T", 2000, false, 2000, kText, true, true},
      {8, true, "T", 2000, true, std::nullopt, kText, true, true},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, kText, true, true},
      {2, false, std::nullopt, std::nullopt, false, std::nullopt, kText, true, true},
      {4, false, std::nullopt, std::nullopt, false, std::nullopt, kText, true, true},
      {1, false, std::nullopt, std::nullopt, false, std::nullopt, kText, false, false},
      {3, false, std::nullopt, std::nullopt, false, std::nullopt, kText, false, false},
      {5, false, std::nullopt, std::nullopt, false, std::nullopt, kText, false, false},
      {7, false, std::nullopt, std::nullopt, false, std::nullopt, kText, false, false},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, "[Image - OCR pending]", false, false},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, "[HTML - Extraction pending]", false,
       false},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, "[HTML - Press \u2B07 to extract]", false,
       false},
      {2, false, std::nullopt, std::nullopt, false, std::nullopt, "[HTML - Readability pending]", false,
       false},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, false, false},
      {0, false, std::nullopt, std::nullopt, false, std::nullopt, " [Image - OCR pending]", true, true},
  };
  Ids atEpoch;
  Ids atLater;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    // Modification times fall as ids rise, so the expected lists, built in ascending order, also
    // check that the newest item comes first.
    add({.id = id,
         .state = c.state,
         .modifiedAt = 5000.0 - static_cast<double>(id),
         .titleModel = c.title,
         .titleModelTs = c.titleStamp,
         .tagsLlmTs = c.tagsStamp,
         .content = c.content});
    if (c.summary) addSummary(id, "en", "A summary.");
    if (c.llmTag) addTag(id, "ai", "llm");
    if (c.atEpoch) atEpoch.push_back(id);
    if (c.atLater) atLater.push_back(id);
    ++id;
  }
  EXPECT_EQ(aiSweep("folder:a", 0), atEpoch);
  // A stamp of 500 lies before 1000 and brings in items 2 and 3, which the run at the epoch left
  // out. Item 4 is stamped exactly 1000 and stays out, because the comparison is strict.
  EXPECT_EQ(aiSweep("folder:a", 1000), atLater);
}

// Unlike the repair sweeps, this one returns demo items: item 2 comes first with modification time
// 30, then item 1 with 10. The deleted item 3 would stand between them with 20.
TEST_F(RepairSweeps, AISweepKeepsToOneActiveNonInternalSourceAndKeepsDemoItems) {
  add({.id = 1, .state = 8, .modifiedAt = 10});
  add({.id = 2, .state = 8, .modifiedAt = 30, .metadata = R"({"bundled_demo_item":1})"});
  add({.id = 3, .state = 8, .modifiedAt = 20, .deleted = 1});
  add({.id = 4, .source = 2, .state = 8});
  add({.id = 5, .source = 3, .state = 8});
  add({.id = 6, .source = 4, .state = 8});
  EXPECT_EQ(aiSweep("folder:a", 0), (Ids{2, 1}));
  EXPECT_EQ(aiSweep("folder:b", 0), (Ids{4}));  // the current Set is not consulted
  EXPECT_TRUE(aiSweep("folder:off", 0).empty());
  EXPECT_TRUE(aiSweep("helpdocs://docs", 0).empty());
  EXPECT_TRUE(aiSweep("unknown", 0).empty());
  EXPECT_TRUE(aiSweep("", 0).empty());
}

TEST_F(RepairSweeps, AStatementThatCannotPrepareListsNothingAndOnlyTheSourceSweepLogs) {
  add({.id = 1, .state = 8, .titleModel = "t"});
  // Any statement that names the dropped table now fails to prepare, while sweeps that do not use
  // it keep working. The item has a title without a stamp and no chunks, so those sweeps have
  // something to return.
  exec("DROP TABLE item_tags");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tags().empty());
  EXPECT_TRUE(tagStamps().empty());
  // Sweeps that do not read the tag links still answer.
  EXPECT_EQ(embeddings(), (Ids{1}));
  EXPECT_EQ(titleStamps(), (Ids{1}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(aiSweep("folder:a", 0).empty());
  const std::string output = ::testing::internal::GetCapturedStdout();
  // The source sweep also needs the tag links, so it fails the same way but logs the reason SQLite
  // gave. The two tag sweeps above fail without a word.
  EXPECT_NE(output.find("Failed preparing AI pipeline sweep candidates query: no such table: item_tags"),
            std::string::npos)
      << output;
}

TEST(RepairSweepsDeathTest, EachSweepAssertsItIsOnAReadQueueUnderItsOwnName) {
  // This style runs the test binary again for each expected death instead of just forking. A fork
  // copies only the calling thread, so code that relies on other threads could hang in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry names the place of the call, the call and the message it must die with. The message
  // holds the operation's own name with its argument labels, so a guard copied from another sweep
  // fails here.
  testing_support::expectGuardDeaths({
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listEmbeddingsCompleteItemIdsMissingChunks(1); },
       "DB read off-queue access in listEmbeddingsCompleteItemIdsMissingChunks(limit:)"},
      {CallSite::writeQueue,
       [](ProcessingStateStore& s) { s.listSummaryOrLaterItemIdsMissingAnyValidMicroSummary("x", 1); },
       "DB read off-queue access in "
       "listSummaryOrLaterItemIdsMissingAnyValidMicroSummary(invalidSummaryPlaceholder:limit:)"},
      {CallSite::foreignThread,
       [](ProcessingStateStore& s) { s.listTitleOrLaterItemIdsMissingModelTitle(1); },
       "DB read off-queue access in listTitleOrLaterItemIdsMissingModelTitle(limit:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.listItemIdsWithModelTitleMissingTimestamp(1); },
       "DB read access on main thread in listItemIdsWithModelTitleMissingTimestamp(limit:)"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listItemIdsWithLLMTagsMissingTimestamp(1); },
       "DB read off-queue access in listItemIdsWithLLMTagsMissingTimestamp(limit:)"},
      // The guard comes before the limit is looked at.
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listCompleteItemIdsMissingLLMTags(0); },
       "DB read off-queue access in listCompleteItemIdsMissingLLMTags(limit:)"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listAIPipelineSweepCandidateIds("n", "x", {}); },
       "DB read off-queue access in "
       "listAIPipelineSweepCandidateIds(sourceNamespace:invalidSummaryPlaceholder:lastRegenDate:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
