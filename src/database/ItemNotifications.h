// The application-wide notices under which changes to items, indexing, summaries and sources, the
// AI runtime's changes and the requests to the windows are announced on the default notification
// centre, declared once for every poster and listener. Each raw name equals its declared name. Payloads,
// where there are any, are JSON objects whose keys are listed beside each name; the source coordinator's
// records of them live in sources/SourceChangeNotices.h.
#pragma once

#include <string_view>

#include "core/models/AIOperationalMode.h"

namespace quorvel {

// A title reached an item: "itemId" (row id), "filepath", and "title" or, from the pipeline's title
// stage, "processingGeneration".
inline constexpr std::string_view quorvelDidUpdateModelTitle = "quorvelDidUpdateModelTitle";
// A short summary was stored: "itemId", "filepath", "namespace", "hasSummary", "lang".
inline constexpr std::string_view quorvelNoteSummaryUpdated = "quorvelNoteSummaryUpdated";
// An item's tags changed: "itemId", "filepath", "tags" (text list).
inline constexpr std::string_view quorvelNoteTagsUpdated = "quorvelNoteTagsUpdated";
// The pipeline's summary and tag stages finished an item: "itemId", "filepath", "processingGeneration".
inline constexpr std::string_view quorvelDidUpdateSummary = "quorvelDidUpdateSummary";
inline constexpr std::string_view quorvelDidUpdateTags = "quorvelDidUpdateTags";
// Index work began, made progress or ended: "setId" (the current Set), and "namespace" when it
// concerns one source; progress that left every item as it was also "itemsUnchanged": true
// (sources/SourceChangeNotices.h).
inline constexpr std::string_view quorvelIndexingBegan = "quorvelIndexingBegan";
inline constexpr std::string_view quorvelIndexingEnded = "quorvelIndexingEnded";
inline constexpr std::string_view quorvelIndexingProgress = "quorvelIndexingProgress";
// An index session of one source started (or resumed) or was finalised: "namespace".
inline constexpr std::string_view quorvelSourceIndexingBegan = "quorvelSourceIndexingBegan";
inline constexpr std::string_view quorvelSourceIndexingEnded = "quorvelSourceIndexingEnded";
// A source that waited for its activation index is indexed and still active: "namespace".
inline constexpr std::string_view quorvelSourceActivated = "quorvelSourceActivated";
// Summary work started and ended; no payload.
inline constexpr std::string_view quorvelSummaryWorkBegan = "quorvelSummaryWorkBegan";
inline constexpr std::string_view quorvelSummaryWorkEnded = "quorvelSummaryWorkEnded";
// No language-model work is left; no payload.
inline constexpr std::string_view quorvelTitleQueueIdle = "quorvelTitleQueueIdle";
// The active sources changed: "changedNamespaces", "setId", "changeKind".
inline constexpr std::string_view quorvelActiveSourcesChanged = "quorvelActiveSourcesChanged";
// One item was removed: "itemId", "filepath", "namespace"; from the timeline: "deletedItems", a list
// of such objects.
inline constexpr std::string_view quorvelItemDeleted = "quorvelItemDeleted";
// The pipeline finished its work on an item: "itemId", "processingGeneration".
inline constexpr std::string_view quorvelItemProcessingComplete = "quorvelItemProcessingComplete";
// The pipeline gave up an item's embeddings for good: "itemId", "sourceId"; from the pipeline's queue.
inline constexpr std::string_view quorvelEmbeddingTerminalFailurePersisted =
    "quorvelEmbeddingTerminalFailurePersisted";
// Items were added, changed or removed: "namespace", "setId", "reason", "changedCount",
// "requiresSnapshotReload", and when known "sourceId" and "sourceLifecycleGeneration".
inline constexpr std::string_view quorvelItemsMutated = "quorvelItemsMutated";
// The Feedbin watcher stored a new configuration (no payload) or a sync failed ("error"); the
// notice's object is the Feedbin source's namespace.
inline constexpr std::string_view quorvelFeedbinConfigUpdated = "quorvelFeedbinConfigUpdated";
inline constexpr std::string_view quorvelFeedbinSyncFailed = "quorvelFeedbinSyncFailed";

// The timeline's scrolling began (its first active scroll lease) and ended (its last one released);
// no payload.
inline constexpr std::string_view quorvelScrollingBegan = "quorvelScrollingBegan";
inline constexpr std::string_view quorvelScrollingEnded = "quorvelScrollingEnded";

// The pipeline changed an item's processing state; its JSON payload names the item under "itemId".
inline constexpr std::string_view quorvelItemProcessingStateChanged = "quorvelItemProcessingStateChanged";
// A clean-view run of an item started, ended, or the item's requested view mode changed. Unlike the
// others its payload is a typed record, HTMLCleanViewRunStateChange (sources/extraction/), which
// also names the posting coordinator.
inline constexpr std::string_view quorvelHTMLCleanViewRunStateChanged = "quorvelHTMLCleanViewRunStateChanged";

// ---- The AI runtime -------------------------------------------------------------------------------
// No payload unless noted; observers read the new state from its owner.

// A Set's AI operational mode was written, or the current Set changed. The text stands once, beside
// the mode's settings in core/, which cannot see this list.
inline constexpr std::string_view quorvelAIOperationalModeChanged =
    AIOperationalModeSettings::kChangedNotification;
// The online concurrency maximum or the adaptive limit changed.
inline constexpr std::string_view quorvelOnlineConcurrencyChanged = "quorvelOnlineConcurrencyChanged";
// The status bar is to show or hide the concurrency limit.
inline constexpr std::string_view quorvelStatusBarConcurrencyLimitVisibilityChanged =
    "quorvelStatusBarConcurrencyLimitVisibilityChanged";
// The online service's health state changed.
inline constexpr std::string_view quorvelOpenRouterHealthChanged = "quorvelOpenRouterHealthChanged";
// The month's online spend changed: user info {"delta": the added cost} after an addition,
// {"syncedTotal": the new total} after the usage sync replaced it (both US dollars).
inline constexpr std::string_view quorvelOpenRouterCostUpdated = "quorvelOpenRouterCostUpdated";
// The usage sync's state changed; no payload: observers read the service's snapshot.
inline constexpr std::string_view quorvelOpenRouterUsageSyncStatusUpdated =
    "quorvelOpenRouterUsageSyncStatusUpdated";
// The local AI health monitor has a newer event; at most one notice per 100 ms.
inline constexpr std::string_view quorvelLocalAIHealthChanged = "quorvelLocalAIHealthChanged";
// Lifecycle events of a running local helper (the payload is the AISubprocess::LifecycleEvent
// itself); none runs, so neither is posted.
inline constexpr std::string_view quorvelAISubprocessRequestCompleted = "quorvelAISubprocessRequestCompleted";
inline constexpr std::string_view quorvelAISubprocessUnexpectedTermination =
    "quorvelAISubprocessUnexpectedTermination";
// A local helper became ready for work; nothing posts it, the pipeline listens for it.
inline constexpr std::string_view quorvelAISubprocessReady = "quorvelAISubprocessReady";
// The processing loop's gate changed: "reason", "detail" (only when there is one) and
// "retryPending" (Boolean). Posted on the main queue.
inline constexpr std::string_view quorvelPipelineGateReasonChanged = "quorvelPipelineGateReasonChanged";
// Stored embeddings were made by another model or dimension than the current one; the main window
// offers a re-embed.
inline constexpr std::string_view quorvelEmbeddingSpaceMismatchDetected =
    "quorvelEmbeddingSpaceMismatchDetected";
// The user accepted the re-embed of the current Set.
inline constexpr std::string_view quorvelRequestReembedAll = "quorvelRequestReembedAll";
// A manually regenerated summary is to be shown again: the payload of a
// ManualSummaryDisplayRefreshEvent.
inline constexpr std::string_view quorvelSummaryDisplayNeedsRefresh = "quorvelSummaryDisplayNeedsRefresh";
// The runtime governor's mode or scroll clamp changed; observers read its limits and mode.
inline constexpr std::string_view quorvelRuntimeGovernorChanged = "quorvelRuntimeGovernorChanged";
// The pipeline is to cancel the stage work in flight.
inline constexpr std::string_view quorvelCancelAllWork = "quorvelCancelAllWork";
// The source coordinator saw the machine about to sleep, or awake again.
inline constexpr std::string_view quorvelSystemWillSleep = "quorvelSystemWillSleep";
inline constexpr std::string_view quorvelSystemDidWake = "quorvelSystemDidWake";

// ---- Navigation requests to the windows ------------------------------------------------------------

// Open the settings window, or one of its panes.
inline constexpr std::string_view quorvelShowSettings = "quorvelShowSettings";
inline constexpr std::string_view quorvelShowSourcesTab = "quorvelShowSourcesTab";
inline constexpr std::string_view quorvelShowAITab = "quorvelShowAITab";
inline constexpr std::string_view quorvelShowWebAccessTab = "quorvelShowWebAccessTab";
// The Sources pane, opened for an add-source request, is to start the add-source flow.
inline constexpr std::string_view quorvelSourcesBeginAddFlow = "quorvelSourcesBeginAddFlow";
// The date or time format of the Appearance pane changed.
inline constexpr std::string_view quorvelAppearanceDateTimeFormatChanged =
    "quorvelAppearanceDateTimeFormatChanged";
// The walkthrough: the full tour, the onboarding excerpt, its end, and a stop.
inline constexpr std::string_view quorvelStartWalkthrough = "quorvelStartWalkthrough";
inline constexpr std::string_view quorvelStartOnboardingWalkthroughExcerpt =
    "quorvelStartOnboardingWalkthroughExcerpt";
inline constexpr std::string_view quorvelOnboardingWalkthroughExcerptFinished =
    "quorvelOnboardingWalkthroughExcerptFinished";
inline constexpr std::string_view quorvelStopWalkthrough = "quorvelStopWalkthrough";
// Onboarding is to show again with its intro (a menu command); onboarding was finished.
inline constexpr std::string_view quorvelShowOnboarding = "quorvelShowOnboarding";
inline constexpr std::string_view quorvelOnboardingCompleted = "quorvelOnboardingCompleted";
// The Quick Look window's up and down arrow keys: "delta", -1 or +1.
inline constexpr std::string_view quorvelQuickLookNavigate = "quorvelQuickLookNavigate";
// The timeline's visible items after the user scrolled, to be processed first: {"itemIds": [id, ...]}
// (the source coordinator also reads "noteIds").
inline constexpr std::string_view quorvelEnqueueVisibleTitles = "quorvelEnqueueVisibleTitles";
// A tag chip of a timeline row was clicked: the search is to add {"tag": the full tag name}.
inline constexpr std::string_view quorvelAddTagToSearch = "quorvelAddTagToSearch";
// The search field is to take the keyboard (the focus-search command, deep-link searches); no payload.
inline constexpr std::string_view quorvelFocusSearch = "quorvelFocusSearch";
// A window of the program became the one the user works in (the window system moved its focus
// there), whichever window it is; no payload. Posted by the desktop shell.
inline constexpr std::string_view quorvelWindowDidBecomeMain = "quorvelWindowDidBecomeMain";
// A restored conversation enters or leaves help mode.
inline constexpr std::string_view quorvelEnterHelpMode = "quorvelEnterHelpMode";
inline constexpr std::string_view quorvelExitHelpMode = "quorvelExitHelpMode";
// The timeline showed its first snapshot, once per process; no object, no payload. Start-up work
// that must not slow that first picture waits for it.
inline constexpr std::string_view quorvelTimelineFirstSnapshotRendered =
    "quorvelTimelineFirstSnapshotRendered";

// The window is to leave the chat view mode (the chat model started a fresh conversation); no
// object, no payload. The UI-mode controller follows it.
inline constexpr std::string_view quorvelExitChatView = "quorvelExitChatView";
// The chat's cited items changed: {"itemIds": [id, ...], "sessionId": id}; a reset of the
// conversation also carries "clearChatRetrievalPresentation" (Boolean). The timeline highlights them.
inline constexpr std::string_view quorvelChatCitationsUsed = "quorvelChatCitationsUsed";
// A citation link in a chat answer was activated: {"itemId": id}, and "openQuickLook" false for a
// link to a video time stamp. The timeline selects that item.
inline constexpr std::string_view quorvelChatSelectItemInTimeline = "quorvelChatSelectItemInTimeline";
// A citation link in a summary or an original preview was activated: {"itemId": id}.
inline constexpr std::string_view quorvelSummarySelectItemInTimeline =
    "quorvelSummarySelectItemInTimeline";
// The items cited by the summary on screen: {"itemIds": [id, ...]}.
inline constexpr std::string_view quorvelSummaryCitationHighlightsUpdated =
    "quorvelSummaryCitationHighlightsUpdated";
// A summary regeneration of the one selected item started; the sidebar shows its Summary tab. No
// object, no payload.
inline constexpr std::string_view quorvelSwitchToSummaryTab = "quorvelSwitchToSummaryTab";
// The sidebar is to show its Original or its Chat tab; no object, no payload.
inline constexpr std::string_view quorvelSwitchToOriginalTab = "quorvelSwitchToOriginalTab";
inline constexpr std::string_view quorvelSwitchToChatTab = "quorvelSwitchToChatTab";
// The chat is to start a new conversation: {"preserveContext": Boolean}, absent meaning true.
inline constexpr std::string_view quorvelStartNewChat = "quorvelStartNewChat";

// The web server's status may have changed; no payload: observers read WebServer::status() again.
inline constexpr std::string_view quorvelWebServerStatusDidChange = "quorvelWebServerStatusDidChange";

}  // namespace quorvel
