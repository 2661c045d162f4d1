// An index session of a few thousand stored files worked through by the source coordinator's turns
// (5 files a turn, 100 ms apart, each turn kicking the pipeline) while the real processing loop runs
// their items, both on one manual clock over a real database file. Every local-work check of the
// loop is overtaken by a kick while it reads, as when a large library makes the check slower than
// the turns: the loop still goes on to the lanes, and the items are done while the turns go on.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/settings/LaunchArguments.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/indexing/IndexSession.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using CoreSteps = StrictPipelineOrchestrator::CoreSteps;
using State = PipelineProcessingState;
using testing_support::folderNote;
using testing_support::PipelineItemSeed;

// A session holds every file of a scan for all its turns: it moves from step to step, never copies.
static_assert(!std::is_copy_constructible_v<IndexSession> && !std::is_copy_assignable_v<IndexSession>);
static_assert(std::is_nothrow_move_constructible_v<IndexSession>);

constexpr std::int64_t kFiles = 2000;
// More kicks during the checks' reads than the turns could ever cause: a loop that starts its check
// over at each of them would use them all up before it reached the lanes once.
constexpr int kReadKicks = 5000;

class IndexSessionTurnsTest : public ::testing::Test, protected testing_support::PipelineItemsWorld {
 protected:
  IndexSessionTurnsTest() {
    create();
    openGates();
    stageWork.runsOnlineStageTasks = true;
    std::vector<PipelineItemSeed> seeds;
    for (std::int64_t id = 1; id <= kFiles; ++id) {
      seeds.push_back(folderNote(id, State::pending, "/Notes/f" + std::to_string(id % 50), 1'700'000'000 + id));
    }
    addItems(seeds);
  }
  ~IndexSessionTurnsTest() override {
    onMain([&] { coordinator.reset(); });
    clock.advance(1s);
  }

  // The session the storing stage would have handed on: every file stored as a pending item.
  IndexSession storedSession() {
    std::vector<IndexSessionItem> items;
    for (std::int64_t id = 1; id <= kFiles; ++id) {
      items.push_back(storedSessionItem(IndexedFile{"/Notes/note-" + std::to_string(id) + ".md",
                                                    clock.wallNow(), "the file's text", std::nullopt,
                                                    std::nullopt},
                                        id));
    }
    return IndexSession("folder:notes", "folder",
                        *registry.token(kFolderSource, SourceRunDomain::ingestion), std::move(items), 0, {});
  }

  void makeCoordinator() {
    SourcesCoordinator::Options o;
    o.defaults = &defaults;
    o.notificationCenter = &center;
    o.mainQueue = &main;
    o.clock = &clock;
    o.pipeline = orchestrator.get();
    o.utilityExecutor = manual.executor();
    o.launchArguments = LaunchArguments(std::vector<std::string>{});
    o.environmentVariable = [](std::string_view) { return std::optional<std::string>(); };
    o.prepareIndexSessionForTesting = [this](SourcesCoordinator&,
                                             std::string) -> asio::awaitable<IndexSessionPreparationResult> {
      co_return IndexSessionPreparationResult::prepared(storedSession());
    };
    onMain([&] {
      coordinator = SourcesCoordinator::create(SourcesCoordinator::StartupMode::manual, db.db(), registry,
                                               std::move(o));
      coordinator->setActiveSourceNamespaces({"folder:notes"});
    });
  }

  std::int64_t completed() {
    return std::stoll(query("SELECT COUNT(*) FROM items WHERE processing_state = 8"));
  }

  std::shared_ptr<SourcesCoordinator> coordinator;
};

TEST_F(IndexSessionTurnsTest, ThePipelineCompletesItemsWhileTheTurnsGoOnThoughKicksOvertakeEveryCheck) {
  int readKicks = 0;
  testing_support::PipelineQueueStatementTrace trace(db);
  trace.onStatement = [&](std::string_view sql) {
    const bool checkRead = sql.find("UNION ALL") != std::string_view::npos && sql.find(", i.content,") !=
                                                                                    std::string_view::npos;
    if (checkRead && readKicks < kReadKicks) {
      ++readKicks;
      orchestrator->kick();
    }
  };
  makeCoordinator();
  onQueue([&] { CoreSteps::ensureProcessingLoop(*orchestrator, false); });
  onMain([&] {
    coordinator->addPendingIndexWork("folder:notes", IndexWorkKind::full);
    coordinator->kickIndexQueue();
  });

  // Ten seconds of turns: 500 of the 2,000 files handed on, the session far from its end.
  clock.advance(10s);
  ASSERT_TRUE(coordinator->currentIndexTask().has_value());
  EXPECT_LT(coordinator->indexProgress(), 0.3);
  EXPECT_GT(completed(), 0);
  EXPECT_LT(readKicks, kReadKicks);

  // The turns run to their end, and every item is done.
  for (int i = 0; i < 500 && coordinator->currentIndexTask(); ++i) clock.advance(100ms);
  EXPECT_FALSE(coordinator->currentIndexTask().has_value());
  EXPECT_EQ(coordinator->indexProgress(), 1.0);
  clock.advance(5s);
  EXPECT_EQ(completed(), kFiles);
  EXPECT_LT(readKicks, kReadKicks);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
