/*
 * Checks how recent searches are recorded, read back and cleared in a real database file.
 * Recording and clearing run on the write queue and fetching on the read queue, because the
 * functions stop the program when called elsewhere. The outcome is checked in two ways: through
 * the reader, which leaves out rows it cannot interpret, and through plain SQL on the file, which
 * shows what is really stored. Numbered rows with very old times fill the table, so it is known in
 * advance which rows a trim removes. The last tests cover failing statements and calls from the
 * wrong place.
 */
#include "search/RecentSearches.h"

#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/DatabaseTestSupport.h"
#include "database/Statement.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::HasSubstr;
using testing::Not;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

constexpr std::int32_t kLimit = 15;

class RecentSearchesTest : public testing::Test {
 protected:
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  void record(const std::string& text, SearchScope scope, std::int32_t limit = kLimit) {
    db.onWriteQueue([&] { recordRecentSearch(db.db(), text, scope, limit); });
  }
  // The reader accepts calls on the read queue alone, so the helper wraps it, just as record()
  // wraps the recording in the write queue.
  std::vector<RecentSearchEntry> fetch(std::int32_t limit = kLimit) {
    return db.onReadQueue([&] { return fetchRecentSearches(db.db(), limit); });
  }
  // Every row as "query|scope", in key order: what the table holds whatever the reader skips.
  std::string storedRows() {
    // The inner SELECT sorts the rows before group_concat joins them. Without IFNULL a null column
    // would make its whole "query|scope" text null and group_concat would drop the row; COALESCE
    // turns the null for an empty table into empty text.
    return queryText(db.file(),
                     "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT IFNULL(query, 'NULL') || '|' || "
                     "IFNULL(scope, 'NULL') AS r FROM recent_searches ORDER BY query, scope)");
  }
  std::int64_t rowCount() { return std::stoll(queryText(db.file(), "SELECT COUNT(*) FROM recent_searches")); }
  // Rows q1 ... qN with last_used 1 ... N in the given scope.
  void insertNumberedRows(int count, std::string_view scope = "full") {
    // Times of 1 to N are the first seconds of 1970, so a search recorded during the test is newer
    // than all of these rows and q1 is the first to be trimmed.
    for (int i = 1; i <= count; ++i) {
      exec("INSERT INTO recent_searches (query, scope, last_used) VALUES ('q" + std::to_string(i) + "', '" +
           std::string(scope) + "', " + std::to_string(i) + ")");
    }
  }
  static std::vector<std::string> texts(const std::vector<RecentSearchEntry>& entries) {
    std::vector<std::string> result;
    for (const RecentSearchEntry& entry : entries) result.push_back(entry.text);
    return result;
  }

  TestDatabase db;
};

// ---- Recording -----------------------------------------------------------------------------------

TEST_F(RecentSearchesTest, RepeatedTextInOneScopeKeepsOneTrimmedRowWithTheLaterTime) {
  record("budget", SearchScope::titles);
  // Setting the time back to 1 makes the update visible even when both recordings happen within
  // the same second.
  exec("UPDATE recent_searches SET last_used = 1");
  const std::time_t before = std::time(nullptr);

  record(" budget \n", SearchScope::titles);

  EXPECT_EQ(storedRows(), "budget|titles");
  // The cast cuts the stored fraction, and std::time gives whole seconds, so a recording made in
  // the same second as the earlier reading still passes.
  EXPECT_GE(std::stoll(queryText(db.file(), "SELECT CAST(last_used AS INTEGER) FROM recent_searches")),
            static_cast<std::int64_t>(before));
}

struct KeyCase {
  std::string name;
  std::string firstText;
  SearchScope firstScope;
  std::string secondText;
  SearchScope secondScope;
  std::string rows;
};

