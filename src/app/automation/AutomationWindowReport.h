// Folder app/automation/: the hooks by which tests drive the running desktop program (a folder source, a
// clip receiver, a window report); each acts only while UI automation is switched on. It may include the
// libraries.
//
// A test-only look at the main window for runs of the real desktop program (the desktop system
// test): with QUORVEL_UI_AUTOMATION on and QUORVEL_UI_AUTOMATION_REPORT_DIR naming a folder, the
// program answers each request (SIGUSR1, see QtAutomationWindowReporter) with grabs of the main
// window on the sidebar's Summary and Chat tabs and a JSON report of what its widgets show: the
// window's size, which toolbar items fit and whether the search field shows, the timeline model's
// rows, the status bar's texts and whether they show an error, the sidebar's tab and which widgets
// were found by their object names. It only reads the window and switches the
// sidebar's tabs as a click does; without both variables nothing changes. The report also tells
// where each window the program shows lies against its screen's available area, whether the status
// header's text was cut and whether the empty state's source tiles overlap or are cut. This file is
// the part without Qt: the variables, what goes into the report and its writing.
#pragma once

#include "app/window/MainWindowFrame.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

// What the window showed when a report was asked for, read from its widgets.
struct AutomationWindowFacts {
  struct TimelineRow {
    // The model's row identity: "D:…" for a day, "P:…" for a part of a day, "I:…" for an item.
    std::string identity;
    std::string title;
  };
  struct ToolbarItem {
    // The item's object name ("quorvel.toolbar.search", ...).
    std::string identifier;
    // Shown in the toolbar itself, not only behind its overflow button.
    bool visible = false;
  };
  struct Grab {
    // The sidebar tab shown for the grab ("Summary", "Chat").
    std::string tab;
    // The PNG's name inside the report folder.
    std::string file;
    // Whether the tab was the sidebar's current one when the window was grabbed.
    bool tabShown = false;
    bool written = false;
  };

  // A window the program shows (pop-up menus and tool tips aside): its frame, window manager's
  // decoration included, and the available area of its screen (the screen less its panels).
  struct OpenWindow {
    std::string title;
    std::string objectName;
    FrameRect frame;
    FrameRect availableArea;
    bool withinAvailableArea = false;
  };

  bool mainWindowFound = false;
  std::string mainWindowObjectName;
  int windowWidth = 0;
  int windowHeight = 0;
  // The toolbar's items in order, whether its overflow button shows (some item did not fit) and
  // whether the search field shows in the toolbar itself.
  std::vector<ToolbarItem> toolbarItems;
  bool toolbarOverflowShown = false;
  bool searchFieldVisible = false;
  std::vector<std::string> objectNamesFound;
  std::vector<std::string> objectNamesMissing;
  std::vector<TimelineRow> timelineRows;
  // The status bar's labels that are not hidden, in the bar's order.
  std::vector<std::string> statusTexts;
  // The online service's indicator: "issue", "idle", "active" or "waiting", and an issue's message.
  std::string openRouterState = "idle";
  std::string openRouterMessage;
  // The bar offers a retry of failed work.
  bool retryShown = false;
  // The sidebar's tab before the grabs, the one after them (the one before again), and the tabs a
  // click can choose before them.
  std::string sidebarTab;
  std::string sidebarTabAfter;
  std::vector<std::string> enabledSidebarTabs;
  std::vector<Grab> grabs;
  // The timeline's status header: its whole text and the text it draws, which ends in "…" where
  // the pill has too little room.
  std::string statusHeaderText;
  std::string statusHeaderShownText;
  // The source tiles of the timeline's empty state, while it shows: whether two of them overlap,
  // and whether one reaches past the launcher's edges, which would cut it and its name.
  bool sourceLauncherShown = false;
  bool sourceLauncherTilesOverlap = false;
  bool sourceLauncherTilesCut = false;
  std::vector<OpenWindow> windows;
};

class AutomationWindowReport {
 public:
  static constexpr const char* kReportFolderVariable = "QUORVEL_UI_AUTOMATION_REPORT_DIR";
  static constexpr const char* kReportFileName = "window-report.json";

  // The widgets a report looks for inside the main window, by object name.
  static const std::vector<std::string>& objectNames();

  // The folder to write into: the variable's value when automation is on and the value is not
  // blank.
  static std::optional<std::filesystem::path> folderFromEnvironment();
  // The same from given values, for tests: automationEnabled as UIAutomationFlags::enabled().
  static std::optional<std::filesystem::path> folderFromValue(bool automationEnabled,
                                                              std::optional<std::string_view> value);

  // What the bar shows as an error: the online service's issue and a retry of failed work.
  static std::vector<std::string> statusErrors(const AutomationWindowFacts& facts);
  static nlohmann::ordered_json json(const AutomationWindowFacts& facts);
  // The report under kReportFileName in the folder, made when missing, replacing an earlier one
  // only once whole. Throws std::system_error or std::filesystem::filesystem_error.
  static void write(const std::filesystem::path& folder, const AutomationWindowFacts& facts);
};

}  // namespace quorvel
