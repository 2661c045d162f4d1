// The controller of the main window's timeline pane, without any window system: it creates the
// table's coordinator, hands it the twenty callbacks, drives the pane's views through
// TimelineSurface, follows the source coordinator, the selection and the timeline's mode, and keeps
// what is in progress until the snapshot that shows its result (title switches, source and format
// changes, pending source loads, item removals). The first snapshot shown marks the process-wide
// start-up readiness and is announced once with quorvelTimelineFirstSnapshotRendered.
//
// Own it with std::make_shared: every callback, subscription and task holds it weakly and does
// nothing once it is gone. Then loadView() with the pane's surface, viewDidLoad(), and
// viewDidAppear() when the pane is first shown. Main queue only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "core/shell/Observable.h"
#include "core/shell/SourceLaunchAction.h"
#include "knowledge/ManualSummaryRegeneration.h"
#include "knowledge/SelectionModel.h"
#include "platform/NotificationCenter.h"
#include "search/SearchResults.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "ui/UIModeController.h"
#include "ui/timeline/TimelineLoadStates.h"
#include "ui/timeline/TimelineSurface.h"
#include "ui/timeline/TimelineTableCoordinating.h"

namespace quorvel {

class AlertPresenter;
class BrowserClipMoveFlow;
class DateStringCache;
class ExportProgressSheet;
class FolderPicker;
class HTMLReextracting;
class ItemOpening;
class MainWindowHandle;
class ManualSummaryRegenerationOrchestrating;
class MarkdownExportService;
class ProcessingPipelineControl;
class Pasteboard;
class QuickLookPresenting;
class RetrievalActivityController;
class SearchController;
class SetManager;
class SetSwitchAwaiter;
class SourceLaunchFlows;
class SourcesCoordinating;
class SourcesDatabase;
class TimelineRegenerationRequests;

namespace platform {
class Clock;
class MainQueue;
class Timer;
class UserDefaults;
}  // namespace platform

class TimelineViewController : public SourcesCoordinatorObserver,
                               public SelectionModelObserver,
                               public UIModeControllerObserver,
                               public std::enable_shared_from_this<TimelineViewController> {
 public:
  using Date = FlatTimelineTableCoordinatorTypes::Date;

  // What the pane works with; the program fills it from its environment. Required unless noted;
  // each must outlive the controller.
  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    // Where "useAiTitles" and the current Set id are read; the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    // Times the progress card's shortest stay; the system clock when null.
    platform::Clock* clock = nullptr;
    // Optional: where the header's source counts and the empty state's composition are read; no
    // counts without it.
    SourcesDatabase* database = nullptr;
    // Where those counts and the removal of safety copies run; the global queue when absent.
    std::optional<asio::any_io_executor> countExecutor;
    // Optional: the pane's alerts (the demo button's failure, the deletion's confirmation, the
    // re-extraction and export reports); nothing is deleted without it.
    AlertPresenter* alerts = nullptr;
    // Optional: the tiles' set-up sheets and extension flows; the folder and vault tiles go to the
    // source coordinator.
    SourceLaunchFlows* launchFlows = nullptr;
    // Optional: the demo button's installation (the demo Set's id, none on failure) and the switch
    // to that Set; the button only shows its failure without the first.
    std::function<asio::awaitable<std::optional<std::string>>()> installDemoSet;
    std::function<asio::awaitable<void>(std::string setId)> switchToSet;
    SourcesCoordinating* sourcesCoordinator = nullptr;
    SelectionModel* selectionModel = nullptr;
    UIModeController* uiModeController = nullptr;
    // Optional: without it the pane follows no search.
    SearchController* searchController = nullptr;
    // Optional: without it no semantic search is reported as retrieval activity.
    RetrievalActivityController* retrievalActivity = nullptr;
    // Optional: opens items outside the program; nothing opens without it.
    ItemOpening* itemOpening = nullptr;
    // Optional: the Quick Look window; one that never shows when null.
    QuickLookPresenting* quickLook = nullptr;
    // Optional: where the table's "Copy Link" writes.
    Pasteboard* pasteboard = nullptr;
    // Optional: the Markdown export's folder and save panels and the export itself; no export
    // without both.
    FolderPicker* folderPicker = nullptr;
    MarkdownExportService* markdownExport = nullptr;
    // Optional: a folder export's progress sheet and the window it goes on; no sheet without them.
    std::function<std::unique_ptr<ExportProgressSheet>(const std::string& title)> makeExportProgressSheet;
    std::function<MainWindowHandle*()> hostWindow;
    // The developer menu's re-extraction; one that reports itself unavailable when null.
    HTMLReextracting* htmlReextractor = nullptr;
    // The day keys of summary views; the shared cache when null.
    const DateStringCache* dates = nullptr;
    // Makes the table's coordinator, once, at the start of loadView().
    std::function<std::shared_ptr<TimelineTableCoordinating>(const Collaborators&)> makeCoordinator;

    // Regeneration and clip moves; all optional. No summary is regenerated without the
    // orchestrator, and nothing is regenerated or moved without the database.
    ManualSummaryRegenerationOrchestrating* manualSummaryRegenerationOrchestrator = nullptr;
    ProcessingPipelineControl* pipeline = nullptr;  // the shared pipeline when null
    // True when reprocessing must not start; it has told the user why. Never blocks when empty.
    std::function<asio::awaitable<bool>()> blockIfMixedModeUnavailable;
    // The move's Sets and the switch to the destination; no move without the manager.
    SetManager* setManager = nullptr;
    SetSwitchAwaiter* setSwitchAwaiter = nullptr;
    // Stops the local AI helper while a move holds the pipeline; nothing to stop when empty.
    std::function<asio::awaitable<void>()> stopLocalAIForHold;
    // The shared clip folder (throws when there is none); the destination source is then only
    // looked up. None when empty.
    std::function<std::filesystem::path()> clipsDirectory;
    // Where a move's safety copies are carried; the global queue when absent.
    std::optional<asio::any_io_executor> safetyCopyExecutor;
  };

