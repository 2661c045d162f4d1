/*
 * Tests the timeline toolbar against a real search controller, database and settings, with the
 * chats, the advanced editor and the program's hooks replaced by recorders. A test changes
 * settings or rows, calls make(), then acts through the toolbar, its field or the notification
 * center and reads the resulting state. Work runs on a main queue driven by hand and on a clock
 * the tests advance, so timeouts and cancelled tasks can be stepped through exactly. onMain leaves
 * follow-up work queued until the executor is run, while run is used where the outcome is read
 * straight afterwards. The rules tests at the start call static functions and need none of this.
 */
#include "ui/toolbar/TimelineToolbarController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterHealthIssue.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SemanticSearchService.h"
#include "support/DriveManualExecutor.h"
#include "support/MainQueueTestSupport.h"
#include "support/PrintedLines.h"
#include "support/TempDir.h"
#include "ui/UIModeController.h"
#include "ui/toolbar/ToolbarModelsWorld.h"

namespace quorvel {
namespace {

using testing_support::ManualMainQueueWorld;
using Control = TimelineToolbarControl;

// The advanced editor as the toolbar sees it: open until closed.
struct RecordingSearchEditor final : SearchEditorPresenting {
  // Keeps the callbacks so a test can play the user, for example by calling onApply with a query.
  // Each opening adds its anchor, which makes the length of anchors the number of openings.
  void open(Anchor anchor, std::function<void(const std::string&)> apply, std::function<void()> cancel,
            std::function<void()> closed) override {
    anchors.push_back(anchor);
    onApply = std::move(apply);
    onClose = std::move(cancel);
    didClose = std::move(closed);
    isOpen = true;
  }
  void close() override {
    // A second close does nothing, so closes and didClose count real transitions only.
    if (!isOpen) return;
    // Cleared before didClose runs, so a listener that asks sees the editor as already closed, and
    // a close made from inside it returns at once.
    isOpen = false;
    ++closes;
    if (didClose) didClose();
  }
  std::vector<Anchor> anchors;
  std::function<void(const std::string&)> onApply;
  std::function<void()> onClose;
  std::function<void()> didClose;
  bool isOpen = false;
  int closes = 0;
};

// The resolution the resolver would give for a filtered timeline. The search context is present
// but empty: its presence is what the library chat waits for, as the tests with the clock show.
ScopeResolution withSearchContext() {
  ScopeResolution resolution = ScopeResolution::initial();
  resolution.searchContext = ScopeSearchContext{};
  resolution.ui.allChatButtonTitle = std::string(ScopeResolution::kFilteredButtonTitle);
  resolution.ui.allChatButtonToolTip = std::string(ScopeResolution::kFilteredButtonToolTip);
  return resolution;
}

// Sets "Alpha" and "Beta", a source of Alpha searched over its namespace, and the toolbar make()
// builds, with the chats, the editor and the program's hooks recorded.
class ToolbarControllerWorld : public testing_support::ToolbarModelsWorld {
 public:
  ToolbarControllerWorld()
      : ToolbarModelsWorld(
            "INSERT INTO sets(id, name, created_at) VALUES('a', 'Alpha', 1), ('b', 'Beta', 2);"
            "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'f', 'a', 1);",
            "f") {}
  // The toolbar goes first, on the main queue, while the recorders its hooks capture still exist.
  // The queue is then run until idle so that work left behind by the toolbar ends before the
  // members do.
  ~ToolbarControllerWorld() {
    onMain([&] { toolbar.reset(); });
    manual.runUntilIdle();
  }

  // Builds the toolbar on the main queue and runs the queue until idle, so the first refreshes
  // have been applied on return. Settings and rows that should count at startup must be in place
  // before this call.
  TimelineToolbarController& make() {
    onMain([&] {
      makeModes();
      TimelineToolbarController::Collaborators c = collaborators();
      // Both chat hooks finish without suspending and leave only a string. The flag is kept in it:
      // "fresh:true" is a chat that preserves the current context, "fresh:false" one that does
      // not.
      c.startFreshChatFromToolbar = [this](bool preserving) -> asio::awaitable<void> {
        chats.push_back(preserving ? "fresh:true" : "fresh:false");
        co_return;
      };
      c.startHelpDocsChatFromToolbar = [this]() -> asio::awaitable<void> {
        chats.push_back("helpDocs");
        co_return;
      };
      c.setUseAiTitles = [this](bool value) { aiTitles.push_back(value); };
      c.openSearchGuide = [this](std::string_view id, std::string_view trigger) {
        opened.push_back(std::string(id) + " " + std::string(trigger));
      };
      c.searchEditor = &editor;
      c.focusSearchField = [this] { ++focusRequests; };
      toolbar = TimelineToolbarController::create(std::move(c));
      // The switcher item is reported as created before setup(), so the menu and title can be
      // checked as soon as make() returns.
      toolbar->setSwitcherItemCreated();
      toolbar->setup();
    });
    manual.runUntilIdle();
    return *toolbar;
  }

