// The write scopes of the store (transaction, numbered savepoint, strict mutation savepoint), their
// error conversion and emergency rollback, the deleted-row estimate, the scope chooser of write
// units and the failure line of lenient owners, on a real database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Has to equal the key under which the engine stores its count, since the tests read and reset the
// setting directly.
constexpr const char* kEstimateKey = "dbMaintenance.deletedEstimateSinceFTSOptimize";
// Ends the message of a scope whose own rollback failed but whose emergency rollback put the
// connection back into autocommit mode.
constexpr const char* kEmergencyRestored = "; emergency rollback restored autocommit";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  // The size check has to come first: for a shorter text the unsigned subtraction would wrap round
  // and compare would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Records the scope statements (BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) the write connection
// runs while it lives. The list is touched only on the write queue.
class ScopeTrace {
 public:
  // SQLite keeps the raw pointer to this object, so the object must stay where it is until the
  // destructor clears the callback. The TestDatabase has to outlive it as well.
  explicit ScopeTrace(TestDatabase& db) : db_(db) {
    db_.onWriteQueue([&] {
      sqlite3_trace_v2(db_->internals().writeConnection("ScopeTrace"), SQLITE_TRACE_STMT,
                       &ScopeTrace::onStatement, this);
    });
  }
  // A zero mask with a null callback turns tracing off. Doing it on the write queue keeps it from
  // overlapping with a statement that is still reporting to this object.
  ~ScopeTrace() {
    db_.onWriteQueue(
        [&] { sqlite3_trace_v2(db_->internals().writeConnection("ScopeTrace"), 0, nullptr, nullptr); });
  }
  // A copy would not be the object SQLite reports to, and its destructor would switch off the
  // tracing of the first one.
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

  // Returns a copy made on the write queue, so the caller can examine it on its own thread while
  // the queue carries on.
  std::vector<std::string> statements() {
    return db_.onWriteQueue([&] { return statements_; });
  }

 private:
  // Static, because SQLite takes a plain function pointer and hands the object back as context.
  // For SQLITE_TRACE_STMT the last argument is the SQL text.
  static int onStatement(unsigned, void* context, void*, void* sql) {
    std::string text(static_cast<const char*>(sql));
    // Drops closing semicolons and white space, so "COMMIT;" is recorded as "COMMIT".
    while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n'))
      text.pop_back();
    // No keyword is the start of another, so a statement is recorded at most once. Inserts and
    // other ordinary SQL match none and are left out.
    for (const char* keyword : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
      if (startsWith(text, keyword)) static_cast<ScopeTrace*>(context)->statements_.push_back(text);
    }
    return 0;
  }

  TestDatabase& db_;
  std::vector<std::string> statements_;
};

class WriteScopes : public ::testing::Test {
 protected:
  void SetUp() override { exec("CREATE TABLE notes(name TEXT)"); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "scopes.test"); });
  }
  // For bodies, which already run on the write queue.
  void insert(const std::string& name) {
    // The name is pasted into the SQL text, so it has to be a plain word without quotes.
    db->executeSQLThrowing("INSERT INTO notes(name) VALUES('" + name + "')", "scopes.test.insert");
  }
  // Sorted by name, not by insertion, so "after" precedes "before" in the results. Over no rows
  // group_concat gives NULL, which coalesce turns into an empty string.
  std::string notes() {
    return queryText(
        db.file(),
        "SELECT coalesce(group_concat(name, ','), '') FROM (SELECT name FROM notes ORDER BY name)");
  }
  // True when no transaction is open on the write connection. Bodies query SQLite directly
  // instead, because they are already on the write queue.
  bool autocommit() {
    return db.onWriteQueue(
        [&] { return sqlite3_get_autocommit(db->internals().writeConnection("WriteScopes")) != 0; });
  }
  // Reads the stored setting, so a count that a strict scope still holds back does not show here.
  std::int64_t estimate() { return db.defaults().integer(kEstimateKey); }

  TestDatabase db;
};

