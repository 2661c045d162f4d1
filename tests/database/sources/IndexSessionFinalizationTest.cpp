// The end of an index session or a sync on a real database file: which cached day summaries go and
// which stay, the stored completion time, the Mail configuration, and that every failure (a source
// row that is gone, a refused statement, a configuration that cannot be stored) leaves the whole
// call undone, alone and inside a caller's transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/sources/SourceStore.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::CallSite;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;
using namespace std::chrono_literals;

// 2023-11-14 12:30 UTC: half an hour later is the same local day in every time zone (UTC-12 to
// UTC+14), two days later another one, ten days later one no session touches.
const DbDate kFirst = DbDate(1'699'965'000s);
const DbDate kSameDay = kFirst + 30min;
const DbDate kOtherDay = kFirst + 48h;
const DbDate kUntouchedDay = kFirst + 240h;
// A whole second, which a double holds exactly, so the stored text ends in ".0"; the tests add
// milliseconds to it when they want a fraction.
const DbDate kCompletedAt = DbDate(1'700'000'000s);

// Source 1 has the namespace "b", source 2 "a"; D1 and D3 are the days a session of "b" touches,
// D9 a day it does not. Summaries of every language and part, of both sources, and multi-source
// summaries whose lists name "b" as an entry ("|a|b|", "|b|") or only inside one ("|ab|c|", "|b2|").
constexpr std::string_view kSeed =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10);"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, config) VALUES "
    "(1, 'mail', 'b', 'A', 'Mail', 1, '{\"path\":\"b\"}'), (2, 'folder', 'a', 'A', 'Folder', 1, NULL);"
    "INSERT INTO daily_summaries (source_id, day, lang, inputs_hash, summary) VALUES "
    "(1, '{D1}', 'en', 'h', 's'), (1, '{D1}', 'de', 'h', 's'), (1, '{D3}', 'en', 'h', 's'),"
    "(1, '{D9}', 'en', 'h', 's'), (2, '{D1}', 'en', 'h', 's');"
    "INSERT INTO daypart_summaries (source_id, day, part, lang, inputs_hash, summary) VALUES "
    "(1, '{D1}', 'morning', 'en', 'h', 's'), (1, '{D1}', 'evening', 'de', 'h', 's'),"
    "(1, '{D3}', 'night', 'en', 'h', 's'), (1, '{D9}', 'morning', 'en', 'h', 's'),"
    "(2, '{D1}', 'morning', 'en', 'h', 's');"
    "INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, "
    "inputs_hash, summary) VALUES "
    "('h1', '|a|b|', '{D1}', 'en', 'h', 's'), ('h1', '|a|b|', '{D1}', 'de', 'h', 's'),"
    "('h1', '|a|b|', '{D3}', 'en', 'h', 's'), ('h1', '|a|b|', '{D9}', 'en', 'h', 's'),"
    "('h2', '|ab|c|', '{D1}', 'en', 'h', 's'), ('h3', '|b2|', '{D1}', 'en', 'h', 's'),"
    "('h4', '|b|', '{D3}', 'fr', 'h', 's');"
    "INSERT INTO multi_source_daypart_summaries (source_namespaces_hash, source_namespaces, day, part, "
    "lang, inputs_hash, summary) VALUES "
    "('h1', '|a|b|', '{D1}', 'morning', 'en', 'h', 's'), ('h1', '|a|b|', '{D3}', 'evening', 'de', 'h', 's'),"
    "('h1', '|a|b|', '{D9}', 'morning', 'en', 'h', 's'), ('h2', '|ab|c|', '{D1}', 'morning', 'en', 'h', 's'),"
    "('h3', '|b2|', '{D3}', 'night', 'en', 'h', 's');";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each new position and
// the string would grow without end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Column 0 of every row, read on a connection of its own.
std::vector<std::string> rowsOf(const std::filesystem::path& file, const std::string& sql) {
  // A failed open or prepare leaves this list empty, which looks the same to the caller as a query
  // without rows.
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // A connection of its own sees committed data only, so a row found here has really reached the
  // file and is not just pending on the write connection.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        // SQLite's text pointer is valid only until the next step or finalize, so the value is
        // copied into the vector at once. An SQL NULL becomes the word NULL, because building a
        // string from a null pointer is undefined.
        rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(statement);
  }
  // Stands outside the success branch because SQLite usually hands out a handle even when opening
  // fails, and that handle must be closed too.
  sqlite3_close_v2(db);
  return rows;
}

