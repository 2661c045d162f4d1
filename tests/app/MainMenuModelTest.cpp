// The menu bar as data: its tree, key equivalents, tags and tool tips, and the change handler the
// drawing layer follows.
#include "app/window/MainMenuModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Reads one level only: a submenu shows up as the title of the item that carries it. Separators
// become a dash, so the lists compared below also fix where the separators stand.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> names;
  for (const auto& item : menu.items()) names.push_back(item->isSeparator() ? "—" : item->title());
  return names;
}

TEST(MainMenuModelTest, TheBarHoldsSevenMenusEachAnItemWithoutActionCarryingItsSubmenu) {
  const std::shared_ptr<Menu> bar = makeMainMenu();
  EXPECT_EQ(bar->title(), "MainMenu");
  EXPECT_EQ(titles(*bar),
            (std::vector<std::string>{"tessaro", "Edit", "Item", "View", "Sources", "AI", "Help"}));
  // The submenu check is fatal because the next line dereferences it. The other checks let the
  // loop go on, and each prints the title of the entry that failed.
  for (const auto& entry : bar->items()) {
    EXPECT_EQ(entry->action(), MenuAction::none) << entry->title();
    ASSERT_TRUE(entry->submenu()) << entry->title();
    EXPECT_EQ(entry->submenu()->title(), entry->title());
  }
  // The indexes follow the order of the bar checked above: 0 is tessaro, 2 is Item and 6 is Help.
  // A menu inserted in front of one of them shifts these checks to another submenu.
  EXPECT_EQ(titles(*bar->items()[0]->submenu()),
            (std::vector<std::string>{"About tessaro", "Check for Updates\u2026", "Chrome Connector\u2026",
                                      "—", "Settings\u2026", "—", "Hide Window", "—", "Quit tessaro"}));
  EXPECT_EQ(titles(*bar->items()[2]->submenu()),
            (std::vector<std::string>{
                "Open Original", "—", "Quick Look", "Star / Unstar Selection", "—", "Copy Link to Item",
                "Export Selection as Markdown\u2026", "Export All as Markdown\u2026", "—",
                "Delete Browser Clips\u2026", "Move Browser Clips to Other Set\u2026", "—",
                "Regenerate Title, Tags & Summary", "Generate Full Summary for Selection"}));
  // The website, the documentation and the support page are at an address that does not exist in
  // this build: not offered.
  EXPECT_EQ(
      titles(*bar->items()[6]->submenu()),
      (std::vector<std::string>{"Show Walkthrough", "Chat with Knowledgebase", "Show Keyboard Shortcuts"}));
}

TEST(MainMenuModelTest, KeyEquivalentsModifiersAndTagsFollowTheShortcutTable) {
  const std::shared_ptr<Menu> bar = makeMainMenu();
  struct Case {
    const char* title;
    const char* key;
    unsigned modifiers;
    // An empty tag means that the item carries none, which differs from tag 0, as Open Original
    // has.
    std::optional<int> tag;
  };
  // Undo and Redo share the Command modifier and differ only in the case of the key, "z" against
  // "Z", so the comparison of keys has to be case-sensitive.
  const Case cases[] = {
      {"Search\u2026", "k", kMenuModifierCommand, 7},
      {"Show Detail Sidebar", "b", kMenuModifierCommand | kMenuModifierOption, 3},
      {"Open Original", "o", kMenuModifierCommand, 0},
      {"Quick Look", " ", kMenuModifierNone, 1},
      {"Star / Unstar Selection", "s", kMenuModifierCommand, 2},
      {"Select Summary Pane", "1", kMenuModifierCommand, 4},
      {"Select Original Pane", "2", kMenuModifierCommand, 5},
      {"Select Chat Pane", "3", kMenuModifierCommand, 6},
      {"Regenerate Current Summary", "r", kMenuModifierCommand, 8},
      {"Redo", "Z", kMenuModifierCommand, std::nullopt},
      {"Undo", "z", kMenuModifierCommand, std::nullopt},
      {"Settings\u2026", ",", kMenuModifierCommand, std::nullopt},
      {"Hide Window", "w", kMenuModifierCommand, std::nullopt},
      {"Quit tessaro", "q", kMenuModifierCommand, std::nullopt},
      {"Copy Link to Item", "", kMenuModifierNone, std::nullopt},
  };
  for (const Case& expected : cases) {
    // The search starts at the bar but has to reach into the submenus, since none of these titles
    // is a top-level entry.
    const std::shared_ptr<MenuItem> item = bar->itemWithTitle(expected.title);
    ASSERT_TRUE(item) << expected.title;
    EXPECT_EQ(item->keyEquivalent(), expected.key) << expected.title;
    EXPECT_EQ(item->modifiers(), expected.modifiers) << expected.title;
    EXPECT_EQ(item->tag(), expected.tag) << expected.title;
  }
}

