// Registering a source row with one INSERT: what is trimmed and what is stored as given, the owner
// reported for a namespace already taken, the failures and what they leave behind, the Feedbin
// registration and the move of a row to another Set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// Sets the four required texts and leaves config, bookmark, isActive and isInternal at the
// request's defaults. Expectations rest on those defaults: the row in the NUL test, registered
// straight from this helper, ends in NULL NULL 0 0.
SourceRegistrationRequest request(std::string type, std::string ns, std::string setId, std::string name) {
  SourceRegistrationRequest r;
  r.type = std::move(type);
  r.sourceNamespace = std::move(ns);
  r.setId = std::move(setId);
  r.displayName = std::move(name);
  return r;
}

// The ownership is a Set whatever the id, even an empty one. The duplicate test relies on that: it
// passes "" for the documentation row, whose set_id is NULL, and expects the store to report the
// same.
SourceIdentity inSet(std::int64_t id, std::string ns, std::string setId, std::string type, bool active,
                     bool internal) {
  return SourceIdentity(id, std::move(ns), SourceLifecycleOwnership::set(std::move(setId)), std::move(type),
                        active, internal);
}

// Sets A and B; B holds "folder:b" (row 4) and the documentation row (5) has no Set.
void seedRows(TestDatabase& db) {
  // The ids are written out so that the next row SQLite numbers itself is 6, which several tests
  // expect. A further seed row with a higher id would shift them.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, config, is_active, is_internal) "
        "VALUES (4, 'obsidian', 'folder:b', 'B', 'Vault', '{\"path\":\"/b\"}', 0, 0),"
        "(5, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', NULL, 1, 1);",
        "seed");
  });
}

std::string sourceRowCount(TestDatabase& db) { return queryText(db.file(), "SELECT count(*) FROM sources"); }

// The row as text, each column through quote() so NULL, blobs and spaces show.
std::string storedRow(TestDatabase& db, std::int64_t id) {
  // In SQLite, || with a NULL operand gives NULL, so one unquoted NULL column would turn the whole
  // text into NULL. With quote() it becomes the word NULL and the other columns stay readable.
  return queryText(db.file(),
                   "SELECT quote(type) || ' ' || quote(namespace) || ' ' || quote(set_id) || ' ' || "
                   "quote(display_name) || ' ' || quote(config) || ' ' || quote(bookmark) || ' ' || "
                   "quote(is_active) || ' ' || quote(is_internal) FROM sources WHERE id = " +
                       std::to_string(id));
}

// Copy of a DBWriteError's fields that can leave the write queue as a plain value. The default
// kind, transactionFailed, is one no test here expects, so a call that raised nothing also fails
// the caller's check of the kind.
struct StrictFailure {
  DBWriteErrorKind kind = DBWriteErrorKind::transactionFailed;
  std::string operation;
  std::optional<std::int32_t> code;
  std::string message;
};

// Runs the call on the write queue and catches inside the closure, so the error becomes a return
// value. An exception of another type is not converted and leaves the closure.
template <class F>
StrictFailure strictFailure(TestDatabase& db, F&& call) {
  return db.onWriteQueue([&] {
    try {
      call();
    } catch (const DBWriteError& error) {
      return StrictFailure{error.kind, error.operation, error.sqliteCode, error.message};
    }
    // ADD_FAILURE() records the failure and goes on. FAIL() contains a bare return, which does not
    // compile in a function that has to return a StrictFailure.
    ADD_FAILURE() << "no error";
    return StrictFailure{};
  });
}

struct StatementCounter {
  static int onStatement(unsigned, void* context, void*, void*) {
    ++*static_cast<int*>(context);
    return 0;
  }
};

