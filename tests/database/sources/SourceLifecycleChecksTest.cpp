// A source's lifecycle identity read from its row, the active identities of a Set, the strict
// namespace look-ups, and how the lenient reads and the run-token fence judge the same row apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::fatalMessage;
using testing_support::queryText;
using testing_support::TestDatabase;

// The Set id goes in exactly as given, so a caller can build both the trimmed owner "A" and the
// raw owner " A " and compare a read against the one it should return.
SourceIdentity inSet(std::int64_t id, std::string ns, std::string setId, std::string type, bool active,
                     bool internal) {
  return SourceIdentity(id, std::move(ns), SourceLifecycleOwnership::set(std::move(setId)), std::move(type),
                        active, internal);
}

// Internal is fixed to true here because a source without a Set has an owner only when it is
// flagged internal; row 6 has neither and decodes to nothing.
SourceIdentity global(std::int64_t id, std::string ns, std::string type, bool active) {
  return SourceIdentity(id, std::move(ns), SourceLifecycleOwnership::globalInternal(), std::move(type),
                        active, true);
}

// Sets A ("Main") and B ("Work"); every row shape the lifecycle decoding tells apart.
void seedRows(TestDatabase& db) {
  // The rows differ from row 1 in one or two points each, so a failing id tells which rule broke.
  // Rows 5 and 7 have a spaced and a blank Set id, while 8, 9 and 10 store a blob or text where
  // another storage class is expected. SQLite keeps 'yes' as text since it cannot be converted to
  // a number. Tests rely on these ids and namespaces, so add rows rather than renumber them.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sets (id, name, created_at) VALUES ('A', 'Main', 10), ('B', 'Work', 20);"
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(1, 'folder', 'folder:a', 'A', 'a', 1, 0),"
        "(2, 'helpdocs', 'helpdocs://docs', NULL, 'Documentation', 1, 1),"
        "(3, 'obsidian', 'vault:a', 'A', 'v', 0, 0),"
        "(4, 'folder', 'folder:b', 'B', 'b', 1, 0),"
        "(5, 'folder', 'spaced', ' A ', 's', 1, 0),"
        "(6, 'folder', 'orphan', NULL, 'o', 1, 0),"
        "(7, 'folder', 'blank-set', '  ', 'x', 1, 0),"
        "(8, 'folder', 'blob-set', X'41', 'n', 1, 0),"
        "(9, 'folder', 'text-flag', 'A', 't', 'yes', 0),"
        "(10, X'01', 'blob-type', 'A', 'y', 1, 0),"
        "(11, 'mail', 'mail:a', 'A', 'm', 1, 0),"
        "(12, 'helpdocs', 'helpdocs://old', NULL, 'Old docs', 0, 1),"
        "(13, 'chrome', 'browser-clips:A', 'A', 'Browser Clips', 1, 1);",
        "seed");
  });
}

// Keeps the order of the input, so comparing the result with a literal list checks the sort order
// as well as the membership.
std::vector<std::int64_t> ids(const std::vector<SourceIdentity>& identities) {
  std::vector<std::int64_t> result;
  for (const SourceIdentity& identity : identities) result.push_back(identity.sourceId);
  return result;
}

// Counts the statements a connection starts.
struct StatementCounter {
  // The context must be the int whose address was given to sqlite3_trace_v2, and it has to outlive
  // the trace. In the tests the counter is declared after the database and is destroyed first,
  // which is why they detach the trace before they end.
  static int onStatement(unsigned, void* context, void*, void*) {
    ++*static_cast<int*>(context);
    return 0;
  }
};

// A plain copy of the fields of a DBWriteError that can be returned from the write queue and
// compared on the test's thread. The default kind is one that no test here expects, so a call that
// wrongly succeeds also fails the comparison of kinds.
struct StrictFailure {
  DBWriteErrorKind kind = DBWriteErrorKind::transactionFailed;
  std::string operation;
  std::optional<std::int32_t> code;
  std::string message;
};

