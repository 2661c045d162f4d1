// One maintenance run: the idle and pipeline gates, then the upkeep steps decided on the figures
// read once before any of them, then the completion line.
#include "maintenance/DatabaseMaintenanceController.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/time/UserIdleMonitor.h"
#include "database/Statement.h"
#include "maintenance/MaintenanceEngine.h"
#include "maintenance/MaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// What a run reads on the main queue before it touches anything.
struct MaintenanceRunStart {
  // Empty means there is no current Set, and the run then passes over the HTML backfill at its
  // end.
  std::string setId;
  // A copy taken on the main queue, so one run keeps to the same thresholds from start to end even
  // if policy_ changes between its steps.
  DatabaseMaintenanceController::Policy policy;
  bool idleEligible = false;
};

// Read in one main-queue call just before the full vacuum is decided, and after
// ensureAutoVacuumConfiguredForIncremental, which can still change the pending flag during the
// run.
struct FullVacuumSettings {
  bool pendingActivation = false;
  // Seconds since 1970; zero or less counts as no full vacuum so far and lifts the cooldown.
  double lastFullVacuumAt = 0;
};

// Either test is enough: a WAL large in itself, or one large beside its database. With a ratio
// threshold of 0.5, a 60 MB WAL beside a 100 MB database gives 0.6 and calls for a checkpoint,
// however high walRestartBytes is.
bool walCallsForCheckpoint(const DatabaseMaintenanceMetrics& metrics,
                           const DatabaseMaintenanceController::Policy& policy) {
  if (metrics.walBytes >= policy.walRestartBytes) return true;
  // A database size of zero must not reach the division; the ratio then counts as not met.
  return metrics.dbBytes > 0 &&
         static_cast<double>(metrics.walBytes) / static_cast<double>(metrics.dbBytes) >=
             policy.walToDbRatioThreshold;
}

// All three limits must be met. With limits of 0.25, 100 MB and 200 MB, a 300 MB file with 90 MB
// to reclaim meets the ratio (0.3) and the size but not the reclaimable bytes, so it is no
// candidate.
bool isFullVacuumCandidate(const DatabaseMaintenanceMetrics& metrics,
                           const DatabaseMaintenanceController::Policy& policy) {
  return metrics.freelistRatio >= policy.fullVacuumFreelistRatio &&
         metrics.reclaimableBytes >= policy.fullVacuumReclaimBytes &&
         metrics.dbBytes >= policy.fullVacuumMinDbBytes;
}

// Two results, one of them failed, after 1200 ms end the line with "actions=2, elapsedMs=1200,
// failures=true)".
std::string completionLine(DatabaseMaintenanceController::Trigger trigger,
                           const std::vector<DatabaseMaintenanceActionResult>& results,
                           std::int64_t elapsedMs) {
  const bool failures =
      std::any_of(results.begin(), results.end(),
                  [](const DatabaseMaintenanceActionResult& result) { return !result.success; });
  std::string line = "[Maintenance] run completed (trigger=";
  line.append(toString(trigger));
  line.append(", actions=").append(std::to_string(results.size()));
  line.append(", elapsedMs=").append(std::to_string(elapsedMs));
  line.append(", failures=").append(failures ? "true" : "false");
  line.push_back(')');
  return line;
}

}  // namespace

