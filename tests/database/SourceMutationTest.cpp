// Token-guarded writes: a body runs only while the run token is current, the token's source row
// still matches it and the named item still belongs to that source; the registry's lock is held
// across the checks and the body, and a refused write is noted as stale after the lock is free.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::ScopedLogLevel;
using testing_support::TestDatabase;

// Resumes one character after the previous hit, so overlapping hits count too: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Whether another thread could take the lock right now.
bool lockIsFree(std::recursive_mutex& lock) {
  // The probe needs a thread of its own. The mutex is recursive, so try_lock on the thread that
  // already holds it would succeed and report a held lock as free. The async launch policy
  // guarantees that other thread, and get() waits for its answer.
  return std::async(std::launch::async,
                    [&] {
                      if (!lock.try_lock()) return false;
                      // Releases at once, so that asking the question leaves the lock as it was.
                      lock.unlock();
                      return true;
                    })
      .get();
}

// Source 1 is a folder of Set S1 with item 10; source 2 the global documentation with item 20;
// source 3 another folder of S1 with item 30.
class SourceMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set S2 owns no source. The ids and names here must agree with the identities built in
    // folderToken() and helpToken(), or the fence would refuse the tokens for the wrong reason.
    exec(
        "INSERT INTO sets(id, name) VALUES('S1', 'One'), ('S2', 'Two');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
        "  (1, 'folder', 'ns-folder', 'S1', 1, 0), (2, 'helpdocs', 'ns-help', NULL, 1, 1),"
        "  (3, 'folder', 'ns-other', 'S1', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name) VALUES(10, 1, 'a', 'A'), (20, 2, 'h', 'H'),"
        "  (30, 3, 'o', 'O');");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "mutation.test"); });
  }

  // Registers a fixed identity that mirrors row 1 as seeded, its last two arguments matching
  // is_active 1 and is_internal 0. It does not read the row, so a test can change the row and
  // still get a token that describes the old state.
  SourceRunToken folderToken() {
    return registry
        .registerIdentity(
            SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("S1"), "folder", true, false))
        ->ingestion;
  }
  // Uses the pipeline token, where folderToken() uses the ingestion one. Global internal ownership
  // corresponds to a row with no Set and is_internal 1.
  SourceRunToken helpToken() {
    return registry
        .registerIdentity(
            SourceIdentity(2, "ns-help", SourceLifecycleOwnership::globalInternal(), "helpdocs", true, true))
        ->pipeline;
  }

  // A body that writes a marker row for the source and returns 42.
  SourceMutationResult<int> mutate(const SourceRunToken& token, std::optional<std::int64_t> itemId,
                                   bool requireActive, const std::string& operation) {
    // The call runs on the write queue, and the body leaves three traces for the tests: bodyRan,
    // bodyHeldLock and a marker row. A refused mutation must leave none of them.
    return db.onWriteQueue([&] {
      return db->performSourceMutation(token, registry, itemId, requireActive, operation, [&] {
        bodyRan = true;
        // Asked from inside the body, since the lock is to be held at this very moment.
        bodyHeldLock = !lockIsFree(registry.lock());
        // Writes through a savepoint nested in the mutation, the way a body groups its own
        // statements.
        db->withStrictMutationSavepoint(operation, [&] {
          db->executeSQLThrowing("INSERT OR REPLACE INTO orchestrator_kv(source_id, k, v) VALUES(" +
                                     std::to_string(token.sourceId) + ", 'marker', 'x')",
                                 operation + ".marker");
        });
        return 42;
      });
    });
  }
  // Counts markers of any source, so "0" means that no body wrote anything.
  std::string markers() {
    return queryText(db.file(), "SELECT count(*) FROM orchestrator_kv WHERE k = 'marker'");
  }

  TestDatabase db;
  SourceLifecycleRegistry registry{platform::Clock::system()};
  // mutate() sets this flag but never clears it, so a test that calls it in a loop has to reset it
  // before each round.
  bool bodyRan = false;
  bool bodyHeldLock = false;
};

TEST_F(SourceMutation, CurrentTokenAppliesTheBodyUnderTheRegistryLock) {
  // Without an item id, only the token and the source row are checked.
  const SourceMutationResult<int> result = mutate(folderToken(), std::nullopt, true, "watcher.rename");
  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value(), 42);
  EXPECT_TRUE(bodyHeldLock);
  // The same probe after the call shows that the lock was held for the duration and not left
  // behind.
  EXPECT_TRUE(lockIsFree(registry.lock()));
  EXPECT_EQ(markers(), "1");
}