// Runs the call on the write queue, where the strict look-ups must run, and turns the error it
// throws into a value. Only DBWriteError is caught; another exception type leaves the lambda and
// is not reported as a StrictFailure.
template <class F>
StrictFailure strictFailure(TestDatabase& db, F&& call) {
  return db.onWriteQueue([&] {
    try {
      call();
    } catch (const DBWriteError& error) {
      return StrictFailure{error.kind, error.operation, error.sqliteCode, error.message};
    }
    // ADD_FAILURE records the failure but does not return, so a default result still has to
    // follow.
    ADD_FAILURE() << "no error";
    return StrictFailure{};
  });
}

// ---- Lenient identity reads --------------------------------------------------------------------

TEST(SourceLifecycleChecks, LifecycleIdentityIsReadLenientlyFromTheRowOnEveryQueue) {
  TestDatabase db;
  seedRows(db);
  // The id and the namespace must name the same row, because one expected identity is compared
  // with reads by either key. The pair 99 and "missing" matches no row.
  struct Case {
    std::int64_t id;
    const char* sourceNamespace;
    std::optional<SourceIdentity> identity;
  };
  // Row 13 is internal and also has a Set, and it decodes as owned by that Set: the internal flag
  // supplies an owner only when the Set id is absent. Row 7 shows that a Set id of nothing but
  // spaces trims to empty and counts as absent.
  const std::vector<Case> cases = {
      {1, "folder:a", inSet(1, "folder:a", "A", "folder", true, false)},
      {2, "helpdocs://docs", global(2, "helpdocs://docs", "helpdocs", true)},
      {3, "vault:a", inSet(3, "vault:a", "A", "obsidian", false, false)},
      // The lenient reads trim the stored Set id.
      {5, "spaced", inSet(5, "spaced", "A", "folder", true, false)},
      // No Set and not internal: no owner at all.
      {6, "orphan", std::nullopt},
      {7, "blank-set", std::nullopt},
      {8, "blob-set", std::nullopt},
      {9, "text-flag", std::nullopt},
      {10, "blob-type", std::nullopt},
      {13, "browser-clips:A", inSet(13, "browser-clips:A", "A", "chrome", true, true)},
      {99, "missing", std::nullopt},
  };
  SourceStore& sources = db->sources();
  // The overload by id is tried on the write and pipeline queues and the overload by namespace on
  // the read queue, and the answer must be the same on all three.
  for (const Case& c : cases) {
    EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceLifecycleIdentity(c.id); }), c.identity) << c.id;
    EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceLifecycleIdentity(c.sourceNamespace); }),
              c.identity)
        << c.sourceNamespace;
    EXPECT_EQ(db.onPipelineQueue([&] { return sources.getSourceLifecycleIdentity(c.id); }), c.identity)
        << c.id;
  }
  // The namespace is looked up as given, not trimmed.
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceLifecycleIdentity(" folder:a"); }), std::nullopt);
}

// The lenient read and the fence differ on purpose about row 5. The read turns " A " into "A" and
// the registry issues tokens for "A", but the fence compares the Set id as stored, so the mutation
// comes back stale and its body does not run.
TEST(SourceLifecycleChecks, SpacedSetIdDecodesToTheTrimmedSetButATokenOfThatSetFailsTheFence) {
  platform::ManualExecutor executor;
  // The clock refers to the executor, and the database and the registry refer to the clock, so
  // this order of declaration keeps each one alive until its users are gone.
  platform::ManualClock clock(executor);
  SourcesDatabase::Options options;
  options.clock = &clock;
  TestDatabase db(std::move(options));
  seedRows(db);
  SourceLifecycleRegistry registry(clock);

  const std::optional<SourceIdentity> identity =
      db.onWriteQueue([&] { return db->sources().getSourceLifecycleIdentity(std::int64_t{5}); });
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->owningSetId(), "A");
  const auto tokens = registry.registerIdentity(*identity);
  ASSERT_TRUE(tokens);

  // Set only inside the mutation body, which separates a refusal before the body from a stale
  // result reported after it had already run.
  bool ran = false;
  const SourceMutationResult<void> result = db.onWriteQueue([&] {
    return db->performSourceMutation(tokens->ingestion, registry, std::nullopt, true, "ingestion.upsert",
                                     [&] { ran = true; });
  });
  EXPECT_TRUE(result.isStale());
  EXPECT_FALSE(ran);
  // Asking the fence directly shows that the row comparison alone refuses the token. Row 5 is
  // active, so requireActive is not the cause; the spaces around the stored Set id are.
  EXPECT_FALSE(db.onWriteQueue(
      [&] { return db->sources().sourceRowMatchesLifecycleToken(tokens->ingestion, true, "t.op"); }));
}