asio::awaitable<void> DatabaseMaintenanceController::executeRunDetached(Trigger trigger) {
  // The steady clock measures the run, so a change of the system time does not distort the logged
  // duration.
  const std::chrono::steady_clock::time_point runStartedAt = clock_.steadyNow();

  auto readStart = platform::runOn(mainQueue_.executor(), [this] {
    MaintenanceRunStart start{currentSetIdentifierFromDefaults(defaults_), policy_, false};
    // While the user is active in the program, idleness is measured against the foreground limit;
    // otherwise the background grace period has to be over.
    start.idleEligible = activity_.isActive()
                             ? idleMonitor_.isIdle(start.policy.foregroundIdleSeconds)
                             : idleMonitor_.isBackgroundGraceElapsed(start.policy.backgroundGraceSeconds);
    return start;
  });
  const MaintenanceRunStart start = co_await std::move(readStart);
  // Refers into start, which lives in the coroutine frame, so it stays valid across every co_await
  // below.
  const Policy& policy = start.policy;
  if (!start.idleEligible) {
    LogInfo("[Maintenance] skipped (not idle eligible)", LogCategory::database);
    co_return;
  }

  asio::awaitable<MaintenancePipeline::Snapshot> readSnapshot = pipeline_.maintenanceSnapshot();
  const MaintenancePipeline::Snapshot snapshot = co_await std::move(readSnapshot);
  // A single online task or file operation is enough to give up the run. The snapshot itself holds
  // nothing; the full vacuum further down asks for its own hold.
  if (snapshot.onlineStageTasks > 0 || snapshot.fileIOInFlight >= 1) {
    LogInfo("[Maintenance] skipped (pipeline busy: online=" + std::to_string(snapshot.onlineStageTasks) +
                ", fileIO=" + std::to_string(snapshot.fileIOInFlight) + ")",
            LogCategory::database);
    co_return;
  }

  // Every decision below uses these figures, even after the actions have changed the file.
  asio::awaitable<DatabaseMaintenanceMetrics> readMetrics = engine_.databaseMaintenanceMetrics();
  const DatabaseMaintenanceMetrics metrics = co_await std::move(readMetrics);
  // Only for its side effect: it keeps the pending-activation setting up to date.
  asio::awaitable<bool> configure = engine_.ensureAutoVacuumConfiguredForIncremental();
  co_await std::move(configure);

  std::vector<DatabaseMaintenanceActionResult> results;
  if (walCallsForCheckpoint(metrics, policy)) {
    asio::awaitable<DatabaseMaintenanceActionResult> checkpoint =
        engine_.runCheckpoint(SQLiteCheckpointMode::restart);
    DatabaseMaintenanceActionResult checkpointResult = co_await std::move(checkpoint);
    results.push_back(std::move(checkpointResult));
  }
  // This step and the FTS one are called in each run that passes the gates, and the engine decides
  // whether they are due. Both results are recorded, so the completion line counts at least two
  // actions.
  asio::awaitable<DatabaseMaintenanceActionResult> optimize = engine_.runPragmaOptimizeIfDue();
  DatabaseMaintenanceActionResult optimizeResult = co_await std::move(optimize);
  results.push_back(std::move(optimizeResult));
  asio::awaitable<DatabaseMaintenanceActionResult> ftsOptimize = engine_.runFTSOptimizeIfDue();
  DatabaseMaintenanceActionResult ftsOptimizeResult = co_await std::move(ftsOptimize);
  results.push_back(std::move(ftsOptimizeResult));

  if (metrics.freelistRatio >= policy.incrementalFreelistRatio &&
      metrics.reclaimableBytes >= policy.incrementalReclaimBytes) {
    // The figures are not read again between steps, so only the step limit or a failure ends the
    // loop. With 3 steps of 1000 pages, a run asks for at most 3000 pages; a limit of zero runs
    // none.
    for (int step = 0; step < policy.incrementalMaxStepsPerRun; ++step) {
      asio::awaitable<DatabaseMaintenanceActionResult> vacuum =
          engine_.runIncrementalVacuum(policy.incrementalPagesPerStep);
      DatabaseMaintenanceActionResult vacuumResult = co_await std::move(vacuum);
      results.push_back(std::move(vacuumResult));
      // The failed step is already in the list, so it still shows up in the completion line.
      if (!results.back().success) break;
    }
  }

  // Noted before the vacuum, so the cooldown counts from when the decision was made.
  const double now = secondsSince1970(clock_.wallNow());
  auto readSettings = platform::runOn(mainQueue_.executor(), [this] {
    return FullVacuumSettings{defaults_.boolean(kPendingAutoVacuumActivationKey),
                              defaults_.doubleValue(kLastFullVacuumAtKey)};
  });
  const FullVacuumSettings settings = co_await std::move(readSettings);
  // A pending activation overrides both the size limits and the cooldown. Without it, a candidate
  // last vacuumed at 1000000 waits at 1500000 if the cooldown is 604800, since only 500000 seconds
  // have passed.
  const bool fullVacuumDue =
      settings.pendingActivation || (isFullVacuumCandidate(metrics, policy) &&
                                     (settings.lastFullVacuumAt <= 0 ||
                                      now - settings.lastFullVacuumAt >= policy.fullVacuumCooldownSeconds));
  if (fullVacuumDue) {
    asio::awaitable<bool> acquire = pipeline_.acquireMaintenanceHold(kMaintenanceHoldTimeout);
    const bool held = co_await std::move(acquire);
    if (held) {
      asio::awaitable<DatabaseMaintenanceActionResult> vacuum = engine_.runFullVacuumExclusive();
      DatabaseMaintenanceActionResult vacuumResult = co_await std::move(vacuum);
      results.push_back(std::move(vacuumResult));
      // The hold goes back whether the vacuum succeeded or not, and before the backfill, which
      // needs the pipeline's hold for itself.
      asio::awaitable<void> release = pipeline_.releaseMaintenanceHold();
      co_await std::move(release);
      // Nothing was added since the vacuum, so the last result is its own. A failure leaves the
      // old date in place, and the cooldown does not keep the next run from trying again.
      if (results.back().success) {
        auto store = platform::runOn(mainQueue_.executor(),
                                     [this, now] { defaults_.setDouble(kLastFullVacuumAtKey, now); });
        co_await std::move(store);
      }
    } else {
      // No vacuum ran, yet this counts as a failure in the completion line; the stored date stays
      // as it was.
      results.push_back(
          DatabaseMaintenanceActionResult{"full_vacuum", clock_.wallNow(), 0, false, "hold_timeout"});
    }
  }

  if (!start.setId.empty()) {
    asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> backfill =
        runHTMLExtractionBackfillIfNeeded(start.setId);
    std::optional<DatabaseMaintenanceActionResult> result = co_await std::move(backfill);
    // An empty optional means the backfill had nothing to report, and the action count does not
    // grow.
    if (result) results.push_back(std::move(*result));
  }

  if (runResultsForTesting_) runResultsForTesting_(results);
  const std::chrono::duration<double, std::milli> elapsed = clock_.steadyNow() - runStartedAt;
  LogInfo(completionLine(trigger, results, std::llround(elapsed.count())), LogCategory::database);
}

}  // namespace quorvel
