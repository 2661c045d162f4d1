// Folder app/window/: the main window's controllers without Qt (its frame, content, menu model, the timeline
// pane's forwarding, the scope resolver), its sheets, the settings window's controller and the walkthrough
// with its tips. It may include the libraries, composition/ and deeplinks/; the Qt layer (app/qt/)
// implements what it drives.
//
// The program's one main window: it lays out its frame (the default 80 % frame or the stored one),
// keeps that frame across launches, shows what application-wide notices ask for (onboarding, the
// embedding-mismatch alert, the walkthrough), starts the first processing pass, routes the Escape
// key and offers the window operations of the menus and deep links. Created once by the launch
// through the Qt layer's factory; closing the window only hides it. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/composition/AppEnvironment.h"
#include "app/composition/AppServices.h"
#include "app/window/MainWindowContentController.h"
#include "app/window/MainWindowFrame.h"
#include "app/window/MainWindowHandle.h"
#include "app/window/MainWindowPanes.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel {

class AlertPresenter;
class HistoryMode;
class SearchController;
namespace platform {
class MainQueue;
}

// What the window uses of the environment.
struct MainWindowServices {
  SearchController& searchController;
  SourcesCoordinating& sourcesCoordinator;
  HistoryMode& historyMode;

  static MainWindowServices of(AppEnvironment& environment) {
    return MainWindowServices{environment.searchController(), environment.sourcesCoordinator(),
                              environment.historyMode()};
  }
};

class MainWindowController final : public MainWindowHandle {
 public:
  // Where the frame of the autosave name "MainWindowFrame" is kept, as "x y w h".
  static constexpr std::string_view kFrameKey = "NSWindow Frame MainWindowFrame";
  static constexpr std::string_view kDefaultFrameAppliedKey = "MainWindowDefault80Applied_v2";
  static constexpr std::string_view kOnboardingCompletedKey = "onboardingCompleted";

  static constexpr std::string_view quorvelShowOnboarding = quorvel::quorvelShowOnboarding;
  static constexpr std::string_view quorvelStartWalkthrough = quorvel::quorvelStartWalkthrough;
  static constexpr std::string_view quorvelStartOnboardingWalkthroughExcerpt =
      quorvel::quorvelStartOnboardingWalkthroughExcerpt;
  static constexpr std::string_view quorvelStopWalkthrough = quorvel::quorvelStopWalkthrough;
  static constexpr std::string_view quorvelRequestReembedAll = quorvel::quorvelRequestReembedAll;

  static constexpr std::string_view kEmbeddingMismatchTitle = "Embeddings need to be rebuilt";
  static constexpr std::string_view kEmbeddingMismatchMessage =
      "Your library\u2019s embeddings were generated with a different model. Re-embed all content to restore "
      "search and chat.";
  static constexpr std::string_view kReembedNowButton = "Re-embed now";
  static constexpr std::string_view kCancelButton = "Cancel";

  // Frame changes are written at most once in this interval (every settings write syncs the file);
  // hiding and quitting write at once.
  static constexpr std::chrono::milliseconds kFrameWriteCoalescing{250};
  static constexpr std::chrono::seconds kAutoAIKickDelay{2};

  struct Options {
    platform::UserDefaults* defaults = nullptr;                  // the standard store when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the system clock when null
  };

  // On the main queue. Builds the content controller, applies the initial frame and leaves the
  // window on screen, key and in front; then sets up the toolbar, follows the sidebar setting,
  // installs the notice observers and starts the start-up work. Everything passed in outlives the
  // controller.
  MainWindowController(MainWindowServices services, MainWindowParts parts, AlertPresenter& alerts,
                       ProcessingPipelineControl& pipeline, Options options);
  // Tears down as windowWillClose() does, unless that already ran.
  ~MainWindowController() override;
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  MainWindowContentController& contentController() const { return *contentController_; }
  WalkthroughCoordinating& walkthroughCoordinator() const { return *parts_.walkthrough; }

  // ---- MainWindowHandle -------------------------------------------------------------------------

  void showWindow() override;
  bool isVisible() const override;
  void makeKeyAndOrderFront() override;
  // Writes the frame now (ending a pending coalesced write) when persistence is enabled and no
  // restore fallback frame is shown.
  void saveMainWindowFrameIfAllowed() override;

  // ---- Window events (from the Qt layer) ----------------------------------------------------------

