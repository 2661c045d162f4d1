// Switching sources on and off, their bookmarks and their configuration objects, on a real database
// file with a clock that stands still: exact writes under current and stale identities, reactivation
// as one unit alone and inside a caller's write, and the lenient readers and writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CallSite;

using nlohmann::json;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;
using namespace std::chrono_literals;

// Source 1 (inactive) and 2 of Set A, source 3 of Set B, the Set-less documentation row 4; items of
// sources 1 and 2 in several states, all stamped at 1.
constexpr std::string_view kSeed =
    "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
    "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
    "(1, 'folder', 'folder:a', 'A', 'Alpha', 0, 0),"
    "(2, 'obsidian', 'vault:a', 'A', 'Vault', 1, 0),"
    "(3, 'folder', 'folder:b', 'B', 'Beta', 0, 0),"
    "(4, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', 0, 1);"
    "INSERT INTO items (id, source_id, item_id, display_name, processing_state, processing_state_updated_at) "
    "VALUES (10, 1, 'p0', 'p0', 0, 1), (11, 1, 'p1', 'p1', 1, 1), (12, 1, 'p2', 'p2', 2, 1),"
    "(13, 1, 'p3', 'p3', 3, 1), (14, 1, 'p4', 'p4', 4, 1), (15, 1, 'p5', 'p5', 5, 1),"
    "(16, 1, 'p6', 'p6', 6, 1), (17, 1, 'p7', 'p7', 7, 1), (18, 1, 'p8', 'p8', 8, 1),"
    "(20, 2, 'q1', 'q1', 1, 1), (21, 2, 'q5', 'q5', 5, 1);";

// Names a Set as the owner. An empty setId is still a Set owner and does not match a row whose
// set_id is NULL; globalIdentity is the one for that.
SourceIdentity identity(std::int64_t id, std::string sourceNamespace, std::string setId, std::string type) {
  return SourceIdentity(id, std::move(sourceNamespace), std::move(setId), std::move(type), true, false);
}

// Owned by no Set, so it matches a row such as source 4, whose set_id is NULL, and is refused for
// a row that belongs to one.
SourceIdentity globalIdentity(std::int64_t id, std::string sourceNamespace, std::string type) {
  return SourceIdentity(id, std::move(sourceNamespace), SourceLifecycleOwnership::globalInternal(),
                        std::move(type), true, true);
}

// Denies one kind of statement on a connection while it is installed: SQLITE_TRANSACTION or
// SQLITE_SAVEPOINT, only when it opens one ("BEGIN"), so a test can make the opening step of a write
// scope fail and read the scope's name from the error.
int denyOpening(void* action, int code, const char* operation, const char*, const char*, const char*) {
  // SQLite passes the operation as text for both action codes: BEGIN, COMMIT or ROLLBACK for a
  // transaction, and BEGIN, RELEASE or ROLLBACK for a savepoint. Letting all but BEGIN through
  // keeps the closing steps working. The pointer can be null for other actions, hence the test
  // before the comparison.
  const bool opening = operation != nullptr && std::string_view(operation) == "BEGIN";
  // Read through the pointer at each call, so the int it points to must live as long as the
  // authorizer is installed.
  return code == *static_cast<int*>(action) && opening ? SQLITE_DENY : SQLITE_OK;
}

