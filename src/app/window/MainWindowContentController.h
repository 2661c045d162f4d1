// The main window's content: the timeline and detail sidebar side by side. It shows and hides the
// sidebar (keeping the "showDetailSidebar" setting in step), gives the sidebar back the width the
// user last dragged it to, and disables both panes while history mode is active. Owned by the main
// window controller through a shared_ptr, so that history mode can hold it weakly. Main queue only.
#pragma once

#include <memory>
#include <string_view>

#include "app/window/MainWindowPanes.h"
#include "search/HistoryMode.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

class MainWindowContentController final : public HistoryModeObserver,
                                          public std::enable_shared_from_this<MainWindowContentController> {
 public:
  static constexpr std::string_view kShowDetailSidebarKey = "showDetailSidebar";
  static constexpr std::string_view kDetailSidebarWidthKey = "detailSidebarWidth";
  static constexpr double kDefaultSidebarWidth = 665;
  static constexpr double kMinimumSidebarWidth = 450;

  // Registers the new controller with history mode, which reports its current state at once.
  // Everything passed in outlives the controller.
  static std::shared_ptr<MainWindowContentController> create(HistoryMode& historyMode, TimelinePane& timeline,
                                                             SidebarPane& sidebar,
                                                             MainWindowSplitView& splitView,
                                                             platform::UserDefaults& defaults);

  MainWindowContentController(const MainWindowContentController&) = delete;
  MainWindowContentController& operator=(const MainWindowContentController&) = delete;

  TimelinePane& timelineController() const { return timeline_; }
  SidebarPane& sidebarController() const { return sidebar_; }

  // Shows or hides the sidebar and writes the setting; both only when they differ.
  void setDetailSidebarVisible(bool visible);
  // Shows the sidebar on the tab without saving it as preferred or syncing the chat mode.
  void openTransientSidebarTab(SidebarTab tab);
  // Shows the sidebar on the tab as the user's choice: saved and synced.
  void selectUserPreferredSidebarTab(SidebarTab tab);

  void historyMode(HistoryMode& mode, bool didActivate) override;

  // Once the content is on screen.
  void viewDidAppear();
  // After the split view laid its panes out again; only a user's drag of the divider is kept.
  void splitViewDidResizeSubviews(bool isUserDrag);

  // The stored width clamped to 450 ... max(450, totalWidth / 2).
  static double restoredSidebarWidth(double totalWidth, double storedSidebarWidth);
  // Where the divider goes: totalWidth minus the restored width, not below 0; 0 for a width that is
  // 0 or below or not a number.
  static double sidebarDividerPosition(double totalWidth, double storedSidebarWidth);

 private:
  MainWindowContentController(TimelinePane& timeline, SidebarPane& sidebar, MainWindowSplitView& splitView,
                              platform::UserDefaults& defaults);

  void restoreSidebarWidth();

  TimelinePane& timeline_;
  SidebarPane& sidebar_;
  MainWindowSplitView& splitView_;
  platform::UserDefaults& defaults_;
};

}  // namespace quorvel
