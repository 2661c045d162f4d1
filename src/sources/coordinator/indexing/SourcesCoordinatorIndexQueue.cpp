// The index queue: requests to index a source wait in three pending sets until a kick takes them
// into the one index run, which prepares a session per namespace, serves the sessions round-robin
// and finalises them, then puts back what it could not finish and kicks again.
//
// The run is a task on the main queue. Each of its waits is for work elsewhere (the scans, the
// database, the pipeline), so the main queue is never held; and being on the main queue, a
// cancellation of the run reaches the preparation it is awaiting, and every check of the run's
// snapshots is made where the fields they compare with change.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/indexing/SourcesCoordinatorIndexRunSteps.h"

namespace quorvel {

namespace {

constexpr std::string_view kFeedbinType = "feedbin";
constexpr std::string_view kMailType = "mail";

std::set<std::string>& pendingSetOf(IndexWorkKind kind, std::set<std::string>& full,
                                    std::set<std::string>& delta, std::set<std::string>& resume) {
  switch (kind) {
    case IndexWorkKind::full:
      return full;
    case IndexWorkKind::delta:
      return delta;
    case IndexWorkKind::resume:
      return resume;
  }
  return delta;
}

}  // namespace

std::string_view toString(IndexWorkKind kind) {
  switch (kind) {
    case IndexWorkKind::full:
      return "full";
    case IndexWorkKind::delta:
      return "delta";
    case IndexWorkKind::resume:
      return "resume";
  }
  return "delta";
}

std::optional<IndexWorkKind> indexWorkKindFromString(std::string_view raw) {
  for (const IndexWorkKind kind : {IndexWorkKind::full, IndexWorkKind::delta, IndexWorkKind::resume}) {
    if (toString(kind) == raw) return kind;
  }
  return std::nullopt;
}

// ---- Generations and eligibility -------------------------------------------------------------------------

std::int64_t SourcesCoordinator::IndexRunSteps::beginIndexTaskGeneration(SourcesCoordinator& self) {
  self.assertOnMain("beginIndexTaskGeneration");
  return ++self.indexTaskGeneration_;
}

bool SourcesCoordinator::IndexRunSteps::isIndexTaskGenerationCurrent(const SourcesCoordinator& self,
                                                                     std::int64_t generation) {
  return self.indexTaskGeneration_ == generation;
}

bool SourcesCoordinator::IndexRunSteps::isIndexQueueRunCurrent(const SourcesCoordinator& self,
                                                               std::int64_t epoch,
                                                               std::string_view setIdSnapshot) {
  return self.indexQueueEpoch_ == epoch && self.currentSetIdentifier() == setIdSnapshot;
}

bool SourcesCoordinator::IndexRunSteps::isNamespaceEligibleForIndexQueue(const SourcesCoordinator& self,
                                                                         std::string_view sourceNamespace,
                                                                         std::int64_t epoch,
                                                                         std::string_view setIdSnapshot) {
  return isIndexQueueRunCurrent(self, epoch, setIdSnapshot) &&
         !isBundledDemoSyntheticFilesystemNamespace(sourceNamespace) &&
         self.activeSourceNamespaces_.contains(std::string(sourceNamespace));
}

bool SourcesCoordinator::IndexRunSteps::isIndexRunCurrent(const SourcesCoordinator& self,
                                                          const IndexRunSnapshot& run) {
  return isIndexTaskGenerationCurrent(self, run.generation) &&
         isIndexQueueRunCurrent(self, run.epoch, run.setId);
}

bool SourcesCoordinator::IndexRunSteps::isNamespaceEligibleForRun(const SourcesCoordinator& self,
                                                                  std::string_view sourceNamespace,
                                                                  const IndexRunSnapshot& run) {
  return isIndexTaskGenerationCurrent(self, run.generation) &&
         isNamespaceEligibleForIndexQueue(self, sourceNamespace, run.epoch, run.setId);
}

void SourcesCoordinator::IndexRunSteps::clearIndexRunBookkeeping(SourcesCoordinator& self) {
  self.currentIndexTask_.reset();
  self.currentIndexRunDescriptor_.reset();
  self.inFlightIndexNamespaces_.clear();
}

void SourcesCoordinator::IndexRunSteps::endRunBeforeDraining(SourcesCoordinator& self) {
  clearIndexRunBookkeeping(self);
  // Requests queued while this run prepared would otherwise wait for a kick that may never come:
  // only a run that drained kicks at its end.
  if (!self.pendingFullFor_.empty() || !self.pendingDeltaFor_.empty() || !self.pendingResumeFor_.empty())
    self.kickIndexQueue();
}

void SourcesCoordinator::IndexRunSteps::endIndexing(SourcesCoordinator& self, double progress) {
  self.indexProgress_ = progress;
  self.setIsIndexing(false);
}

// ---- Requests --------------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::queueFullReindex(std::string sourceNamespace) {
  assertOnMain("queueFullReindex(for:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  if (!activeSourceNamespaces_.contains(sourceNamespace)) co_return;
  if (isBundledDemoSyntheticFilesystemNamespace(sourceNamespace)) co_return;
  auto readType = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceType(sourceNamespace);
  };
  const std::optional<std::string> type = co_await read(std::move(readType));
  if (type == kFeedbinType) co_return;
  LogInfo("queueFullReindex for " + sourceNamespace, LogCategory::indexing);
  pendingFullFor_.insert(sourceNamespace);
  kickIndexQueue();
}

