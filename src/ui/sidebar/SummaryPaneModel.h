// The sidebar's Summary pane without its widgets: from the timeline selection, the active sources
// and the committed search it loads one summary page (an item's summary, a day's, a daypart's or a
// tag's digest), keeps a late result of an older load off the screen, and describes what the pane
// shows as one presentation record the Qt layer draws. It also starts manual regenerations,
// reloads on the summary notices, tells the timeline which items the page cites and copies the
// page with or without its citations. Main queue only.
#pragma once

#include <chrono>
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

#include "knowledge/ConversationScope.h"
#include "knowledge/ManualSummaryRegeneration.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/markdown/MarkdownContent.h"

namespace quorvel {

class ManualSummaryRegenerationOrchestrating;
class Pasteboard;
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

  // How an item load starts; selection changes pass debouncedWhenBusy, refreshes immediate.
  enum class SummaryItemLoadPolicy { immediate, debounced, debouncedWhenBusy };

  // The loaders of items, days and dayparts, and the item gate. Each loader returns nothing when
  // there is nothing new to show or it has shown a placeholder itself. Unset ones load nothing,
  // and without loadItemSelectionSummary an item is loaded through the dispatcher.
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
    // Takes over an unforced load of a selected item (its debounce and stale overlay).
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
    // Where tag digests and citation lookups run: the global queue when empty.
    asio::any_io_executor workerExecutor;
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
  // the two summary notices.
  SummaryPaneModel(std::weak_ptr<SelectionModel> selectionModel, Services services, Loaders loaders = {});
  // Cancels every task; tasks already running find the model gone and stop.
  ~SummaryPaneModel();
  SummaryPaneModel(const SummaryPaneModel&) = delete;
  SummaryPaneModel& operator=(const SummaryPaneModel&) = delete;

  void setLoaders(Loaders loaders) { loaders_ = std::move(loaders); }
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
  // Drops pending item work; with invalidateGeneration running item loads lose theirs too.
  void cancelItemFreshnessState(bool invalidateGeneration);
  void dismissItemStaleOverlay();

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
