// The HTML-extraction candidates of a Set on a real database file with a clock that stands still:
// which items qualify for the backfill and for a targeted re-extraction, the record each becomes,
// the orders, id lists of any length, and the queues the queries may run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/processing/HTMLExtractionBackfillCandidate.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;
using Candidate = HTMLExtractionBackfillCandidate;
using Candidates = std::vector<Candidate>;
using Ids = std::vector<std::int64_t>;
using nlohmann::json;

// Set A: folder 1, clips 2, inactive folder 3, notes 5; Set B: folder 4, clips 6.
constexpr std::string_view kSources =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'a', 1, 0),"
    "(2, 'chrome', 'browser-clips:A', 'A', 'Clips', 1, 0),"
    "(3, 'folder', 'folder:off', 'A', 'off', 0, 0),"
    "(4, 'folder', 'folder:b', 'B', 'b', 1, 0),"
    "(5, 'obsidian', 'vault:a', 'A', 'Notes', 1, 0),"
    "(6, 'chrome', 'browser-clips:B', 'B', 'Clips B', 1, 0);";

// Seconds since 1970 on either side of the fixture's clock: a retry time long past and one still
// far ahead.
constexpr double kFarPast = 1000;
constexpr double kFarFuture = 4.0e9;

// The tests fill this with designated initializers, which must follow the order of declaration, so
// moving a field breaks their calls. The defaults describe a live item of folder 1 whose metadata
// is empty, which alone does not make it a candidate.
struct ItemRow {
  std::int64_t id = 0;
  std::int64_t source = 1;
  json metadata = json::object();
  double modifiedAt = 100;
  // nullopt is stored as NULL, which the ordering test needs to tell apart from an empty text.
  std::optional<std::string> content = "text";
  int deleted = 0;
};

}  // namespace QUORVEL_UNITY_ID
}  // namespace

// GoogleTest finds this function through the namespace of its argument, so it has to stand in
// quorvel itself; the unnamed namespace is closed above and opened again below for that reason. It
// prints a missing path or url as none and an empty one as "", a difference the record test relies
// on.
void PrintTo(const HTMLExtractionBackfillCandidate& c, std::ostream* os) {
  *os << "{" << c.itemId << ", " << c.sourceType << ", " << (c.filepath ? "\"" + *c.filepath + "\"" : "none")
      << ", " << (c.url ? "\"" + *c.url + "\"" : "none") << "}";
}

namespace {
namespace QUORVEL_UNITY_ID {

class HtmlBackfillCandidates : public ::testing::Test, protected testing_support::ClockedDatabase {
 protected:
  void SetUp() override { exec(std::string(kSources)); }

  // Writes the row directly, so a test can store metadata of any shape, including numbers kept as
  // text and JSON nulls.
  void add(const ItemRow& row) {
    const bool done = db.onWriteQueue([&] {
      return db->executeUpdate(
          "INSERT INTO items (id, source_id, item_id, display_name, title, content, modified_at, "
          "metadata_json, "
          "deleted) VALUES (?, ?, ?, 'name', 'title', ?, ?, ?, ?)",
          [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, row.source);
            db->bindText("item-" + std::to_string(row.id), s, 3);
            // A parameter that is not bound is NULL in SQLite, so skipping the call is what stores
            // a missing content.
            if (row.content) db->bindText(*row.content, s, 4);
            sqlite3_bind_double(s, 5, row.modifiedAt);
            db->bindText(row.metadata.dump(), s, 6);
            sqlite3_bind_int(s, 7, row.deleted);
          });
    });
    // Ends this helper only. The calling test goes on, but is already marked as failed.
    ASSERT_TRUE(done) << "item " << row.id;
  }