TEST_F(RecentSearchesTest, RowsAreKeyedByExactTextAndScope) {
  // The expected rows follow SQLite's byte order: "Budget" sorts before "budget", and "budget"
  // followed by two blanks before "budget plans", because a blank sorts before "p".
  const std::vector<KeyCase> cases = {
      {"two scopes", "budget", SearchScope::titles, "budget", SearchScope::full, "budget|full,budget|titles"},
      {"case kept", "Budget", SearchScope::titles, "budget", SearchScope::titles,
       "Budget|titles,budget|titles"},
      {"blanks trimmed", "\tbudget", SearchScope::deep, "budget  ", SearchScope::deep, "budget|deep"},
      {"inner blanks kept", "budget plans", SearchScope::full, "budget  plans", SearchScope::full,
       "budget  plans|full,budget plans|full"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one table, so what the previous case stored has to go first.
    db.onWriteQueue([&] { clearRecentSearches(db.db()); });
    record(c.firstText, c.firstScope);
    record(c.secondText, c.secondScope);
    EXPECT_EQ(storedRows(), c.rows);
  }
}

TEST_F(RecentSearchesTest, NewSearchBeyondTheLimitRemovesTheOldestRows) {
  insertNumberedRows(15);

  record("budget", SearchScope::titles);
  // The 15 numbered rows plus "budget" make 16, so the trim removes one, q1, and the oldest time
  // left is that of q2. It prints as "2.0" because the column holds floating-point numbers.
  EXPECT_EQ(rowCount(), 15);
  EXPECT_EQ(queryText(db.file(), "SELECT COUNT(*) FROM recent_searches WHERE query = 'q1'"), "0");
  EXPECT_EQ(queryText(db.file(), "SELECT MIN(last_used) FROM recent_searches"), "2.0");

  // The limit is the caller's: a smaller one cuts down to the newest rows.
  record("plans", SearchScope::titles, 3);
  // "budget" and "plans" carry the present time, which leaves one of the three places for the
  // newest numbered row, q15.
  EXPECT_EQ(storedRows(), "budget|titles,plans|titles,q15|full");
}

TEST_F(RecentSearchesTest, BlankTextNeitherInsertsNorTrims) {
  // Twenty rows are five over the limit, so a blank text that got as far as the trim would show as
  // a drop to 15.
  insertNumberedRows(20);
  for (const std::string text : {"", "   ", " \n\t\r "}) {
    record(text, SearchScope::full);
    EXPECT_EQ(rowCount(), 20) << '"' << text << '"';
  }
}

// ---- Reading -------------------------------------------------------------------------------------

TEST_F(RecentSearchesTest, FetchReturnsNewestFirstUpToTheLimitWithStoredTimes) {
  insertNumberedRows(5, "titles");

  const std::vector<RecentSearchEntry> entries = fetch(3);

  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (RecentSearchEntry{"q5", SearchScope::titles, dateFromSecondsSince1970(5)}));
  EXPECT_EQ(entries[1], (RecentSearchEntry{"q4", SearchScope::titles, dateFromSecondsSince1970(4)}));
  EXPECT_EQ(entries[2], (RecentSearchEntry{"q3", SearchScope::titles, dateFromSecondsSince1970(3)}));
}

TEST_F(RecentSearchesTest, FetchReadsStoredScopesLikeUserInputAndSkipsUnknownOnes) {
  struct ScopeCase {
    std::string stored;
    std::optional<SearchScope> read;
  };
  // Older names are mapped on reading: "tags" and "summary" become full, "content" becomes deep.
  // Blanks around the name and its case are ignored. A nullopt means that the row is left out of
  // the result.
  const std::vector<ScopeCase> cases = {
      {"semantic", SearchScope::semantic},
      {"titles", SearchScope::titles},
      {"tags", SearchScope::full},
      {"full", SearchScope::full},
      {"deep", SearchScope::deep},
      {"summary", SearchScope::full},
      {"content", SearchScope::deep},
      {" Titles ", SearchScope::titles},
      {"bogus", std::nullopt},
      {"", std::nullopt},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE("stored scope '" + c.stored + "'");
    db.onWriteQueue([&] { clearRecentSearches(db.db()); });
    exec("INSERT INTO recent_searches (query, scope, last_used) VALUES ('budget', '" + c.stored + "', 1)");

    const std::vector<RecentSearchEntry> entries = fetch();

    if (c.read) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].scope, *c.read);
    } else {
      EXPECT_TRUE(entries.empty());
    }
    // The reader's mapping changes nothing stored.
    EXPECT_EQ(storedRows(), "budget|" + c.stored);
  }
}

TEST_F(RecentSearchesTest, FetchSkipsRowsWithNullColumnsButLeavesThemStored) {
  // An older file whose table lacks the NOT NULL constraints.
  exec("DROP TABLE recent_searches");
  exec("CREATE TABLE recent_searches (query TEXT, scope TEXT, last_used REAL, PRIMARY KEY (query, scope))");
  // SQLite accepts NULL in a primary key like this one unless NOT NULL forbids it, so the second
  // and third rows go in. A null in either column is enough for the reader to pass over the row.
  exec("INSERT INTO recent_searches VALUES ('kept', 'full', 3), (NULL, 'full', 2), ('no scope', NULL, 1)");

  EXPECT_EQ(texts(fetch()), std::vector<std::string>{"kept"});
  EXPECT_EQ(rowCount(), 3);
}

TEST_F(RecentSearchesTest, FetchFallsBackToTheWriteConnectionWhenTheReadQueueHasNone) {
  insertNumberedRows(2);
  // With its read handles closed, the read queue has no connection of its own for the fetch that
  // follows.
  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });

  EXPECT_EQ(texts(fetch()), (std::vector<std::string>{"q2", "q1"}));
}

TEST_F(RecentSearchesTest, FetchThroughTheReadBridgeSeesARecordedSearch) {
  // The write is awaited to its end before the read starts, so the row is stored by the time the
  // read looks for it.
  testing_support::awaitResult(
      db->performWrite([&] { recordRecentSearch(db.db(), "budget", SearchScope::deep, 15); }));

  const std::vector<RecentSearchEntry> entries = testing_support::awaitResult(
      db->performRead([](SourcesDatabase& database) { return fetchRecentSearches(database, 15); }));

  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "budget");
  EXPECT_EQ(entries[0].scope, SearchScope::deep);
}