// Denies opening a savepoint on the connection while installed.
int denySavepointBegin(void*, int code, const char* operation, const char*, const char*, const char*) {
  // SQLite asks the authorizer while it prepares a statement. For a savepoint the first text
  // argument is BEGIN, RELEASE or ROLLBACK; denying only BEGIN makes the opening statement fail to
  // prepare and leaves other statements alone.
  return code == SQLITE_SAVEPOINT && operation != nullptr && std::string_view(operation) == "BEGIN"
             ? SQLITE_DENY
             : SQLITE_OK;
}

// A decimal comma, as some locales print numbers.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// Gives each test a newly seeded database. Calls under test run on the write queue, while the
// checks read the file through a separate connection and show day keys as D1, D3 and D9, so the
// expected rows need not spell out dates that depend on the local time zone.
class IndexSessionFinalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DateStringCache& days = DateStringCache::shared();
    // Maps the real day key to its label. The same pairs serve both directions: labels become keys
    // in the seed, and keys become labels again in query results.
    dayLabels_ = {
        {days.dayKey(kFirst), "D1"}, {days.dayKey(kOtherDay), "D3"}, {days.dayKey(kUntouchedDay), "D9"}};
    // The seed and the expected rows rest on how these keys compare. A failed ASSERT here leaves
    // SetUp before seeding, and GoogleTest then does not run the test body.
    ASSERT_EQ(days.dayKey(kSameDay), days.dayKey(kFirst));
    // Two labels with one key would make rows of different days indistinguishable, since the first
    // matching label would replace the key in both.
    ASSERT_NE(dayLabels_[0].first, dayLabels_[1].first);
    ASSERT_NE(dayLabels_[1].first, dayLabels_[2].first);
    std::string seed(kSeed);
    // The braces are part of the searched text, so "{D1}" is replaced while the JSON braces in the
    // seeded configuration stay as they are.
    for (const auto& [key, label] : dayLabels_) replaceAll(seed, "{" + label + "}", key);
    exec(seed);
  }

  // Goes through the write connection on purpose: a TEMP trigger exists only for the connection
  // that created it, so the failure tests must install theirs where the finalisation runs.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // The rows of a query with the day keys shown as their labels, sorted.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> result = rowsOf(db.file(), sql);
    for (std::string& row : result) {
      for (const auto& [key, label] : dayLabels_) replaceAll(row, key, label);
    }
    // The queries have no ORDER BY, so SQLite may return rows in any order; sorting makes
    // ElementsAre and the comparison of two snapshots dependable.
    std::sort(result.begin(), result.end());
    return result;
  }
  std::vector<std::string> daily() {
    return rows("SELECT source_id || '/' || day || '/' || lang FROM daily_summaries");
  }
  std::vector<std::string> dayparts() {
    return rows("SELECT source_id || '/' || day || '/' || part || '/' || lang FROM daypart_summaries");
  }
  // The namespace list already ends in "|", so no separator is added before the day: "|a|b|" with
  // D1 and "en" reads "|a|b|D1/en".
  std::vector<std::string> multiDaily() {
    return rows("SELECT source_namespaces || day || '/' || lang FROM multi_source_daily_summaries");
  }
  std::vector<std::string> multiDayparts() {
    return rows(
        "SELECT source_namespaces || day || '/' || part || '/' || lang FROM multi_source_daypart_summaries");
  }
  // Leaves out updated_at, which follows the clock and could not be compared with a fixed text.
  std::vector<std::string> keyValues() {
    return rows("SELECT source_id || '/' || k || '=' || v FROM orchestrator_kv");
  }
  // A missing configuration reads as the text NULL, which keeps it apart from an empty string.
  std::string config(std::int64_t sourceId) {
    return queryText(db.file(),
                     "SELECT IFNULL(config, 'NULL') FROM sources WHERE id = " + std::to_string(sourceId));
  }
  // Everything a call may change.
  std::vector<std::vector<std::string>> state() {
    // The order counts: a later test picks the multi-source daily rows out of a snapshot by index
    // 2.
    return {daily(),         dayparts(),  multiDaily(),
            multiDayparts(), keyValues(), rows("SELECT id || ':' || IFNULL(config, 'NULL') FROM sources")};
  }
  // SQLite leaves autocommit when a transaction or an outermost savepoint opens. True after a call
  // therefore means that the call closed what it opened, also on its error path.
  bool inAutocommit() {
    return db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); });
  }

  // Runs the call on the write queue, which the store insists on. The operation becomes the prefix
  // of the step names in errors, as in "index.finalize.completion".
  void finalize(std::int64_t sourceId, std::string_view sourceNamespace, const std::vector<DbDate>& days,
                std::optional<DbDate> completedAt, const std::optional<MailSourceConfig>& mail = std::nullopt,
                std::string_view operation = writeunit::kIndexFinalize) {
    db.onWriteQueue([&] {
      db->sources().finalizeIndexSessionAtomically(sourceId, sourceNamespace, days, completedAt, mail,
                                                   operation);
    });
  }
  DBWriteError errorOf(const std::function<void()>& call) { return testing_support::writeErrorOf(db, call); }

  // Sets several fields to values of its own, so a configuration that lost one of them on the way
  // through the database would not compare equal. The path is a parameter so that a test can pass
  // bytes that cannot be encoded.
  static MailSourceConfig mailConfig(std::string accountPath = "/home/u/.mail/V10/account") {
    MailSourceConfig config;
    config.accountPath = std::move(accountPath);
    config.accountName = "Work";
    config.dateRange = MailDateRange::last3Months;
    config.lastSyncAt = kCompletedAt;
    return config;
  }

  TestDatabase db;
  std::vector<std::pair<std::string, std::string>> dayLabels_;
};

