// The one run-time owner of every source: its state, its construction, and what it publishes about
// the active sources. It lives on the main queue: every field is touched there only (asserted).
// The shell owns it through a shared_ptr; observers and tasks hold it weakly.
#pragma once

#include <any>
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
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/LaunchArguments.h"
#include "core/settings/MailSourceConfig.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/PathMonitor.h"
#include "platform/Signpost.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/clips/BrowserClipsImport.h"
#include "sources/coordinator/CostWarningPresenting.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/coordinator/SourcesCoordinatorOptions.h"
#include "sources/coordinator/SourcesCoordinatorRules.h"
#include "sources/coordinator/SourcesCoordinatorState.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/coordinator/SourcesCoordinatorVocabulary.h"
#include "sources/coordinator/indexing/CoordinatorIndexers.h"
#include "sources/coordinator/watchers/UnreadableFileRetries.h"
#include "sources/export/MarkdownExport.h"
#include "sources/indexing/IndexRun.h"
#include "sources/indexing/IndexSession.h"
#include "sources/indexing/SourceIndexer.h"
#include "sources/mail/MailAccountDiscovery.h"
#include "sources/reconcile/FilesystemReconcileRun.h"
#include "sources/reconcile/ReconcilePlanner.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

// The platform's and the collaborators' types are declared with the options.
enum class LogCategory : std::uint8_t;
class SourceLifecycleRegistry;
class FeedbinCredentialsStore;