  // Valid only between make() and the reset of the toolbar, since the pointer is null outside that
  // span.
  TimelineSearchFieldController& field() { return toolbar->searchFieldController(); }
  const TimelineToolbarState& state() { return toolbar->state(); }
  std::vector<std::string> menuTitles() {
    std::vector<std::string> titles;
    for (const SetSwitcherMenuEntry& entry : state().setSwitcherMenu)
      titles.push_back(entry.title + (entry.checked ? " *" : "") + (entry.enabled ? "" : " (off)"));
    return titles;
  }

  RecordingSearchEditor editor;
  std::vector<std::string> chats;
  std::vector<bool> aiTitles;
  std::vector<std::string> opened;
  int focusRequests = 0;
  std::shared_ptr<TimelineToolbarController> toolbar;
};

class TimelineToolbarControllerTest : public ::testing::Test, protected ToolbarControllerWorld {};

// ---- Items, Sets and titles ---------------------------------------------------------------------------

TEST(TimelineToolbarControllerRulesTest, ItemsAndWalkthroughControls) {
  // The order is part of the check, including the empty identifier in fourth place.
  EXPECT_EQ(TimelineToolbarController::defaultItemIdentifiers(),
            (std::vector<std::string_view>{"quorvel.toolbar.setSwitcher", "quorvel.toolbar.sources",
                                           "quorvel.toolbar.titles", "", "quorvel.toolbar.search",
                                           "quorvel.toolbar.chat.buttons"}));
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(1), Control::chatKnowledgeBaseButton);
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(2), Control::sourcesButton);
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(6), Control::searchField);
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(9), Control::chatButton);
  // Numbers without a control give no value instead of a default, so the caller has to handle that
  // case.
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(10), std::nullopt);
  EXPECT_EQ(TimelineToolbarController::walkthroughControl(17), std::nullopt);
}

TEST(TimelineToolbarControllerRulesTest, ResolutionTitleAndWarning) {
  const std::vector<SetSwitcherOption> options{{"a", "Alpha"}, {"b", "Beta"}};
  // The id is trimmed before it is looked up, so " b " is an exact match: requested "b", resolved
  // "b", no fallback.
  const auto exact = TimelineToolbarController::resolveSetSwitcher(" b ", options);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, (SetSwitcherResolution{"b", "b", "Beta", false, {"a", "b"}}));
  // An unknown id falls back to the first option but keeps the requested one beside it, which is
  // how the warning can name both "gone" and "a".
  const auto stale = TimelineToolbarController::resolveSetSwitcher("gone", options);
  EXPECT_EQ(*stale, (SetSwitcherResolution{"gone", "a", "Alpha", true, {"a", "b"}}));
  EXPECT_EQ(TimelineToolbarController::setSwitcherFallbackWarningMessage(*stale),
            "[Sets] toolbar resolved stale currentSetId=gone -> a availableIds=a,b");
  // An empty id takes the same fallback, and the message prints <missing> where the id would
  // stand.
  const auto missing = TimelineToolbarController::resolveSetSwitcher("", options);
  EXPECT_TRUE(missing->usedFallback);
  EXPECT_EQ(TimelineToolbarController::setSwitcherFallbackWarningMessage(*missing),
            "[Sets] toolbar resolved stale currentSetId=<missing> -> a availableIds=a,b");
  // With no options there is nothing to fall back to, so the result is empty even for an id that
  // looks valid.
  EXPECT_EQ(TimelineToolbarController::resolveSetSwitcher("a", {}), std::nullopt);

  EXPECT_EQ(TimelineToolbarController::setSwitcherTitle(" Beta ", "b"), "Set: Beta");
  // The title falls back in steps: the trimmed name, then the id, then plain "Set" when both are
  // blank.
  EXPECT_EQ(TimelineToolbarController::setSwitcherTitle("  ", "b"), "Set: b");
  EXPECT_EQ(TimelineToolbarController::setSwitcherTitle("", " "), "Set");
}

TEST(TimelineToolbarControllerRulesTest, TagInsertionQuotesAndSpaces) {
  struct Case {
    const char* draft;
    const char* tag;
    const char* expected;
  };
  // Whitespace in a tag puts it in quotes, and a quote inside it is doubled with or without them:
  // my "x" becomes tag:"my ""x""". A space is added only if the draft is not empty and does not
  // already end in whitespace, where a tab counts too.
  for (const Case& c : {Case{"budget", "deep work", "budget tag:\"deep work\""}, Case{"", "ai", "tag:ai"},
                        Case{"x ", "ai", "x tag:ai"}, Case{"", "a\"b", "tag:a\"\"b"},
                        Case{"", "my \"x\"", "tag:\"my \"\"x\"\"\""}, Case{"x\t", "b", "x\ttag:b"}}) {
    EXPECT_EQ(TimelineToolbarController::textWithTagInserted(c.draft, c.tag), c.expected)
        << c.draft << "|" << c.tag;
  }
}