// ---- Finalisation ----------------------------------------------------------------------------------

TEST_F(IndexSessionFinalizationTest, DropsTheTouchedDaysOfTheSourceAndOfEverySummaryNamingIt) {
  // The first two times fall on one day, so the call gets D1 twice and D3 once; the repeated day
  // must make no difference.
  finalize(1, "b", {kFirst, kSameDay, kOtherDay}, kCompletedAt);

  // The source's rows of both days go in every language and part; its untouched day and the other
  // source stay.
  EXPECT_THAT(daily(), ElementsAre("1/D9/en", "2/D1/en"));
  // Of the four rows of source 1, D1 morning, D1 evening and D3 night go. The D1 row of source 2
  // shows that the day alone does not decide.
  EXPECT_THAT(dayparts(), ElementsAre("1/D9/morning/en", "2/D1/morning/en"));
  // "b" as a whole entry goes on those days; inside "ab" or "b2", or on another day, it stays.
  EXPECT_THAT(multiDaily(), UnorderedElementsAre("|a|b|D9/en", "|ab|c|D1/en", "|b2|D1/en"));
  // The separators decide the match: "|b|" occurs in "|a|b|" but neither in "|ab|c|" nor in
  // "|b2|". The "|b2|" row lies on D3, a touched day, so only its namespace list can have kept it.
  EXPECT_THAT(multiDayparts(),
              UnorderedElementsAre("|a|b|D9/morning/en", "|ab|c|D1/morning/en", "|b2|D3/night/en"));
  EXPECT_THAT(keyValues(), ElementsAre("1/last_scan_completed=1700000000.0"));
  // The key-value row is stamped now, in whole seconds.
  const double stamped = std::stod(queryText(db.file(), "SELECT updated_at FROM orchestrator_kv"));
  // Later than the completion time passed in, so the stamp must come from the clock and not from
  // that argument.
  EXPECT_GT(stamped, 1'700'000'000.0);
  // The cast cuts off any fraction; equality proves that there was none.
  EXPECT_EQ(stamped, static_cast<double>(static_cast<std::int64_t>(stamped)));
  EXPECT_TRUE(inAutocommit());
}

// The days and the completion time are independent optional parts of one call. This test drops
// both, then adds a configuration without a time, then adds a day as well.
TEST_F(IndexSessionFinalizationTest, WithoutDaysOrCompletionTimeNothingIsWritten) {
  const auto before = state();
  finalize(1, "b", {}, std::nullopt);
  EXPECT_EQ(state(), before);

  // A Mail configuration is stored only together with a completion time.
  finalize(1, "b", {}, std::nullopt, mailConfig());
  EXPECT_EQ(state(), before);
  // With a day but no time the deletions still run, while the configuration is ignored: both D1
  // rows of source 1 go and its stored configuration keeps the seeded text.
  finalize(1, "b", {kFirst}, std::nullopt, mailConfig());
  EXPECT_THAT(keyValues(), IsEmpty());
  EXPECT_EQ(config(1), "{\"path\":\"b\"}");
  EXPECT_THAT(daily(), ElementsAre("1/D3/en", "1/D9/en", "2/D1/en"));
  EXPECT_TRUE(inAutocommit());
}

TEST_F(IndexSessionFinalizationTest, CompletionStoresTheMailConfigurationAfterTheTime) {
  const MailSourceConfig mail = mailConfig();
  // A quarter of a second is exact in binary, so the expected text is "1700000000.25" with no
  // rounding involved.
  finalize(1, "b", {kOtherDay}, kCompletedAt + 250ms, mail);
  EXPECT_THAT(keyValues(), ElementsAre("1/last_scan_completed=1700000000.25"));
  // Compares parsed JSON, so neither key order nor spacing in the stored text matters. The next
  // check reads the same value back through the store's own decoder.
  EXPECT_EQ(nlohmann::json::parse(config(1)), mail.toDictionary());
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getMailConfig("b"); }), mail);

  // A later completion replaces the time in the same row.
  finalize(1, "b", {}, kCompletedAt + 1s);
  // ElementsAre demands exactly one row, so a second row beside the old time would fail here.
  EXPECT_THAT(keyValues(), ElementsAre("1/last_scan_completed=1700000001.0"));
}