class SourcesCoordinator final : public SourcesCoordinatorRules,
                                 public SourcesCoordinating,
                                 public SetDeletionSourceLifecycle,
                                 public SourceWatcherDelegate,
                                 public std::enable_shared_from_this<SourcesCoordinator>,
                                 private SourcesCoordinatorState {
 public:
  // Main queue. In automatic mode every observer is registered and the path monitor runs on
  // return; the start-up tasks begin only after the calling turn has ended.
  static std::shared_ptr<SourcesCoordinator> create(StartupMode mode, SourcesDatabase& database,
                                                    SourceLifecycleRegistry& lifecycleRegistry,
                                                    Options options);
  ~SourcesCoordinator() override;
  SourcesCoordinator(const SourcesCoordinator&) = delete;
  SourcesCoordinator& operator=(const SourcesCoordinator&) = delete;

  // ---- Collaborators and fixed settings --------------------------------------------------------------
  StartupMode startupMode() const { return startupMode_; }
  SourcesDatabase& database() const { return database_; }
  SourceLifecycleRegistry& lifecycleRegistry() const { return lifecycleRegistry_; }
  bool skipReconciliationFlag() const { return skipReconciliationFlag_; }
  const Hooks& hooks() const { return options_.hooks; }
  // False only in automatic mode inside a hosted test process.
  bool browserClipRecoveryIsAllowed() const;
  platform::MainQueue& mainQueue() const { return *mainQueue_; }
  platform::Clock& clock() const { return *clock_; }
  platform::UserDefaults& defaults() const { return *defaults_; }
  const platform::SignpostLog& reconcileSignpostLog() const { return *reconcileSignpostLog_; }
  // Every plan of every source, one at a time; made on first use over the utility executor and kept.
  ReconcilePlanner& reconcilePlanner();
  // One indexer a source type, and the worker that stores the messages of Mail index sessions.
  CoordinatorIndexers& indexers();
  SummaryService& summaryService() const;
  TaggingService& taggingService() const;

  // ---- Main-queue state ---------------------------------------------------------------------------------
  bool startupTimelineFirstSnapshotRendered() const;
  bool hasPathMonitor() const;
  bool hasAutoAIDaemonTask() const;
  bool systemSleeping() const;
  void setSystemSleeping(bool sleeping);
  bool isIndexing() const;
  void setIsIndexing(bool indexing);
  bool backgroundTasksActive() const;
  std::int64_t bgWorkCount() const;
  void setBackgroundWork(platform::TaskHandle task, std::int64_t workCount);
  const std::set<std::string>& activeSourceNamespaces() const override;
  // Republishes when the set differs from the current one.
  void setActiveSourceNamespaces(std::set<std::string> namespaces);
  // Republishes through the active-set publisher when the flag changes.
  void setHasHydratedActiveSources(bool hydrated);
  const ActiveSourcesBootstrapState& activeSourcesBootstrapState() const;
  std::int64_t activeSourcesRevision() const;
  std::string lifecycleSelectedSetId() const;
  void setLifecycleSelectedSetId(std::string setId);

  Coverage overallCoverage() const;
  bool isCoverageRecomputeRunning() const;

  // ---- SourcesCoordinating ---------------------------------------------------------------------------
  // Replays the active list, the bootstrap state and the indexing flag to the new observer.
  void addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) override;
  void removeObserver(const SourcesCoordinatorObserver* observer);
  asio::awaitable<BrowserClipsSafetySyncResult> syncBrowserClipsFromSafetyFolder() override;
  void kickAutoAIBackgroundNow() override;
  bool hasHydratedActiveSources() const override;
  std::vector<std::string> activeSourceList() const override;
  std::optional<std::string> folderNotice(std::string_view sourceNamespace) const override;
  asio::awaitable<void> processFileChanges(std::vector<SourceChange> changes, std::string sourceNamespace,
                                           std::optional<std::string> expectedWatcherIdentityToken) override;
  asio::awaitable<MarkdownExportCounts> markdownExportCounts() override;
  asio::awaitable<MarkdownExportResult> exportAllItemsAsMarkdown(
      std::filesystem::path folder, MarkdownExportProgressHandler progress) override;

  // ---- Markdown export -------------------------------------------------------------------------------
  // Main queue. MarkdownExportService's operations, their workers on the utility executor; the two
  // above are its too. The file rules are MarkdownExport's, the drag-out's DragCombinedExport's.
  asio::awaitable<MarkdownExportResult> exportItemAsMarkdown(std::int64_t itemId, std::filesystem::path to,
                                                             MarkdownExportFilenameContext filenameContext);
  asio::awaitable<MarkdownExportResult> exportItemsAsMarkdown(std::vector<std::int64_t> itemIds,
                                                              std::filesystem::path to,
                                                              MarkdownExportFilenameContext filenameContext,
                                                              MarkdownExportProgressHandler progress);
  asio::awaitable<std::optional<std::string>> suggestedMarkdownExportFileName(
      std::int64_t itemId, MarkdownExportFilenameContext filenameContext);
  asio::awaitable<std::vector<std::int64_t>> listAllItemIdsForMarkdownExport();

  // ---- Browser Clips transfers -----------------------------------------------------------------------
  // Main queue. Every clip of the current Set's Browser Clips source into the folder, written by
  // BrowserClipsExport on the utility executor in a task of its own; the number of files written.
  // Throws BrowserClipsTransferError.
  asio::awaitable<std::int64_t> exportBrowserClips(std::filesystem::path to) override;
  using BrowserClipsImportResult = ::quorvel::BrowserClipsImportResult;
  // Main queue. Every clip Markdown file under the folder whose clip the current Set's Browser
  // Clips source does not hold as a live item, written with its model output by BrowserClipsImport
  // on the utility executor in a task of its own; with at least one imported, one items-mutated
  // notice, one maintenance request and one pipeline wake. Throws BrowserClipsTransferError or the
  // database error that stopped it (announcing the clips imported before it first).
  asio::awaitable<BrowserClipsImportResult> importBrowserClips(std::filesystem::path from) override;

  // ---- Publishing ----------------------------------------------------------------------------------------
  void updateActiveSourcePublishers(std::optional<bool> hydratedOverride);
  // Publishes nothing for a token of a source without a Set.
  void finishSourceTimelineLoad(const SourceRunToken& token);
  std::int64_t beginReconcileProgress(const std::string& sourceNamespace);
  void emitReconcileProgress(const std::string& sourceNamespace, std::optional<std::string> displayName,
                             std::int64_t generation, std::optional<double> percent,
                             std::optional<std::string> detail);
  // At most one computation a second on the steady clock; requests meanwhile fold into one more.
  void recomputeOverallCoverage();
  asio::awaitable<std::string> sourceDisplayName(std::string sourceNamespace);

  // ---- Start-up ----------------------------------------------------------------------------------------
  // The launch's pass over the current Set's sources: Set bootstrap, Browser Clips upkeep, the
  // active sources loaded, registered and published, then one start-up task a source (watcher and
  // catch-up), none awaited. Stops quietly, keeping what it did, once superseded. Never throws.
  asio::awaitable<void> bootstrapSources();
  // Supersedes the running pass and its start-up tasks (a Set switch begins).
  void invalidateBootstrapRun();
  // Starts the Browser Clips recovery loop, at most once per coordinator, when recovery is allowed.
  void startBrowserClipRecoveryLoopIfNeeded();
  bool hasBrowserClipRecoveryLoop() const;
  // A recovery pass for every active Browser Clips source.
  void requestActiveBrowserClipRecoveryPasses(const std::string& reason);
  asio::awaitable<void> reloadNoteSources();
  const std::vector<SourceStore::SourceRecord>& noteSources() const;
  // Catches a Mail source up: a full index for one never imported, else a Mail reconcile and, when
  // that run stayed current, a full index. Does nothing once the source, its Set or (when given)
  // its convergence token is no longer current. Never throws.
  asio::awaitable<void> performMailActivationCatchUp(std::string sourceNamespace, std::string reason,
                                                     std::optional<std::string> setIdSnapshot,
                                                     std::optional<std::int64_t> sourceConvergenceToken);
  // The start-up catch-up of one source by its kind; a Browser Clips pass is requested, not
  // awaited. Never throws.
  asio::awaitable<void> checkForMissedFiles(std::string sourceNamespace);
  const std::set<std::string>& pendingActivationFor() const;
  // Main queue. Starts a Mail reconcile run under the namespace's next token, superseding the
  // running one; a finished task when the source has no run token in the Set (current when absent).
  platform::TaskHandle requestMailReconcile(std::string sourceNamespace, std::string reason,
                                            std::optional<std::string> setIdSnapshot);
  // Main queue: the token is the namespace's latest, the namespace active, the Set still current.
  bool isMailReconcileRunCurrent(const std::string& sourceNamespace, std::int64_t token,
                                 const std::string& setIdSnapshot) const;

  // ---- Set switch ---------------------------------------------------------------------------------------
  // Stops the outgoing Set's source work, moves the registry and the pipeline on, tears every
  // watcher down, loads, publishes and starts the new Set's sources, then announces the switch;
  // a superseded run stops silently where it is. A blank Set id does nothing. Never throws.
  asio::awaitable<void> handleCurrentSetChanged(std::string newSetId, std::uint64_t switchRequestId);
  SetTransitionRun beginSetTransitionRun(std::string setId, std::uint64_t switchRequestId);
  bool isSetTransitionRunCurrent(const SetTransitionRun& run) const;
  const std::optional<SetTransitionRun>& currentSetTransitionRun() const;

  // ---- Mail access ---------------------------------------------------------------------------------------
  // Whether the active namespace's account folder can be read now. A refusal offers the sheet
  // asking for access, once per namespace and run, without waiting for the answer; any answer but
  // readable-now is false. Callers check their own cancellation first.
  bool ensureMailAccess(const std::string& sourceNamespace, const std::string& accountPath);
  // What the answer to the alert asking for Mail access does: the first button (1000) starts the
  // poll of the namespace, when the coordinator still exists; any other answer nothing.
  std::function<void(std::int64_t response)> mailAccessAlertResponseHandler(std::string sourceNamespace,
                                                                            std::string accountPath);
  // Replaces the namespace's poll with a new one, which probes the account folder off the main
  // queue with a stepped back-off until it is readable or the source is no longer active.
  void pollMailAccess(std::string sourceNamespace, std::string accountPath);
  // Access is back: every poll ends, every active Mail source is fully indexed again, and the user
  // is told now or, when the application is not in front, the next time it is.
  asio::awaitable<void> onMailAccessRestored();
  void presentDeferredMailAccessRestoredAlertIfNeeded();
  const std::map<std::string, platform::TaskHandle, std::less<>>& mailAccessPollTasks() const;
  bool shouldNotifyMailAccessRestored() const;

  // ---- Reactions to the system, the AI settings and the item notices ----------------------------------
  // Main queue. The observers installed in automatic mode run them; tests reach them through
  // notices, power events, the path monitor and the clock.
  // Whether a local model can title items now. In a mixed Set it announces loading once to the
  // start-up display, and the first check that finds a model starts the waiting title sweeps.
  asio::awaitable<void> refreshTitleModelAvailability();
  AutoAIDecision autoAIDecision(bool hasPendingLLM);
  // Runs the clean-up unless one fixed something since the cut-off; once per launch.
  asio::awaitable<void> checkAndRunPlaceholderCleanupIfNeeded();
  // Removes the AI output stored for items whose content is still a placeholder.
  asio::awaitable<void> cleanupCorruptedPlaceholderData();
  // The namespace's sweep, unless one is under way (or paused with ids pending) or the Set waits for
  // a local title model: its candidates are read off the main queue and, when the namespace is
  // still active and no other sweep started meanwhile, handed to the pipeline as forced work, the
  // first nine first. An item two sweeps of this run handed over already is left out. Returns at once.
  void startAutoTitlesSweepIfNeeded(const std::string& sourceNamespace);
  const TitleModelState& titleModelState() const;
  void setTitlesWaitingForModel(bool waiting);
  const TitleRegenerationState& titleRegeneration() const;
  void setTitleRegeneration(TitleRegenerationState state);
  const SweepBookkeepingState& sweepBookkeeping() const;
  void setSweepBookkeeping(SweepBookkeepingState state);
  // Gives a YouTube item its page title as its AI title, unless it already has that one.
  asio::awaitable<void> overrideYouTubeTitleIfNeeded(std::int64_t itemId);
  // The timeline's selection of one item: a Browser Clips item of a YouTube video without its
  // markers is marked as a video whose transcript is missing, in a task of its own, one per item
  // at a time. Returns at once.
  void upgradeYouTubeTranscriptIfNeeded(std::int64_t itemId) override;
  const std::set<std::int64_t>& youtubeTranscriptUpgradesInFlight() const;
  // Made on first use over the utility executor and kept; titles the Mail items of the batches.
  MailTitleOverrideWorker& mailTitleWorker();
  // Gives the Mail items among the ids their own titles and posts quorvelDidUpdateModelTitle for
  // each title stored, in the worker's order.
  asio::awaitable<void> overrideMailTitles(std::vector<std::int64_t> ids);
  // Carries out the user's answer to an online cost warning that is still current; a stale one only
  // clears the meter's state of the source.
  asio::awaitable<void> handleCostWarningAction(CostWarningPresenting::SourceAction action);

  // ---- Source removal ----------------------------------------------------------------------------------
  // Main queue; the Sources pane's removal of a source as it last listed it. Stops all of the
  // source's work and waits for it (at most 10 s, else PlatformError "SourceLifecycle" 1), deletes
  // the row with its items, then clears its cost-meter state and Feedbin password. When it cannot
  // go through, an active source is made active again and the error is rethrown. Observers hear one
  // began and one finished notice once the row was confirmed.
  asio::awaitable<SourceDeletionOutcome> removeSource(SourceStore::SourceInfo source) override;

  // ---- Source activation and convergence ---------------------------------------------------------------
  // Main queue, all of them. A source of another Set than the current one, or of no Set at all, is
  // left alone: the Set switch rebuilds the runtime of every source of the Set it brings in.
  // The views' entry: switches the source on or off in a main-queue task of its own, which holds
  // the coordinator weakly; returns at once.
  void setSourceActive(SourceIdentity identity, bool active) override;
  // Persists the new active flag of exactly that row and brings the source's runtime in line with
  // the row. Switching off stops the runtime (tokens, tracked and pipeline work) before the write;
  // switching on writes first and builds the runtime from the row read back.
  asio::awaitable<void> toggleSourceActive(SourceIdentity identity, bool active);
  // Reads the row back through the write queue and aligns the source's membership in the active
  // set, its run tokens and its running work with it; a failed read is retried once.
  asio::awaitable<void> reconcileExactSourceRuntimeAfterActiveStatePersistence(SourceIdentity identity,
                                                                               std::string reason,
                                                                               bool isPersistenceRecovery);
  // Issues the namespace's next convergence token and starts the task that converges it, which
  // supersedes (and cancels) the namespace's earlier one. The task starts after the calling turn;
  // the caller may await it or drop the handle.
  platform::TaskHandle requestSourceConvergence(std::string sourceNamespace, SourceConvergenceMode mode);
  // Reverts a source whose watcher cannot reach its folder to inactive, unless the convergence
  // that found it is no longer current.
  asio::awaitable<void> handleActivationFailure(std::string sourceNamespace, std::int64_t token);
  const std::map<std::string, std::int64_t, std::less<>>& sourceConvergenceTokens() const;
  const std::map<std::string, platform::TaskHandle, std::less<>>& sourceConvergenceTasks() const;
  // The index run in progress, which an activation failure cancels.
  const std::optional<platform::TaskHandle>& currentIndexTask() const;
  void setCurrentIndexTask(std::optional<platform::TaskHandle> task);

  // ---- Watchers ----------------------------------------------------------------------------------------
  // Main queue. Starts the watcher of one active source, or keeps the current one; never throws.
  asio::awaitable<StartFileWatcherResult> startFileWatcher(std::string sourceNamespace);
  // Stops and forgets the namespace's watcher and its clip-drain state; harmless when there is none.
  // Does not suspend.
  asio::awaitable<void> teardownWatcher(std::string sourceNamespace);
  const std::map<std::string, SourceWatcherHandle, std::less<>>& sourceWatchers() const;
  // Active, and its Set is the current Set.
  bool isBrowserClipNamespaceCurrent(std::string_view sourceNamespace) const;
  // The folder of a file-system source: its bookmark (a stale one is re-made and stored), else the
  // configured "clipFolder", else the namespace when something exists there. Starts no access.
  asio::awaitable<std::optional<std::filesystem::path>> resolveSourceURL(std::string sourceNamespace);
  // The file below its source's folder (its item's source, else the longest active namespace
  // holding it) with the folder's access started; the plain path when no folder is found.
  asio::awaitable<SecuredFileURL> securedURLForFile(std::string filepath) override;
  // Asks the user to confirm a folder or vault source's folder and stores a new bookmark for it,
  // then converges the source in a main-queue task of its own. Returns once the panel is answered.
  // A demo source is only explained.
  asio::awaitable<void> reauthorizeFilesystemSource(SourceStore::SourceInfo source) override;

  // ---- Watcher reports and the Browser Clips paths -----------------------------------------------------
  // Main queue; each starts one task nobody awaits. Mail batches go on off the main queue, the rest
  // on it, and only while the reporting watcher still runs for its active source.
  void sourceWatcherDidDetectChanges(const std::shared_ptr<SourceWatcher>& watcher,
                                     std::vector<SourceChange> changes) override;
  void sourceWatcherDidEncounterError(const std::shared_ptr<SourceWatcher>& watcher,
                                      std::exception_ptr error) override;
  // Routed Mail (any queue, coordinator held weakly) and Feedbin (main queue) batches; never throw.
  static asio::awaitable<void> processMailWatcherChanges(
      std::weak_ptr<SourcesCoordinator> weak, asio::any_io_executor main, std::vector<SourceChange> changes,
      std::string sourceNamespace, std::string setIdSnapshot, std::string watcherIdentityToken,
      SourceRunToken runToken);
  asio::awaitable<void> processFeedbinChanges(std::vector<SourceChange> changes, std::string sourceNamespace,
                                              SourceRunToken runToken);
  // The Browser Clips queue: a pass over an active, current namespace's queue (one more after the
  // running one); an error line at most once per 300 s per key and message; one envelope stored,
  // verified, handed to the pipeline and deleted under runToken (never throws).
  void requestBrowserClipRecoveryPass(const std::string& sourceNamespace, const std::string& reason);
  void logBrowserClipFailure(const std::string& key, const std::string& message);
  asio::awaitable<ChromeClipProcessingOutcome> processChromeClip(std::filesystem::path at,
                                                                 std::int64_t sourceId,
                                                                 std::string sourceNamespace,
                                                                 SourceRunToken runToken);
  const BrowserClipDrainState& browserClipDrain() const { return browserClipDrain_; }

  // ---- Specific files and renames ----------------------------------------------------------------------
  // Main queue; the database and applier work runs on their own queues meanwhile. Every write is
  // checked against runToken inside the write.
  // Stores the upsert events of one normalised batch. Folder and Obsidian files go through the batch
  // applier, whose counts are merged in and whose pipeline work starts in main-queue tasks nobody
  // awaits (kick first, then one enqueue per item); a failure after some files were stored is
  // rethrown as WatcherPartialApplyError<WatcherProcessingMetrics> with the merged counts, other
  // errors pass unchanged. Browser Clips envelopes are taken one at a time, oldest first, each after
  // a check of the watcher identity token when one is given. Other types count
  // "non_filesystem_bypass". Stale when the run, or the watcher start, stopped being current. Given
  // failedChanges, a folder or vault file whose write failed (not for the library's disk) is set
  // aside there and the others are still stored.
  asio::awaitable<SourceMutationResult<WatcherProcessingMetrics>> processSpecificFiles(
      std::vector<NormalizedWatcherEvent> events, std::int64_t sourceId, std::string sourceNamespace,
      std::string sourceType, const SourceAdapter& adapter, SourceRunToken runToken,
      std::optional<std::string> expectedWatcherIdentityToken,
      std::vector<WatcherFailedChange>* failedChanges = nullptr);
  // Moves renamed items to their new paths (one renamed(from:to:) change per rename, the new path as
  // its path); the number moved, or stale at the first stale write. Folder and Obsidian renames go
  // through the batch applier (its errors pass unchanged). Every other type moves items found by
  // their old path, one strict write "watcher.legacy-rename" each, refusing an item another source
  // owns; a failing write is rethrown as WatcherPartialApplyError<std::int64_t> with the count so far.
  // Given failedChanges, a folder or vault rename whose write failed is set aside there instead.
  asio::awaitable<SourceMutationResult<std::int64_t>> handleRenames(
      std::vector<SourceChange> changes, std::int64_t sourceId, std::string sourceNamespace,
      std::string sourceType, SourceRunToken runToken,
      std::vector<WatcherFailedChange>* failedChanges = nullptr);
  ProcessingPipelineControl& pipeline() const;
  // Where the batch applier runs, off the main queue.
  asio::any_io_executor batchExecutor() const;
  // How the batch applier reads files: its attempts on the utility executor, their pauses on the
  // coordinator's clock, through the options' reader.
  WatcherExtractionEngine::Options fileReading() const;
  // Main queue. The files whose read the system refused, each read again by a batch of its own
  // until it reads, goes, or its source is no longer active.
  UnreadableFileRetries& unreadableFiles() const { return *unreadableFiles_; }

  // ---- Adding folder and vault sources -------------------------------------------------------------
  // Main queue, unless told. The Sources pane's tiles: the folder panel (a folder source, or a vault
  // found there) and the vault panel (a vault, or the folder as a folder source). Each returns at
  // once; the panel and everything after the choice run in a main-queue task that holds the
  // coordinator weakly: the duplicate check over every Set, the bookmark, the type alert, the
  // mixed-mode confirmation, the row, the cost-meter registration and the activation.
  void selectFolderSource() override;
  void selectNoteSource() override;
  // Creates the source row in the current Set, read now, under the Set manager's current-Set lock;
  // the new identity with its run tokens registered and its timeline load begun. None, with the
  // duplicate or error alert where one is due, when nothing was created.
  asio::awaitable<std::optional<SourceIdentity>> registerSourceCreateOnly(
      std::string type, std::string sourceNamespace, std::string displayName,
      std::optional<std::string> config, std::optional<std::vector<std::uint8_t>> bookmark);
  // Whether the addition may go ahead in a mixed-mode Set about to reach its item threshold: the
  // recommendation is shown once per Set and threshold, and only "Add Anyway" goes on. False also
  // when the Set switched meanwhile.
  asio::awaitable<bool> confirmMixedModeSourceAdditionIfNeeded(std::filesystem::path sourceURL,
                                                               std::string sourceType);
  // Hands a new folder or vault of an online-mode Set with more than 10 supported files to the
  // online cost meter.
  asio::awaitable<void> registerOnlineSourceCostWarningIfNeeded(std::filesystem::path sourceURL,
                                                                std::string sourceType,
                                                                std::string sourceNamespace,
                                                                std::string displayName);
  // Any thread: the Mail accounts of the user for the Mail sheet, read afresh from $HOME/Library.
  std::vector<MailAccountCandidate> discoverMailAccounts() const override;
  // Main queue; each starts a main-queue task holding the coordinator weakly and returns at once.
  // Adds the account (absolute, or relative to $HOME/Library/Mail) as an active Mail source of the
  // current Set named "Mail - " and the name, its first-import cutoff fixed from the range now.
  void createMailSource(std::string accountPath, std::string accountName, MailDateRange dateRange) override;
  // Stores the new range and cutoff; an active source is then reconciled with its watcher stopped
  // and fully re-indexed, and its watcher requested again. Nothing without a stored configuration.
  void updateMailDateRange(std::string sourceNamespace, MailDateRange dateRange) override;

  // ---- Source commands ---------------------------------------------------------------------------------
  // Makes exactly the listed sources of the current Set active (others of its user sources inactive):
  // deactivations, then activations, each in ascending namespace order and awaited; stops at once
  // when the current Set changes. Names of another Set or without a row are ignored.
  asio::awaitable<void> replaceActiveSources(std::vector<std::string> namespaces) override;
  // The user's repair: a Mail source is reconciled and then fully re-indexed; any other (also a
  // namespace without a row) gets a forced, live file-system reconcile of its own, awaited.
  asio::awaitable<void> repairSource(std::string sourceNamespace) override;

  // ---- Feedbin ----------------------------------------------------------------------------------------
  // The user's new refresh interval: stored, then handed to the running watcher. Returns at once.
  void updateFeedbinRefreshInterval(std::string sourceNamespace, FeedbinRefreshInterval interval) override;
  // The one Feedbin source of the library, added to the current Set once Feedbin accepted the
  // credentials; the password goes to the keychain only, and a refused store removes the row again.
  asio::awaitable<FeedbinSourceCreation> createFeedbinSource(std::string email, std::string password,
                                                             FeedbinRefreshInterval refreshInterval) override;
  // Main queue: a task asking the running Feedbin watcher of the active namespace for a sync;
  // nothing (and a warning) for an inactive namespace or one without a Feedbin watcher.
  std::optional<platform::TaskHandle> refreshFeedbinSource(const std::string& sourceNamespace) override;

  // ---- Reconciliation --------------------------------------------------------------------------------
  // Main queue. The stored "enableFilesystemIdentityRebind"; on when absent.
  bool isFilesystemIdentityRebindEnabled() const;
  // Logs and returns what the repair found and wrote; nothing when its write was refused as stale.
  asio::awaitable<std::optional<IdentityRepairSummary>> runFilesystemIdentityRepair(
      std::int64_t sourceId, std::string sourceNamespace, std::string sourceType,
      std::filesystem::path rootURL, std::vector<IdentityCurrentFile> currentFiles,
      FilesystemIdentityRepairMode mode, SourceRunToken runToken);
  asio::awaitable<std::optional<IdentityRepairApplyResult>> applyFilesystemIdentityRepairPlan(
      std::int64_t sourceId, std::string sourceNamespace, std::vector<IdentityRewriteCandidate> rewrites,
      std::vector<IdentityMergeCandidate> merges, SourceRunToken runToken);
  // The index-session change filter: the paths' last-indexed dates, then the files worth indexing.
  asio::awaitable<std::map<std::string, DbDate, std::less<>>> lastIndexedDates(
      std::vector<std::string> paths);
  asio::awaitable<std::vector<IndexedFile>> filterIndexSessionChanges(
      std::vector<IndexedFile> files, std::set<std::string, std::less<>> knownStableIds,
      std::map<std::string, DbDate, std::less<>> lastIndexedByPath);
  asio::awaitable<ReconcileDeletedItemsResult> reconcileDeletedItems(std::int64_t sourceId,
                                                                     std::vector<IndexedFile> currentFiles,
                                                                     std::string sourceNamespace,
                                                                     SourceRunToken runToken);
  // The task of the namespace's one reconcile run; one that ends at once without row or run token.
  asio::awaitable<platform::TaskHandle> requestFilesystemReconcile(
      std::string sourceNamespace, std::string reason, bool force, bool requireActive,
      FilesystemIdentityRepairMode identityRepairMode);
  asio::awaitable<void> reconcileSource(std::string sourceNamespace, std::string reason, bool force,
                                        bool requireActive, FilesystemIdentityRepairMode identityRepairMode,
                                        SourceRunToken runToken);
  // Teardown: forgets the namespace's run, cancels its task and ends its tracked work; the
  // cancelled task, for callers that wait for it to end.
  std::optional<platform::TaskHandle> cancelFilesystemReconcileRun(std::string_view sourceNamespace);
  const std::map<std::string, FilesystemReconcileRun, std::less<>>& filesystemReconcileRuns() const;

  // ---- Run tokens and database wrappers -------------------------------------------------------------
  // Any thread: the stored current Set id, trimmed; "" when absent.
  std::string currentSetIdentifier() const override;
  asio::awaitable<std::optional<SourceRunToken>> lifecycleToken(std::string sourceNamespace,
                                                                SourceRunDomain domain);
  std::optional<SourceRunToken> lifecycleToken(const SourceStore::SourceInfo& source, SourceRunDomain domain);
  asio::awaitable<void> registerActiveLifecycleSources(const std::string& setId) override;
  // Stops all work of the Set's ordinary sources (tokens, tracked, pipeline, index, convergence and
  // reconcile work, watchers, pipeline progress) and returns them as read at the start, once the
  // cancelled tasks and the pipeline let go of them; throws PlatformError "SourceLifecycle" 2 when
  // that takes longer than 10 s. Restores nothing when it throws.
  asio::awaitable<std::vector<SourceStore::SourceInfo>> quiesceSourcesForSetDeletion(
      const std::string& setId) override;
  void cancelBackgroundAutoAI();

  // Applies the batch away from the main queue, which stays free meanwhile; its result or error.
  asio::awaitable<SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult>>
  applyFilesystemBatchOffMain(WatcherFilesystemNormalizedBatchApplyRequest request);

  // ---- Index sessions ----------------------------------------------------------------------------------
  // Main queue; the scan, the database and the Mail index worker run on their own queues meanwhile.
  using IndexSession = ::quorvel::IndexSession;
  using IndexSessionPreparationResult = ::quorvel::IndexSessionPreparationResult;
  // Turns a queued source into a session: one scan (for Mail, the index worker's scan and store),
  // then for the other kinds the identity repair, the files changed since they were last stored,
  // the deletion of vanished items (never while the source's folder cannot be reached) and the
  // storing of the changed files under the source's ingestion token. Never throws; a cancelled task
  // ends stale.
  asio::awaitable<IndexSessionPreparationResult> prepareIndexSession(std::string sourceNamespace);

  // ---- Index queue -------------------------------------------------------------------------------------
  // Main queue, all of them. One index run exists at a time: a kick takes everything pending into a
  // run that prepares one session per namespace, serves the sessions round-robin (5 items a turn, 50
  // for Mail, 100 ms between turns), finalises each exhausted one, puts back what it could not finish
  // and kicks again. Every step re-checks the run's generation, the queue's epoch and the Set.
  // Starts a run of everything pending; only logs while a run exists.
  void kickIndexQueue();
  // Queues a full index of an active source of the current Set (not a demo or Feedbin one) and
  // kicks; returns once it is queued or skipped.
  asio::awaitable<void> queueFullReindex(std::string sourceNamespace);
  // Puts work into the pending set of its kind without kicking.
  void addPendingIndexWork(const std::string& sourceNamespace, IndexWorkKind kind);
  // A new epoch, the running run cancelled, nothing pending: the queue is idle at once.
  void invalidateIndexQueue(const std::string& reason);
  void removeNamespaceFromIndexQueue(const std::string& sourceNamespace, const std::string& reason);
  // Takes the namespace out of the queue and out of the running run, whose other namespaces are put
  // back and started again; the cancelled run's task, for the caller to wait for.
  std::optional<platform::TaskHandle> cancelIndexWork(const std::string& sourceNamespace,
                                                      const std::string& reason);
  double indexProgress() const { return indexProgress_; }
  std::int64_t indexTaskGeneration() const { return indexTaskGeneration_; }
  std::int64_t indexQueueEpoch() const { return indexQueueEpoch_; }
  const std::set<std::string>& pendingFullFor() const { return pendingFullFor_; }
  const std::set<std::string>& pendingDeltaFor() const { return pendingDeltaFor_; }
  const std::set<std::string>& pendingResumeFor() const { return pendingResumeFor_; }
  const std::set<std::string>& inFlightIndexNamespaces() const { return inFlightIndexNamespaces_; }
  const std::optional<IndexRunDescriptor>& currentIndexRunDescriptor() const;

  // The steps of a session, from either runner; never throw. The batch moves the cursor by at most
  // count items, wakes the pipeline and reports progress; true when the session has nothing left or
  // its token went stale.
  asio::awaitable<bool> processIndexSessionBatch(IndexSession& session, std::int64_t count,
                                                 std::int64_t generation, std::int64_t epoch,
                                                 std::string setIdSnapshot);
  // Stores the session's completion (and a Mail source's last sync) and drops the touched days'
  // summaries in one write under the session's token; true when it was applied.
  asio::awaitable<bool> finalizeIndexSession(std::string sourceNamespace, IndexSession session,
                                             std::int64_t generation, std::int64_t epoch,
                                             std::string setIdSnapshot);
  // The source's stored items still waiting for their embeddings, as a session; none when there are
  // none or the source has no run token.
  asio::awaitable<std::optional<IndexSession>> prepareResumeSession(std::string sourceNamespace);
  // When nothing indexes, starts a run over the active sources' resume sessions; returns once it is
  // started or found unnecessary.
  asio::awaitable<void> resumePendingEmbeddingsIfIdle();

 private:
  SourcesCoordinator(StartupMode mode, SourcesDatabase& database, SourceLifecycleRegistry& lifecycleRegistry,
                     Options options);
  FeedbinCredentialsStore& feedbinCredentials() const;
  bool autoAIEnabled() const;
  CoordinatorAIServices& aiServices() const;
  CostWarningMetering& costWarningMeter() const;
  UIAutomationEventLog& automationLog() const;
  void trace(TraceMark mark, std::string_view name,
             std::optional<std::string_view> detail = std::nullopt) const;
  std::filesystem::path clipsDirectoryURL() const;
  SourceWatcherFactory& watcherFactory();
  asio::any_io_executor utilityExecutor() const;
  // One file, Mail or Feedbin batch past its first checks, applied step by step.
  class FileChangeBatch;
  // The recovery passes, the drain of one batch and the steps of one clip's intake.
  class BrowserClipQueue;
  class MailWatcherBatch;
  class FeedbinChangeBatch;
  class MailReconcileRun;
  // One file-system reconcile run of a folder or vault source.
  class ReconcileSourceRun;
  // The steps of one index session preparation.
  class IndexSessionPreparation;
  // The private steps by concern, each declared in an internal header of its own beside this one
  // (SourcesCoordinatorIndexRunSteps.h and the like).
  class IndexRunSteps;
  class WatcherSteps;
  class SourceAdditionSteps;
  class SourceRemovalSteps;
  class MailSteps;
  class FeedbinSteps;
  class ReactionSteps;
  class StartupSteps;
  class ConvergenceSteps;
  class PublishingSteps;
  class ReauthorizationSteps;
  void assertOnMain(std::string_view operation) const;
  // The current Set's Browser Clips source and its ingestion token for an import or safety-folder
  // sync; throws BrowserClipsTransferError chromeSourceMissing.
  asio::awaitable<BrowserClipsTransferRun> prepareBrowserClipsTransfer();
  // The database maintenance's hooks: the options', else the shared Set manager's.
  void enqueueMaintenance(DatabaseMaintenanceTrigger trigger) const;
  void notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems) const;
};

}  // namespace quorvel