class SourceActivationTest : public ::testing::Test {
 protected:
  // options() hands out the address of clock while db is being built, so manual and clock must
  // stay declared above db.
  SourceActivationTest() : db(options()) {}

  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    return options;
  }

  void SetUp() override {
    // Half a second past a whole second, so a stamp in whole seconds is told apart from now.
    clock.setWallNow(std::chrono::system_clock::time_point(1'750'000'000s) + 500ms);
    exec(std::string(kSeed));
  }

  // Runs on the write queue and so on the write connection. That matters for the TEMP triggers
  // created through it: SQLite keeps those private to the connection that made them, and they must
  // sit on the one the store writes with.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Goes by the file's path and not through the open database's connections, so it shows what has
  // been committed.
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }
  // A NULL flag comes back as the text NULL and is not confused with a stored 0.
  std::string activeFlag(std::int64_t sourceId) {
    return query("SELECT IFNULL(is_active, 'NULL') FROM sources WHERE id = " + std::to_string(sourceId));
  }
  // "<id>:<state>@<stamp>" of every item, by id.
  std::string itemStates() {
    // The inner query fixes the order in which group_concat meets the rows. The cast drops any
    // fraction, so a stamp of 1750000000.5 would also print as 1750000000; a test that cares about
    // whole seconds must read the column itself.
    return query(
        "SELECT group_concat(id || ':' || processing_state || '@' || CAST(processing_state_updated_at AS "
        "INTEGER), ' ') FROM (SELECT * FROM items ORDER BY id)");
  }
  DBWriteError errorOf(const std::function<void()>& call) { return testing_support::writeErrorOf(db, call); }
  // GoogleTest allows one capture of standard output at a time, so the body must not call this
  // again.
  std::string captured(const std::function<void()>& body) {
    CaptureStdout();
    body();
    return GetCapturedStdout();
  }
  // Makes any update that sets processing_state fail with this message, while updates of the
  // sources table still work. Reactivation can thus switch the flag but not reset the items.
  void refuseResets() {
    exec(
        "CREATE TEMP TRIGGER refuse_reset BEFORE UPDATE OF processing_state ON items BEGIN SELECT "
        "RAISE(ABORT, 'reset refused'); END;");
  }

  SourceStore& sources() { return db->sources(); }

  // What itemStates gives right after seeding: 13:3@1 is item 13 in state 3, stamped at 1. Change
  // it together with kSeed.
  static constexpr std::string_view kUntouched =
      "10:0@1 11:1@1 12:2@1 13:3@1 14:4@1 15:5@1 16:6@1 17:7@1 18:8@1 20:1@1 21:5@1";

  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
  // Full logging, because the tests of the lenient writers look at the log text they capture,
  // including that there is none.
  ScopedLogLevel logLevel{LogLevel::full};
  TestDatabase db;
};

// ---- Exact activation ------------------------------------------------------------------------------