void SourcesCoordinator::addPendingIndexWork(const std::string& sourceNamespace, IndexWorkKind kind) {
  assertOnMain("addPendingIndexWork");
  pendingSetOf(kind, pendingFullFor_, pendingDeltaFor_, pendingResumeFor_).insert(sourceNamespace);
}

// ---- The kick
// ----------------------------------------------------------------------------------------------

void SourcesCoordinator::kickIndexQueue() {
  assertOnMain("kickIndexQueue");
  if (currentIndexTask_) {
    LogInfo("kickIndexQueue - task already running", LogCategory::indexing);
    return;
  }
  LogInfo("kickIndexQueue - starting new task", LogCategory::indexing);
  const std::vector<std::string> full(pendingFullFor_.begin(), pendingFullFor_.end());
  const std::vector<std::string> delta(pendingDeltaFor_.begin(), pendingDeltaFor_.end());
  const std::vector<std::string> resume(pendingResumeFor_.begin(), pendingResumeFor_.end());
  pendingFullFor_.clear();
  pendingDeltaFor_.clear();
  pendingResumeFor_.clear();
  if (full.empty() && delta.empty() && resume.empty()) return;

  IndexRunSnapshot run{0, indexQueueEpoch_, currentSetIdentifier()};
  run.generation = IndexRunSteps::beginIndexTaskGeneration(*this);

  // The later lists replace the earlier: full wins over delta, delta over resume.
  std::map<std::string, IndexRunEntry, std::less<>> work;
  auto record = [&](const std::vector<std::string>& namespaces, IndexWorkKind kind) {
    for (const std::string& sourceNamespace : namespaces) {
      if (auto token = lifecycleRegistry_.token(sourceNamespace, run.setId, SourceRunDomain::ingestion)) {
        work.insert_or_assign(sourceNamespace, IndexRunEntry{kind, std::move(*token)});
      }
    }
  };
  record(resume, IndexWorkKind::resume);
  record(delta, IndexWorkKind::delta);
  record(full, IndexWorkKind::full);
  // Requests of namespaces without a token are dropped with the kick.
  if (work.empty()) return;

  // Full work first, then delta, then resume; a namespace in several lists once, at its first place.
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto* list : {&full, &delta, &resume}) {
    for (const std::string& sourceNamespace : *list) {
      if (seen.insert(sourceNamespace).second) order.push_back(sourceNamespace);
    }
  }

  currentIndexRunDescriptor_ = IndexRunDescriptor{run.generation, work};
  IndexRunSteps::startIndexRunTask(
      *this, [run, order = std::move(order), work = std::move(work)](SourcesCoordinator& self) {
        return IndexRunSteps::drainIndexQueue(self, run, order, work);
      });
}

void SourcesCoordinator::IndexRunSteps::startIndexRunTask(
    SourcesCoordinator& self, std::function<asio::awaitable<void>(SourcesCoordinator&)> body) {
  auto runTask = [weak = self.weak_from_this(), body = std::move(body)]() -> asio::awaitable<void> {
    // Cancellation is looked at where the run can stop cleanly, never as an exception out of a wait.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Started from the main queue, the task would otherwise run inline up to its first wait, and
    // could end before its handle is stored as the current index task.
    co_await platform::yieldNow();
    const std::shared_ptr<SourcesCoordinator> self = weak.lock();
    if (!self) co_return;
    co_await body(*self);
  };
  self.currentIndexTask_ = platform::coSpawn(self.mainQueue_->executor(), std::move(runTask));
}