TEST_F(IndexSessionFinalizationTest, CompletionTimeIsTheShortestFixedDecimalThatReadsBack) {
  struct Case {
    DbDate completedAt;
    std::string expected;
  };
  // Doubles near 1.7 billion lie 2^-22 apart, about 0.24 microseconds. A millisecond therefore
  // survives as ".001", while a nanosecond rounds away to ".0".
  const Case cases[] = {
      {kCompletedAt, "1700000000.0"},
      {kCompletedAt + 250ms, "1700000000.25"},
      {kCompletedAt + 500ms, "1700000000.5"},
      {kCompletedAt + 123ms, "1700000000.123"},
      {kCompletedAt + 1ms, "1700000000.001"},
      // Below what a double holds at this size: the nearest double is the whole second.
      {kCompletedAt + 1ns, "1700000000.0"},
      {DbDate(0s), "0.0"},
      {DbDate(-1500ms), "-1.5"},
      // Far from 1970 a double would print an exponent in its shortest general form.
      {DbDate(9'000'000'000s), "9000000000.0"},
  };
  // Each value is checked twice, as the formatter returns it and as the database stores it, so a
  // conversion on the way into the table would show. The loop keeps using source 2, whose single
  // row is overwritten each time.
  for (const Case& c : cases) {
    EXPECT_EQ(SourceStore::lastScanCompletedText(c.completedAt), c.expected);
    db.onWriteQueue([&] {
      db->sources().recordSourceSyncCompletionAtomically(2, c.completedAt, std::nullopt,
                                                         writeunit::kMailWatcherCompletion);
    });
    EXPECT_THAT(keyValues(), ElementsAre("2/last_scan_completed=" + c.expected));
  }

  // A locale with a decimal comma changes nothing.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // A stream created while this locale is global would print a comma for the decimal point, so the
  // text must come from a conversion that ignores the global locale.
  const std::string underComma = SourceStore::lastScanCompletedText(kCompletedAt + 250ms);
  // Restored before the expectation, so that a comma cannot leak into the test output or into
  // later tests in the same process.
  std::locale::global(previous);
  EXPECT_EQ(underComma, "1700000000.25");
}

// ---- Sync completion -------------------------------------------------------------------------------

TEST_F(IndexSessionFinalizationTest, SyncCompletionWritesTimeAndConfigurationAndKeepsSummaries) {
  // Takes only the summary tables, because the key-value row and the configuration are meant to
  // change here.
  const auto summariesBefore = std::vector{daily(), dayparts(), multiDaily(), multiDayparts()};
  const MailSourceConfig mail = mailConfig();
  db.onWriteQueue([&] {
    db->sources().recordSourceSyncCompletionAtomically(1, kCompletedAt, mail,
                                                       writeunit::kMailReconcileCompletion);
  });
  EXPECT_THAT(keyValues(), ElementsAre("1/last_scan_completed=1700000000.0"));
  EXPECT_EQ(nlohmann::json::parse(config(1)), mail.toDictionary());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector{daily(), dayparts(), multiDaily(), multiDayparts()}), summariesBefore);

  // Without a configuration only the time changes.
  db.onWriteQueue([&] {
    db->sources().recordSourceSyncCompletionAtomically(2, kCompletedAt, std::nullopt,
                                                       writeunit::kMailReconcileNoChangeCompletion);
  });
  // Source 2 was seeded without a configuration, so NULL shows that an absent argument writes no
  // placeholder.
  EXPECT_EQ(config(2), "NULL");
  // The row of source 1 is still there beside the new one: completion times are kept per source.
  EXPECT_THAT(keyValues(),
              ElementsAre("1/last_scan_completed=1700000000.0", "2/last_scan_completed=1700000000.0"));
  EXPECT_TRUE(inAutocommit());
}

