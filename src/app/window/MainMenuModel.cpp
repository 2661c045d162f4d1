/*
 * Builds the menu bar as a plain tree of shared menus and items, and gives the lookups and names
 * by which other code finds an item or its command. makeMainMenu assembles the tree through the
 * small helpers above it; keys come either from a literal or from the shortcut table, which also
 * tags the item. Items can be altered after the build: their setters store the new value and then
 * call the item's change callback, so whoever shows the menus can follow. Lookups walk the whole
 * tree, submenus included, and return the first match.
 */
#include "app/window/MainMenuModel.h"

#include "app/deeplinks/ExternalLinkOpener.h"

#include <utility>

namespace quorvel {

// Written without a default, so that a compiler that warns about unhandled enumerators can point
// at an action added without its name here. The empty string stands both for none and for a value
// outside the enumerators, so a caller cannot tell the two apart.
std::string_view selectorName(MenuAction action) {
  switch (action) {
    case MenuAction::none:
      return "";
    case MenuAction::orderFrontStandardAboutPanel:
      return "orderFrontStandardAboutPanel:";
    case MenuAction::showUpdatesNotConfigured:
      return "showUpdatesNotConfigured:";
    case MenuAction::showSettings:
      return "showSettings:";
    case MenuAction::closeOrHideWindow:
      return "closeOrHideWindow:";
    case MenuAction::terminate:
      return "terminate:";
    case MenuAction::undo:
      return "undo:";
    case MenuAction::redo:
      return "redo:";
    case MenuAction::cut:
      return "cut:";
    case MenuAction::copy:
      return "copy:";
    case MenuAction::paste:
      return "paste:";
    case MenuAction::selectAll:
      return "selectAll:";
    case MenuAction::focusSearch:
      return "focusSearch:";
    case MenuAction::openSelectedItem:
      return "openSelectedItem:";
    case MenuAction::toggleQuickLook:
      return "toggleQuickLook:";
    case MenuAction::toggleStarSelection:
      return "toggleStarSelection:";
    case MenuAction::copyLinkToSelectedItem:
      return "copyLinkToSelectedItem:";
    case MenuAction::exportSelectionAsMarkdown:
      return "exportSelectionAsMarkdown:";
    case MenuAction::exportAllAsMarkdown:
      return "exportAllAsMarkdown:";
    case MenuAction::deleteSelectedItems:
      return "deleteSelectedItems:";
    case MenuAction::moveBrowserClipsToOtherSet:
      return "moveBrowserClipsToOtherSet:";
    case MenuAction::regenerateTitleTagsAndSummary:
      return "regenerateTitleTagsAndSummary:";
    case MenuAction::generateFullSummaryForSelection:
      return "generateFullSummaryForSelection:";
    case MenuAction::toggleDetailSidebar:
      return "toggleDetailSidebar:";
    case MenuAction::selectSummaryPane:
      return "selectSummaryPane:";
    case MenuAction::selectOriginalPane:
      return "selectOriginalPane:";
    case MenuAction::selectChatPane:
      return "selectChatPane:";
    case MenuAction::manageSources:
      return "manageSources:";
    case MenuAction::addFolderSourceFromMenu:
      return "addFolderSourceFromMenu:";
    case MenuAction::addObsidianSourceFromMenu:
      return "addObsidianSourceFromMenu:";
    case MenuAction::addMailSourceFromMenu:
      return "addMailSourceFromMenu:";
    case MenuAction::addFeedbinSourceFromMenu:
      return "addFeedbinSourceFromMenu:";
    case MenuAction::addSafariExtensionFromMenu:
      return "addSafariExtensionFromMenu:";
    case MenuAction::addChromeConnectorFromMenu:
      return "addChromeConnectorFromMenu:";
    case MenuAction::regenerateSummary:
      return "regenerateSummary:";
    case MenuAction::showWalkthrough:
      return "showWalkthrough:";
    case MenuAction::chatWithKnowledgebase:
      return "chatWithKnowledgebase:";
    case MenuAction::openQuorvelHomepage:
      return "openQuorvelHomepage:";
    case MenuAction::openQuorvelDocumentation:
      return "openQuorvelDocumentation:";
    case MenuAction::showKeyboardShortcuts:
      return "showKeyboardShortcuts:";
    case MenuAction::openContactSupport:
      return "openContactSupport:";
    case MenuAction::consolidateAITags:
      return "consolidateAITags:";
    case MenuAction::copyPipelineDebugReport:
      return "copyPipelineDebugReport:";
    case MenuAction::reextractHTMLForSelectedItem:
      return "reextractHTMLForSelectedItem:";
    case MenuAction::showOnboarding:
      return "showOnboarding:";
    case MenuAction::resetOnboardingState:
      return "resetOnboardingState:";
  }
  return "";
}

// ---- MenuItem -----------------------------------------------------------------------------------

std::shared_ptr<MenuItem> MenuItem::separator() {
  std::shared_ptr<MenuItem> item(new MenuItem());
  // The flag keeps separators out of itemWithTitle and itemWithAction, even when the search is for
  // an empty title or for MenuAction::none.
  item->isSeparator_ = true;
  return item;
}

MenuItem::MenuItem(std::string title, MenuAction action, MenuTarget target)
    : title_(std::move(title)), action_(action), target_(target) {}

// Unlike the setters below, this one does not compare first: the change callback runs even when
// key and modifiers stay the same. Both fields are stored before the one call, so a listener sees
// no new key with old modifiers.
void MenuItem::setKeyEquivalent(std::string key, unsigned modifiers) {
  keyEquivalent_ = std::move(key);
  modifiers_ = modifiers;
  changed();
}

void MenuItem::setTitle(std::string title) {
  // An equal title ends here without a callback. A listener that sets the same title again from
  // inside its callback therefore does not start a loop.
  if (title == title_) return;
  title_ = std::move(title);
  changed();
}

void MenuItem::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  changed();
}