// The expected sp_1 requires that nothing in this process has opened a savepoint before; the
// fixture's own setup runs plain SQL for its table.
TEST_F(WriteScopes, SavepointNamesComeFromAProcessWideCounter) {
  ScopeTrace trace(db);
  db.onWriteQueue([&] {
    // The inner savepoint must be released before the outer one, so the names come back in reverse
    // order.
    db->withSavepoint("outer.op", [&] { db->withSavepoint("inner.op", [&] { insert("a"); }); });
    db->withSavepoint("next.op", [&] { insert("b"); });
  });
  // The third savepoint is sp_3 although the first two are already released, so numbers are not
  // reused.
  EXPECT_EQ(trace.statements(),
            (std::vector<std::string>{"SAVEPOINT sp_1", "SAVEPOINT sp_2", "RELEASE SAVEPOINT sp_2",
                                      "RELEASE SAVEPOINT sp_1", "SAVEPOINT sp_3", "RELEASE SAVEPOINT sp_3"}));
  // Savepoints in autocommit mode start and commit their own transaction.
  EXPECT_EQ(notes(), "a,b");
  EXPECT_TRUE(autocommit());
}

// The inner scope does not own the open transaction, so its failed BEGIN must not lead to a
// rollback that would take the outer row with it.
TEST_F(WriteScopes, TransactionInsideAnOpenTransactionFailsAtBeginAndLeavesItOpen) {
  bool innerBodyRan = false;
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "outer.op", [&] {
      insert("before");
      try {
        // SQLite refuses a BEGIN inside a transaction with SQLITE_ERROR, and the scope reports it
        // under its name plus ".begin".
        db->withTransaction(TransactionMode::immediate, "inner.op", [&] { innerBodyRan = true; });
        ADD_FAILURE() << "a nested BEGIN succeeded";
      } catch (const DBWriteError& error) {
        EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed);
        EXPECT_EQ(error.operation, "inner.op.begin");
        EXPECT_EQ(error.sqliteCode, SQLITE_ERROR);
      }
      // Zero means that the outer transaction is still open after the inner failure; the second
      // insert then joins it.
      EXPECT_EQ(sqlite3_get_autocommit(db->internals().writeConnection("test")), 0);
      insert("after");
    });
  });
  EXPECT_FALSE(innerBodyRan);
  EXPECT_EQ(notes(), "after,before");
}

enum class Scope { transaction, savepoint, strict };

// Gives the three scopes one signature, so that a test can loop over them with the same body.
void runScope(SourcesDatabase& db, Scope scope, const std::string& operation,
              const std::function<void()>& body) {
  switch (scope) {
    case Scope::transaction:
      db.withTransaction(TransactionMode::immediate, operation, body);
      break;
    case Scope::savepoint:
      db.withSavepoint(operation, body);
      break;
    case Scope::strict:
      db.withStrictMutationSavepoint(operation, body);
      break;
  }
}