// ---- Failures --------------------------------------------------------------------------------------

TEST_F(IndexSessionFinalizationTest, ACompletionForASourceRowThatIsGoneUndoesTheSummaryDeletions) {
  // The row goes with its own summaries; the multi-source ones naming it are still there.
  exec("DELETE FROM sources WHERE id = 1");
  // Taken after the row is deleted, so it is the state that the failing call has to restore.
  const auto before = state();
  // The completion step finds no source row. The deletions of multi-source summaries belong to the
  // same call, so they must be rolled back with it.
  const DBWriteError error = errorOf([&] {
    db->sources().finalizeIndexSessionAtomically(1, "b", {kFirst, kOtherDay}, kCompletedAt, mailConfig(),
                                                 writeunit::kIndexFinalize);
  });
  EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
  EXPECT_EQ(error.operation, "index.finalize.completion");
  EXPECT_EQ(error.message, "source 1 was not available for KV update");
  EXPECT_EQ(state(), before);
  // Makes the comparison above meaningful: a row that the call would have deleted was there and
  // still is.
  EXPECT_THAT(multiDaily(), testing::Contains("|a|b|D1/en"));
  EXPECT_TRUE(inAutocommit());

  const DBWriteError syncError = errorOf([&] {
    db->sources().recordSourceSyncCompletionAtomically(1, kCompletedAt, std::nullopt,
                                                       writeunit::kMailWatcherCompletion);
  });
  EXPECT_EQ(syncError.kind, DBWriteErrorKind::noRowReturned);
  // The step name is appended to the operation. The operation itself already ends in "completion",
  // hence the doubled word.
  EXPECT_EQ(syncError.operation, "mail-watcher.completion.completion");
  EXPECT_EQ(syncError.message, "source 1 was not available for KV update");
}