void SourcesCoordinator::IndexRunSteps::beginDraining(
    SourcesCoordinator& self, const std::map<std::string, IndexSession, std::less<>>& sessions) {
  self.inFlightIndexNamespaces_.clear();
  for (const auto& [sourceNamespace, session] : sessions)
    self.inFlightIndexNamespaces_.insert(sourceNamespace);
  self.setIsIndexing(true);
  self.indexProgress_ = 0.0;
  postGlobalIndexingBegan(std::nullopt, self.currentSetIdentifier(), *self.center_);
}

void SourcesCoordinator::IndexRunSteps::endIndexRun(SourcesCoordinator& self, const IndexRunSnapshot& run,
                                                    bool succeeded) {
  if (succeeded && isIndexQueueRunCurrent(self, run.epoch, run.setId)) {
    postGlobalIndexingEnded(std::nullopt, self.currentSetIdentifier(), *self.center_);
    endIndexing(self, 1.0);
  } else {
    endIndexing(self, 0.0);
  }
  clearIndexRunBookkeeping(self);
  self.kickIndexQueue();
}

// ---- The drain
// ---------------------------------------------------------------------------------------------

asio::awaitable<IndexSessionPreparationResult> SourcesCoordinator::IndexRunSteps::prepareIndexSessionForRun(
    SourcesCoordinator& self, std::string sourceNamespace) {
  if (self.options_.prepareIndexSessionForTesting) {
    auto standIn = self.options_.prepareIndexSessionForTesting(self, std::move(sourceNamespace));
    co_return co_await std::move(standIn);
  }
  auto preparing = self.prepareIndexSession(std::move(sourceNamespace));
  co_return co_await std::move(preparing);
}

asio::awaitable<void> SourcesCoordinator::IndexRunSteps::drainIndexQueue(
    SourcesCoordinator& self, IndexRunSnapshot run, std::vector<std::string> order,
    std::map<std::string, IndexRunEntry, std::less<>> work) {
  self.assertOnMain("drainIndexQueue");
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  if (!isIndexRunCurrent(self, run)) {
    if (isIndexTaskGenerationCurrent(self, run.generation)) endRunBeforeDraining(self);
    co_return;
  }

  // Preparation, one namespace after the other.
  std::map<std::string, IndexSession, std::less<>> sessions;
  bool preparationFailed = false;
  for (const std::string& sourceNamespace : order) {
    if (co_await platform::isCancelled()) break;
    if (!isNamespaceEligibleForRun(self, sourceNamespace, run)) continue;
    const auto entry = work.find(sourceNamespace);
    const std::optional<SourceRunToken> token =
        entry != work.end() ? std::optional<SourceRunToken>(entry->second.runToken) : std::nullopt;
    std::optional<IndexSession> session;
    if (entry != work.end() && entry->second.workKind == IndexWorkKind::resume) {
      auto preparing = self.prepareResumeSession(sourceNamespace);
      session = co_await std::move(preparing);
      if (!session) {
        self.finishSourceTimelineLoad(*token);
        continue;
      }
    } else {
      IndexSessionPreparationResult result;
      // A preparation whose writes the library's disk refused is made again once it takes them:
      // what it stored stays, so the next one stores only the rest.
      for (;;) {
        auto preparing = prepareIndexSessionForRun(self, sourceNamespace);
        result = co_await std::move(preparing);
        if (result.kind != IndexSessionPreparationResult::Kind::persistenceFailed) break;
        auto waiting = waitForWritableLibrary(self, run.generation, run.epoch, run.setId);
        if (!co_await std::move(waiting) || !isNamespaceEligibleForRun(self, sourceNamespace, run)) break;
      }
      if (result.kind != IndexSessionPreparationResult::Kind::prepared) {
        if (token) self.finishSourceTimelineLoad(*token);
        if (result.kind == IndexSessionPreparationResult::Kind::persistenceFailed) preparationFailed = true;
        continue;
      }
      session = std::move(result.session);
    }
    if (session && isNamespaceEligibleForRun(self, sourceNamespace, run)) {
      sessions.insert_or_assign(sourceNamespace, std::move(*session));
    }
  }

  // Draining starts, or the run ends here with nothing to announce.
  if (sessions.empty()) {
    if (isIndexTaskGenerationCurrent(self, run.generation)) {
      if (preparationFailed) self.indexProgress_ = 0.0;
      endRunBeforeDraining(self);
    }
    co_return;
  }
  if (!isIndexRunCurrent(self, run)) {
    if (isIndexTaskGenerationCurrent(self, run.generation)) endRunBeforeDraining(self);
    co_return;
  }
  beginDraining(self, sessions);

  auto turning = runIndexSessionTurns(self, run, order, std::move(sessions), /*logsDroppedFinalize=*/true);
  IndexTurnsResult turns = co_await std::move(turning);

  const bool stoppedEarly =
      (co_await platform::isCancelled()) || !isIndexRunCurrent(self, run) || !turns.remaining.empty();
  if (preparationFailed) {
    LogError("Index run dismissed without success because session preparation persistence failed",
             LogCategory::indexing);
  }
  if (turns.finalizeFailed) {
    LogError("Index run dismissed without success because session finalization failed",
             LogCategory::indexing);
  }
  const bool succeeded = !stoppedEarly && !preparationFailed && !turns.finalizeFailed;

  // What is left goes back to its pending set, unless a newer run or another Set took over.
  if (isIndexTaskGenerationCurrent(self, run.generation) && self.currentSetIdentifier() == run.setId) {
    for (const auto& [sourceNamespace, session] : turns.remaining) {
      if (!self.activeSourceNamespaces_.contains(sourceNamespace)) continue;
      const auto entry = work.find(sourceNamespace);
      self.addPendingIndexWork(sourceNamespace,
                               entry != work.end() ? entry->second.workKind : IndexWorkKind::delta);
    }
  }
  if (isIndexTaskGenerationCurrent(self, run.generation)) endIndexRun(self, run, succeeded);
}

