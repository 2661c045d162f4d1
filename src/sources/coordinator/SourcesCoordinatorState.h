// What the sources coordinator holds: its collaborators and fixed settings, then its main-queue
// state by concern. The coordinator inherits it last, so the fields are made after and destroyed
// before every other part of it, in the order written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/shell/WeakObserverTable.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/coordinator/SourcesCoordinatorOptions.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"
#include "sources/coordinator/watchers/RefusedWatcherBatches.h"
#include "sources/indexing/IndexRun.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class PathMonitor;
class SignpostLog;
class UserDefaults;
}  // namespace platform

class CoordinatorIndexers;
class MailTitleBatcher;
class MailTitleOverrideWorker;
class ReconcilePlanner;
class SourceLifecycleRegistry;
class UnreadableFileRetries;

class SourcesCoordinatorState {
 protected:
  // The options' collaborators, or the shared ones where an option is empty.
  SourcesCoordinatorState(SourcesCoordinatorVocabulary::StartupMode mode, SourcesDatabase& database,
                          SourceLifecycleRegistry& lifecycleRegistry, SourcesCoordinatorOptions options);
  ~SourcesCoordinatorState();
  SourcesCoordinatorState(const SourcesCoordinatorState&) = delete;
  SourcesCoordinatorState& operator=(const SourcesCoordinatorState&) = delete;

  // The database's reads and writes, as the coordinator's steps make them.
  template <class F>
  auto read(F fn) {
    return database_.performRead(std::move(fn));
  }
  template <class F>
  auto write(F fn) {
    return database_.performWrite(std::move(fn));
  }
  template <class F>
  auto writeThrowing(F fn) {
    return database_.performWriteThrowing(std::move(fn));
  }

  SourcesDatabase& database_;
  SourceLifecycleRegistry& lifecycleRegistry_;
  const SourcesCoordinatorVocabulary::StartupMode startupMode_;
  SourcesCoordinatorOptions options_;
  platform::UserDefaults* defaults_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  bool skipReconciliationFlag_ = false;
  std::unique_ptr<platform::SignpostLog> ownSignpostLog_;
  const platform::SignpostLog* reconcileSignpostLog_ = nullptr;
  std::unique_ptr<CoordinatorIndexers> indexers_;

  // Published source state.
  std::vector<SourceStore::SourceRecord> noteSources_;
  std::vector<std::string> activeSourceList_;
  bool hasHydratedActiveSources_ = false;
  ActiveSourcesBootstrapState activeSourcesBootstrapState_;
  std::set<std::string> activeSourceNamespaces_;
  std::int64_t activeSourcesRevision_ = 0;
  WeakObserverTable<SourcesCoordinatorObserver> observers_;

  // Start-up and Set switch.
  bool startupTimelineFirstSnapshotRendered_ = false;
  std::int64_t bootstrapRunGeneration_ = 0;
  std::optional<CoordinatorBootstrapRun> currentBootstrapRun_;
  std::int64_t currentSetSwitchGeneration_ = 0;
  std::optional<SetTransitionRun> currentSetTransitionRun_;
  std::string lifecycleSelectedSetId_;

  // Running watchers and the browser clip queue.
  std::map<std::string, SourceWatcherHandle, std::less<>> sourceWatchers_;
  // Files of folders and vaults whose last read the system refused; made by create().
  std::unique_ptr<UnreadableFileRetries> unreadableFiles_;
  // File batches waiting for the library's disk to take writes again.
  RefusedWatcherBatches refusedWatcherBatches_;
  // The last file batch of each source, which the next one waits for.
  std::map<std::string, platform::TaskHandle, std::less<>> lastFileBatchByNamespace_;
  // Folder and vault sources whose folder is not there now.
  std::map<std::string, SourceFolderNotice, std::less<>> folderNotices_;
  // Sources watched on a folder just taken for theirs, whose files may still be arriving: no
  // reconcile deletes their items until the folder has stopped changing (the task that looks).
  std::map<std::string, platform::TaskHandle, std::less<>> arrivingFolders_;
  // The folders of drives mounted below a source's root that were away at its watcher's start.
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> drivesAway_;
  BrowserClipDrainState browserClipDrain_;
  std::optional<platform::TaskHandle> browserClipRecoveryLoopTask_;

  // Convergence.
  std::map<std::string, std::int64_t, std::less<>> sourceConvergenceTokenByNamespace_;
  std::map<std::string, platform::TaskHandle, std::less<>> sourceConvergenceTaskByNamespace_;
  std::map<std::string, SourceConvergenceMode, std::less<>> sourceConvergenceModeByNamespace_;

  // Reconciliation.
  std::unique_ptr<ReconcilePlanner> reconcilePlanner_;
  ReconciliationState reconciliation_;

  // Index queue and index progress.
  bool isIndexing_ = false;
  double indexProgress_ = 0;
  std::int64_t noteCount_ = 0;
  std::int64_t embeddingsDone_ = 0;
  std::int64_t embeddingsTotal_ = 0;
  std::optional<platform::TaskHandle> currentIndexTask_;
  std::int64_t indexTaskGeneration_ = 0;
  std::int64_t indexQueueEpoch_ = 0;
  std::optional<IndexRunDescriptor> currentIndexRunDescriptor_;
  std::set<std::string> pendingDeltaFor_;
  std::set<std::string> pendingFullFor_;
  std::set<std::string> pendingResumeFor_;
  std::set<std::string> inFlightIndexNamespaces_;
  std::set<std::string> pendingActivationFor_;
  bool indexScanOnly_ = false;
  std::set<std::int64_t> youtubeTranscriptUpgradesInFlight_;

  // Titles and AI sweep bookkeeping.
  TitleRegenerationState titleRegeneration_;
  SweepBookkeepingState sweepBookkeeping_;
  std::set<std::string> aiPipelineDiscoveryInFlight_;
  // How often each item was handed over by the namespace's sweeps in this run.
  std::map<std::string, std::map<std::int64_t, int>, std::less<>> sweepEnqueueCountsByNamespace_;
  TitleModelState titleModel_;
  // Made by the coordinator's initialiser and kept for its life.
  std::unique_ptr<MailTitleBatcher> mailTitleBatcher_;
  // Made on first use and kept.
  std::unique_ptr<MailTitleOverrideWorker> mailTitleWorker_;

  // Mail access.
  std::map<std::string, platform::TaskHandle, std::less<>> mailAccessPollTasks_;
  bool shouldNotifyMailAccessRestored_ = false;
  std::set<std::string> mailAccessPromptedNamespaces_;

  // Background AI.
  std::optional<platform::TaskHandle> bgPrecomputeTask_;
  bool backgroundTasksActive_ = false;
  std::int64_t bgWorkCount_ = 0;
  std::optional<platform::TaskHandle> autoAIDaemonTask_;

  // Coverage.
  CoordinatorCoverage coverage_;
  std::optional<platform::TaskHandle> coverageRecomputeTask_;
  bool coverageRecomputePending_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastCoverageRecomputeAt_;

  // System state.
  bool systemSleeping_ = false;
  std::unique_ptr<platform::PathMonitor> pathMonitor_;

  // Kept so that a released coordinator hears nothing more.
  std::vector<platform::NotificationCenter::Observation> observations_;
};

}  // namespace quorvel