TEST_F(SourceMutation, BodyWithoutValueGivesAValuelessResult) {
  const SourceRunToken token = folderToken();
  const SourceMutationResult<void> result = db.onWriteQueue([&] {
    // The lambda returns nothing, which selects the void form of the result: it tells applied from
    // stale but carries no value.
    return db->performSourceMutation(token, registry, 10, true, "index.finalize", [&] { bodyRan = true; });
  });
  EXPECT_TRUE(result.isApplied());
  EXPECT_TRUE(bodyRan);
}

struct AppliedCase {
  const char* name;
  const char* change;
  std::optional<std::int64_t> itemId;
  bool requireActive;
};

TEST_F(SourceMutation, MatchingRowsAndItemsAreApplied) {
  const std::vector<AppliedCase> cases = {
      {"own item", "", 10, true},
      // The item fence has no visible filter: a soft-deleted item still belongs to its source.
      {"soft-deleted own item", "UPDATE items SET deleted = 1 WHERE id = 10", 10, true},
      {"inactive source when activity is not required", "UPDATE sources SET is_active = 0 WHERE id = 1",
       std::nullopt, false},
  };
  // One fixture serves the whole list. Each round changes the rows, mutates with a freshly
  // registered token and then undoes the change.
  for (const AppliedCase& c : cases) {
    if (*c.change != '\0') exec(c.change);
    bodyRan = false;
    EXPECT_TRUE(mutate(folderToken(), c.itemId, c.requireActive, "ingestion.upsert").isApplied()) << c.name;
    EXPECT_TRUE(bodyRan) << c.name;
    // Restores both columns regardless of which one the case touched, so no case starts from the
    // previous one's rows.
    exec("UPDATE sources SET is_active = 1; UPDATE items SET deleted = 0");
  }
}

struct StaleCase {
  const char* name;
  const char* change;  // SQL run before the mutation, if any
  std::optional<std::int64_t> itemId;
  // Withdraws the token in the registry while the source row stays valid, which separates the
  // token check from the row check.
  bool invalidateToken;
};

// Joins the seeded fixture with gtest's parameter interface, so that every case runs on a new
// database and registry and needs no restoring.
class SourceMutationStale : public SourceMutation, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(SourceMutationStale, RefusesWithoutRunningTheBodyAndNotesOneStaleLine) {
  const StaleCase& c = GetParam();
  // The token is taken before anything changes, as a running job would hold it while the source is
  // altered underneath.
  const SourceRunToken token = folderToken();
  if (*c.change != '\0') exec(c.change);
  if (c.invalidateToken) {
    // Invalidates both run domains; the token under test is the ingestion one.
    registry.invalidateSource(1, "ns-folder", "S1", {SourceRunDomain::ingestion, SourceRunDomain::pipeline},
                              "test");
  }

  ScopedLogLevel level(LogLevel::full);
  // Capturing starts after the setup, so the count below covers just what the mutation itself
  // prints.
  testing::internal::CaptureStdout();
  const SourceMutationResult<int> result = mutate(token, c.itemId, true, "watcher.rename");
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(result.isStale());
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(markers(), "0");
  // The trailing space ends the number, so a line for sourceId=10 would not be counted as one for
  // source 1.
  EXPECT_EQ(occurrences(output, "stale mutation rejected sourceId=1 "), 1u) << output;
  EXPECT_NE(output.find(" operation=watcher.rename "), std::string::npos) << output;
  EXPECT_TRUE(lockIsFree(registry.lock()));
}

