// The pipeline's selection reads on a real database file: which items are ready and in which order
// the limited lists give them, the by-id forms for lists of any length, the scheduling facts read in
// batches, the watchdog's aggregate, and the queues they may run on.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ExtractionPlaceholders.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/processing/ProcessingTestSupport.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::TestDatabase;
using Ids = std::vector<std::int64_t>;

// The retry time that marks an embedding failure as final. The ready-rule cases pin how closely a
// stored time must match: half a second to either side still counts as the marker, a whole second
// below is an ordinary retry time.
constexpr double kMarker = EmbeddingTerminalFailure::kRetryNotBeforeSeconds;

// The sources the tests refer to by number: 1 is active in Set A, 2 is active in Set B, 3 is
// inactive, 4 is built-in help that belongs to no Set, and 5 is inactive help.
constexpr std::string_view kSources = testing_support::kProcessingSourcesSql;

// The defaults describe a ready item: pending, not deleted, with text and title, in an active
// source of the current Set. A test names just the fields it changes. Designated initialisers must
// follow the order of declaration, so moving a field breaks the calls that name it.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  // A raw number, not the enum. Even values from 0 to 6 wait for a stage, odd ones are in a
  // stage's hands, 8 is complete.
  int state = 0;
  double stateTime = 100;
  double modifiedAt = 100;
  std::optional<std::string> content = "Some text";
  std::optional<std::string> title = "A title";
  std::string metadata = "{}";
  int deleted = 0;
  std::optional<double> embeddingNotBefore;
  std::optional<double> summaryNotBefore;
  std::optional<double> titleNotBefore;
  std::optional<double> tagsNotBefore;
  std::int64_t embeddingCount = 0;
  std::int64_t summaryCount = 0;
  std::int64_t titleCount = 0;
  std::int64_t tagsCount = 0;
  // Also a raw number, so that tests can store values that are no stage, such as 3, 8 or -1.
  std::optional<std::int64_t> failedAtStage;
  std::optional<std::string> failureReason;
  std::optional<std::string> titleModel;
  std::optional<double> tagsLlmTs;
};

// A parameter that is never bound reads as NULL in SQLite, so skipping the bind is how an absent
// value gets stored. This relies on the statement arriving without bindings from an earlier use.
void bindOptional(sqlite3_stmt* s, int index, const std::optional<double>& value) {
  if (value) sqlite3_bind_double(s, index, *value);
}

void bindOptionalText(SourcesDatabase& db, sqlite3_stmt* s, int index,
                      const std::optional<std::string>& value) {
  if (value) db.bindText(*value, s, index);
}

// Fixture for the selection reads. Rows are written on the write queue and the reads run on the
// pipeline queue, because the store asserts the queue it is called on. The two tracing helpers
// watch the pipeline connection to show how many statements a read runs and whether they were kept
// prepared.
class PipelineCandidates : public ::testing::Test, protected testing_support::ProcessingRowsDatabase {
 protected:
  void SetUp() override {
    exec(std::string(kSources));
    // With Set A current, items of source 2 do not count. Tests that need every Set call
    // noCurrentSet.
    db.defaults().setString("dataSets.currentSetId", "A");
  }