// What leaves a scope whose body throws: a DBWriteError unchanged, anything else as
// transactionFailed under the scope's name with the error's description. Nothing of the body stays.
TEST_F(WriteScopes, BodyErrorsAreConvertedAndRolledBack) {
  // Its kind, operation and code all differ from what the scope itself would report, so any
  // relabelling on the way out becomes visible.
  const DBWriteError bodyWriteError(DBWriteErrorKind::constraintFailed, "source.delete.row", 19,
                                    "constraint");
  for (Scope scope : {Scope::transaction, Scope::savepoint, Scope::strict}) {
    // Two body errors for each of the three scopes, six runs in all. The trace message prints the
    // scope as a number: 0 transaction, 1 savepoint, 2 strict.
    for (bool throwsWriteError : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "scope " << static_cast<int>(scope) << " writeError " << throwsWriteError);
      try {
        db.onWriteQueue([&] {
          runScope(db.db(), scope, "source.delete", [&] {
            // Written before the throw, so that an empty table afterwards proves a rollback and
            // not merely a body that did nothing.
            insert("lost");
            if (throwsWriteError) throw bodyWriteError;
            throw std::runtime_error("lookup failed");
          });
        });
        ADD_FAILURE() << "no error";
      } catch (const DBWriteError& error) {
        if (throwsWriteError) {
          EXPECT_EQ(error.kind, bodyWriteError.kind);
          EXPECT_EQ(error.operation, bodyWriteError.operation);
          EXPECT_EQ(error.sqliteCode, bodyWriteError.sqliteCode);
          EXPECT_EQ(error.message, bodyWriteError.message);
        } else {
          // The scope uses its own bare name here, with no step suffix, because the body failed
          // and not one of the scope's statements.
          EXPECT_EQ(error.kind, DBWriteErrorKind::transactionFailed);
          EXPECT_EQ(error.operation, "source.delete");
          EXPECT_EQ(error.sqliteCode, std::nullopt);
          EXPECT_EQ(error.message, "lookup failed");
        }
      }
      EXPECT_EQ(notes(), "");
      EXPECT_TRUE(autocommit());
    }
  }
}

// COMMIT, or the RELEASE that ends a savepoint's own transaction, fails on a deferred foreign-key
// violation; the scope rolls back and throws the statement's own error.
TEST_F(WriteScopes, FailedCommitOrReleaseRollsBackAndThrowsTheStatementError) {
  struct Case {
    Scope scope;
    std::string operation;
  };
  for (const Case& c :
       {Case{Scope::transaction, "t.op.commit"}, Case{Scope::savepoint, "t.op.savepoint.release"},
        Case{Scope::strict, "t.op.savepoint.release"}}) {
    try {
      db.onWriteQueue([&] {
        runScope(db.db(), c.scope, "t.op", [&] {
          insert("lost");
          // Postpones the foreign-key check to the end of the transaction. SQLite switches the
          // setting off again at COMMIT or ROLLBACK, so each case has to set it inside its own
          // body.
          db->executeSQLThrowing("PRAGMA defer_foreign_keys = ON;", "t.op.defer");
          // No source 999 exists. The insert itself succeeds because of the deferral, and the body
          // ends normally; the violation appears only when the scope tries to finish.
          db->executeSQLThrowing("INSERT INTO items(source_id, item_id, display_name) VALUES(999, 'x', 'x')",
                                 "t.op.orphan");
        });
      });
      ADD_FAILURE() << c.operation << ": no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, DBWriteErrorKind::stepFailed) << c.operation;
      EXPECT_EQ(error.operation, c.operation);
      EXPECT_EQ(error.sqliteCode, SQLITE_CONSTRAINT) << c.operation;
    }
    EXPECT_EQ(notes(), "") << c.operation;
    EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM items"), "0") << c.operation;
    // SQLite leaves the transaction open when a COMMIT or an outermost RELEASE fails this way, so
    // autocommit is back only because the scope also rolled back.
    EXPECT_TRUE(autocommit()) << c.operation;
  }
}

// Released savepoints become part of the level around them: b joins the transaction and survives,
// while d joins failing.op and is undone along with c.
TEST_F(WriteScopes, FailedInnerSavepointUndoesOnlyItsOwnStatements) {
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "outer.op", [&] {
      insert("a");
      db->withSavepoint("kept.op", [&] { insert("b"); });
      try {
        db->withSavepoint("failing.op", [&] {
          insert("c");
          db->withStrictMutationSavepoint("failing.op.inner", [&] { insert("d"); });
          throw std::runtime_error("undo c and d");
        });
      } catch (const DBWriteError& error) {
        EXPECT_EQ(error.operation, "failing.op");
      }
      // The failure was handled inside the transaction, which must still be open to take the last
      // insert.
      EXPECT_EQ(sqlite3_get_autocommit(db->internals().writeConnection("test")), 0);
      insert("e");
    });
  });
  EXPECT_EQ(notes(), "a,b,e");
}

