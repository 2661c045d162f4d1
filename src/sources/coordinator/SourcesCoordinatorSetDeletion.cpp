// The stop of every source of a Set before the Set is deleted, and the bounded waits for cancelled
// tasks and for the pipeline that the stop and a source's removal share.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/PlatformError.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorSourceRemovalSteps.h"

namespace quorvel {

namespace {

constexpr std::string_view kSetDeleteReason = "set-delete";
constexpr std::chrono::seconds kQuiescenceTimeout{10};
constexpr std::string_view kRefusalDomain = "SourceLifecycle";
constexpr std::int64_t kRefusalCode = 2;
constexpr std::string_view kRefusalDescription =
    "Set source work did not stop within 10 seconds; the Set was not deleted.";

const SourceLifecycleRegistry::Domains& bothDomains() {
  static const SourceLifecycleRegistry::Domains domains{SourceRunDomain::ingestion,
                                                        SourceRunDomain::pipeline};
  return domains;
}

PlatformError quiescenceRefusal() {
  return PlatformError(std::string(kRefusalDomain), kRefusalCode, std::string(kRefusalDescription));
}

// A timeout as a sleep: negative counts as nothing, and a value too large for the clock is cut to
// the longest sleep it can represent rather than overflowing into a past deadline.
std::chrono::nanoseconds sleepFor(std::chrono::duration<double> timeout) {
  const double seconds = std::isnan(timeout.count()) ? 0.0 : std::max(0.0, timeout.count());
  constexpr double kLongest = 1.0e9 * 60 * 60 * 24 * 365;  // a year in nanoseconds
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds * 1.0e9, kLongest)));
}

// Hands one answer to the one waiting caller: the drainer's and the timer's resolutions run one at
// a time on the gate's queue, so the first one resumes the caller and the later one finds nobody.
class BoundedCancelledTaskDrainGate : public std::enable_shared_from_this<BoundedCancelledTaskDrainGate> {
 public:
  using Continuation = std::function<void(bool)>;

  explicit BoundedCancelledTaskDrainGate(asio::any_io_executor executor)
      : queue_("qiv.quorvel.cancelled-task-drain-gate", std::move(executor)) {}

  asio::any_io_executor executor() const { return queue_.executor(); }

  // Queued before either resolution, so it is in place when the first one comes.
  void install(Continuation continuation) {
    queue_.post([self = shared_from_this(), continuation = std::move(continuation)]() mutable {
      self->continuation_ = std::move(continuation);
    });
  }
  void setTimer(platform::TaskHandle timer) {
    queue_.post([self = shared_from_this(), timer = std::move(timer)] { self->timer_ = timer; });
  }

  void resolve(bool value) {
    queue_.post([self = shared_from_this(), value] {
      if (!self->continuation_) return;
      Continuation resume = std::move(*self->continuation_);
      self->continuation_.reset();
      // Once the tasks have ended the timer has nothing left to decide; stopping it frees the gate.
      if (value && self->timer_) self->timer_->cancel();
      resume(value);
    });
  }

 private:
  platform::SerialQueue queue_;
  std::optional<Continuation> continuation_;
  std::optional<platform::TaskHandle> timer_;
};

}  // namespace