void MenuItem::setChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  changed();
}

void MenuItem::setToolTip(std::string toolTip) {
  if (toolTip == toolTip_) return;
  toolTip_ = std::move(toolTip);
  changed();
}

void MenuItem::setRepresentedIds(std::vector<std::int64_t> ids) {
  // The comparison takes order into account: going from {1, 2} to {2, 1} counts as a change and is
  // reported.
  if (ids == representedIds_) return;
  representedIds_ = std::move(ids);
  changed();
}

// Runs the listener synchronously, inside the setter and on its caller's thread, after the field
// has its new value. Without a listener the change is just stored.
void MenuItem::changed() {
  if (onChange_) onChange_(*this);
}

// ---- Menu ---------------------------------------------------------------------------------------

MenuItem& Menu::add(std::shared_ptr<MenuItem> item) {
  // The item must not be null, since it is dereferenced for the return value and again in each
  // walk. The returned reference is to the item and not to the vector's slot, so it stays valid
  // when later additions make the vector grow.
  items_.push_back(std::move(item));
  return *items_.back();
}

// Depth first, with each entry ahead of its submenu's items: for Sources the list runs Manage
// Sources, a separator, Add, Folder and so on. The result is a snapshot that shares the items, so
// menus may change while a caller goes through it. A menu placed somewhere below itself would make
// the recursion endless.
std::vector<std::shared_ptr<MenuItem>> Menu::allItems() const {
  std::vector<std::shared_ptr<MenuItem>> all;
  for (const std::shared_ptr<MenuItem>& item : items_) {
    all.push_back(item);
    if (item->submenu()) {
      std::vector<std::shared_ptr<MenuItem>> nested = item->submenu()->allItems();
      all.insert(all.end(), nested.begin(), nested.end());
    }
  }
  return all;
}

// Matches the current title exactly, ellipsis included, so an item that has been retitled is no
// longer found under its old one. Entries that open a submenu match too: "Edit" gives the entry in
// the bar, not the menu below it. Null when nothing matches.
std::shared_ptr<MenuItem> Menu::itemWithTitle(std::string_view title) const {
  for (const std::shared_ptr<MenuItem>& item : allItems()) {
    if (!item->isSeparator() && item->title() == title) return item;
  }
  return nullptr;
}

// Steadier than a title for items that are retitled. Where two items share an action the earlier
// one wins: addChromeConnectorFromMenu, asked of the whole bar, gives the application menu's item
// and not the one under Sources, Add. Submenu entries carry MenuAction::none, so a search for none
// finds the first of those.
std::shared_ptr<MenuItem> Menu::itemWithAction(MenuAction action) const {
  for (const std::shared_ptr<MenuItem>& item : allItems()) {
    if (!item->isSeparator() && item->action() == action) return item;
  }
  return nullptr;
}

// ---- Shortcut table -----------------------------------------------------------------------------

ShortcutDefinition ShortcutManager::definition(ShortcutCommand command) {
  // Letters are lower case because an upper-case one would imply Shift when the keys are written
  // out; "b" with Command and Option reads "Ctrl+Alt+B". These keys share the bar with the literal
  // ones in makeMainMenu (comma, w, q, z, Z, x, c, v, a), so a new entry has to avoid both sets.
  switch (command) {
    case ShortcutCommand::openOriginal:
      return {"o", kMenuModifierCommand};
    case ShortcutCommand::quickLook:
      return {" ", kMenuModifierNone};
    case ShortcutCommand::starSelection:
      return {"s", kMenuModifierCommand};
    case ShortcutCommand::showDetailSidebar:
      return {"b", kMenuModifierCommand | kMenuModifierOption};
    case ShortcutCommand::selectSummaryPane:
      return {"1", kMenuModifierCommand};
    case ShortcutCommand::selectOriginalPane:
      return {"2", kMenuModifierCommand};
    case ShortcutCommand::selectChatPane:
      return {"3", kMenuModifierCommand};
    case ShortcutCommand::search:
      return {"k", kMenuModifierCommand};
    case ShortcutCommand::regenerateSummary:
      return {"r", kMenuModifierCommand};
  }
  // A command without a case gets an empty key, which keyboardShortcutText turns into an empty
  // text, and the item is then left out of the shortcut list.
  return {};
}