// The value has to get past the release of the savepoint, which runs after the body has returned.
TEST_F(WriteScopes, StrictMutationSavepointReturnsTheBodyValue) {
  const std::string value = db.onWriteQueue([&] {
    return db->withStrictMutationSavepoint("strict.op", [&] {
      insert("x");
      return std::string("done");
    });
  });
  EXPECT_EQ(value, "done");
  EXPECT_EQ(notes(), "x");
}

// A body that ends the whole transaction behind the scopes' backs: every level finds its rollback
// failing, rolls the connection back in an emergency and reports both errors.
TEST_F(WriteScopes, RollbackOutsideTheScopesTakesTheEmergencyPathAtEveryLevel) {
  std::optional<DBWriteError> strictError;
  std::optional<DBWriteError> savepointError;
  std::optional<DBWriteError> transactionError;
  // Captured so that the test can check that no failed emergency rollback was logged.
  testing::internal::CaptureStdout();
  try {
    db.onWriteQueue([&] {
      db->withTransaction(TransactionMode::immediate, "t.outer", [&] {
        insert("a");
        try {
          db->withSavepoint("s.mid", [&] {
            insert("b");
            try {
              db->withStrictMutationSavepoint("m.inner", [&] {
                insert("c");
                // Ends the transaction and with it both savepoints, so the ROLLBACK TO of the
                // inner scope finds no savepoint of that name.
                db->executeSQLThrowing("ROLLBACK;", "m.inner.body");
                throw std::runtime_error("body failed");
              });
            } catch (const DBWriteError& error) {
              // Kept for the checks, then rethrown, so that the next scope out sees it as the
              // error of its own body.
              strictError = error;
              throw;
            }
          });
        } catch (const DBWriteError& error) {
          savepointError = error;
          throw;
        }
      });
    });
  } catch (const DBWriteError& error) {
    transactionError = error;
  }
  const std::string output = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(strictError && savepointError && transactionError);
  EXPECT_EQ(strictError->kind, DBWriteErrorKind::transactionFailed);
  EXPECT_EQ(strictError->operation, "m.inner.savepoint.rollback");
  EXPECT_EQ(strictError->sqliteCode, std::nullopt);
  // Names the body's error first and the failed rollback second, so the first cause is not lost.
  EXPECT_TRUE(startsWith(strictError->message, "original error: body failed; rollback/release error: "))
      << strictError->message;
  EXPECT_NE(strictError->message.find("m.inner.savepoint.rollbackTo"), std::string::npos)
      << strictError->message;
  EXPECT_TRUE(endsWith(strictError->message, kEmergencyRestored)) << strictError->message;

  EXPECT_EQ(savepointError->kind, DBWriteErrorKind::transactionFailed);
  EXPECT_EQ(savepointError->operation, "s.mid.savepoint.rollback");
  EXPECT_EQ(savepointError->sqliteCode, std::nullopt);
  // The middle level quotes the full text of the strict error as its original error, so the
  // messages nest from level to level.
  EXPECT_TRUE(startsWith(savepointError->message, "original error: " + std::string(strictError->what()) +
                                                      "; rollback/release error: "))
      << savepointError->message;
  EXPECT_TRUE(endsWith(savepointError->message, kEmergencyRestored)) << savepointError->message;

  EXPECT_EQ(transactionError->kind, DBWriteErrorKind::transactionFailed);
  EXPECT_EQ(transactionError->operation, "t.outer.rollback");
  EXPECT_EQ(transactionError->sqliteCode, std::nullopt);
  // The transaction level writes "rollback error" where the savepoints write "rollback/release
  // error".
  EXPECT_TRUE(startsWith(transactionError->message,
                         "original error: " + std::string(savepointError->what()) + "; rollback error: "))
      << transactionError->message;
  EXPECT_NE(transactionError->message.find("t.outer.rollback"), std::string::npos);
  EXPECT_TRUE(endsWith(transactionError->message, kEmergencyRestored)) << transactionError->message;

  EXPECT_EQ(output.find("Emergency database rollback failed"), std::string::npos) << output;
  EXPECT_TRUE(autocommit());
  EXPECT_EQ(notes(), "");

  // The strict level was left, so a count outside any scope lands at once, and the connection
  // takes new transactions.
  db.onWriteQueue([&] {
    db->internals().recordStrictDeletedEstimateLocked(1);
    db->withTransaction(TransactionMode::immediate, "after.op", [&] { insert("z"); });
  });
  // The setting was not touched earlier in this test, so the count starts from 0.
  EXPECT_EQ(estimate(), 1);
  EXPECT_EQ(notes(), "z");
}

