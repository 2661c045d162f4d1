// The original preview without its widgets: from the timeline selection (or the Quick Look
// window's item) it decides what the preview shows, loads the item's descriptor and content,
// keeps late results of older requests off the screen (giving back the folder access they hold),
// dims the old content when a new one is slow, and describes what to draw as one presentation
// record. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/preview/OriginalPreviewActions.h"
#include "ui/preview/OriginalPreviewContent.h"
#include "ui/preview/OriginalPreviewCopy.h"
#include "ui/preview/OriginalPreviewModes.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

// What the preview shows; the Qt layer copies it onto its widgets.
struct OriginalPreviewPresentation {
  std::string placeholderText;
  bool placeholderVisible = true;
  // A content view stands for shownContent().
  bool contentVisible = false;
  // The content under an engaged stale overlay is dimmed to this; 1 otherwise.
  double contentOpacity = 1.0;
  bool staleOverlayVisible = false;
  // Copy, open, the Full/Clean control and the PDF page buttons.
  bool actionControlsEnabled = false;
  // The content view, the action bar, the clean overlay and the toast.
  OriginalPreviewViewState view;

  bool operator==(const OriginalPreviewPresentation&) const = default;
};

class OriginalPreviewModel {
 public:
  static constexpr std::string_view kSelectPrompt = "Select an item to see the original content.";
  static constexpr std::string_view kMultipleItems = "Multiple items selected.";
  static constexpr std::string_view kIndividualNotesOnly =
      "Original preview is only available for individual notes.";
  static constexpr std::string_view kUnableToLoad = "Unable to load original content.";
  static constexpr std::chrono::milliseconds kLoadDebounce{75};
  static constexpr std::chrono::milliseconds kStaleOverlayDelay{200};
  static constexpr double kStaleContentOpacity = 0.45;
  static constexpr std::string_view kUnableToLoadImage = "Unable to load image.";
  static constexpr std::string_view kUnableToLoadPDF = "Unable to load PDF.";
  static constexpr std::string_view kCleanUnavailablePrefix = "Clean view unavailable: ";
  static constexpr std::chrono::seconds kCleanToastDuration{4};

  using PresentationMode = OriginalPreviewPresentationMode;

  enum class LoadPolicy { immediate, debounced, debouncedWhenBusy };

  // Both outlive the model. The two steps of a load are functions so the program binds them to
  // its database and coordinator (loadOriginalItemDescriptor, resolveOriginalContent).
  struct Services {
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    std::function<asio::awaitable<std::optional<OriginalItemDescriptor>>(std::int64_t itemId)> loadDescriptor;
    std::function<asio::awaitable<OriginalLoadedContent>(OriginalItemDescriptor descriptor)> resolveContent;
    // Observed for items-mutated notices.
    platform::NotificationCenter& center;
    // The namespace of the item's source among the non-internal ones; empty when not found
    // (readOriginalItemSourceNamespace in a read).
    std::function<asio::awaitable<std::string>(std::int64_t itemId)> itemSourceNamespace;
    OriginalPreviewCleanServices clean = {};
    PresentationMode presentationMode = PresentationMode::standard;
    // The clipboard, the item opening and the file manager of the copy and open actions.
    OriginalPreviewActionServices actions{};
  };

  // Shows the select prompt.
  explicit OriginalPreviewModel(Services services);
  // Cancels every task; running ones find the model gone and drop what they hold.
  ~OriginalPreviewModel();
  OriginalPreviewModel(const OriginalPreviewModel&) = delete;
  OriginalPreviewModel& operator=(const OriginalPreviewModel&) = delete;

  void setPresentationChanged(std::function<void()> changed) { presentationChanged_ = std::move(changed); }
  const OriginalPreviewPresentation& presentation() const { return presentation_; }

  void update(const std::optional<TimelineSelection>& selection);
  void show(std::optional<std::int64_t> itemId, LoadPolicy loadPolicy);
  void displayItem(std::int64_t itemId, LoadPolicy loadPolicy, bool showsStaleOverlay);
  void showPlaceholder(std::string_view message);
  // True when the shown item is still the one asked for (no other item requested since).
  bool shouldRefreshDisplayedItemAfterMutation(std::int64_t itemId) const;
  // Reloads the shown item in place when its source reports a change that needs a reload, or when
  // the notice cannot be read.
  void handleItemsMutatedNotification(const platform::Notification& notification);

  // The copy and open actions (OriginalPreviewModelActions.cpp). None acts while the stale overlay
  // is engaged or no content is shown.
  OriginalCopyConfiguration currentCopyConfiguration() const;
  // Copies at once, or answers showMenu for the view to pop copyMenuEntries() up.
  OriginalCopyButtonAction handleCopyButton();
  std::vector<OriginalPreviewMenuEntry> copyMenuEntries() const;
  // The shown item's local file, when it has one.
  std::optional<std::string> currentFinderRevealFilePath() const;
  // Opens the item at once, or hands the open menu to showMenu when its file may be shown.
  void handleOpenButton(std::function<void(std::vector<OriginalPreviewMenuEntry>)> showMenu);
  // A chosen menu entry; the path is that of "Show file in folder".
  void performMenuAction(const OriginalPreviewMenuEntry& entry);
  void openInDefaultAppFromMenu();
  void showFileInFolderFromMenu(std::optional<std::string> path);