TEST(SourceRegistration, StoresTheFourRequiredTextsTrimmedAndTheRestAsGiven) {
  TestDatabase db;
  seedRows(db);
  // The required texts and config both carry outer whitespace, so one row shows both rules: "
  // folder\n" is stored as folder while " {} " keeps its spaces.
  SourceRegistrationRequest r = request(" folder\n", " /x \n", "\tA ", "  Documents ");
  r.config = " {} ";
  // The zero byte in the middle shows that the blob is stored by its length: X'010002' comes back,
  // not a value cut at the zero.
  r.bookmark = std::vector<std::uint8_t>{1, 0, 2};
  r.isActive = true;
  // std::time gives whole seconds, the precision of last_active, so a registration within the same
  // second still satisfies last_active >= before. A clock with fractions could make that
  // comparison fail.
  const auto before = static_cast<double>(std::time(nullptr));

  const SourceRegistrationResult result = db.onWriteQueue([&] { return db->sources().registerSource(r); });

  ASSERT_TRUE(result.isCreated());
  const std::int64_t id = result.createdIdentity()->sourceId;
  EXPECT_EQ(id, 6);
  EXPECT_EQ(result, SourceRegistrationResult::created(inSet(6, "/x", "A", "folder", true, false)));
  EXPECT_EQ(storedRow(db, id), "'folder' '/x' 'A' 'Documents' ' {} ' X'010002' 1 0");
  // Whole seconds of the registration; added_at comes from the column default.
  const double lastActive = std::stod(queryText(db.file(), "SELECT last_active FROM sources WHERE id = 6"));
  EXPECT_EQ(lastActive, std::floor(lastActive));
  EXPECT_GE(lastActive, before);
  EXPECT_LE(lastActive, before + 5);
  EXPECT_EQ(queryText(db.file(), "SELECT added_at IS NOT NULL FROM sources WHERE id = 6"), "1");
}

TEST(SourceRegistration, UnknownSetAndTypeAreStoredAndBookmarksKeepTheirShape) {
  TestDatabase db;
  struct Case {
    const char* ns;
    std::optional<std::vector<std::uint8_t>> bookmark;
    const char* stored;
  };
  // Zero bytes are a zero-length blob, never NULL.
  const std::vector<Case> cases = {
      {"ns:empty", std::vector<std::uint8_t>{}, "X''"},
      {"ns:none", std::nullopt, "NULL"},
      {"ns:bytes", std::vector<std::uint8_t>{0xff}, "X'FF'"},
  };
  // The cases share one database, so their namespaces must differ or a later one would come back
  // as a duplicate. The Set id is never added to sets, and the row is created all the same.
  for (const Case& c : cases) {
    SourceRegistrationRequest r = request("podcast", c.ns, "no-such-set", "P");
    r.bookmark = c.bookmark;
    r.isInternal = true;
    const auto result = db.onWriteQueue([&] { return db->sources().registerSource(r); });
    ASSERT_TRUE(result.isCreated()) << c.ns;
    EXPECT_EQ(*result.createdIdentity(),
              inSet(result.createdIdentity()->sourceId, c.ns, "no-such-set", "podcast", false, true));
    // quote() tells X'' from NULL and typeof() confirms the storage class, so an empty vector
    // bound as NULL would fail on both.
    EXPECT_EQ(queryText(db.file(), std::string("SELECT quote(bookmark) || ' ' || typeof(bookmark) || ' ' || "
                                               "quote(set_id) || ' ' || quote(config) || ' ' || is_internal "
                                               "FROM sources WHERE namespace = '") +
                                       c.ns + "'"),
              std::string(c.stored) + (c.bookmark ? " blob" : " null") + " 'no-such-set' NULL 1")
        << c.ns;
  }
}

TEST(SourceRegistration, TextsEndAtTheirFirstNulSoTheIdentityIsTheStoredRow) {
  TestDatabase db;
  const SourceRegistrationResult result = db.onWriteQueue([&] {
    // The lengths 8 and 11 are needed because a string built from the literal alone would end at
    // the NUL. The text is cut first and trimmed afterwards: " ns:x \0junk" becomes " ns:x " and
    // then "ns:x". Trimming first would leave the space before the NUL in the stored namespace.
    return db->sources().registerSource(
        request(std::string("folder\0x", 8), std::string(" ns:x \0junk", 11), "A", "N"));
  });
  ASSERT_TRUE(result.isCreated());
  EXPECT_EQ(*result.createdIdentity(), inSet(1, "ns:x", "A", "folder", false, false));
  EXPECT_EQ(storedRow(db, 1), "'folder' 'ns:x' 'A' 'N' NULL NULL 0 0");
  EXPECT_EQ(db.onWriteQueue([&] { return db->sources().getSourceLifecycleIdentity(std::int64_t{1}); }),
            *result.createdIdentity());
}

