// Validation of the delegate's menu items over a launched delegate, and the asynchronous Browser
// Clips checks of "Delete Browser Clips…" and "Move Browser Clips to Other Set…" over a real
// database.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MainMenuTestSupport.h"
#include "core/models/AIOperationalMode.h"
#include "core/net/ProductWebsite.h"
#include "ui/UIModeController.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::MenuIds;
using testing_support::MenuWorld;

// Hands the settings the world's own defaults, queue and notification center, so the mode is
// stored and the change announced inside this world and the next world starts without it.
void setMode(MenuWorld& world, AIOperationalMode mode) {
  world.onMain([&] {
    AIOperationalModeSettings::setCurrent(mode, world.db.defaults(),
                                          AIOperationalModeChangeNotice{world.main, world.center});
  });
}

// The fixture is itself a world, so its tests call launch(), select() and validate() directly.
// Nothing is launched in the constructor: a test that wants an environment and a menu has to call
// launch() first.
class MainMenuValidationTest : public testing::Test, protected MenuWorld {};

TEST_F(MainMenuValidationTest, BeforeTheEnvironmentExistsEveryItemIsDisabled) {
  // No launch: no environment, no menu.
  for (MenuAction action :
       {MenuAction::showSettings, MenuAction::closeOrHideWindow, MenuAction::focusSearch}) {
    // The item is made by hand from a title and an action, since there is no launched menu to take
    // it from.
    MenuItem item("item", action);
    EXPECT_FALSE(validate(item)) << selectorName(action);
    EXPECT_FALSE(item.isEnabled());
  }
  // Starts as true, so the false below can only come from the delegate's answer. The null item
  // also covers being asked about nothing at all.
  bool enabled = true;
  onMain([&] { enabled = delegate->validateUserInterfaceItem(nullptr); });
  EXPECT_FALSE(enabled);
}

// One row of the table. The selection, the arrangement and the action go in; enabled is compared
// for each row, while the title, the tool tip and the check mark are compared only where the row
// gives them.
struct ValidationCase {
  std::string name;
  std::optional<TimelineSelection> selection;
  // Runs after the launch and the selection, so it may reach the window and the environment and
  // change what the launch set up.
  std::function<void(MenuWorld&)> arrange;
  MenuAction action;
  bool enabled;
  std::optional<std::string> title = std::nullopt;
  // An absent value and an empty one differ here: std::nullopt leaves the tool tip unchecked,
  // while "" demands that the item has none.
  std::optional<std::string> toolTip = std::nullopt;
  std::optional<bool> checked = std::nullopt;
};

const std::string kYouTubeTip =
    "YouTube items are skipped in Online mode (micro summary already acts as a full summary).";

