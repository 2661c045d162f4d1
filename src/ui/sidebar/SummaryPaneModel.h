// The sidebar's Summary pane without its widgets: from the timeline selection, the active sources
// and the committed search it loads one summary page (an item's summary, a day's, a daypart's or a
// tag's digest), keeps a late result of an older load off the screen, and describes what the pane
// shows as one presentation record the Qt layer draws. It also starts manual regenerations,
// reloads on the summary notices, tells the timeline which items the page cites and copies the
// page with or without its citations. Its own loaders, used unless a caller scripts others, read an
// item's summary (waiting out quick moves through the list, dimming an outdated page, and
// repairing and re-queueing an item whose short summary went missing) and ask the summary service
// for day and daypart digests. Main queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/ManualSummaryRegeneration.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/markdown/MarkdownContent.h"

namespace quorvel {

class ManualSummaryRegenerationOrchestrating;
class Pasteboard;
class ProcessingPipelineControl;
class SourcesDatabase;
class SummaryServicing;
namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

// What the pane shows, element by element; the Qt layer copies it onto its widgets.
struct SummaryPanePresentation {
  MarkdownContent content;
  MarkdownConfiguration configuration;
  bool pageHidden = true;
  std::string placeholderText;
  bool placeholderHidden = false;
  std::string infoText;
  bool infoHidden = true;
  bool spinnerVisible = false;
  // Dims the page under an engaged stale overlay; 1 otherwise.
  double pageOpacity = 1.0;
  // The overlay over the page, with its own spinner.
  bool staleOverlayVisible = false;
  std::string regenerateTitle = "Regenerate";
  bool regenerateHidden = true;
  bool regenerateEnabled = false;
  bool copyEnabled = false;

  bool operator==(const SummaryPanePresentation&) const = default;
};

class SummaryPaneModel {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kSelectPrompt = "Select an item or day to see its summary.";
  static constexpr std::string_view kMultipleItems = "Multiple items selected.";
  static constexpr std::string_view kNoSourcesActive = "No sources active.";
  static constexpr std::string_view kNoSummary = "No summary available.";
  static constexpr std::string_view kRegenerateTitle = "Regenerate";
  static constexpr std::string_view kGenerateFullSummaryTitle = "Generate full summary";
  static constexpr std::string_view kTagSummaryInfo = "Tag summary";
  static constexpr std::string_view kCopyWithoutCitations = "Copy without citations";
  static constexpr std::string_view kCopyWithCitations = "Copy with citations";
  static constexpr std::string_view kDemoRegenerationInfo =
      "This is bundled demo content. Regeneration is disabled for bundled demo content.";
  static constexpr std::string_view kItemBeingProcessed = "Item is being processed.";
  // A selected item that was deleted meanwhile.
  static constexpr std::string_view kItemNoLongerExists = "This item no longer exists.";
  static constexpr std::string_view kDemoWithoutSummary = "Bundled demo content has no cached summary.";
  static constexpr std::string_view kNoMatchingDayNotes =
      "No matching notes for this day in the current search.";
  static constexpr std::string_view kNoMatchingRangeNotes =
      "No matching notes for this time range in the current search.";
  // The reason of the transition row a repair writes.
  static constexpr std::string_view kMissingSummaryRepairReason = "Summary sidebar: micro summary missing";
  // Quick moves through the list wait this long while an item load is busy.
  static constexpr std::chrono::milliseconds kItemLoadDebounce{75};
  // An item load slower than this dims the page that is still shown.
  static constexpr std::chrono::milliseconds kItemStaleOverlayDelay{200};
  static constexpr double kStaleOverlayPageOpacity = 0.45;
  // A filter header shows a longer query as its first 77 characters and "…".
  static constexpr std::int64_t kFilterHeaderQueryMaxCharacters = 80;

  // What every loader returns: the page's Markdown (empty: no page), its caption (empty: none),
  // whether Regenerate is offered, and whether the text is an error message (shown dimmed).
  struct DisplayContext {
    std::string text;
    std::string info;
    bool allowsRegenerate = false;
    bool isError = false;
    bool operator==(const DisplayContext&) const = default;
  };

  // The committed search a day or daypart load is narrowed to: the trimmed query and its items.
  struct FilterContext {
    std::string queryText;
    std::set<std::int64_t> itemIdSet;
    bool operator==(const FilterContext&) const = default;
  };