TEST_F(SourceActivationTest, ExactActivationWritesOnlyWhileIdSetNamespaceAndTypeStillMatch) {
  struct Case {
    std::string name;
    SourceIdentity identity;
    bool expected;
  };
  // The stale rows each depart from a stored source in one respect, so a comparison left out of
  // the update's condition lets exactly the matching case through.
  const Case cases[] = {
      {"current", identity(1, "folder:a", "A", "folder"), true},
      {"moved to another Set", identity(1, "folder:a", "B", "folder"), false},
      {"other type", identity(1, "folder:a", "A", "obsidian"), false},
      {"other namespace", identity(1, "folder:z", "A", "folder"), false},
      {"other id", identity(3, "folder:a", "A", "folder"), false},
      {"Set-owned, empty Set, for a row without one", identity(4, "helpdocs://docs", "", "helpdocs"), false},
      {"global, for a Set-owned row", globalIdentity(1, "folder:a", "folder"), false},
      {"global, for the row without a Set", globalIdentity(4, "helpdocs://docs", "helpdocs"), true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = c.identity.sourceId;
    // Starts each case from 0 so that a leftover 1 from the case before, which may use the same
    // row, is not taken for a write.
    exec("UPDATE sources SET is_active = 0 WHERE id = " + std::to_string(id));
    EXPECT_EQ(db.onWriteQueue([&] { return sources().setSourceActive(c.identity, true); }), c.expected)
        << c.name;
    // The answer and the row must agree: false has to mean that the flag was left alone.
    EXPECT_EQ(activeFlag(id), c.expected ? "1" : "0") << c.name;
  }

  // The value already stored still counts as the one row changed; switching off works the same way.
  const SourceIdentity vault = identity(2, "vault:a", "A", "obsidian");
  EXPECT_TRUE(db.onWriteQueue([&] { return sources().setSourceActive(vault, true); }));
  EXPECT_TRUE(db.onWriteQueue([&] { return sources().setSourceActive(vault, false); }));
  EXPECT_EQ(activeFlag(2), "0");

  // Activation never touches item states, and a deleted row answers false.
  EXPECT_EQ(itemStates(), kUntouched);
  exec("DELETE FROM sources WHERE id = 2");
  // The write is an update and not an insert, so a stale identity cannot bring the deleted row
  // back, as the count below confirms.
  EXPECT_FALSE(db.onWriteQueue([&] { return sources().setSourceActive(vault, true); }));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sources WHERE id = 2"), "0");
}

// ---- Reactivation ----------------------------------------------------------------------------------

TEST_F(SourceActivationTest, ReactivationSwitchesOnAndReturnsThatSourcesInProgressItemsToReady) {
  EXPECT_TRUE(db.onWriteQueue(
      [&] { return sources().reactivateSourceAtomically(identity(1, "folder:a", "A", "folder")); }));
  EXPECT_EQ(activeFlag(1), "1");
  // The odd states of source 1 step back by one: 1 to 0, 3 to 2, 5 to 4 and 7 to 6, each with a
  // new stamp. Even states keep state and stamp. Items 20 and 21 are in odd states too but belong
  // to source 2, so they stay.
  EXPECT_EQ(itemStates(),
            "10:0@1 11:0@1750000000 12:2@1 13:2@1750000000 14:4@1 15:4@1750000000 16:6@1 17:6@1750000000 "
            "18:8@1 20:1@1 21:5@1");
  // The clock stands at 1750000000.5, so .0 here proves that the stamp is cut to whole seconds;
  // the cast in itemStates would have hidden a .5.
  EXPECT_EQ(query("SELECT processing_state_updated_at FROM items WHERE id = 11"), "1750000000.0");
  // Committed, and the connection is back in autocommit.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
}

TEST_F(SourceActivationTest, StaleReactivationResetsNothing) {
  // In turn a wrong Set, a wrong type, an id without a row, and global ownership of a row that has
  // a Set.
  for (const SourceIdentity& stale :
       {identity(1, "folder:a", "B", "folder"), identity(1, "folder:a", "A", "mail"),
        identity(99, "folder:a", "A", "folder"), globalIdentity(1, "folder:a", "folder")}) {
    EXPECT_FALSE(db.onWriteQueue([&] { return sources().reactivateSourceAtomically(stale); }));
  }
  EXPECT_EQ(activeFlag(1), "0");
  EXPECT_EQ(itemStates(), kUntouched);
  // A refusal must also end the transaction it opened; one left open would keep the write
  // connection out of autocommit for the next caller.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));
}

TEST_F(SourceActivationTest, ReactivationOpensItsOwnTransactionOrNestsAsASavepoint) {
  const SourceIdentity alpha = identity(1, "folder:a", "A", "folder");
  // Selects which opening is denied. SQLite keeps this variable's address while the authorizer is
  // installed, so it is declared outside the lambdas.
  int action = SQLITE_TRANSACTION;
  const DBWriteError alone = errorOf([&] {
    sqlite3* handle = db->internals().writeHandle();
    sqlite3_set_authorizer(handle, denyOpening, &action);
    try {
      sources().reactivateSourceAtomically(alpha);
    } catch (...) {
      // The authorizer belongs to the connection and outlives this call, so it is removed on both
      // ways out; the error then travels on for errorOf to return.
      sqlite3_set_authorizer(handle, nullptr, nullptr);
      throw;
    }
    sqlite3_set_authorizer(handle, nullptr, nullptr);
  });
  EXPECT_EQ(alone.kind, DBWriteErrorKind::stepFailed);
  // The begin suffix on the operation's own name shows that, called alone, it tried to open a
  // transaction.
  EXPECT_EQ(alone.operation, "source.reactivateExact.begin");

  action = SQLITE_SAVEPOINT;
  std::optional<DBWriteError> nested;
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      // Installed after the outer transaction has begun, and it now denies savepoints alone, so
      // the failure can come from the nested scope and from nothing earlier.
      sqlite3* handle = db->internals().writeHandle();
      sqlite3_set_authorizer(handle, denyOpening, &action);
      try {
        sources().reactivateSourceAtomically(alpha);
      } catch (const DBWriteError& error) {
        // Caught inside the transaction's body, so the outer transaction ends normally and the
        // authorizer is removed before it does.
        nested = error;
      }
      sqlite3_set_authorizer(handle, nullptr, nullptr);
    });
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->operation, "source.reactivateExact.nested.savepoint.begin");
  EXPECT_EQ(activeFlag(1), "0");

  // Nested, it commits nothing of its own: the caller's rollback takes the flag and the reset along.
  const DBWriteError outer = errorOf([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      // Succeeds inside the open transaction; the throw on the next line then abandons the whole
      // transaction, and the flag must read 0 again afterwards.
      EXPECT_TRUE(sources().reactivateSourceAtomically(alpha));
      throw makeWriteError(DBWriteErrorKind::invalidInput, "test.outer.abandon", std::nullopt, "abandon");
    });
  });
  EXPECT_EQ(outer.operation, "test.outer.abandon");
  EXPECT_EQ(activeFlag(1), "0");
  EXPECT_EQ(itemStates(), kUntouched);
}