TEST(TimelineToolbarControllerRulesTest, FuzzyHints) {
  using FuzzyInfo = SearchResults::FuzzyInfo;
  // Separates two cases that look alike: results that carry no fuzzy information, built here from
  // nullopt, and no results at all, passed as a bare nullopt.
  const auto results = [](std::optional<FuzzyInfo> info) {
    SearchResults r;
    r.fuzzyInfo = info;
    return std::optional<SearchResults>(r);
  };
  using TC = TimelineToolbarController;
  // The scope is decided first: for semantic and tags the hint ignores the toggle. Next comes the
  // toggle, and only when it is on do the results matter.
  EXPECT_EQ(TC::fuzzyHint(SearchScope::semantic, true, std::nullopt).first,
            "Semantic search already handles conceptual similarity.");
  EXPECT_EQ(TC::fuzzyHint(SearchScope::tags, true, std::nullopt).first,
            "Fuzzy is unavailable in legacy Tags scope.");
  EXPECT_EQ(TC::fuzzyHint(SearchScope::titles, false, std::nullopt).first,
            "Enable typo-tolerant title matching (plain text only).");
  EXPECT_EQ(TC::fuzzyHint(SearchScope::titles, true, results(std::nullopt)).first,
            "Fuzzy title matching is enabled.");
  // The last number counts the titles that fuzzy matching added. Zero with the second flag set
  // means it ran and found nothing to add, which is worded differently from being skipped.
  EXPECT_EQ(TC::fuzzyHint(SearchScope::full, true, results(FuzzyInfo{true, true, {}, 4})).first,
            "Fuzzy added 4 extra title matches.");
  EXPECT_EQ(TC::fuzzyHint(SearchScope::full, true, results(FuzzyInfo{true, true, {}, 0})).first,
            "Fuzzy ran, but no extra title matches were needed.");
  // The second half of the pair asks for the warning tint. It needs a reason to show: with an
  // empty reason the hint falls back to the plain "enabled" text and no warning.
  const auto skipped =
      TC::fuzzyHint(SearchScope::deep, true, results(FuzzyInfo{true, false, "too short", 0}));
  EXPECT_EQ(skipped, (std::pair<std::string, bool>{"Fuzzy skipped: too short", true}));
  EXPECT_EQ(TC::fuzzyHint(SearchScope::deep, true, results(FuzzyInfo{true, false, "", 0})),
            (std::pair<std::string, bool>{"Fuzzy title matching is enabled.", false}));
}

TEST_F(TimelineToolbarControllerTest, StoredIdWithSpacesChecksItsSetWithoutWarning) {
  // Stored before make(), so the very first refresh meets the untrimmed id. It must tick Beta and
  // must not be taken for a stale one.
  defaults.setString(SetManager::kCurrentSetIdKey, " b ");
  std::vector<std::string> lines = testing_support::printedLines([&] { make(); });
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Alpha", "Beta *"}));
  EXPECT_EQ(state().setSwitcherTitle, "Set: Beta");
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("toolbar resolved stale"), std::string::npos) << line;
}

TEST_F(TimelineToolbarControllerTest, StaleIdShowsTheFirstSetAndWarnsOnEveryRefreshKeepingTheSetting) {
  defaults.setString(SetManager::kCurrentSetIdKey, "gone");
  const std::string warning = "⚠️ [Sets] toolbar resolved stale currentSetId=gone -> a availableIds=a,b";
  const auto countWarnings = [&](const std::vector<std::string>& lines) {
    int count = 0;
    for (const std::string& line : lines)
      if (line.size() >= warning.size() &&
          line.compare(line.size() - warning.size(), warning.size(), warning) == 0 &&
          line.rfind(".startup", 0) == 0)
        ++count;
    return count;
  };
  // At least one, because startup may refresh more than once. The explicit refresh below is a
  // single one, so there the count must be exactly one.
  EXPECT_GE(countWarnings(testing_support::printedLines([&] { make(); })), 1);
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Alpha *", "Beta"}));
  EXPECT_EQ(state().setSwitcherTitle, "Set: Alpha");
  EXPECT_EQ(
      countWarnings(testing_support::printedLines([&] { run([&] { toolbar->refreshSetSwitcherMenu(); }); })),
      1);
  // The fallback is for display only. Writing "a" back here would lose the stored choice without
  // the user having picked anything.
  EXPECT_EQ(defaults.string(SetManager::kCurrentSetIdKey), "gone");

  // Picking the first Set switches: it differs from the stored id.
  run([&] { toolbar->setSwitcherSelectionChanged(std::string("a")); });
  EXPECT_EQ(defaults.string(SetManager::kCurrentSetIdKey), "a");
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Alpha *", "Beta"}));
}

