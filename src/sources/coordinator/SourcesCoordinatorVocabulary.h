// The names the source coordinator speaks in: its start-up modes, the notices it observes, the
// constants of its start-up catch-up, and the short names of its values, options and hooks. The
// coordinator inherits them, so callers write SourcesCoordinator::kItemsMutated as before.
#pragma once

#include <chrono>
#include <string_view>

#include "database/ItemNotifications.h"
#include "database/sources/SetNotifications.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/coordinator/SourcesCoordinatorOptions.h"
#include "sources/coordinator/SourcesCoordinatorTypes.h"
#include "sources/reconcile/FilesystemIdentityRepairSummary.h"

namespace quorvel {

struct SourcesCoordinatorVocabulary {
  enum class StartupMode { automatic, manual };

  static constexpr std::string_view kReconcilingPhase = "Reconciling sources…";

  // Start-up catch-up: how long a source waits for the timeline's first snapshot, how often it
  // looks, and the period of the Browser Clips recovery loop.
  static constexpr std::chrono::nanoseconds kStartupSnapshotWaitLimit = std::chrono::seconds(20);
  static constexpr std::chrono::nanoseconds kStartupSnapshotPollInterval = std::chrono::milliseconds(200);
  static constexpr std::chrono::nanoseconds kBrowserClipRecoveryPeriod = std::chrono::seconds(10);
  static constexpr std::string_view kBrowserClipsNamespacePrefix = "browser-clips:";
  static constexpr std::string_view kBrowserClipsDisplayName = "Browser Clips";
  static constexpr std::string_view kStartupCatchUpReason = "startup catch-up";
  // How long the Mail watcher's messages wait before they are tried again while the Envelope Index
  // cannot be read (held locked by Mail, or damaged until Mail rebuilds it).
  static constexpr std::chrono::nanoseconds kMailEnvelopeIndexRetryDelay = std::chrono::seconds(60);

  // Notices observed in automatic mode.
  static constexpr std::string_view kTimelineFirstSnapshotRendered = quorvelTimelineFirstSnapshotRendered;
  static constexpr std::string_view kCurrentSetChanged = quorvelCurrentSetChanged;
  static constexpr std::string_view kDidUpdateModelTitle = quorvelDidUpdateModelTitle;
  static constexpr std::string_view kNoteTagsUpdated = quorvelNoteTagsUpdated;
  static constexpr std::string_view kItemProcessingComplete = quorvelItemProcessingComplete;
  static constexpr std::string_view kIndexingEnded = quorvelIndexingEnded;
  static constexpr std::string_view kItemsMutated = quorvelItemsMutated;
  static constexpr std::string_view kNoteSummaryUpdated = quorvelNoteSummaryUpdated;
  static constexpr std::string_view kEnqueueVisibleTitles = quorvelEnqueueVisibleTitles;
  static constexpr std::string_view kTitleQueueIdle = quorvelTitleQueueIdle;
  // Posted by the index runs.
  static constexpr std::string_view kSourceIndexingBegan = quorvelSourceIndexingBegan;
  static constexpr std::string_view kSourceIndexingEnded = quorvelSourceIndexingEnded;
  static constexpr std::string_view kSourceActivated = quorvelSourceActivated;

  using FilesystemIdentityRepairMode = ::quorvel::FilesystemIdentityRepairMode;
  using IdentityRepairSummary = ::quorvel::IdentityRepairSummary;
  using IdentityRepairApplyResult = ::quorvel::IdentityRepairApplyResult;
  using ReconcileDeletedItemsResult = ::quorvel::ReconcileDeletedItemsResult;
  using SourceConvergenceMode = ::quorvel::SourceConvergenceMode;
  using TraceMark = StartupTraceMark;
  using Hooks = SourcesCoordinatorHooks;
  using Options = SourcesCoordinatorOptions;
  using BootstrapRun = CoordinatorBootstrapRun;
  using SourceWatcherHandle = ::quorvel::SourceWatcherHandle;
  using StartFileWatcherResult = ::quorvel::StartFileWatcherResult;
  using WatcherProcessingMetrics = ::quorvel::WatcherProcessingMetrics;
  using Coverage = CoordinatorCoverage;
  using CoverageSums = CoordinatorCoverageSums;
  using SetTransitionRun = ::quorvel::SetTransitionRun;
  using TitleRegenerationState = ::quorvel::TitleRegenerationState;
  using SweepBookkeepingState = ::quorvel::SweepBookkeepingState;
  using TitleModelState = ::quorvel::TitleModelState;
  using AutoAIDecision = ::quorvel::AutoAIDecision;
  using MailPermissionProbeResult = ::quorvel::MailPermissionProbeResult;
  using SourceCatchUpPlan = CoordinatorSourceCatchUpPlan;
  using MailAccessPoll = CoordinatorMailAccessPoll;
  using BrowserClipsTransferError = ::quorvel::BrowserClipsTransferError;
  using FeedbinSourceCreation = ::quorvel::FeedbinSourceCreation;
  using StoppedSourcePipeline = ::quorvel::StoppedSourcePipeline;
  using IndexSessionFinalizeResult = ::quorvel::IndexSessionFinalizeResult;
  using IndexTurnsResult = IndexRunTurnsResult;
};

}  // namespace quorvel