  // How an item load starts: at once; always after the debounce; after the debounce only while an
  // item load is in flight or pending. Selection changes pass debouncedWhenBusy, refreshes
  // immediate.
  enum class SummaryItemLoadPolicy { immediate, debounced, debouncedWhenBusy };

  // All an item load needs, from one read: the item, its caption, where it comes from, its long
  // summary (trimmed, only when stored for the item's current inputs and not blank), its short
  // summary (trimmed; empty when there is none that is not the failure placeholder) and its stage.
  struct ItemSummaryLoadSnapshot {
    Item item;
    std::string subtitle;
    bool isInternal = false;
    bool isBundledDemo = false;
    bool isYouTube = false;
    std::optional<std::string> cachedFullSummary;
    std::string microSummary;
    bool hasRenderableSummary = false;
    // In one of the four in-progress states.
    bool isActiveProcessing = false;
    // No renderable summary, not in progress, and summaryComplete or later.
    bool shouldResetToSummaryStage = false;
  };

  // The not-ready gate's five flags; a missing item has none set.
  struct ItemSummaryReadiness {
    bool hasSummary = false;
    bool isActiveProcessing = false;
    bool shouldResetToSummaryStage = false;
    bool isInternal = false;
    bool isBundledDemo = false;
    bool operator==(const ItemSummaryReadiness&) const = default;
  };

  // The loaders of items, days and dayparts, and the item gate. Each loader returns nothing when
  // there is nothing new to show or it has shown a placeholder itself. Unset ones load nothing;
  // without loadItemSelectionSummary an unforced item load takes the model's own item path.
  struct Loaders {
    // True when it has shown a placeholder because the item's summary is not ready.
    std::function<asio::awaitable<bool>(std::int64_t itemId, bool force)> gateIfSummaryNotReady;
    std::function<asio::awaitable<std::optional<DisplayContext>>(std::int64_t itemId, bool force)>
        loadItemSummary;
    std::function<asio::awaitable<std::optional<DisplayContext>>(
        Date date, bool force, std::vector<std::string> sources, std::optional<FilterContext> filter)>
        loadDaySummary;
    std::function<asio::awaitable<std::optional<DisplayContext>>(
        Date day, std::int64_t startHour, std::int64_t endHour, bool force, std::vector<std::string> sources,
        std::optional<FilterContext> filter)>
        loadDaypartSummary;
    // Takes over an unforced load of a selected item in place of the model's own path.
    std::function<void(std::int64_t itemId, const TimelineSelection& selection, SummaryItemLoadPolicy policy,
                       bool showsStaleOverlay)>
        loadItemSelectionSummary;
  };

  // All but the worker executor outlive the model.
  struct Services {
    SourcesDatabase& database;
    SummaryServicing& summaries;
    ManualSummaryRegenerationOrchestrating& orchestrator;
    Pasteboard& pasteboard;
    platform::NotificationCenter& center;
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    // Where tag, day and daypart digests, citation lookups and item repairs run: the global
    // queue when empty.
    asio::any_io_executor workerExecutor;
    // Queues an item whose short summary went missing: ProcessingPipelineControl::current() when
    // null.
    ProcessingPipelineControl* pipeline = nullptr;
    // The zone (an ICU id) whose calendar days and hours day and daypart loads read: the user's
    // zone when empty.
    std::string timeZoneId;
  };

  // What a click on the Copy button did.
  enum class CopyButtonOutcome { nothing, copied, showMenu };
  struct CopyMenuEntry {
    std::string title;
    bool includeCitations = false;
    bool enabled = true;
    bool operator==(const CopyMenuEntry&) const = default;
  };

  // On the main queue: shows the first placeholder (posting an empty highlight list) and observes
  // the two summary notices. Without loaders the model's own (defaultLoaders()) load.
  SummaryPaneModel(std::weak_ptr<SelectionModel> selectionModel, Services services,
                   std::optional<Loaders> loaders = std::nullopt);
  // Cancels every task; tasks already running find the model gone and stop.
  ~SummaryPaneModel();
  SummaryPaneModel(const SummaryPaneModel&) = delete;
  SummaryPaneModel& operator=(const SummaryPaneModel&) = delete;

