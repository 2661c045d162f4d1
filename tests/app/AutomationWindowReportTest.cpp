/*
 * Checks the report automation writes about the main window: plain facts go in, JSON comes out,
 * and write puts that JSON into a folder as one file. sampleFacts supplies a healthy window that
 * the tests adjust field by field, so layout, error rules and file handling can be checked without
 * opening a window. The folder setting is parsed apart from this, with the same trimming of blanks
 * in its expected results.
 */
#include "app/automation/AutomationWindowReport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/WholeFile.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

using testing_support::sortedEntryNames;
using testing_support::TempDir;

TEST(AutomationWindowReport, TheFolderIsNamedOnlyWhenAutomationIsOnAndTheValueIsNotBlank) {
  struct Case {
    bool enabled;
    std::optional<std::string_view> value;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {true, "/tmp/report", std::filesystem::path("/tmp/report")},
      {true, " /tmp/report\n", std::filesystem::path("/tmp/report")},
      {true, "\t\n", std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, "/tmp/report", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutomationWindowReport::folderFromValue(c.enabled, c.value), c.expected)
        << c.enabled << " " << (c.value ? std::string(*c.value) : "(unset)");
  }
}

// The expected counts and texts in the tests below are worked out from these values, so a change
// here has to be carried over to them. The window is free of errors, which lets the status test
// add one cause at a time.
AutomationWindowFacts sampleFacts() {
  AutomationWindowFacts facts;
  facts.mainWindowFound = true;
  facts.windowWidth = 1152;
  facts.windowHeight = 720;
  facts.toolbarItems = {{"quorvel.toolbar.sources", true}, {"quorvel.toolbar.chat.buttons", false}};
  facts.toolbarOverflowShown = true;
  facts.searchFieldVisible = true;
  facts.objectNamesFound = {"quorvel.main.timeline", "quorvel.main.status"};
  facts.objectNamesMissing = {"quorvel.sidebar.tabs"};
  // Of these four rows only the two with an "I:" id are expected to count as items; the day and
  // part-of-day rows are there to be left out.
  facts.timelineRows = {{"D:2026-12-30", "Today"},
                        {"P:2026-12-30:morning", "Morning"},
                        {"I:a", "Field notes"},
                        {"I:b", "Garden log"}};
  // The empty middle text is deliberate input: joining must skip it, or the status text would hold
  // two separators in a row.
  facts.statusTexts = {"Total items: 2", "", "Processing: OCR 0, embeds 0"};
  facts.sidebarTab = "Original";
  facts.sidebarTabAfter = "Original";
  facts.enabledSidebarTabs = {"Summary", "Original", "Chat"};
  facts.grabs = {{"Summary", "main-window-summary.png", true, true},
                 {"Chat", "main-window-chat.png", false, true}};
  return facts;
}

TEST(AutomationWindowReport, HoldsTheToolbarTheItemRowsTitlesTheStatusTextTheTabAndTheGrabs) {
  const nlohmann::ordered_json report = AutomationWindowReport::json(sampleFacts());
  EXPECT_EQ(report["mainWindowFound"], true);
  EXPECT_EQ(report["objectNamesMissing"], nlohmann::json::array({"quorvel.sidebar.tabs"}));
  // Day and part-of-day rows are rows of the model but not items.
  EXPECT_EQ(report["timeline"]["rowCount"], 4);
  EXPECT_EQ(report["timeline"]["itemCount"], 2);
  EXPECT_EQ(report["timeline"]["itemTitles"], nlohmann::json::array({"Field notes", "Garden log"}));
  // Three texts go in and two come out, joined by a single separator.
  EXPECT_EQ(report["statusBar"]["text"], "Total items: 2 · Processing: OCR 0, embeds 0");
  EXPECT_EQ(report["statusBar"]["showsError"], false);
  EXPECT_EQ(report["statusBar"]["errors"], nlohmann::json::array());
  EXPECT_EQ(report["sidebar"]["currentTab"], "Original");
  // ordered_json objects compare their keys in order as well, so this also fixes width before
  // height in the written report.
  EXPECT_EQ(report["window"], (nlohmann::ordered_json{{"width", 1152}, {"height", 720}}));
  EXPECT_EQ(report["toolbar"]["overflowShown"], true);
  EXPECT_EQ(report["toolbar"]["searchField"],
            (nlohmann::ordered_json{{"visible", true}, {"inOverflow", false}}));
  // sampleFacts sets no overflow flag for single items, so inOverflow is derived: with the
  // toolbar's overflow shown, the item that is not visible gets true, while the visible search
  // field above gets false.
  EXPECT_EQ(report["toolbar"]["items"][1],
            (nlohmann::ordered_json{
                {"identifier", "quorvel.toolbar.chat.buttons"}, {"visible", false}, {"inOverflow", true}}));
  ASSERT_EQ(report["grabs"].size(), 2u);
  EXPECT_EQ(report["grabs"][1]["tab"], "Chat");
  EXPECT_EQ(report["grabs"][1]["tabShown"], false);
  EXPECT_EQ(report["grabs"][1]["file"], "main-window-chat.png");
}