TEST_F(TimelineToolbarControllerTest, NoStoredIdWarnsMissing) {
  // No id is stored here at all, and the result is the same warning an empty id gives.
  std::vector<std::string> lines = testing_support::printedLines([&] { make(); });
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("currentSetId=<missing> -> a availableIds=a,b") != std::string::npos;
  }));
}

TEST_F(TimelineToolbarControllerTest, NoSetsGiveTheDisabledEntryAndABlankNameIsListedByItsId) {
  // The source row names Set "a", so the sources are deleted before the sets.
  db.onWriteQueue([&] { db->executeSQLThrowing("DELETE FROM sources; DELETE FROM sets;", "test.empty"); });
  make();
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"No Sets Available (off)"}));
  EXPECT_EQ(state().setSwitcherTitle, "Set");

  db.onWriteQueue(
      [&] { db->executeSQLThrowing("INSERT INTO sets(id, name) VALUES('c', '  ')", "test.blank"); });
  // The new row and id are put in place first and the notice is posted last, because the notice is
  // what makes the toolbar read them again.
  defaults.setString(SetManager::kCurrentSetIdKey, "c");
  run([&] { center.post(quorvelDataSetsChanged); });
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"c *"}));
  EXPECT_EQ(state().setSwitcherTitle, "Set: c");
}

TEST_F(TimelineToolbarControllerTest, PickingTheCurrentOrAMalformedEntryDoesNothingAnotherSwitchesOnce) {
  defaults.setString(SetManager::kCurrentSetIdKey, "b");
  make();
  int switches = 0;
  auto observation = center.addObserver(std::string(quorvelCurrentSetChanged),
                                        [&](const platform::Notification&) { ++switches; });
  // Three picks that must not switch: the current id with spaces around it, no id, and a blank
  // one. They share one counter, so a single stray notice from any of them fails the test.
  run([&] {
    toolbar->setSwitcherSelectionChanged(std::string(" b "));
    toolbar->setSwitcherSelectionChanged(std::nullopt);
    toolbar->setSwitcherSelectionChanged(std::string("  "));
  });
  EXPECT_EQ(switches, 0);
  run([&] { toolbar->setSwitcherSelectionChanged(std::string("a")); });
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(defaults.string(SetManager::kCurrentSetIdKey), "a");
  EXPECT_EQ(state().setSwitcherTitle, "Set: Alpha");
}

TEST_F(TimelineToolbarControllerTest, OfTwoQuickSetNoticesOnlyTheSecondRefreshApplies) {
  defaults.setString(SetManager::kCurrentSetIdKey, "a");
  make();
  int applied = 0;
  toolbar->setChanged([&] { ++applied; });
  // Both notices are posted within one block on the main queue, and the executor is run only
  // afterwards. The first refresh is therefore still waiting when the second replaces it; running
  // the queue between them would apply both.
  onMain([&] {
    center.post(quorvelCurrentSetChanged);
    defaults.setString(SetManager::kCurrentSetIdKey, "b");
    center.post(quorvelCurrentSetChanged);
  });
  manual.runUntilIdle();
  // The title alone would not prove this, since two applied refreshes would also end on Beta. The
  // count of changes is what shows that the first one was dropped.
  EXPECT_EQ(applied, 1) << "the first refresh was cancelled before it could apply";
  EXPECT_EQ(state().setSwitcherTitle, "Set: Beta");
}

TEST_F(TimelineToolbarControllerTest, TitlesStoreTheSettingAndTellTheTimeline) {
  defaults.setBool("useAiTitles", true);
  make();
  // Segment 1 stands for the setting being on, segment 0 for off.
  EXPECT_EQ(state().titlesSelectedSegment, 1);
  EXPECT_EQ(aiTitles, (std::vector<bool>{true})) << "the binding hands the setting to the timeline once";
  run([&] { toolbar->toggleTitles(0); });
  EXPECT_FALSE(defaults.boolean("useAiTitles"));
  run([&] { toolbar->toggleTitles(1); });
  EXPECT_TRUE(defaults.boolean("useAiTitles"));
  // One call from the binding and one for each toggle. A toggle that told the timeline directly as
  // well as through the setting would leave a double here.
  EXPECT_EQ(aiTitles, (std::vector<bool>{true, false, true}));
}

TEST_F(TimelineToolbarControllerTest, SourcesPostsTheNoticeAndMoreInfoOpensTheGuide) {
  make();
  int shown = 0;
  auto observation =
      center.addObserver(std::string(quorvelShowSourcesTab),
                         [&](const platform::Notification& n) { shown += n.payload.has_value() ? 10 : 1; });
  run([&] {
    toolbar->showSources();
    toolbar->handleSearchMoreInfoTapped();
  });
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"search_guide timeline_toolbar_search_more_info"}));
}

