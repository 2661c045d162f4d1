// The program's keyboard shortcuts as its own menus give them, for the Keyboard Shortcuts window:
// every item with a key equivalent, under the title of the menu that holds it, in the menus'
// order, its keys written as the desktop writes them ("Ctrl+Shift+Z", "Space"); Ctrl+W, which the
// menu calls "Hide Window" or "Close Window" by the window in front, is "Hide or Close Window".
// Plain data.
#pragma once

#include <string>
#include <vector>

#include "app/window/MainMenuModel.h"

namespace quorvel {

struct KeyboardShortcutSection {
  struct Row {
    std::string command;
    std::string keys;
    bool operator==(const Row&) const = default;
  };
  std::string menu;
  std::vector<Row> rows;
  bool operator==(const KeyboardShortcutSection&) const = default;
};

// The sections of the menu bar (a main menu of top-level menus, as makeMainMenu builds it); a menu
// without a shortcut has none. A submenu's items count as their top-level menu's.
std::vector<KeyboardShortcutSection> keyboardShortcutSections(const Menu& mainMenu);

// The keys of a key equivalent and its modifiers, Ctrl, Alt, Meta and Shift first: an upper-case
// key implies Shift, a space is "Space". Empty for an item without one.
std::string keyboardShortcutText(const std::string& keyEquivalent, unsigned modifiers);

}  // namespace quorvel
