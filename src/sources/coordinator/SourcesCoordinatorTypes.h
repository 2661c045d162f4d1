// The values the source coordinator hands out and keeps: its runs, its watcher records, the counts
// of a watcher batch, the coverage of the library and the answers of its index runs, removals and
// Feedbin setup.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "database/processing/ProcessingCounts.h"
#include "database/sources/SourceLifecycle.h"
#include "platform/Coroutines.h"
#include "sources/coordinator/FeedbinSourceCreation.h"
#include "sources/coordinator/SecuredFileURL.h"
#include "sources/indexing/IndexSession.h"
#include "sources/indexing/SourceTreeWalk.h"
#include "sources/mail/MailPermissionProbe.h"
#include "sources/reconcile/FilesystemReconcileRun.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/WatcherFilesystemBatchApplyRecords.h"

namespace quorvel {

namespace platform {
class Clock;
}  // namespace platform

class SourcesCoordinator;

// One start-up pass; a newer pass or a Set switch supersedes it.
struct CoordinatorBootstrapRun {
  std::int64_t generation = 0;
  bool operator==(const CoordinatorBootstrapRun&) const = default;
};

// The record of one running watcher, stored under its namespace while it runs; never changed in
// place.
struct SourceWatcherHandle {
  std::shared_ptr<SourceWatcher> watcher;
  // The folder whose security-scoped access this start opened or tried to open; none for Mail,
  // Feedbin and Browser Clips watchers.
  std::optional<std::filesystem::path> securedURL;
  // Whether this start's access request opened access: only then does the teardown end it.
  bool didStartSecurityScope = false;
  // A fresh random UUID for every installed watcher, telling it from earlier and later watchers of
  // the same namespace.
  std::string identityToken;
  // The source's ingestion token, taken when the start began.
  SourceRunToken runToken;
};

// A folder or vault source whose folder is not there, is not the folder it was added with, or
// cannot be watched, while that lasts: its items are kept, its Sources row and one alert say so,
// and the folder is looked for (its watcher started again) until it is watched again.
struct SourceFolderNotice {
  SourceRootPresence presence = SourceRootPresence::missing;
  // Where the folder was looked for.
  std::filesystem::path root;
  // Why a watcher could not be started on a folder that is there; empty for a folder not there.
  std::string watchFailure;
  // The look-out for the folder to come back.
  platform::TaskHandle lookout;
  // The alert that told it, while it may be up.
  std::optional<std::uint64_t> alert;
  // The paths of the source's items, read once for the judgement of another folder at the root.
  std::optional<std::vector<std::string>> itemPaths;
  // What the last look found in a folder at the root that holds the source's files: it is taken
  // only once a later look finds the same, as a copy still arriving is not the source's yet.
  std::optional<std::string> arrivingEntries;
};

// What a watcher start came to.
enum class StartFileWatcherResult {
  alreadyRunning,            // a current watcher was kept
  started,                   // installed, or a synthetic demo namespace that needs none
  failedBookmarkResolution,  // the source's folder (or clip queue folder) was not found
  failedToStart,             // every other refusal or failure
};
// The case name ("alreadyRunning").
std::string_view toString(StartFileWatcherResult result);

// What one watcher batch did, for its summary line. A missing key counts as 0.
struct WatcherProcessingMetrics {
  std::map<std::string, std::int64_t, std::less<>> extractionOutcomeCounts;
  std::map<std::string, std::int64_t, std::less<>> materializationDecisionCounts;
  // Stored changes after which the timeline reloads its snapshot.
  std::int64_t mutationCountForSnapshotReload = 0;
  // Items the upserts removed because their identity left their path, each announced as deleted.
  std::vector<WatcherFilesystemDeletedNotification> deletedNotifications;
  // Files that are there but whose reads the system refused.
  std::vector<std::string> unreadablePaths;
  void recordDecisionKey(const std::string& key) { ++materializationDecisionCounts[key]; }
  void recordMutation(bool requiresSnapshotReload) {
    if (requiresSnapshotReload) ++mutationCountForSnapshotReload;
  }
  // Adds the applier's counts key by key, its mutation count, its removed items and unread files.
  void merge(const WatcherFilesystemBatchApplyResult& result);
  // "key=count" pairs by ascending key, joined by ", "; the empty text for no keys.
  std::string extractionSummary() const;
  std::string decisionSummary() const;
};

// The Browser Clips queue's run-time state, all of it on the main queue: watcher starts under way,
// the one drain task of each namespace with the token that owns its entries, the namespaces asked
// for another pass while theirs ran, the backlog warnings written, and the last line the failure log
// wrote under each key.
struct BrowserClipDrainState {
  struct LoggedFailure {
    std::chrono::steady_clock::time_point lastLoggedAt;
    std::string message;
  };
  std::set<std::string> watcherStartsInFlight;
  std::map<std::string, platform::TaskHandle, std::less<>> drainTasks;
  std::map<std::string, std::string, std::less<>> drainTokens;
  std::set<std::string> drainRequestedAgain;
  // Written once a backlog episode, until a pass sees the queue empty or young again.
  std::set<std::string> backlogAgeWarningActive;
  // Lives as long as the coordinator; entries are never removed.
  std::map<std::string, LoggedFailure, std::less<>> failureLog;

