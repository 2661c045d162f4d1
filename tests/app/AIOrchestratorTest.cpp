/*
 * Checks that the orchestrator's two hooks do no more than log a skip line from a later main queue
 * turn, and that attach() takes no ownership of the coordinator. The main queue runs on a manual
 * executor, so a test can capture standard output separately for the call and for the turn after
 * it.
 */
#include "ai/AIOrchestrator.h"

#include "app/FakeSourcesCoordinator.h"
#include "core/diagnostics/LogManager.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/ScopedLogLevel.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::FakeSourcesCoordinator;
using testing_support::ScopedLogLevel;

// The whole captured text is compared with this, so the prefix, the wording and the newline must
// match the log exactly.
const std::string kSkipLine =
    ".llm - [AIOrchestrator] skip: background summary precomputation disabled (day/daypart now "
    "on-demand, items via AI pipeline)\n";

class AIOrchestratorTest : public ::testing::Test {
 protected:
  // Declared before main_, which is built on it; orchestrator_ comes last because it is given
  // main_'s address.
  platform::ManualExecutor manual_;
  platform::MainQueue main_{manual_};
  AIOrchestrator orchestrator_{AIOrchestrator::Options{.mainQueue = &main_}};
};

struct HookCase {
  const char* name;
  std::function<void(AIOrchestrator&)> call;
};

class AIOrchestratorHookTest : public AIOrchestratorTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(AIOrchestratorHookTest, WritesOnlyTheSkipLineFromALaterMainQueueTurn) {
  ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  GetParam().call(orchestrator_);
  const std::string duringCall = GetCapturedStdout();
  CaptureStdout();
  manual_.runUntilIdle();
  const std::string afterTurn = GetCapturedStdout();
  EXPECT_EQ(duringCall, "");
  EXPECT_EQ(afterTurn, kSkipLine);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, AIOrchestratorHookTest,
    ::testing::Values(HookCase{"onIndexingEnded", [](AIOrchestrator& o) { o.onIndexingEnded(); }},
                      HookCase{"onTitleQueueIdle", [](AIOrchestrator& o) { o.onTitleQueueIdle(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AIOrchestratorTest, AttachHoldsTheCoordinatorWeaklyAndWritesNothing) {
  // The same level at which the hook test sees its line, so empty output means that nothing was
  // written.
  ScopedLogLevel level(LogLevel::full);
  EXPECT_EQ(orchestrator_.attachedCoordinator(), nullptr);
  auto coordinator = std::make_shared<FakeSourcesCoordinator>();
  CaptureStdout();
  orchestrator_.attach(coordinator);
  manual_.runUntilIdle();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(orchestrator_.attachedCoordinator(), coordinator);
  // Only the test's own pointer counts; an owning copy in the orchestrator would make this 2.
  EXPECT_EQ(coordinator.use_count(), 1);

  auto replacement = std::make_shared<FakeSourcesCoordinator>();
  orchestrator_.attach(replacement);
  EXPECT_EQ(orchestrator_.attachedCoordinator(), replacement);
  // Drops the last owner, after which attachedCoordinator() must return null and not a dangling
  // pointer.
  replacement.reset();
  EXPECT_EQ(orchestrator_.attachedCoordinator(), nullptr);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