TEST_F(TimelineToolbarControllerTest, KnowledgeBaseFollowsReadinessNoticesOfItsProviderOnly) {
  docs.readiness = HelpDocsReadiness::preparing(3, 10);
  make();
  EXPECT_FALSE(state().knowledgeBaseEnabled);
  EXPECT_EQ(state().knowledgeBaseToolTip, "Preparing documentation… 3 of 10");
  // The handler checks readiness too: calling it directly while the button is disabled must not
  // start a chat.
  run([&] { toolbar->chatWithKnowledgeBase(); });
  EXPECT_TRUE(chats.empty());

  docs.readiness = HelpDocsReadiness::ready(10);
  // The toolbar's own docs are already ready at this point, so reacting to the other provider's
  // notice would enable the button at once. That it stays disabled shows the sender is compared.
  testing_support::ToolbarDocsReadiness other;
  run([&] {
    // Both posts cast to the interface, so they carry the same pointer type and differ only in the
    // object they point to.
    center.post(quorvelHelpDocsReadinessChanged, static_cast<HelpDocsReadinessProviding*>(&other));
  });
  EXPECT_FALSE(state().knowledgeBaseEnabled) << "another provider's notice is not ours";
  run([&] { center.post(quorvelHelpDocsReadinessChanged, static_cast<HelpDocsReadinessProviding*>(&docs)); });
  EXPECT_TRUE(state().knowledgeBaseEnabled);
  EXPECT_EQ(state().knowledgeBaseToolTip, "Chat with Knowledge Base");
  run([&] { toolbar->chatWithKnowledgeBase(); });
  EXPECT_EQ(chats, (std::vector<std::string>{"helpDocs"}));
}

// ---- Search wiring ------------------------------------------------------------------------------------

TEST_F(TimelineToolbarControllerTest, FieldShowsScopeAndDraftAndReturnCommits) {
  make();
  // The scope is changed on the search controller, not on the toolbar, to show that the field and
  // the segments follow it. Titles is segment 0.
  run([&] { search->selectUserScope(SearchScope::titles, false); });
  EXPECT_EQ(field().placeholder(), "Search titles…");
  EXPECT_EQ(state().searchScopeSegment, 0u);
  // Typing reaches only the draft. The query is committed by Return, two steps further down.
  run([&] { field().controlTextDidChange("budget"); });
  EXPECT_EQ(search->draftQuery().get().text, "budget");
  run([&] { field().handleSearchAction(); });
  ASSERT_TRUE(search->committedQuery().get());
  EXPECT_EQ(search->committedQuery().get()->text, "budget");
  EXPECT_TRUE(search->isActive().get());
  EXPECT_EQ(field().placeholder(), "Search titles (filtered)");
  // The search is active but has finished by the time run returns, so the tint is accent and not
  // the orange of a running one.
  EXPECT_EQ(field().tint(), SearchFieldTint::accent);
}

TEST_F(TimelineToolbarControllerTest, AQueryTooLongIsToldInTheFieldUntilItIsEdited) {
  make();
  run([&] {
    // One character over the limit. The second half uses exactly 500, which must be accepted, so
    // the two together fix the boundary.
    field().controlTextDidChange(std::string(501, 'q'));
    field().handleSearchAction();
  });
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(field().notice(), "Query too long (max 500 characters).");
  run([&] { field().controlTextDidChange(std::string(500, 'q')); });
  // The edit alone removes the notice, before Return is pressed again.
  EXPECT_EQ(field().notice(), std::nullopt);
  run([&] { field().handleSearchAction(); });
  EXPECT_TRUE(search->isActive().get());
}

TEST_F(TimelineToolbarControllerTest, AQueryThatCannotRunAsTypedIsToldInTheFieldUntilItIsEdited) {
  make();
  run([&] {
    field().controlTextDidChange("title:(memo");
    field().handleSearchAction();
  });
  EXPECT_EQ(field().notice(), "Expected value after title:");
  // The second failure replaces the first notice, so the text shown belongs to the latest attempt.
  run([&] {
    field().controlTextDidChange("&");
    field().handleSearchAction();
  });
  EXPECT_EQ(field().notice(), kSearchQueryNothingToSearchMessage);
  run([&] { field().controlTextDidChange("memo"); });
  EXPECT_EQ(field().notice(), std::nullopt);
}

TEST_F(TimelineToolbarControllerTest, DeletingTheLastCharacterEndsTheSearchAndResetsTheDisplay) {
  make();
  run([&] {
    field().controlTextDidChange("b");
    field().handleSearchAction();
  });
  ASSERT_TRUE(search->isActive().get());
  // No clear button and no Return: an edit that leaves the field empty is enough to end the search
  // and drop the committed query.
  run([&] { field().controlTextDidChange(""); });
  EXPECT_FALSE(search->isActive().get());
  EXPECT_FALSE(search->committedQuery().get().has_value());
  EXPECT_EQ(field().tint(), SearchFieldTint::clear);
  // The scope here is the one the toolbar started with, full, which the field calls "summary
  // scope".
  EXPECT_EQ(field().placeholder(), "Search summary scope…");
}