// The rows hold callables that run long after this function has returned, so the lambdas in them
// capture the mode helpers by value; a reference to one of these locals would dangle.
std::vector<ValidationCase> validationCases() {
  const auto nothing = [](MenuWorld&) {};
  // The clock's epoch gives a fixed day, so the row does not depend on the date of the run.
  const auto day = TimelineSelection::day(std::chrono::system_clock::time_point{});
  const auto helpDocs = [](MenuWorld& world) {
    world.onMain([&] {
      // A failed ASSERT_TRUE leaves only this inner lambda. The row still goes on to its checks,
      // but the test is already marked as failed.
      ASSERT_TRUE(world.delegate->environment()->uiModeController().enterHelpDocs(
          std::string(helpDocsNamespace), UIModeTrigger::programmatic));
    });
  };
  const auto online = [](MenuWorld& world) { setMode(world, AIOperationalMode::online); };
  const auto mixed = [](MenuWorld& world) { setMode(world, AIOperationalMode::mixed); };
  return {
      {"day selection: no copy link", day, nothing, MenuAction::copyLinkToSelectedItem, false,
       "Copy Link to Item"},
      {"tag selection: no export", TimelineSelection::tag("x"), nothing,
       MenuAction::exportSelectionAsMarkdown, false},
      {"daypart: no regenerate", TimelineSelection::daypart({}, 6, 12), nothing,
       MenuAction::regenerateTitleTagsAndSummary, false},
      {"items([5]): copy link", TimelineSelection::items({5}), nothing, MenuAction::copyLinkToSelectedItem,
       true, "Copy Link to Item"},
      {"items([5]): no open original", TimelineSelection::items({5}), nothing, MenuAction::openSelectedItem,
       false},
      {"items([5]): no debug report", TimelineSelection::items({5}), nothing,
       MenuAction::copyPipelineDebugReport, false},
      {"items([5]): no re-extract", TimelineSelection::items({5}), nothing,
       MenuAction::reextractHTMLForSelectedItem, false},
      {"item(5): open original", TimelineSelection::item(5), nothing, MenuAction::openSelectedItem, true},
      {"item(5): debug report", TimelineSelection::item(5), nothing, MenuAction::copyPipelineDebugReport,
       true},
      {"item(5), timeline disabled: no open original", TimelineSelection::item(5),
       [](MenuWorld& world) { world.window->timeline.enabled = false; }, MenuAction::openSelectedItem, false},
      {"item(5), timeline disabled: debug report still", TimelineSelection::item(5),
       [](MenuWorld& world) { world.window->timeline.enabled = false; }, MenuAction::copyPipelineDebugReport,
       true},
      {"two ids: links", TimelineSelection::items({5, 6}), nothing, MenuAction::copyLinkToSelectedItem, true,
       "Copy Links to Items"},
      {"help docs: no regenerate", TimelineSelection::items({5}), helpDocs,
       MenuAction::regenerateTitleTagsAndSummary, false},
      {"help docs: no full summary", TimelineSelection::items({5}), helpDocs,
       MenuAction::generateFullSummaryForSelection, false},
      {"mixed: full summary", TimelineSelection::items({5, 6}),
       [mixed](MenuWorld& world) {
         // Mixed mode is the counterpart to the online rows: both selected ids are YouTube items,
         // yet the command stays enabled and has an empty tool tip.
         mixed(world);
         world.window->timeline.youTubeIds = {5, 6};
       },
       MenuAction::generateFullSummaryForSelection, true, std::nullopt, ""},
      {"online, only YouTube: no full summary", TimelineSelection::items({5, 6}),
       [online](MenuWorld& world) {
         // With 5 and 6 both YouTube items nothing in the selection is left to summarize, so the
         // command is disabled and the tool tip gives the reason.
         online(world);
         world.window->timeline.youTubeIds = {5, 6};
       },
       MenuAction::generateFullSummaryForSelection, false, std::nullopt, kYouTubeTip},
      {"online, some YouTube: full summary with tip", TimelineSelection::items({5, 6}),
       [online](MenuWorld& world) {
         // Only 6 is a YouTube item, so 5 can still be summarized: the command is enabled, and the
         // tool tip stays to say that part of the selection is skipped.
         online(world);
         world.window->timeline.youTubeIds = {6};
       },
       MenuAction::generateFullSummaryForSelection, true, std::nullopt, kYouTubeTip},
      {"online, no YouTube: full summary, no tip", TimelineSelection::items({5, 6}), online,
       MenuAction::generateFullSummaryForSelection, true, std::nullopt, ""},
      {"online, table not focused: full summary", TimelineSelection::items({5, 6}),
       [online](MenuWorld& world) {
         // The same ids and mode as in the disabled row above. Taking the focus from the table is
         // the only difference, and it is enough to enable the command and empty the tool tip.
         online(world);
         world.window->timeline.youTubeIds = {5, 6};
         world.window->timeline.focused = false;
       },
       MenuAction::generateFullSummaryForSelection, true, std::nullopt, ""},
      {"online, no coordinator: full summary", TimelineSelection::items({5, 6}),
       [online](MenuWorld& world) {
         online(world);
         world.window->timeline.hasCoordinator = false;
       },
       MenuAction::generateFullSummaryForSelection, true, std::nullopt, ""},
      {"star: all unstarred", TimelineSelection::items({5}),
       [](MenuWorld& world) { world.window->timeline.shouldStar = true; }, MenuAction::toggleStarSelection,
       true, "Star selected items"},
      {"star: all starred", TimelineSelection::items({5}),
       [](MenuWorld& world) { world.window->timeline.shouldStar = false; }, MenuAction::toggleStarSelection,
       true, "Unstar selected items"},
      {"star: cannot tell", TimelineSelection::items({5}), nothing, MenuAction::toggleStarSelection, true,
       "Star / Unstar Selection"},
      {"star: not focused keeps the title", TimelineSelection::items({5}),
       [](MenuWorld& world) {
         // With focus this value would give "Star selected items". Getting the neutral title
         // instead shows that the missing focus decides before the stars are looked at.
         world.window->timeline.shouldStar = true;
         world.window->timeline.focused = false;
       },
       MenuAction::toggleStarSelection, false, "Star / Unstar Selection"},
      {"quick look: focused and showing", TimelineSelection::item(5),
       [](MenuWorld& world) { world.window->timeline.quickLookShowing = true; }, MenuAction::toggleQuickLook,
       true, std::nullopt, std::nullopt, true},
      {"quick look: not focused", TimelineSelection::item(5),
       [](MenuWorld& world) { world.window->timeline.focused = false; }, MenuAction::toggleQuickLook, false,
       std::nullopt, std::nullopt, false},
      {"hide window when main is key", std::nullopt,
       [](MenuWorld& world) { world.windows.key = KeyWindow::main; }, MenuAction::closeOrHideWindow, true,
       "Hide Window"},
      {"close window otherwise", std::nullopt, [](MenuWorld& world) { world.windows.key = KeyWindow::other; },
       MenuAction::closeOrHideWindow, true, "Close Window"},
      {"sidebar check from the setting", std::nullopt,
       [](MenuWorld& world) { world.db.defaults().setBool("showDetailSidebar", false); },
       MenuAction::toggleDetailSidebar, true, std::nullopt, std::nullopt, false},
      {"chat pane disabled by the sidebar", std::nullopt,
       [](MenuWorld& world) { world.window->sidebar.disabledTab = SidebarTab::chat; },
       MenuAction::selectChatPane, false},
      {"summary pane", std::nullopt, nothing, MenuAction::selectSummaryPane, true},
      {"regenerate summary follows the sidebar", std::nullopt,
       [](MenuWorld& world) { world.window->sidebar.regenerateEnabled = false; },
       MenuAction::regenerateSummary, false},
      {"KB chat ready", std::nullopt, nothing, MenuAction::chatWithKnowledgebase, true, std::nullopt, ""},
      {"KB chat preparing", std::nullopt,
       [](MenuWorld& world) { world.readiness.value = HelpDocsReadiness::preparing(2, 5); },
       MenuAction::chatWithKnowledgebase, false, std::nullopt,
       HelpDocsReadiness::preparing(2, 5).disabledReason()},
      {"consolidation idle", std::nullopt, nothing, MenuAction::consolidateAITags, true},
      {"unlisted action", std::nullopt, nothing, MenuAction::showSettings, true},
  };
}