TEST(MainMenuModelTest, TargetsToolTipAndTheSharedChromeConnectorAction) {
  const std::shared_ptr<Menu> bar = makeMainMenu();
  EXPECT_EQ(bar->itemWithTitle("Export All as Markdown\u2026")->toolTip(),
            "Exports all items as Markdown (this can take a while).");
  EXPECT_EQ(bar->itemWithTitle("About tessaro")->target(), MenuTarget::application);
  EXPECT_EQ(bar->itemWithTitle("Quit tessaro")->target(), MenuTarget::application);
  EXPECT_EQ(bar->itemWithTitle("Paste")->target(), MenuTarget::firstResponder);
  EXPECT_EQ(bar->itemWithTitle("Search\u2026")->target(), MenuTarget::delegate);
  EXPECT_EQ(bar->itemWithTitle("Check for Updates\u2026")->action(), MenuAction::showUpdatesNotConfigured);

  // Add is an item inside one of the seven menus and opens a further submenu, so finding it shows
  // that the title search goes more than one level down.
  const std::shared_ptr<MenuItem> add = bar->itemWithTitle("Add");
  ASSERT_TRUE(add && add->submenu());
  EXPECT_EQ(add->action(), MenuAction::none);
  std::vector<MenuAction> actions;
  for (const auto& item : add->submenu()->items()) {
    // Leaving out separators makes this a check of the actions and their order only; separators
    // can move without breaking it.
    if (!item->isSeparator()) actions.push_back(item->action());
  }
  EXPECT_EQ(actions, (std::vector<MenuAction>{
                         MenuAction::addFolderSourceFromMenu, MenuAction::addObsidianSourceFromMenu,
                         MenuAction::addMailSourceFromMenu, MenuAction::addFeedbinSourceFromMenu,
                         MenuAction::addSafariExtensionFromMenu, MenuAction::addChromeConnectorFromMenu}));
  // Two items share this action: this one and the last in the Add submenu. A lookup by title tells
  // them apart, a lookup by action cannot.
  EXPECT_EQ(bar->itemWithTitle("Chrome Connector\u2026")->action(), MenuAction::addChromeConnectorFromMenu);
}

TEST(MainMenuModelTest, TheFiveHiddenActionsHaveNoItem) {
  const std::shared_ptr<Menu> bar = makeMainMenu();
  // These actions exist without a place in the bar. MenuWorld::item() gives such an action an item
  // of its own, so that it can still be validated.
  for (MenuAction hidden : {MenuAction::consolidateAITags, MenuAction::copyPipelineDebugReport,
                            MenuAction::reextractHTMLForSelectedItem, MenuAction::showOnboarding,
                            MenuAction::resetOnboardingState}) {
    EXPECT_EQ(bar->itemWithAction(hidden), nullptr) << selectorName(hidden);
  }
}

TEST(MainMenuModelTest, TheChangeHandlerHearsOnlyRealChanges) {
  MenuItem item("Copy Link to Item", MenuAction::copyLinkToSelectedItem);
  int changes = 0;
  item.setChangeHandler([&](const MenuItem&) { ++changes; });
  // Five setters repeat what the item already holds: the title from the constructor, then enabled,
  // unchecked, no tool tip and no ids. None may reach the handler, so the count stays 0.
  item.setTitle("Copy Link to Item");
  item.setEnabled(true);
  item.setChecked(false);
  item.setToolTip("");
  item.setRepresentedIds({});
  EXPECT_EQ(changes, 0);
  // Each of these five calls changes one property, and the handler runs once for each, so the
  // count goes from 0 to 5.
  item.setTitle("Copy Links to Items");
  item.setEnabled(false);
  item.setChecked(true);
  item.setToolTip("tip");
  item.setRepresentedIds({1});
  EXPECT_EQ(changes, 5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