// Most cases pass no item id, so the token or the source row alone must cause the refusal. In the
// last two the token and row are intact: item 30 belongs to source 3, and item 999 does not exist.
// The names become part of gtest test names, which allow no spaces.
INSTANTIATE_TEST_SUITE_P(
    SourceMutation, SourceMutationStale,
    ::testing::Values(
        StaleCase{"TokenNoLongerCurrent", "", std::nullopt, true},
        StaleCase{"SourceRowDeleted", "DELETE FROM sources WHERE id = 1", std::nullopt, false},
        StaleCase{"MovedToAnotherSet", "UPDATE sources SET set_id = 'S2' WHERE id = 1", std::nullopt, false},
        // The fence compares the Set id exactly, without trimming.
        StaleCase{"SetIdWithSurroundingSpaces", "UPDATE sources SET set_id = ' S1 ' WHERE id = 1",
                  std::nullopt, false},
        StaleCase{"Deactivated", "UPDATE sources SET is_active = 0 WHERE id = 1", std::nullopt, false},
        StaleCase{"NamespaceChanged", "UPDATE sources SET namespace = 'ns-new' WHERE id = 1", std::nullopt,
                  false},
        StaleCase{"TypeChanged", "UPDATE sources SET type = 'obsidian' WHERE id = 1", std::nullopt, false},
        StaleCase{"MarkedInternal", "UPDATE sources SET is_internal = 1 WHERE id = 1", std::nullopt, false},
        StaleCase{"ItemOfAnotherSource", "", 30, false}, StaleCase{"ItemGone", "", 999, false}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST_F(SourceMutation, GlobalInternalTokenPassesOnlyWithoutSetAndInternal) {
  struct Case {
    const char* setId;  // SQL literal
    int isInternal;
    bool applied;
  };
  // Item 20 belongs to source 2 throughout, so the source row alone decides. An empty Set id is
  // not taken for NULL: '' is refused just as 'S1' is, and a NULL Set without the internal mark is
  // refused too.
  for (const Case& c :
       {Case{"NULL", 1, true}, Case{"'S1'", 1, false}, Case{"''", 1, false}, Case{"NULL", 0, false}}) {
    // Sets both columns in every round, so no round depends on what the one before it left.
    exec(std::string("UPDATE sources SET set_id = ") + c.setId +
         ", is_internal = " + std::to_string(c.isInternal) + " WHERE id = 2");
    bodyRan = false;
    EXPECT_EQ(mutate(helpToken(), 20, true, "pipeline.title-persist").isApplied(), c.applied)
        << c.setId << " " << c.isInternal;
    EXPECT_EQ(bodyRan, c.applied);
  }
}

TEST_F(SourceMutation, UndecodableFenceRowThrowsWithTheLockReleased) {
  for (const char* change : {"UPDATE sources SET is_active = 'yes' WHERE id = 1",
                             "UPDATE sources SET is_active = NULL WHERE id = 1",
                             "UPDATE sources SET is_internal = 'no' WHERE id = 1"}) {
    // SQLite's flexible typing keeps 'yes' as text even in an integer column, so the row can be
    // read but its flag cannot be decoded. That is reported as an error, unlike a readable row
    // that merely differs, which is stale.
    exec(change);
    ScopedLogLevel level(LogLevel::full);
    testing::internal::CaptureStdout();
    try {
      mutate(folderToken(), std::nullopt, true, "watcher.rename");
      // Recorded only if nothing was thrown. It does not leave the function, so the capture below
      // is still collected.
      ADD_FAILURE() << change << ": no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput) << change;
      EXPECT_EQ(error.operation, "watcher.rename.sourceFence.decode");
      // No SQLite code is attached, because the statement itself succeeded and the failure lies in
      // decoding its row.
      EXPECT_EQ(error.sqliteCode, std::nullopt);
      EXPECT_EQ(error.message, "Lifecycle source fence row is incomplete");
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("stale mutation rejected"), std::string::npos) << output;
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(lockIsFree(registry.lock()));
    // Puts both flags back whichever one was changed, so the next value is tested alone.
    exec("UPDATE sources SET is_active = 1, is_internal = 0 WHERE id = 1");
  }
}

TEST_F(SourceMutation, BodyErrorPassesUnchangedWithTheLockReleasedAndIsNotStale) {
  const SourceRunToken token = folderToken();
  ScopedLogLevel level(LogLevel::full);
  testing::internal::CaptureStdout();
  try {
    db.onWriteQueue([&] {
      // The body only throws, so its return type would be deduced as void. Writing -> int keeps
      // this on the path that returns a value.
      return db->performSourceMutation(token, registry, 10, true, "mail-watcher.completion", [&]() -> int {
        throw DBWriteError(DBWriteErrorKind::noRowReturned, "mail-watcher.completion.kv", std::nullopt,
                           "gone");
      });
    });
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::noRowReturned);
    // The operation is the one the body threw with. The mutation neither wraps the error nor puts
    // its own name in its place.
    EXPECT_EQ(error.operation, "mail-watcher.completion.kv");
    EXPECT_EQ(error.message, "gone");
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("stale mutation rejected"), std::string::npos) << output;
  EXPECT_TRUE(lockIsFree(registry.lock()));
}

TEST_F(SourceMutation, ItemFenceFollowsOwnershipNotVisibility) {
  // Both deletion columns are set, so the first case below shows that a deleted item still counts
  // as its source's own.
  exec("UPDATE items SET deleted = 1, deleted_at = 1 WHERE id = 10");
  struct Case {
    std::int64_t itemId;
    std::int64_t sourceId;
    bool belongs;
  };
  // Item 10 belongs to source 1 and not to 3, and item 30 to 3. A missing item answers false
  // instead of raising an error.
  for (const Case& c : {Case{10, 1, true}, Case{10, 3, false}, Case{30, 3, true}, Case{999, 1, false}}) {
    EXPECT_EQ(
        db.onWriteQueue([&] { return db->items().itemBelongsToSource(c.itemId, c.sourceId, "fence.test"); }),
        c.belongs)
        << c.itemId << " in " << c.sourceId;
  }
}

// The whole road of a source's writes: the identity registration returns, the token the registry
// issues for it, and the fence that follows the row as it moves between Sets and is deactivated.
TEST(SourceMutationLifecycle, TokenOfARegisteredSourceWritesOnlyWhileItsRowStillMatches) {
  // The executor comes before the clock that uses it, and both before the database and registry,
  // which are given the clock. Locals are destroyed in reverse order, so the clock outlives them.
  platform::ManualExecutor executor;
  platform::ManualClock clock(executor);
  SourcesDatabase::Options options;
  options.clock = &clock;
  TestDatabase db(std::move(options));
  SourceLifecycleRegistry registry(clock);
  SourceRegistrationRequest request;
  request.type = "folder";
  // The spaces are deliberate. The later calls and SQL address the source as "/docs", so they find
  // the row only if registration trims the namespace.
  request.sourceNamespace = " /docs ";
  request.setId = "S1";
  request.displayName = "Docs";
  request.isActive = true;
  const SourceRegistrationResult registered =
      db.onWriteQueue([&] { return db->sources().registerSource(request); });
  // Must stop the test on failure, because the next line dereferences the created identity.
  ASSERT_TRUE(registered.isCreated());
  const SourceIdentity identity = *registered.createdIdentity();
  // Reading the identity back from the row must give what registration returned, since tokens are
  // issued from one and checked against the other.
  EXPECT_EQ(db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(identity.sourceId); }),
            identity);
  const auto tokens = registry.registerIdentity(identity);
  ASSERT_TRUE(tokens);

  // Counts the bodies that ran, which gives a check independent of the returned results.
  int writes = 0;
  auto write = [&](const SourceRunToken& token) {
    return db.onWriteQueue([&] {
      return db->performSourceMutation(token, registry, std::nullopt, true, "ingestion.upsert", [&] {
        ++writes;
        return writes;
      });
    });
  };
  auto exec = [&](const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "t.change"); });
  };

  EXPECT_TRUE(write(tokens->ingestion).isApplied());
  EXPECT_TRUE(write(tokens->pipeline).isApplied());
  // The move changes the row alone; the registry is not told, so the next refusal comes from the
  // fence and not from an invalidated token.
  db.onWriteQueue([&] { db->sources().setSourceDataSetId("/docs", "S2"); });
  EXPECT_TRUE(write(tokens->ingestion).isStale());
  // The registry still holds the token; the row decides again once it is back.
  db.onWriteQueue([&] { db->sources().setSourceDataSetId("/docs", "S1"); });
  EXPECT_TRUE(write(tokens->ingestion).isApplied());
  exec("UPDATE sources SET is_active = 0 WHERE namespace = '/docs'");
  EXPECT_TRUE(write(tokens->pipeline).isStale());
  exec("UPDATE sources SET is_active = 1 WHERE namespace = '/docs'");
  exec("DELETE FROM sources WHERE namespace = '/docs'");
  EXPECT_TRUE(write(tokens->ingestion).isStale());
  // The three applied writes are ingestion, pipeline, and ingestion after the return to S1. The
  // three stale ones never reached the body.
  EXPECT_EQ(writes, 3);
}

TEST_F(SourceMutation, FenceThatCannotPrepareThrowsWithTheLockReleasedAndIsNotStale) {
  const SourceRunToken token = folderToken();
  // The token has been issued already, so the registry still accepts it and the failure comes from
  // the fence's own query.
  exec("DROP TABLE sources");
  ScopedLogLevel level(LogLevel::full);
  testing::internal::CaptureStdout();
  try {
    mutate(token, std::nullopt, true, "watcher.rename");
    ADD_FAILURE() << "no error";
  } catch (const DBWriteError& error) {
    EXPECT_EQ(error.kind, DBWriteErrorKind::prepareFailed);
    // The name is built from the mutation's operation plus the failing step, so an error tells
    // which write met it and where.
    EXPECT_EQ(error.operation, "watcher.rename.sourceFence.prepare");
    EXPECT_EQ(error.message, "no such table: sources");
  }
  const std::string output = testing::internal::GetCapturedStdout();
  // A check that could not be made is not a refusal: it surfaces as an error and must not be
  // logged as a stale write.
  EXPECT_EQ(output.find("stale mutation rejected"), std::string::npos) << output;
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(lockIsFree(registry.lock()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