// A plain TEST with a world per row, because the rows change settings, the mode and the panes; in
// one shared world a row would inherit what the rows before it had arranged.
TEST(MainMenuValidationTableTest, EachActionFollowsItsRule) {
  for (const ValidationCase& expected : validationCases()) {
    SCOPED_TRACE(expected.name);
    MenuWorld world;
    // The order matters: the launch has to come first because the arrangements dereference the
    // window and the environment, and the selection precedes the arrangement so that the latter
    // has the last word.
    world.launch();
    world.select(expected.selection);
    expected.arrange(world);
    std::shared_ptr<MenuItem> item = world.item(expected.action);
    EXPECT_EQ(world.validate(*item), expected.enabled);
    // The answer and the state left on the item are compared separately, so a validation that
    // returns one thing and shows another is noticed.
    EXPECT_EQ(item->isEnabled(), expected.enabled);
    if (expected.title) {
      EXPECT_EQ(item->title(), *expected.title);
    }
    if (expected.toolTip) {
      EXPECT_EQ(item->toolTip(), *expected.toolTip);
    }
    if (expected.checked) {
      EXPECT_EQ(item->isChecked(), *expected.checked);
    }
  }
}

TEST_F(MainMenuValidationTest, WithoutAMainWindowTheWindowCommandsAreDisabled) {
  // The old delegate goes before its replacement is built. Assigning the new one directly would
  // construct it while the old one was still alive.
  delegate.reset();
  AppDelegate::Options options = delegateOptions();
  // No factory means that the launch makes no main window, although everything else is set up as
  // usual.
  options.makeMainWindow = nullptr;
  delegate = std::make_unique<AppDelegate>(std::move(options));
  launch();
  // With a window this selection enables "open original" in the table above, so its refusal here
  // comes from the missing window and not from the selection.
  select(TimelineSelection::item(5));
  for (MenuAction action :
       {MenuAction::openSelectedItem, MenuAction::copyLinkToSelectedItem, MenuAction::selectChatPane,
        MenuAction::regenerateSummary, MenuAction::toggleQuickLook}) {
    EXPECT_FALSE(validate(*item(action))) << selectorName(action);
  }
  // The debug report needs the selected item but no window, which fits the table row where it
  // stays enabled while the timeline is disabled.
  EXPECT_TRUE(validate(*item(MenuAction::copyPipelineDebugReport)));
}

