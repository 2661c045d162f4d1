// A stage run's AI context over a database file, the real lifecycle registry and settings on a
// temporary file, all queues on one manual executor: what it captures of a Set, and when it lets a
// result be stored or a guarded write run.
#include "ai/online/PipelineStageAIContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Source 1 is a folder of Set A, source 2 the built-in help (internal, no Set), source 3 another
// folder of A. Items 10, 20 and 30 belong to them in that order.
constexpr std::string_view kStageContextLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One'), ('B', 'Two');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
    "  (1, 'folder', 'ns-folder', 'A', 1, 0), (2, 'helpdocs', 'ns-help', NULL, 1, 1),"
    "  (3, 'folder', 'ns-other', 'A', 1, 0);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content) VALUES"
    "  (10, 1, 'a', 'a', 'a', 'text'), (20, 2, 'b', 'b', 'b', 'text'), (30, 3, 'c', 'c', 'c', 'text');";

// Tests what a pipeline stage remembers about its Set and when it may still write a result. The
// fixture fills a database, registers sources 1 and 2 and keeps their pipeline tokens; source 3
// exists only as rows. A test captures a context from a token and a Set id, changes rows or the
// registry, and then asks the same context again through persistAllowed or performMutation. The
// database queues, the clock and the coroutines share one manual executor, so queued work proceeds
// when a test runs it.
class PipelineStageAIContextTest : public ::testing::Test {
 protected:
  PipelineStageAIContextTest() : clock(manual), db(databaseOptions()), registry(clock) {
    db.onWriteQueue([&] { db->executeSQLThrowing(std::string(kStageContextLibrary), "test.setup"); });
    // The identity repeats the row of source 1: its namespace, Set, type and the active and
    // internal flags. The later checks compare the two, so a change to the inserted rows has to be
    // made here as well.
    folderToken = registry
                      .registerIdentity(SourceIdentity(1, "ns-folder", SourceLifecycleOwnership::set("A"),
                                                       "folder", true, false))
                      ->pipeline;
    helpToken = registry
                    .registerIdentity(SourceIdentity(2, "ns-help", SourceLifecycleOwnership::globalInternal(),
                                                     "helpdocs", true, true))
                    ->pipeline;
  }

  // Called while the members are still being initialized, which works because it uses only the
  // clock and the executor, both declared before the database.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.clock = &clock;
    options.queueExecutor = &manual;
    return options;
  }

  // The Set id is passed separately from the token, so a test can pair a source with a Set that
  // isn't its own.
  PipelineStageAIContext context(const SourceRunToken& token, std::optional<std::string> setId) {
    return PipelineStageAIContext::capture(setId, token, registry, db.defaults());
  }

  // Runs the operation on the manual executor until it ends.
  template <class T>
  T run(asio::awaitable<T> operation) {
    // Staying empty is how an operation that never finished is told apart from one that ended.
    std::optional<T> value;
    std::exception_ptr error;
    platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      // The exception is caught here and rethrown below, so a failing operation throws in the test
      // that called it.
      try {
        value.emplace(co_await std::move(operation));
      } catch (...) {
        error = std::current_exception();
      }
    });
    // This runs what is ready but doesn't advance the clock, so an operation that sleeps on it
    // would not finish here.
    manual.runUntilIdle();
    if (error) std::rethrow_exception(error);
    if (!value) {
      // The coroutine still refers to this frame; going on would leave it dangling.
      ADD_FAILURE() << "the operation did not finish";
      std::abort();
    }
    return std::move(*value);
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // The order of these members matters: the clock needs the executor, and the database and the
  // registry need the clock. They are destroyed the other way round.
  platform::ManualExecutor manual;
  platform::ManualClock clock;
  testing_support::TestDatabase db;
  SourceLifecycleRegistry registry;
  SourceRunToken folderToken;
  SourceRunToken helpToken;
};

TEST_F(PipelineStageAIContextTest, CaptureTakesTheNamedSetsChoicesOrTheCurrentSets) {
  platform::UserDefaults& defaults = db.defaults();
  // The current Set differs from the one named below, and so do their languages, so a mix-up of
  // the two would show.
  defaults.setString("dataSets.currentSetId", "B");
  LanguageSettings::set(AILanguage::de, "A", defaults);
  LanguageSettings::set(AILanguage::fr, "B", defaults);
  const RemoteModelOption currentModel =
      RemoteModelOption::current(RemoteModelSelection::automatic, defaults);

  const PipelineStageAIContext named = context(folderToken, "A");
  EXPECT_EQ(named.owningSetId, "A");
  // Set A's own language wins over that of the current Set B.
  EXPECT_EQ(named.language, AILanguage::de);
  EXPECT_EQ(named.automaticModelStorageId,
            RemoteModelOption::model("A", RemoteModelSelection::automatic, defaults).storageId);
  EXPECT_EQ(named.sourceRunToken, folderToken);
  EXPECT_EQ(named.lifecycleRegistry, &registry);
  EXPECT_EQ(named.requestContext, std::nullopt);

  // An empty id and no id both mean no Set. The context then has no owner, but still takes its
  // language and model from the current Set B.
  for (const std::optional<std::string>& noSet :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    const PipelineStageAIContext current = context(helpToken, noSet);
    EXPECT_EQ(current.owningSetId, std::nullopt);
    EXPECT_EQ(current.language, AILanguage::fr);
    EXPECT_EQ(current.automaticModelStorageId, currentModel.storageId);
  }
}

