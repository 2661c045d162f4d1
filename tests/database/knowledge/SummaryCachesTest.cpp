/*
 * Runs KnowledgeStore's summary caches against real SQLite databases: daily, daypart and tag
 * digests kept per source, and daily and daypart digests kept per list of sources. A test seeds
 * rows on the write queue, calls the store on a queue, then checks the answer and usually the
 * table itself through separate SQL on the database file, so a wrong row cannot hide behind a
 * matching wrong read. Day keys depend on the local time zone, so dates are built in the zone of
 * the shared day cache, whose first use must happen while no stdout capture is active. The cases
 * cover replacing and preserving rows, matching namespaces inside "|a|b|" lists, optional delete
 * conditions, cascades, failed statements and the queue each operation insists on.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;
using StoredSummary = KnowledgeStore::StoredSummary;
using StoredTagSummary = KnowledgeStore::StoredTagSummary;

// Rows keyed by their namespace lists, in both multi-source tables.
void seedLists(TestDatabase& db, const std::vector<std::string>& lists) {
  // The rows are written with plain SQL instead of the store's upserts, so lists such as "||" get
  // in exactly as given and the deletes are tested apart from the writes.
  db.onWriteQueue([&] {
    int key = 0;
    for (const std::string& list : lists) {
      // The lists become h0, h1, h2 and so on. Day, language and part are the same in each row, so
      // the hash is what keeps the rows of one table apart.
      const std::string hash = "h" + std::to_string(key++);
      db->executeUpdate(
          "INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, "
          "inputs_hash, summary) VALUES (?, ?, '2024-01-01', 'en', 'i', 's')",
          [&](sqlite3_stmt* statement) {
            db->bindText(hash, statement, 1);
            db->bindText(list, statement, 2);
          });
      db->executeUpdate(
          "INSERT INTO multi_source_daypart_summaries (source_namespaces_hash, source_namespaces, day, part, "
          "lang, inputs_hash, summary) VALUES (?, ?, '2024-01-01', 'morning', 'en', 'i', 's')",
          [&](sqlite3_stmt* statement) {
            db->bindText(hash, statement, 1);
            db->bindText(list, statement, 2);
          });
    }
  });
}

// The inner query sorts before group_concat joins, so the text does not depend on the order of
// insertion. The four lists used below come out as "|ab|c| |a|b| |b| ||", because the letters sort
// before the bar in byte order.
std::string remaining(TestDatabase& db, const std::string& table) {
  return queryText(
      db.file(), "SELECT group_concat(source_namespaces, ' ') FROM (SELECT source_namespaces FROM " + table +
                     " ORDER BY source_namespaces)");
}

// The expected results are those of looking for the name with a bar on both sides. "a" becomes
// "|a|", which is found in "|a|b|" but not in "|ab|c|". "A" finds nothing, so case matters. The
// empty name becomes "||" and takes just the empty list, since no other list has two bars in a
// row.
TEST(SummaryCaches, DeletingByNamespaceRemovesOnlyListsHoldingItAsAWholeEntry) {
  struct Case {
    std::string sourceNamespace;
    std::string left;
  };
  // Listed in byte order: "|ab|c|" sorts before "|a|b|".
  for (const Case& c : {Case{"a", "|ab|c| |b| ||"}, Case{"ab", "|a|b| |b| ||"},
                        Case{"A", "|ab|c| |a|b| |b| ||"}, Case{"", "|ab|c| |a|b| |b|"}}) {
    // A new database for each case, because the previous case has already deleted some of the
    // rows.
    TestDatabase db;
    seedLists(db, {"|a|b|", "|ab|c|", "|b|", "||"});
    db.onWriteQueue([&] {
      // One call per table: neither delete is expected to reach into the other table, so both are
      // made before the two checks.
      db->knowledge().deleteAllMultiSourceDailySummaries(c.sourceNamespace);
      db->knowledge().deleteAllMultiSourceDaypartSummaries(c.sourceNamespace);
    });
    EXPECT_EQ(remaining(db, "multi_source_daily_summaries"), c.left)
        << "namespace '" << c.sourceNamespace << "'";
    EXPECT_EQ(remaining(db, "multi_source_daypart_summaries"), c.left)
        << "namespace '" << c.sourceNamespace << "'";
  }
}

// A trigger that aborts the delete gives a failure with a known text. RAISE(ABORT, 'kept') makes
// 'kept' the SQLite error message, so finding it in the log shows that the real cause is reported
// and not just the operation's name.
TEST(SummaryCaches, AFailedDeleteIsLoggedWithSQLitesMessage) {
  TestDatabase db;
  seedLists(db, {"|a|"});
  db.onWriteQueue([&] {
    db->executeSQL(
        "CREATE TRIGGER keep_daily BEFORE DELETE ON multi_source_daily_summaries BEGIN SELECT RAISE(ABORT, "
        "'kept'); END;");
  });
  // Capture begins after the trigger is in place, so the text examined comes from the delete and
  // not from the setup.
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().deleteAllMultiSourceDailySummaries("a"); });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Error deleting all multi_source_daily_summaries for namespace: kept"),
            std::string::npos)
      << output;
  // ABORT undoes what the statement did, so the row must still be there after the logged failure.
  EXPECT_EQ(remaining(db, "multi_source_daily_summaries"), "|a|");
}

// ---- Per-scope caches -------------------------------------------------------------------------------

// A wall-clock time in the zone the shared day cache was built for, so the day keys the tests
// expect hold whatever time zone the test process runs in.
// The shared cache reports its construction on stdout; built once here, outside any test's own
// capture of stdout (gtest allows one capture at a time).
const std::string& sharedCacheZoneId() {
  // The lambda runs on the first call and swallows what the cache prints while it is built. As it
  // opens a capture itself, that first call must not come from inside another one; later calls
  // just return the stored id.
  static const std::string zoneId = [] {
    testing::internal::CaptureStdout();
    std::string id = DateStringCache::shared().timeZoneId();
    testing::internal::GetCapturedStdout();
    return id;
  }();
  return zoneId;
}

// Turns local calendar fields into an instant by way of ICU. Seconds default to 0, and the result
// is independent of the process's own time zone because the zone is passed to the calendar
// explicitly.
DbDate localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  const std::string& zoneId = sharedCacheZoneId();
  // createTimeZone hands ownership to the caller, hence the unique_ptr. The calendar copies the
  // zone it is given by reference, so the two lifetimes are not tied together.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(*zone, status);
  // A new calendar holds the current time, and set() below does not touch the milliseconds.
  // Without clear() they would leak into the result and make it differ from run to run.
  calendar.clear();
  // ICU counts months from 0, so January, passed in as 1, has to become 0.
  calendar.set(year, month - 1, day, hour, minute, second);
  const UDate milliseconds = calendar.getTime(status);
  // ICU calls do nothing once the status holds an error, so this one check covers both the
  // construction of the calendar and getTime.
  EXPECT_TRUE(U_SUCCESS(status));
  // UDate is a double counting milliseconds since the Unix epoch. It is made an integer first and
  // then converted to whatever tick DbDate uses.
  return DbDate(std::chrono::duration_cast<DbDate::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))));
}

// Two mornings of consecutive local days.
DbDate firstDay() {
  // Computed on the first call and not at static initialization, so the shared day cache is not
  // touched before main. Later calls return the same instant.
  static const DbDate date = localTime(2024, 1, 15, 9, 30);
  return date;
}
DbDate nextDay() {
  static const DbDate date = localTime(2024, 1, 16, 9, 30);
  return date;
}

// Puts an expected list into the byte order that rows() returns, so the cases can list their rows
// in whatever order reads best.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// GoogleTest builds a new fixture for each TEST_F, so each of these tests starts with a database
// of its own. A test that needs a clean state per case must reseed the tables or create another
// TestDatabase itself.
class SummaryCachesTest : public ::testing::Test {
 protected:
  // Gets the one-time capture in sharedCacheZoneId() over with before a test body runs. Otherwise
  // the first firstDay() inside a test that is capturing stdout would start a second capture,
  // which GoogleTest treats as a fatal error.
  SummaryCachesTest() { sharedCacheZoneId(); }

  KnowledgeStore& knowledge() { return db->knowledge(); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  // Inserts a source and looks its id up again by namespace, so the namespace must be unique
  // within the test. std::stoll throws on text without a number, so a failed lookup ends the test
  // instead of yielding a made-up id.
  std::int64_t addSource(const std::string& sourceNamespace) {
    exec("INSERT INTO sources (type, namespace, display_name) VALUES ('folder', '" + sourceNamespace +
         "', 'x')");
    return std::stoll(query("SELECT id FROM sources WHERE namespace = '" + sourceNamespace + "'"));
  }
  std::int64_t addTag(const std::string& name) {
    exec("INSERT INTO tags (name) VALUES ('" + name + "')");
    return std::stoll(query("SELECT id FROM tags WHERE name = '" + name + "'"));
  }

  // The rows of a query, one text per row, sorted; the day keys of the two days shown as D1 and D2.
  std::vector<std::string> rows(const std::string& sql) {
    // Stays empty when the file cannot be opened or the SQL does not prepare. Callers that compare
    // with a non-empty list therefore fail on a broken query; an expected empty list could not
    // tell the two apart.
    std::vector<std::string> result;
    sqlite3* handle = nullptr;
    // A separate read-only connection sees what has been committed to the file, independent of the
    // store's own connections and queues.
    if (sqlite3_open_v2(db.file().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          // sqlite3_column_text returns null for an SQL NULL, which must not reach std::string.
          // Concatenating with || yields NULL as soon as one part is NULL, so such a row shows up
          // as "NULL". Only the first column is read.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
          std::string row = text == nullptr ? "NULL" : text;
          for (const auto& [key, label] : {std::pair{KnowledgeStore::dayKey(firstDay()), "D1"},
                                           std::pair{KnowledgeStore::dayKey(nextDay()), "D2"}}) {
            // Replaces each occurrence, searching from the start again every time. This ends
            // because the labels contain no day key. "s1 2024-01-16 en" becomes "s1 D2 en".
            for (std::size_t at = row.find(key); at != std::string::npos; at = row.find(key)) {
              row.replace(at, key.size(), label);
            }
          }
          result.push_back(row);
        }
      }
      // Finalizing is harmless when prepare failed, because the statement is then still null and
      // SQLite accepts that.
      sqlite3_finalize(statement);
    }
    // Also runs after a failed open, since SQLite usually hands back a handle even then and it has
    // to be released.
    sqlite3_close_v2(handle);
    std::sort(result.begin(), result.end());
    return result;
  }

  TestDatabase db;
};

// One of the four caches of plain digests, written and read at one fixed key.
struct SummaryKind {
  std::string name;
  std::string table;
  // True for the tables that store the serialized list in source_namespaces. The per-source
  // functions take the list parameter too, to share one signature, and ignore it.
  bool hasList;
  // Here hash is the hash of the inputs a digest was made from, not the hash that identifies a
  // list of sources. The result says whether the row was stored.
  std::function<bool(KnowledgeStore&, const std::string& hash, const std::string& summary,
                     std::optional<double> confidence, bool preserve, const std::string& list)>
      upsert;
  std::function<std::optional<StoredSummary>(KnowledgeStore&)> get;
};

// Binds each cache to one key: namespace "ns" or list hash "H", the first day, "en" and, for
// dayparts, "morning". Two upserts through the same kind therefore meet in one row, and get reads
// that row. The per-source kinds depend on a source for "ns".
std::vector<SummaryKind> summaryKinds() {
  return {
      {"daily", "daily_summaries", false,
       [](KnowledgeStore& k, const std::string& hash, const std::string& summary,
          std::optional<double> confidence, bool preserve, const std::string&) {
         return k.upsertDailySummary("ns", firstDay(), "en", hash, summary, confidence, preserve);
       },
       [](KnowledgeStore& k) { return k.getDailySummary("ns", firstDay(), "en"); }},
      {"daypart", "daypart_summaries", false,
       [](KnowledgeStore& k, const std::string& hash, const std::string& summary,
          std::optional<double> confidence, bool preserve, const std::string&) {
         return k.upsertDaypartSummary("ns", firstDay(), "morning", "en", hash, summary, confidence,
                                       preserve);
       },
       [](KnowledgeStore& k) { return k.getDaypartSummary("ns", firstDay(), "morning", "en"); }},
      {"multi-source daily", "multi_source_daily_summaries", true,
       [](KnowledgeStore& k, const std::string& hash, const std::string& summary,
          std::optional<double> confidence, bool preserve, const std::string& list) {
         // "H" is the key and the list is ordinary data beside it. A second write with a different
         // list but the same "H" addresses the same row.
         return k.upsertMultiSourceDailySummary("H", list, firstDay(), "en", hash, summary, confidence,
                                                preserve);
       },
       [](KnowledgeStore& k) { return k.getMultiSourceDailySummary("H", firstDay(), "en"); }},
      {"multi-source daypart", "multi_source_daypart_summaries", true,
       [](KnowledgeStore& k, const std::string& hash, const std::string& summary,
          std::optional<double> confidence, bool preserve, const std::string& list) {
         return k.upsertMultiSourceDaypartSummary("H", list, firstDay(), "morning", "en", hash, summary,
                                                  confidence, preserve);
       },
       [](KnowledgeStore& k) { return k.getMultiSourceDaypartSummary("H", firstDay(), "morning", "en"); }},
  };
}

// Runs each of the four caches through three second writes, twelve combinations in all. Preserving
// blocks a write only when the stored row has another inputs hash: with "A" stored, "B" with
// preserve is refused and returns false, while "A" with preserve, or "B" without it, replaces the
// row.
TEST_F(SummaryCachesTest, ASecondWriteReplacesTheRowUnlessItKeepsOneMadeFromOtherInputs) {
  struct Case {
    std::string label;
    std::string hash;
    bool preserve;
    bool stored;
  };
  const Case cases[] = {
      {"other inputs", "B", false, true},
      {"other inputs, preserved", "B", true, false},
      {"same inputs, preserved", "A", true, true},
  };
  for (const SummaryKind& kind : summaryKinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.label);
      TestDatabase fresh;
      KnowledgeStore& k = fresh->knowledge();
      // Gives the two per-source kinds a source for "ns" up front. The multi-source kinds do not
      // need it.
      fresh.onWriteQueue([&] { fresh->sources().ensureObsidianSource("ns"); });
      // The first write already asks to preserve, which shows that the flag does not stop an
      // insert when there is no row yet. ASSERT ends the test here, since the later checks mean
      // nothing without this row.
      ASSERT_TRUE(fresh.onWriteQueue([&] { return kind.upsert(k, "A", "first", 0.5, true, "|a|b|"); }));
      // A stamp no write makes, so a write that kept the row is told from one that replaced it.
      fresh.onWriteQueue(
          [&] { fresh->executeSQLThrowing("UPDATE " + kind.table + " SET updated_at = 7", "t"); });

      // The second write differs from the first in summary, confidence and list too. A missing
      // confidence must overwrite the stored 0.5, so a replacement cannot pass if it merges old
      // values in.
      EXPECT_EQ(fresh.onWriteQueue(
                    [&] { return kind.upsert(k, c.hash, "second", std::nullopt, c.preserve, "|a|b|c|"); }),
                c.stored);

      const StoredSummary expected =
          c.stored ? StoredSummary{c.hash, "second", std::nullopt} : StoredSummary{"A", "first", 0.5};
      EXPECT_EQ(fresh.onReadQueue([&] { return kind.get(k); }), expected);
      EXPECT_EQ(queryText(fresh.file(), "SELECT COUNT(*) FROM " + kind.table), "1");
      if (kind.hasList) {
        // The list follows the rest of the row: it is updated by a write that replaces and left
        // alone by one that is refused.
        EXPECT_EQ(queryText(fresh.file(), "SELECT source_namespaces FROM " + kind.table),
                  c.stored ? "|a|b|c|" : "|a|b|");
      }
      const double updatedAt = std::stod(queryText(fresh.file(), "SELECT updated_at FROM " + kind.table));
      if (c.stored) {
        // The round trip through an integer drops any fraction, so equality holds only for a whole
        // number of seconds. The next check allows 60 seconds for the time between the write and
        // now.
        EXPECT_EQ(updatedAt, static_cast<double>(static_cast<std::int64_t>(updatedAt))) << "whole seconds";
        EXPECT_NEAR(updatedAt, static_cast<double>(std::time(nullptr)), 60.0);
      } else {
        // The planted 7 is still there, so a refused write did not even refresh the timestamp.
        EXPECT_EQ(updatedAt, 7.0);
      }
    }
  }
}

// A read is not given an inputs hash and returns the stored one, "A", with the text, which leaves
// it to the caller to decide whether the digest is stale. The four kinds can share one database
// because each has its own table.
TEST_F(SummaryCachesTest, AReadReturnsTheStoredInputsHashWithoutComparingIt) {
  addSource("ns");
  for (const SummaryKind& kind : summaryKinds()) {
    SCOPED_TRACE(kind.name);
    // Before the first write the answer is an empty optional, not a summary with empty fields.
    EXPECT_EQ(db.onReadQueue([&] { return kind.get(knowledge()); }), std::nullopt);
    ASSERT_TRUE(db.onWriteQueue([&] { return kind.upsert(knowledge(), "A", "text", 0.0, false, "|ns|"); }));
    // A stored confidence of 0 stays 0; the pipeline read queue answers as the other one does.
    EXPECT_EQ(db.onPipelineQueue([&] { return kind.get(knowledge()); }), (StoredSummary{"A", "text", 0.0}));
  }
}

// Covers one per-source and one multi-source read. Both rows are written before the pipeline's
// handle is closed, so a correct answer afterwards has to come over another connection.
TEST_F(SummaryCachesTest, ReadsFallBackToTheWriteConnectionWhenTheQueuesOwnIsClosed) {
  addSource("ns");
  db.onWriteQueue([&] {
    knowledge().upsertDailySummary("ns", firstDay(), "en", "A", "text", std::nullopt, false);
    knowledge().upsertMultiSourceDailySummary("H", "|ns|", firstDay(), "en", "A", "multi", std::nullopt,
                                              false);
  });
  db->closePipelineReadHandleForTesting();
  EXPECT_EQ(db.onPipelineQueue([&] { return knowledge().getDailySummary("ns", firstDay(), "en"); }),
            (StoredSummary{"A", "text", std::nullopt}));
  EXPECT_EQ(db.onPipelineQueue([&] { return knowledge().getMultiSourceDailySummary("H", firstDay(), "en"); }),
            (StoredSummary{"A", "multi", std::nullopt}));
}

// A tag digest has three optional sections, and its upsert has no preserve flag and returns
// nothing. Its effect is therefore checked by reading the row back.
TEST_F(SummaryCachesTest, TagDigestsKeepAbsentSectionsApartFromEmptyOnesAndAlwaysReplace) {
  addSource("ns");
  const std::int64_t tag = addTag("travel");
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getTagSummary("ns", tag, "en"); }), std::nullopt);

  db.onWriteQueue([&] { knowledge().upsertTagSummary("ns", tag, "en", "A", "now", "", std::nullopt); });
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getTagSummary("ns", tag, "en"); }),
            (StoredTagSummary{"A", "now", "", std::nullopt}));
  // typeof looks beneath the getter: the missing section is a real NULL and the empty one is text
  // of length 0. Storing both the same way would make them indistinguishable on reading.
  EXPECT_EQ(query("SELECT typeof(open_questions) || '/' || typeof(chronology) FROM tag_summaries"),
            "null/text");

  // Each section changes between the two writes, and status goes from "now" to absent. A write
  // that kept old values where the new ones are missing would still return "now" here.
  db.onWriteQueue([&] { knowledge().upsertTagSummary("ns", tag, "en", "B", std::nullopt, "then", "why?"); });
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getTagSummary("ns", tag, "en"); }),
            (StoredTagSummary{"B", std::nullopt, "then", "why?"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM tag_summaries"), "1");
  // Another language is another row.
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getTagSummary("ns", tag, "de"); }), std::nullopt);
}

// Writes at one time of a day and reads at another, with times on both sides of midnight. 00:00:01
// and 23:59:59 on the 15th share the key 2024-01-15, while 00:00:30 on the 16th gets 2024-01-16,
// though it is only 31 seconds after the late one.
TEST_F(SummaryCachesTest, TwoTimesOfOneLocalDayAddressOneRowAndMidnightStartsTheNext) {
  addSource("ns");
  const DbDate earlyMorning = localTime(2024, 1, 15, 0, 0, 1);
  const DbDate lateEvening = localTime(2024, 1, 15, 23, 59, 59);
  const DbDate afterMidnight = localTime(2024, 1, 16, 0, 0, 30);

  EXPECT_EQ(KnowledgeStore::dayKey(earlyMorning), "2024-01-15");
  EXPECT_EQ(KnowledgeStore::dayKey(afterMidnight), "2024-01-16");

  db.onWriteQueue([&] { knowledge().upsertDailySummary("ns", earlyMorning, "en", "A", "a", 0.1, false); });
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getDailySummary("ns", lateEvening, "en"); }),
            (StoredSummary{"A", "a", 0.1}));
  // Uses the evening time on purpose: if the time of day were part of the key, this would add a
  // second row for the 15th instead of turning "A" into "B".
  db.onWriteQueue([&] { knowledge().upsertDailySummary("ns", lateEvening, "en", "B", "b", 0.2, false); });
  // Days in this format sort by date as plain text, so ORDER BY day gives a fixed order for the
  // joined result.
  const std::string dailyRows =
      "SELECT group_concat(day || ' ' || inputs_hash, ', ') FROM (SELECT * FROM daily_summaries ORDER BY "
      "day)";
  EXPECT_EQ(query(dailyRows), "2024-01-15 B");

  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getDailySummary("ns", afterMidnight, "en"); }),
            std::nullopt);
  db.onWriteQueue([&] { knowledge().upsertDailySummary("ns", afterMidnight, "en", "C", "c", 0.3, false); });
  EXPECT_EQ(query(dailyRows), "2024-01-15 B, 2024-01-16 C");
}

// Counterpart of the write test that follows: looking up or deleting must leave the sources table
// as it was, even though an upsert for the same kind of namespace adds a row to it.
TEST_F(SummaryCachesTest, ReadsAndDeletesOfAnUnknownNamespaceCreateNoSource) {
  const std::int64_t tag = addTag("t");
  // Compared with a second count at the end, so the test does not assume how many sources a new
  // database holds.
  const std::string sourcesBefore = query("SELECT COUNT(*) FROM sources");
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getDailySummary("/vaults/new", firstDay(), "en"); }),
            std::nullopt);
  EXPECT_EQ(
      db.onReadQueue([&] { return knowledge().getDaypartSummary("/vaults/new", firstDay(), "night", "en"); }),
      std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getTagSummary("/vaults/new", tag, "en"); }),
            std::nullopt);
  db.onWriteQueue([&] {
    knowledge().deleteDailySummary("/vaults/new", firstDay(), std::nullopt);
    knowledge().deleteDaypartSummary("/vaults/new", firstDay(), "night", std::nullopt);
    knowledge().deleteTagSummary("/vaults/new", tag, std::nullopt);
  });
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources"), sourcesBefore);
}

// Each of the three per-source caches writes to a namespace of its own, so each write has to
// create its source itself and cannot profit from an earlier case.
TEST_F(SummaryCachesTest, APerSourceWriteForAnUnknownNamespaceFirstCreatesAnInactiveObsidianSource) {
  const std::int64_t tag = addTag("t");
  struct Case {
    std::string sourceNamespace;
    std::string table;
    std::function<void(KnowledgeStore&, const std::string&)> write;
  };
  const Case cases[] = {
      {"/vaults/daily", "daily_summaries",
       [](KnowledgeStore& k, const std::string& ns) {
         EXPECT_TRUE(k.upsertDailySummary(ns, firstDay(), "en", "A", "s", std::nullopt, false));
       }},
      {"/vaults/daypart", "daypart_summaries",
       [](KnowledgeStore& k, const std::string& ns) {
         // Preserving is on here, and the write must still succeed because the new source has no
         // digest to preserve.
         EXPECT_TRUE(k.upsertDaypartSummary(ns, firstDay(), "evening", "en", "A", "s", std::nullopt, true));
       }},
      {"/vaults/tag", "tag_summaries",
       [&](KnowledgeStore& k, const std::string& ns) {
         k.upsertTagSummary(ns, tag, "en", "A", "s", std::nullopt, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceNamespace);
    db.onWriteQueue([&] { c.write(knowledge(), c.sourceNamespace); });
    const std::string source = "(SELECT id FROM sources WHERE namespace = '" + c.sourceNamespace + "')";
    // Reads as type, active flag and internal flag: "obsidian/0/0" is an Obsidian source that is
    // neither active nor internal.
    EXPECT_EQ(
        query("SELECT type || '/' || is_active || '/' || is_internal FROM sources WHERE id = " + source),
        "obsidian/0/0");
    EXPECT_EQ(query("SELECT COUNT(*) FROM " + c.table + " WHERE source_id = " + source), "1");
  }
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getDailySummary("/vaults/daily", firstDay(), "en"); }),
            (StoredSummary{"A", "s", std::nullopt}));
  // A second write finds the row it created.
  const std::string sourcesBefore = query("SELECT COUNT(*) FROM sources");
  // Another day is used so that this write adds a digest: the source count must stay the same
  // while daily_summaries goes from one row to two.
  db.onWriteQueue(
      [&] { knowledge().upsertDailySummary("/vaults/daily", nextDay(), "en", "A", "s", 1, false); });
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources"), sourcesBefore);
  EXPECT_EQ(query("SELECT COUNT(*) FROM daily_summaries"), "2");
}

TEST_F(SummaryCachesTest, APerSourceWriteWithoutASourceToWriteToStoresNothing) {
  // An empty namespace gets no source row, so there is nothing to attach the digest to.
  const std::int64_t tag = addTag("t");
  const std::string sourcesBefore = query("SELECT COUNT(*) FROM sources");
  db.onWriteQueue([&] {
    // The two Bool upserts report the refusal as false. The tag upsert below returns nothing, so
    // the row counts at the end are its only check.
    EXPECT_FALSE(knowledge().upsertDailySummary("", firstDay(), "en", "A", "s", std::nullopt, false));
    EXPECT_FALSE(
        knowledge().upsertDaypartSummary("", firstDay(), "night", "en", "A", "s", std::nullopt, false));
    knowledge().upsertTagSummary("", tag, "en", "A", "s", "c", "o");
  });
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources"), sourcesBefore);
  EXPECT_EQ(
      query("SELECT (SELECT COUNT(*) FROM daily_summaries) + (SELECT COUNT(*) FROM daypart_summaries) + "
            "(SELECT COUNT(*) FROM tag_summaries)"),
      "0");
}

// For each delete, the seeded rows include neighbours that differ from the target in one part of
// the key: source, day, part, tag or language. A condition missing from the SQL would remove one
// of them and show up in the list of what is left. No language given means every language of that
// key.
TEST_F(SummaryCachesTest, PerSourceDeletesMatchTheirSourceAndDayAndWidenWithoutALanguage) {
  addSource("s1");
  addSource("s2");
  const std::int64_t t1 = addTag("t1");
  const std::int64_t t2 = addTag("t2");
  // Clears and refills all three tables before each case, since the case before it has deleted
  // rows. The sources and tags stay, so the ids captured above remain valid.
  auto seed = [&] {
    exec("DELETE FROM daily_summaries; DELETE FROM daypart_summaries; DELETE FROM tag_summaries;");
    db.onWriteQueue([&] {
      KnowledgeStore& k = knowledge();
      k.upsertDailySummary("s1", firstDay(), "en", "h", "s", std::nullopt, false);
      k.upsertDailySummary("s1", firstDay(), "de", "h", "s", std::nullopt, false);
      k.upsertDailySummary("s1", nextDay(), "en", "h", "s", std::nullopt, false);
      k.upsertDailySummary("s2", firstDay(), "en", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary("s1", firstDay(), "morning", "en", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary("s1", firstDay(), "morning", "de", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary("s1", firstDay(), "evening", "en", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary("s1", nextDay(), "morning", "en", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary("s2", firstDay(), "morning", "en", "h", "s", std::nullopt, false);
      k.upsertTagSummary("s1", t1, "en", "h", "s", std::nullopt, std::nullopt);
      k.upsertTagSummary("s1", t1, "de", "h", "s", std::nullopt, std::nullopt);
      k.upsertTagSummary("s1", t2, "en", "h", "s", std::nullopt, std::nullopt);
      k.upsertTagSummary("s2", t1, "en", "h", "s", std::nullopt, std::nullopt);
    });
  };
  // Joins back to the names, so expected rows can be written as "s1 D2 en" without relying on
  // generated ids.
  const std::string dailyRows =
      "SELECT s.namespace || ' ' || d.day || ' ' || d.lang FROM daily_summaries d JOIN sources s ON "
      "s.id = d.source_id";
  const std::string daypartRows =
      "SELECT s.namespace || ' ' || d.day || ' ' || d.part || ' ' || d.lang FROM daypart_summaries d JOIN "
      "sources s ON s.id = d.source_id";
  const std::string tagRows =
      "SELECT s.namespace || ' ' || t.name || ' ' || g.lang FROM tag_summaries g JOIN sources s ON s.id = "
      "g.source_id JOIN tags t ON t.id = g.tag_id";
  struct Case {
    std::string label;
    std::function<void(KnowledgeStore&)> remove;
    std::string rowsQuery;
    std::vector<std::string> left;
  };
  // Of the four daily rows, deleting s1 on the first day without a language removes "en" and "de"
  // and leaves two. With "de" it removes one and leaves three.
  const std::vector<Case> cases = {
      {"daily, every language",
       [](KnowledgeStore& k) { k.deleteDailySummary("s1", firstDay(), std::nullopt); },
       dailyRows,
       {"s1 D2 en", "s2 D1 en"}},
      {"daily, one language",
       [](KnowledgeStore& k) { k.deleteDailySummary("s1", firstDay(), "de"); },
       dailyRows,
       {"s1 D1 en", "s1 D2 en", "s2 D1 en"}},
      {"daypart, every language",
       [](KnowledgeStore& k) { k.deleteDaypartSummary("s1", firstDay(), "morning", std::nullopt); },
       daypartRows,
       {"s1 D1 evening en", "s1 D2 morning en", "s2 D1 morning en"}},
      {"daypart, one language",
       [](KnowledgeStore& k) { k.deleteDaypartSummary("s1", firstDay(), "morning", "en"); },
       daypartRows,
       {"s1 D1 evening en", "s1 D1 morning de", "s1 D2 morning en", "s2 D1 morning en"}},
      {"tag, every language",
       [&](KnowledgeStore& k) { k.deleteTagSummary("s1", t1, std::nullopt); },
       tagRows,
       {"s1 t2 en", "s2 t1 en"}},
      {"tag, one language",
       [&](KnowledgeStore& k) { k.deleteTagSummary("s1", t1, "de"); },
       tagRows,
       {"s1 t1 en", "s1 t2 en", "s2 t1 en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    seed();
    db.onWriteQueue([&] { c.remove(knowledge()); });
    // Both sides are sorted, so the comparison is about which rows are left and not about the
    // order SQLite returns them in.
    EXPECT_EQ(rows(c.rowsQuery), sorted(c.left));
  }
}

// Part and language are optional conditions that narrow the delete independently, while namespace
// and day apply in each case. The list "|ab|c|" is seeded as the near miss for "a" and "b".
TEST_F(SummaryCachesTest, MultiSourceDeletesOfADayMatchWholeNamespaceEntriesAndOptionalConditions) {
  auto seed = [&] {
    exec("DELETE FROM multi_source_daily_summaries; DELETE FROM multi_source_daypart_summaries;");
    db.onWriteQueue([&] {
      KnowledgeStore& k = knowledge();
      // Gives "|a|b|" two daily and four daypart rows on the first day, one for each combination.
      // The second day and "|ab|c|" get one row each per table.
      for (const char* lang : {"en", "de"}) {
        k.upsertMultiSourceDailySummary("hab", "|a|b|", firstDay(), lang, "h", "s", std::nullopt, false);
        for (const char* part : {"morning", "evening"}) {
          k.upsertMultiSourceDaypartSummary("hab", "|a|b|", firstDay(), part, lang, "h", "s", std::nullopt,
                                            false);
        }
      }
      k.upsertMultiSourceDailySummary("habc", "|ab|c|", firstDay(), "en", "h", "s", std::nullopt, false);
      k.upsertMultiSourceDaypartSummary("habc", "|ab|c|", firstDay(), "morning", "en", "h", "s", std::nullopt,
                                        false);
      k.upsertMultiSourceDailySummary("hab", "|a|b|", nextDay(), "en", "h", "s", std::nullopt, false);
      k.upsertMultiSourceDaypartSummary("hab", "|a|b|", nextDay(), "morning", "en", "h", "s", std::nullopt,
                                        false);
    });
  };
  const std::string dailyRows =
      "SELECT source_namespaces || ' ' || day || ' ' || lang FROM multi_source_daily_summaries";
  const std::string daypartRows =
      "SELECT source_namespaces || ' ' || day || ' ' || part || ' ' || lang FROM "
      "multi_source_daypart_summaries";
  struct Case {
    std::string label;
    std::function<void(KnowledgeStore&)> remove;
    std::string rowsQuery;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"daypart, every part and language",
       [](KnowledgeStore& k) {
         // With neither part nor language, all four first-day rows of "|a|b|" go. What is left is
         // its second day and "|ab|c|", where "a" is merely the start of an entry.
         k.deleteMultiSourceDaypartSummaries("a", firstDay(), std::nullopt, std::nullopt);
       },
       daypartRows,
       {"|a|b| D2 morning en", "|ab|c| D1 morning en"}},
      {"daypart, one part",
       [](KnowledgeStore& k) {
         // "b" is the last entry of its list where "a" is the first, so both ends of a list are
         // covered.
         k.deleteMultiSourceDaypartSummaries("b", firstDay(), "morning", std::nullopt);
       },
       daypartRows,
       {"|a|b| D1 evening de", "|a|b| D1 evening en", "|a|b| D2 morning en", "|ab|c| D1 morning en"}},
      {"daypart, one language",
       [](KnowledgeStore& k) { k.deleteMultiSourceDaypartSummaries("a", firstDay(), std::nullopt, "de"); },
       daypartRows,
       {"|a|b| D1 evening en", "|a|b| D1 morning en", "|a|b| D2 morning en", "|ab|c| D1 morning en"}},
      {"daypart, one part and language",
       [](KnowledgeStore& k) { k.deleteMultiSourceDaypartSummaries("a", firstDay(), "evening", "de"); },
       daypartRows,
       {"|a|b| D1 evening en", "|a|b| D1 morning de", "|a|b| D1 morning en", "|a|b| D2 morning en",
        "|ab|c| D1 morning en"}},
      {"daypart, a namespace only inside an entry",
       [](KnowledgeStore& k) {
         // "ab" is a whole entry of "|ab|c|", so that row goes. In "|a|b|" the two letters are
         // separated by a bar, so its five rows stay.
         k.deleteMultiSourceDaypartSummaries("ab", firstDay(), std::nullopt, std::nullopt);
       },
       daypartRows,
       {"|a|b| D1 evening de", "|a|b| D1 evening en", "|a|b| D1 morning de", "|a|b| D1 morning en",
        "|a|b| D2 morning en"}},
      {"daily, every language",
       [](KnowledgeStore& k) { k.deleteMultiSourceDailySummaries("a", firstDay(), std::nullopt); },
       dailyRows,
       {"|a|b| D2 en", "|ab|c| D1 en"}},
      {"daily, one language",
       [](KnowledgeStore& k) { k.deleteMultiSourceDailySummaries("b", firstDay(), "de"); },
       dailyRows,
       {"|a|b| D1 en", "|a|b| D2 en", "|ab|c| D1 en"}},
      {"daily, case and spaces count",
       [](KnowledgeStore& k) {
         // Neither call may remove anything, so the full seed of four rows is expected. SQLite's
         // LIKE ignores the case of ASCII letters by default, so a plain LIKE match would wrongly
         // accept "A".
         k.deleteMultiSourceDailySummaries("A", firstDay(), std::nullopt);
         k.deleteMultiSourceDailySummaries(" a", firstDay(), std::nullopt);
       },
       dailyRows,
       {"|a|b| D1 de", "|a|b| D1 en", "|a|b| D2 en", "|ab|c| D1 en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    seed();
    db.onWriteQueue([&] { c.remove(knowledge()); });
    EXPECT_EQ(rows(c.rowsQuery), sorted(c.left));
  }
}

// Two sources get the same digests, so the single row left in each per-source table must belong to
// "other". The multi-source rows name "ns" inside their text and survive its deletion.
TEST_F(SummaryCachesTest, DeletingASourceTakesItsOwnDigestsAndLeavesTheListsNamingIt) {
  addSource("ns");
  addSource("other");
  const std::int64_t tag = addTag("t");
  db.onWriteQueue([&] {
    KnowledgeStore& k = knowledge();
    for (const char* sourceNamespace : {"ns", "other"}) {
      k.upsertDailySummary(sourceNamespace, firstDay(), "en", "h", "s", std::nullopt, false);
      k.upsertDaypartSummary(sourceNamespace, firstDay(), "night", "en", "h", "s", std::nullopt, false);
      k.upsertTagSummary(sourceNamespace, tag, "en", "h", "s", std::nullopt, std::nullopt);
    }
    k.upsertMultiSourceDailySummary("H", "|ns|other|", firstDay(), "en", "h", "s", std::nullopt, false);
    k.upsertMultiSourceDaypartSummary("H", "|ns|other|", firstDay(), "night", "en", "h", "s", std::nullopt,
                                      false);
  });
  // Deletes the source with plain SQL and not through the store, so it is the schema that has to
  // remove the digests. It runs on the store's write queue, which matters because SQLite enforces
  // foreign keys per connection.
  exec("DELETE FROM sources WHERE namespace = 'ns'");
  for (const char* table : {"daily_summaries", "daypart_summaries", "tag_summaries"}) {
    EXPECT_EQ(query(std::string("SELECT COUNT(*) FROM ") + table), "1") << table;
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM multi_source_daily_summaries"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM multi_source_daypart_summaries"), "1");
  // Deleting the tag takes its digests too.
  exec("DELETE FROM tags");
  // The digest of "ns" went with its source above, so the one that disappears here is that of
  // "other".
  EXPECT_EQ(query("SELECT COUNT(*) FROM tag_summaries"), "0");
}

// Makes writes fail inside SQLite through triggers and checks three things per operation: the
// message logged, the false result where there is one, and unchanged tables. The daily delete over
// all days is missing from the cases because it has its own test near the top.
TEST_F(SummaryCachesTest, AWriteThatDoesNotCompleteIsLoggedWithSQLitesMessageAndChangesNothing) {
  addSource("ns");
  const std::int64_t tag = addTag("t");
  // Each table needs a row before the triggers exist. Row triggers fire per affected row, so a
  // delete on an empty table would succeed quietly and log nothing.
  db.onWriteQueue([&] {
    KnowledgeStore& k = knowledge();
    k.upsertDailySummary("ns", firstDay(), "en", "h", "s", std::nullopt, false);
    k.upsertDaypartSummary("ns", firstDay(), "night", "en", "h", "s", std::nullopt, false);
    k.upsertMultiSourceDailySummary("H", "|ns|", firstDay(), "en", "h", "s", std::nullopt, false);
    k.upsertMultiSourceDaypartSummary("H", "|ns|", firstDay(), "night", "en", "h", "s", std::nullopt, false);
    k.upsertTagSummary("ns", tag, "en", "h", "s", std::nullopt, std::nullopt);
  });
  const std::vector<std::string> tables = {"daily_summaries", "daypart_summaries",
                                           "multi_source_daily_summaries", "multi_source_daypart_summaries",
                                           "tag_summaries"};
  for (const std::string& table : tables) {
    // All three events are refused on each table, fifteen triggers in total, so an upsert fails
    // whether it ends up inserting or updating.
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      exec(std::string("CREATE TRIGGER refuse_") + event + "_" + table + " BEFORE " + event + " ON " + table +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
  }
  const auto before = testing_support::tableCounts(db.file(), tables);

  struct Case {
    std::string message;
    // The answer of a Bool write; nothing for the others.
    std::function<std::optional<bool>(KnowledgeStore&)> write;
  };
  const std::vector<Case> cases = {
      {"Error upserting daily_summary: refused",
       [](KnowledgeStore& k) { return k.upsertDailySummary("ns", firstDay(), "en", "h2", "s", 1, false); }},
      {"Error upserting daypart_summary: refused",
       [](KnowledgeStore& k) {
         return k.upsertDaypartSummary("ns", firstDay(), "night", "en", "h2", "s", 1, false);
       }},
      {"Error upserting multi_source_daily_summary: refused",
       [](KnowledgeStore& k) {
         return k.upsertMultiSourceDailySummary("H", "|ns|", firstDay(), "en", "h2", "s", 1, false);
       }},
      {"Error upserting multi_source_daypart_summary: refused",
       [](KnowledgeStore& k) {
         return k.upsertMultiSourceDaypartSummary("H", "|ns|", firstDay(), "night", "en", "h2", "s", 1,
                                                  false);
       }},
      {"Error upserting tag_summary: refused",
       [&](KnowledgeStore& k) {
         // The tag upsert has no result, so the case returns an empty optional and the loop skips
         // the check for false. The deletes do the same.
         k.upsertTagSummary("ns", tag, "en", "h2", "s", std::nullopt, std::nullopt);
         return std::optional<bool>();
       }},
      {"Error deleting daily_summary: refused",
       [](KnowledgeStore& k) {
         k.deleteDailySummary("ns", firstDay(), std::nullopt);
         return std::optional<bool>();
       }},
      {"Error deleting daypart_summary: refused",
       [](KnowledgeStore& k) {
         k.deleteDaypartSummary("ns", firstDay(), "night", "en");
         return std::optional<bool>();
       }},
      {"Error deleting tag_summary: refused",
       [&](KnowledgeStore& k) {
         k.deleteTagSummary("ns", tag, std::nullopt);
         return std::optional<bool>();
       }},
      {"Error deleting multi_source_daily_summary: refused",
       [](KnowledgeStore& k) {
         k.deleteMultiSourceDailySummaries("ns", firstDay(), "en");
         return std::optional<bool>();
       }},
      {"Error deleting multi_source_daypart_summary: refused",
       [](KnowledgeStore& k) {
         k.deleteMultiSourceDaypartSummaries("ns", firstDay(), std::nullopt, std::nullopt);
         return std::optional<bool>();
       }},
      {"Error deleting all multi_source_daypart_summaries for namespace: refused",
       [](KnowledgeStore& k) {
         k.deleteAllMultiSourceDaypartSummaries("ns");
         return std::optional<bool>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A capture per case, so a message logged by an earlier case cannot satisfy a later one.
    testing::internal::CaptureStdout();
    const std::optional<bool> result = db.onWriteQueue([&] { return c.write(knowledge()); });
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    if (result) {
      EXPECT_FALSE(*result);
    }
  }
  EXPECT_EQ(testing_support::tableCounts(db.file(), tables), before);
  // Row counts alone would miss a row that was replaced in place. The hash still being "h" shows
  // that the daily digest was not overwritten with "h2".
  EXPECT_EQ(query("SELECT group_concat(inputs_hash) FROM daily_summaries"), "h");
}

// The source exists, so the tag id 999 is the one reference that cannot be resolved. Unlike an
// empty namespace, which is turned away quietly, this reaches SQLite and comes back as a
// constraint error.
TEST_F(SummaryCachesTest, ATagDigestForAMissingTagFailsItsForeignKeyAndIsLogged) {
  addSource("ns");
  testing::internal::CaptureStdout();
  db.onWriteQueue(
      [&] { knowledge().upsertTagSummary("ns", 999, "en", "h", "s", std::nullopt, std::nullopt); });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Error upserting tag_summary: FOREIGN KEY constraint failed"), std::string::npos)
      << output;
  EXPECT_EQ(query("SELECT COUNT(*) FROM tag_summaries"), "0");
}

// With the table gone, SQLite rejects the SQL at prepare time, before anything is executed. That
// path differs from a failing step: upserts return false, deletes do nothing, reads return an
// empty optional, and none of the writes logs an error. One per-source and one multi-source table
// stand for the rest.
TEST_F(SummaryCachesTest, AStatementThatDoesNotPrepareIsSkippedSilently) {
  addSource("ns");
  exec("DROP TABLE daily_summaries; DROP TABLE multi_source_daypart_summaries;");
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] {
    EXPECT_FALSE(knowledge().upsertDailySummary("ns", firstDay(), "en", "h", "s", std::nullopt, false));
    EXPECT_FALSE(knowledge().upsertMultiSourceDaypartSummary("H", "|ns|", firstDay(), "night", "en", "h", "s",
                                                             std::nullopt, false));
    knowledge().deleteDailySummary("ns", firstDay(), std::nullopt);
    knowledge().deleteMultiSourceDaypartSummaries("ns", firstDay(), "night", "en");
  });
  const std::string output = testing::internal::GetCapturedStdout();
  // Looks for the word "Error" and not for empty output, so unrelated messages on stdout do not
  // fail the test.
  EXPECT_EQ(output.find("Error"), std::string::npos) << output;
  EXPECT_EQ(db.onReadQueue([&] { return knowledge().getDailySummary("ns", firstDay(), "en"); }),
            std::nullopt);
  EXPECT_EQ(db.onReadQueue(
                [&] { return knowledge().getMultiSourceDaypartSummary("H", firstDay(), "night", "en"); }),
            std::nullopt);
}

// Calls operations from the wrong queue or thread and expects the process to die with a message
// naming that operation. The names are matched as the full signature text, so changing a method's
// labels means changing the text here too. Reads are refused on the write queue, and writes on
// both read queues.
TEST(SummaryCachesDeathTest, EachOperationAssertsItsQueueUnderItsOwnName) {
  // The threadsafe style starts the test binary again for each death check instead of just
  // forking. A plain fork copies only the calling thread, which is unsuitable for code that runs
  // its work on queue threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    // A plain function pointer, so the lambdas below cannot capture anything. That is why the tag
    // id is a literal 1.
    void (*call)(KnowledgeStore&);
    std::string message;
  };
  const Case cases[] = {
      {CallSite::writeQueue, [](KnowledgeStore& k) { k.getDailySummary("ns", firstDay(), "en"); },
       "DB read off-queue access in getDailySummary(sourceNamespace:day:lang:)"},
      {CallSite::writeQueue,
       [](KnowledgeStore& k) { k.getMultiSourceDaypartSummary("H", firstDay(), "night", "en"); },
       "DB read off-queue access in getMultiSourceDaypartSummary(namespacesHash:day:part:lang:)"},
      {CallSite::mainThread, [](KnowledgeStore& k) { k.getTagSummary("ns", 1, "en"); },
       "DB read access on main thread in getTagSummary(sourceNamespace:tagId:lang:)"},
      {CallSite::readQueue,
       [](KnowledgeStore& k) { k.upsertDailySummary("ns", firstDay(), "en", "h", "s", std::nullopt, false); },
       "DB write off-queue access in "
       "upsertDailySummary(sourceNamespace:day:lang:inputsHash:summary:confidence:preserveDifferentInputs:)"},
      {CallSite::pipelineQueue,
       [](KnowledgeStore& k) {
         k.upsertMultiSourceDaypartSummary("H", "|ns|", firstDay(), "night", "en", "h", "s", std::nullopt,
                                           true);
       },
       "DB write off-queue access in upsertMultiSourceDaypartSummary(namespacesHash:namespacesSerialized:day:"
       "part:lang:inputsHash:summary:confidence:preserveDifferentInputs:)"},
      {CallSite::foreignThread,
       [](KnowledgeStore& k) {
         k.upsertTagSummary("ns", 1, "en", "h", std::nullopt, std::nullopt, std::nullopt);
       },
       "DB write off-queue access in "
       "upsertTagSummary(sourceNamespace:tagId:lang:inputsHash:status:chronology:"
       "open:)"},
      {CallSite::readQueue,
       [](KnowledgeStore& k) { k.deleteDaypartSummary("ns", firstDay(), "night", std::nullopt); },
       "DB write off-queue access in deleteDaypartSummary(sourceNamespace:day:part:lang:)"},
      {CallSite::readQueue,
       [](KnowledgeStore& k) {
         k.deleteMultiSourceDaypartSummaries("ns", firstDay(), std::nullopt, std::nullopt);
       },
       "DB write off-queue access in deleteMultiSourceDaypartSummaries(containing:day:part:lang:)"},
  };
  for (const Case& c : cases) {
    // The database is created inside the statement, so it exists in the child process that is
    // expected to die and nothing has to be cleaned up in the parent.
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.site, [&](SourcesDatabase& d) { c.call(d.knowledge()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