  void add(const ItemRow& row) {
    const bool done = db.onWriteQueue([&] {
      // The name, the creation time 50 and the word count 7 are literals in the SQL and take no
      // parameter number, so the indexes below count question marks, not columns: metadata is the
      // tenth column but parameter 7. A new column means renumbering everything after it.
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, created_at, modified_at, "
          "word_count, metadata_json, deleted, processing_state, processing_state_updated_at, "
          "embedding_retry_count, embedding_retry_not_before, summary_retry_count, summary_retry_not_before, "
          "title_retry_count, title_retry_not_before, tags_retry_count, tags_retry_not_before, "
          "failed_at_stage, failure_reason, title_model, tags_llm_ts) "
          "VALUES (?, ?, ?, 'name', ?, ?, 50, ?, 7, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          [&](sqlite3_stmt* s) {
            SourcesDatabase& d = db.db();
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, row.source);
            d.bindText("item-" + std::to_string(row.id), s, 3);
            bindOptionalText(d, s, 4, row.title);
            bindOptionalText(d, s, 5, row.content);
            sqlite3_bind_double(s, 6, row.modifiedAt);
            d.bindText(row.metadata, s, 7);
            sqlite3_bind_int(s, 8, row.deleted);
            sqlite3_bind_int(s, 9, row.state);
            sqlite3_bind_double(s, 10, row.stateTime);
            sqlite3_bind_int64(s, 11, row.embeddingCount);
            bindOptional(s, 12, row.embeddingNotBefore);
            sqlite3_bind_int64(s, 13, row.summaryCount);
            bindOptional(s, 14, row.summaryNotBefore);
            sqlite3_bind_int64(s, 15, row.titleCount);
            bindOptional(s, 16, row.titleNotBefore);
            sqlite3_bind_int64(s, 17, row.tagsCount);
            bindOptional(s, 18, row.tagsNotBefore);
            if (row.failedAtStage) sqlite3_bind_int64(s, 19, *row.failedAtStage);
            bindOptionalText(d, s, 20, row.failureReason);
            bindOptionalText(d, s, 21, row.titleModel);
            bindOptional(s, 22, row.tagsLlmTs);
          });
    });
    ASSERT_TRUE(done) << "item " << row.id;
  }

  // count items from firstId on, in the state, of source 1, modified at 1000 + id: the higher id the newer.
  void addMany(std::int64_t firstId, std::int64_t count, int state) {
    // k runs from 0 to count - 1, so addMany(1000, 400, 6) makes ids 1000 to 1399 with dates 2000
    // to 2399. The count must be at least 1: the first row of the recursion does not depend on it.
    exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < " +
         std::to_string(count) +
         ") INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, "
         "metadata_json, processing_state, processing_state_updated_at) SELECT " +
         std::to_string(firstId) + " + k, 1, 'bulk-' || (" + std::to_string(firstId) +
         " + k), 'name', 'title', 'text', 1000 + " + std::to_string(firstId) + " + k, '{}', " +
         std::to_string(state) + ", 100 FROM n");
  }

  ProcessingStateStore& store() { return db->processing(); }
  std::vector<PipelineCandidate> candidates(std::int64_t limit) {
    // The store asserts that it is on a read queue, so this wrapper and its siblings hop there.
    // Their results are plain values and can be checked on the test's own thread.
    return db.onPipelineQueue([&] { return store().listStrictPipelineCandidates(limit); });
  }
  std::vector<PipelineCandidate> candidatesById(const Ids& ids) {
    return db.onPipelineQueue([&] { return store().listStrictPipelineCandidatesForItemIds(ids); });
  }
  std::vector<PipelineCandidateHeader> headers(std::int64_t limit) {
    return db.onPipelineQueue([&] { return store().listStrictPipelineCandidateHeaders(limit); });
  }
  std::vector<PipelineCandidateHeader> headersById(const Ids& ids) {
    return db.onPipelineQueue([&] { return store().listStrictPipelineCandidateHeadersForItemIds(ids); });
  }
  PipelineSchedulingFactsMap facts(const Ids& ids, std::string_view language = "en") {
    return db.onPipelineQueue([&] { return store().pipelineSchedulingFacts(ids, language); });
  }
  WatchdogMetrics watchdog(double staleBefore) {
    return db.onPipelineQueue([&] { return store().watchdogMetrics(dateFromSecondsSince1970(staleBefore)); });
  }

  // Runs fn on the pipeline queue and returns the parameter count of every statement that started
  // on the pipeline connection meanwhile.
  template <class F>
  std::vector<int> statementsDuring(F fn) {
    std::vector<int> parameterCounts;
    db.onPipelineQueue([&] {
      // The trace belongs to one connection, so it must be set on the handle that the reads use on
      // this queue. Statements on the write connection are not seen.
      sqlite3* handle = db->internals().readLease().get();
      sqlite3_trace_v2(
          handle, SQLITE_TRACE_STMT,
          [](unsigned, void* context, void* statement, void*) {
            // SQLite takes a plain function pointer, so the lambda cannot capture and the vector
            // arrives as the context pointer. For this event the third argument is the statement
            // that is starting.
            static_cast<std::vector<int>*>(context)->push_back(
                sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(statement)));
            return 0;
          },
          &parameterCounts);
      fn();
      // The trace has to end before the function returns: it holds a pointer to the local vector,
      // and a later statement would write through it.
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    });
    return parameterCounts;
  }

  // Runs fn on the pipeline queue; for every statement containing fragment that started on the
  // pipeline connection meanwhile, how many runs that statement had behind it (0: prepared anew).
  template <class F>
  std::vector<int> earlierRunsDuring(std::string_view fragment, F fn) {
    // Bundles the text to look for with the list to fill, since the trace callback gets a single
    // context pointer.
    struct Seen {
      std::string_view fragment;
      std::vector<int> runs;
    } seen{fragment, {}};
    db.onPipelineQueue([&] {
      sqlite3* handle = db->internals().readLease().get();
      sqlite3_trace_v2(
          handle, SQLITE_TRACE_STMT,
          [](unsigned, void* context, void* started, void*) {
            auto* statement = static_cast<sqlite3_stmt*>(started);
            auto* into = static_cast<Seen*>(context);
            const char* sql = sqlite3_sql(statement);
            // sqlite3_sql may return null, which a string_view must not be built from. The last
            // argument of sqlite3_stmt_status is 0, so reading the run counter does not reset it
            // and a later call can still see the total.
            if (sql != nullptr && std::string_view(sql).find(into->fragment) != std::string_view::npos)
              into->runs.push_back(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0));
            return 0;
          },
          &seen);
      fn();
      // Taken off before the local record goes out of scope, as in statementsDuring.
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    });
    return seen.runs;
  }
};

// Works for candidates and headers alike, as both hold an item with an id. The order of the list
// is kept, so tests of the order use this directly.
template <class Record>
Ids idsOf(const std::vector<Record>& records) {
  Ids ids;
  for (const Record& record : records) ids.push_back(*record.item.id);
  return ids;
}

