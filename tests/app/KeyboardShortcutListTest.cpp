// The Keyboard Shortcuts window's list, read from the program's own menu bar: every item with a key
// equivalent under its menu, in order, its keys in the desktop's words; and which links lead
// somewhere in this build.
#include "app/window/KeyboardShortcutList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/window/MainMenuModel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Row = KeyboardShortcutSection::Row;

TEST(KeyboardShortcutList, TheMenusShortcutsInTheirOrderInTheDesktopsWords) {
  const std::vector<KeyboardShortcutSection> sections = keyboardShortcutSections(*makeMainMenu());
  std::vector<std::string> menus;
  for (const KeyboardShortcutSection& section : sections) menus.push_back(section.menu);
  // Sources and Help hold no shortcut.
  EXPECT_EQ(menus, (std::vector<std::string>{"tessaro", "Edit", "Item", "View", "AI"}));
  EXPECT_EQ(sections[0].rows, (std::vector<Row>{{"Settings\u2026", "Ctrl+,"},
                                                {"Hide or Close Window", "Ctrl+W"},
                                                {"Quit tessaro", "Ctrl+Q"}}));
  const auto has = [&sections](const std::string& menu, const Row& row) {
    for (const KeyboardShortcutSection& section : sections)
      if (section.menu == menu)
        for (const Row& entry : section.rows)
          if (entry == row) return true;
    return false;
  };
  EXPECT_TRUE(has("Edit", {"Undo", "Ctrl+Z"}));
  EXPECT_TRUE(has("Edit", {"Redo", "Ctrl+Shift+Z"}));
  EXPECT_TRUE(has("Item", {"Quick Look", "Space"}));
  EXPECT_TRUE(has("Item", {"Open Original", "Ctrl+O"}));
  EXPECT_TRUE(has("View", {"Select Chat Pane", "Ctrl+3"}));
  EXPECT_TRUE(has("AI", {"Regenerate Current Summary", "Ctrl+R"}));
  for (const KeyboardShortcutSection& section : sections)
    for (const Row& row : section.rows) EXPECT_FALSE(row.keys.empty()) << row.command;
}

// The menu names Ctrl+W by the window in front when it was last opened ("Close Window" after Settings
// had the focus); the list names it one way whichever that was.
TEST(KeyboardShortcutList, CtrlWHasOneNameWhateverTheMenuLastCalledIt) {
  for (const std::string_view menuTitle : {MenuTitles::kHideWindow, MenuTitles::kCloseWindow}) {
    SCOPED_TRACE(menuTitle);
    const std::shared_ptr<Menu> menu = makeMainMenu();
    for (const std::shared_ptr<MenuItem>& entry : menu->items()) {
      if (!entry->submenu()) continue;
      for (const std::shared_ptr<MenuItem>& item : entry->submenu()->allItems()) {
        if (item->action() == MenuAction::closeOrHideWindow) item->setTitle(std::string(menuTitle));
      }
    }
    std::vector<Row> named;
    for (const KeyboardShortcutSection& section : keyboardShortcutSections(*menu)) {
      for (const Row& row : section.rows) {
        if (row.keys == "Ctrl+W") named.push_back(row);
      }
    }
    EXPECT_EQ(named, (std::vector<Row>{{"Hide or Close Window", "Ctrl+W"}}));
  }
}

TEST(KeyboardShortcutList, KeysAreWrittenWithTheDesktopsModifierNames) {
  struct Case {
    std::string key;
    unsigned modifiers;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"b", kMenuModifierCommand | kMenuModifierOption, "Ctrl+Alt+B"},
      {"Z", kMenuModifierCommand, "Ctrl+Shift+Z"},
      {"y", kMenuModifierCommand | kMenuModifierShift, "Ctrl+Shift+Y"},
      {"k", kMenuModifierControl, "Meta+K"},
      {" ", kMenuModifierNone, "Space"},
      {",", kMenuModifierCommand, "Ctrl+,"},
      {"", kMenuModifierCommand, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keyboardShortcutText(c.key, c.modifiers), c.text) << c.key;
}

TEST(ExternalLink, AnAddressInTheReservedInvalidDomainLeadsNowhere) {
  EXPECT_FALSE(ExternalLinks::homepage().leadsSomewhere());
  EXPECT_FALSE(ExternalLinks::feedbackForm().leadsSomewhere());
  EXPECT_FALSE((ExternalLink{"x", "https://INVALID/"}.leadsSomewhere()));
  EXPECT_FALSE((ExternalLink{"x", "not an address"}.leadsSomewhere()));
  EXPECT_TRUE(ExternalLinks::openRouterKeys().leadsSomewhere());
  EXPECT_TRUE((ExternalLink{"x", "https://invalid.example.org/page"}.leadsSomewhere()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