TEST(SourceLifecycleChecks, SourceIdBelowOneIsAbsentWithoutAQuery) {
  TestDatabase db;
  seedRows(db);
  int statements = 0;
  // The trace is attached after seeding, so the INSERT statements are not counted. It watches the
  // write connection, and therefore the reads below have to run on the write queue to be seen.
  db.onWriteQueue([&] {
    sqlite3_trace_v2(db->internals().writeConnection("test"), SQLITE_TRACE_STMT,
                     &StatementCounter::onStatement, &statements);
  });
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(db.onWriteQueue([&] { return db->sources().getSourceLifecycleIdentity(id); }), std::nullopt);
  }
  EXPECT_EQ(statements, 0);
  // A control for the zero above: a valid id must raise the count to exactly one, which proves
  // that the trace was working.
  EXPECT_TRUE(db.onWriteQueue([&] { return db->sources().getSourceLifecycleIdentity(std::int64_t{1}); }));
  EXPECT_EQ(statements, 1);
  // Detaches the callback while the counter still exists, so statements run as the database closes
  // cannot write to it.
  db.onWriteQueue([&] { sqlite3_trace_v2(db->internals().writeConnection("test"), 0, nullptr, nullptr); });
}

TEST(SourceLifecycleChecks, IsSourceInternalIsTrueOnlyForAnExistingRowFlaggedOne) {
  TestDatabase db;
  seedRows(db);
  // Gives row 11 a flag that is neither 0 nor 1. The loop expects false for it, so the flag is
  // tested for being equal to 1 and not merely for being non-zero.
  db.onWriteQueue(
      [&] { db->executeSQLThrowing("UPDATE sources SET is_internal = 2 WHERE id = 11", "t.flag"); });
  struct Case {
    std::int64_t id;
    bool internal;
  };
  // Row 12 is inactive and still counts as internal, so the active flag plays no part. An id with
  // no row (99) and an id below one (0) answer false rather than raising an error.
  for (const Case& c : {Case{2, true}, Case{13, true}, Case{12, true}, Case{1, false}, Case{11, false},
                        Case{99, false}, Case{0, false}}) {
    EXPECT_EQ(db.onReadQueue([&] { return db->sources().isSourceInternal(c.id); }), c.internal) << c.id;
    EXPECT_EQ(db.onWriteQueue([&] { return db->sources().isSourceInternal(c.id); }), c.internal) << c.id;
  }
}

TEST(SourceLifecycleChecks, LenientReadsOfARefusedDatabaseFindNothing) {
  TestDatabase db;
  seedRows(db);
  db.close();
  // The stored schema version is changed while the database is closed, so the reopen below meets
  // it at startup and refuses the file.
  queryText(db.file(), "PRAGMA user_version = 6");
  db.reopen();
  // Stops the test if the database was accepted. The seeded rows are still in the file, so the
  // empty answers below have meaning only when the refusal is in force.
  ASSERT_TRUE(db->startupRefusalState());
  SourceStore& sources = db->sources();
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceLifecycleIdentity(std::int64_t{1}); }),
            std::nullopt);
  EXPECT_EQ(db.onReadQueue([&] { return sources.getSourceLifecycleIdentity("folder:a"); }), std::nullopt);
  // Row 2 is flagged internal, so false here comes from the refusal and not from the row.
  EXPECT_FALSE(db.onReadQueue([&] { return sources.isSourceInternal(2); }));
  EXPECT_TRUE(db.onReadQueue([&] { return sources.listActiveLifecycleIdentities("A"); }).empty());
}

// ---- Active identities of a Set ------------------------------------------------------------------