TEST(SourceRegistration, BlankRequiredTextFailsBeforeAnyStatement) {
  TestDatabase db;
  seedRows(db);
  int statements = 0;
  // The trace is set after seeding, so the seed's statements are not counted, and on the write
  // connection, where the registration would run its INSERT.
  db.onWriteQueue([&] {
    sqlite3_trace_v2(db->internals().writeConnection("test"), SQLITE_TRACE_STMT,
                     &StatementCounter::onStatement, &statements);
  });
  const std::vector<SourceRegistrationRequest> requests = {
      request("", "ns", "A", "Name"),
      request("folder", " \n", "A", "Name"),
      request("folder", "ns", "", "Name"),
      request("folder", "ns", "A", "   "),
      request("\t", "\n", " ", ""),
      // Stored up to the first NUL, this type would be empty.
      request(std::string("\0folder", 7), "ns", "A", "Name"),
  };
  // One blank text is enough for the refusal, and the message does not say which it was. The code
  // stays empty because no SQLite call has failed.
  for (const SourceRegistrationRequest& r : requests) {
    const StrictFailure failure = strictFailure(db, [&] { db->sources().registerSource(r); });
    EXPECT_EQ(failure.kind, DBWriteErrorKind::invalidInput);
    EXPECT_EQ(failure.operation, "source.register");
    EXPECT_EQ(failure.code, std::nullopt);
    EXPECT_EQ(failure.message, "type, namespace, Set id, and display name are required");
  }
  EXPECT_EQ(statements, 0);
  // statements is declared after db and so is destroyed before it. Removing the trace here keeps a
  // statement run while the database closes from counting through a dead pointer.
  db.onWriteQueue([&] { sqlite3_trace_v2(db->internals().writeConnection("test"), 0, nullptr, nullptr); });
  EXPECT_EQ(sourceRowCount(db), "2");
}