TEST_F(TimelineToolbarControllerTest, RecentChoiceSelectsItsScopeWithoutRerunThenCommitsOnce) {
  make();
  // Leaves a committed query in the titles scope, so a rerun caused by the coming change of scope
  // would have something to run.
  run([&] {
    search->selectUserScope(SearchScope::titles, false);
    search->commit("old");
  });
  std::vector<std::string> committed;
  ObservationToken token = search->committedQuery().observe([&](const std::optional<SearchQuery>& q) {
    if (q) committed.push_back(q->text + "/" + std::string(rawValue(q->scope)));
  });
  // Drops whatever the observer was handed on subscribing, so only later commits are compared.
  committed.clear();
  run([&] { field().handleRecentSelection("budget", "full"); });
  EXPECT_EQ(search->selectedScope().get(), SearchScope::full);
  // Had selecting the scope rerun the old query, "old/full" would stand before this entry.
  EXPECT_EQ(committed, (std::vector<std::string>{"budget/full"}));
  EXPECT_EQ(field().text(), "budget");

  // A menu search without a scope keeps the one in use; a blank one is ignored.
  committed.clear();
  run([&] {
    toolbar->executeMenuSearch("  ", std::nullopt);
    // Entry 1 is "All Starred", which brings no scope, so the search keeps full from the recent
    // choice above.
    field().chooseMenuEntry(1);
  });
  EXPECT_EQ(committed, (std::vector<std::string>{"is:starred/full"}));
}

TEST_F(TimelineToolbarControllerTest, SegmentsRerunAndSemanticOrTagsHideTheFuzzyToggle) {
  make();
  run([&] { field().controlTextDidChange("budget"); });
  run([&] { field().handleSearchAction(); });
  std::vector<std::string> committed;
  ObservationToken token = search->committedQuery().observe([&](const std::optional<SearchQuery>& q) {
    if (q) committed.push_back(q->text + "/" + std::string(rawValue(q->scope)));
  });
  committed.clear();
  // The segments run titles, full, deep, semantic from 0 to 3. Each change commits the same text
  // again in the new scope.
  run([&] { toolbar->handleSearchScopeChanged(2); });
  EXPECT_EQ(committed, (std::vector<std::string>{"budget/deep"}));
  run([&] { toolbar->handleSearchScopeChanged(1); });
  EXPECT_EQ(committed.back(), "budget/full");
  EXPECT_TRUE(state().fuzzyVisible);
  // Indexes on either side of the range are ignored, and the count stays at the two commits made
  // so far.
  run([&] {
    toolbar->handleSearchScopeChanged(9);
    toolbar->handleSearchScopeChanged(-1);
  });
  EXPECT_EQ(committed.size(), 2u);

  run([&] { toolbar->handleSearchScopeChanged(3); });
  // Hidden and disabled are separate fields of the state, and the tooltip is still set while the
  // toggle cannot be seen.
  EXPECT_FALSE(state().fuzzyVisible);
  EXPECT_FALSE(state().fuzzyEnabled);
  EXPECT_EQ(state().fuzzyToolTip, "Semantic search already handles conceptual similarity.");
  EXPECT_EQ(state().searchScopeSegment, 3u);
}

// Without a key the semantic segment tells the program's health monitor and searches the text. The
// monitor's queue is held until the toolbar and everything under it are gone: the search ends on
// its own main queue all the same, and the report the monitor takes afterwards returns to none of
// it. Only EXPECTs before the release, so the hold always ends.
TEST(TimelineToolbarControllerTeardownTest, SemanticSegmentWithoutAKeyLeavesNoWorkForTheMonitorToReturn) {
  OpenRouterHealthMonitor& monitor = OpenRouterHealthMonitor::shared();
  std::promise<void> release;
  // Holds the monitor's queue until the promise is set. The future is shared because a
  // shared_future can be copied along with the lambda, which a plain future cannot.
  monitor.queue().post([held = release.get_future().share()] { held.wait(); });
  // Kept on the heap so it can be destroyed in the middle of the test, before the monitor is
  // released.
  auto world = std::make_unique<ToolbarControllerWorld>();
  world->make();
  world->run([&] { world->field().controlTextDidChange("budget"); });
  world->run([&] { world->field().handleSearchAction(); });
  world->run([&] { world->toolbar->handleSearchScopeChanged(3); });
  EXPECT_FALSE(world->search->isRunning().get());
  // A reference into the world's search controller, so it may only be read before the world is
  // reset.
  const std::optional<SearchQuery>& ran = world->search->committedQuery().get();
  // The semantic segment was chosen but the committed scope is full, which shows the fallback to a
  // text search. An absent query becomes nullopt and fails the comparison without being
  // dereferenced.
  EXPECT_EQ(ran ? std::optional(ran->scope) : std::nullopt, SearchScope::full) << "the text search ran";
  world.reset();
  release.set_value();
  // The report's first step has run once the queue drains; what it queued on comes before the read.
  monitor.queue().drain();
  // The world's executor went with the world, so reading the snapshot needs one of its own.
  platform::ManualExecutor reader;
  const OpenRouterHealthMonitor::Snapshot snapshot =
      testing_support::driveToEnd(reader, reader.executor(), monitor.snapshot());
  ASSERT_TRUE(snapshot.issue);
  EXPECT_EQ(snapshot.issue->kind, OpenRouterHealthIssueKind::missingApiKey());
}