TEST_F(WriteScopes, ScopesAfterARefusedStartupFailUnderTheirPlainName) {
  // Startup is held back so that the file can be changed before the engine looks at it.
  TestDatabase refused(SourcesDatabase::Options{.holdStartupForTesting = true});
  // Version 6 is reported as a future schema, as the expected refusal below shows. If the
  // supported version reaches 6, this number has to rise with it.
  queryText(refused.file(), "PRAGMA user_version = 6");
  refused->releaseStartupForTesting();
  // Startup runs on the write queue, so the refusal state can be read reliably only after the
  // queue has drained.
  refused->dbQueue().drain();
  ASSERT_TRUE(refused->startupRefusalState());
  // Built from the error type instead of being spelled out, so the expected text follows the
  // supported schema version.
  const std::string refusal = DatabaseStartupRefusedError(DatabaseStartupRefusal::futureSchema(
                                                              6, SourcesDatabase::kSupportedSchemaVersion))
                                  .what();

  for (Scope scope : {Scope::transaction, Scope::savepoint, Scope::strict}) {
    bool bodyRan = false;
    try {
      refused.onWriteQueue([&] { runScope(refused.db(), scope, "plain.op", [&] { bodyRan = true; }); });
      ADD_FAILURE() << "no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, DBWriteErrorKind::transactionFailed);
      // No suffix such as ".begin" or ".savepoint.release", since the scope gives up before
      // running a statement of its own.
      EXPECT_EQ(error.operation, "plain.op");
      EXPECT_EQ(error.sqliteCode, std::nullopt);
      EXPECT_EQ(error.message, refusal);
    }
    EXPECT_FALSE(bodyRan);
  }
}

struct EstimateCase {
  const char* name;
  // Decides whether the outer level records its 2 rows before the inner level opens or after it
  // has closed.
  bool outerRecordsFirst;
  bool innerFails;
  bool outerFails;
  // Expected growth over the starting value of 10.
  std::int64_t increase;
};

// Nested strict levels record 3 (inner) and 2 (outer) deleted rows; the setting starts at 10.
TEST_F(WriteScopes, DeletedRowEstimateLandsOnceWhenTheOutermostStrictLevelSucceeds) {
  // With both levels succeeding, 3 + 2 takes the setting from 10 to 15. A failed inner level loses
  // just its own 3, giving 12, even when the outer 2 was recorded before it. A failed outer level
  // discards everything, including the 3 of an inner level that had succeeded, and the setting
  // stays at 10.
  const std::vector<EstimateCase> cases = {
      {"both succeed", false, false, false, 5},
      {"inner fails, outer catches", false, true, false, 2},
      {"outer recorded first, inner fails", true, true, false, 2},
      {"outer fails", false, false, true, 0},
      {"both fail", false, true, true, 0},
  };
  for (const EstimateCase& c : cases) {
    db.defaults().setInteger(kEstimateKey, 10);
    // A value the setting cannot have here, so the check below also fails if the outer body does
    // not get as far as reading it.
    std::int64_t duringOuter = -1;
    db.onWriteQueue([&] {
      try {
        db->withStrictMutationSavepoint("estimate.outer", [&] {
          if (c.outerRecordsFirst) db->internals().recordStrictDeletedEstimateLocked(2);
          try {
            db->withStrictMutationSavepoint("estimate.inner", [&] {
              db->internals().recordStrictDeletedEstimateLocked(3);
              if (c.innerFails) throw std::runtime_error("inner");
            });
          } catch (const DBWriteError&) {
            // Swallows the planned failure alone; an unexpected one goes on and fails the test.
            if (!c.innerFails) throw;
          }
          // Read after the inner level has closed but while the outer one is open: the inner 3
          // must not have been stored yet.
          duringOuter = estimate();
          if (!c.outerRecordsFirst) db->internals().recordStrictDeletedEstimateLocked(2);
          if (c.outerFails) throw std::runtime_error("outer");
        });
      } catch (const DBWriteError&) {
        if (!c.outerFails) throw;
      }
    });
    EXPECT_EQ(duringOuter, 10) << c.name;
    EXPECT_EQ(estimate(), 10 + c.increase) << c.name;

    // Nothing is left pending for the next outermost level.
    db.onWriteQueue([&] { db->withStrictMutationSavepoint("estimate.next", [] {}); });
    // An empty outermost level would store any count left over from the scopes before it, so an
    // unchanged setting shows there was none.
    EXPECT_EQ(estimate(), 10 + c.increase) << c.name;
  }
}