// Breaks one step at a time and expects the same three things: an error named after that step, an
// unchanged state and no transaction left open.
TEST_F(IndexSessionFinalizationTest, AnyFailingStepUndoesTheWholeCallUnderItsStepName) {
  struct Case {
    std::string name;
    std::string setup;     // run on the write connection before the call
    std::string teardown;  // and after it
    std::optional<MailSourceConfig> mail;
    DBWriteErrorKind kind;
    std::string operation;
    std::string message;
  };
  // Being TEMP, the triggers live on the write connection and not in the file, so the connection
  // that reads the state is unaffected. RAISE(ABORT) makes the statement fail when it reaches a
  // row, which is reported under the step's name with ".step" added.
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  // The later a case fails, the more earlier work has to be undone. The two configuration cases
  // use different routes: RAISE(IGNORE) skips the row without any SQL error, so the call must
  // notice that nothing was updated, while the byte 0xFF is never valid in UTF-8 and already fails
  // at encoding.
  const Case cases[] = {
      {"daily", "CREATE TEMP TRIGGER refuse BEFORE DELETE ON daily_summaries" + refuse,
       "DROP TRIGGER temp.refuse", std::nullopt, DBWriteErrorKind::stepFailed, "index.finalize.daily.step",
       "refused"},
      {"daypart", "CREATE TEMP TRIGGER refuse BEFORE DELETE ON daypart_summaries" + refuse,
       "DROP TRIGGER temp.refuse", std::nullopt, DBWriteErrorKind::stepFailed, "index.finalize.daypart.step",
       "refused"},
      {"multiDaily", "CREATE TEMP TRIGGER refuse BEFORE DELETE ON multi_source_daily_summaries" + refuse,
       "DROP TRIGGER temp.refuse", std::nullopt, DBWriteErrorKind::stepFailed,
       "index.finalize.multiDaily.step", "refused"},
      {"multiDaypart", "CREATE TEMP TRIGGER refuse BEFORE DELETE ON multi_source_daypart_summaries" + refuse,
       "DROP TRIGGER temp.refuse", std::nullopt, DBWriteErrorKind::stepFailed,
       "index.finalize.multiDaypart.step", "refused"},
      {"completion", "CREATE TEMP TRIGGER refuse BEFORE INSERT ON orchestrator_kv" + refuse,
       "DROP TRIGGER temp.refuse", std::nullopt, DBWriteErrorKind::stepFailed,
       "index.finalize.completion.step", "refused"},
      // The configuration update changes no row.
      {"mailConfig not updated",
       "CREATE TEMP TRIGGER ignore BEFORE UPDATE OF config ON sources BEGIN SELECT RAISE(IGNORE); END;",
       "DROP TRIGGER temp.ignore", mailConfig(), DBWriteErrorKind::noRowReturned, "index.finalize.mailConfig",
       "source 1 configuration was not updated"},
      // An account folder whose name is not UTF-8, as Linux file names may be.
      {"mailConfig not UTF-8", "", "", mailConfig("/home/u/.mail/\xff"), DBWriteErrorKind::invalidInput,
       "index.finalize.mailConfig.encode", "source configuration was not valid UTF-8"},
  };
  // One snapshot serves the whole loop, since a case that is fully undone leaves the next one the
  // same starting point.
  const auto before = state();
  for (const Case& c : cases) {
    if (!c.setup.empty()) exec(c.setup);
    const DBWriteError error = errorOf([&] {
      db->sources().finalizeIndexSessionAtomically(1, "b", {kFirst, kOtherDay}, kCompletedAt, c.mail,
                                                   writeunit::kIndexFinalize);
    });
    // Dropped before the checks and the next case: the triggers share one name, so a leftover
    // would make the next CREATE fail.
    if (!c.teardown.empty()) exec(c.teardown);
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.operation, c.operation) << c.name;
    EXPECT_THAT(error.message, testing::HasSubstr(c.message)) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    EXPECT_TRUE(inAutocommit()) << c.name;
  }

  // The same configuration failures undo a sync completion's time.
  exec("CREATE TEMP TRIGGER ignore BEFORE UPDATE OF config ON sources BEGIN SELECT RAISE(IGNORE); END;");
  // The time is written before the configuration, so an unchanged state here means that a write
  // already made was taken back.
  const DBWriteError syncError = errorOf([&] {
    db->sources().recordSourceSyncCompletionAtomically(1, kCompletedAt, mailConfig(),
                                                       writeunit::kMailReconcileCompletion);
  });
  exec("DROP TRIGGER temp.ignore");
  EXPECT_EQ(syncError.operation, "mail-reconcile.completion.mailConfig");
  EXPECT_EQ(state(), before);
}

