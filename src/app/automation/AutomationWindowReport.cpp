/*
 * Turns the facts gathered from the main window into a JSON report and writes it to a folder. json
 * derives the values the facts don't hold directly, such as item titles, joined status text and
 * summary flags, and takes its error list from statusErrors. write makes the folder first and then
 * stores the finished text atomically.
 */
#include "app/automation/AutomationWindowReport.h"

#include <string>

#include "app/automation/AutomationFolderSource.h"
#include "platform/AtomicFile.h"

namespace quorvel {

namespace {

// Marks item rows in the timeline model; day and part-of-day rows carry other prefixes.
constexpr std::string_view kReportItemRowPrefix = "I:";

}  // namespace

const std::vector<std::string>& AutomationWindowReport::objectNames() {
  static const std::vector<std::string> names = {
      "quorvel.main.toolbar",     "quorvel.main.split",   "quorvel.main.timeline", "quorvel.timeline.table",
      "quorvel.sidebar",          "quorvel.sidebar.tabs", "quorvel.sidebar.panes", "quorvel.summary.pane",
      "quorvel.sidebar.chatPane", "quorvel.main.status",  "ui.status.openrouter",  "ui.status.network",
      "ui.status.totals",         "ui.status.processing", "ui.status.retry",
  };
  return names;
}

std::optional<std::filesystem::path> AutomationWindowReport::folderFromEnvironment() {
  return AutomationFolderSource::folderFromVariable(kReportFolderVariable);
}

// Read as the add-folder variable is.
std::optional<std::filesystem::path> AutomationWindowReport::folderFromValue(
    bool automationEnabled, std::optional<std::string_view> value) {
  return AutomationFolderSource::folderFromValue(automationEnabled, value);
}

// Only the state "issue" counts as a service error. With an empty message the entry reads
// "OpenRouter: issue", so an issue never goes unreported for lack of text. A service issue and an
// offered retry can both appear, in that order.
std::vector<std::string> AutomationWindowReport::statusErrors(const AutomationWindowFacts& facts) {
  std::vector<std::string> errors;
  if (facts.openRouterState == "issue")
    errors.push_back("OpenRouter: " + (facts.openRouterMessage.empty() ? "issue" : facts.openRouterMessage));
  if (facts.retryShown) errors.emplace_back("Retry offered for failed work");
  return errors;
}

// Item rows alone give titles, while rowCount covers the whole model: one day row, one part-of-day
// row and two items give a rowCount of 4 and an itemCount of 2.
nlohmann::ordered_json AutomationWindowReport::json(const AutomationWindowFacts& facts) {
  nlohmann::ordered_json titles = nlohmann::ordered_json::array();
  for (const AutomationWindowFacts::TimelineRow& row : facts.timelineRows)
    if (std::string_view(row.identity).starts_with(kReportItemRowPrefix)) titles.push_back(row.title);

  std::string statusText;
  for (const std::string& text : facts.statusTexts) {
    // Empty labels are skipped so that no separator stands alone: "Idle", "" and "3 items" become
    // "Idle · 3 items". The unfiltered list is still reported under texts.
    if (text.empty()) continue;
    if (!statusText.empty()) statusText += " · ";
    statusText += text;
  }
  const std::vector<std::string> errors = statusErrors(facts);

  // Created as an explicit array, so a toolbar without items is written as [] and not as null.
  nlohmann::ordered_json toolbarItems = nlohmann::ordered_json::array();
  for (const AutomationWindowFacts::ToolbarItem& item : facts.toolbarItems)
    toolbarItems.push_back(
        {{"identifier", item.identifier}, {"visible", item.visible}, {"inOverflow", !item.visible}});

  nlohmann::ordered_json grabs = nlohmann::ordered_json::array();
  for (const AutomationWindowFacts::Grab& grab : facts.grabs)
    grabs.push_back(
        {{"tab", grab.tab}, {"file", grab.file}, {"tabShown", grab.tabShown}, {"written", grab.written}});

  const auto rect = [](const FrameRect& r) {
    return nlohmann::ordered_json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
  };
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  // Stays true when no window is listed, so a reader should look at the windows array as well. One
  // window outside its area turns it false for the whole report.
  bool allWithin = true;
  for (const AutomationWindowFacts::OpenWindow& window : facts.windows) {
    windows.push_back({{"title", window.title},
                       {"objectName", window.objectName},
                       {"frame", rect(window.frame)},
                       {"availableArea", rect(window.availableArea)},
                       {"withinAvailableArea", window.withinAvailableArea}});
    allWithin = allWithin && window.withinAvailableArea;
  }

  // The JSON library makes an object of a braced list when every element is a pair starting with a
  // string; an element of another shape would turn the whole level into an array. The ordered type
  // keeps the keys in the sequence written here. The cut flag is derived by comparing the header's
  // drawn text with its whole text.
  return {
      {"mainWindowFound", facts.mainWindowFound},
      {"mainWindowObjectName", facts.mainWindowObjectName},
      {"window", {{"width", facts.windowWidth}, {"height", facts.windowHeight}}},
      {"toolbar",
       {{"overflowShown", facts.toolbarOverflowShown},
        {"searchField", {{"visible", facts.searchFieldVisible}, {"inOverflow", !facts.searchFieldVisible}}},
        {"items", toolbarItems}}},
      {"objectNamesFound", facts.objectNamesFound},
      {"objectNamesMissing", facts.objectNamesMissing},
      {"timeline",
       {{"rowCount", facts.timelineRows.size()}, {"itemCount", titles.size()}, {"itemTitles", titles}}},
      {"statusBar",
       {{"text", statusText},
        {"texts", facts.statusTexts},
        {"openRouter", facts.openRouterState},
        {"retryShown", facts.retryShown},
        {"showsError", !errors.empty()},
        {"errors", errors}}},
      {"sidebar",
       {{"currentTab", facts.sidebarTab},
        {"tabAfterGrabs", facts.sidebarTabAfter},
        {"enabledTabs", facts.enabledSidebarTabs}}},
      {"grabs", grabs},
      {"statusHeader",
       {{"text", facts.statusHeaderText},
        {"shownText", facts.statusHeaderShownText},
        {"cut", facts.statusHeaderShownText != facts.statusHeaderText}}},
      {"sourceLauncher",
       {{"shown", facts.sourceLauncherShown},
        {"tilesOverlap", facts.sourceLauncherTilesOverlap},
        {"tilesCut", facts.sourceLauncherTilesCut}}},
      {"windows", windows},
      {"allWindowsWithinAvailableArea", allWithin},
  };
}

void AutomationWindowReport::write(const std::filesystem::path& folder, const AutomationWindowFacts& facts) {
  // Succeeds without change when the folder already exists, so repeated reports can go to the same
  // place.
  std::filesystem::create_directories(folder);
  platform::writeFileAtomically(folder / kReportFileName, json(facts).dump(2) + "\n", 0644);
}

}  // namespace quorvel