TEST(SourceRegistration, TakenNamespaceReportsItsOwnerAndWritesNothing) {
  TestDatabase db;
  seedRows(db);
  const std::string rowBefore = storedRow(db, 4);
  // The owner pairs the identity of the row that holds the namespace with the name of its Set.
  // Nothing in it comes from the refused request: "Mine" and type folder go in, obsidian and
  // "Work" come back.
  struct Case {
    SourceRegistrationRequest request;
    SourceOwnership owner;
  };
  const std::vector<Case> cases = {
      // Another Set, another type, and the namespace written with spaces: the owner is B's row.
      {request("folder", " folder:b\n", "A", "Mine"),
       {inSet(4, "folder:b", "B", "obsidian", false, false), "Work"}},
      // The internal documentation row has no Set: the empty Set id and no Set name.
      {request("folder", "helpdocs://docs", "A", "Docs"),
       {inSet(5, "helpdocs://docs", "", "helpdocs", true, true), std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db.onWriteQueue([&] { return db->sources().registerSource(c.request); }),
              SourceRegistrationResult::duplicate(c.owner))
        << c.request.sourceNamespace;
  }
  // The count shows that no row was added; the text of row 4 shows that the request did not
  // overwrite it, as an upsert would.
  EXPECT_EQ(sourceRowCount(db), "2");
  EXPECT_EQ(storedRow(db, 4), rowBefore);
}

TEST(SourceRegistration, DuplicateInsideACallersTransactionLeavesTheTransactionUsable) {
  TestDatabase db;
  seedRows(db);
  db.onWriteQueue([&] {
    db->withTransaction(TransactionMode::immediate, "test.bootstrap", [&] {
      // A duplicate is an ordinary result, not an exception, so the closure goes on to the second
      // registration. That one can succeed as part of the caller's transaction only if the refused
      // insert has not ended it.
      EXPECT_TRUE(db->sources().registerSource(request("folder", "folder:b", "A", "Again")).isDuplicate());
      EXPECT_TRUE(db->sources().registerSource(request("folder", "folder:new", "A", "New")).isCreated());
    });
  });
  EXPECT_EQ(queryText(db.file(), "SELECT namespace FROM sources WHERE id = 6"), "folder:new");
}

TEST(SourceRegistration, NewRowEmptiesTheNamespaceCacheAndADuplicateLeavesIt) {
  TestDatabase db;
  seedRows(db);
  SourceStore& sources = db->sources();
  // The write queue remembers that id 6 has no row yet.
  EXPECT_EQ(db.onWriteQueue([&] { return sources.lookupSourceNamespace(6); }), std::nullopt);
  // The cache has two empty answers: "" means the id was looked up and has no row, std::nullopt
  // means nothing is cached for it.
  EXPECT_EQ(sources.cachedSourceNamespace(6), "");

  EXPECT_TRUE(db.onWriteQueue([&] {
                  return sources.registerSource(request("folder", "f:6", "A", "Six"));
                }).isCreated());
  // Were the cache not emptied, the remembered "" would hide the new row from later lookups of id
  // 6. The next lookup reads the table and caches "f:6".
  EXPECT_EQ(sources.cachedSourceNamespace(6), std::nullopt);
  EXPECT_EQ(db.onWriteQueue([&] { return sources.lookupSourceNamespace(6); }), "f:6");

  EXPECT_TRUE(db.onWriteQueue([&] {
                  return sources.registerSource(request("folder", "f:6", "B", "Six"));
                }).isDuplicate());
  EXPECT_EQ(sources.cachedSourceNamespace(6), "f:6");
}

TEST(SourceRegistration, StatementFailuresCarryTheConnectionsCodeAndLeaveNoRow) {
  TestDatabase db;
  seedRows(db);
  db.onWriteQueue([&] {
    // Each trigger fires for its own type, so both can stand at once. In the second,
    // -9223372036854775807 - 1 is the smallest 64-bit integer; its absolute value does not fit, so
    // abs() raises an error that is not a constraint.
    db->executeSQLThrowing(
        "CREATE TRIGGER refuse BEFORE INSERT ON sources WHEN NEW.type = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;"
        "CREATE TRIGGER overflow BEFORE INSERT ON sources WHEN NEW.type = 'overflow' "
        "BEGIN SELECT abs(-9223372036854775807 - 1); END;",
        "seed");
  });
  // A marker under an id without a row. It must outlast the failures below, since a registration
  // that adds no row leaves the cached answers valid.
  db->sources().cacheSourceNamespace(77, "kept");
  struct Case {
    const char* type;
    DBWriteErrorKind kind;
    std::int32_t code;
    const char* message;
  };
  // A constraint that is not the namespace's is a failure, reported with the extended code.
  for (const Case& c :
       {Case{"refused", DBWriteErrorKind::constraintFailed, SQLITE_CONSTRAINT_TRIGGER, "refused by trigger"},
        Case{"overflow", DBWriteErrorKind::stepFailed, SQLITE_ERROR, "integer overflow"}}) {
    const StrictFailure failure =
        strictFailure(db, [&] { db->sources().registerSource(request(c.type, "ns:new", "A", "N")); });
    EXPECT_EQ(failure.kind, c.kind) << c.type;
    EXPECT_EQ(failure.operation, "source.register.step") << c.type;
    EXPECT_EQ(failure.code, c.code) << c.type;
    EXPECT_EQ(failure.message, c.message) << c.type;
  }
  EXPECT_EQ(sourceRowCount(db), "2");
  EXPECT_EQ(db->sources().cachedSourceNamespace(77), "kept");
}

TEST(SourceRegistration, BindFailureNamesTheParameter) {
  TestDatabase db;
  // Lowers the longest string or blob this connection accepts to 1000 bytes, so binding 2000 bytes
  // fails with SQLITE_TOOBIG. The limit belongs to the connection and ends with this test's
  // database.
  db.onWriteQueue([&] { sqlite3_limit(db->internals().writeConnection("test"), SQLITE_LIMIT_LENGTH, 1000); });
  SourceRegistrationRequest longName = request("folder", "ns:1", "A", std::string(2000, 'n'));
  SourceRegistrationRequest longBookmark = request("folder", "ns:2", "A", "B");
  longBookmark.bookmark = std::vector<std::uint8_t>(2000, 7);
  struct Case {
    // Held by reference, so both requests are named locals that outlive the loop. The parameter
    // numbers in the messages count from 1: the display name is the fourth, the bookmark the
    // sixth.
    const SourceRegistrationRequest& request;
    const char* message;
  };
  for (const Case& c : {Case{longName, "failed to bind SQL parameter 4"},
                        Case{longBookmark, "failed to bind SQL parameter 6"}}) {
    const StrictFailure failure = strictFailure(db, [&] { db->sources().registerSource(c.request); });
    EXPECT_EQ(failure.kind, DBWriteErrorKind::bindFailed);
    EXPECT_EQ(failure.operation, "source.register.bind");
    EXPECT_EQ(failure.code, SQLITE_TOOBIG);
    EXPECT_EQ(failure.message, c.message);
  }
  EXPECT_EQ(sourceRowCount(db), "0");
}

TEST(SourceRegistration, FailedPrepareIsReportedUnderItsStep) {
  TestDatabase db;
  // With the table gone the INSERT cannot be compiled, so the failure comes before anything is
  // bound or stepped.
  db.onWriteQueue([&] { db->executeSQL("DROP TABLE sources;"); });
  const StrictFailure failure =
      strictFailure(db, [&] { db->sources().registerSource(request("folder", "ns", "A", "N")); });
  EXPECT_EQ(failure.kind, DBWriteErrorKind::prepareFailed);
  EXPECT_EQ(failure.operation, "source.register.prepare");
  EXPECT_EQ(failure.code, SQLITE_ERROR);
  EXPECT_EQ(failure.message, "no such table: sources");
}

// ---- Feedbin ---------------------------------------------------------------------------------------

TEST(SourceRegistration, FeedbinSourceIsAnActiveFeedbinRowWithItsConfigurationObject) {
  TestDatabase db;
  seedRows(db);
  struct Case {
    const char* ns;
    std::optional<std::chrono::system_clock::time_point> lastSyncAt;
    std::vector<std::string> keys;
  };
  // lastSyncAt appears as a key only when the configuration has a time. The keys are listed
  // alphabetically because nlohmann::json keeps object members sorted by name, and the loop below
  // collects them in that order.
  const std::vector<Case> cases = {
      {"feedbin:a@b.c", std::nullopt, {"email", "keychainAccount", "refreshInterval"}},
      {"feedbin:d@e.f",
       std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896123)),
       {"email", "keychainAccount", "lastSyncAt", "refreshInterval"}},
  };
  for (const Case& c : cases) {
    const FeedbinSourceConfig config{"A@b.c", std::string("feedbin:") + c.ns, FeedbinRefreshInterval::daily,
                                     c.lastSyncAt};
    const SourceRegistrationResult result =
        db.onWriteQueue([&] { return db->sources().registerFeedbinSource(" Feedbin ", c.ns, "A", config); });
    ASSERT_TRUE(result.isCreated()) << c.ns;
    const std::int64_t id = result.createdIdentity()->sourceId;
    EXPECT_EQ(*result.createdIdentity(), inSet(id, c.ns, "A", "feedbin", true, false));
    EXPECT_EQ(queryText(db.file(),
                        "SELECT type || ' ' || display_name || ' ' || is_active || ' ' || is_internal "
                        "|| ' ' || quote(bookmark) FROM sources WHERE id = " +
                            std::to_string(id)),
              "feedbin Feedbin 1 0 NULL");

    const nlohmann::json stored = nlohmann::json::parse(
        queryText(db.file(), "SELECT config FROM sources WHERE id = " + std::to_string(id)));
    ASSERT_TRUE(stored.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(FeedbinSourceConfig::from(stored), config);
  }

  // A namespace already held is a duplicate result, not an error.
  const FeedbinSourceConfig config{"x@y.z", "feedbin:feedbin:x", FeedbinRefreshInterval::hourly,
                                   std::nullopt};
  EXPECT_TRUE(db.onWriteQueue([&] {
                  return db->sources().registerFeedbinSource("F", "folder:b", "A", config);
                }).isDuplicate());
}

