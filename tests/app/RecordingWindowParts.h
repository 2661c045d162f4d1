// Recording stand-ins for the parts of one main window (surface, split view, panes, toolbar, status
// bar, walkthrough, onboarding, pipeline) and window handles over a real MainWindowController, for
// the shell's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/composition/AppEnvironment.h"
#include "app/window/MainWindowController.h"
#include "app/window/MainWindowHandle.h"
#include "app/window/MainWindowPanes.h"
#include "core/shell/AlertPresenter.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel::testing_support {

using MenuIds = std::vector<std::int64_t>;

// ---- Recording parts of the main window -----------------------------------------------------------

struct MenuTestSurface : MainWindowSurface {
  // The surface has no platform window behind it: frame() hands back whatever was last set,
  // starting with 400 by 300 at the origin.
  FrameRect frame() const override { return current; }
  void setFrame(const FrameRect& frame) override { current = frame; }
  // The main screen is also the single entry of screens(), so a lookup through either gives the
  // same 1440 by 900 rectangle.
  std::optional<FrameRect> mainScreen() const override { return FrameRect{0, 0, 1440, 900}; }
  std::vector<FrameRect> screens() const override { return {FrameRect{0, 0, 1440, 900}}; }
  // Content and frame share one record, with no title bar between them. Setting a content size of
  // 500 by 200 turns the starting frame {0, 0, 400, 300} into {0, 0, 500, 200}; the origin stays.
  FrameSize contentSize() const override { return {current.width, current.height}; }
  void setContentSize(const FrameSize& size) override {
    current.width = size.width;
    current.height = size.height;
  }
  FrameSize minimumContentSize() const override { return minimum; }
  // The minimum is recorded but not enforced: setFrame() and setContentSize() accept smaller
  // sizes.
  void setMinimumContentSize(const FrameSize& size) override { minimum = size; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  // Counted apart from visibility, so a window brought to the front without show() still reports
  // itself hidden.
  void makeKeyAndOrderFront() override { ++keyAndFrontCount; }
  FrameRect current{0, 0, 400, 300};
  FrameSize minimum{0, 0};
  bool visible = false;
  int keyAndFrontCount = 0;
};

struct MenuTestSplitView : MainWindowSplitView {
  bool isSidebarCollapsed() const override { return collapsed; }
  void setSidebarCollapsed(bool value) override { collapsed = value; }
  // Fixed, and independent of the surface: resizing the window does not change it.
  double width() const override { return 1600; }
  void setDividerPosition(double) override {}
  bool collapsed = false;
};

// The comma goes in once there is text before it, so {3, 5} gives "3,5", a single id has no comma
// and an empty list gives an empty string. Order and duplicates are kept.
inline std::string joinIds(const MenuIds& ids) {
  std::string text;
  for (const std::int64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// Commands append a word and their ids to calls, in the order they arrive; the queries answer from
// the fields below, which a test sets beforehand.
struct MenuTestTimeline : TimelinePane {
  bool isInteractionEnabled() const override { return enabled; }
  void setInteractionEnabled(bool value) override { enabled = value; }
  // An awaitable starts only when it is awaited or spawned, so the entry appears when the
  // coroutine runs, not when it is called. The ids are taken by value and therefore live until
  // then.
  asio::awaitable<void> confirmDelete(MenuIds ids) override {
    calls.push_back("confirmDelete " + joinIds(ids));
    co_return;
  }
  asio::awaitable<void> moveBrowserClipsToOtherSet(MenuIds ids) override {
    calls.push_back("move " + joinIds(ids));
    co_return;
  }
  // An empty list is recorded too, as "export " with its trailing space.
  void exportMarkdownFromContextMenu(const MenuIds& ids) override {
    calls.push_back("export " + joinIds(ids));
  }
  void toggleQuickLookFromItemMenu() override { calls.push_back("quickLook"); }
  void toggleStarForSelected() override { calls.push_back("star"); }
  void regenerateTitleTagsAndSummaryFromItemMenu(const MenuIds& ids) override {
    calls.push_back("regenerate " + joinIds(ids));
  }
  void generateFullSummaryForSelectionFromItemMenu(const MenuIds& ids) override {
    calls.push_back("fullSummary " + joinIds(ids));
  }
  void reextractHTMLForSelectedItemFromDeveloperMenu() override { calls.push_back("reextract"); }
  bool isTableFocused() const override { return focused; }
  bool isQuickLookShowing() const override { return quickLookShowing; }
  std::optional<bool> shouldStarSelectedItems() const override { return shouldStar; }
  // Drops the ids listed as YouTube items; nothing without a coordinator.
  std::optional<MenuIds> filterFullSummaryItemIdsForOnlineMode(const MenuIds& ids) const override {
    // No answer and an empty answer differ: without a coordinator the result is nullopt, while a
    // list whose ids are all dropped comes back as an empty list.
    if (!hasCoordinator) return std::nullopt;
    MenuIds kept;
    for (const std::int64_t id : ids) {
      // The ids that stay keep their order and duplicates: {1, 2, 3, 1} with youTubeIds {2} gives
      // {1, 3, 1}.
      if (std::find(youTubeIds.begin(), youTubeIds.end(), id) == youTubeIds.end()) kept.push_back(id);
    }
    return kept;
  }

  bool enabled = true;
  bool focused = true;
  bool quickLookShowing = false;
  // Three answers are possible: star, unstar, or nullopt, which is the default.
  std::optional<bool> shouldStar;
  bool hasCoordinator = true;
  MenuIds youTubeIds;
  std::vector<std::string> calls;
};

struct MenuTestSidebar : SidebarPane {
  // Keeps all three arguments of each call in order. A call for the disabled tab is recorded as
  // well, since nothing is checked here.
  void applyTabSelection(SidebarTab tab, bool sync, bool persist) override {
    selections.emplace_back(tab, sync, persist);
  }
  void setInteractionEnabled(bool) override {}
  asio::awaitable<void> startFreshChatFromToolbar(bool) override { co_return; }
  asio::awaitable<bool> loadHistorySessionFromDeepLink(std::int64_t) override { co_return false; }
  // An empty optional is unequal to every tab, so all tabs are enabled until a test names one in
  // disabledTab.
  bool isTabEnabled(SidebarTab tab) const override { return tab != disabledTab; }
  bool isRegenerateSummaryEnabled() const override { return regenerateEnabled; }
  // Counts calls even while regenerateEnabled is false, so a test can tell whether its caller
  // checked the flag first.
  void triggerManualRegenerationFromMenu() override { ++manualRegenerations; }
  double viewWidth() const override { return 665; }
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }

  std::optional<SidebarTab> disabledTab;
  bool regenerateEnabled = true;
  int manualRegenerations = 0;
  std::vector<std::tuple<SidebarTab, bool, bool>> selections;
};

struct MenuTestToolbar : MainWindowToolbar {
  void setup() override {}
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }
};
struct MenuTestStatusBar : MainWindowStatusBar {
  void invalidate() override {}
  std::optional<WalkthroughAnchor> walkthroughAnchor(QuorvelWalkthroughStep) const override {
    return std::nullopt;
  }
};
// Never running: start() leaves isRunning() at false, and the keyboard step reports that it was
// not handled.
struct MenuTestWalkthrough : WalkthroughCoordinating {
  bool isRunning() const override { return false; }
  void finishFromKeyboard() override {}
  bool advanceFromKeyboard() override { return false; }
  void start(WalkthroughMode) override {}
  void stop() override {}
};
struct MenuTestOnboarding : OnboardingPresenting {
  void present(MainWindowSurface&, bool) override {}
};
struct MenuTestPipeline : ProcessingPipelineControl {
  void kick() override {}
};

// A window handle that hands everything to a real controller, which the subclass makes; counts
// the times it was shown. The controller uses the subclass's parts until it is gone, so every
// subclass resets it in its own destructor, before those parts go.
struct ControllerWindowHandle : MainWindowHandle {
  // The handle keeps ownership. The pointer is null until the subclass has made the controller and
  // again after its reset.
  MainWindowController* windowController() override { return controller.get(); }
  // This and the calls below go straight through the pointer, so they need a controller to exist.
  void showWindow() override {
    ++shows;
    controller->showWindow();
  }
  bool isVisible() const override { return controller->isVisible(); }
  void makeKeyAndOrderFront() override { controller->makeKeyAndOrderFront(); }
  void saveMainWindowFrameIfAllowed() override { controller->saveMainWindowFrameIfAllowed(); }

  int shows = 0;
  // A base member outlives the members of the subclass, so without the early reset the controller
  // would be destroyed after the parts it points to.
  std::unique_ptr<MainWindowController> controller;
};

// The real controller over the recording parts.
struct MenuTestWindow : ControllerWindowHandle {
  MenuTestWindow(AppEnvironment& environment, AlertPresenter& alerts, MainWindowController::Options options) {
    // Made in the constructor's body, when the parts declared below are already constructed; the
    // controller gets their addresses, not copies.
    controller = std::make_unique<MainWindowController>(
        MainWindowServices::of(environment),
        MainWindowParts{&surface, &splitView, &timeline, &sidebar, &toolbar, &statusBar, &walkthrough,
                        &onboarding},
        alerts, pipeline, options);
  }
  ~MenuTestWindow() override { controller.reset(); }

  MenuTestSurface surface;
  MenuTestSplitView splitView;
  MenuTestTimeline timeline;
  MenuTestSidebar sidebar;
  MenuTestToolbar toolbar;
  MenuTestStatusBar statusBar;
  MenuTestWalkthrough walkthrough;
  MenuTestOnboarding onboarding;
  MenuTestPipeline pipeline;
};

}  // namespace quorvel::testing_support