TEST_F(IndexSessionFinalizationTest, TheSavepointIsNamedByTheCallersOperation) {
  const auto before = state();
  // Installs the authorizer only around the given call. It belongs to a single connection, so it
  // has to be set on the write connection that the call uses.
  const auto withSavepointsDenied = [&](const std::function<void()>& call) {
    return errorOf([&] {
      sqlite3* connection = db->internals().writeConnection("test");
      sqlite3_set_authorizer(connection, denySavepointBegin, nullptr);
      try {
        call();
      } catch (...) {
        // Must be removed before the error travels on; otherwise the connection would go on
        // denying savepoints after this call.
        sqlite3_set_authorizer(connection, nullptr, nullptr);
        throw;
      }
      // Covers a call that returns without throwing, so the authorizer is cleared on both ways
      // out.
      sqlite3_set_authorizer(connection, nullptr, nullptr);
    });
  };
  const DBWriteError finalizeError = withSavepointsDenied([&] {
    db->sources().finalizeIndexSessionAtomically(1, "b", {kFirst}, kCompletedAt, std::nullopt,
                                                 "index.finalize");
  });
  // The suffix ".savepoint.begin" follows the operation passed in, which tells two callers of the
  // same code apart in an error.
  EXPECT_EQ(finalizeError.operation, "index.finalize.savepoint.begin");
  const DBWriteError syncError = withSavepointsDenied([&] {
    db->sources().recordSourceSyncCompletionAtomically(1, kCompletedAt, std::nullopt,
                                                       "mail-watcher.completion");
  });
  EXPECT_EQ(syncError.operation, "mail-watcher.completion.savepoint.begin");
  // Without its savepoint neither call may write anything, since there would be nothing to roll
  // back to.
  EXPECT_EQ(state(), before);
}

// ---- Inside a caller's transaction ------------------------------------------------------------------