TEST_F(SourceActivationTest, AFailingResetRollsTheFlagBackAloneAndInsideACallersWrite) {
  // Installed after seeding, so it cannot affect the setup, and before both the lone and the
  // nested attempt.
  refuseResets();
  const SourceIdentity alpha = identity(1, "folder:a", "A", "folder");
  const DBWriteError alone = errorOf([&] { sources().reactivateSourceAtomically(alpha); });
  EXPECT_EQ(alone.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(alone.operation, "source.reactivateExact.resetInProgress.step");
  EXPECT_EQ(alone.message, "reset refused");
  // A source must not be left switched on with its interrupted items still in progress, so the
  // flag and the reset succeed or fail together.
  EXPECT_EQ(activeFlag(1), "0");
  EXPECT_TRUE(db.onWriteQueue([&] { return db->isWriteConnectionInAutocommit(); }));

  // Inside a caller's transaction only the reactivation is undone; the caller's own write commits.
  std::optional<DBWriteError> nested;
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      // The caller's own change, made before the nested call. It must survive, which shows that
      // the failure undoes just the savepoint.
      db->executeSQLThrowing("UPDATE sources SET display_name = 'Renamed' WHERE id = 1", "test.rename");
      try {
        sources().reactivateSourceAtomically(alpha);
      } catch (const DBWriteError& error) {
        // An exception leaving this body would roll the rename back as well, so the error is kept
        // for the checks below.
        nested = error;
      }
    });
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->operation, "source.reactivateExact.resetInProgress.step");
  EXPECT_EQ(activeFlag(1), "0");
  EXPECT_EQ(query("SELECT display_name FROM sources WHERE id = 1"), "Renamed");
  EXPECT_EQ(itemStates(), kUntouched);
}

// ---- Lenient activation and the active check -------------------------------------------------------

TEST_F(SourceActivationTest, LenientActivationByNamespaceWritesOrLogsAndNeverThrows) {
  // All four calls stay silent, including the unknown namespace: a lenient write that matches no
  // row is not treated as an error.
  EXPECT_EQ(captured([&] {
              db.onWriteQueue([&] { sources().setSourceActive("folder:a", true); });
              db.onWriteQueue([&] { sources().setSourceActive("vault:a", false); });
              db.onWriteQueue([&] { sources().setSourceActive("no:such", true); });
              // The namespace differs from folder:a in case alone. Were case ignored, this would
              // switch source 1 off again and the flag checked below would be 0.
              db.onWriteQueue([&] { sources().setSourceActive("Folder:A", false); });
            }),
            "");
  EXPECT_EQ(activeFlag(1), "1");
  EXPECT_EQ(activeFlag(2), "0");
  EXPECT_EQ(itemStates(), kUntouched);

  exec(
      "CREATE TEMP TRIGGER refuse_flag BEFORE UPDATE OF is_active ON sources BEGIN SELECT RAISE(ABORT, "
      "'flag refused'); END;");
  // The call returns normally although SQLite refuses the step, so the log is the one place where
  // this failure shows, and the flag keeps its old 1.
  const std::string logged =
      captured([&] { db.onWriteQueue([&] { sources().setSourceActive("folder:a", false); }); });
  EXPECT_THAT(logged, HasSubstr("Error setting source active state: flag refused"));
  EXPECT_EQ(activeFlag(1), "1");
}

TEST_F(SourceActivationTest, OnlyAStoredOneCountsAsActive) {
  // A NULL, a 2 and a text value. Treating any number other than zero as true would accept the 2,
  // but the reader wants exactly 1.
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(5, 'folder', 'null', 'A', 'n', NULL), (6, 'folder', 'two', 'A', 't', 2), "
      "(7, 'folder', 'text', 'A', 'x', 'yes');");
  const std::pair<std::string, bool> cases[] = {
      {"vault:a", true}, {"folder:a", false}, {"null", false},
      {"two", false},    {"text", false},     {"missing", false},
  };
  for (const auto& [sourceNamespace, expected] : cases) {
    EXPECT_EQ(db.onReadQueue([&] { return sources().isSourceActive(sourceNamespace); }), expected)
        << sourceNamespace;
  }
  EXPECT_TRUE(db.onPipelineQueue([&] { return sources().isSourceActive("vault:a"); }));
  // A read connection sees only what has been committed.
  db.onWriteQueue([&] { sources().setSourceActive("folder:a", true); });
  EXPECT_TRUE(db.onReadQueue([&] { return sources().isSourceActive("folder:a"); }));
}

// ---- Bookmarks ---------------------------------------------------------------------------------------

