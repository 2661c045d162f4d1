/*
 * Drives the search field controller as a plain object, with no toolbar around it: text, scope and
 * menu choices go in through its handlers, and the tests read back its text, placeholder, tint,
 * menu and callbacks. FieldCalls turns each callback into one string in a shared log, so a single
 * vector comparison checks which callbacks ran, with what arguments and in what order. The
 * controller takes menu choices by index, so menuTitles and indexOf translate between the menu and
 * readable titles. A test that reads the log has to attach FieldCalls before it drives the field.
 */
#include "ui/toolbar/TimelineSearchFieldController.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Every callback of the field, in the order they ran.
struct FieldCalls {
  // The callbacks capture this, so the recorder must stay where it was built and must outlive the
  // last call the field makes.
  explicit FieldCalls(TimelineSearchFieldController& field) {
    field.onDraftChanged = [this](const std::string& text) { log.push_back("draft:" + text); };
    field.onCommit = [this] { log.push_back("commit"); };
    field.onClear = [this] { log.push_back("clear"); };
    field.onRunSearch = [this](const std::string& text, std::optional<SearchScope> scope) {
      // A search without a scope is logged as "none", which keeps it apart from one that names a
      // scope: "run:is:starred:none" against "run:budget:full".
      log.push_back("run:" + text + ":" + (scope ? std::string(rawValue(*scope)) : "none"));
    };
    field.onClearRecentSearches = [this] { log.push_back("clearRecents"); };
    field.onRequestExpandEditor = [this] { log.push_back("expand"); };
  }
  std::vector<std::string> log;
};

std::vector<std::string> menuTitles(const TimelineSearchFieldController& field) {
  std::vector<std::string> titles;
  // Separators are shown as "---" whatever title they hold, so the expected lists also fix where
  // the groups are divided.
  for (const SearchMenuEntry& entry : field.menu())
    titles.push_back(entry.kind == SearchMenuEntry::Kind::separator ? "---" : entry.title);
  return titles;
}

// Returns the first entry with this title. A miss fails the test without stopping it and gives an
// index one past the end, which is no valid entry.
std::size_t indexOf(const TimelineSearchFieldController& field, const std::string& title) {
  for (std::size_t i = 0; i < field.menu().size(); ++i)
    if (field.menu()[i].title == title) return i;
  ADD_FAILURE() << "no entry " << title;
  return field.menu().size();
}

TEST(TimelineSearchFieldControllerTest, PlaceholderFollowsScopeAndActivity) {
  TimelineSearchFieldController field;
  EXPECT_EQ(field.placeholder(), "Search timeline…");
  field.updateSelectedScope(SearchScope::titles, false);
  EXPECT_EQ(field.placeholder(), "Search titles…");
  // The second argument marks the search as active and changes the wording, not only the suffix:
  // deep reads "Search content scope (filtered)".
  field.updateSelectedScope(SearchScope::deep, true);
  EXPECT_EQ(field.placeholder(), "Search content scope (filtered)");
  EXPECT_EQ(field.selectedScope(), SearchScope::deep);
  field.updateSelectedScope(SearchScope::semantic, false);
  EXPECT_EQ(field.placeholder(), "Semantic search…");
}

TEST(TimelineSearchFieldControllerTest, RunningWinsOverActiveForTheTint) {
  TimelineSearchFieldController field;
  EXPECT_EQ(field.tint(), SearchFieldTint::clear);
  // The first flag is active, the second running. Both are set here, so orange can only come from
  // running being looked at first.
  field.updateAppearance(true, true);
  EXPECT_EQ(field.tint(), SearchFieldTint::orange);
  field.updateAppearance(true, false);
  EXPECT_EQ(field.tint(), SearchFieldTint::accent);
  field.updateAppearance(false, false);
  EXPECT_EQ(field.tint(), SearchFieldTint::clear);
}

TEST(TimelineSearchFieldControllerTest, SetTextCallsNoCallbackWhileTypingReportsTheWholeText) {
  TimelineSearchFieldController field;
  FieldCalls calls(field);
  bool programmaticDuringChange = false;
  // Reads the flag from inside the change notification, the one moment it must be up. It has to be
  // down again once setText returns, or later typing would pass for the program's own update.
  field.setChanged([&] { programmaticDuringChange = field.isProgrammaticUpdate(); });
  field.setText("budget");
  EXPECT_TRUE(programmaticDuringChange);
  EXPECT_FALSE(field.isProgrammaticUpdate());
  EXPECT_EQ(field.text(), "budget");
  EXPECT_TRUE(calls.log.empty());
  // The outer spaces must survive: the draft is reported exactly as typed, with no trimming at
  // this level.
  field.controlTextDidChange(" budget 2 ");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"draft: budget 2 "}));
}

TEST(TimelineSearchFieldControllerTest, ClearingABlankFieldReportsEmptyDraftThenClear) {
  TimelineSearchFieldController field;
  FieldCalls calls(field);
  // Two spaces count as blank, yet the clear button still has to report. The empty draft comes
  // before the clear, so a listener to onClear already has the emptied draft.
  field.setText("  ");
  field.clearButtonPressed();
  EXPECT_EQ(calls.log, (std::vector<std::string>{"draft:", "clear"}));
  EXPECT_EQ(field.text(), "");
  calls.log.clear();
  // The argument is the text left in the field. Since "x" is not empty, neither a draft nor a
  // clear may be logged.
  field.searchFieldDidEndSearching("x");
  EXPECT_TRUE(calls.log.empty()) << "a field with text has not ended searching";
}