TEST(SourceLifecycleChecks, ActiveIdentitiesOfASetIncludeActiveGlobalInternalSourcesInIdOrder) {
  TestDatabase db;
  seedRows(db);
  SourceStore& sources = db->sources();
  auto list = [&](std::string_view setId) {
    return db.onReadQueue([&] { return sources.listActiveLifecycleIdentities(setId); });
  };
  // Inactive rows (3, 12), rows of B (4), the spaced Set id (5, not equal to "A") and undecodable
  // rows (9: text flag; 10: blob type) are left out.
  const std::vector<SourceIdentity> setA = list("A");
  // The global row 2 belongs to no Set, yet it is listed among the rows of A, in its place by id.
  EXPECT_EQ(ids(setA), (std::vector<std::int64_t>{1, 2, 11, 13}));
  EXPECT_EQ(setA[1], global(2, "helpdocs://docs", "helpdocs", true));
  // The argument is trimmed before the query but the stored Set id is not: " A\n" finds the rows
  // of "A", while row 5 with its stored " A " stays out.
  EXPECT_EQ(list(" A\n"), setA);
  EXPECT_EQ(ids(list("B")), (std::vector<std::int64_t>{2, 4}));
  // An unknown Set is not an error. It has no rows of its own, so only the active global source
  // remains.
  EXPECT_EQ(ids(list("missing")), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(db.onPipelineQueue([&] { return sources.listActiveLifecycleIdentities("A"); })), ids(setA));
}

TEST(SourceLifecycleChecks, BlankSetIdListsNothingWithoutAQuery) {
  TestDatabase db;
  seedRows(db);
  int statements = 0;
  db.onReadQueue([&] {
    // The lease ends with this lambda, but the trace stays on the connection it lent. The count of
    // one further down also confirms that the later read went through the traced connection.
    ReadLease lease = db->internals().readLease();
    sqlite3_trace_v2(lease.get(), SQLITE_TRACE_STMT, &StatementCounter::onStatement, &statements);
  });
  // Each of these trims to an empty Set id, which returns before the query. Otherwise the global
  // source 2 would be listed, as it is for a Set that does not exist.
  for (const char* blank : {"", " ", " \n\t"}) {
    EXPECT_TRUE(db.onReadQueue([&] { return db->sources().listActiveLifecycleIdentities(blank); }).empty());
  }
  EXPECT_EQ(statements, 0);
  EXPECT_FALSE(db.onReadQueue([&] { return db->sources().listActiveLifecycleIdentities("A"); }).empty());
  EXPECT_EQ(statements, 1);
  // Takes a lease again to detach the callback from the read connection before the counter goes
  // out of scope.
  db.onReadQueue([&] {
    ReadLease lease = db->internals().readLease();
    sqlite3_trace_v2(lease.get(), 0, nullptr, nullptr);
  });
}

// ---- Strict look-ups -------------------------------------------------------------------------------

TEST(SourceLifecycleChecks, StrictIdentityLookupReadsTheRawSetIdAndRefusesWhatItCannotTrust) {
  TestDatabase db;
  seedRows(db);
  SourceStore& sources = db->sources();
  // The strict look-up throws where the lenient one returns nothing, except for a namespace with
  // no row, which is an empty result in both.
  auto lookup = [&](std::string_view ns) {
    return db.onWriteQueue([&] { return sources.sourceIdentityForNamespaceOnWriteQueueThrowing(ns, "op"); });
  };
  EXPECT_EQ(lookup("folder:a"), inSet(1, "folder:a", "A", "folder", true, false));
  // Not trimmed, unlike the lenient reads.
  EXPECT_EQ(lookup("spaced"), inSet(5, "spaced", " A ", "folder", true, false));
  EXPECT_EQ(lookup("vault:a"), inSet(3, "vault:a", "A", "obsidian", false, false));
  EXPECT_EQ(lookup("missing"), std::nullopt);

  // The namespace is a std::string because the last case contains a NUL, which a plain C string
  // could not carry through to the call.
  struct Case {
    std::string sourceNamespace;
    DBWriteErrorKind kind;
    const char* operation;
    const char* message;
  };
  // The operation passed in is "op", and the suffix tells which step refused: none for the blank
  // check, ".decode" for a row that lacks a field, ".identity" for a row whose namespace differs
  // from the one asked for. The explicit length 10 covers the eight characters of "folder:a", the
  // NUL and the x.
  const std::vector<Case> cases = {
      {"   ", DBWriteErrorKind::invalidInput, "op", "Source namespace must not be empty"},
      {" \n", DBWriteErrorKind::invalidInput, "op", "Source namespace must not be empty"},
      // The global documentation row has no Set id.
      {"helpdocs://docs", DBWriteErrorKind::invalidInput, "op.decode", "Source identity row is incomplete"},
      {"orphan", DBWriteErrorKind::invalidInput, "op.decode", "Source identity row is incomplete"},
      // Bound up to its NUL, the text finds the row of "folder:a", which is not the one asked for.
      {std::string("folder:a\0x", 10), DBWriteErrorKind::constraintFailed, "op.identity",
       "Source namespace changed during exact lookup"},
  };
  for (const Case& c : cases) {
    const StrictFailure failure = strictFailure(
        db, [&] { sources.sourceIdentityForNamespaceOnWriteQueueThrowing(c.sourceNamespace, "op"); });
    EXPECT_EQ(failure.kind, c.kind) << c.sourceNamespace;
    EXPECT_EQ(failure.operation, c.operation) << c.sourceNamespace;
    // These refusals are decided from the input or the row and not by a failing SQLite call, so no
    // SQLite code goes with them.
    EXPECT_EQ(failure.code, std::nullopt) << c.sourceNamespace;
    EXPECT_EQ(failure.message, c.message) << c.sourceNamespace;
  }
}