void ShortcutManager::configureMenuItem(MenuItem& item, ShortcutCommand command) {
  // The tag is the enumerator's number, so reordering ShortcutCommand changes the tags. It is set
  // ahead of the key so that the callback run by setKeyEquivalent already finds it.
  item.setTag(static_cast<int>(command));
  ShortcutDefinition shortcut = definition(command);
  item.setKeyEquivalent(std::move(shortcut.keyEquivalent), shortcut.modifiers);
}

// ---- The menu bar -------------------------------------------------------------------------------

namespace {

std::shared_ptr<MenuItem> item(std::string title, MenuAction action,
                               MenuTarget target = MenuTarget::delegate) {
  return std::make_shared<MenuItem>(std::move(title), action, target);
}

std::shared_ptr<MenuItem> withKey(std::shared_ptr<MenuItem> made, std::string key,
                                  unsigned modifiers = kMenuModifierCommand) {
  // Changes the item it was handed and returns the same pointer, which lets the calls nest inside
  // add().
  made->setKeyEquivalent(std::move(key), modifiers);
  return made;
}

std::shared_ptr<MenuItem> withShortcut(std::shared_ptr<MenuItem> made, ShortcutCommand command) {
  // For commands in the shortcut table: the key is looked up there instead of being given at the
  // call, and the item gets its tag as well.
  ShortcutManager::configureMenuItem(*made, command);
  return made;
}

// A top-level entry: an item without action whose submenu carries the title shown.
std::shared_ptr<Menu> addSubmenu(Menu& parent, std::string title) {
  // The title is copied here because the next line moves it into the entry. The entry and the
  // caller share the submenu, so items the caller adds afterwards appear in the bar.
  auto submenu = std::make_shared<Menu>(title);
  parent.add(item(std::move(title), MenuAction::none)).setSubmenu(submenu);
  return submenu;
}

}  // namespace