  // A source whose items are on their way into the timeline: shown as pending until a matching
  // items-mutated notice arrived and a snapshot after it was applied.
  struct PendingSourceTimelineLoad {
    SourceTimelineLoadUpdate update;
    bool isAwaitingSnapshot = false;
    bool operator==(const PendingSourceTimelineLoad&) const = default;
  };

  static constexpr std::string_view kUseAiTitlesKey = "useAiTitles";
  static constexpr std::string_view kFirstSnapshotTraceEvent = "TimelineFirstSnapshotRendered";

  // Reads the title mode; builds no views and creates no coordinator.
  explicit TimelineViewController(Collaborators collaborators);
  // Leaves the notification centre and ends the subscriptions.
  ~TimelineViewController() override;
  TimelineViewController(const TimelineViewController&) = delete;
  TimelineViewController& operator=(const TimelineViewController&) = delete;

  // ---- Life cycle ----

  // Creates the coordinator and wires it, the surface's views and the source coordinator (once).
  void loadView(TimelineSurface& surface);
  // Follows the selection, the mode and the notices from now on; applies the current ones once.
  void viewDidLoad();
  // The pane was shown: the column fits the visible width.
  void viewDidAppear();

  // ---- Used by the window and the toolbar ----

  // The title mode changed (the toolbar wrote "useAiTitles" first).
  void setUseAiTitles(bool enabled);
  // The history mode turns the table off; item commands from the menus then do nothing.
  void setInteractionEnabled(bool enabled);
  bool isInteractionEnabled() const;
  bool isTableFocused() const;
  void refreshActiveSources();
  // Hands the item to the opener, which works on its own.
  void openItem(std::int64_t itemId);
  void updateHydrationOverlayVisibility(const std::optional<SearchResults>& searchResults);

  // ---- Notices and the coordinator's snapshot steps ----

  void handleIndexingEnded();
  void handleAppearanceDateTimeFormatChanged();
  // A qualifying change of items of a pending source load makes it wait for the next snapshot.
  void handleTimelineItemsMutated(const platform::Notification& notice);
  void handleInitialSnapshotRendered();
  void handleSnapshotApplied();