// For tests that ask which items come back and not in what order, above all for the by-id forms.
template <class Record>
Ids sortedIdsOf(const std::vector<Record>& records) {
  Ids ids = idsOf(records);
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <class Record>
std::vector<int> statesOf(const std::vector<Record>& records) {
  std::vector<int> states;
  for (const Record& record : records) states.push_back(rawValue(record.state));
  return states;
}

// The expected list: `pending` pending ids newest first (the bulk ids 1..20 are newer the higher),
// then `rest` state-6 ids newest first (ids 1000..1399).
Ids expectedShares(std::int64_t pendingCount, std::int64_t pending, std::int64_t rest) {
  // expectedShares(3, 3, 150) gives 3, 2, 1 and then 1399 down to 1250. The first argument is the
  // number of pending items stored, which is also the highest pending id; the other two are how
  // many of each kind the list should show.
  Ids ids;
  for (std::int64_t k = 0; k < pending; ++k) ids.push_back(pendingCount - k);
  for (std::int64_t k = 0; k < rest; ++k) ids.push_back(1399 - k);
  return ids;
}

TEST_F(PipelineCandidates, LimitedListsGivePendingAQuarterButAtLeastTenPlacesAndNeverHandOverShares) {
  // 400 items are more than any limit below can show, so the length of the second part is set by
  // its share and not by a lack of rows. Their dates are newer than those of the pending items,
  // which still come first.
  addMany(1000, 400, 6);
  addMany(1, 3, 0);
  // 3 pending fill 3 of their 50 places; the 47 left are not given to the state-6 items.
  EXPECT_EQ(idsOf(candidates(200)), expectedShares(3, 3, 150));
  EXPECT_EQ(idsOf(headers(200)), expectedShares(3, 3, 150));
  // All five places belong to pending here, so the two that stay unused are not filled either.
  EXPECT_EQ(idsOf(candidates(5)), expectedShares(3, 3, 0));

  addMany(4, 17, 0);  // 20 pending now
  struct Case {
    std::int64_t limit;
    std::int64_t pending;
    std::int64_t rest;
  };
  // The pending share is a quarter of the limit, raised to ten and capped at the limit. For 200 it
  // is 50, of which 20 items exist, and 150 are left for the rest. For 40 it is exactly 10. For 12
  // a quarter is 3, raised to 10, which leaves 2. For 5 the cap applies and nothing is left. Zero
  // and negative limits give an empty list.
  const Case cases[] = {
      {200, 20, 150}, {40, 10, 30}, {12, 10, 2}, {10, 10, 0}, {5, 5, 0}, {1, 1, 0}, {0, 0, 0}, {-1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idsOf(candidates(c.limit)), expectedShares(20, c.pending, c.rest)) << "limit " << c.limit;
    EXPECT_EQ(idsOf(headers(c.limit)), expectedShares(20, c.pending, c.rest)) << "limit " << c.limit;
  }
}

TEST_F(PipelineCandidates, TheOtherReadyItemsComeNearestToCompleteFirstWhateverTheirDates) {
  // The older the higher the state, so ordering by date alone would reverse the list.
  add({.id = 1, .state = 2, .modifiedAt = 900});
  add({.id = 2, .state = 4, .modifiedAt = 500});
  add({.id = 3, .state = 6, .modifiedAt = 100});
  add({.id = 4, .state = 2, .modifiedAt = 950});
  add({.id = 5, .state = 6, .modifiedAt = 200});
  add({.id = 6, .state = 4, .modifiedAt = 400});
  add({.id = 7, .state = 0, .modifiedAt = 10});
  // Item 7 is the oldest but pending, so it leads. Then state 6 with 5 (date 200) before 3 (100),
  // state 4 with 2 (500) before 6 (400), and state 2 with 4 (950) before 1 (900): the state
  // decides first and the newer date second.
  EXPECT_EQ(idsOf(candidates(200)), (Ids{7, 5, 3, 2, 6, 4, 1}));
  EXPECT_EQ(statesOf(headers(200)), (std::vector<int>{0, 6, 6, 4, 4, 2, 2}));
  // The rest's share of a limit of 12 is 2: the two state-6 items.
  EXPECT_EQ(idsOf(candidates(12)), (Ids{7, 5, 3}));
}

TEST_F(PipelineCandidates, ReadyRuleDecidesWhichItemsTheListsAndTheByIdFormsReturn) {
  struct Case {
    ItemRow row;
    // In the table below the two flags differ only for pending items with the terminal marker.
    bool limited;  // in the limited lists
    bool byId;     // in the by-id lists
  };
  const std::string kOcr(kExtractionPlaceholders[0]);
  const std::string kReadability(kExtractionPlaceholders[3]);
  // Each row starts from the ready default and changes what its rule is about. A demo mark hides
  // an item when it is 1 or true; 0 and 2 do not. The marker in the embedding retry time matters
  // for pending items alone: at state 2 it changes nothing. Missing text is fine while pending but
  // rules an item out at state 2.
  const Case cases[] = {
      {{.state = 0}, true, true},
      {{.state = 2}, true, true},
      {{.state = 4}, true, true},
      {{.state = 6}, true, true},
      {{.state = 1}, false, false},
      {{.state = 3}, false, false},
      {{.state = 5}, false, false},
      {{.state = 7}, false, false},
      {{.state = 8}, false, false},
      {{.state = 0, .deleted = 1}, false, false},
      {{.state = 0, .metadata = R"({"bundled_demo_item":1})"}, false, false},
      {{.state = 6, .metadata = R"({"bundled_demo_item":true})"}, false, false},
      {{.state = 0, .metadata = R"({"bundled_demo_item":0})"}, true, true},
      {{.state = 0, .metadata = R"({"bundled_demo_item":2})"}, true, true},
      // Given up for good at embeddings: named by id it still comes back.
      {{.state = 0, .embeddingNotBefore = kMarker}, false, true},
      {{.state = 0, .embeddingNotBefore = kMarker - 0.5}, false, true},
      {{.state = 0, .embeddingNotBefore = kMarker + 0.5}, false, true},
      {{.state = 0, .embeddingNotBefore = kMarker - 1}, true, true},
      {{.state = 0, .embeddingNotBefore = 1e9}, true, true},  // ordinary back-off is the dispatcher's
      {{.state = 2, .embeddingNotBefore = kMarker}, true, true},
      // Placeholders: the pending stage extracts them; later stages have no text to work on.
      {{.state = 0, .content = kReadability}, true, true},
      {{.state = 2, .content = kReadability}, false, false},
      {{.state = 4, .content = std::string(kExtractionPlaceholders[0])}, false, false},
      {{.state = 6, .content = std::string(kExtractionPlaceholders[1])}, false, false},
      {{.state = 2, .content = std::string(kExtractionPlaceholders[2])}, false, false},
      {{.state = 0, .content = kOcr}, true, true},
      {{.state = 2, .content = " " + kOcr}, true, true},  // compared whole and byte-exact
      {{.state = 2, .content = "[image - ocr pending]"}, true, true},
      {{.state = 2, .content = std::nullopt}, false, false},
      {{.state = 0, .content = std::nullopt, .title = std::nullopt}, true, true},
      // Sources: Set B, inactive, built-in help (no Set), inactive help.
      {{.source = 2, .state = 0}, false, false},
      {{.source = 3, .state = 0}, false, false},
      {{.source = 4, .state = 4}, true, true},
      {{.source = 5, .state = 0}, false, false},
  };
  Ids limited;
  Ids byId;
  Ids all;
  std::int64_t id = 1;
  // Taken by copy, because the row gets its id here.
  for (Case c : cases) {
    // Ids follow the order of the table, so the two expected lists come out ascending and match
    // the sorted results. When one of them differs, the id is the position of the case, counted
    // from 1.
    c.row.id = id;
    add(c.row);
    if (c.limited) limited.push_back(id);
    if (c.byId) byId.push_back(id);
    all.push_back(id);
    ++id;
  }
  // The limit must leave room for every ready case: 200 gives pending items 50 places and the
  // others 150. A table that outgrew one of these shares would fail here for that reason and not
  // because of the ready rule.
  EXPECT_EQ(sortedIdsOf(candidates(200)), limited);
  EXPECT_EQ(sortedIdsOf(headers(200)), limited);
  EXPECT_EQ(sortedIdsOf(candidatesById(all)), byId);
  EXPECT_EQ(sortedIdsOf(headersById(all)), byId);
}

TEST_F(PipelineCandidates, WithoutACurrentSetActiveSourcesOfEverySetCount) {
  // One item for each of the first four sources. With Set A current, 1 and the built-in 4 count.
  // Without a Set, 2 joins them, while 3 stays out because its source is inactive.
  add({.id = 1, .source = 1});
  add({.id = 2, .source = 2});
  add({.id = 3, .source = 3});
  add({.id = 4, .source = 4});
  EXPECT_EQ(sortedIdsOf(candidates(200)), (Ids{1, 4}));
  noCurrentSet();
  EXPECT_EQ(sortedIdsOf(candidates(200)), (Ids{1, 2, 4}));
  EXPECT_EQ(sortedIdsOf(headersById({1, 2, 3, 4})), (Ids{1, 2, 4}));
  EXPECT_TRUE(watchdog(0).hasCandidates);
}

TEST_F(PipelineCandidates, CandidatesCarryTheRowAndHeadersLeaveOutTheTextButCarryTheRetryTimes) {
  // The four retry times cover the marker, zero, a negative value and a normal fraction, so that
  // the header shows how each is read.
  add({.id = 1,
       .state = 0,
       .stateTime = 1234.5,
       .modifiedAt = 300,
       .content = "Full text",
       .metadata = R"({"filepath":"\/a\/b.md"})",
       .embeddingNotBefore = kMarker,
       .summaryNotBefore = 0,
       .titleNotBefore = -5,
       .tagsNotBefore = 2000.25});
  add({.id = 2, .state = 6, .content = std::nullopt});  // not ready: no text
  add({.id = 3, .state = 0, .content = std::nullopt, .title = std::nullopt});

  const std::vector<PipelineCandidate> full = candidatesById({1, 3});
  ASSERT_EQ(full.size(), 2u);
  // The test takes the two results by id instead of relying on the order in which the by-id form
  // returns them.
  const PipelineCandidate& first = full[0].item.id == 1 ? full[0] : full[1];
  const PipelineCandidate& empty = full[0].item.id == 1 ? full[1] : full[0];
  EXPECT_EQ(first.item.sourceId, 1);
  EXPECT_EQ(first.item.itemId, "item-1");
  EXPECT_EQ(first.item.displayName, "name");
  EXPECT_EQ(first.item.title, "A title");
  EXPECT_EQ(first.item.content, "Full text");
  EXPECT_EQ(first.item.createdAt, dateFromSecondsSince1970(50));
  EXPECT_EQ(first.item.modifiedAt, dateFromSecondsSince1970(300));
  EXPECT_EQ(first.item.wordCount, 7);
  // The stored text has escaped slashes; the decoded value has plain ones.
  EXPECT_EQ(first.item.metadataString("filepath"), "/a/b.md");
  EXPECT_FALSE(first.item.isDeleted);
  EXPECT_EQ(first.state, PipelineProcessingState::pending);
  EXPECT_EQ(first.stateUpdatedAt, dateFromSecondsSince1970(1234.5));
  // NULL text reads as empty, so the pipeline's no-content path gets the item.
  EXPECT_EQ(empty.item.content, "");
  EXPECT_EQ(empty.item.title, "");

  const std::vector<PipelineCandidateHeader> header = headersById({1});
  ASSERT_EQ(header.size(), 1u);
  EXPECT_EQ(header[0].item.content, "");
  EXPECT_EQ(header[0].item.title, "A title");
  EXPECT_EQ(header[0].stateUpdatedAt, dateFromSecondsSince1970(1234.5));
  // The marker survives the read as stored.
  EXPECT_EQ(header[0].embeddingRetryNotBefore, kMarker);
  EXPECT_TRUE(header[0].isTerminalEmbeddingFailure());
  // Zero and -5 are stored for summary and title but read as no retry time. Only a time above
  // zero, like the 2000.25 for tags, comes back as a value.
  EXPECT_EQ(header[0].summaryRetryNotBefore, std::nullopt);
  EXPECT_EQ(header[0].titleRetryNotBefore, std::nullopt);
  EXPECT_EQ(header[0].tagsRetryNotBefore, 2000.25);

  add({.id = 4, .state = 2, .embeddingNotBefore = 5000, .summaryNotBefore = 6000});
  const std::vector<PipelineCandidateHeader> limited = headers(200);
  // Of four items, two are listed: 1 carries the terminal marker and 2 has no text at state 6.
  // Item 3 has no text either but is pending, so it stays and comes first.
  ASSERT_EQ(idsOf(limited), (Ids{3, 4}));
  EXPECT_EQ(limited[1].item.content, "");
  EXPECT_EQ(limited[1].embeddingRetryNotBefore, 5000);
  EXPECT_EQ(limited[1].summaryRetryNotBefore, 6000);
  EXPECT_FALSE(limited[1].isTerminalEmbeddingFailure());
}

// A header carries of the metadata only the namespace and the file path the dispatch orders sources
// by: a clip's transcript of megabytes is neither copied out nor decoded for it, in either form.
TEST_F(PipelineCandidates, HeadersCarryOnlyTheNamespaceAndFilePathOfTheMetadata) {
  // 4 << 20 is 4194304 characters, enough to stand for the large transcripts the headers must
  // leave behind.
  const std::string transcript(4 << 20, 't');
  add({.id = 1,
       .state = 0,
       .content = "Text",
       .metadata = R"({"namespace":"browser-clips:S","filepath":"\/q\/a.json","transcript":")" + transcript +
                   R"("})"});
  add({.id = 2, .state = 0, .content = "Text"});
  // The by-id and the limited form are held to the same result.
  for (const std::vector<PipelineCandidateHeader>& read : {headersById({1, 2}), headers(10)}) {
    ASSERT_EQ(read.size(), 2u);
    for (const PipelineCandidateHeader& header : read) {
      // Item 2 was stored with an empty object. Its header must still have metadata, just without
      // the two keys.
      ASSERT_TRUE(header.item.metadata.has_value());
      if (header.item.id == 1) {
        // The whole object is compared, so any further key would fail the test, the transcript
        // included.
        EXPECT_EQ(*header.item.metadata,
                  nlohmann::json({{"namespace", "browser-clips:S"}, {"filepath", "/q/a.json"}}));
      } else {
        EXPECT_EQ(header.item.metadataString("namespace"), std::nullopt);
        EXPECT_EQ(header.item.metadataString("filepath"), std::nullopt);
      }
    }
  }
  const std::vector<PipelineCandidate> full = candidatesById({1});
  ASSERT_EQ(full.size(), 1u);
  // The full candidate is the counterpart: it keeps the metadata complete, with all 4194304
  // characters.
  EXPECT_EQ(full[0].item.metadataString("transcript")->size(), transcript.size());
}