// Each call builds a new, independent tree. The order of the add calls is the order shown, and
// also that of the sections and rows in the keyboard shortcut list.
std::shared_ptr<Menu> makeMainMenu() {
  auto bar = std::make_shared<Menu>(std::string(MenuTitles::kMainMenu));

  // On Linux no software-update controller exists, so the update item always reports that.
  std::shared_ptr<Menu> app = addSubmenu(*bar, std::string(MenuTitles::kApplication));
  app->add(item("About tessaro", MenuAction::orderFrontStandardAboutPanel, MenuTarget::application));
  app->add(item("Check for Updates\u2026", MenuAction::showUpdatesNotConfigured));
  app->add(item("Chrome Connector\u2026", MenuAction::addChromeConnectorFromMenu));
  app->addSeparator();
  app->add(withKey(item("Settings\u2026", MenuAction::showSettings), ","));
  app->addSeparator();
  // The title is just the starting one. The keyboard shortcut list recognises this item by its
  // action and gives it a fixed name, so the action must stay even when the title changes.
  app->add(withKey(item(std::string(MenuTitles::kHideWindow), MenuAction::closeOrHideWindow), "w"));
  app->addSeparator();
  app->add(withKey(item("Quit tessaro", MenuAction::terminate, MenuTarget::application), "q"));

  std::shared_ptr<Menu> edit = addSubmenu(*bar, "Edit");
  edit->add(withKey(item("Undo", MenuAction::undo, MenuTarget::firstResponder), "z"));
  // The capital Z is what adds Shift: with Command alone as modifier the keys read "Ctrl+Shift+Z",
  // against "Ctrl+Z" for Undo.
  edit->add(withKey(item("Redo", MenuAction::redo, MenuTarget::firstResponder), "Z"));
  edit->addSeparator();
  edit->add(withKey(item("Cut", MenuAction::cut, MenuTarget::firstResponder), "x"));
  edit->add(withKey(item("Copy", MenuAction::copy, MenuTarget::firstResponder), "c"));
  edit->add(withKey(item("Paste", MenuAction::paste, MenuTarget::firstResponder), "v"));
  edit->add(withKey(item("Select All", MenuAction::selectAll, MenuTarget::firstResponder), "a"));
  edit->addSeparator();
  // Goes to the delegate, unlike the editing commands above, which are aimed at the first
  // responder.
  edit->add(withShortcut(item("Search\u2026", MenuAction::focusSearch), ShortcutCommand::search));

  std::shared_ptr<Menu> itemMenu = addSubmenu(*bar, "Item");
  itemMenu->add(
      withShortcut(item("Open Original", MenuAction::openSelectedItem), ShortcutCommand::openOriginal));
  itemMenu->addSeparator();
  itemMenu->add(withShortcut(item("Quick Look", MenuAction::toggleQuickLook), ShortcutCommand::quickLook));
  itemMenu->add(
      withShortcut(item(std::string(MenuTitles::kStarUnstarSelection), MenuAction::toggleStarSelection),
                   ShortcutCommand::starSelection));
  itemMenu->addSeparator();
  itemMenu->add(item(std::string(MenuTitles::kCopyLinkToItem), MenuAction::copyLinkToSelectedItem));
  itemMenu->add(item("Export Selection as Markdown\u2026", MenuAction::exportSelectionAsMarkdown));
  itemMenu->add(item("Export All as Markdown\u2026", MenuAction::exportAllAsMarkdown))
      .setToolTip(std::string(MenuTitles::kExportAllToolTip));
  itemMenu->addSeparator();
  itemMenu->add(item(std::string(MenuTitles::kDeleteBrowserClips), MenuAction::deleteSelectedItems));
  itemMenu->add(item(std::string(MenuTitles::kMoveBrowserClips), MenuAction::moveBrowserClipsToOtherSet));
  itemMenu->addSeparator();
  itemMenu->add(item("Regenerate Title, Tags & Summary", MenuAction::regenerateTitleTagsAndSummary));
  itemMenu->add(item("Generate Full Summary for Selection", MenuAction::generateFullSummaryForSelection));

  std::shared_ptr<Menu> view = addSubmenu(*bar, "View");
  view->add(withShortcut(item("Show Detail Sidebar", MenuAction::toggleDetailSidebar),
                         ShortcutCommand::showDetailSidebar));
  view->addSeparator();
  view->add(withShortcut(item("Select Summary Pane", MenuAction::selectSummaryPane),
                         ShortcutCommand::selectSummaryPane));
  view->add(withShortcut(item("Select Original Pane", MenuAction::selectOriginalPane),
                         ShortcutCommand::selectOriginalPane));
  view->add(
      withShortcut(item("Select Chat Pane", MenuAction::selectChatPane), ShortcutCommand::selectChatPane));

  std::shared_ptr<Menu> sources = addSubmenu(*bar, "Sources");
  sources->add(item("Manage Sources\u2026", MenuAction::manageSources));
  sources->addSeparator();
  // A submenu within a submenu: its items are reached from the bar through the recursion in
  // allItems. Neither they nor Manage Sources are given a key, so Sources gets no section in the
  // shortcut list.
  std::shared_ptr<Menu> add = addSubmenu(*sources, "Add");
  add->add(item("Folder\u2026", MenuAction::addFolderSourceFromMenu));
  add->add(item("Obsidian Vault\u2026", MenuAction::addObsidianSourceFromMenu));
  add->add(item("Mail Source\u2026", MenuAction::addMailSourceFromMenu));
  add->add(item("Feedbin\u2026", MenuAction::addFeedbinSourceFromMenu));
  add->addSeparator();
  add->add(item("Safari Extension\u2026", MenuAction::addSafariExtensionFromMenu));
  // Same title and action as the item in the application menu, but a separate object: disabling or
  // retitling one leaves the other as it was.
  add->add(item("Chrome Connector\u2026", MenuAction::addChromeConnectorFromMenu));

  std::shared_ptr<Menu> ai = addSubmenu(*bar, "AI");
  ai->add(withShortcut(item("Regenerate Current Summary", MenuAction::regenerateSummary),
                       ShortcutCommand::regenerateSummary));

  std::shared_ptr<Menu> help = addSubmenu(*bar, "Help");
  help->add(item("Show Walkthrough", MenuAction::showWalkthrough));
  help->add(item("Chat with Knowledgebase", MenuAction::chatWithKnowledgebase));
  // A page at an address that does not exist in this build is not offered.
  if (ExternalLinks::homepage().leadsSomewhere())
    help->add(item("Open tessaro Website", MenuAction::openQuorvelHomepage));
  // Since the web items depend on their addresses, a lookup by one of their actions can return
  // null, and a caller has to allow for that.
  if (ExternalLinks::documentation().leadsSomewhere())
    help->add(item("Open tessaro Documentation", MenuAction::openQuorvelDocumentation));
  // The program's own window, read from these menus.
  help->add(item("Show Keyboard Shortcuts", MenuAction::showKeyboardShortcuts));
  if (ExternalLinks::contactSupport().leadsSomewhere())
    help->add(item("Contact Support", MenuAction::openContactSupport));
  return bar;
}

}  // namespace quorvel