TEST(TimelineSearchFieldControllerTest, ReturnCommitsAndAltReturnOpensTheEditorOnly) {
  TimelineSearchFieldController field;
  FieldCalls calls(field);
  // Both commands share one log, so an expand that also committed would show up as an extra
  // "commit" before the second call.
  field.handleExpandCommand();
  field.handleSearchAction();
  EXPECT_EQ(calls.log, (std::vector<std::string>{"expand", "commit"}));
}

TEST(TimelineSearchFieldControllerTest, UnsetCallbacksLeaveEverythingButTheTypedTextAsItWas) {
  TimelineSearchFieldController field;
  field.setRecentSearches({{"budget", SearchScope::full, {}}, {"trip", SearchScope::deep, {}}});
  field.updateSelectedScope(SearchScope::titles, true);
  field.updateAppearance(true, false);
  // Copies, taken before anything is driven, so the comparisons at the end do not read the state
  // they are meant to check.
  const std::vector<SearchMenuEntry> menu = field.menu();
  const std::string placeholder = field.placeholder();
  int changes = 0;
  // Attached after the setup calls, so the count starts at zero with the scope, tint and recent
  // searches already in place.
  field.setChanged([&] { ++changes; });

  field.controlTextDidChange("a");
  EXPECT_EQ(field.text(), "a") << "the field keeps what the user typed";
  field.handleSearchAction();
  field.handleExpandCommand();
  // Every entry, "Clear recent searches" among them: the owner clears the list, the field does not.
  for (std::size_t i = 0; i < menu.size(); ++i) field.chooseMenuEntry(i);
  EXPECT_EQ(field.text(), "a");
  // Checked before the clear button is pressed: typing, Return, expand and the menu choices must
  // not announce a change of their own.
  EXPECT_EQ(changes, 0);
  field.clearButtonPressed();
  EXPECT_EQ(field.text(), "") << "the clear button empties the field itself";

  EXPECT_EQ(field.menu(), menu);
  EXPECT_EQ(field.recentSearches().size(), 2u);
  EXPECT_EQ(field.placeholder(), placeholder);
  EXPECT_EQ(field.selectedScope(), SearchScope::titles);
  EXPECT_EQ(field.tint(), SearchFieldTint::accent);
  EXPECT_FALSE(field.isProgrammaticUpdate());
}

TEST(TimelineSearchFieldControllerTest, EmptyMenuShowsTheDisabledNoRecentSearches) {
  TimelineSearchFieldController field;
  EXPECT_EQ(
      menuTitles(field),
      (std::vector<std::string>{"Predefined", "All Starred", "All YouTube", "---", "Recent searches",
                                "No recent searches", "Clear recent searches", "---", "Advanced Search…"}));
  EXPECT_EQ(field.menu()[0].kind, SearchMenuEntry::Kind::header);
  // Index 5 is the slot the first recent search takes when there is one; here it holds a
  // placeholder that cannot be chosen.
  EXPECT_EQ(field.menu()[5].kind, SearchMenuEntry::Kind::disabled);
}

TEST(TimelineSearchFieldControllerTest, MenuActionsRunTheirCallbacks) {
  TimelineSearchFieldController field;
  FieldCalls calls(field);
  // The list mixes plain entries with two odd ones: a blank text, still listed as two spaces plus
  // " (Titles)", and a search in the tags scope.
  field.setRecentSearches({{"budget", SearchScope::full, {}},
                           {"  ", SearchScope::titles, {}},
                           {"old", SearchScope::tags, {}},
                           {"deep one", SearchScope::deep, {}}});
  EXPECT_EQ(menuTitles(field),
            (std::vector<std::string>{"Predefined", "All Starred", "All YouTube", "---", "Recent searches",
                                      "budget (Summary)", "   (Titles)", "old (Tags)", "deep one (Content)",
                                      "Clear recent searches", "---", "Advanced Search…"}));
  EXPECT_EQ(field.menu()[5].representedText, "budget");
  // The entry carries its scope as a string, not as the enum, so the scope has to be parsed again
  // when the entry is chosen.
  EXPECT_EQ(field.menu()[5].representedScope, "full");
  // Eight titles are chosen but seven calls are expected, because the "Predefined" header does
  // nothing. The "old" search is listed under Tags and yet runs as full.
  for (const char* title : {"Predefined", "All Starred", "All YouTube", "budget (Summary)", "old (Tags)",
                            "deep one (Content)", "Clear recent searches", "Advanced Search…"})
    field.chooseMenuEntry(indexOf(field, title));
  // An index past the end is ignored, so nothing is added to the log.
  field.chooseMenuEntry(99);
  EXPECT_EQ(calls.log,
            (std::vector<std::string>{"run:is:starred:none", "run:is:youtube:none", "run:budget:full",
                                      "run:old:full", "run:deep one:deep", "clearRecents", "expand"}));
}

TEST(TimelineSearchFieldControllerTest, RecentChoiceNeedsATextAndReadsTheScopeLeniently) {
  TimelineSearchFieldController field;
  FieldCalls calls(field);
  // Without a text nothing runs, even though the scope is valid. In the next call " Summary " is
  // trimmed and read by its display name, giving full. An unknown or absent scope still runs the
  // search, with no scope.
  field.handleRecentSelection(std::nullopt, "full");
  field.handleRecentSelection("a", " Summary ");
  field.handleRecentSelection("b", "nonsense");
  field.handleRecentSelection("c", std::nullopt);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"run:a:full", "run:b:none", "run:c:none"}));
}

}  // namespace
}  // namespace quorvel