asio::awaitable<bool> SourcesCoordinatorRules::waitForCancelledTasks(std::vector<platform::TaskHandle> tasks,
                                                                     std::chrono::duration<double> timeout,
                                                                     platform::Clock& clock,
                                                                     asio::any_io_executor executor) {
  if (tasks.empty()) co_return true;
  const auto gate = std::make_shared<BoundedCancelledTaskDrainGate>(executor);
  const std::chrono::nanoseconds limit = sleepFor(timeout);

  bool answer = false;
  auto initiation = [&answer, &clock, gate, limit, tasks = std::move(tasks)](auto handler) mutable {
    gate->install([&answer, resume = platform::resumptionOf(std::move(handler))](bool value) {
      answer = value;
      resume();
    });

    // Both run on the gate's queue: a task is cancelled on its own executor, which must be serial.
    auto drain = [gate, tasks = std::move(tasks)]() -> asio::awaitable<void> {
      for (const platform::TaskHandle& task : tasks) co_await task.completion();
      gate->resolve(true);
    };
    platform::coSpawn(gate->executor(), std::move(drain));

    auto expire = [gate, limit, &clock]() -> asio::awaitable<void> {
      try {
        co_await clock.sleep(limit);
      } catch (const std::system_error&) {
        // A cancelled sleep still answers: the tasks did not end within the time it measured.
      }
      gate->resolve(false);
    };
    gate->setTimer(platform::coSpawn(gate->executor(), std::move(expire)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
  co_return answer;
}

asio::awaitable<bool> SourcesCoordinator::SourceRemovalSteps::waitForStoppedSourceWork(
    SourcesCoordinator& self, std::vector<platform::TaskHandle> cancelledTasks,
    std::vector<StoppedSourcePipeline> sources) {
  self.assertOnMain("waitForStoppedSourceWork");
  // Both waits start now, so a refusal comes about 10 s from here, not 20. One pipeline wait per
  // source, all side by side; their answers are read only once the task drain has answered.
  auto answers = std::make_shared<std::vector<bool>>(sources.size(), true);
  std::vector<platform::TaskHandle> pipelineTasks;
  pipelineTasks.reserve(sources.size());
  for (std::size_t index = 0; index < sources.size(); ++index) {
    auto wait = [&control = self.pipeline(), answers, index,
                 waited = sources[index]]() -> asio::awaitable<void> {
      (*answers)[index] = co_await control.waitForSourceQuiescence(
          waited.sourceId, waited.tokenGeneration, std::chrono::duration<double>(kQuiescenceTimeout));
    };
    pipelineTasks.push_back(platform::coSpawn(self.mainQueue_->executor(), std::move(wait)));
  }

  const asio::any_io_executor waitExecutor = self.utilityExecutor();
  auto draining =
      waitForCancelledTasks(std::move(cancelledTasks), kQuiescenceTimeout, *self.clock_, waitExecutor);
  const bool tasksEnded = co_await std::move(draining);
  // A drain that ran out leaves the pipeline waits nothing to decide: they are wound down.
  if (!tasksEnded) {
    for (const platform::TaskHandle& task : pipelineTasks) task.cancel();
  }
  for (const platform::TaskHandle& task : pipelineTasks) co_await task.completion();
  if (!tasksEnded) co_return false;
  // A cancelled child leaves its answer true, but children are only cancelled after a failed drain.
  co_return std::find(answers->begin(), answers->end(), false) == answers->end();
}

asio::awaitable<std::vector<SourceStore::SourceInfo>> SourcesCoordinator::quiesceSourcesForSetDeletion(
    const std::string& setId) {
  assertOnMain("quiesceSourcesForSetDeletion");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::string id = setId;

  std::vector<SourceStore::SourceInfo> sources;
  try {
    auto list = [id](SourcesDatabase& db) { return db.sources().listSources(/*includeInternal=*/false, id); };
    sources = co_await read(std::move(list));
  } catch (const std::exception&) {
    // Nothing could be read, so nothing is known to stop.
    sources.clear();
  }

  std::vector<StoppedSourcePipeline> pipelineWaits;
  std::vector<platform::TaskHandle> cancelledTasks;
  auto takeTask = [&cancelledTasks](std::map<std::string, platform::TaskHandle, std::less<>>& tasks,
                                    const std::string& sourceNamespace) {
    const auto found = tasks.find(sourceNamespace);
    if (found == tasks.end()) return;
    found->second.cancel();
    cancelledTasks.push_back(found->second);
    tasks.erase(found);
  };

  for (const SourceStore::SourceInfo& source : sources) {
    if (source.isInternal) continue;
    const std::string& sourceNamespace = source.sourceNamespace;
    const SourceIdentity identity(source.id, sourceNamespace, SourceLifecycleOwnership::set(id), source.type,
                                  source.isActive, /*isInternal=*/false);
    if (const auto ingestion = lifecycleRegistry_.token(identity, SourceRunDomain::ingestion)) {
      finishSourceTimelineLoad(*ingestion);
    }
    const auto pipelineToken = lifecycleRegistry_.token(identity, SourceRunDomain::pipeline);
    const std::optional<std::uint64_t> generation =
        pipelineToken ? std::optional<std::uint64_t>(pipelineToken->sourceGeneration) : std::nullopt;
    pipelineWaits.push_back({source.id, generation});

    // From here on every write still on its way for the source is refused inside the write.
    (void)lifecycleRegistry_.invalidateSource(source.id, sourceNamespace, id, bothDomains(),
                                              std::string(kSetDeleteReason));
    (void)lifecycleRegistry_.cancelTrackedWork(source.id, bothDomains());
    co_await pipeline().cancelSource(source.id, generation);

    if (auto task = cancelIndexWork(sourceNamespace, std::string(kSetDeleteReason) + ":" + id)) {
      cancelledTasks.push_back(std::move(*task));
    }
    takeTask(sourceConvergenceTaskByNamespace_, sourceNamespace);
    takeTask(reconciliation_.mailReconcileTaskByNamespace, sourceNamespace);
    if (auto reconcile = cancelFilesystemReconcileRun(sourceNamespace)) cancelledTasks.push_back(*reconcile);
    co_await teardownWatcher(sourceNamespace);

    sweepBookkeeping_.aiPipelineActive.erase(sourceNamespace);
    sweepBookkeeping_.aiPipelinePaused.erase(sourceNamespace);
    sweepBookkeeping_.aiPipelinePending.erase(sourceNamespace);
    sweepBookkeeping_.aiPipelineTotal.erase(sourceNamespace);
  }

  auto waiting = SourceRemovalSteps::waitForStoppedSourceWork(*this, std::move(cancelledTasks),
                                                              std::move(pipelineWaits));
  if (!co_await std::move(waiting)) throw quiescenceRefusal();
  co_return sources;
}

}  // namespace quorvel