  // ---- Observers ----

  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override;
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override;
  void sourcesCoordinatorDidUpdateStartupProgress(const StartupProgressUpdate& update) override;
  void sourcesCoordinatorDidUpdateSourceTimelineLoad(const SourceTimelineLoadUpdate& update) override;
  void sourcesCoordinatorDidUpdateSourceTimelineRemoval(const SourceTimelineRemovalUpdate& update) override;
  void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                      SelectionModelTrigger trigger) override;
  void uiModeController(UIModeController& controller, const UIMode& mode,
                        const std::optional<UIMode>& previousMode, UIModeTrigger trigger) override;

  // ---- State ----

  const Collaborators& collaborators() const { return collaborators_; }
  // Present from loadView() on.
  TimelineTableCoordinating* coordinator() const { return coordinator_.get(); }
  bool useAiTitles() const { return useAiTitles_; }
  bool titleSwitchInFlight() const { return titleSwitchInFlight_; }
  bool activeSourcesRefreshInFlight() const { return activeSourcesRefreshInFlight_; }
  bool appearanceDateTimeFormatRefreshInFlight() const { return appearanceDateTimeFormatRefreshInFlight_; }
  bool hasRenderedInitialTimelineSnapshot() const { return hasRenderedInitialTimelineSnapshot_; }
  std::map<std::int64_t, PendingSourceTimelineLoad>& pendingSourceTimelineLoads() {
    return pendingSourceTimelineLoads_;
  }
  TimelineItemRemovalOverlayTracker& itemRemovalOverlayTracker() { return itemRemovalOverlayTracker_; }
  const std::map<StartupProgressUpdate::Kind, StartupProgressUpdate>& startupProgress() const {
    return startupProgress_;
  }
  std::int64_t cachedActiveSourceCount() const { return cachedActiveSourceCount_; }
  std::int64_t cachedTotalSourceCount() const { return cachedTotalSourceCount_; }
  const std::optional<std::string>& cachedEmptyStateSetId() const { return cachedEmptyStateSetId_; }
  std::optional<std::int64_t> cachedEmptyStateNonChromeSourceCount() const {
    return cachedEmptyStateNonChromeSourceCount_;
  }
  // The running operation's text for the loading overlay: a title switch, a source removal or
  // addition, a refresh; none when nothing runs.
  std::optional<std::string> timelineUpdateOverlayText() const;
  bool isChatRetrievalMode() const;
  bool isSummaryViewMode() const;
  bool isHelpDocsMode() const;

  // ---- The header, the overlays and the empty state ----
  // Each re-evaluates from the current state.

  virtual void updateLoadingOverlayVisibility(const std::optional<SearchResults>& searchResults);
  virtual void updateStatusHeaderLabel();
  virtual void updateProgressOverlay();
  void updateProgressOverlayDismissVisibility();
  void updateHelpModeOverlays();
  void updateChatOverlays(const std::vector<std::int64_t>& items, bool showEmptyState);
  // A search's results: the sentence over an empty list, and a selection they do not hold cleared.
  void reflectSearchResults(const std::optional<SearchResults>& results);
  // "No items match this search." while the committed search found nothing, outside the modes of
  // their own (chat, summary view, help).
  void updateSearchEmptyLabel();
  virtual void updateSourceLauncherEmptyStateVisibility();
  virtual void updateClearSelectionButtonVisibility(const std::optional<TimelineSelection>& selection);
  virtual void bindStatusHeader();
  // Counts the current Set's sources, and those among the namespaces, for the header, off the main
  // queue; a newer request drops an older one's result.
  void refreshSourcesCounts(const std::vector<std::string>& activeNamespaces);
  // Counts the current Set's sources other than Browser Clips for the empty state; the reason goes
  // into the log line only.
  void refreshEmptyStateSourceComposition(std::string_view reason);
  // The tile's add flow, then a new composition count at once.
  void performEmptyStateSourceLaunchAction(SourceLaunchAction action);
  void openDemoSetFromEmptyState();

  // ---- The item commands and the mode hooks ----
  // Entry points of the pane's later operations; until they exist they do nothing.

  virtual void updateSearchExportButtonVisibility();
  virtual void triggerQuickLook(std::int64_t itemId);
  virtual void exportMarkdownFromContextMenu(const std::vector<std::int64_t>& itemIds);
  virtual void toggleStar(const std::vector<std::int64_t>& itemIds, bool target);
  virtual asio::awaitable<void> confirmDelete(std::vector<std::int64_t> itemIds);
  // The move and the regenerations hold the pane weakly: one the pane no longer outlives ends when
  // it resumes. Nothing happens before loadView().
  virtual asio::awaitable<void> moveBrowserClipsToOtherSet(std::vector<std::int64_t> itemIds);
  virtual asio::awaitable<void> regenerateTitleAndTags(std::vector<std::int64_t> itemIds);
  virtual asio::awaitable<void> regenerateSummary(std::vector<std::int64_t> itemIds,
                                                  ManualRegenerationSource source);
  virtual asio::awaitable<void> regenerateDaySummary(Date date, ManualRegenerationSource source);
  virtual asio::awaitable<void> regenerateDaypartSummary(Date date, std::int64_t startHour,
                                                         std::int64_t endHour,
                                                         ManualRegenerationSource source);
  // The application menu's item commands beside delete, star, export and move.
  virtual void toggleQuickLookFromItemMenu();
  virtual void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds);
  virtual void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds);
  virtual void reextractHTMLForSelectedItemFromDeveloperMenu();
  virtual void searchExportTapped();
  virtual void chatExportTapped();
  virtual void clearSelectionTapped();
  virtual void exitChatViewTapped();
  virtual void exitSummaryViewTapped();
  virtual void exitHelpModeTapped();
  // The menu forms, gated by isInteractionEnabled().
  asio::awaitable<void> deleteSelectionFromItemMenu(std::vector<std::int64_t> itemIds);
  void toggleStarSelectionFromItemMenu();
  void exportSelectionAsMarkdownFromItemMenu(const std::vector<std::int64_t>& itemIds);
  // The notices with which the sidebar and the chat point into the timeline.
  void handleChatCitationsUsed(const platform::Notification& notice);
  void handleChatSelectItemInTimeline(const platform::Notification& notice);
  void handleSummarySelectItemInTimeline(const platform::Notification& notice);
  void handleSummaryCitationHighlightsUpdated(const platform::Notification& notice);
  // While a folder export runs.
  bool isMarkdownFolderExportRunning() const { return markdownFolderExport_ != nullptr; }

 private:
  // The item commands and the export are written in files of their own.
  friend class TimelineItemActions;
  friend class TimelineMarkdownExport;
  struct MarkdownFolderExport;

  std::optional<SummaryViewState> summaryViewState(const std::optional<TimelineSelection>& selection) const;
  void enterSummaryViewForCurrentSelection(UIModeTrigger trigger);
  // Runs the task on the main queue without holding the controller: it holds it weakly itself.
  void startDetached(asio::awaitable<void> task);
  void installCoordinatorCallbacks();
  // The regeneration requests and the clip move, over the collaborators and the coordinator.
  void makeItemAIOperations();
  void subscribeToSearch();
  void registerNotices();
  // Runs the operation in a task on the main queue while the controller exists; returns at once.
  void startTask(std::function<asio::awaitable<void>(TimelineViewController&)> operation);
  // On a later turn of the main queue, while the controller exists.
  void postToMain(std::function<void(TimelineViewController&)> step);
  void moveBrowserClipsToOtherSetFromContextMenu(std::vector<std::int64_t> itemIds);
  void select(TimelineSelection selection);
  static asio::awaitable<void> runOpenDemoSet(std::weak_ptr<TimelineViewController> weak);
  void hideProgressOverlayNow();
  bool anyModeButtonShown(std::initializer_list<TimelineModeButton> buttons) const;
  void setModeButtonHidden(TimelineModeButton button, bool hidden);
  std::string currentSetIdTrimmed() const;
  bool hasCommittedSearch() const;

  Collaborators collaborators_;
  platform::MainQueue& mainQueue_;
  platform::NotificationCenter& center_;
  TimelineSurface* surface_ = nullptr;
  std::shared_ptr<TimelineTableCoordinating> coordinator_;
  std::shared_ptr<TimelineRegenerationRequests> regeneration_;
  std::shared_ptr<BrowserClipMoveFlow> clipMoves_;

  bool useAiTitles_ = false;
  bool titleSwitchInFlight_ = false;
  bool activeSourcesRefreshInFlight_ = false;
  bool appearanceDateTimeFormatRefreshInFlight_ = false;
  bool hasRenderedInitialTimelineSnapshot_ = false;
  std::vector<std::string> lastObservedActiveSourceList_;
  std::map<StartupProgressUpdate::Kind, StartupProgressUpdate> startupProgress_;
  std::map<std::int64_t, PendingSourceTimelineLoad> pendingSourceTimelineLoads_;
  std::map<std::string, SourceTimelineRemovalUpdate> activeSourceTimelineRemovals_;
  TimelineItemRemovalOverlayTracker itemRemovalOverlayTracker_;

  platform::Clock& clock_;
  // Steady time, so a wall clock set back never holds the card on screen.
  std::optional<std::chrono::steady_clock::time_point> overlayLastShownAt_;
  std::unique_ptr<platform::Timer> overlayHideTimer_;
  static constexpr std::chrono::milliseconds kOverlayMinVisible{800};

  // A running count's flag; set to drop its result.
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;
  CancelFlag sourcesCountCancel_;
  std::int64_t sourcesCountGeneration_ = 0;
  // The last results a committed search gave were empty.
  bool searchFoundNothing_ = false;
  std::int64_t cachedActiveSourceCount_ = 0;
  std::int64_t cachedTotalSourceCount_ = 0;
  CancelFlag emptyStateCompositionCancel_;
  std::int64_t emptyStateCompositionGeneration_ = 0;
  std::optional<std::string> cachedEmptyStateSetId_;
  std::optional<std::int64_t> cachedEmptyStateNonChromeSourceCount_;

  std::vector<ObservationToken> cancellables_;
  std::optional<bool> lastSemanticSearchRunning_;
  std::optional<bool> lastRetrievalActive_;
  std::optional<bool> lastSearchActive_;
  bool didBindStatusHeader_ = false;
  std::vector<platform::NotificationCenter::Observation> observations_;
  bool didRegisterObservers_ = false;
  // The running folder export with its sheet, if any.
  std::shared_ptr<MarkdownFolderExport> markdownFolderExport_;
};

}  // namespace quorvel