TEST_F(IndexSessionFinalizationTest, InsideACallersTransactionItNestsAndFollowsTheCallersOutcome) {
  const auto before = state();
  // The caller rolls back: the finalisation goes with it.
  EXPECT_THROW(db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      db->sources().finalizeIndexSessionAtomically(1, "b", {kFirst}, kCompletedAt, mailConfig(),
                                                   "index.finalize");
      // Thrown after the finalisation has succeeded, so its writes are lost only through the outer
      // rollback. The caller sees a DBWriteError, not the runtime_error thrown here.
      throw std::runtime_error("caller gave up");
    });
  }),
               DBWriteError);
  EXPECT_EQ(state(), before);

  // A failing finalisation undoes only its own writes; the caller goes on and commits its own.
  exec("DELETE FROM sources WHERE id = 1");
  // The baseline for the second part, in which source 1 is missing and its completion must fail.
  const auto afterDelete = state();
  // Stays empty if nothing is thrown, and then the comparison with the expected operation fails.
  std::optional<std::string> caught;
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      // Written before the nested call, so a rollback that reached beyond the nested savepoint
      // would take this row with it.
      db->executeSQLThrowing("INSERT INTO orchestrator_kv (source_id, k, v) VALUES (2, 'caller', 'kept');",
                             "test.outer.write");
      // The error has to be caught inside the transaction body; if it escaped, the outer
      // transaction would roll back as in the first part.
      try {
        db->sources().finalizeIndexSessionAtomically(1, "b", {kFirst, kOtherDay}, kCompletedAt, std::nullopt,
                                                     "index.finalize");
      } catch (const DBWriteError& error) {
        caught = error.operation;
      }
      // Still in the caller's transaction: the failed call rolled back to its savepoint and did
      // not end the outer transaction.
      EXPECT_FALSE(db->isWriteConnectionInAutocommit());
    });
  });
  EXPECT_EQ(caught, "index.finalize.completion");
  EXPECT_THAT(keyValues(), ElementsAre("2/caller=kept"));
  // Index 2 of the snapshot holds the multi-source daily rows, which the failed call would have
  // reduced.
  EXPECT_EQ(multiDaily(), afterDelete[2]);

  // A successful one commits with the caller.
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      // Now source 2 with namespace "a" on D1. Its own daily row goes and so do both "|a|b|" rows
      // of that day, while "|ab|c|" stays because "a" is only part of an entry there.
      db->sources().finalizeIndexSessionAtomically(2, "a", {kFirst}, kCompletedAt, std::nullopt,
                                                   "index.finalize");
    });
  });
  EXPECT_THAT(daily(), IsEmpty());
  EXPECT_THAT(multiDaily(),
              UnorderedElementsAre("|a|b|D3/en", "|a|b|D9/en", "|ab|c|D1/en", "|b2|D1/en", "|b|D3/fr"));
  EXPECT_THAT(keyValues(), ElementsAre("2/caller=kept", "2/last_scan_completed=1700000000.0"));
  EXPECT_TRUE(inAutocommit());
}

// ---- Queue checks ----------------------------------------------------------------------------------

TEST(IndexSessionFinalizationDeathTest, BothOperationsStopOffTheWriteQueue) {
  // The threadsafe style starts the test binary anew for the child process instead of only
  // forking, which matters because the database works with queues on other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    CallSite site;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*call)(SourceStore&);
    std::string message;
  };
  // The finalisations get no days and no time, a call that writes nothing on the right queue.
  // Dying all the same shows that the queue check does not depend on there being work to do.
  const Case cases[] = {
      {CallSite::readQueue,
       [](SourceStore& s) { s.finalizeIndexSessionAtomically(1, "b", {}, std::nullopt, std::nullopt, "op"); },
       "DB write off-queue access in "
       "finalizeIndexSessionAtomically(sourceId:namespace:affectedDays:completedAt:mailConfig:operation:)"},
      {CallSite::mainThread,
       [](SourceStore& s) { s.finalizeIndexSessionAtomically(1, "b", {}, std::nullopt, std::nullopt, "op"); },
       "DB write access on main thread in "
       "finalizeIndexSessionAtomically(sourceId:namespace:affectedDays:completedAt:mailConfig:operation:)"},
      {CallSite::pipelineQueue,
       [](SourceStore& s) { s.recordSourceSyncCompletionAtomically(1, DbDate(0s), std::nullopt, "op"); },
       "DB write off-queue access in "
       "recordSourceSyncCompletionAtomically(sourceId:completedAt:mailConfig:operation:)"},
  };
  for (const Case& c : cases) {
    // The database is created inside the statement, so it comes into being in the child process
    // that is expected to die.
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.site, [&](SourcesDatabase& d) { c.call(d.sources()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