TEST(AutomationWindowReport, TheOnlineServicesIssueAndAnOfferedRetryAreErrorsOtherStatesAreNot) {
  struct Case {
    std::string openRouter;
    std::string message;
    bool retryShown;
    std::vector<std::string> errors;
  };
  // Only the "issue" state counts as an error among the service states. Its line carries the
  // message, or the state's own name when the message is empty, so it never ends in a bare colon.
  // An offered retry is an error by itself, even while the service is idle.
  const std::vector<Case> cases = {
      {"idle", "", false, {}},
      {"active", "", false, {}},
      {"waiting", "", false, {}},
      {"issue", "Invalid API key", false, {"OpenRouter: Invalid API key"}},
      {"issue", "", false, {"OpenRouter: issue"}},
      {"idle", "", true, {"Retry offered for failed work"}},
  };
  for (const Case& c : cases) {
    AutomationWindowFacts facts = sampleFacts();
    facts.openRouterState = c.openRouter;
    facts.openRouterMessage = c.message;
    facts.retryShown = c.retryShown;
    EXPECT_EQ(AutomationWindowReport::statusErrors(facts), c.errors) << c.openRouter << " " << c.retryShown;
    const nlohmann::ordered_json report = AutomationWindowReport::json(facts);
    // showsError has to agree with the list of errors in each case, since a reader of the report
    // may look at just the flag.
    EXPECT_EQ(report["statusBar"]["showsError"], !c.errors.empty()) << c.openRouter << " " << c.retryShown;
    EXPECT_EQ(report["statusBar"]["openRouter"], c.openRouter);
  }
}

TEST(AutomationWindowReport, WritesTheWholeReportIntoAFolderItMakesAndReplacesAnEarlierOne) {
  TempDir temp;
  // Neither "reports" nor "first" exists yet, so write has to create both levels.
  const std::filesystem::path folder = temp / "reports/first";
  AutomationWindowFacts facts = sampleFacts();
  AutomationWindowReport::write(folder, facts);
  // The extra row makes the second report differ from the first: two items become three, so a file
  // left over from the earlier write would be noticed.
  facts.timelineRows.push_back({"I:c", "Bread"});
  AutomationWindowReport::write(folder, facts);

  // Only the report: no temporary file is left beside it.
  EXPECT_EQ(sortedEntryNames(folder), std::vector<std::string>{AutomationWindowReport::kReportFileName});
  const nlohmann::json read =
      nlohmann::json::parse(platform::readWholeFile(folder / AutomationWindowReport::kReportFileName));
  EXPECT_EQ(read["timeline"]["itemCount"], 3);
  // Parsing into nlohmann::json sorts the keys, so the ordered report is converted to the same
  // type before the two are compared.
  EXPECT_EQ(read, nlohmann::json(AutomationWindowReport::json(facts)));
}

TEST(AutomationWindowReport, AFolderThatCannotBeMadeThrowsAndLeavesNothing) {
  TempDir temp;
  // A regular file stands where a parent folder would be needed, so creating the folder fails
  // whatever permissions the test runs with.
  const std::filesystem::path blocker = temp / "file";
  platform::writeFileAtomically(blocker, "x");
  EXPECT_ANY_THROW(AutomationWindowReport::write(blocker / "reports", sampleFacts()));
  // The blocker is still the only entry, so the failed write left neither a folder nor a partial
  // file behind.
  EXPECT_EQ(sortedEntryNames(temp.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace quorvel