TEST_F(TimelineToolbarControllerTest, FuzzyToggleFollowsTheControllerAndItsResults) {
  make();
  EXPECT_FALSE(state().fuzzyOn);
  EXPECT_EQ(state().fuzzyToolTip, "Enable typo-tolerant title matching (plain text only).");
  // Switched on before the search below, because the hint describes what fuzzy matching did in
  // that search.
  run([&] { toolbar->handleFuzzyToggle(true); });
  EXPECT_TRUE(search->fuzzyTitlesEnabled().get());
  EXPECT_TRUE(state().fuzzyOn);
  run([&] {
    search->selectUserScope(SearchScope::titles, false);
    // Two characters are too few for fuzzy matching, so the results carry a skip reason, and the
    // toolbar shows it with the warning tint.
    search->commit("ab");
  });
  ASSERT_TRUE(search->latestResults().get());
  ASSERT_TRUE(search->latestResults().get()->fuzzyInfo);
  EXPECT_EQ(state().fuzzyToolTip, "Fuzzy skipped: " + std::string(SearchController::kFuzzyTooShort));
  EXPECT_TRUE(state().fuzzyTintWarning);
}

TEST_F(TimelineToolbarControllerTest, TagNoticeAddsTheFilterAndCommitsAtOnce) {
  make();
  run([&] { field().controlTextDidChange("budget"); });
  // The draft has not been committed yet. The notice appends the quoted tag to it and commits the
  // whole text, with no Return in between.
  run([&] { center.post(quorvelAddTagToSearch, nlohmann::json{{"tag", "deep work"}}); });
  EXPECT_EQ(field().text(), "budget tag:\"deep work\"");
  ASSERT_TRUE(search->committedQuery().get());
  EXPECT_EQ(search->committedQuery().get()->text, "budget tag:\"deep work\"");
  // Two malformed notices: a tag that is a number, and a payload that is a bare string instead of
  // an object. Neither may change the text.
  run([&] {
    center.post(quorvelAddTagToSearch, nlohmann::json{{"tag", 3}});
    center.post(quorvelAddTagToSearch, std::string("ai"));
  });
  EXPECT_EQ(field().text(), "budget tag:\"deep work\"") << "a notice without a string tag is ignored";
}

TEST_F(TimelineToolbarControllerTest, FocusNoticeFocusesTheField) {
  make();
  run([&] { center.post(quorvelFocusSearch); });
  EXPECT_EQ(focusRequests, 1);
}

TEST_F(TimelineToolbarControllerTest, ExpandTogglesTheEditorAndApplyCommitsAndCloses) {
  make();
  run([&] { toolbar->handleSearchExpandTapped(); });
  EXPECT_TRUE(editor.isOpen);
  // The same button closes the editor it opened, and the toolbar's own view of the editor has to
  // follow.
  run([&] { toolbar->handleSearchExpandTapped(); });
  EXPECT_FALSE(editor.isOpen);
  EXPECT_FALSE(toolbar->isSearchEditorOpen());

  run([&] { field().handleExpandCommand(); });
  // Two openings from three requests: the closing tap adds no anchor. The first came from the
  // button and the second from the field, and the editor is told which.
  EXPECT_EQ(editor.anchors,
            (std::vector<SearchEditorPresenting::Anchor>{SearchEditorPresenting::Anchor::expandButton,
                                                         SearchEditorPresenting::Anchor::searchField}));
  run([&] { field().handleExpandCommand(); });
  EXPECT_TRUE(editor.isOpen) << "the field's request opens only";
  // Applying does the whole chain: the text goes into the draft and the field, is committed, and
  // the editor closes.
  run([&] { editor.onApply("title:budget"); });
  EXPECT_FALSE(editor.isOpen);
  EXPECT_EQ(search->draftQuery().get().text, "title:budget");
  ASSERT_TRUE(search->committedQuery().get());
  EXPECT_EQ(search->committedQuery().get()->text, "title:budget");
  EXPECT_EQ(field().text(), "title:budget");
}

// ---- Chat buttons -------------------------------------------------------------------------------------

TEST_F(TimelineToolbarControllerTest, ChatButtonsFollowTheResolution) {
  make();
  EXPECT_EQ(state().chatButtonTitle, "Library");
  EXPECT_EQ(state().chatButtonToolTip, "Chat with Library");
  EXPECT_FALSE(state().chatSelectedEnabled);
  ScopeResolution filtered = withSearchContext();
  filtered.ui.selectionChatEnabled = true;
  // Only the resolution changes here, with no search behind it: the title, the tooltip and the
  // enabled state are all taken from it.
  run([&] { resolution.set(filtered); });
  EXPECT_EQ(state().chatButtonTitle, "Filtered");
  EXPECT_EQ(state().chatButtonToolTip, "Chat with filtered results");
  EXPECT_TRUE(state().chatSelectedEnabled);
}