asio::awaitable<SourcesCoordinator::IndexTurnsResult> SourcesCoordinator::IndexRunSteps::runIndexSessionTurns(
    SourcesCoordinator& self, const IndexRunSnapshot& run, std::vector<std::string> order,
    std::map<std::string, IndexSession, std::less<>> sessions, bool logsDroppedFinalize) {
  IndexTurnsResult result;
  std::size_t turn = 0;
  auto forget = [&](const std::string& sourceNamespace) {
    sessions.erase(sourceNamespace);
    order.erase(std::remove(order.begin(), order.end(), sourceNamespace), order.end());
    if (isIndexTaskGenerationCurrent(self, run.generation))
      self.inFlightIndexNamespaces_.erase(sourceNamespace);
  };

  while (!sessions.empty()) {
    if ((co_await platform::isCancelled()) || !isIndexRunCurrent(self, run) || order.empty()) break;
    // Removing a namespace from the order never moves the counter back.
    const std::string sourceNamespace = order[turn % order.size()];
    ++turn;
    const auto found = sessions.find(sourceNamespace);
    if (found == sessions.end()) continue;
    if (!isNamespaceEligibleForRun(self, sourceNamespace, run)) {
      forget(sourceNamespace);
      continue;
    }

    // The batch moves the cursor of the session where it stands in the table: only this task
    // touches the table, and a map's elements stay where they are while others come and go.
    IndexSession& session = found->second;
    const std::int64_t count = session.sourceType == kMailType ? kMailIndexBatchSize : kIndexBatchSize;
    auto batch = self.processIndexSessionBatch(session, count, run.generation, run.epoch, run.setId);
    const bool exhausted = co_await std::move(batch);
    LogInfo("[RoundRobin] ns=" + sourceNamespace + " progress=" + std::to_string(session.processed()) + "/" +
                std::to_string(session.total()),
            LogCategory::indexing);
    if (exhausted) {
      if (isNamespaceEligibleForRun(self, sourceNamespace, run)) {
        auto finalizing = self.finalizeIndexSession(sourceNamespace, std::move(session), run.generation,
                                                    run.epoch, run.setId);
        if (!co_await std::move(finalizing)) result.finalizeFailed = true;
      } else if (logsDroppedFinalize) {
        LogInfo("Dropping stale index session finalize for " + sourceNamespace, LogCategory::indexing);
      }
      forget(sourceNamespace);
    }

    if (!isIndexRunCurrent(self, run)) break;
    try {
      co_await self.clock_->sleep(self.mainQueue_->executor(), kIndexTurnPause);
    } catch (const std::system_error&) {
      // A cancelled pause leads to the next check, which ends the turns.
    }
  }
  result.remaining = std::move(sessions);
  co_return result;
}

}  // namespace quorvel