TEST_F(SourceActivationTest, BookmarkUpdateStoresOpaqueBytesWithTheNameUnderACurrentIdentityOnly) {
  // Starts with a zero byte, has another inside and is not valid UTF-8, so code that handled it as
  // C text or checked its encoding would shorten or refuse it.
  const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x10, 0x00, 0x80, 'b', 'k'};
  const SourceIdentity vault = identity(2, "vault:a", "A", "obsidian");
  // The bookmark's last_active follows the system's real clock and not the fixture's standing one,
  // so it is bracketed by two readings. They are floored because the stamp holds whole seconds and
  // could otherwise lie just below the first reading.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(db.onWriteQueue([&] { return sources().updateSourceBookmark(vault, "Vault renamed", bytes); }));
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_EQ(
      query("SELECT display_name || '|' || hex(bookmark) || '|' || is_active FROM sources WHERE id = 2"),
      "Vault renamed|00FF100080626B|1");
  const double lastActive = std::stod(query("SELECT last_active FROM sources WHERE id = 2"));
  EXPECT_EQ(lastActive, std::floor(lastActive));
  EXPECT_GE(lastActive, static_cast<double>(before.time_since_epoch().count()));
  EXPECT_LE(lastActive, static_cast<double>(after.time_since_epoch().count()));

  // 0 is the write queue, 1 the read queue and 2 the pipeline queue; the bookmark reader must give
  // the same bytes on each of them.
  for (auto queue : {0, 1, 2}) {
    const auto read = [&] { return sources().getSourceBookmark("vault:a"); };
    const auto result = queue == 0   ? db.onWriteQueue(read)
                        : queue == 1 ? db.onReadQueue(read)
                                     : db.onPipelineQueue(read);
    EXPECT_EQ(result, bytes) << "queue " << queue;
  }

  // A stale identity changes neither name nor bytes.
  EXPECT_FALSE(db.onWriteQueue([&] {
    return sources().updateSourceBookmark(identity(2, "vault:a", "B", "obsidian"), "Stale", {1, 2});
  }));
  EXPECT_EQ(query("SELECT display_name || '|' || hex(bookmark) FROM sources WHERE id = 2"),
            "Vault renamed|00FF100080626B");
}

TEST_F(SourceActivationTest, NoBookmarkForAMissingRowNullOrZeroLengthBytes) {
  // The write succeeds and stores a blob of length 0, not NULL. The reader still answers with
  // nothing, so callers never receive an empty bookmark.
  EXPECT_TRUE(db.onWriteQueue(
      [&] { return sources().updateSourceBookmark(identity(1, "folder:a", "A", "folder"), "Alpha", {}); }));
  EXPECT_EQ(query("SELECT typeof(bookmark) || '|' || length(bookmark) FROM sources WHERE id = 1"), "blob|0");
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceBookmark("folder:a"); }), std::nullopt);
  // Puts the same zero-length blob in place with plain SQL, so the reader is also checked on a
  // value that did not pass through the writer.
  exec("UPDATE sources SET bookmark = zeroblob(0) WHERE id = 2");
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceBookmark("vault:a"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceBookmark("folder:b"); }), std::nullopt);  // NULL
  EXPECT_EQ(db.onWriteQueue([&] { return sources().getSourceBookmark("missing"); }), std::nullopt);
}

// ---- Configuration ---------------------------------------------------------------------------------

TEST_F(SourceActivationTest, ConfigurationReadsAsItsObjectOrAsThePathOfTheNamespace) {
  // For a row whose configuration is unusable, the reader makes up an object whose path is the
  // source's namespace.
  const json fallback = {{"path", "folder:a"}};
  struct Case {
    std::optional<std::string> stored;
    json expected;
  };
  // The whole text must parse as one JSON object. An object followed by stray text is refused
  // entirely, while an empty object counts as valid and gets no path added.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"[]", fallback},
      {"not json", fallback},
      {"\"text\"", fallback},
      {"42", fallback},
      {"{\"a\":1} trailing", fallback},
      {"", fallback},
      {"{}", json::object()},
      {R"({"path":"/Users/me/Notes","depth":[1,2,{"x":null}],"on":true})",
       {{"path", "/Users/me/Notes"}, {"depth", {1, 2, {{"x", nullptr}}}}, {"on", true}}},
  };
  for (const Case& c : cases) {
    db.onWriteQueue([&] {
      // Written by a direct statement because the store's own writers refuse most of these values.
      // SQLite numbers its parameters from 1.
      db->executeUpdate("UPDATE sources SET config = ? WHERE id = 1", [&](sqlite3_stmt* statement) {
        if (c.stored) {
          db->bindText(*c.stored, statement, 1);
        } else {
          sqlite3_bind_null(statement, 1);
        }
      });
    });
    const std::string label = c.stored.value_or("<NULL>");
    // Lookup by namespace and by id must agree, here across the read, pipeline and write queues.
    EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceConfig("folder:a"); }), c.expected) << label;
    EXPECT_EQ(db.onPipelineQueue([&] { return sources().getSourceConfig(std::int64_t{1}); }), c.expected)
        << label;
    EXPECT_EQ(db.onWriteQueue([&] { return sources().getSourceConfig(std::int64_t{1}); }), c.expected)
        << label;
  }
  // The fallback is for rows that exist. An unknown namespace or id gives nothing, so a caller can
  // tell a missing source from one without a usable configuration.
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceConfig("missing"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceConfig(std::int64_t{404}); }), std::nullopt);
}