// ---- Browser-Clips checks -------------------------------------------------------------------------

class MainMenuClipCheckTest : public MainMenuValidationTest {
 protected:
  // The launch comes first, then one item for each side of the rule: one from a "chrome" source,
  // which counts as a Browser Clip, and one from a folder, which does not. The tests use the ids
  // the database gave them.
  void SetUp() override {
    launch();
    const std::int64_t clips = addSource("chrome", "clips");
    const std::int64_t folder = addSource("folder", "notes");
    clip = addItem(clips, "clip-1", std::nullopt);
    note = addItem(folder, "note-1", std::nullopt);
  }
  std::int64_t clip = 0;
  std::int64_t note = 0;
};

TEST_F(MainMenuClipCheckTest, KeepsTheClipsInOrderOfFirstAppearanceAndEnablesTheItem) {
  for (MenuAction action : {MenuAction::deleteSelectedItems, MenuAction::moveBrowserClipsToOtherSet}) {
    SCOPED_TRACE(std::string(selectorName(action)));
    std::shared_ptr<MenuItem> menuItem = item(action);
    // Each id tests a step: note is dropped because it is no clip, the second clip because it is a
    // repeat, and 999 because the test added no such item. What remains is the single id clip.
    select(TimelineSelection::items({clip, note, clip, 999}));
    // A leftover tool tip is planted so that the empty one found after validation must have been
    // written by the validation itself.
    onMain([&] { menuItem->setToolTip("stale"); });
    // Validation answers disabled and resets the item; the check answers later.
    EXPECT_FALSE(validate(*menuItem));
    EXPECT_EQ(menuItem->toolTip(), "");
    EXPECT_TRUE(menuItem->representedIds().empty());
    // Lets the database read finish and its answer reach the item. Until then the item is off and
    // holds no ids, so the command cannot run on an unchecked selection.
    settle();
    // The check leaves the accepted ids on the item itself, next to enabling it, so the command
    // has the filtered list and not the raw selection.
    EXPECT_EQ(menuItem->representedIds(), (MenuIds{clip}));
    EXPECT_TRUE(menuItem->isEnabled());
    EXPECT_EQ(menuItem->toolTip(), "");
  }
}