TEST_F(WriteScopes, DeletedRowEstimateIgnoresNonPositiveCountsAndLandsAtOnceOutsideStrictScopes) {
  db.defaults().setInteger(kEstimateKey, 10);
  db.onWriteQueue([&] {
    // Zero and -1 take three routes: recorded outside a scope, added directly, and recorded inside
    // a strict level that then succeeds.
    for (std::int64_t count : {0, -1}) {
      db->internals().recordStrictDeletedEstimateLocked(count);
      db->internals().incrementDeletedEstimateLocked(count);
      db->withStrictMutationSavepoint("estimate.op",
                                      [&] { db->internals().recordStrictDeletedEstimateLocked(count); });
    }
  });
  EXPECT_EQ(estimate(), 10);

  db.onWriteQueue([&] { db->internals().recordStrictDeletedEstimateLocked(4); });
  EXPECT_EQ(estimate(), 14);
  // A plain savepoint or transaction defers nothing.
  db.onWriteQueue(
      [&] { db->withSavepoint("plain.op", [&] { db->internals().recordStrictDeletedEstimateLocked(1); }); });
  EXPECT_EQ(estimate(), 15);
}

TEST_F(WriteScopes, ChooserOpensATransactionAloneAndANestedStrictSavepointInsideAWrite) {
  {
    // The inner block ends this trace before the next one starts. A connection has a single trace
    // callback, so overlapping traces would replace and then clear one another.
    ScopeTrace trace(db);
    const int value = db.onWriteQueue([&] {
      return writeunit::runAloneOrNested(db.db(), "x.unit", [&] {
        insert("alone");
        return 7;
      });
    });
    EXPECT_EQ(value, 7);
    // With no transaction open, the unit gets one of its own and no savepoint.
    EXPECT_EQ(trace.statements(), (std::vector<std::string>{"BEGIN IMMEDIATE TRANSACTION", "COMMIT"}));
  }
  {
    ScopeTrace trace(db);
    const int value = db.onWriteQueue([&] {
      int result = 0;
      db->withTransaction(TransactionMode::immediate, "outer.op", [&] {
        result = writeunit::runAloneOrNested(db.db(), "x.unit", [&] {
          insert("nested");
          return 8;
        });
      });
      return result;
    });
    EXPECT_EQ(value, 8);
    const std::vector<std::string> statements = trace.statements();
    // Fatal, because the checks below index the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(statements.size(), 4u);
    EXPECT_EQ(statements[0], "BEGIN IMMEDIATE TRANSACTION");
    // Just the prefix is compared, since the number depends on how many savepoints the process has
    // opened before.
    EXPECT_TRUE(startsWith(statements[1], "SAVEPOINT sp_")) << statements[1];
    EXPECT_TRUE(startsWith(statements[2], "RELEASE SAVEPOINT sp_")) << statements[2];
    EXPECT_EQ(statements[3], "COMMIT");
  }
  EXPECT_EQ(notes(), "alone,nested");

  // The names a failure carries in each mode.
  auto failingUnitOperation = [&](bool insideWrite) {
    // Stays empty if the unit does not throw, and so would match neither of the expected names.
    std::string operation;
    db.onWriteQueue([&] {
      // Catches the error inside the unit, so in nested mode the surrounding transaction sees a
      // normal body and commits.
      auto unit = [&] {
        try {
          writeunit::runAloneOrNested(db.db(), "x.unit", [] { throw std::runtime_error("unit failed"); });
        } catch (const DBWriteError& error) {
          operation = error.operation;
        }
      };
      if (insideWrite) {
        db->withTransaction(TransactionMode::immediate, "outer.op", unit);
      } else {
        unit();
      }
    });
    return operation;
  };
  EXPECT_EQ(failingUnitOperation(false), "x.unit");
  // The suffix tells a reader of the log that the unit ran inside another write.
  EXPECT_EQ(failingUnitOperation(true), "x.unit.nested");
}