  // The close button or command: saves if allowed, hides, and answers false (the window stays).
  bool windowShouldClose();
  // The window goes for good: observers end, the walkthrough stops, the status bar is invalidated,
  // the frame is saved if allowed. Runs once.
  void windowWillClose();
  // The window moved, was resized or changed screen. A change counts as the user's unless the
  // controller itself is applying a frame.
  void windowDidChangeFrame();
  // True when the key was used; false passes it on to normal handling.
  bool handleEscapeKey();
  // Return, Enter or Right: the tour's card goes on as its "Next" does. True when the key was used.
  bool handleWalkthroughAdvanceKey();

  // ---- Deep links -------------------------------------------------------------------------------

  asio::awaitable<void> startChatWithAllItemsFromDeepLink();
  // The loader's answer; the window comes to the front either way.
  asio::awaitable<bool> loadChatSessionFromDeepLink(std::int64_t sessionId);

  // ---- Item commands of the menus -------------------------------------------------------------------

  void deleteSelectionFromItemMenu(std::vector<std::int64_t> itemIds);
  void moveBrowserClipsToOtherSetFromItemMenu(std::vector<std::int64_t> itemIds);
  bool isTimelineInteractionEnabled() const;
  bool isSidebarTabEnabled(SidebarTab tab) const;
  bool isRegenerateSummaryEnabled() const;
  void triggerManualRegenerationFromMenu();
  void toggleQuickLookFromItemMenu();
  void toggleStarSelectionFromItemMenu();
  void exportSelectionAsMarkdownFromItemMenu(const std::vector<std::int64_t>& itemIds);
  void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds);
  void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds);
  void reextractHTMLForSelectedItemFromDeveloperMenu();
  void openTransientSidebarTab(SidebarTab tab);
  void selectUserPreferredSidebarTab(SidebarTab tab);
  void hideAndSaveMainWindow();
  // What menu validation reads of the timeline pane.
  bool isTimelineTableFocused() const;
  bool isQuickLookShowing() const;
  std::optional<bool> shouldStarSelectedItems() const;
  std::optional<std::vector<std::int64_t>> filterFullSummaryItemIdsForOnlineMode(
      const std::vector<std::int64_t>& itemIds) const;

 private:
  // Shared with queued jobs and tasks, which act only while it still points at a live controller.
  using Liveness = std::shared_ptr<MainWindowController*>;

  // Marks frame changes made here as not the user's.
  class ApplyingFrame {
   public:
    explicit ApplyingFrame(MainWindowController& controller) : controller_(controller) {
      ++controller_.applyingFrameDepth_;
    }
    ~ApplyingFrame() { --controller_.applyingFrameDepth_; }
    ApplyingFrame(const ApplyingFrame&) = delete;
    ApplyingFrame& operator=(const ApplyingFrame&) = delete;

   private:
    MainWindowController& controller_;
  };

  static asio::awaitable<void> bootstrapTask(std::weak_ptr<MainWindowController*> weak,
                                             platform::Clock* clock);
  static asio::awaitable<void> confirmDeleteTask(std::weak_ptr<MainWindowController*> weak,
                                                 std::vector<std::int64_t> itemIds);
  static asio::awaitable<void> moveBrowserClipsTask(std::weak_ptr<MainWindowController*> weak,
                                                    std::vector<std::int64_t> itemIds);

  void applyInitialFrame(const FrameRect& defaultFrame);
  void clampInitialContentWidthIfNeeded();
  void writeFrame();
  void scheduleFrameWrite();
  void enableFramePersistenceAfterInitialShow();
  void observeSidebarVisibility();
  void installModalObservers();
  void bootstrapAppLifecycle();
  void presentOnboarding(bool forceIntroReplay);
  void presentEmbeddingMismatchAlertIfNeeded();

  MainWindowServices services_;
  MainWindowParts parts_;
  AlertPresenter& alerts_;
  ProcessingPipelineControl& pipeline_;
  platform::UserDefaults& defaults_;
  platform::NotificationCenter& center_;
  platform::MainQueue& mainQueue_;
  platform::Clock& clock_;

  std::shared_ptr<MainWindowContentController> contentController_;
  platform::KeyObservation detailSidebarObservation_;
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
  bool hasShownEmbeddingMismatchAlert_ = false;
  bool isFramePersistenceEnabled_ = false;
  std::optional<FrameRect> restoreFailureFallbackFrame_;

  int applyingFrameDepth_ = 0;
  std::unique_ptr<platform::Timer> frameWriteTimer_;
  bool isFrameWritePending_ = false;
  bool didTearDown_ = false;
  platform::TaskHandle bootstrapTask_;
  Liveness liveness_;
};

}  // namespace quorvel