  // A watcher teardown: cancels the namespace's drain task and drops its entries but the failure
  // log's. The cancelled task then finds no token of its own and leaves the entries of a newer one.
  void forgetNamespace(const std::string& sourceNamespace);
};

// The coordinator's reconcile bookkeeping, per namespace, on the main queue.
struct ReconciliationState {
  // The reconcile progress shown for one namespace: one generation per run, never going back.
  struct ProgressState {
    std::int64_t generation = 0;
    std::optional<double> floor;
    bool completed = false;
  };

  std::map<std::string, std::int64_t, std::less<>> mailReconcileTokenByNamespace;
  std::map<std::string, platform::TaskHandle, std::less<>> mailReconcileTaskByNamespace;
  // At most one file-system reconcile run per namespace; only the run's own end, or a teardown of
  // its source, removes it.
  std::map<std::string, FilesystemReconcileRun, std::less<>> filesystemReconcileRunByNamespace;
  std::uint64_t lastFilesystemReconcileRunId = 0;
  std::set<std::string> reconciliationInFlight;
  std::map<std::string, ProgressState, std::less<>> reconcileProgressStateByNamespace;
};

// How deleting the rows of vanished files ended: every orphan handled; a delete refused because the
// run, the source or the item's owner changed; or a delete that failed. Deletions before a stale or
// failed one stay.
enum class ReconcileDeletedItemsResult { completed, stale, failed };

// What the coordinator's coverage means: the share of items with titles, of items with summaries,
// of days and of dayparts with summaries.
struct CoordinatorCoverage {
  double titles = 0;
  double notes = 0;
  double days = 0;
  double dayparts = 0;
  bool operator==(const CoordinatorCoverage&) const = default;
};

// The sums the coverage fractions are made of: N, T, S, D, DS and PS.
using CoordinatorCoverageSums = CoverageCounts;

// One switch to a Set; a newer switch, or another Set stored as current, supersedes it.
struct SetTransitionRun {
  std::int64_t generation = 0;
  std::string setId;  // trimmed
  std::uint64_t switchRequestId = 0;
  bool operator==(const SetTransitionRun&) const = default;
};

// What the start-up work of a source of a start-up pass or a Set switch checks and hands on.
struct CoordinatorSourceCatchUpPlan {
  // Whether the pass or switch that started the work still may act.
  std::function<bool(const SourcesCoordinator&)> isCurrent;
  bool traceWatcherStart = false;
  std::string mailReason;
  // The Set id a Mail catch-up is for: the current one when none.
  std::optional<std::string> mailSetId;
};

// One poll of a namespace's Mail folder, with what it needs taken on the main queue.
struct CoordinatorMailAccessPoll {
  std::weak_ptr<SourcesCoordinator> coordinator;
  std::string sourceNamespace;
  std::string accountPath;
  // The poll's own handle, set before the spawning turn ends.
  std::shared_ptr<platform::TaskHandle> slot;
  asio::any_io_executor main;
  platform::Clock* clock = nullptr;
  std::function<MailPermissionProbeResult(const std::string& accountPath)> probe;
};

// The title regeneration the user started: in progress while isRegenerating; its progress counts
// the pending ids that got a title.
struct TitleRegenerationState {
  bool isRegenerating = false;
  double progress = 0;
  std::string phase;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::set<std::int64_t> pendingIds;
  bool operator==(const TitleRegenerationState&) const = default;
};

// The bookkeeping of the automatic title sweep and of the per-namespace pipeline sweeps.
struct SweepBookkeepingState {
  std::set<std::int64_t> pendingAutoTitleIds;
  std::int64_t autoTitlesBatchDone = 0;
  std::int64_t autoTitlesBatchTotal = 0;
  std::map<std::string, std::set<std::int64_t>, std::less<>> aiPipelinePending;
  std::map<std::string, std::int64_t, std::less<>> aiPipelineTotal;
  std::map<std::string, bool, std::less<>> aiPipelineActive;
  std::map<std::string, bool, std::less<>> aiPipelinePaused;
  bool operator==(const SweepBookkeepingState&) const = default;
};

// Whether a local model can title items, and what the start-up progress display was told.
struct TitleModelState {
  // A loading announcement is open: the next check does not announce again.
  bool helperLoadingActive = false;
  bool hasLocalTitleModel = false;
  // The title sweep waits for a local model; the first check that finds one starts it.
  bool titlesWaitingForModel = false;
  bool operator==(const TitleModelState&) const = default;
};

// What one pass of the auto-AI daemon does.
struct AutoAIDecision {
  bool shouldKickSummaries = false;
  bool shouldUpdateTitles = false;
  bool operator==(const AutoAIDecision&) const = default;
};

// One source of a stop, as the pipeline wait asks for it.
struct StoppedSourcePipeline {
  std::int64_t sourceId = 0;
  std::optional<std::uint64_t> tokenGeneration;
};

// Whether the completion write of an index session was applied.
struct IndexSessionFinalizeResult {
  bool persisted = false;
};

// What the round-robin turns of an index run left: the sessions not finished and whether a
// finalisation failed.
struct IndexRunTurnsResult {
  std::map<std::string, IndexSession, std::less<>> remaining;
  bool finalizeFailed = false;
};

}  // namespace quorvel