TEST(SourceRegistration, FeedbinConfigurationThatCannotBeEncodedWritesNothing) {
  TestDatabase db;
  // The bytes ff fe are not valid UTF-8, which nlohmann::json refuses to serialize. The failure
  // comes before SQLite is involved, hence no SQLite code and an operation that ends in config.
  const FeedbinSourceConfig config{"\xff\xfe", "feedbin:x", FeedbinRefreshInterval::hourly, std::nullopt};
  const StrictFailure failure =
      strictFailure(db, [&] { db->sources().registerFeedbinSource("F", "feedbin:x", "A", config); });
  EXPECT_EQ(failure.kind, DBWriteErrorKind::invalidInput);
  EXPECT_EQ(failure.operation, "source.register.feedbin.config");
  EXPECT_EQ(failure.code, std::nullopt);
  EXPECT_EQ(failure.message, "Feedbin configuration could not be encoded");
  EXPECT_EQ(sourceRowCount(db), "0");
}

TEST(SourceRegistration, EncodeConfigWritesCompactObjectsOnly) {
  EXPECT_EQ(SourceStore::encodeConfig({{"path", "/a b"}, {"n", 1}}), R"({"n":1,"path":"/a b"})");
  EXPECT_EQ(SourceStore::encodeConfig(nlohmann::json::object()), "{}");
  // Refused are values that are not objects, a truncated UTF-8 sequence, binary data, and numbers
  // without a JSON form. dump() alone would write NaN and infinity as null, so the encoder has to
  // look for them, in nested objects too: the infinity sits inside inner.
  for (const nlohmann::json& value :
       {nlohmann::json::array({1}), nlohmann::json("text"), nlohmann::json(nullptr),
        nlohmann::json{{"bad", "\xc3"}}, nlohmann::json{{"n", std::nan("")}},
        nlohmann::json{{"inner", {{"n", INFINITY}}}}, nlohmann::json{{"b", nlohmann::json::binary({1})}}}) {
    // The type name is printed because streaming the value would serialize it, and that throws for
    // the invalid UTF-8 case.
    EXPECT_EQ(SourceStore::encodeConfig(value), std::nullopt) << value.type_name();
  }
}