TEST_F(PipelineCandidates, ByIdFormsAnswerALongListLikeAShortOne) {
  addMany(1, 2000, 0);
  add({.id = 3000, .state = 5});

  // No usable id: empty, and not one statement runs (the current Set is not read either).
  EXPECT_TRUE(statementsDuring([&] {
                // Ids of zero or below cannot name an item. Once they are dropped nothing is left
                // to ask, and the read has to stop before it touches the connection.
                EXPECT_TRUE(store().listStrictPipelineCandidatesForItemIds(Ids{0, -2}).empty());
                EXPECT_TRUE(store().listStrictPipelineCandidateHeadersForItemIds(Ids{}).empty());
              }).empty());

  // The repeated 5 is asked once, and the unusable ids do not spoil the usable one.
  EXPECT_EQ(idsOf(candidatesById({5, 0, -2, 5})), (Ids{5}));
  // Ids repeated across the slices of 900 still come back once, and missing or unready ones not at all.
  Ids asked;
  // Descending order, so that an answer does not look right merely because it follows the order of
  // the question. With the additions below the list has 2004 entries: 1 comes at the front and
  // again at the end of this run, 1500 is repeated, 3000 is in state 5 and 9999 does not exist.
  for (std::int64_t id = 2000; id >= 1; --id) asked.push_back(id);
  // 1 and 1500 are asked again in another slice than the first time.
  asked.insert(asked.begin(), 1);
  asked.push_back(1500);
  asked.push_back(3000);
  asked.push_back(9999);
  Ids expected;
  for (std::int64_t id = 1; id <= 2000; ++id) expected.push_back(id);
  EXPECT_EQ(sortedIdsOf(candidatesById(asked)), expected);
  EXPECT_EQ(sortedIdsOf(headersById(asked)), expected);

  // Here the number and size of the statements are checked. The smallest item read has 203
  // parameters, well above the 100 used as the dividing line.
  std::vector<int> statements = statementsDuring(
      [&] { EXPECT_EQ(store().listStrictPipelineCandidatesForItemIds(asked).size(), 2000u); });
  // The current-Set read also runs statements; the item reads carry the Set id and at most 900 ids.
  std::erase_if(statements, [](int count) { return count < 100; });
  // 2002 distinct ids: the Set id with 900, 900 and 202 of them.
  EXPECT_EQ(statements, (std::vector<int>{901, 901, 203}));
}