  const std::optional<std::int64_t>& requestedItemId() const { return requestedItemId_; }
  const std::optional<std::int64_t>& currentItemId() const { return currentItemId_; }
  const std::optional<OriginalItemDescriptor>& currentItemDescriptor() const {
    return currentItemDescriptor_;
  }
  // The shown content, with the folder access it holds until the next content or placeholder.
  const std::optional<OriginalLoadedContent>& shownContent() const { return shownContent_; }
  std::uint64_t loadGeneration() const { return loadGeneration_; }
  bool isItemLoadInFlight() const { return isItemLoadInFlight_; }
  bool isLoadDebouncing() const { return loadDebounceTask_.has_value(); }
  bool isStaleOverlayEngaged() const { return isStaleOverlayEngaged_; }

  // The Full/Clean control, the clean run's notices, the toast (OriginalPreviewModes.cpp).
  // The control's action, with its selected segment (none without a selection).
  void handleHTMLModeControl(std::optional<int> selectedSegment);
  void handleHTMLCleanViewRunStateChanged(const HTMLCleanViewRunStateChange& change);
  void showCleanToast(std::string message);
  void presentCleanViewError(const std::exception& error);
  // The widget could not make a view of the shown content (bytes that are no image or PDF).
  void contentViewUnavailable();
  PresentationMode presentationMode() const { return services_.presentationMode; }
  HTMLOriginalViewMode currentHTMLDisplayMode() const { return currentHTMLDisplayMode_; }
  const std::optional<std::string>& currentHTMLCleanText() const { return currentHTMLCleanText_; }
  bool isCleanOverlayEngaged() const { return isCleanOverlayEngaged_; }

 private:
  using Liveness = std::weak_ptr<OriginalPreviewModel*>;

  void startItemLoad(std::int64_t itemId, std::uint64_t generation);
  void scheduleStaleOverlay(std::uint64_t generation, std::int64_t itemId);
  void engageStaleOverlay();
  void dismissStaleOverlay();
  void applyContent(OriginalLoadedContent content, OriginalItemDescriptor descriptor);
  bool isCurrent(std::uint64_t generation, std::int64_t itemId) const;
  void publish();
  // OriginalPreviewModes.cpp.
  void applyViewState();
  void resetViewState();
  void configureHTMLModeControl();
  void renderHTMLText(std::string text, HTMLOriginalViewMode mode);
  void setCleanOverlayEngaged(bool engaged);
  void updateDisplayedActionControls();
  void makeContentView();
  static asio::awaitable<void> cleanToastTimer(Liveness liveness, platform::Clock& clock);

  static asio::awaitable<void> loadDebounce(Liveness liveness, platform::Clock& clock, std::int64_t itemId,
                                            std::uint64_t generation);
  static asio::awaitable<void> staleOverlayTimer(Liveness liveness, platform::Clock& clock,
                                                 std::int64_t itemId, std::uint64_t generation);
  static asio::awaitable<void> reloadIfSourceMatches(Liveness liveness, std::int64_t shown,
                                                     std::string eventNamespace);
  static asio::awaitable<void> runItemLoad(Liveness liveness, std::int64_t itemId, std::uint64_t generation);
  static asio::awaitable<void> decideOpenButton(
      Liveness liveness, std::int64_t itemId, std::uint64_t generation, std::optional<std::string> path,
      std::function<void(std::vector<OriginalPreviewMenuEntry>)> showMenu);
  bool actionsAvailable() const { return shownContent_.has_value() && !isStaleOverlayEngaged_; }

  Services services_;
  std::function<void()> presentationChanged_;
  OriginalPreviewPresentation presentation_;
  std::optional<std::int64_t> requestedItemId_;
  std::optional<std::int64_t> currentItemId_;
  std::optional<OriginalItemDescriptor> currentItemDescriptor_;
  std::optional<OriginalLoadedContent> shownContent_;
  std::uint64_t loadGeneration_ = 0;
  bool isItemLoadInFlight_ = false;
  bool isStaleOverlayEngaged_ = false;
  std::optional<platform::TaskHandle> loadDebounceTask_;
  std::optional<platform::TaskHandle> currentLoadTask_;
  std::optional<platform::TaskHandle> staleOverlayTask_;
  std::optional<platform::TaskHandle> mutationTask_;
  std::optional<platform::TaskHandle> cleanToastTask_;
  HTMLOriginalViewMode currentHTMLDisplayMode_ = HTMLOriginalViewMode::full;
  std::optional<std::string> currentHTMLCleanText_;
  bool currentHTMLHasValidCleanCache_ = false;
  bool isCleanOverlayEngaged_ = false;
  bool displayedCopyButtonEnabled_ = false;
  bool displayedHTMLModeControlEnabled_ = false;
  bool displayedOpenButtonEnabled_ = false;
  std::uint64_t contentViewIdentity_ = 0;
  std::optional<platform::TaskHandle> openButtonTask_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::shared_ptr<OriginalPreviewModel*> liveness_;
};

}  // namespace quorvel
