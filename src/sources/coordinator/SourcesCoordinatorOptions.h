// What the source coordinator is built with: its collaborators, the settings of a run, and the
// hooks through which work built elsewhere reaches it. Separate from the coordinator so that its
// header stays readable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/settings/LaunchArguments.h"
#include "database/DatabaseMaintenanceTrigger.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/PathMonitor.h"
#include "platform/Signpost.h"
#include "sources/coordinator/CostWarningPresenting.h"
#include "sources/coordinator/SourceRootCheck.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "sources/indexing/IndexSession.h"
#include "sources/mail/MailPermissionProbe.h"
#include "sources/reconcile/FilesystemIdentityRepairSummary.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SystemPowerEvents;
class UserActivity;
class UserDefaults;
}  // namespace platform

class AlertPresenter;
class CoordinatorAIServices;
class CostWarningMetering;
class FeedbinCredentialsStore;
class FeedbinAuthenticating;
class FolderPicker;
class MailMessageParsing;
class ProcessingPipelineControl;
class SetSwitchAwaiter;
class SourceWatcherFactory;
class SourcesCoordinator;
class SourcesDatabase;
class SummaryService;
class TaggingService;
class UIAutomationEventLog;

// The published state of the active sources: sorted namespaces, hydration, and a revision that
// grows with every published state.
struct ActiveSourcesBootstrapState {
  std::vector<std::string> namespaces;
  bool isHydrated = false;
  std::int64_t revision = 0;
  bool operator==(const ActiveSourcesBootstrapState&) const = default;
  // No namespaces, not hydrated, revision 0.
  static ActiveSourcesBootstrapState empty() { return {}; }
};

// What a source's convergence does: start or stop the watcher and, after a start, catch the
// source up; or the watcher alone.
enum class SourceConvergenceMode { full, watcherOnly };

// The marks of the start-up trace.
enum class StartupTraceMark { event, begin, end };

// The members whose bodies other work builds, each doing nothing while empty, and a seam for tests.
struct SourcesCoordinatorHooks {
  // Test seam: called in place of the automatic title sweep of one namespace, for tests of the
  // reactions that start sweeps; the sweep itself runs while empty.
  std::function<void(SourcesCoordinator&, const std::string& sourceNamespace)> startAutoTitlesSweepIfNeeded;
  // The shell's members built elsewhere; none of them does anything while empty.
  std::function<void(SourcesCoordinator&)> kickAutoAIBackgroundNow;
};