TEST_F(SourceActivationTest, SourceLocationReadsThePathAsTheConfigurationReadersDo) {
  // The path must be text inside an object. In the second and third case the configuration is a
  // valid object, yet without a textual path the location still falls back to the namespace.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"/data/alpha"})", "/data/alpha"},
      {R"({"path":5})", "folder:a"},
      {R"({"other":"x"})", "folder:a"},
      {"[\"/data/alpha\"]", "folder:a"},
      {"not json", "folder:a"},
  };
  for (const auto& [stored, path] : cases) {
    db.onWriteQueue([&] {
      db->executeUpdate("UPDATE sources SET config = ? WHERE id = 1",
                        [&](sqlite3_stmt* statement) { db->bindText(stored, statement, 1); });
    });
    const auto location = db.onReadQueue([&] { return sources().sourceLocation(1); });
    ASSERT_TRUE(location) << stored;
    EXPECT_EQ(location->type, "folder");
    EXPECT_EQ(location->path, path) << stored;
  }
  EXPECT_FALSE(db.onReadQueue([&] { return sources().sourceLocation(404); }));
}

TEST_F(SourceActivationTest, ConfigurationWritesReplaceTheWholeObject) {
  db.onWriteQueue([&] { sources().updateSourceConfig("folder:a", {{"path", "/one"}, {"keep", 1}}); });
  // nlohmann::json keeps object keys sorted, so keep comes before path although it was given
  // second. The text can therefore be compared as a whole.
  EXPECT_EQ(query("SELECT config FROM sources WHERE id = 1"), R"({"keep":1,"path":"/one"})");
  db.onWriteQueue([&] { sources().updateSourceConfigThrowing(1, {{"path", "/two"}}, "test.config"); });
  // The key keep from the first write is gone: a write does not merge, so a caller changing one
  // key must pass the others along.
  EXPECT_EQ(db.onReadQueue([&] { return sources().getSourceConfig("folder:a"); }), (json{{"path", "/two"}}));

  // Read on the write queue, the change of a transaction still open is already visible.
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.outer", [&] {
      sources().updateSourceConfigThrowing(1, {{"path", "/three"}}, "test.config");
      EXPECT_EQ(sources().getSourceConfig(std::int64_t{1}), (json{{"path", "/three"}}));
    });
  });
}

TEST_F(SourceActivationTest, LenientConfigurationWriteLogsWhatItCannotStoreAndLeavesTheRow) {
  exec(R"(UPDATE sources SET config = '{"path":"/kept"}' WHERE id = 1)");
  // In turn two values that are not objects, a NaN, an infinity one level down, and broken UTF-8,
  // where C3 announces a second byte that 28 cannot be. The library writes non-finite numbers as
  // null without complaint, so they need a check of their own, and it has to reach nested values.
  const json unstorable[] = {
      json::array({1, 2}),
      json("text"),
      json{{"n", std::numeric_limits<double>::quiet_NaN()}},
      json{{"deep", {{"n", std::numeric_limits<double>::infinity()}}}},
      json{{"bad", "\xC3\x28"}},
  };
  for (const json& config : unstorable) {
    const std::string logged =
        captured([&] { db.onWriteQueue([&] { sources().updateSourceConfig("folder:a", config); }); });
    EXPECT_THAT(logged, HasSubstr("Failed to serialize config for folder:a"));
    // Checked after each attempt: a value that cannot be stored must not blank or shorten the
    // configuration already there.
    EXPECT_EQ(query("SELECT config FROM sources WHERE id = 1"), R"({"path":"/kept"})");
  }

  // An unknown namespace changes nothing and logs nothing; a failed step is logged.
  EXPECT_EQ(captured([&] { db.onWriteQueue([&] {
                             sources().updateSourceConfig("no:such", {{"a", 1}});
                           }); }),
            "");
  exec(
      "CREATE TEMP TRIGGER refuse_config BEFORE UPDATE OF config ON sources BEGIN SELECT RAISE(ABORT, "
      "'config refused'); END;");
  const std::string logged = captured([&] {
    db.onWriteQueue([&] { sources().updateSourceConfig("folder:a", {{"a", 1}}); });
  });
  EXPECT_THAT(logged, HasSubstr("Error updating config for folder:a: config refused"));
  // The refused step leaves the stored text as it was, just as a refused serialization does.
  EXPECT_EQ(query("SELECT config FROM sources WHERE id = 1"), R"({"path":"/kept"})");
}

