/*
 * Checks how SourceStore and SetManager find, repair and create the current Set, how they read and
 * write Set rows, and which queue each call may run on. Most tests share a fixture that owns a
 * temporary database with its settings and a manual clock. A typical test inserts rows with direct
 * SQL, stores a raw id under the settings key, and calls the store on a chosen queue. It then
 * compares three results: the returned id, the setting left behind, and the exact text on stdout.
 * Tests that need a main queue, a refused startup or an unwritable settings file build their own
 * database. The last group runs calls in death tests and expects each to stop with a given
 * message.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetTestSupport.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"
#include "support/Threading.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::fatalMessage;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using Decision = SetManager::CurrentSetRepairDecision;

// The tests write this key directly, so a stored value can hold padding, be empty or name no Set.
constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";

// Gives the whole line including its newline. Tests compare it with all captured output, so a
// second or missing log line fails them too.
std::string warningLine(const std::string& text) { return ".database - \u26A0\uFE0F " + text + "\n"; }

// Where a call runs: the three database queues, or a thread that is none of them.
enum class Caller { readQueue, pipelineQueue, writeQueue, plainThread };

// The result also serves as a parameterized test name, which googletest requires to be unique and
// made of letters, digits or underscores.
std::string callerName(Caller caller) {
  switch (caller) {
    case Caller::readQueue:
      return "readQueue";
    case Caller::pipelineQueue:
      return "pipelineQueue";
    case Caller::writeQueue:
      return "writeQueue";
    case Caller::plainThread:
      return "plainThread";
  }
  // Reached only for a value outside the four enumerators, as each case above returns.
  return "";
}
void PrintTo(Caller caller, std::ostream* os) { *os << callerName(caller); }

// Base for the parameterized suites below. googletest builds a new fixture for each test, so rows
// and settings do not carry over from one to the next.
class SetRowsTest : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of db, as part of building the fixture. The options
  // hold a pointer to the clock, so the clock must outlive the database.
  static SourcesDatabase::Options withClock(platform::Clock& clock,
                                            platform::UserDefaults* defaults = nullptr) {
    SourcesDatabase::Options options;
    options.clock = &clock;
    options.defaults = defaults;
    return options;
  }

  // Runs fn where the caller asks and returns its result. The return type is deduced from several
  // return statements, so each queue helper must give back the same type as fn itself.
  template <class F>
  auto on(Caller caller, F fn) {
    switch (caller) {
      case Caller::readQueue:
        return db.onReadQueue(fn);
      case Caller::pipelineQueue:
        return db.onPipelineQueue(fn);
      case Caller::writeQueue:
        return db.onWriteQueue(fn);
      // Leaves the switch so that the call runs on a new thread below, outside the three queues.
      case Caller::plainThread:
        break;
    }
    // get() blocks until fn has finished and rethrows its exception, so lambdas that capture
    // locals by reference stay valid.
    return std::async(std::launch::async, fn).get();
  }

  // Writes the row with plain SQL instead of upsertDataSet, because tests need chosen creation
  // times and also NULL ids and NULL times.
  void insertSet(std::optional<std::string> id, const std::string& name, std::optional<double> createdAt) {
    const bool inserted = db.onWriteQueue([&] {
      return db->executeUpdate("INSERT INTO sets (id, name, created_at) VALUES (?, ?, ?)",
                               [&](sqlite3_stmt* statement) {
                                 // SQLite numbers bound parameters from 1, in the order id, name,
                                 // created_at.
                                 if (id) {
                                   db->bindText(*id, statement, 1);
                                 } else {
                                   sqlite3_bind_null(statement, 1);
                                 }
                                 db->bindText(name, statement, 2);
                                 if (createdAt) {
                                   sqlite3_bind_double(statement, 3, *createdAt);
                                 } else {
                                   sqlite3_bind_null(statement, 3);
                                 }
                               });
    });
    // A fatal assertion leaves only this helper. The calling test goes on after a failed insert,
    // though it is marked as failed.
    ASSERT_TRUE(inserted);
  }

  // Asks the store for the current Set id on the given caller. With repair false the setting must
  // stay untouched; with repair true a stale or blank setting may be rewritten.
  std::optional<std::string> current(Caller caller, bool repair) {
    return on(caller, [&] { return db->sources().currentDataSetIdFromDefaults(repair); });
  }

  // Returns the raw setting, so padding stays visible and a missing key (nullopt) differs from an
  // empty string.
  std::optional<std::string> stored() { return db.defaults().string(kCurrentSetIdKey); }

  // Reads through the database file instead of the store, so a check does not depend on the code
  // under test.
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }

  // Returns what body printed. googletest allows one stdout capture at a time, so calls must not
  // be nested, and body must wait for work on other threads or their output may be missed.
  std::string captured(const std::function<void()>& body) {
    CaptureStdout();
    body();
    return GetCapturedStdout();
  }

  // Declaration order matters here: the clock is built on the executor and the database on the
  // clock. Destruction runs in reverse, so db goes first while the clock it points to still
  // exists.
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  // Set before the database opens, and restored after it is gone, so warnings reach stdout for the
  // captures.
  ScopedLogLevel logLevel{LogLevel::full};
  TestDatabase db{withClock(clock)};
};

// ---- Reading the current Set ----------------------------------------------------------------------

class SetRowsCallerTest : public SetRowsTest, public testing::WithParamInterface<Caller> {};

// The id is looked up in trimmed form: " work-id\n" matches the row work-id and the caller gets
// "work-id". The padding alone is no reason to rewrite the setting, even with repair true.
TEST_P(SetRowsCallerTest, StoredIdOfAnExistingSetIsTrimmedAndTheSettingLeftAsStored) {
  insertSet("work-id", "Work", 100);
  insertSet("main-id", "Main", 200);
  db.defaults().setString(kCurrentSetIdKey, " work-id\n");
  // Both values of repair must behave alike, since a valid id leaves nothing to repair.
  for (bool repair : {false, true}) {
    std::optional<std::string> result;
    EXPECT_EQ(captured([&] { result = current(GetParam(), repair); }), "") << repair;
    EXPECT_EQ(result, "work-id") << repair;
    EXPECT_EQ(stored(), " work-id\n") << repair;
  }
}

// work-id is older (100 against 200), so getting main-id shows that the name Main outranks age.
// The empty capture shows that a fallback without repair logs nothing.
TEST_P(SetRowsCallerTest, AStaleIdGivesTheMainSetWithoutTouchingTheSetting) {
  insertSet("work-id", "Work", 100);
  insertSet("main-id", "Main", 200);
  db.defaults().setString(kCurrentSetIdKey, "gone");
  std::optional<std::string> result;
  EXPECT_EQ(captured([&] { result = current(GetParam(), false); }), "");
  EXPECT_EQ(result, "main-id") << "the Main Set, not the older Set";
  EXPECT_EQ(stored(), "gone");
}

INSTANTIATE_TEST_SUITE_P(SetRows, SetRowsCallerTest,
                         testing::Values(Caller::readQueue, Caller::pipelineQueue, Caller::writeQueue,
                                         Caller::plainThread),
                         [](const auto& info) { return callerName(info.param); });

// Repair stores the same fallback id that it returns, and the log line names the old and the new
// id.
TEST_F(SetRowsTest, RepairRewritesAStaleIdToTheMainSetAndSaysSo) {
  insertSet("work-id", "Work", 100);
  insertSet("main-id", "Main", 200);
  db.defaults().setString(kCurrentSetIdKey, "gone");
  std::optional<std::string> result;
  EXPECT_EQ(captured([&] { result = current(Caller::writeQueue, true); }),
            warningLine("[Sets] database fallback repaired currentSetId=gone -> main-id synchronize=true"));
  EXPECT_EQ(result, "main-id");
  EXPECT_EQ(stored(), "main-id");
  // A second UserDefaults object on the same path reads what is on disk, which the in-memory value
  // of the first one could not prove.
  EXPECT_EQ(platform::UserDefaults(db.defaults().filePath()).string(kCurrentSetIdKey), "main-id")
      << "written to the file";
}

// A setting of nullopt means the key is not written at all, which differs from storing an empty
// string.
struct MissingSettingCase {
  std::string name;
  std::optional<std::string> setting;
};
void PrintTo(const MissingSettingCase& c, std::ostream* os) { *os << c.name; }

class SetRowsMissingSettingTest : public SetRowsTest,
                                  public testing::WithParamInterface<MissingSettingCase> {};

// An absent key, an empty value and white space only are all treated as no id, so the log says
// <missing> and not the raw text.
TEST_P(SetRowsMissingSettingTest, RepairFillsItWithTheMainSetAndCallsItMissing) {
  insertSet("main-id", "Main", 200);
  if (GetParam().setting) db.defaults().setString(kCurrentSetIdKey, *GetParam().setting);

  // The plain read comes first, while the setting is still as the case left it. After the repair
  // below it could no longer show that reading changes nothing.
  EXPECT_EQ(current(Caller::readQueue, false), "main-id");
  EXPECT_EQ(stored(), GetParam().setting) << "reads never repair";

  std::optional<std::string> result;
  EXPECT_EQ(
      captured([&] { result = current(Caller::writeQueue, true); }),
      warningLine("[Sets] database fallback repaired currentSetId=<missing> -> main-id synchronize=true"));
  EXPECT_EQ(result, "main-id");
  EXPECT_EQ(stored(), "main-id");
}

INSTANTIATE_TEST_SUITE_P(SetRows, SetRowsMissingSettingTest,
                         testing::Values(MissingSettingCase{"keyMissing", std::nullopt},
                                         MissingSettingCase{"empty", ""},
                                         MissingSettingCase{"onlyWhiteSpace", " \t\n"}),
                         [](const auto& info) { return info.param.name; });

// With no rows there is no fallback, so each case states what the setting holds after the repair
// and what is logged.
struct NoSetsCase {
  std::string name;
  std::optional<std::string> setting;
  std::optional<std::string> settingAfterRepair;
  std::string logged;
};
void PrintTo(const NoSetsCase& c, std::ostream* os) { *os << c.name; }

class SetRowsNoSetsTest : public SetRowsTest, public testing::WithParamInterface<NoSetsCase> {};

// A setting that trims to some text is removed and logged in trimmed form: " x\n" is reported as
// x. A blank one is kept as it was, so "  " stays two spaces and nothing is logged.
TEST_P(SetRowsNoSetsTest, AnswerNothingAndRepairRemovesOnlyANonEmptyId) {
  const NoSetsCase& c = GetParam();
  if (c.setting) db.defaults().setString(kCurrentSetIdKey, *c.setting);

  EXPECT_EQ(current(Caller::readQueue, false), std::nullopt);
  EXPECT_EQ(stored(), c.setting);

  // Starts with a value so that the nullopt check below proves the call assigned its result.
  std::optional<std::string> result = "unset";
  EXPECT_EQ(captured([&] { result = current(Caller::writeQueue, true); }), c.logged);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(stored(), c.settingAfterRepair);
}

INSTANTIATE_TEST_SUITE_P(
    SetRows, SetRowsNoSetsTest,
    testing::Values(
        NoSetsCase{"staleId", "x", std::nullopt,
                   warningLine("[Sets] database fallback removed invalid currentSetId=x; no Sets exist "
                               "synchronize=true")},
        NoSetsCase{"paddedStaleId", " x\n", std::nullopt,
                   warningLine("[Sets] database fallback removed invalid currentSetId=x; no Sets exist "
                               "synchronize=true")},
        NoSetsCase{"empty", "", "", ""}, NoSetsCase{"onlyWhiteSpace", "  ", "  ", ""},
        NoSetsCase{"keyMissing", std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

// Does not use the fixture, because the database must be given settings whose file cannot be
// written. Hence it sets its own log level and declares the settings before the database that
// points to them.
TEST(SetRowsSynchronize, AFailedSynchronizeIsLoggedAndTheRepairStaysInMemory) {
  ScopedLogLevel logLevel(LogLevel::full);
  testing_support::TempDir dir;
  // A file where the settings folder should be makes every settings write fail.
  std::ofstream(dir.path() / "blocked") << "in the way";
  platform::UserDefaults defaults(dir.path() / "blocked" / "settings.json");
  defaults.setString(kCurrentSetIdKey, "gone");
  SourcesDatabase::Options options;
  options.defaults = &defaults;
  TestDatabase db(std::move(options));
  // Runs before the capture starts, so output from this setup cannot mix with the expected line.
  db.onWriteQueue([&] { db->sources().upsertDataSet("main-id", "Main"); });

  CaptureStdout();
  const auto result = db.onWriteQueue([&] { return db->sources().currentDataSetIdFromDefaults(true); });
  EXPECT_EQ(GetCapturedStdout(),
            warningLine("[Sets] database fallback repaired currentSetId=gone -> main-id synchronize=false"));
  EXPECT_EQ(result, "main-id");
  // The failed write shows only as synchronize=false. The repaired id still replaces "gone" in
  // memory, so later reads through this object see main-id.
  EXPECT_EQ(defaults.string(kCurrentSetIdKey), "main-id");
}

// ---- Choosing the preferred Set ---------------------------------------------------------------------

struct PreferredCase {
  std::string name;
  std::vector<std::tuple<std::string, std::string, double>> sets;  // id, name, created_at
  std::string expected;
};
void PrintTo(const PreferredCase& c, std::ostream* os) { *os << c.name; }

class SetRowsPreferredTest : public SetRowsTest, public testing::WithParamInterface<PreferredCase> {};

// In the first case "other" is the oldest at 50, yet main-old at 200 wins because rows named Main
// come first, and it beats main-new at 300. Names are compared exactly, so "main" and "Main "
// count as ordinary Sets and the oldest, at 100, is chosen.
TEST_P(SetRowsPreferredTest, IsTheOldestMainSetElseTheOldestSet) {
  // The winning row is never the first one inserted when a case has competing Main Sets or no Main
  // Set of any spelling, so insertion order alone would not pass those cases.
  for (const auto& [id, name, createdAt] : GetParam().sets) insertSet(id, name, createdAt);
  // An id without a row forces the fallback, so the read below has to choose a preferred Set.
  db.defaults().setString(kCurrentSetIdKey, "gone");
  EXPECT_EQ(current(Caller::readQueue, false), GetParam().expected);
  // Asks for the preferred id directly on the write connection. Both routes must agree, including
  // the trimming of "  spaced\n" to "spaced".
  EXPECT_EQ(db.onWriteQueue(
                [&] { return db->sources().preferredDataSetId(db->internals().writeConnection("test")); }),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    SetRows, SetRowsPreferredTest,
    testing::Values(
        PreferredCase{"twoMainSetsTheOlderWins",
                      {{"other", "Other", 50}, {"main-new", "Main", 300}, {"main-old", "Main", 200}},
                      "main-old"},
        PreferredCase{
            "noMainSetTheOldestWins", {{"b", "Beta", 300}, {"a", "Alpha", 100}, {"c", "Gamma", 200}}, "a"},
        PreferredCase{"nameMustBeExactlyMain",
                      {{"lower", "main", 100}, {"padded", "Main ", 150}, {"work", "Work", 200}},
                      "lower"},
        PreferredCase{"storedIdIsTrimmed", {{"  spaced\n", "Main", 100}}, "spaced"}),
    [](const auto& info) { return info.param.name; });

// On the main queue the setting is only trimmed and not checked: " gone\n" gives "gone" although
// main-id exists. Blank or absent settings give nullopt instead of the Main Set, and repair true
// changes neither the answer nor the setting.
TEST(SetRowsMainThread, AStaleIdIsReturnedAsStoredWithoutTheDatabase) {
  platform::ManualExecutor manual;
  platform::MainQueue main(manual);
  SourcesDatabase::Options options;
  // The database learns from this pointer which queue is the main one, so the queue is declared
  // before db and outlives it.
  options.mainQueue = &main;
  TestDatabase db(std::move(options));
  db.onWriteQueue([&] { db->sources().upsertDataSet("main-id", "Main"); });

  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{" gone\n", "gone"}, Case{"", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    if (c.setting) {
      db.defaults().setString(kCurrentSetIdKey, *c.setting);
    } else {
      // The cases share one database, so the key left by the case before must be removed to get a
      // truly missing setting.
      db.defaults().remove(kCurrentSetIdKey);
    }
    for (bool repair : {false, true}) {
      std::optional<std::string> result = "unset";
      // Posting only queues the lambda; runUntilIdle then runs it. Both happen within this loop
      // pass, so the references to result and repair are still valid.
      main.post([&] { result = db->sources().currentDataSetIdFromDefaults(repair); });
      manual.runUntilIdle();
      EXPECT_EQ(result, c.expected) << c.setting.value_or("<missing>") << " repair=" << repair;
      EXPECT_EQ(db.defaults().string(kCurrentSetIdKey), c.setting);
    }
  }
}

// When startup was refused, the id cannot be checked against rows, so both calls return the
// trimmed setting and repair leaves " gone " in place.
TEST(SetRowsRefusedStartup, TheStoredIdIsReturnedUnvalidated) {
  TestDatabase db;
  const auto file = db.file();
  // The database is closed before the file is changed from outside, because the version is
  // examined again on reopening.
  db.close();
  testing_support::queryText(file, "PRAGMA user_version = 6;");
  db.reopen();
  // Fatal on purpose: without a refused startup the checks below would test the ordinary path.
  ASSERT_TRUE(db->startupRefusalState());
  db.defaults().setString(kCurrentSetIdKey, " gone ");
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().currentDataSetIdFromDefaults(false); }), "gone");
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().currentDataSetIdFromDefaults(true); }), "gone");
  EXPECT_EQ(db.defaults().string(kCurrentSetIdKey), " gone ");
}

// ---- Timing the settings read ---------------------------------------------------------------------

struct SlowReadCase {
  std::string name;
  std::chrono::nanoseconds took;
  std::string logged;
};
void PrintTo(const SlowReadCase& c, std::ostream* os) { *os << c.name; }

class SetRowsSlowReadTest : public SetRowsTest, public testing::WithParamInterface<SlowReadCase> {};

// The limit itself is not slow: exactly 250 ms logs nothing, while one nanosecond more logs
// "250ms" after rounding. 312.5 ms rounds up to 313.
TEST_P(SetRowsSlowReadTest, AReadSlowerThanAQuarterSecondIsReportedInRoundedMilliseconds) {
  insertSet("main-id", "Main", 100);
  db.defaults().setString(kCurrentSetIdKey, "main-id");
  // The hook spends the time on the same manual clock that the database was given, so the measured
  // duration is exact and real machine speed plays no part.
  db->sources().setCurrentSetIdReadHookForTesting([&] { clock.sleepBlocking(GetParam().took); });
  std::optional<std::string> result;
  EXPECT_EQ(captured([&] { result = current(Caller::readQueue, false); }), GetParam().logged);
  // A slow read is only reported; the answer stays the same.
  EXPECT_EQ(result, "main-id");
}

INSTANTIATE_TEST_SUITE_P(
    SetRows, SetRowsSlowReadTest,
    testing::Values(SlowReadCase{"halfRoundsUp", 312'500'000ns,
                                 warningLine("[Sets] currentSetId defaults read took 313ms")},
                    SlowReadCase{"exactlyAQuarterSecond", 250ms, ""},
                    SlowReadCase{"justOverAQuarterSecond", 250'000'001ns,
                                 warningLine("[Sets] currentSetId defaults read took 250ms")},
                    SlowReadCase{"fast", 0ns, ""}),
    [](const auto& info) { return info.param.name; });

// ---- The writable Set id ------------------------------------------------------------------------------

TEST_F(SetRowsTest, TheWritablePathCreatesOneMainSetWhenThereIsNoneAndReusesIt) {
  // Filled inside the capture, because the new id is random and the expected log line can be built
  // only once it is known.
  std::string created;
  const std::string output = captured(
      [&] { created = db.onWriteQueue([&] { return db->sources().currentWritableDataSetIdOnDBQueue(); }); });
  EXPECT_TRUE(testing_support::isLowercaseVersion4Uuid(created)) << created;
  EXPECT_EQ(output, warningLine("[Sets] Created fallback Main set while resolving writable set id: " +
                                created + " synchronize=true"));
  EXPECT_EQ(stored(), created);
  // Checks through the file that the fallback was saved as one row, as well as being returned and
  // stored in the setting.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), "1");
  EXPECT_EQ(query("SELECT name FROM sets WHERE id = '" + created + "'"), "Main");

  // The second call finds the id that the first one stored, so it logs nothing and the count stays
  // at one.
  std::string again;
  EXPECT_EQ(captured([&] {
              again = db.onWriteQueue([&] { return db->sources().currentWritableDataSetIdOnDBQueue(); });
            }),
            "");
  EXPECT_EQ(again, created);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), "1");
}

// The writable path first runs the repair, which drops x since no Set exists, and then creates the
// Main Set. Both lines must appear in that order, and the setting ends with the new id.
TEST_F(SetRowsTest, TheWritablePathRemovesAStaleIdBeforeCreatingTheMainSet) {
  db.defaults().setString(kCurrentSetIdKey, "x");
  std::string created;
  const std::string output = captured(
      [&] { created = db.onWriteQueue([&] { return db->sources().currentWritableDataSetIdOnDBQueue(); }); });
  EXPECT_EQ(
      output,
      warningLine("[Sets] database fallback removed invalid currentSetId=x; no Sets exist synchronize=true") +
          warningLine("[Sets] Created fallback Main set while resolving writable set id: " + created +
                      " synchronize=true"));
  EXPECT_EQ(stored(), created);
}

// When some Set exists the repair already gives a usable id, so no new row is created and only the
// repair line is logged.
TEST_F(SetRowsTest, TheWritablePathRepairsAStaleIdWhenSetsExist) {
  insertSet("main-id", "Main", 100);
  db.defaults().setString(kCurrentSetIdKey, "gone");
  std::string result;
  EXPECT_EQ(captured([&] {
              result = db.onWriteQueue([&] { return db->sources().currentWritableDataSetIdOnDBQueue(); });
            }),
            warningLine("[Sets] database fallback repaired currentSetId=gone -> main-id synchronize=true"));
  EXPECT_EQ(result, "main-id");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), "1");
}

// ---- Set rows -------------------------------------------------------------------------------------------

TEST_F(SetRowsTest, UpsertCreatesARowNowAndOnAnExistingIdChangesOnlyTheName) {
  // The chosen time of 100 would be replaced by the present time if the update touched created_at.
  insertSet("a", "Old", 100);
  db.onWriteQueue([&] {
    db->sources().upsertDataSet("a", "Renamed");
    // Neither the id nor the name is trimmed on writing, so " b " becomes a second row of its own.
    db->sources().upsertDataSet(" b ", " Spaced ");
  });
  // SQLite turns the real number 100 into the text 100.0 when it is joined to a string.
  EXPECT_EQ(query("SELECT name || '|' || created_at FROM sets WHERE id = 'a'"), "Renamed|100.0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sets"), "2");
  EXPECT_EQ(query("SELECT name FROM sets WHERE id = ' b '"), " Spaced ") << "stored as given";
  const double createdAt = std::stod(query("SELECT created_at FROM sets WHERE id = ' b '"));
  EXPECT_EQ(createdAt, std::floor(createdAt)) << "whole seconds";
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Compared with the system clock. The margin of 5 seconds covers the dropped fraction and the
  // time the test itself takes.
  EXPECT_NEAR(createdAt, now, 5);
}

// Rows are inserted out of order and cover NULL, negative, zero and fractional times. Expected
// order is NULL, -5, 0, 100.5, 300, and only the last two carry a date.
TEST_F(SetRowsTest, ListDataSetsIsOldestFirstAndGivesADateOnlyForAPositiveCreationTime) {
  insertSet("later", "Later", 300);
  insertSet("zero", "Zero", 0);
  insertSet("never", "Never", std::nullopt);
  insertSet("negative", "Negative", -5);
  insertSet("first", "First", 100.5);
  // Its time of 50 would place it between zero and first if rows without an id were listed.
  insertSet(std::nullopt, "NoId", 50);

  using Info = SourceStore::DataSetInfo;
  const auto dated = [](double seconds) { return std::optional<DbDate>(dateFromSecondsSince1970(seconds)); };
  const auto sets = db.onReadQueue([&] { return db->sources().listDataSets(); });
  // NULL sorts before every number; the row without an id is left out.
  EXPECT_EQ(sets, (std::vector<Info>{{"never", "Never", std::nullopt},
                                     {"negative", "Negative", std::nullopt},
                                     {"zero", "Zero", std::nullopt},
                                     {"first", "First", dated(100.5)},
                                     {"later", "Later", dated(300)}}));

  // The list was taken before the handles are closed, so it serves as the expected value for the
  // second route, this time on the pipeline queue.
  db.onWriteQueue([&] { db->closeReadHandlesLocked(); });
  EXPECT_EQ(db.onPipelineQueue([&] { return db->sources().listDataSets(); }), sets)
      << "through the write connection when no read connection is open";
}

// Unlike dataSetExists, this lookup does not trim: " a" finds nothing although a exists.
TEST_F(SetRowsTest, GetDataSetNameMatchesTheIdExactly) {
  insertSet("a", "Alpha", 100);
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getDataSetName("a"); }), "Alpha");
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getDataSetName("unknown"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getDataSetName(" a"); }), std::nullopt);
}

TEST_F(SetRowsTest, DataSetExistsTrimsTheIdAndRefusesABlankOne) {
  insertSet("a", "Alpha", 100);
  // This row makes the blank checks meaningful. Without it, an empty id would give false simply
  // because nothing matched.
  insertSet("", "Blank", 100);
  // The connection is fetched inside the lambda, so it is both obtained and used on the write
  // queue.
  const auto exists = [&](std::string id) {
    return db.onWriteQueue(
        [&] { return db->sources().dataSetExists(id, db->internals().writeConnection("test")); });
  };
  EXPECT_TRUE(exists("a"));
  EXPECT_TRUE(exists("\n a \t"));
  EXPECT_FALSE(exists("b"));
  EXPECT_FALSE(exists("")) << "even though a row has the empty id";
  EXPECT_FALSE(exists("  "));
}

// A NULL and an empty set_id both count as missing, but only for rows with is_internal 0. A source
// that already belongs to another Set keeps it.
TEST_F(SetRowsTest, AssigningASetFillsOnlyOrdinarySourcesWithoutOne) {
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (type, namespace, set_id, is_internal) VALUES "
        "('folder', 'null-set', NULL, 0), ('folder', 'empty-set', '', 0), ('folder', 'own-set', 'other', 0), "
        "('helpdocs', 'internal-null', NULL, 1), ('helpdocs', 'internal-empty', '', 1);");
    db->sources().assignDataSetIdToSourcesWhereMissing("main-id");
  });
  // COALESCE makes NULL visible: joining text with NULL gives NULL, and group_concat skips such
  // rows. The inner query orders by id, so the result follows the order of insertion.
  EXPECT_EQ(query("SELECT group_concat(namespace || '=' || COALESCE(set_id, 'NULL'), ',') FROM "
                  "(SELECT namespace, set_id FROM sources ORDER BY id)"),
            "null-set=main-id,empty-set=main-id,own-set=other,internal-null=NULL,internal-empty=");
}

// ---- The current-Set lock and the setting ------------------------------------------------------------

// Whether another thread can take the current-Set lock now.
bool currentSetLockIsFree() {
  // The probe needs a thread of its own. The lock is recursive, so the thread that holds it could
  // take it again and it would wrongly look free.
  return std::async(std::launch::async,
                    [] {
                      // If the attempt succeeds, the lock is released when the lambda returns, so
                      // probing leaves it as it was.
                      std::unique_lock lock(SetManager::currentSetMutationLock(), std::try_to_lock);
                      return lock.owns_lock();
                    })
      .get();
}

// The guard takes the expected id, the settings, a function for the mismatch result and the
// operation, and returns the result of whichever function ran.
TEST_F(SetRowsTest, TheMutationGuardRunsTheOperationUnderTheLockOnlyWhileTheSetIsCurrent) {
  // The guard trims the stored value before comparing, so this setting matches "set-a".
  db.defaults().setString(kCurrentSetIdKey, "  set-a  ");
  int mismatches = 0;
  const auto mismatch = [&] {
    ++mismatches;
    return std::string("mismatch");
  };

  // Starts as true, so the later check for false also proves that the operation ran and set it.
  bool lockFreeDuringOperation = true;
  EXPECT_EQ(SetManager::withCurrentSetIdMutationGuard("set-a", db.defaults(), mismatch,
                                                      [&] {
                                                        lockFreeDuringOperation = currentSetLockIsFree();
                                                        return std::string("ran");
                                                      }),
            "ran");
  EXPECT_FALSE(lockFreeDuringOperation);
  EXPECT_EQ(mismatches, 0) << "the mismatch value is made only on a mismatch";
  EXPECT_TRUE(currentSetLockIsFree());

  bool ran = false;
  EXPECT_EQ(SetManager::withCurrentSetIdMutationGuard("other", db.defaults(), mismatch,
                                                      [&] {
                                                        ran = true;
                                                        return std::string("ran");
                                                      }),
            "mismatch");
  EXPECT_FALSE(ran);
  EXPECT_EQ(mismatches, 1);
  EXPECT_TRUE(currentSetLockIsFree());

  // Only the stored side is trimmed. The expected id " set-a" keeps its space, differs from
  // "set-a" and gives the mismatch value 0.
  EXPECT_EQ(SetManager::withCurrentSetIdMutationGuard(
                " set-a", db.defaults(), [] { return 0; }, [] { return 1; }),
            0)
      << "matching is compared as given";
}

// The exception must reach the caller, and the lock must be free afterwards, or later attempts to
// switch Sets from other threads would block.
TEST_F(SetRowsTest, TheMutationGuardRethrowsAfterReleasingTheLock) {
  db.defaults().setString(kCurrentSetIdKey, "set-a");
  EXPECT_THROW(SetManager::withCurrentSetIdMutationGuard(
                   "set-a", db.defaults(), [] {}, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(currentSetLockIsFree());
}

TEST_F(SetRowsTest, TheMutationGuardKeepsTheSettingFromChangingDuringTheOperation) {
  db.defaults().setString(kCurrentSetIdKey, "set-a");
  // Declared outside the operation because the destructor of a future from std::async waits for
  // its task. Inside, it would wait for a switch that is itself waiting for the lock held here.
  std::future<bool> switched;
  SetManager::withCurrentSetIdMutationGuard(
      "set-a", db.defaults(), [] {},
      [&] {
        switched = std::async(std::launch::async,
                              [&] { return SetManager::persistCurrentSetId("set-b", db.defaults()); });
        // A switch started now must wait for the guarded operation.
        EXPECT_EQ(switched.wait_for(100ms), std::future_status::timeout);
        // The switch to set-b has been started but cannot have taken effect while the lock is
        // held.
        EXPECT_EQ(SetManager::currentSetId(db.defaults()), "set-a");
        // The lock is recursive: the operation itself may write the setting.
        EXPECT_TRUE(SetManager::persistCurrentSetId("set-a", db.defaults()));
      });
  // The switch can finish only once the guard has returned, so its result is collected here and
  // set-b becomes the final value.
  EXPECT_TRUE(testing_support::waitOrDie(switched));
  EXPECT_EQ(SetManager::currentSetId(db.defaults()), "set-b");
}

// currentSetId returns an empty string for a missing key, so contains is checked too, to tell
// removal from storing an empty value. No trimming happens at this level.
TEST_F(SetRowsTest, PersistingAndRemovingTheSettingReportTheSynchronizeResult) {
  EXPECT_TRUE(SetManager::persistCurrentSetId(" raw id ", db.defaults()));
  EXPECT_EQ(SetManager::currentSetId(db.defaults()), " raw id ") << "read back exactly as stored";
  EXPECT_TRUE(SetManager::removeCurrentSetId(db.defaults()));
  EXPECT_EQ(SetManager::currentSetId(db.defaults()), "");
  EXPECT_FALSE(db.defaults().contains(kCurrentSetIdKey));

  testing_support::TempDir dir;
  std::ofstream(dir.path() / "blocked") << "in the way";
  platform::UserDefaults blocked(dir.path() / "blocked" / "settings.json");
  // The return value reports the write to disk and not the change in memory: here both calls
  // return false, yet the new value and then its removal are visible.
  EXPECT_FALSE(SetManager::persistCurrentSetId("kept-in-memory", blocked));
  EXPECT_EQ(SetManager::currentSetId(blocked), "kept-in-memory");
  EXPECT_FALSE(SetManager::removeCurrentSetId(blocked));
  EXPECT_EQ(SetManager::currentSetId(blocked), "");
}

// The expected decision holds its kind, then the trimmed current id, then the replacement id. The
// replacement is empty for keep, and the current id is empty for fillMissing.
struct RepairDecisionCase {
  std::string name;
  std::optional<std::string> currentRaw;
  Decision expected;
};
void PrintTo(const RepairDecisionCase& c, std::ostream* os) { *os << c.name; }

class SetManagerRepairDecisionTest : public testing::TestWithParam<RepairDecisionCase> {};

// Tests the decision alone, with no database or settings. The valid ids and the fallback are
// fixed, so only the raw setting varies.
TEST_P(SetManagerRepairDecisionTest, KeepsAValidIdAndOtherwiseFallsBack) {
  const std::vector<std::string> valid = {"main-id", "work-id"};
  const auto& raw = GetParam().currentRaw;
  // The view points into the test parameter, which outlives the call. A missing setting is passed
  // as nullopt and not as an empty view.
  EXPECT_EQ(SetManager::currentSetRepairDecision(raw ? std::optional<std::string_view>(*raw) : std::nullopt,
                                                 valid, "main-id"),
            GetParam().expected);
}

// The padded cases show that trimming comes before the comparison: "\tgone " is reported as "gone"
// and replaced by main-id, while " \n " trims to nothing and counts as missing.
INSTANTIATE_TEST_SUITE_P(
    SetManager, SetManagerRepairDecisionTest,
    testing::Values(
        RepairDecisionCase{"valid", "work-id", {Decision::Kind::keep, "work-id", ""}},
        RepairDecisionCase{"validPadded", " work-id\n", {Decision::Kind::keep, "work-id", ""}},
        RepairDecisionCase{"invalid", "gone", {Decision::Kind::replaceInvalid, "gone", "main-id"}},
        RepairDecisionCase{"invalidPadded", "\tgone ", {Decision::Kind::replaceInvalid, "gone", "main-id"}},
        RepairDecisionCase{"missing", std::nullopt, {Decision::Kind::fillMissing, "", "main-id"}},
        RepairDecisionCase{"empty", "", {Decision::Kind::fillMissing, "", "main-id"}},
        RepairDecisionCase{"blank", " \n ", {Decision::Kind::fillMissing, "", "main-id"}}),
    [](const auto& info) { return info.param.name; });

// ---- Queue guards -----------------------------------------------------------------------------------------

using Where = testing_support::CallSite;

// One forbidden call: what to run, where to run it, and the message expected when the process
// stops.
struct GuardCase {
  std::string name;
  std::function<void(SourceStore&)> call;
  Where where;
  std::string message;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class SetRowsGuardDeathTest : public testing::TestWithParam<GuardCase> {};

// The same wrong call is reported differently by place: the main thread has its own message, and
// another queue gives the off-queue one. Reads are refused on the write queue, writes on the read
// queue.
TEST_P(SetRowsGuardDeathTest, StopsOnTheWrongQueue) {
  // This style runs the test binary again for the child process instead of only forking, which
  // matters because a fork copies just the calling thread while locks held by others stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const GuardCase& c = GetParam();
  // The database is created inside the death statement, so it lives in the child process that is
  // meant to die and the parent holds no open handle to it.
  EXPECT_DEATH(
      testing_support::callOnFreshDatabase(c.where, [&](SourcesDatabase& d) { c.call(d.sources()); }),
      fatalMessage(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    SetRows, SetRowsGuardDeathTest,
    testing::Values(
        GuardCase{"upsertOnReadQueue", [](SourceStore& s) { s.upsertDataSet("a", "A"); }, Where::readQueue,
                  "DB write off-queue access in upsertDataSet(id:name:)"},
        GuardCase{"upsertOnMainThread", [](SourceStore& s) { s.upsertDataSet("a", "A"); }, Where::mainThread,
                  "DB write access on main thread in upsertDataSet(id:name:)"},
        GuardCase{"listOnWriteQueue", [](SourceStore& s) { s.listDataSets(); }, Where::writeQueue,
                  "DB read off-queue access in listDataSets()"},
        GuardCase{"listOnMainThread", [](SourceStore& s) { s.listDataSets(); }, Where::mainThread,
                  "DB read access on main thread in listDataSets()"},
        GuardCase{"nameOnWriteQueue", [](SourceStore& s) { s.getDataSetName("a"); }, Where::writeQueue,
                  "DB read off-queue access in getDataSetName(id:)"},
        GuardCase{"assignOnReadQueue", [](SourceStore& s) { s.assignDataSetIdToSourcesWhereMissing("a"); },
                  Where::readQueue,
                  "DB write off-queue access in assignDataSetIdToSourcesWhereMissing(setId:)"},
        GuardCase{"writableOnReadQueue", [](SourceStore& s) { s.currentWritableDataSetIdOnDBQueue(); },
                  Where::readQueue, "DB write off-queue access in currentWritableDataSetIdOnDBQueue()"},
        GuardCase{"writableOnMainThread", [](SourceStore& s) { s.currentWritableDataSetIdOnDBQueue(); },
                  Where::mainThread,
                  "DB write access on main thread in currentWritableDataSetIdOnDBQueue()"}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