TEST_F(TimelineToolbarControllerTest, LibraryChatWithoutSearchClearsTheSelection) {
  make();
  // Something is selected first, because a chat over the whole library has to let go of it.
  run([&] { selection.setSelection(TimelineSelection::item(4), SelectionModelTrigger::userAction); });
  run([&] { toolbar->chatWithAllOrFiltered(); });
  EXPECT_EQ(selection.selection(), std::nullopt);
  EXPECT_EQ(chats, (std::vector<std::string>{"fresh:false"}));
}

TEST_F(TimelineToolbarControllerTest, LibraryChatWaitsForARunningSearchToResolve) {
  make();
  // onMain leaves the search's follow-up work queued, so the chat is requested while the search is
  // still unresolved.
  onMain([&] { search->commit("budget"); });
  onMain([&] { toolbar->chatWithAllOrFiltered(); });
  manual.runUntilIdle();
  EXPECT_TRUE(chats.empty()) << "the resolver has no search context yet";
  // Half a second is well inside the three seconds the chat is ready to wait, so it must neither
  // start nor give up.
  clock.advance(std::chrono::milliseconds(500));
  manual.runUntilIdle();
  EXPECT_TRUE(chats.empty());
  run([&] { resolution.set(withSearchContext()); });
  // The chat is expected only after another 50 milliseconds on the clock, not as soon as the
  // context is set.
  clock.advance(std::chrono::milliseconds(50));
  manual.runUntilIdle();
  EXPECT_EQ(chats, (std::vector<std::string>{"fresh:true"}));
  EXPECT_TRUE(search->isActive().get()) << "a filtered chat keeps the search";
}

TEST_F(TimelineToolbarControllerTest, LibraryChatGivesUpAfterThreeSecondsAndChatsOverTheLibrary) {
  make();
  run([&] { selection.setSelection(TimelineSelection::item(4), SelectionModelTrigger::userAction); });
  // The search is run through here, but the resolution never gets a search context, so the wait
  // can only end by its timeout.
  run([&] { search->commit("budget"); });
  run([&] { toolbar->chatWithAllOrFiltered(); });
  // 50 milliseconds short of the limit; the next advance makes it 2950 + 50 = 3000. Just before it
  // nothing may have changed, neither the chats nor the search.
  clock.advance(std::chrono::milliseconds(2950));
  manual.runUntilIdle();
  EXPECT_TRUE(chats.empty());
  EXPECT_TRUE(search->isActive().get());
  clock.advance(std::chrono::milliseconds(50));
  manual.runUntilIdle();
  EXPECT_EQ(chats, (std::vector<std::string>{"fresh:false"}));
  // Giving up means chatting over everything, so the filter is removed with it: the search ends,
  // the field is emptied and the selection is cleared.
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(field().text(), "");
  EXPECT_EQ(selection.selection(), std::nullopt);
}

TEST_F(TimelineToolbarControllerTest, SelectionChatEndsTheSearchOrOnlyLeavesTheModesWithoutASelection) {
  make();
  // First half: a summary view is open and nothing is selected. The button leaves the view but
  // must not start a chat.
  run([&] {
    modes->enterSummaryView(SummaryViewState{"2025-01-01", std::nullopt, std::nullopt},
                            UIModeTrigger::userAction);
  });
  run([&] { toolbar->chatWithSelected(); });
  EXPECT_FALSE(modes->isSummaryViewMode());
  EXPECT_TRUE(chats.empty());

  run([&] {
    field().controlTextDidChange("budget");
    field().handleSearchAction();
  });
  // Selected after the search was committed, so the chat finds both. It ends the search but keeps
  // the selection, hence "fresh:true".
  run([&] { selection.setSelection(TimelineSelection::item(4), SelectionModelTrigger::userAction); });
  run([&] { toolbar->chatWithSelected(); });
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(field().text(), "");
  EXPECT_EQ(chats, (std::vector<std::string>{"fresh:true"}));
}

TEST_F(TimelineToolbarControllerTest, TasksFindTheControllerGone) {
  make();
  run([&] { search->commit("budget"); });
  // Starts the wait for a search context, which is still pending when the toolbar is dropped in
  // the next step.
  onMain([&] { toolbar->chatWithAllOrFiltered(); });
  onMain([&] { toolbar.reset(); });
  // Beyond the three second limit. A waiting task that kept the controller alive would give up by
  // now and log "fresh:false", so the empty list shows that it did not.
  clock.advance(std::chrono::seconds(4));
  manual.runUntilIdle();
  EXPECT_TRUE(chats.empty());
}

}  // namespace
}  // namespace quorvel