TEST_F(SourceActivationTest, StrictConfigurationWriteNamesEachFailure) {
  struct Case {
    std::string name;
    std::int64_t sourceId;
    json config;
    DBWriteErrorKind kind;
    std::string operation;
    std::string message;
  };
  // The caller's operation name is the prefix, and the suffix tells how far the write came:
  // serialize for a wrong shape or number, encode for bad text, step for a refusal by SQLite. A
  // missing row is reported under the plain name, because the statement ran but changed nothing.
  // The last case spoils a key and not a value, since FF never occurs in UTF-8.
  const Case cases[] = {
      {"missing row",
       42,
       {{"a", 1}},
       DBWriteErrorKind::noRowReturned,
       "op",
       "source 42 configuration was not updated"},
      {"not an object", 1, json::array(), DBWriteErrorKind::invalidInput, "op.serialize",
       "source configuration is not a JSON object"},
      {"not finite",
       1,
       {{"n", -std::numeric_limits<double>::infinity()}},
       DBWriteErrorKind::invalidInput,
       "op.serialize",
       "source configuration holds a number that is not finite"},
      {"not UTF-8",
       1,
       {{"k\xFF", "v"}},
       DBWriteErrorKind::invalidInput,
       "op.encode",
       "source configuration was not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const DBWriteError error =
        errorOf([&] { sources().updateSourceConfigThrowing(c.sourceId, c.config, "op"); });
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.operation, c.operation) << c.name;
    // None of these failures comes from SQLite, the missing row included, so no result code may be
    // attached.
    EXPECT_FALSE(error.sqliteCode) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
  // Source 1 was seeded without a configuration, and the three refused writes to it must leave it
  // NULL.
  EXPECT_EQ(query("SELECT IFNULL(config, 'NULL') FROM sources WHERE id = 1"), "NULL");

  exec(
      "CREATE TEMP TRIGGER refuse_config BEFORE UPDATE OF config ON sources BEGIN SELECT RAISE(ABORT, "
      "'config refused'); END;");
  const DBWriteError refused = errorOf([&] { sources().updateSourceConfigThrowing(1, {{"a", 1}}, "op"); });
  EXPECT_EQ(refused.kind, DBWriteErrorKind::stepFailed);
  EXPECT_EQ(refused.operation, "op.step");
}

TEST_F(SourceActivationTest, TypedConfigurationsReadBackAndTheFallbackIsNeither) {
  FeedbinSourceConfig feedbin;
  feedbin.email = "me@example.com";
  feedbin.keychainAccount = "feedbin-account";
  feedbin.refreshInterval = FeedbinRefreshInterval::daily;
  MailSourceConfig mail;
  mail.accountPath = "/home/me/Mail/V10/ACCOUNT";
  mail.accountName = "Work";
  mail.dateRange = MailDateRange::last3Months;
  // A quarter second has an exact binary form, so it survives storage as a floating-point number
  // and can be compared for equality.
  mail.lastSyncAt = std::chrono::system_clock::time_point(1'717'171'717s) + 250ms;

  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active) VALUES "
      "(5, 'feedbin', 'feedbin:me', 'A', 'Feedbin', 1), (6, 'mail', 'mail:work', 'A', 'Mail', 1);");
  // Both kinds go through the same general writer as dictionaries; the typed readers have to
  // rebuild equal values from that JSON.
  db.onWriteQueue([&] {
    sources().updateSourceConfigThrowing(5, feedbin.toDictionary(), "test.feedbin");
    sources().updateSourceConfigThrowing(6, mail.toDictionary(), "test.mail");
  });

  EXPECT_EQ(db.onReadQueue([&] { return sources().getFeedbinConfig("feedbin:me"); }), feedbin);
  EXPECT_EQ(db.onWriteQueue([&] { return sources().getFeedbinConfig(std::int64_t{5}); }), feedbin);
  const auto readMail = db.onPipelineQueue([&] { return sources().getMailConfig("mail:work"); });
  EXPECT_EQ(readMail, mail);
  ASSERT_TRUE(readMail && readMail->lastSyncAt);
  // Checks that the sync time kept its fraction and was not cut to whole seconds, as some of the
  // database's stamps are.
  EXPECT_EQ(*readMail->lastSyncAt - std::chrono::floor<std::chrono::seconds>(*readMail->lastSyncAt), 250ms);

  // A folder source's configuration (here the fallback) has neither type's keys.
  EXPECT_EQ(db.onReadQueue([&] { return sources().getFeedbinConfig("folder:a"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getFeedbinConfig(std::int64_t{1}); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getMailConfig("folder:a"); }), std::nullopt);
  // A Feedbin source does hold a real configuration object, but without the keys a mail
  // configuration needs, so the mail reader must not return a half-filled value.
  EXPECT_EQ(db.onReadQueue([&] { return sources().getMailConfig("feedbin:me"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getFeedbinConfig("missing"); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getFeedbinConfig(std::int64_t{404}); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources().getMailConfig("missing"); }), std::nullopt);
}

// With startup refused, each reader gives its empty answer instead of failing. The row is active
// and has a configuration and a bookmark, so a reader that did reach it would return something
// else.
TEST(SourceActivationRefusedStartup, ReadersAnswerNothing) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQL(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, config, bookmark) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'Alpha', 1, '{\"path\":\"/a\"}', x'01');");
  });
  const auto file = db.file();
  // The order matters: the version is changed while the database is closed, so that the reopening
  // meets it during startup.
  db.close();
  queryText(file, "PRAGMA user_version = 6;");
  db.reopen();
  // The checks below mean something just when startup really was refused, so the test stops here
  // otherwise.
  ASSERT_TRUE(db->startupRefusalState());
  // Taken after the reopening, so it belongs to the refused database and not to the one closed
  // above.
  SourceStore& sources = db->sources();
  EXPECT_FALSE(db.onReadQueue([&] { return sources.isSourceActive("folder:a"); }));
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceBookmark("folder:a"); }), std::nullopt);
  // Not even the namespace fallback is given here, although an existing row with an unusable
  // configuration would get it.
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceConfig("folder:a"); }), std::nullopt);
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceConfig(std::int64_t{1}); }), std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getMailConfig("folder:a"); }), std::nullopt);
}