// ---- Moving a row to another Set -----------------------------------------------------------------------

TEST(SourceRegistration, SetSourceDataSetIdMovesTheRowUntrimmedAndIgnoresWhatItCannotDo) {
  TestDatabase db;
  seedRows(db);
  SourceStore& sources = db->sources();
  // Unlike registerSource, the move stores the Set id exactly as passed, so ' A ' and 'A' are
  // different Sets to a later query.
  db.onWriteQueue([&] { sources.setSourceDataSetId("folder:b", " A "); });
  EXPECT_EQ(queryText(db.file(), "SELECT quote(set_id) FROM sources WHERE id = 4"), "' A '");
  db.onWriteQueue([&] { sources.setSourceDataSetId("missing", "A"); });
  EXPECT_EQ(queryText(db.file(), "SELECT count(*) FROM sources WHERE set_id = 'A'"), "0");

  // Without the table the update cannot run. The method reports nothing to its caller, so the
  // check is that the call below returns without an exception.
  db.onWriteQueue([&] { db->executeSQL("DROP TABLE sources;"); });
  db.onWriteQueue([&] { sources.setSourceDataSetId("folder:b", "B"); });
}

// ---- Queue assertions --------------------------------------------------------------------------------

using Where = testing_support::CallSite;

// call is a plain function pointer, so the lambdas in the table cannot capture anything. name
// becomes the suffix of the test's name and must be unique, made of letters, digits and
// underscores.
struct GuardCase {
  const char* name;
  void (*call)(SourceStore&);
  Where where;
  const char* message;
};

class SourceRegistrationGuardDeathTest : public testing::TestWithParam<GuardCase> {};

TEST_P(SourceRegistrationGuardDeathTest, StopsWithTheOperationsOwnName) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // bare fork, which matters because the code under test works with queues and a main thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const GuardCase& c = GetParam();
  EXPECT_DEATH(
      testing_support::callOnFreshDatabase(c.where, [&](SourcesDatabase& d) { c.call(d.sources()); }),
      fatalMessage(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    SourceRegistration, SourceRegistrationGuardDeathTest,
    testing::Values(
        GuardCase{"registerOnMainThread",
                  [](SourceStore& s) { s.registerSource(request("folder", "ns", "A", "N")); },
                  Where::mainThread, "DB write access on main thread in registerSource(_:)"},
        GuardCase{"registerOnReadQueue",
                  [](SourceStore& s) { s.registerSource(request("folder", "ns", "A", "N")); },
                  Where::readQueue, "DB write off-queue access in registerSource(_:)"},
        GuardCase{"feedbinOnReadQueue",
                  [](SourceStore& s) {
                    // The expected message names registerFeedbinSource although the method
                    // registers a source too, so the queue check has to happen under its own name
                    // before any shared step.
                    s.registerFeedbinSource("F", "feedbin:x", "A",
                                            {"x", "feedbin:x", FeedbinRefreshInterval::hourly, std::nullopt});
                  },
                  Where::readQueue,
                  "DB write off-queue access in registerFeedbinSource(displayName:namespace:setId:config:)"},
        GuardCase{"moveOnMainThread", [](SourceStore& s) { s.setSourceDataSetId("ns", "A"); },
                  Where::mainThread,
                  "DB write access on main thread in setSourceDataSetId(namespace:setId:)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
