/*
 * Runs single SQL statements against a real database file and checks what they return, throw, log
 * and leave behind. The fixture creates a small probe table on the write queue; the tests push
 * statements through the strict runners, which throw DBWriteError, or the lenient ones, which
 * return a bool or log. Bind functions go through tracked calls whose failures a strict scope
 * turns into an error once binding ends, so much of the checking is about which failure is
 * reported and under which operation suffix. Stored results are then read back as text through the
 * file. The last tests need no database and pin down the text and kind names of the error record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/DBWriteError.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;
using namespace std::chrono_literals;

// The columns carry the cases below: id gives RETURNING an integer, the UNIQUE on k provokes
// constraint errors while still allowing many NULLs, v keeps non-numeric text as text despite its
// INTEGER affinity, and d turns stored numbers into REAL.
constexpr const char* kProbeTable =
    "CREATE TABLE probe(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v INTEGER, d REAL);";

// The googletest framework builds a new fixture object for each test, so the plain CREATE TABLE in
// SetUp needs a database that has no probe table yet.
class StatementExecution : public testing::Test {
 protected:
  void SetUp() override {
    db.onWriteQueue([&] { db->executeSQLThrowing(kProbeTable, "test.setup"); });
  }

  // For use from the test body between cases. It throws on failure, so a broken setup ends the
  // test instead of leaving it to compare the wrong rows.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Goes through the file and not through the runners being tested, so a stored result is judged
  // independently of them. Results are text, which is why counts are compared with strings such as
  // "2".
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  std::string rowCount() { return query("SELECT count(*) FROM probe"); }

  // Runs fn on the write queue and returns the DBWriteError it threw.
  template <class F>
  std::optional<DBWriteError> writeError(F&& fn) {
    // Relies on onWriteQueue handing an exception from the queue on to the calling thread. Other
    // exception types are not caught here and fail the test.
    try {
      db.onWriteQueue(std::forward<F>(fn));
    } catch (const DBWriteError& error) {
      return error;
    }
    // An empty result means fn finished without throwing, which some tests treat as a failure and
    // others expect.
    return std::nullopt;
  }

  TestDatabase db;
};

// ---- Strict runners ------------------------------------------------------------------------------

enum class Runner { update, returning };

// One failing statement and the error it must produce. The runners are given the name "t.op", so
// the operation field shows the suffix of the step that failed.
struct RunnerFailure {
  const char* name;
  const char* setup;  // SQL run first, or nullptr
  Runner runner;
  const char* sql;
  // Receives the database and the statement; binds through the tracked calls.
  std::function<void(SourcesDatabase&, sqlite3_stmt*)> bind;
  DBWriteErrorKind kind;
  const char* operation;
  // An empty value here means that the code is not compared, not that the error must lack one.
  std::optional<std::int32_t> code;
  const char* message;  // exact, or a part of SQLite's own message when partial
  bool partialMessage;
  // Count of probe rows as text after the failure, including those the setup inserted.
  const char* rowsAfter;
};

TEST_F(StatementExecution, StrictRunnerFailuresNameTheFailingStep) {
  // The returned lambda copies the pointer, which stays valid because the keys passed in are
  // string literals.
  auto bindKey = [](const char* key) {
    return [key](SourcesDatabase& d, sqlite3_stmt* s) { d.bindText(key, s, 1); };
  };
  // The first two binds succeed and the third is outside a statement with two parameters. The
  // function itself returns normally, so the error can come only from the failure that the tracked
  // call recorded.
  auto bindThreeOfTwo = [](SourcesDatabase& d, sqlite3_stmt* s) {
    d.bindText("a", s, 1);
    d.strictTrackedBindInt64(s, 2, 1);
    d.strictTrackedBindInt64(s, 3, 7);
  };
  // An exception from the bind function has to pass through the runner unchanged: it keeps
  // "caller.check" and does not become "t.op.bind".
  auto throwOwnError = [](SourcesDatabase&, sqlite3_stmt*) {
    throw makeWriteError(DBWriteErrorKind::invalidInput, "caller.check", std::nullopt, "refused");
  };
  const char* twoRows = "INSERT INTO probe(k) VALUES ('a'), ('b')";
  // The same taken key is reported differently by the two runners: constraintFailed at
  // t.op.returning, but stepFailed at t.op.step for an update. The overflow case computes
  // abs(-9223372036854775808), whose result would exceed the 64-bit maximum of
  // 9223372036854775807, giving a step error that is no constraint. For RETURNING, zero rows and
  // two rows are both errors, the first found at t.op.returning and the second at t.op.finish,
  // when the runner steps past the row it has read.
  const RunnerFailure cases[] = {
      {"syntax error, update", nullptr, Runner::update, "UPDAT probe SET v = 1", nullptr,
       DBWriteErrorKind::prepareFailed, "t.op.prepare", SQLITE_ERROR, "syntax error", true, "0"},
      {"syntax error, returning", nullptr, Runner::returning, "INSERT INTO probe(k) VALUE ('a') RETURNING id",
       nullptr, DBWriteErrorKind::prepareFailed, "t.op.prepare", SQLITE_ERROR, "syntax error", true, "0"},
      {"parameter 3 of two, update", nullptr, Runner::update, "INSERT INTO probe(k, v) VALUES (?, ?)",
       bindThreeOfTwo, DBWriteErrorKind::bindFailed, "t.op.bind", SQLITE_RANGE,
       "failed to bind SQL parameter 3", false, "0"},
      {"parameter 3 of two, returning", nullptr, Runner::returning,
       "INSERT INTO probe(k, v) VALUES (?, ?) RETURNING id", bindThreeOfTwo, DBWriteErrorKind::bindFailed,
       "t.op.bind", SQLITE_RANGE, "failed to bind SQL parameter 3", false, "0"},
      {"bind function's own error, update", nullptr, Runner::update, "INSERT INTO probe(k) VALUES ('a')",
       throwOwnError, DBWriteErrorKind::invalidInput, "caller.check", std::nullopt, "refused", false, "0"},
      {"bind function's own error, returning", nullptr, Runner::returning,
       "INSERT INTO probe(k) VALUES ('a') RETURNING id", throwOwnError, DBWriteErrorKind::invalidInput,
       "caller.check", std::nullopt, "refused", false, "0"},
      {"taken unique key, returning", "INSERT INTO probe(k) VALUES ('a')", Runner::returning,
       "INSERT INTO probe(k) VALUES (?) RETURNING id", bindKey("a"), DBWriteErrorKind::constraintFailed,
       "t.op.returning", SQLITE_CONSTRAINT, "UNIQUE constraint failed: probe.k", true, "1"},
      {"taken unique key, update", "INSERT INTO probe(k) VALUES ('a')", Runner::update,
       "INSERT INTO probe(k) VALUES (?)", bindKey("a"), DBWriteErrorKind::stepFailed, "t.op.step",
       SQLITE_CONSTRAINT, "UNIQUE constraint failed: probe.k", true, "1"},
      {"other step error, returning", nullptr, Runner::returning,
       "INSERT INTO probe(v) VALUES (abs(-9223372036854775807 - 1)) RETURNING id", nullptr,
       DBWriteErrorKind::stepFailed, "t.op.returning", SQLITE_ERROR, "integer overflow", true, "0"},
      {"update returning nothing", "INSERT INTO probe(k) VALUES ('a')", Runner::returning,
       "UPDATE probe SET v = 1 WHERE k = ? RETURNING id", bindKey("zz"), DBWriteErrorKind::noRowReturned,
       "t.op.returning", std::nullopt, "write returned no row", false, "1"},
      {"two returned rows", twoRows, Runner::returning, "UPDATE probe SET v = 9 RETURNING id", nullptr,
       DBWriteErrorKind::stepFailed, "t.op.finish", std::nullopt,
       "write returned more than one row or did not finish", false, "2"},
      {"update form yielding a row", nullptr, Runner::update, "SELECT 1", nullptr,
       DBWriteErrorKind::stepFailed, "t.op.step", std::nullopt, "", true, "0"},
  };
  for (const RunnerFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case must go, since rowsAfter counts the whole table and a leftover 'a'
    // would collide with the next insert of the same key.
    exec("DELETE FROM probe");
    if (c.setup) exec(c.setup);
    SourcesDatabase::BindFunction bind;
    // Adapts the case's two-argument function to the runner's one-argument form. Without a case
    // function, bind stays empty and the runner has to accept that.
    if (c.bind) bind = [&](sqlite3_stmt* s) { c.bind(db.db(), s); };
    const auto error = writeError([&] {
      if (c.runner == Runner::update) {
        db->executeUpdateThrowing(c.sql, "t.op", bind);
      } else {
        db->executeReturningInt64Throwing(c.sql, "t.op", bind);
      }
    });
    // A fatal assertion leaves the whole test, so the cases after one that did not throw are not
    // run. That also keeps the dereferences below valid.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << toString(error->kind);
    EXPECT_EQ(error->operation, c.operation);
    // Codes are checked where the outcome fixes them; elsewhere they are the connection's.
    if (c.code) {
      EXPECT_EQ(error->sqliteCode, c.code);
    }
    // With an empty expected text, find returns 0 and any message passes; the "update form
    // yielding a row" case uses this to leave the wording open.
    if (c.partialMessage) {
      EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    } else {
      EXPECT_EQ(error->message, c.message);
    }
    // A failed insert must leave no row: "0" after a bind error, and "1" when only the setup row
    // is there.
    EXPECT_EQ(rowCount(), c.rowsAfter);
  }
}

TEST_F(StatementExecution, StrictRunnersReturnChangesAndTheReturnedValue) {
  const auto [id, inserted, none, both] = db.onWriteQueue([&] {
    const auto newId = db->executeReturningInt64Throwing("INSERT INTO probe(k, v) VALUES (?, ?) RETURNING id",
                                                         "t.op", [&](sqlite3_stmt* s) {
                                                           db->bindText("a", s, 1);
                                                           // The value is 1099511627776, beyond 32 bits, so the
                                                           // bind has to take a 64-bit integer. The cast comes
                                                           // before the shift because shifting a 32-bit int by
                                                           // 40 is undefined.
                                                           db->bindOptionalInt(std::int64_t{1} << 40, s, 2);
                                                         });
    const auto second = db->executeUpdateThrowing("INSERT INTO probe(k) VALUES ('b')", "t.op");
    // An update that matches nothing is a normal result of 0 here, whereas the returning runner
    // reports noRowReturned for the same situation.
    const auto noMatch = db->executeUpdateThrowing("UPDATE probe SET v = 2 WHERE k = 'zz'", "t.op");
    // Touches both 'a' and 'b', hence the expected count of 2.
    const auto all = db->executeUpdateThrowing("UPDATE probe SET v = 3", "t.op");
    return std::tuple{newId, second, noMatch, all};
  });
  EXPECT_EQ(query("SELECT id FROM probe WHERE k = 'a'"), std::to_string(id));
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(both, 2);
}

// Three of the four binds fail, with two different codes, so the reported code and parameter
// number reveal which failure was kept.
TEST_F(StatementExecution, FirstFailedBindOfAStatementWins) {
  std::vector<int> codes;
  const auto error = writeError([&] {
    db->executeUpdateThrowing("INSERT INTO probe(k, v) VALUES (?, ?)", "t.op", [&](sqlite3_stmt* s) {
      // A tiny length limit, set after the prepare, makes an in-range bind fail with a code of its
      // own (too big) ahead of the out-of-range ones.
      sqlite3* conn = sqlite3_db_handle(s);
      // sqlite3_limit returns the previous value, needed for the restore below. With 4 bytes
      // allowed, "ok" fits and the 12 bytes of "far too long" do not.
      const int savedLimit = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 4);
      codes.push_back(db->strictTrackedBindText(s, 1, "ok", -1, SQLITE_TRANSIENT));
      codes.push_back(db->strictTrackedBindText(s, 2, "far too long", -1, SQLITE_TRANSIENT));
      // Parameters 3 and 5 do not exist in this statement. Had a later failure replaced the first,
      // the error would name one of them with SQLITE_RANGE.
      codes.push_back(db->strictTrackedBindInt64(s, 3, 3));
      codes.push_back(db->strictTrackedBindNull(s, 5));
      // The limit belongs to the connection, not to the statement, and would otherwise apply to
      // the statements that run after this one.
      sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, savedLimit);
    });
  });
  // The tracked calls hand SQLite's codes back unchanged.
  EXPECT_EQ(codes, (std::vector<int>{SQLITE_OK, SQLITE_TOOBIG, SQLITE_RANGE, SQLITE_RANGE}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, DBWriteErrorKind::bindFailed);
  EXPECT_EQ(error->operation, "t.op.bind");
  EXPECT_EQ(error->sqliteCode, SQLITE_TOOBIG);
  EXPECT_EQ(error->message, "failed to bind SQL parameter 2");
  // Although parameter 1 was bound correctly, the statement must not have been stepped.
  EXPECT_EQ(rowCount(), "0");
}

TEST_F(StatementExecution, BindFailuresAreTrackedOnlyInsideAScopeOnTheWriteQueue) {
  // Outside any scope the statement runs with the parameter unbound.
  const auto lenient = db.onWriteQueue([&] {
    int code = SQLITE_OK;
    // The lenient runner opens no strict scope, so the failed bind is visible in the returned code
    // alone and the insert still reports success.
    const bool done = db->executeUpdate("INSERT INTO probe(k, v) VALUES (?, ?)", [&](sqlite3_stmt* s) {
      db->bindText("lenient", s, 1);
      code = db->strictTrackedBindInt64(s, 3, 1);
    });
    return std::pair{done, code};
  });
  EXPECT_EQ(lenient, std::pair(true, SQLITE_RANGE));
  // SQLite treats an unbound parameter as NULL, and quote turns that into the text "NULL".
  EXPECT_EQ(query("SELECT quote(v) FROM probe WHERE k = 'lenient'"), "NULL");
  // ... and leaves nothing behind for the next strict statement.
  EXPECT_EQ(db.onWriteQueue([&] { return db->executeUpdateThrowing("DELETE FROM probe", "t.op"); }), 1);

  // The same scope fails on the write queue and is ignored on both read queues.
  for (auto* queue : {&db->dbQueue(), &db->dbReadQueue(), &db->dbReadPipelineQueue()}) {
    SCOPED_TRACE(queue->label());
    const bool onWriteQueue = queue == &db->dbQueue();
    std::optional<DBWriteError> error;
    const auto value = queue->sync([&]() -> std::optional<std::string> {
      ReadLease lease = db->internals().readLease();
      // Declared after the lease and so destroyed before it, which keeps the connection leased for
      // as long as the statement exists. The SQL has one parameter, so index 3 is out of range.
      Statement statement(lease.get(), "SELECT ?1");
      try {
        // The scope throws after its closure ends if a tracked bind failed inside, and builds the
        // operation from the given name plus ".bind".
        db->internals().withStrictBindingScope(statement, "t.read", [&] {
          db->strictTrackedBindInt64(statement, 1, 7);
          db->strictTrackedBindInt64(statement, 3, 1);
        });
      } catch (const DBWriteError& e) {
        error = e;
        return std::nullopt;
      }
      // On the read queues the bad bind is ignored, parameter 1 keeps its 7 and the row is read
      // normally.
      if (statement.step() != SQLITE_ROW) return std::nullopt;
      return std::to_string(sqlite3_column_int64(statement, 0));
    });
    if (onWriteQueue) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->operation, "t.read.bind");
      EXPECT_EQ(error->message, "failed to bind SQL parameter 3");
    } else {
      EXPECT_FALSE(error.has_value());
      EXPECT_EQ(value, "7");
    }
  }
}

TEST_F(StatementExecution, NestedBindingScopesKeepTheirFailuresApart) {
  // An inner failure, caught by the outer binding code, does not fail the outer statement.
  std::optional<DBWriteError> inner;
  const auto changed = db.onWriteQueue([&] {
    return db->executeUpdateThrowing(
        "INSERT INTO probe(k, v) VALUES (?, ?)", "t.outer", [&](sqlite3_stmt* s) {
          db->bindText("outer", s, 1);
          try {
            // Starts a complete strict statement while the outer one is still binding, so two
            // scopes are open at once on the same connection.
            db->executeUpdateThrowing("INSERT INTO probe(k) VALUES (?)", "t.inner", [&](sqlite3_stmt* t) {
              db->bindText("inner", t, 1);
              db->strictTrackedBindInt64(t, 4, 1);
            });
          } catch (const DBWriteError& error) {
            inner = error;
          }
          // Has to count for the outer scope again, now that the inner one has ended with an
          // error.
          db->strictTrackedBindInt64(s, 2, 5);
        });
  });
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->operation, "t.inner.bind");
  EXPECT_EQ(inner->message, "failed to bind SQL parameter 4");
  EXPECT_EQ(query("SELECT group_concat(k) FROM probe"), "outer");

  // An outer failure survives an inner scope that succeeds.
  exec("DELETE FROM probe");
  const auto outer = writeError([&] {
    db->executeUpdateThrowing("INSERT INTO probe(k, v) VALUES (?, ?)", "t.outer", [&](sqlite3_stmt* s) {
      db->bindText("outer", s, 1);
      // Recorded in the outer scope before the inner one opens; closing the inner scope
      // successfully must not wipe it.
      db->strictTrackedBindInt64(s, 3, 5);
      db->executeUpdateThrowing("INSERT INTO probe(k) VALUES (?)", "t.inner",
                                [&](sqlite3_stmt* t) { db->bindText("inner", t, 1); });
    });
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->operation, "t.outer.bind");
  EXPECT_EQ(outer->message, "failed to bind SQL parameter 3");
  // The inner insert ran in autocommit mode and was complete before the outer scope threw, so its
  // row stays.
  EXPECT_EQ(query("SELECT group_concat(k) FROM probe"), "inner");
}

TEST_F(StatementExecution, StrictSingleRowSelectRefusesASecondRow) {
  struct Case {
    const char* rows;
    bool fails;
  };
  for (const Case& c : {Case{"('a')", false}, Case{"('a'), ('b')", true}}) {
    SCOPED_TRACE(c.rows);
    exec("DELETE FROM probe");
    exec(std::string("INSERT INTO probe(k) VALUES ") + c.rows);
    const auto error = writeError([&] {
      // Lives inside the closure, so the SELECT is finalized before the next case deletes and
      // inserts rows.
      Statement statement(db->internals().writeConnection("test"), "SELECT k FROM probe ORDER BY k");
      // In a lambda the assertion returns from the lambda alone. The finishing call expects a
      // statement that already stands on its first row, and then steps once more to see whether
      // another follows.
      ASSERT_EQ(statement.step(), SQLITE_ROW);
      db->finishStrictSingleRowSelect(statement, "t.op");
    });
    if (!c.fails) {
      EXPECT_FALSE(error.has_value());
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, DBWriteErrorKind::stepFailed);
    EXPECT_EQ(error->operation, "t.op.terminalStep");
    EXPECT_EQ(error->message, "strict single-row SELECT returned more than one row");
  }
}

// ---- Plain SQL ----------------------------------------------------------------------------------

TEST_F(StatementExecution, PlainSqlFailuresAreLoggedOrThrownUnderTheGivenName) {
  // Works because the log line has been written to standard output by the time onWriteQueue
  // returns.
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { db->executeSQL("NOPE probe"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            ".database - \u274C DB exec error: near \"NOPE\": syntax error\n");

  // Plain SQL has no separate prepare step in its errors: even a syntax error is stepFailed, and
  // the operation is the given name without a suffix.
  const auto error = writeError([&] { db->executeSQLThrowing("NOPE probe", "t.op"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(error->operation, "t.op");
  EXPECT_EQ(error->sqliteCode, SQLITE_ERROR);
  EXPECT_EQ(error->message, "near \"NOPE\": syntax error");

  // Several statements in one text all run.
  db.onWriteQueue(
      [&] { db->executeSQL("INSERT INTO probe(k) VALUES ('a'); INSERT INTO probe(k) VALUES ('b');"); });
  EXPECT_EQ(rowCount(), "2");
}

// The lenient runner folds a syntax error and a constraint violation into the same false, without
// throwing.
TEST_F(StatementExecution, LenientUpdateReportsOnlyWhetherItFinished) {
  exec("INSERT INTO probe(k) VALUES ('a')");
  bool bindCalled = false;
  const auto results = db.onWriteQueue([&] {
    const bool badSql = db->executeUpdate("UPDAT probe", [&](sqlite3_stmt*) { bindCalled = true; });
    const bool taken = db->executeUpdate("INSERT INTO probe(k) VALUES (?)",
                                         [&](sqlite3_stmt* s) { db->bindText("a", s, 1); });
    const bool fine = db->executeUpdate("INSERT INTO probe(k) VALUES (?)",
                                        [&](sqlite3_stmt* s) { db->bindText("b", s, 1); });
    return std::tuple{badSql, taken, fine};
  });
  EXPECT_EQ(results, std::tuple(false, false, true));
  // The prepare fails first, so there is no statement to bind.
  EXPECT_FALSE(bindCalled);
  EXPECT_EQ(rowCount(), "2");
}

// ---- Binding and reading values -----------------------------------------------------------------

TEST_F(StatementExecution, BindsStoreValuesAsTheStoreReadsThem) {
  // A default DbDate is the epoch, so this is stored as 1.0 seconds in the REAL column.
  const DbDate oneSecond = DbDate{} + 1s;
  db.onWriteQueue([&] {
    db->executeUpdateThrowing("INSERT INTO probe(k, v, d) VALUES ('date', ?, ?)", "t.op",
                              [&](sqlite3_stmt* s) {
                                db->bindOptionalInt(std::nullopt, s, 1);
                                db->bindOptionalDate(oneSecond, s, 2);
                              });
    db->executeUpdateThrowing("INSERT INTO probe(k, v, d) VALUES ('none', ?, ?)", "t.op",
                              [&](sqlite3_stmt* s) {
                                db->bindOptionalInt(-7, s, 1);
                                db->bindOptionalDate(std::nullopt, s, 2);
                              });
    // Empty text stays text; text ends at a NUL; the text is copied before the caller's buffer goes.
    db->executeUpdateThrowing("INSERT INTO probe(k, v) VALUES (?, ?)", "t.op", [&](sqlite3_stmt* s) {
      // A default string_view has a null data pointer, which sqlite3_bind_text would store as
      // NULL. The expected '' shows that bindText does not let that happen.
      db->bindText(std::string_view{}, s, 1);
      // The explicit length of 8 (3 + 1 + 4) is needed, because without it the string would be
      // built only up to the NUL.
      std::string buffer("cut\0tail", 8);
      db->strictBindText(buffer, s, 2);
      // Overwrites the buffer between bind and step. If SQLite still pointed at it, the row would
      // hold x's instead of 'cut'.
      buffer.assign(8, 'x');
    });
  });
  EXPECT_EQ(query("SELECT typeof(d) || ':' || quote(d) || ':' || quote(v) FROM probe WHERE k = 'date'"),
            "real:1.0:NULL");
  EXPECT_EQ(query("SELECT quote(d) || ':' || quote(v) FROM probe WHERE k = 'none'"), "NULL:-7");
  EXPECT_EQ(query("SELECT quote(k) || ':' || quote(v) FROM probe WHERE k = ''"), "'':'cut'");
}

TEST_F(StatementExecution, ColumnDateTreatsNullZeroAndNegativeAsNoDate) {
  const auto dates = db.onWriteQueue([&] {
    // Values count as seconds: 0.5 gives 500 ms and 86400 gives 24 hours. The text '2' is read as
    // a number too, because SQLite converts it when a double is requested.
    Statement statement(db->internals().writeConnection("test"), "SELECT NULL, 0, -5, 0.5, 86400, '2'");
    // A non-fatal check, since the fatal form returns without a value and cannot be used in a
    // lambda that returns one.
    EXPECT_EQ(statement.step(), SQLITE_ROW);
    std::vector<std::optional<DbDate>> read;
    for (int i = 0; i < 6; ++i) read.push_back(SourcesDatabase::columnDate(statement, i));
    return read;
  });
  const DbDate epoch{};
  const std::vector<std::optional<DbDate>> expected = {std::nullopt,  std::nullopt, std::nullopt,
                                                       epoch + 500ms, epoch + 24h,  epoch + 2s};
  EXPECT_EQ(dates, expected);
}

TEST_F(StatementExecution, TrimmedTextIsNoneForBlankMissingOrFailedReads) {
  struct Case {
    const char* sql;
    const char* bound;  // text bound to ?1, or nullptr
    std::optional<std::string> expected;
  };
  // The empty result covers four different situations: blank text, NULL, no row and SQL that does
  // not prepare. Trimming removes tabs and newlines as well as spaces, and a number is read as its
  // text.
  const Case cases[] = {
      {"SELECT ' \n '", nullptr, std::nullopt},
      {"SELECT NULL", nullptr, std::nullopt},
      {"SELECT 1 WHERE 0", nullptr, std::nullopt},
      {"SELEC 1", nullptr, std::nullopt},
      {"SELECT '\t set-1 \n'", nullptr, "set-1"},
      {"SELECT ?1", "  bound\n", "bound"},
      {"SELECT 42", nullptr, "42"},
  };
  db.onReadQueue([&] {
    ReadLease lease = db->internals().readLease();
    for (const Case& c : cases) {
      SourcesDatabase::BindFunction bind;
      if (c.bound) bind = [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, c.bound, -1, SQLITE_TRANSIENT); };
      EXPECT_EQ(SourcesDatabase::querySingleTrimmedText(lease.get(), c.sql, bind), c.expected) << c.sql;
    }
  });
  // A null connection yields no text, even for a query that would otherwise give 'x'.
  EXPECT_EQ(SourcesDatabase::querySingleTrimmedText(nullptr, "SELECT 'x'"), std::nullopt);
}

// ---- The error record ---------------------------------------------------------------------------

TEST(StatementExecutionWriteError, TextFormNamesTheTypeAndAllFourFields) {
  const DBWriteError withCode = makeWriteError(DBWriteErrorKind::constraintFailed, "item.upsert.returning",
                                               19, "UNIQUE constraint failed");
  const std::string text = withCode.what();
  // Looks for the parts separately, so the order and punctuation of the text form stay free to
  // change.
  for (const char* part : {"DBWriteError", "kind", "constraintFailed", "operation", "item.upsert.returning",
                           "sqliteCode", "19", "message", "UNIQUE constraint failed"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  // The text is copied into the string before the temporary error is destroyed at the end of the
  // statement.
  const std::string noCode =
      makeWriteError(DBWriteErrorKind::stepFailed, "migrations.test", std::nullopt, "boom").what();
  // The field name is printed even when there is no code.
  EXPECT_NE(noCode.find("sqliteCode"), std::string::npos) << noCode;
  EXPECT_EQ(noCode.find("19"), std::string::npos) << noCode;
}

TEST(StatementExecutionWriteError, KindRoundTripsThroughItsRawValue) {
  const std::pair<DBWriteErrorKind, const char*> kinds[] = {
      {DBWriteErrorKind::invalidInput, "invalidInput"},
      {DBWriteErrorKind::prepareFailed, "prepareFailed"},
      {DBWriteErrorKind::bindFailed, "bindFailed"},
      {DBWriteErrorKind::stepFailed, "stepFailed"},
      {DBWriteErrorKind::constraintFailed, "constraintFailed"},
      {DBWriteErrorKind::noRowReturned, "noRowReturned"},
      {DBWriteErrorKind::transactionFailed, "transactionFailed"},
  };
  for (const auto& [kind, raw] : kinds) {
    EXPECT_EQ(toString(kind), raw);
    EXPECT_EQ(dbWriteErrorKindFromString(raw), kind) << raw;
  }
  // Near misses in case and spacing, which show that the lookup is exact and gives an empty result
  // instead of a default kind.
  for (const char* other : {"", "StepFailed", "stepfailed", "stepFailed ", "unknown"}) {
    EXPECT_EQ(dbWriteErrorKindFromString(other), std::nullopt) << other;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