TEST_F(PipelineCandidates, SchedulingFactsMapEachItemWhateverItsSourceOrDeletion) {
  // Gives each fact a value of its own, so that a swapped column shows. The other three items keep
  // their defaults and differ in source, state and deletion.
  add({.id = 1,
       .state = 2,
       .embeddingNotBefore = kMarker,
       .summaryNotBefore = 1500.5,
       .embeddingCount = 3,
       .summaryCount = 2,
       .titleCount = 1,
       .tagsCount = 4,
       .failedAtStage = 0,
       .failureReason = "boom",
       .titleModel = " Model title ",
       .tagsLlmTs = 1700});
  addChunk(1);
  addSummary(1, "en", " A summary. ");
  addSummary(1, "de", "Eine Zusammenfassung.");
  addTag(1, "ai", "llm");
  add({.id = 2, .source = 4, .state = 8, .deleted = 1});  // internal, deleted
  add({.id = 3, .source = 3, .state = 1});                // inactive source
  add({.id = 4, .source = 2, .state = 6});                // another Set
  addTag(4, "mine", "explicit");
  addSummary(4, "de", "Nur Deutsch.");

  // Eight entries name four stored items: 5 does not exist, 0 and -1 are unusable, and 1 is
  // repeated. Ids without a row are left out of the map instead of getting an empty entry.
  const PipelineSchedulingFactsMap map = facts({1, 2, 3, 4, 5, 0, -1, 1}, "en");
  ASSERT_EQ(map.size(), 4u);

  const PipelineSchedulingFacts& one = map.at(1);
  EXPECT_EQ(one.controlInfo.embeddingRetryCount, 3);
  EXPECT_EQ(one.controlInfo.summaryRetryCount, 2);
  EXPECT_EQ(one.controlInfo.titleRetryCount, 1);
  EXPECT_EQ(one.controlInfo.tagsRetryCount, 4);
  EXPECT_TRUE(one.controlInfo.isTerminalEmbeddingFailure());
  EXPECT_EQ(one.controlInfo.summaryRetryNotBefore, 1500.5);
  EXPECT_EQ(one.controlInfo.titleRetryNotBefore, std::nullopt);
  EXPECT_EQ(one.controlInfo.failedStage, PipelineStage::embeddings);
  EXPECT_EQ(one.controlInfo.failureReasonInternal, "boom");
  EXPECT_TRUE(one.hasChunks);
  EXPECT_FALSE(one.sourceIsInternal);
  // The summary comes back with its outer spaces, as stored.
  EXPECT_EQ(one.summaryText, " A summary. ");
  EXPECT_TRUE(one.hasModelTitle);
  EXPECT_EQ(one.tagsLLMTimestamp, dateFromSecondsSince1970(1700));
  EXPECT_TRUE(one.hasLLMTags);

  // A default value stands for an item about which there is nothing to report. Comparing whole
  // records also catches a field that was filled by mistake, for example from another item of the
  // same batch.
  PipelineSchedulingFacts bare;
  EXPECT_EQ(map.at(3), bare);
  bare.sourceIsInternal = true;
  EXPECT_EQ(map.at(2), bare);
  bare.sourceIsInternal = false;
  EXPECT_EQ(map.at(4), bare);  // a summary in another language and a tag of the user's

  // The language code chooses the summary: item 1 has one in German and none in French, which
  // gives no value and not the English text.
  EXPECT_EQ(facts({1}, "de").at(1).summaryText, "Eine Zusammenfassung.");
  EXPECT_EQ(facts({1}, "fr").at(1).summaryText, std::nullopt);
  EXPECT_TRUE(facts({0, -3}).empty());
  EXPECT_TRUE(facts({}).empty());
}