// One row of the table: `helpSource` chooses the token, `setId` is the Set the context is captured
// with, and `itemId` is the item whose result is to be stored.
struct StageContextPersistCase {
  std::string name;
  bool helpSource;
  std::optional<std::string> setId;
  std::int64_t itemId;
  bool allowed;
};

class PipelineStageAIContextPersistTable : public PipelineStageAIContextTest,
                                           public ::testing::WithParamInterface<StageContextPersistCase> {};

TEST_P(PipelineStageAIContextPersistTable, AllowsOnlyTheItemOfTheTokensSourceAndSet) {
  const StageContextPersistCase& c = GetParam();
  const PipelineStageAIContext stage = context(c.helpSource ? helpToken : folderToken, c.setId);
  EXPECT_EQ(run(stage.persistAllowed(c.itemId, db.db())), c.allowed);
}

// The item, the token's source and the Set must all agree. Item 30 is in Set A like the token's
// source, but it belongs to source 3 and is refused, so sharing a Set is not enough. An item that
// doesn't exist gives false and no exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineStageAIContextPersistTable,
    ::testing::Values(StageContextPersistCase{"SetlessSourceWithoutSet", true, std::nullopt, 20, true},
                      StageContextPersistCase{"SetlessSourceWithASet", true, "A", 20, false},
                      StageContextPersistCase{"SetSourceWithItsSet", false, "A", 10, true},
                      StageContextPersistCase{"SetSourceWithoutSet", false, std::nullopt, 10, false},
                      StageContextPersistCase{"SetSourceWithAnotherSet", false, "B", 10, false},
                      StageContextPersistCase{"ItemOfAnotherSource", false, "A", 30, false},
                      StageContextPersistCase{"MissingItem", false, "A", 99, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(PipelineStageAIContextTest, PersistIsRefusedForAStaleTokenAnInactiveSourceAndAChangedIdentity) {
  // Captured once for the whole test: the answers change because each check looks at the current
  // row and token.
  const PipelineStageAIContext stage = context(folderToken, "A");
  exec("UPDATE sources SET is_active = 0 WHERE id = 1");
  EXPECT_FALSE(run(stage.persistAllowed(10, db.db())));
  // The source is active again, but its type no longer matches the registered "folder".
  exec("UPDATE sources SET is_active = 1, type = 'obsidian' WHERE id = 1");
  EXPECT_FALSE(run(stage.persistAllowed(10, db.db())));
  exec("UPDATE sources SET type = 'folder' WHERE id = 1");
  // With the row restored the same context is allowed again, so an earlier refusal leaves no mark
  // on it.
  EXPECT_TRUE(run(stage.persistAllowed(10, db.db())));

  // The row is the same as in the check that just passed, so the refusal comes from the token
  // alone.
  registry.invalidateSet("A", {SourceRunDomain::pipeline}, "test");
  EXPECT_FALSE(run(stage.persistAllowed(10, db.db())));
}

TEST_F(PipelineStageAIContextTest, PersistIsRefusedInACancelledTask) {
  const PipelineStageAIContext stage = context(helpToken, std::nullopt);
  std::optional<bool> allowed;
  platform::TaskHandle task = platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
    // By default asio makes a co_await throw once the coroutine is cancelled. Without this line
    // the call after the sleep would throw before persistAllowed could give its answer.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await clock.sleep(10s);
    } catch (const std::system_error& failure) {
      // The cancelled sleep ends with this error. Catching it lets the task go on in its cancelled
      // state and reach the check.
      EXPECT_EQ(failure.code(), asio::error::operation_aborted);
    }
    allowed = co_await stage.persistAllowed(20, db.db());
  });
  // The task has to be inside the sleep before it is cancelled; the second run delivers the
  // cancellation.
  manual.runUntilIdle();
  task.cancel();
  manual.runUntilIdle();
  // An empty optional is not equal to false, so this also fails if the check was never reached.
  EXPECT_EQ(allowed, false);
}

TEST_F(PipelineStageAIContextTest, MutationRunsBehindTheGateAndIsStaleOnceTheSourceIsInactive) {
  const PipelineStageAIContext stage = context(folderToken, "A");
  int bodies = 0;
  // The body reports which queue it ran on, and its return value travels back inside the result.
  const SourceMutationResult<std::string> applied =
      run(stage.performMutation(10, db.db(), "pipeline.test", [&bodies](SourcesDatabase& database) {
        ++bodies;
        return std::string(database.dbQueue().isCurrent() ? "on the write queue" : "elsewhere");
      }));
  ASSERT_TRUE(applied.isApplied());
  EXPECT_EQ(applied.value(), "on the write queue");

  // Item 30 belongs to another source, so the call reports a stale result and the body is not run.
  EXPECT_TRUE(run(stage.performMutation(30, db.db(), "pipeline.test", [&bodies](SourcesDatabase&) {
                ++bodies;
              })).isStale());

  exec("UPDATE sources SET is_active = 0 WHERE id = 1");
  // The same context and item as in the applied call; only the source's active flag has changed.
  EXPECT_TRUE(run(stage.performMutation(10, db.db(), "pipeline.test", [&bodies](SourcesDatabase&) {
                ++bodies;
              })).isStale());
  // Three calls but one run of the body: a refused mutation must have no effect at all.
  EXPECT_EQ(bodies, 1);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