TEST(SourceLifecycleChecks, OwnershipOfATakenNamespaceNamesTheOwningSet) {
  TestDatabase db;
  seedRows(db);
  // Adds a source whose Set id has no row in sets, so that a missing Set name can be told apart
  // from a missing Set id.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(20, 'feedbin', 'feedbin:x', 'gone', 'F', 1, 0)",
        "seed");
  });
  SourceStore& sources = db->sources();
  auto owner = [&](std::string_view ns) {
    return db.onWriteQueue([&] { return sources.sourceOwnershipForNamespaceOnWriteQueue(ns); });
  };
  // The result pairs the identity with the name of the Set, taken from the sets row. The inactive
  // row 3 is reported as well, since an inactive source still occupies its namespace.
  EXPECT_EQ(owner("folder:b"), (SourceOwnership{inSet(4, "folder:b", "B", "folder", true, false), "Work"}));
  EXPECT_EQ(owner("vault:a"), (SourceOwnership{inSet(3, "vault:a", "A", "obsidian", false, false), "Main"}));
  // A row without a Set is owned by the empty Set id and has no Set name.
  EXPECT_EQ(owner("helpdocs://docs"),
            (SourceOwnership{inSet(2, "helpdocs://docs", "", "helpdocs", true, true), std::nullopt}));
  // A Set id that names no Set row.
  EXPECT_EQ(owner("feedbin:x"),
            (SourceOwnership{inSet(20, "feedbin:x", "gone", "feedbin", true, false), std::nullopt}));
  EXPECT_EQ(owner("missing"), std::nullopt);
}

TEST(SourceLifecycleChecks, StrictLookupsReportAFailedPrepareUnderTheirOperation) {
  TestDatabase db;
  // Without the table each statement fails while it is being prepared, before a value is compared,
  // so the contents of the token below do not affect the result.
  db.onWriteQueue([&] { db->executeSQL("DROP TABLE sources;"); });
  SourceStore& sources = db->sources();
  const SourceRunToken token{1, "folder:a", "folder", false, SourceLifecycleOwnership::set("A")};
  // The failures are collected while the list is being built, so all three calls have finished
  // before the first expectation runs. The namespace "n" is not blank, because a blank one would
  // end in invalidInput instead.
  struct Case {
    StrictFailure failure;
    const char* operation;
  };
  for (const Case& c : {
           Case{strictFailure(db, [&] { sources.sourceIdentityForNamespaceOnWriteQueueThrowing("n", "op"); }),
                "op.prepare"},
           Case{strictFailure(db, [&] { sources.sourceOwnershipForNamespaceOnWriteQueue("n"); }),
                "source.registrationOwnership.prepare"},
           Case{strictFailure(db,
                              [&] { sources.sourceRowMatchesLifecycleToken(token, true, "watcher.rename"); }),
                "watcher.rename.sourceFence.prepare"},
       }) {
    EXPECT_EQ(c.failure.kind, DBWriteErrorKind::prepareFailed) << c.operation;
    EXPECT_EQ(c.failure.operation, c.operation);
    EXPECT_EQ(c.failure.code, SQLITE_ERROR) << c.operation;
    EXPECT_EQ(c.failure.message, "no such table: sources") << c.operation;
  }
  // The lenient reads answer nothing instead.
  EXPECT_EQ(db.onWriteQueue([&] { return sources.getSourceLifecycleIdentity(std::int64_t{1}); }),
            std::nullopt);
  EXPECT_FALSE(db.onReadQueue([&] { return sources.isSourceInternal(1); }));
  EXPECT_TRUE(db.onReadQueue([&] { return sources.listActiveLifecycleIdentities("A"); }).empty());
}