  ProcessingStateStore& store() { return db->processing(); }
  // The default limit of 100 is larger than the number of rows a test adds, so it cuts nothing off
  // unless a test passes its own.
  Candidates backfill(std::string_view setId = "A", std::int64_t limit = 100) {
    return db.onReadQueue([&] { return store().listHTMLExtractionBackfillCandidates(setId, limit); });
  }
  // Same store method name, but the overload with an id list: it looks at the named items alone
  // and has its own order.
  Candidates targeted(const Ids& ids, std::string_view setId = "A", std::int64_t limit = 100) {
    return db.onReadQueue([&] { return store().listHTMLExtractionBackfillCandidates(ids, setId, limit); });
  }
  static Ids idsOf(const Candidates& candidates) {
    Ids ids;
    for (const Candidate& candidate : candidates) ids.push_back(candidate.itemId);
    return ids;
  }
  // For tests that ask which items qualify and not in what order.
  static Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  double nowSeconds() const { return secondsSince1970(clock.wallNow()); }
};

// Runs both queries over the same rows. A targeted run accepts whatever the backfill accepts, plus
// items whose stored version or retry time keeps them out of the backfill. Deleted items, demo
// items, inactive sources and other Sets stay out of both.
TEST_F(HtmlBackfillCandidates, WhichItemsQualifyForTheBackfillAndForATargetedRun) {
  struct Case {
    std::int64_t source;
    json metadata;
    int deleted;
    bool backfill;
    bool targeted;
  };
  // An item already extracted at version 3 whose source file was missing. The cases vary one or
  // two of its keys to find which of them keep it in the backfill.
  const json missing = {{"filepath", "/n/p.html"},
                        {"htmlExtractionVersion", 3},
                        {"htmlExtractionSelectionReason", "source_file_missing"}};
  // Takes the base by value, so missing stays unchanged for the next case. Keys in extra replace
  // those of the same name and the others are kept.
  auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  // A version below 3, or none, qualifies for the backfill, also when stored as the text "2". At
  // version 3 the reason must be source_file_missing in any letter case and the retry time must
  // have passed; at version 4 even that reason does not help. The targeted query reads neither
  // version, reason nor retry time. Names are judged by their ending, so a.html.txt and a folder
  // called x.htm do not count.
  const Case cases[] = {
      {1, {{"filepath", "/n/A.HTM"}}, 0, true, true},
      {1, {{"filepath", "/n/page.html"}}, 0, true, true},
      {1, {{"filepath", "/n/Page.Html"}}, 0, true, true},
      {1, {{"filepath", "a.html.txt"}}, 0, false, false},
      {1, {{"filepath", "/n/x.htm/readme.md"}}, 0, false, false},
      {1, json::object(), 0, false, false},
      {5, {{"filepath", "/vault/page.html"}}, 0, false, false},  // not a folder source
      {2, {{"browser", "Server"}}, 0, true, true},
      {2, {{"browser", "web access"}}, 0, true, true},
      {2, {{"browser", "Web Access"}}, 0, true, true},
      {2, {{"browser", "Chrome"}}, 0, false, false},
      {2, json::object(), 0, false, false},
      {2, {{"filepath", "/clip.html"}}, 0, false, false},  // a clip qualifies by its browser only
      {1, {{"filepath", "/n/p.html"}, {"htmlExtractionVersion", 2}}, 0, true, true},
      {1, {{"filepath", "/n/p.html"}, {"htmlExtractionVersion", "2"}}, 0, true, true},
      {1, with(missing, {{"htmlExtractionRetryAfter", kFarPast}}), 0, true, true},
      {1, with(missing, {{"htmlExtractionRetryAfter", kFarFuture}}), 0, false, true},
      {1, missing, 0, true, true},  // no retry time reads as 0
      {1, with(missing, {{"htmlExtractionSelectionReason", "Source_File_Missing"}}), 0, true, true},
      {1,
       with(missing,
            {{"htmlExtractionSelectionReason", "readability"}, {"htmlExtractionRetryAfter", kFarPast}}),
       0, false, true},
      {1, {{"filepath", "/n/p.html"}, {"htmlExtractionVersion", 3}}, 0, false, true},
      {1, with(missing, {{"htmlExtractionVersion", 4}}), 0, false, true},
      {1, {{"filepath", "/n/p.html"}}, 1, false, false},  // deleted
      {1, {{"filepath", "/n/p.html"}, {"bundled_demo_item", 1}}, 0, false, false},
      {1, {{"filepath", "/n/p.html"}, {"bundled_demo_item", true}}, 0, false, false},
      {1, {{"filepath", "/n/p.html"}, {"bundled_demo_item", 0}}, 0, true, true},
      {3, {{"filepath", "/n/p.html"}}, 0, false, false},  // inactive source
      {4, {{"filepath", "/n/p.html"}}, 0, false, false},  // another Set
      {6, {{"browser", "server"}}, 0, false, false},
  };
  Ids all;
  Ids backfilled;
  Ids picked;
  // Ids follow the order of the cases starting at 1, so an id missing from or added to a result
  // points straight at its case.
  std::int64_t id = 1;
  for (const Case& c : cases) {
    add({.id = id, .source = c.source, .metadata = c.metadata, .deleted = c.deleted});
    all.push_back(id);
    if (c.backfill) backfilled.push_back(id);
    if (c.targeted) picked.push_back(id);
    ++id;
  }
  // The rows share content and modification time, so the order says nothing here and is evened out
  // by sorting; the expected lists are already ascending.
  EXPECT_EQ(sorted(idsOf(backfill())), backfilled);
  EXPECT_EQ(sorted(idsOf(targeted(all))), picked);
}

TEST_F(HtmlBackfillCandidates, AMissingSourceFileIsRetriedOnceItsTimeHasPassedByTheStoreClock) {
  // Set relative to the fixture's clock, so the answer changes only if the query takes its time
  // from there and not from SQLite or the system.
  const double retryAt = nowSeconds() + 60;
  add({.id = 1,
       .metadata = {{"filepath", "/n/p.html"},
                    {"htmlExtractionVersion", 3},
                    {"htmlExtractionSelectionReason", "source_file_missing"},
                    {"htmlExtractionRetryAfter", retryAt}}});
  EXPECT_TRUE(backfill().empty());
  clock.setWallNow(clock.wallNow() + std::chrono::seconds(59));
  EXPECT_TRUE(backfill().empty());
  // Now equals the retry time exactly, 59 + 1 = 60 s later. The item qualifies at that very moment
  // and not just after it.
  clock.setWallNow(clock.wallNow() + std::chrono::seconds(1));
  EXPECT_EQ(idsOf(backfill()), (Ids{1}));
}

TEST_F(HtmlBackfillCandidates, RowsBecomeRecordsWithTrimmedPathAndUrl) {
  // The extension test reads the path as stored: only leading white space leaves it an HTML path.
  add({.id = 1, .metadata = {{"filepath", " \n /n/a.html"}, {"url", " https://e.example/a\t"}}});
  // Without a url the canonical_url is used.
  add({.id = 2, .source = 2, .metadata = {{"browser", "server"}, {"canonical_url", "https://c.example/"}}});
  // A url of blanks still wins over the canonical_url, because the choice is made before trimming;
  // the record then holds an empty url.
  add({.id = 3,
       .source = 2,
       .metadata = {{"browser", "server"}, {"url", "   "}, {"canonical_url", "https://c.example/"}}});
  // A JSON null counts as no url, unlike the blank one above, and the canonical_url taken in its
  // place is trimmed too.
  add({.id = 4, .metadata = {{"filepath", "/n/b.htm"}, {"url", nullptr}, {"canonical_url", " https://d/ "}}});
  add({.id = 5, .source = 2, .metadata = {{"browser", "web access"}}});
  const Candidates expected = {
      {1, "folder", "/n/a.html", "https://e.example/a"},
      {2, "chrome", std::nullopt, "https://c.example/"},
      {3, "chrome", std::nullopt, ""},  // only white space: present but empty
      {4, "folder", "/n/b.htm", "https://d/"},
      {5, "chrome", std::nullopt, std::nullopt},
  };
  Candidates got = backfill();
  // Sorted by id so that each record can be compared with its counterpart in expected, whatever
  // order the query gave.
  std::sort(got.begin(), got.end(),
            [](const Candidate& a, const Candidate& b) { return a.itemId < b.itemId; });
  EXPECT_EQ(got, expected);
  // The id overload builds the same record, here for the item with the blank url.
  EXPECT_EQ(targeted({3}), (Candidates{expected[2]}));
}

// The modification times run against the lengths, so neither order can pass for the other: the
// newest item has the longest text and comes last in the backfill but first in the targeted run.
TEST_F(HtmlBackfillCandidates, BackfillTakesShortContentFirstAndTheNewestAmongEqualLengths) {
  const json html = {{"filepath", "/n/p.html"}};
  add({.id = 1, .metadata = html, .modifiedAt = 10, .content = "bb"});
  add({.id = 2, .metadata = html, .modifiedAt = 5, .content = "a"});
  add({.id = 3, .metadata = html, .modifiedAt = 20, .content = "cc"});
  // Missing content counts as length 0, just like the empty text of item 5; the newer item 5
  // therefore comes first.
  add({.id = 4, .metadata = html, .modifiedAt = 1, .content = std::nullopt});
  add({.id = 5, .metadata = html, .modifiedAt = 2, .content = ""});
  // Measured in characters this ties with item 2 and follows it as the older one. Measured in
  // bytes it would fall behind items 3 and 1.
  add({.id = 6, .metadata = html, .modifiedAt = 3, .content = "\xC3\xA9"});  // one character, two bytes
  add({.id = 7, .metadata = html, .modifiedAt = 40, .content = "a much longer text"});

  EXPECT_EQ(idsOf(backfill()), (Ids{5, 4, 2, 6, 3, 1, 7}));
  // The limit cuts after sorting, so it keeps the shortest contents.
  EXPECT_EQ(idsOf(backfill("A", 3)), (Ids{5, 4, 2}));
  // The targeted query ignores the content's length.
  EXPECT_EQ(idsOf(targeted({1, 2, 3, 4, 5, 6, 7})), (Ids{7, 3, 1, 2, 6, 5, 4}));
  EXPECT_EQ(idsOf(targeted({1, 2, 3, 4, 5, 6, 7}, "A", 2)), (Ids{7, 3}));
}

TEST_F(HtmlBackfillCandidates, SetIdIsTrimmedAndBlankIdsListsAndLimitsGiveNothing) {
  // The single id 5 makes the results below easy to read: either exactly this item or nothing.
  add({.id = 5, .metadata = {{"filepath", "/n/p.html"}}});
  EXPECT_EQ(idsOf(backfill(" A\n")), (Ids{5}));
  EXPECT_EQ(idsOf(targeted({5}, "\tA ")), (Ids{5}));
  EXPECT_TRUE(backfill("  ").empty());
  EXPECT_TRUE(backfill("").empty());
  EXPECT_TRUE(targeted({5}, " \n").empty());
  EXPECT_TRUE(backfill("a").empty());  // Set ids compare exactly
  // Ids of zero or less are dropped and a repeated id gives one record, so the list may be passed
  // in unprepared.
  EXPECT_EQ(idsOf(targeted({5, 0, -2, 5})), (Ids{5}));
  // Nothing usable is left in the list. That must mean no items and not an absent filter that
  // matches the whole Set.
  EXPECT_TRUE(targeted({0, -2}).empty());
  EXPECT_TRUE(targeted({}).empty());
  // SQLite would read a negative limit as none at all.
  EXPECT_TRUE(backfill("A", 0).empty());
  EXPECT_TRUE(backfill("A", -1).empty());
  EXPECT_TRUE(targeted({5}, "A", 0).empty());
  EXPECT_TRUE(targeted({5}, "A", -1).empty());
}

TEST_F(HtmlBackfillCandidates, ALongIdListGivesTheSameAnswerAsAShortOne) {
  // Spread over the three slices of 2000 ids; two share a modification time across slices.
  const json html = {{"filepath", "/n/p.html"}};
  add({.id = 10, .metadata = html, .modifiedAt = 30});
  add({.id = 950, .metadata = html, .modifiedAt = 50});
  add({.id = 1900, .metadata = html, .modifiedAt = 50});
  add({.id = 1950, .metadata = html, .modifiedAt = 40});
  // Newest of the rows but not an HTML path. It must not appear, nor use up one of the places when
  // a limit is set.
  add({.id = 1960, .metadata = {{"filepath", "/n/p.txt"}}, .modifiedAt = 90});
  Ids many;
  // Descending, so a result in list order would start with 1950 and differ from the expected one.
  for (std::int64_t id = 2000; id >= 1; --id) many.push_back(id);

  // Newest first; 1900 and 950 share time 50, and the larger id goes first. Then follow 1950 with
  // 40 and 10 with 30.
  const Ids expected = {1900, 950, 1950, 10};
  EXPECT_EQ(idsOf(targeted({10, 950, 1900, 1950, 1960})), expected);
  EXPECT_EQ(idsOf(targeted(many)), expected);
  // The limit has to hold for the merged result. Both rows with time 50 must come through although
  // they lie far apart in the list, and 1950 with time 40 must wait for the limit of 3.
  EXPECT_EQ(idsOf(targeted(many, "A", 2)), (Ids{1900, 950}));
  EXPECT_EQ(idsOf(targeted(many, "A", 3)), (Ids{1900, 950, 1950}));
}

// The fixture's helpers use the read queue, so the other tests cover that one; here the same calls
// run on the write and the pipeline queue.
TEST_F(HtmlBackfillCandidates, BothQueriesRunOnEveryDatabaseQueue) {
  add({.id = 1, .metadata = {{"filepath", "/n/p.html"}}});
  const Ids one = {1};
  EXPECT_EQ(idsOf(db.onWriteQueue([&] { return store().listHTMLExtractionBackfillCandidates("A", 10); })),
            one);
  EXPECT_EQ(idsOf(db.onPipelineQueue([&] { return store().listHTMLExtractionBackfillCandidates("A", 10); })),
            one);
  EXPECT_EQ(
      idsOf(db.onWriteQueue([&] { return store().listHTMLExtractionBackfillCandidates(one, "A", 10); })),
      one);
  EXPECT_EQ(
      idsOf(db.onPipelineQueue([&] { return store().listHTMLExtractionBackfillCandidates(one, "A", 10); })),
      one);
}

TEST_F(HtmlBackfillCandidates, FailuresAndARefusedStartupGiveNothingWithoutALogLine) {
  add({.id = 1, .metadata = {{"filepath", "/n/p.html"}}});
  // Without the sources table neither query can run, which stands for any SQL failure: the caller
  // gets an empty list, not an exception.
  exec("ALTER TABLE sources RENAME TO sources_renamed");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(backfill().empty());
  EXPECT_TRUE(targeted({1}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // The store is closed before the file is changed underneath it, because the stored version has
  // to be read afresh when the database is opened again.
  db.close();
  queryText(db.file(), "PRAGMA user_version = 6");
  db.reopen(databaseOptions());
  // Makes sure the refusal really happened; otherwise the empty results below could have another
  // cause.
  ASSERT_TRUE(db->startupRefusalState());
  // The item is still in the file, so the empty answers come from the refused startup. Each
  // overload is tried on a different queue.
  EXPECT_TRUE(db.onWriteQueue([&] { return store().listHTMLExtractionBackfillCandidates("A", 10); }).empty());
  EXPECT_TRUE(
      db.onReadQueue([&] { return store().listHTMLExtractionBackfillCandidates(Ids{1}, "A", 10); }).empty());
}

TEST(HtmlBackfillCandidatesDeathTest, BothQueriesAssertTheyAreOnADatabaseQueue) {
  // The threadsafe style runs the test binary again for each death check instead of only forking,
  // which matters in a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The foreign-thread cases pass a blank Set id and an empty id list, inputs that otherwise
  // return early with nothing. They must still die, so the queue check has to stay ahead of those
  // early returns. The argument names in the messages tell the two overloads apart.
  testing_support::expectGuardDeaths({
      {CallSite::mainThread, [](ProcessingStateStore& s) { s.listHTMLExtractionBackfillCandidates("A", 1); },
       "DB access on main thread in listHTMLExtractionBackfillCandidates(setId:limit:)"},
      {CallSite::foreignThread,
       [](ProcessingStateStore& s) { s.listHTMLExtractionBackfillCandidates(" ", 1); },
       "DB off-queue access in listHTMLExtractionBackfillCandidates(setId:limit:)"},
      {CallSite::mainThread,
       [](ProcessingStateStore& s) { s.listHTMLExtractionBackfillCandidates(Ids{1}, "A", 1); },
       "DB access on main thread in listHTMLExtractionBackfillCandidates(itemIds:setId:limit:)"},
      {CallSite::foreignThread,
       [](ProcessingStateStore& s) { s.listHTMLExtractionBackfillCandidates(Ids{}, "A", 1); },
       "DB off-queue access in listHTMLExtractionBackfillCandidates(itemIds:setId:limit:)"},
  });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
