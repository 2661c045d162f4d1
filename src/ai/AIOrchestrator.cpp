/*
 * Answers each trigger for background AI work with the same skip line in the llm log. The awaited
 * entry point logs inside the caller's coroutine, while the two event callbacks share a helper
 * that spawns the logging task on the main queue. The source coordinator sits apart from this as a
 * weak reference guarded by the mutex, and is only stored and handed back.
 */
#include "ai/AIOrchestrator.h"

#include "core/diagnostics/LogManager.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

#include <utility>

namespace quorvel {

namespace {

constexpr const char* kSkipLine =
    "[AIOrchestrator] skip: background summary precomputation disabled (day/daypart now on-demand, items via "
    "AI pipeline)";

void logSkip() { Log(kSkipLine, LogCategory::llm); }

asio::awaitable<void> logSkipTask() {
  logSkip();
  co_return;
}

}  // namespace

AIOrchestrator::AIOrchestrator() : AIOrchestrator(Options{}) {}

AIOrchestrator::AIOrchestrator(Options options) : mainQueue_(options.mainQueue) {}

AIOrchestrator& AIOrchestrator::shared() {
  // Allocated once and not deleted, so code still running during static destruction can use it.
  static AIOrchestrator* const instance = new AIOrchestrator();
  return *instance;
}

void AIOrchestrator::attach(std::weak_ptr<SourcesCoordinating> coordinator) {
  std::lock_guard lock(mutex_);
  coordinator_ = std::move(coordinator);
}

std::shared_ptr<SourcesCoordinating> AIOrchestrator::attachedCoordinator() const {
  std::lock_guard lock(mutex_);
  return coordinator_.lock();
}

asio::awaitable<void> AIOrchestrator::ensureBackgroundProgress(bool /*forceFully*/) {
  // Runs once the returned awaitable is awaited; the call alone logs nothing.
  logSkip();
  co_return;
}

void AIOrchestrator::onIndexingEnded() { logSkipFromMainQueueTask(); }

void AIOrchestrator::onTitleQueueIdle() { logSkipFromMainQueueTask(); }

void AIOrchestrator::logSkipFromMainQueueTask() {
  // The shared queue is looked up only now: the shared orchestrator may be made before the program
  // has installed its main queue.
  platform::MainQueue& mainQueue = mainQueue_ != nullptr ? *mainQueue_ : platform::MainQueue::shared();
  platform::coSpawn(mainQueue.executor(), logSkipTask());
}

}  // namespace quorvel