  void setLoaders(Loaders loaders) { loaders_ = std::move(loaders); }
  // The real item gate and loader and the day and daypart digests over this model's services; they
  // hold the model weakly.
  Loaders defaultLoaders();
  // Called after every change of the presentation record.
  void setPresentationChanged(std::function<void()> changed) { presentationChanged_ = std::move(changed); }
  const SummaryPanePresentation& presentation() const { return presentation_; }

  // ---- Selection and loading -------------------------------------------------------------------

  // Reloads unless selection, sources (in order), search text and search ids are all unchanged.
  void update(std::optional<TimelineSelection> selection, std::vector<std::string> activeSources,
              std::optional<ScopeSearchContext> searchContext, SelectionModelTrigger selectionTrigger);
  // Every call takes a new presentation generation, so every earlier load loses the screen.
  void loadSummary(bool force, std::optional<SelectionModelTrigger> trigger,
                   SummaryItemLoadPolicy itemLoadPolicy, bool itemShowsStaleOverlay);
  bool ownsPresentation(std::uint64_t generation, const std::optional<TimelineSelection>& selection) const;
  // Cancels the running load task, as an item load does before it takes the task's place. A load
  // that still owns the screen then settles it.
  void cancelCurrentLoad();

  // ---- The three presentations -----------------------------------------------------------------

  void showLoading();
  void showPlaceholder(std::string_view text);
  // selection none: the current selection.
  void apply(const DisplayContext& display, std::optional<TimelineSelection> selection = std::nullopt);
  // The last display again, with the selection it was shown for; else "No summary available.".
  void settlePresentationWithoutResult();
  void applyDisplayedSummaryActionControls(bool staleOverlayEngaged);
  // Drops pending item work and dismisses the overlay; with invalidateGeneration running item
  // loads lose their generation too, so they apply nothing more.
  void cancelItemFreshnessState(bool invalidateGeneration);
  // Undims the page and gives the buttons their displayed state; the main spinner stays as it is.
  // A pending overlay timer is dropped with it, so an overlay never outlives the load it was for.
  void dismissItemStaleOverlay();

  // ---- Item summaries --------------------------------------------------------------------------

  // An unforced load of the selected item: takes a new item generation, decides the overlay and
  // starts the load at once or after the debounce.
  void loadItemSelectionSummary(std::int64_t itemId, const TimelineSelection& selection,
                                SummaryItemLoadPolicy loadPolicy, bool showsStaleOverlay);
  // Runs the load in the current task; it applies nothing once its generation or selection has
  // passed.
  void startItemSummaryLoad(std::int64_t itemId, const TimelineSelection& selection,
                            std::uint64_t generation);
  // The real loaders, as defaultLoaders() installs them. The item loader shows the not-ready
  // placeholder itself (then answers nothing), repairing and re-queueing the item as needed.
  asio::awaitable<std::optional<DisplayContext>> loadItemSummary(std::int64_t itemId, bool force);
  // True when it has shown a placeholder because the item has no summary yet; false at once when
  // forced.
  asio::awaitable<bool> gateIfSummaryNotReady(std::int64_t itemId, bool force);
  // Engages the overlay after kItemStaleOverlayDelay unless the load's page arrived first or the
  // load has passed.
  void scheduleItemStaleOverlay(std::uint64_t generation, const TimelineSelection& selection);
  // Dims the shown page under the overlay's spinner, or shows the main spinner when no page is
  // shown; Copy and Regenerate are disabled meanwhile.
  void engageItemStaleOverlay();

  // Inside a read: the snapshot of the item in the language, nothing for a missing item.
  static std::optional<ItemSummaryLoadSnapshot> readItemSummaryLoadSnapshot(SourcesDatabase& db,
                                                                            std::int64_t itemId,
                                                                            std::string_view lang);
  static ItemSummaryReadiness readinessOf(const std::optional<ItemSummaryLoadSnapshot>& snapshot);
  // The model-free fallback: the first five non-blank lines, trimmed, each of more than 120
  // user-perceived characters cut to 117 and "…", as "• " bullets on their own lines.
  static std::string heuristicSummary(std::string_view text);

  // ---- Day and daypart digests --------------------------------------------------------------