TEST_F(PipelineCandidates, SchedulingFactsReadFailureStageModelTitleAndTagsTimeLeniently) {
  struct Case {
    std::optional<std::int64_t> failedAtStage;
    std::optional<std::string> titleModel;
    std::optional<double> tagsLlmTs;
    std::optional<PipelineStage> stage;
    bool hasModelTitle;
    bool hasTagsTime;
  };
  // Stages are stored as 0, 2, 4 and 6; any other number gives no stage instead of an error. A
  // title model of nothing but spaces, tabs or line breaks counts as none, while "\nT" counts
  // because a letter is left. The tags time must be above zero, so 0 and -3 read as no time.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
      {0, "T", 5, PipelineStage::embeddings, true, true},
      {2, "   ", 0, PipelineStage::summary, false, false},
      {4, "\n\t ", -3, PipelineStage::title, false, false},
      {6, "", 1e9, PipelineStage::tags, false, true},
      {3, "\nT", std::nullopt, std::nullopt, true, false},
      {-1, "x", std::nullopt, std::nullopt, true, false},  // the OCR mark is no stage
      {8, std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  Ids ids;
  std::int64_t id = 1;
  for (const Case& c : cases) {
    add({.id = id, .failedAtStage = c.failedAtStage, .titleModel = c.titleModel, .tagsLlmTs = c.tagsLlmTs});
    ids.push_back(id++);
  }
  const PipelineSchedulingFactsMap map = facts(ids);
  // Checked before the loop, since map.at throws for a missing id and would end the test without
  // naming the item.
  ASSERT_EQ(map.size(), std::size(cases));
  // The ids were given out in table order, so counting again from 1 pairs each case with its
  // facts.
  id = 1;
  for (const Case& c : cases) {
    const PipelineSchedulingFacts& f = map.at(id);
    EXPECT_EQ(f.controlInfo.failedStage, c.stage) << "item " << id;
    EXPECT_EQ(f.hasModelTitle, c.hasModelTitle) << "item " << id;
    EXPECT_EQ(f.tagsLLMTimestamp.has_value(), c.hasTagsTime) << "item " << id;
    ++id;
  }
}

TEST_F(PipelineCandidates, SchedulingFactsReadNineHundredIdsPerStatementIntoOneMap) {
  // State 4 on purpose: the facts are read whatever the state, so these items need not be pending.
  addMany(1, 2000, 4);
  Ids ids;
  for (std::int64_t id = 1; id <= 2000; ++id) ids.push_back(id);
  ids.push_back(77);  // a repeat is asked once
  PipelineSchedulingFactsMap map;
  // Unlike in the candidates test no statement is filtered out: the facts do not depend on the
  // current Set, so the three batches are all that may run.
  const std::vector<int> statements =
      statementsDuring([&] { map = store().pipelineSchedulingFacts(ids, "en"); });
  // The language code and the batch's ids.
  EXPECT_EQ(statements, (std::vector<int>{901, 901, 201}));
  // 900, 900 and 200 ids end up in one map. The first and the last id are looked up to show that a
  // later batch does not replace an earlier one.
  EXPECT_EQ(map.size(), 2000u);
  EXPECT_TRUE(map.contains(1));
  EXPECT_TRUE(map.contains(2000));
}

TEST_F(PipelineCandidates, WatchdogCountsWorkInAStagesHandsAndWhetherReadyWorkExists) {
  const double now = 1'700'000'000;
  // Work that entered its state more than 600 seconds before now counts as stale.
  const double cutOff = now - 600;
  // On an empty database the answer equals the default metrics: no ready work and both counts
  // zero.
  EXPECT_EQ(watchdog(cutOff), WatchdogMetrics{});

  // Items 1, 2, 3, 4 and 8 are in a stage's hands, which makes the 5 expected below. Of these 1, 4
  // and 8 are older than the cut-off, which makes the 3. Item 5 is deleted, 6 belongs to Set B and
  // 7 has an inactive source, so they add to neither count although their times are old.
  add({.id = 1, .state = 3, .stateTime = cutOff - 1});
  add({.id = 2, .state = 5, .stateTime = now});
  add({.id = 3, .state = 7, .stateTime = cutOff});  // at the cut-off: not older
  add({.id = 4, .state = 1, .stateTime = 0});
  add({.id = 5, .state = 3, .stateTime = 1, .deleted = 1});
  add({.id = 6, .source = 2, .state = 3, .stateTime = 1});
  add({.id = 7, .source = 3, .state = 3, .stateTime = 1});
  add({.id = 8, .source = 4, .state = 1, .stateTime = 1});  // internal counts
  // From here on come items that look like work but are not ready: complete, a placeholder at
  // state 2, no text at state 4, deleted, and in another Set. Together they must leave the first
  // field false.
  add({.id = 9, .state = 8});
  add({.id = 10, .state = 2, .content = std::string(kExtractionPlaceholders[3])});
  add({.id = 11, .state = 4, .content = std::nullopt});
  add({.id = 12, .state = 0, .deleted = 1});
  add({.id = 13, .source = 2, .state = 0});
  EXPECT_EQ(watchdog(cutOff), (WatchdogMetrics{false, 5, 3}));
  EXPECT_TRUE(candidates(200).empty());

  // Looser than the lists: demo items and terminal failures are ready work here.
  add({.id = 20, .state = 0, .metadata = R"({"bundled_demo_item":1})"});
  EXPECT_EQ(watchdog(cutOff), (WatchdogMetrics{true, 5, 3}));
  // Removed again so that the next item alone has to turn the flag on.
  exec("DELETE FROM items WHERE id = 20");
  add({.id = 21, .state = 0, .embeddingNotBefore = kMarker - 0.5});
  EXPECT_EQ(watchdog(cutOff), (WatchdogMetrics{true, 5, 3}));
  EXPECT_TRUE(candidates(200).empty());
  // The by-id form agrees with the watchdog about this item; the limited list above leaves it out.
  EXPECT_EQ(idsOf(candidatesById({21})), (Ids{21}));
  exec("DELETE FROM items WHERE id = 21");
  // A placeholder counts as ready work while the item is pending. Item 10 has one at state 2 and
  // did not count.
  add({.id = 22, .state = 0, .content = std::string(kExtractionPlaceholders[0])});
  EXPECT_TRUE(watchdog(cutOff).hasCandidates);
}

TEST_F(PipelineCandidates, ReadsRunThroughBothReadBridgesAndOnEitherReadConnection) {
  add({.id = 1, .state = 2});
  add({.id = 2, .state = 3, .stateTime = 1});
  // Through the bridge the work runs on the pipeline's read queue and the test waits for the
  // result. Two reads in one block share a single hop.
  auto viaPipeline = testing_support::awaitResult(db->performPipelineRead([&] {
    return std::make_pair(idsOf(store().listStrictPipelineCandidates(40)),
                          store().watchdogMetrics(dateFromSecondsSince1970(100)));
  }));
  EXPECT_EQ(viaPipeline.first, (Ids{1}));
  // Item 1 is the ready work; item 2 is in progress since time 1, which is before the cut-off of
  // 100.
  EXPECT_EQ(viaPipeline.second, (WatchdogMetrics{true, 1, 1}));
  auto viaRead = testing_support::awaitResult(db->performRead([&] {
    return idsOf(store().listStrictPipelineCandidateHeadersForItemIds(Ids{1, 2})).size() +
           store().pipelineSchedulingFacts(Ids{1, 2}, "en").size();
  }));
  // One header and two facts: item 2 is in progress, so it has no header, but the facts do not ask
  // whether an item is ready.
  EXPECT_EQ(viaRead, 3u);

  // With the pipeline's own connection closed, the same calls on the same queue must still find an
  // answer.
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(idsOf(candidates(40)), (Ids{1}));
  EXPECT_EQ(facts({2}).size(), 1u);
}

TEST_F(PipelineCandidates, TheRepeatedReadsKeepTheirStatementsPreparedAndAnswerWhatIsStoredNow) {
  add({.id = 1, .state = 2});
  add({.id = 2, .state = 3, .stateTime = 1});
  // The answers are gathered into one value, so each round checks what was read and, apart from
  // that, how often the statements had run.
  struct Answers {
    Ids candidates;
    Ids headers;
    WatchdogMetrics watchdog;
    bool operator==(const Answers&) const = default;
  };
  // Each read as the idle poll makes it, with its limit and cut-off; the candidate lists of both
  // kinds (they differ in their columns) and the watchdog.
  const auto readAll = [&](std::int64_t limit, double staleBefore) {
    Answers answers;
    // The fragment picks the two list statements and skips others, such as the read of the current
    // Set. The result holds one number for candidates and one for headers, in the order of the
    // calls.
    const std::vector<int> runs = earlierRunsDuring("UNION ALL", [&] {
      answers.candidates = idsOf(store().listStrictPipelineCandidates(limit));
      answers.headers = idsOf(store().listStrictPipelineCandidateHeaders(limit));
    });
    const std::vector<int> watchdogRuns = earlierRunsDuring("SELECT EXISTS", [&] {
      answers.watchdog = store().watchdogMetrics(dateFromSecondsSince1970(staleBefore));
    });
    return std::make_tuple(answers, runs, watchdogRuns);
  };

  const auto [first, firstRuns, firstWatchdogRuns] = readAll(40, 100);
  EXPECT_EQ(first, (Answers{{1}, {1}, {true, 1, 1}}));
  // Zero earlier runs: each statement was prepared for this call. Two zeros also mean that
  // candidates and headers do not share a statement.
  EXPECT_EQ(firstRuns, (std::vector<int>{0, 0}));
  EXPECT_EQ(firstWatchdogRuns, (std::vector<int>{0}));

  // The same statements again, over rows that changed and with other values bound: nothing of the
  // last run's bindings or position is left in them.
  add({.id = 3, .state = 0, .modifiedAt = 200});
  // Item 2 leaves its stage, so both watchdog counts have to fall from 1 to 0, while the new
  // pending item 3 has to appear at the head of the lists.
  exec("UPDATE items SET processing_state = 8 WHERE id = 2");
  const auto [second, secondRuns, secondWatchdogRuns] = readAll(40, 100);
  EXPECT_EQ(second, (Answers{{3, 1}, {3, 1}, {true, 0, 0}}));
  EXPECT_EQ(secondRuns, (std::vector<int>{1, 1}));
  EXPECT_EQ(secondWatchdogRuns, (std::vector<int>{1}));
  // Another limit goes into the same statements. If the 40 of the last round were still bound,
  // item 1 would be listed too; with a limit of 1 the single place belongs to pending.
  const auto [cut, cutRuns, cutWatchdogRuns] = readAll(1, 100);
  EXPECT_EQ(cut.candidates, (Ids{3}));
  EXPECT_EQ(cutRuns, (std::vector<int>{2, 2}));

  // Without a current Set the reads have texts of their own, prepared once and then kept too.
  noCurrentSet();
  add({.id = 4, .source = 2, .state = 2});
  const auto [unset, unsetRuns, unsetWatchdogRuns] = readAll(40, 100);
  // Item 4 of Set B now counts. It shares state 2 and date 100 with item 1, and the higher id
  // comes first.
  EXPECT_EQ(unset.candidates, (Ids{3, 4, 1}));
  EXPECT_EQ(unsetRuns, (std::vector<int>{0, 0}));
  EXPECT_EQ(std::get<1>(readAll(40, 100)), (std::vector<int>{1, 1}));
  // This is the third round without a Set, so the watchdog statement has two runs behind it. Had
  // the text used with a Set been taken again, the count would be higher.
  EXPECT_EQ(std::get<2>(readAll(40, 100)), (std::vector<int>{2}));
}

// The one-row reads the pipeline makes around every stage of every item (may the result still be
// stored, which Set owns the item, is a stored output still current): prepared once on the
// connection, then run again with new values over rows that changed.
TEST_F(PipelineCandidates, TheReadsAroundEachStageKeepTheirStatementsPreparedAndAnswerWhatIsStoredNow) {
  add({.id = 1, .state = 2});
  add({.id = 2, .source = 2, .state = 4});
  // ItemRow has no field for the content hash, so it is set afterwards. Item 2 gets neither a hash
  // nor a summary, which the last round depends on.
  exec("UPDATE items SET content_hash = 'h1' WHERE id = 1");
  exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (1, 'en', 'i1', 'First')");
  struct Answers {
    std::optional<std::string> title;
    std::optional<std::string> setId;
    std::optional<std::string> sourceNamespace;
    bool sourceActive = false;
    std::optional<std::string> contentHash;
    std::optional<std::string> summary;
    bool operator==(const Answers&) const = default;
  };
  const auto readAll = [&](std::int64_t itemId, std::int64_t sourceId) {
    Answers answers;
    // Each of the five reads has a WHERE, so the result holds five numbers in the order of the
    // calls below. A read that ran a second matching statement would make the list longer.
    const std::vector<int> runs = earlierRunsDuring("WHERE", [&] {
      // Fields are filled only when a row was found, so a missing item, source or summary leaves
      // its defaults in the comparison.
      if (auto item = db->items().getItemById(itemId)) answers.title = item->title;
      answers.setId = db->items().getItemDataSetId(itemId);
      if (auto identity = db->sources().getSourceLifecycleIdentity(sourceId)) {
        answers.sourceNamespace = identity->sourceNamespace;
        answers.sourceActive = identity->isActive;
      }
      answers.contentHash = db->items().getItemContentHash(itemId);
      if (auto summary = db->knowledge().getItemSummary(itemId, "en")) answers.summary = summary->summary;
    });
    return std::make_pair(answers, runs);
  };

  const auto [first, firstRuns] = readAll(1, 1);
  EXPECT_EQ(first, (Answers{"A title", "A", "folder:a", true, "h1", "First"}));
  EXPECT_EQ(firstRuns, (std::vector<int>{0, 0, 0, 0, 0}));

  // Title, hash, source activity and summary all change behind the kept statements. The second
  // round has to show the new values, while the Set and the namespace stay as they were.
  exec("UPDATE items SET title = 'Renamed', content_hash = 'h2' WHERE id = 1");
  exec("UPDATE sources SET is_active = 0 WHERE id = 1");
  exec("UPDATE item_summaries SET summary = 'Second' WHERE item_id = 1");
  const auto [second, secondRuns] = readAll(1, 1);
  EXPECT_EQ(second, (Answers{"Renamed", "A", "folder:a", false, "h2", "Second"}));
  EXPECT_EQ(secondRuns, (std::vector<int>{1, 1, 1, 1, 1}));

  // Other values bound into the same statements: nothing of the last item is left in them.
  const auto [other, otherRuns] = readAll(2, 2);
  // Item 2 has no hash and no summary, so both must come back empty. "h2" or "Second" here would
  // be left over from item 1.
  EXPECT_EQ(other, (Answers{"A title", "B", "folder:b", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(otherRuns, (std::vector<int>{2, 2, 2, 2, 2}));
}

TEST_F(PipelineCandidates, AStatementThatCannotPrepareGivesTheEmptyAnswerWithoutALogLine) {
  add({.id = 1, .state = 2});
  add({.id = 2, .state = 5, .stateTime = 1});
  // The facts statement reads the tags and can no longer be prepared. The expected answer is an
  // empty map, even though both items are stored.
  exec("DROP TABLE item_tags");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(facts({1, 2}).empty());
  // The lists do not read tags and still answer.
  EXPECT_EQ(idsOf(candidates(40)), (Ids{1}));
  // Headers for item 1 alone: item 2 is in state 5 and would not be returned in any case.
  EXPECT_EQ(idsOf(headersById({1})), (Ids{1}));
  EXPECT_EQ(watchdog(100), (WatchdogMetrics{true, 1, 1}));

  // Renaming a column breaks the statements that name it. The limited candidates answered a few
  // lines above, so this also shows that an earlier success does not keep an outdated result
  // alive.
  exec("ALTER TABLE items RENAME COLUMN embedding_retry_not_before TO gone");
  EXPECT_TRUE(candidates(40).empty());
  EXPECT_TRUE(headers(40).empty());
  EXPECT_TRUE(headersById({1}).empty());
  // The by-id candidates read neither that column nor the tags.
  EXPECT_EQ(idsOf(candidatesById({1})), (Ids{1}));
  exec("ALTER TABLE items RENAME COLUMN processing_state_updated_at TO gone_too");
  // The failed watchdog read looks the same as an empty database, so a caller cannot tell the two
  // apart from the metrics.
  EXPECT_EQ(watchdog(100), WatchdogMetrics{});
  // Also ends the capture. Everything since the tables were changed falls into it, so a log line
  // from any of these reads would fail the test.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(PipelineCandidatesDeathTest, EachReadAssertsItIsOnAReadQueueUnderItsOwnName) {
  // The child process is started afresh for each check, because the guards concern threads and a
  // fork would carry over just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A limit of zero and an empty id list must die as well: the queue is checked before a read can
  // return early. Being on some database queue is not enough, as the write queue is refused too.
  // The messages carry the label of the argument, limit or itemIds, and that is what tells the two
  // forms of a read apart.
  testing_support::expectGuardDeaths({
      {CallSite::writeQueue,
       [](ProcessingStateStore& s) { s.listStrictPipelineCandidates(std::int64_t{200}); },
       "DB read off-queue access in listStrictPipelineCandidates(limit:)"},
      // The guard comes before the ids are looked at.
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.listStrictPipelineCandidatesForItemIds(Ids{}); },
       "DB read off-queue access in listStrictPipelineCandidates(itemIds:)"},
      {CallSite::mainThread,
       [](ProcessingStateStore& s) { s.listStrictPipelineCandidateHeaders(std::int64_t{0}); },
       "DB read access on main thread in listStrictPipelineCandidateHeaders(limit:)"},
      {CallSite::foreignThread,
       [](ProcessingStateStore& s) { s.listStrictPipelineCandidateHeadersForItemIds(Ids{1}); },
       "DB read off-queue access in listStrictPipelineCandidateHeaders(itemIds:)"},
      {CallSite::writeQueue, [](ProcessingStateStore& s) { s.pipelineSchedulingFacts(Ids{1}, "en"); },
       "DB read off-queue access in pipelineSchedulingFacts(itemIds:languageCode:)"},
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.watchdogMetrics(DbDate{}); },
       "DB read access on main thread in watchdogMetrics(staleBefore:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