// ---- Queue checks ----------------------------------------------------------------------------------

TEST(SourceActivationDeathTest, EachOperationAssertsItsQueueUnderItsOwnSignature) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Pairs an operation with a place it must not be called from. The lambdas capture nothing and so
  // convert to plain function pointers.
  struct Case {
    CallSite queue;
    void (*call)(SourceStore&);
    std::string message;
  };
  // The place depends on what an operation allows. Writers are called from the read queue.
  // isSourceActive is for the read and pipeline queues, so the write queue is its wrong place. The
  // bookmark, configuration and location readers accept all three queues, so just a foreign thread
  // can trip them. The messages carry the full signature, which tells overloads such as the two
  // forms of setSourceActive apart.
  const Case cases[] = {
      {CallSite::readQueue, [](SourceStore& s) { s.setSourceActive(identity(1, "n", "A", "folder"), true); },
       "DB write off-queue access in setSourceActive(identity:isActive:)"},
      {CallSite::readQueue,
       [](SourceStore& s) { s.reactivateSourceAtomically(identity(1, "n", "A", "folder")); },
       "DB write off-queue access in reactivateSourceAtomically(identity:)"},
      {CallSite::readQueue, [](SourceStore& s) { s.setSourceActive("n", true); },
       "DB write off-queue access in setSourceActive(namespace:isActive:)"},
      {CallSite::writeQueue, [](SourceStore& s) { s.isSourceActive("n"); },
       "DB read off-queue access in isSourceActive(namespace:)"},
      {CallSite::readQueue,
       [](SourceStore& s) { s.updateSourceBookmark(identity(1, "n", "A", "folder"), "d", {}); },
       "DB write off-queue access in updateSourceBookmark(identity:displayName:bookmark:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getSourceBookmark("n"); },
       "DB off-queue access in getSourceBookmark(namespace:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getSourceConfig("n"); },
       "DB off-queue access in getSourceConfig(namespace:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getSourceConfig(std::int64_t{1}); },
       "DB off-queue access in getSourceConfig(sourceId:)"},
      {CallSite::readQueue, [](SourceStore& s) { s.updateSourceConfig("n", json::object()); },
       "DB write off-queue access in updateSourceConfig(namespace:config:)"},
      {CallSite::readQueue, [](SourceStore& s) { s.updateSourceConfigThrowing(1, json::object(), "op"); },
       "DB write off-queue access in updateSourceConfigThrowing(sourceId:config:operation:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getFeedbinConfig("n"); },
       "DB off-queue access in getFeedbinConfig(namespace:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getFeedbinConfig(std::int64_t{1}); },
       "DB off-queue access in getFeedbinConfig(sourceId:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.getMailConfig("n"); },
       "DB off-queue access in getMailConfig(namespace:)"},
      {CallSite::foreignThread, [](SourceStore& s) { s.sourceLocation(1); },
       "DB off-queue access in sourceLocation(sourceId:)"},
  };
  for (const Case& c : cases) {
    // The database is created within the statement, so each case gets its own in the child process
    // and the parent never holds one that was aborted midway.
    EXPECT_DEATH(
        testing_support::callOnFreshDatabase(c.queue, [&](SourcesDatabase& d) { c.call(d.sources()); }),
        fatalMessage(c.message));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