TEST_F(MainMenuClipCheckTest, WithoutClipsTheItemStaysOffWithItsReason) {
  const std::pair<MenuAction, std::string> cases[] = {
      {MenuAction::deleteSelectedItems, "Only Browser Clips can be deleted."},
      {MenuAction::moveBrowserClipsToOtherSet, "Only Browser Clips can be moved."},
  };
  select(TimelineSelection::items({note}));
  for (const auto& [action, reason] : cases) {
    std::shared_ptr<MenuItem> menuItem = item(action);
    EXPECT_FALSE(validate(*menuItem));
    settle();
    // The item was already off before the read answered, so the enabled state alone would not show
    // that the check ran. The tool tip does, because it arrives with the answer.
    EXPECT_FALSE(menuItem->isEnabled());
    EXPECT_EQ(menuItem->toolTip(), reason);
    EXPECT_TRUE(menuItem->representedIds().empty());
  }
}

TEST_F(MainMenuClipCheckTest, AnAnswerForAnEarlierSelectionOrValidationIsDropped) {
  // One item serves for the whole test, so an answer that is not dropped would show up on the very
  // item that is inspected.
  std::shared_ptr<MenuItem> menuItem = item(MenuAction::deleteSelectedItems);
  select(TimelineSelection::items({clip}));
  EXPECT_FALSE(validate(*menuItem));
  // The selection changes before the read answers.
  select(TimelineSelection::items({note, clip}));
  // The pending answer was read for {clip} and would have enabled the item. The selection is now
  // {note, clip}, a different set, so the answer is dropped even though the clip is still
  // selected.
  settle();
  EXPECT_FALSE(menuItem->isEnabled());
  EXPECT_TRUE(menuItem->representedIds().empty());

  // Two validations in a row: only the second one's answer counts.
  select(TimelineSelection::items({clip}));
  // Neither of the two answers may count. The first, for {clip}, matches the final selection but
  // was overtaken by a second validation; the second, for {note}, is the newest but its selection
  // has gone. Comparing selections alone would let the first one through.
  EXPECT_FALSE(validate(*menuItem));
  select(TimelineSelection::items({note}));
  EXPECT_FALSE(validate(*menuItem));
  select(TimelineSelection::items({clip}));
  settle();
  EXPECT_FALSE(menuItem->isEnabled());
}

TEST_F(MainMenuClipCheckTest, NoCheckStartsWithoutIdsOrWithTheTimelineDisabled) {
  std::shared_ptr<MenuItem> menuItem = item(MenuAction::deleteSelectedItems);
  select(TimelineSelection::tag("x"));
  EXPECT_FALSE(validate(*menuItem));
  settle();
  EXPECT_FALSE(menuItem->isEnabled());
  // A finished check without clips would have left "Only Browser Clips can be deleted." here, so
  // the empty tool tip shows that none was started for a selection without ids.
  EXPECT_EQ(menuItem->toolTip(), "");

  select(TimelineSelection::items({clip}));
  // The selected clip would pass the check, so only the disabled timeline keeps the item off.
  window->timeline.enabled = false;
  EXPECT_FALSE(validate(*menuItem));
  settle();
  EXPECT_FALSE(menuItem->isEnabled());
}

TEST(MainMenuSelectionSignatureTest, EqualSetsGiveEqualSignatures) {
  // The order of the ids does not count, so reordering the same selection does not make a pending
  // answer stale.
  EXPECT_EQ(AppDelegate::selectionSignature({3, 1, 2}), AppDelegate::selectionSignature({1, 2, 3}));
  EXPECT_NE(AppDelegate::selectionSignature({1, 2}), AppDelegate::selectionSignature({1, 2, 3}));
  // Both sets have one id, so the signature has to depend on the ids themselves and not just on
  // how many there are.
  EXPECT_NE(AppDelegate::selectionSignature({1}), AppDelegate::selectionSignature({2}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