TEST(WriteScopesOwnerLine, LenientOwnerFailureLineNamesOperationKindCodeAndMessage) {
  struct Case {
    std::optional<std::int32_t> code;
    std::string line;
  };
  // A missing code is printed as -1, so the line keeps the same shape with and without one.
  for (const Case& c : {Case{19,
                             ".database - \u274C setNoteTagsWithSource failed "
                             "(setNoteTagsWithSource.insert.step, kind=stepFailed, "
                             "code=19): m\n"},
                        Case{std::nullopt,
                             ".database - \u274C setNoteTagsWithSource failed "
                             "(setNoteTagsWithSource.insert.step, kind=stepFailed, "
                             "code=-1): m\n"}}) {
    testing::internal::CaptureStdout();
    writeunit::logWriteFailure(
        writeunit::kSetNoteTagsWithSource,
        DBWriteError(DBWriteErrorKind::stepFailed, "setNoteTagsWithSource.insert.step", c.code, "m"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST(WriteScopesDeathTest, ScopesOffTheWriteQueueStopWithTheirOwnNames) {
  // This style starts the test program afresh for each death check instead of carrying on in a
  // forked copy, which matters because the database runs queues with threads of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDatabase db;
  SourceLifecycleRegistry registry(platform::Clock::system());
  struct Case {
    std::function<void()> call;
    const char* name;
  };
  // The names are regular expressions, so their parentheses are escaped. The strict savepoint
  // stops under the name of the plain one, and performSourceMutation gets by with a default token
  // because the queue check is what ends the call.
  const std::vector<Case> cases = {
      {[&] { db->withTransaction(TransactionMode::immediate, "t", [] {}); },
       "withTransaction\\(mode:operation:_:\\)"},
      {[&] { db->withSavepoint("t", [] {}); }, "withSavepoint\\(operation:_:\\)"},
      {[&] { db->withStrictMutationSavepoint("t", [] {}); }, "withSavepoint\\(operation:_:\\)"},
      {[&] { db->performSourceMutation(SourceRunToken{}, registry, std::nullopt, true, "t", [] {}); },
       "performSourceMutation\\(token:registry:itemId:requireActive:operation:_:\\)"},
      {[&] { db->internals().recordStrictDeletedEstimateLocked(1); },
       "recordStrictDeletedEstimateLocked\\(by:\\)"},
      {[&] { db->internals().incrementDeletedEstimateLocked(1); }, "incrementDeletedEstimateLocked\\(by:\\)"},
  };
  for (const Case& c : cases) {
    // The call runs on the test's own thread, not on the write queue, and must end the child
    // process with this message on standard error.
    EXPECT_DEATH(c.call(), std::string("DB write off-queue access in ") + c.name);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