  // Each runs on the worker executor and touches nothing of the model.
  asio::awaitable<std::optional<DisplayContext>> loadDaySummary(Date date, bool force,
                                                                std::vector<std::string> sources,
                                                                std::optional<FilterContext> filter);
  asio::awaitable<std::optional<DisplayContext>> loadDaypartSummary(Date day, std::int64_t startHour,
                                                                    std::int64_t endHour, bool force,
                                                                    std::vector<std::string> sources,
                                                                    std::optional<FilterContext> filter);
  // "Filtered: <query> • <count> notes[ • Top tags: …]", with the demo sentence after it when every
  // matching item is demo content.
  static std::string filterHeader(std::string_view queryText, std::size_t matchCount,
                                  const std::vector<std::string>& topTags, bool allBundledDemo);

  // The signature of the committed search the pane shows, as refresh events carry it.
  std::optional<std::string> activeFilterSignature() const;

  // ---- Tags, regeneration and copy -------------------------------------------------------------

  // The tag's three-section digest over the sources, made on the worker executor.
  asio::awaitable<std::optional<DisplayContext>> loadTagSummary(std::string name, bool force,
                                                                std::vector<std::string> sources);
  void regenerateTapped() { triggerManualRegeneration(ManualRegenerationSource::sidebarButton); }
  void triggerManualRegeneration(ManualRegenerationSource source);
  std::optional<ManualSummaryRegenerationCommand> makeManualRegenerationCommand(
      ManualRegenerationSource source) const;
  void applyManualRegenerationDisplayOverride(const ManualSummaryDisplayOverride& displayOverride);
  static bool selectionAllowsRegenerate(const TimelineSelection& selection);
  static std::string appendBundledDemoRegenerationInfo(std::string_view base);
  // Whether the application menu's regenerate command may run: the button is shown and enabled.
  bool isRegenerateFullSummaryEnabled() const;

  CopyButtonOutcome handleCopyButton();
  // The two entries of the copy menu, in order.
  std::vector<CopyMenuEntry> copyMenuEntries() const;
  void copySummary(bool includeCitations);
  void copySummaryWithoutCitations() { copySummary(false); }
  void copySummaryWithCitations() { copySummary(true); }

  // ---- State, for the widget and tests ---------------------------------------------------------

  const std::optional<TimelineSelection>& currentSelection() const { return currentSelection_; }
  const std::optional<TimelineSelection>& displayedSelection() const { return displayedSelection_; }
  SelectionModelTrigger currentSelectionTrigger() const { return currentSelectionTrigger_; }
  const std::string& currentText() const { return currentText_; }
  const std::optional<DisplayContext>& lastDisplay() const { return lastDisplay_; }
  bool summaryCopyHasCitationVariant() const { return summaryCopyHasCitationVariant_; }
  std::uint64_t presentationLoadGeneration() const { return presentationLoadGeneration_; }
  std::uint64_t itemLoadGeneration() const { return itemLoadGeneration_; }
  bool isItemLoadInFlight() const { return isItemLoadInFlight_; }
  bool isItemLoadDebouncing() const { return itemDebounceTask_.has_value(); }

 private:
  using Liveness = std::weak_ptr<SummaryPaneModel*>;

  static asio::awaitable<void> performLoad(Liveness liveness, bool force,
                                           std::optional<TimelineSelection> selection,
                                           std::vector<std::string> activeSources,
                                           std::optional<ScopeSearchContext> searchContext,
                                           std::set<std::int64_t> searchItemIdSet, std::uint64_t generation);
  // The loader's display; nothing when it ended by cancellation.
  static asio::awaitable<std::optional<DisplayContext>> awaitLoader(
      asio::awaitable<std::optional<DisplayContext>> loading);
  static asio::awaitable<void> submitRegeneration(Liveness liveness,
                                                  ManualSummaryRegenerationCommand command);
  static asio::awaitable<void> postCitationHighlights(Liveness liveness, std::string markdown,
                                                      std::uint64_t generation);
  static asio::awaitable<std::optional<DisplayContext>> tagDigest(SourcesDatabase& database,
                                                                  SummaryServicing& summaries,
                                                                  std::string name, bool force,
                                                                  std::vector<std::string> sources);

