#include "app/window/KeyboardShortcutList.h"

#include <cctype>
#include <string_view>

namespace quorvel {

std::string keyboardShortcutText(const std::string& keyEquivalent, unsigned modifiers) {
  if (keyEquivalent.empty()) return {};
  std::string text;
  const auto add = [&text](std::string_view part) {
    if (!text.empty()) text += '+';
    text += part;
  };
  const unsigned char first = static_cast<unsigned char>(keyEquivalent.front());
  // As the menus' own key sequences have them: Command is Ctrl, Option Alt, Control Meta.
  if ((modifiers & kMenuModifierCommand) != 0) add("Ctrl");
  if ((modifiers & kMenuModifierOption) != 0) add("Alt");
  if ((modifiers & kMenuModifierControl) != 0) add("Meta");
  if ((modifiers & kMenuModifierShift) != 0 || (keyEquivalent.size() == 1 && std::isupper(first) != 0))
    add("Shift");
  if (keyEquivalent == " ") {
    add("Space");
  } else if (keyEquivalent.size() == 1 && std::isalpha(first) != 0) {
    add(std::string(1, static_cast<char>(std::toupper(first))));
  } else {
    add(keyEquivalent);
  }
  return text;
}

std::vector<KeyboardShortcutSection> keyboardShortcutSections(const Menu& mainMenu) {
  std::vector<KeyboardShortcutSection> sections;
  for (const std::shared_ptr<MenuItem>& entry : mainMenu.items()) {
    if (!entry->submenu()) continue;
    KeyboardShortcutSection section{entry->title(), {}};
    for (const std::shared_ptr<MenuItem>& item : entry->submenu()->allItems()) {
      if (item->isSeparator() || item->submenu()) continue;
      std::string keys = keyboardShortcutText(item->keyEquivalent(), item->modifiers());
      if (keys.empty()) continue;
      // The menu retitles this item for the window that had the focus when it was last opened; the
      // list gives the key one name, whichever window that was.
      std::string command = item->action() == MenuAction::closeOrHideWindow
                                ? std::string(MenuTitles::kHideOrCloseWindow)
                                : item->title();
      section.rows.push_back({std::move(command), std::move(keys)});
    }
    if (!section.rows.empty()) sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace quorvel