// ---- Clearing ------------------------------------------------------------------------------------

TEST_F(RecentSearchesTest, ClearEmptiesTheTable) {
  insertNumberedRows(4);
  db.onWriteQueue([&] { clearRecentSearches(db.db()); });
  EXPECT_EQ(rowCount(), 0);
  EXPECT_TRUE(fetch().empty());
}

// ---- Failures --------------------------------------------------------------------------------------

TEST(RecentSearchesFailureTest, StepFailuresAreLoggedAndPrepareFailuresPassSilently) {
  struct FailureCase {
    std::string name;
    std::vector<std::string> setup;
    std::string expectedLine;  // empty: nothing is logged
    std::string absentLine;
    std::int64_t rowsAfter;  // below 0: not checked
  };
  // A blocked upsert leaves the 15 rows as they were. With the trim blocked, the new row is
  // already in, so 16 remain. A missing table already fails when the statement is prepared, and
  // that path prints nothing.
  const std::vector<FailureCase> cases = {
      {"upsert step fails",
       {"CREATE TRIGGER block_insert BEFORE INSERT ON recent_searches BEGIN SELECT RAISE(ABORT, 'insert "
        "blocked'); END"},
       "Error recording recent search: insert blocked",
       "Error trimming",
       15},
      {"trim step fails",
       {"CREATE TRIGGER block_delete BEFORE DELETE ON recent_searches BEGIN SELECT RAISE(ABORT, 'delete "
        "blocked'); END"},
       "Error trimming recent searches: delete blocked",
       "Error recording",
       16},
      {"table missing", {"DROP TABLE recent_searches"}, "", "", -1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, because a trigger or a dropped table would carry over into
    // the next one.
    TestDatabase fresh;
    auto run = [&](const std::string& sql) {
      fresh.onWriteQueue([&] { fresh->executeSQLThrowing(sql, "t"); });
    };
    for (int i = 1; i <= 15; ++i) {
      run("INSERT INTO recent_searches (query, scope, last_used) VALUES ('q" + std::to_string(i) +
          "', 'full', " + std::to_string(i) + ")");
    }
    // The setup comes after the 15 inserts, since the block_insert trigger would reject them too.
    // Capturing starts later still, so the output holds just what the recording prints.
    for (const std::string& sql : c.setup) run(sql);

    testing::internal::CaptureStdout();
    fresh.onWriteQueue([&] { recordRecentSearch(fresh.db(), "budget", SearchScope::full, kLimit); });
    const std::string output = testing::internal::GetCapturedStdout();

    if (c.expectedLine.empty()) {
      EXPECT_EQ(output, "");
    } else {
      EXPECT_THAT(output, HasSubstr(c.expectedLine));
      EXPECT_THAT(output, Not(HasSubstr(c.absentLine)));
    }
    if (c.rowsAfter >= 0) {
      EXPECT_EQ(queryText(fresh.file(), "SELECT COUNT(*) FROM recent_searches"), std::to_string(c.rowsAfter));
    }
  }
}

TEST_F(RecentSearchesTest, ClearFailureIsLoggedByTheExecRunner) {
  exec("DROP TABLE recent_searches");
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { clearRecentSearches(db.db()); });
  // Clearing reports a missing table, whereas the fetch below meets the same missing table and
  // simply returns nothing.
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("DB exec error: no such table: recent_searches"));
  EXPECT_TRUE(fetch().empty());
}

TEST(RecentSearchesDeathTest, EachOperationStopsOffItsQueueWithItsOwnName) {
  // The threadsafe style starts the test program afresh for the dying statement instead of
  // continuing from a plain fork, which matters in a process where other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct GuardCase {
    CallSite site;
    std::function<void(SourcesDatabase&)> call;
    std::string message;
  };
  // The main thread has a message of its own, apart from the one for a wrong queue. The text also
  // names the operation, so a guard that passed another function's name would fail here.
  const std::vector<GuardCase> cases = {
      {CallSite::writeQueue, [](SourcesDatabase& d) { fetchRecentSearches(d, kLimit); },
       "DB read off-queue access in fetchRecentSearches(limit:)"},
      {CallSite::mainThread, [](SourcesDatabase& d) { fetchRecentSearches(d, kLimit); },
       "DB read access on main thread in fetchRecentSearches(limit:)"},
      {CallSite::readQueue,
       [](SourcesDatabase& d) { recordRecentSearch(d, "budget", SearchScope::full, kLimit); },
       "DB write off-queue access in recordRecentSearch(query:scope:limit:)"},
      {CallSite::mainThread,
       [](SourcesDatabase& d) { recordRecentSearch(d, "budget", SearchScope::full, kLimit); },
       "DB write access on main thread in recordRecentSearch(query:scope:limit:)"},
      {CallSite::readQueue, [](SourcesDatabase& d) { clearRecentSearches(d); },
       "DB write off-queue access in clearRecentSearches()"},
  };
  for (const GuardCase& c : cases) {
    EXPECT_DEATH(testing_support::callOnFreshDatabase(c.site, c.call), fatalMessage(c.message)) << c.message;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