struct SourcesCoordinatorOptions {
  platform::UserDefaults* defaults = nullptr;                  // the database's settings when null
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  platform::Clock* clock = nullptr;                            // the database's clock when null
  platform::SystemPowerEvents* powerEvents = nullptr;          // the shared instance when null
  platform::SignpostLog* reconcileSignpostLog = nullptr;       // an own log, off, when null
  // What the skip flag reads: the arguments main stored and the process environment when unset.
  std::optional<LaunchArguments> launchArguments;
  std::function<std::optional<std::string>(std::string_view name)> environmentVariable;
  // Registrations of automatic mode with other components; nothing is registered while empty.
  std::function<void(std::weak_ptr<SourcesCoordinator>)> registerWithSetDeletion;
  CostWarningPresenting* costWarningPresenter = nullptr;
  std::function<void(std::weak_ptr<SourcesCoordinator>)> attachToOrchestrator;
  // The orchestrator's reaction to an idle title queue.
  std::function<void()> onTitleQueueIdle;
  // A polling monitor on the clock when empty.
  std::function<std::unique_ptr<platform::PathMonitor>()> makePathMonitor;
  // Where the monitor reports: the global queue when empty.
  asio::any_io_executor pathMonitorExecutor;
  // Where file batches are applied, off the main queue: the global queue when empty.
  asio::any_io_executor batchExecutor;
  // Builds the watchers: the program's default factory when null.
  SourceWatcherFactory* watcherFactory = nullptr;
  // Where the short detached work of a watcher start runs (security-scoped access and its end,
  // bookmark resolution, detached watcher creation): the global queue when empty.
  asio::any_io_executor utilityExecutor;
  // Where watcher starts and stops and the start-up phases are recorded: the shared log when null.
  UIAutomationEventLog* automationLog = nullptr;
  // The Set bootstrap of the launch (legacy migration, demo seeding): the shared Set manager's
  // when empty.
  std::function<asio::awaitable<void>()> bootstrapSets;
  // The folder Browser Clips arrive in: ChromeClipStorage's when empty; throws when unavailable.
  std::function<std::filesystem::path()> clipsDirectoryURL;
  // The online cost meter: the shared one when null.
  CostWarningMetering* costWarningMeter = nullptr;
  // Where a removed Feedbin source's password is deleted: a store over the system keychain when null.
  FeedbinCredentialsStore* feedbinCredentials = nullptr;
  // The login check a new Feedbin source passes first; while null no source can be added, because
  // a password that was never checked is not stored.
  FeedbinAuthenticating* feedbinAuthenticator = nullptr;
  // The AI runtime the reactions ask: the shared services when null.
  CoordinatorAIServices* aiServices = nullptr;
  // The one-time backfill of Browser Clips safety copies, started at every launch and never
  // awaited; nothing is started while empty.
  std::function<asio::awaitable<void>(SourcesDatabase&)> backfillBrowserClipsSafetyFiles;
  // Where finished Set switches are recorded: the shared awaiter when null.
  SetSwitchAwaiter* setSwitchAwaiter = nullptr;
  // The probe of a Mail account folder: mailPermissionProbe when empty.
  std::function<MailPermissionProbeResult(const std::string& accountPath)> mailPermissionProbe;
  // Whether the application is in front: the shared state when null.
  platform::UserActivity* userActivity = nullptr;
  // Where the coordinator's alerts are shown; none is shown while null.
  AlertPresenter* alertPresenter = nullptr;
  // Where a source's folder is chosen again; nobody is asked while null.
  FolderPicker* folderPicker = nullptr;
  // The processing pipeline: the shared control when null.
  ProcessingPipelineControl* pipeline = nullptr;
  // The database maintenance asked after the Browser Clips transfers: a pass for a trigger, and a
  // report of high churn. The shared Set manager's maintenance hooks while empty.
  std::function<void(DatabaseMaintenanceTrigger)> enqueueMaintenance;
  std::function<void(std::optional<std::int64_t> estimatedDeletedItems)> notifyHighChurn;
  // Called on the main queue right before a stored clip's envelope is acknowledged; tests end the
  // source's run there. Nothing is called while empty.
  std::function<void()> beforeBrowserClipAcknowledge;
  // The message reader of live Mail changes: the program's default when null.
  const MailMessageParsing* mailMessageParser = nullptr;
  // Makes the running automatic aggregate-summary jobs obsolete; nothing is asked while empty.
  std::function<asio::awaitable<void>(std::string reason)> invalidateAutoPrecomputeEpoch;
  // The summary service: the shared one, made when first asked for, when null.
  SummaryService* summaryService = nullptr;
  // The tagging service: the shared one, made when first asked for, when null.
  TaggingService* taggingService = nullptr;
  // Where the start-up marks go: StartupTrace when empty.
  std::function<void(StartupTraceMark, std::string_view name, std::optional<std::string_view> detail)>
      startupTrace;
  // The clip folders the Browser Clips indexer reads: ChromeClipStorage's while empty.
  ChromeSourceIndexer::Options chromeIndexer;
  // How the root folder of a folder or vault source is looked at before its items may be deleted:
  // the real folder and its volume while empty. A reconcile walk asks its listingError of every
  // folder it lists.
  SourceRootCheck::Options sourceRootCheck;
  // Test seam: stands in for read(2) wherever the files of folder and vault sources are read (index
  // scans, watcher batches, reconciliation, the reads of unreadable files again); read(2) when empty.
  platform::FileReadFunction readSourceFile;
  // Test seam: the stable id the watcher batches and the reconcile walks know a file of a folder or
  // vault by (the file's own when empty), as a file system that hands freed numbers to new files
  // would give it; a watcher's fileIdentity seam stands for the same in its scans.
  std::function<std::string(const std::string& path)> sourceFileIdentity;
  // Test seam: runs on the write queue at the start of each identity-repair write, before it changes
  // anything, where a change the watcher writes meanwhile lands.
  std::function<void(SourcesDatabase&)> identityRepairWriteBeginsForTesting;
  // Test seam: an errno that reading the status of a file fails with in the reconcile walks and the
  // index scans (0 reads it), as a folder that can be listed but not entered refuses ordinary users;
  // a watcher's statusErrno seam stands for the same in its scans.
  std::function<int(const std::filesystem::path& file)> sourceFileStatusErrno;
  // The calendar (and time zone) of the days index sessions touch: the user's current one when empty.
  std::function<std::unique_ptr<icu::Calendar>()> makeCalendar;
  SourcesCoordinatorHooks hooks;
  // Test seam: what an index run awaits in place of prepareIndexSession.
  std::function<asio::awaitable<IndexSessionPreparationResult>(SourcesCoordinator&,
                                                               std::string sourceNamespace)>
      prepareIndexSessionForTesting;
  // Test seam: what a file-system reconcile run awaits in place of reconcileSource.
  std::function<asio::awaitable<void>(SourcesCoordinator&, std::string sourceNamespace, std::string reason,
                                      bool force, bool requireActive, FilesystemIdentityRepairMode mode,
                                      SourceRunToken runToken)>
      reconcileSourceForTesting;
  // Test seam: what an accepted Mail reconcile request runs in place of the run itself, with the
  // run's token and trimmed Set id.
  std::function<asio::awaitable<void>(std::string sourceNamespace, std::string reason, std::int64_t token,
                                      std::string setId)>
      mailReconcileRunBodyForTesting;
};

}  // namespace quorvel