  // The item path's tasks.
  static asio::awaitable<void> itemLoadDebounce(Liveness liveness, platform::Clock& clock,
                                                std::int64_t itemId, TimelineSelection selection,
                                                std::uint64_t generation);
  static asio::awaitable<void> runItemSummaryLoad(Liveness liveness, std::int64_t itemId,
                                                  TimelineSelection selection, std::uint64_t generation);
  static asio::awaitable<void> itemStaleOverlayTimer(Liveness liveness, platform::Clock& clock,
                                                     std::uint64_t generation, TimelineSelection selection,
                                                     std::uint64_t schedule);
  // The model while the load of this generation and selection is still the current one.
  SummaryPaneModel* currentItemLoad(std::uint64_t generation, const TimelineSelection& selection);
  void cancelItemStaleOverlayTimer();
  static asio::awaitable<std::optional<DisplayContext>> itemSummary(Liveness liveness, std::int64_t itemId,
                                                                    bool force);
  static asio::awaitable<bool> itemSummaryGate(Liveness liveness, std::int64_t itemId, bool force);
  static asio::awaitable<std::optional<ItemSummaryLoadSnapshot>> readSnapshot(SourcesDatabase& database,
                                                                              std::int64_t itemId,
                                                                              std::string lang);
  // The not-ready placeholder, with the repair and the re-queue an item that is not in progress
  // needs; a demo item gets its own sentence and nothing else.
  void showItemNotReady(std::int64_t itemId, const ItemSummaryReadiness& readiness);
  static asio::awaitable<void> repairMissingSummary(SourcesDatabase& database, std::int64_t itemId);
  static asio::awaitable<void> requeueItem(ProcessingPipelineControl& pipeline, std::int64_t itemId);

  static asio::awaitable<std::optional<DisplayContext>> dayDigest(
      SourcesDatabase& database, SummaryServicing& summaries, std::string timeZoneId, Date date, bool force,
      std::vector<std::string> sources, std::optional<FilterContext> filter);
  static asio::awaitable<std::optional<DisplayContext>> daypartDigest(
      SourcesDatabase& database, SummaryServicing& summaries, std::string timeZoneId, Date day,
      std::int64_t startHour, std::int64_t endHour, bool force, std::vector<std::string> sources,
      std::optional<FilterContext> filter);

  void registerNotifications();
  void handleNoteSummaryUpdated(const platform::Notification& notification);
  void handleDisplayNeedsRefresh(const platform::Notification& notification);
  void updateCitationHighlights(std::string_view markdown);
  // Only with a query that is not blank and at least one matching item.
  static std::optional<FilterContext> filterContext(const std::optional<ScopeSearchContext>& searchContext,
                                                    const std::set<std::int64_t>& searchItemIdSet);
  void setPageContent(std::string text, bool isError);
  // An empty, hidden page, the info line hidden and both buttons off, the spinner as given; publishes.
  void publishWithoutPage(bool spinnerVisible);
  void publish();
  asio::any_io_executor workerExecutor() const;
  void assertOnMainQueue(std::string_view operation) const;

  std::weak_ptr<SelectionModel> selectionModel_;
  Services services_;
  Loaders loaders_;
  std::function<void()> presentationChanged_;
  SummaryPanePresentation presentation_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;

  std::optional<TimelineSelection> currentSelection_;
  std::optional<TimelineSelection> displayedSelection_;
  SelectionModelTrigger currentSelectionTrigger_ = SelectionModelTrigger::programmatic;
  std::vector<std::string> activeSources_;
  std::optional<ScopeSearchContext> searchContext_;
  std::set<std::int64_t> searchItemIdSet_;
  std::optional<platform::TaskHandle> currentTask_;
  std::optional<platform::TaskHandle> itemDebounceTask_;
  std::optional<platform::TaskHandle> itemStaleOverlayTask_;
  // Moves on with every overlay timer scheduled or dropped: a timer whose wake-up was already
  // queued when it was dropped engages nothing.
  std::uint64_t itemStaleOverlaySchedule_ = 0;
  std::uint64_t presentationLoadGeneration_ = 0;
  std::uint64_t itemLoadGeneration_ = 0;
  bool isItemLoadInFlight_ = false;
  std::string currentText_;
  std::optional<DisplayContext> lastDisplay_;
  bool displayedCopyButtonEnabled_ = false;
  bool displayedRegenerateButtonEnabled_ = false;
  bool summaryCopyHasCitationVariant_ = false;
  std::optional<platform::TaskHandle> citationHighlightTask_;
  std::uint64_t citationHighlightGeneration_ = 0;

  // Dropped first in the destructor: queued work that holds it weakly then finds nothing.
  std::shared_ptr<SummaryPaneModel*> liveness_;
};

}  // namespace quorvel