// ---- Queue assertions ------------------------------------------------------------------------------

using Where = testing_support::CallSite;

// The call is a plain function pointer, so the lambdas in the list cannot capture anything. The
// name becomes the suffix of the test name and must be unique and made of characters that
// googletest accepts.
struct GuardCase {
  const char* name;
  void (*call)(SourceStore&);
  Where where;
  const char* message;
};

// The name ends in DeathTest because googletest runs suites with that ending before the others,
// while fewer threads exist.
class SourceLifecycleChecksGuardDeathTest : public testing::TestWithParam<GuardCase> {};

TEST_P(SourceLifecycleChecksGuardDeathTest, StopsWithTheOperationsOwnName) {
  // The threadsafe style starts the test binary again for the child process instead of only
  // forking, which matters because the database works with queues on other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const GuardCase& c = GetParam();
  // The database is created inside the death statement, so it exists only in the child that is
  // expected to stop. The message has to match the operation's own name, which also tells the two
  // overloads of getSourceLifecycleIdentity apart.
  EXPECT_DEATH(
      testing_support::callOnFreshDatabase(c.where, [&](SourcesDatabase& d) { c.call(d.sources()); }),
      fatalMessage(c.message));
}

// Each entry calls one method from a place it does not accept. The wording of the message depends
// on the kind of access: reads that also accept the write queue say "DB", the list says "DB read"
// and refuses even the write queue, and the strict look-ups say "DB write". A default token is
// enough for the fence, since the process stops at the queue check.
INSTANTIATE_TEST_SUITE_P(
    SourceLifecycleChecks, SourceLifecycleChecksGuardDeathTest,
    testing::Values(
        GuardCase{"identityByNamespaceOnMainThread",
                  [](SourceStore& s) { s.getSourceLifecycleIdentity("n"); }, Where::mainThread,
                  "DB access on main thread in getSourceLifecycleIdentity(namespace:)"},
        GuardCase{"identityByIdOffQueue",
                  [](SourceStore& s) { s.getSourceLifecycleIdentity(std::int64_t{1}); }, Where::foreignThread,
                  "DB off-queue access in getSourceLifecycleIdentity(sourceId:)"},
        GuardCase{"listOnWriteQueue", [](SourceStore& s) { s.listActiveLifecycleIdentities("A"); },
                  Where::writeQueue, "DB read off-queue access in listActiveLifecycleIdentities(setId:)"},
        GuardCase{"internalOffQueue", [](SourceStore& s) { s.isSourceInternal(1); }, Where::foreignThread,
                  "DB off-queue access in isSourceInternal(sourceId:)"},
        GuardCase{
            "exactIdentityOnReadQueue",
            [](SourceStore& s) { s.sourceIdentityForNamespaceOnWriteQueueThrowing("n", "op"); },
            Where::readQueue,
            "DB write off-queue access in sourceIdentityForNamespaceOnWriteQueueThrowing(_:operation:)"},
        GuardCase{"ownershipOnMainThread",
                  [](SourceStore& s) { s.sourceOwnershipForNamespaceOnWriteQueue("n"); }, Where::mainThread,
                  "DB write access on main thread in sourceOwnershipForNamespaceOnWriteQueue(_:)"},
        GuardCase{"fenceOnReadQueue",
                  [](SourceStore& s) { s.sourceRowMatchesLifecycleToken(SourceRunToken{}, true, "op"); },
                  Where::readQueue,
                  "DB write off-queue access in sourceRowMatchesLifecycleToken(_:requireActive:operation:)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
