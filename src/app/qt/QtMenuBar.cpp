/*
 * Builds the Qt menus by walking the menu model once, with a recursive call for each submenu, and
 * records which action belongs to which item. After that, model changes and menus opening or
 * closing all go through sync, which copies an item's state to its action, while clicks and
 * shortcuts go through fire, which picks the receiver from the item's target. The open_ flags link
 * the two paths: they tell sync whether a disabled item must look disabled or stay reachable by
 * its shortcut.
 */
#include "app/qt/QtMenuBar.h"
#include "ui/qt/MenuTitle.h"
#include "ui/qt/PlainText.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QShortcut>
#include <QWidget>

#include <cctype>
#include <utility>

namespace quorvel {

namespace {

// The focused widget's own slot for an editing action, as Qt's text widgets name them.
const char* editSlot(MenuAction action) {
  // These strings are matched against Qt's meta-object signatures, so the empty parentheses are
  // part of the name. Null marks an action that isn't an editing one, and sendToFocusWidget then
  // does nothing.
  switch (action) {
    case MenuAction::undo:
      return "undo()";
    case MenuAction::redo:
      return "redo()";
    case MenuAction::cut:
      return "cut()";
    case MenuAction::copy:
      return "copy()";
    case MenuAction::paste:
      return "paste()";
    case MenuAction::selectAll:
      return "selectAll()";
    default:
      return nullptr;
  }
}

// Finds the slot by name at run time, so it works for any focused widget class that has it,
// without casts. With no focus, or no such slot, the action is dropped quietly. The direct
// connection runs the slot before this returns.
void sendToFocusWidget(MenuAction action) {
  const char* slot = editSlot(action);
  QWidget* focus = QApplication::focusWidget();
  if (slot == nullptr || focus == nullptr) return;
  const int index = focus->metaObject()->indexOfMethod(slot);
  if (index < 0) return;
  focus->metaObject()->method(index).invoke(focus, Qt::DirectConnection);
}

bool hasCheckMark(MenuAction action) {
  return action == MenuAction::toggleQuickLook || action == MenuAction::toggleDetailSidebar;
}

// A space without modifier: the timeline's own shortcut.
bool isTimelineOnlyShortcut(const MenuItem& item) {
  return item.keyEquivalent() == " " && item.modifiers() == kMenuModifierNone;
}

}  // namespace

// Only one-byte keys translate; an empty or longer key gives an empty sequence, which sync reads
// as no shortcut. With Command, "n" becomes Ctrl and Key_A + 13, which is Key_N, while "N" adds
// Shift. Other characters pass as their own code, because Qt's key codes match ASCII there.
QKeySequence QtMenuBar::keySequence(const MenuItem& item) {
  const std::string& key = item.keyEquivalent();
  if (key.size() != 1) return {};
  // The ctype calls below need a non-negative value; a plain char above 127 could be negative,
  // which is undefined for them.
  const unsigned char character = static_cast<unsigned char>(key[0]);
  int combination = 0;
  if ((item.modifiers() & kMenuModifierCommand) != 0) combination |= Qt::CTRL;
  if ((item.modifiers() & kMenuModifierOption) != 0) combination |= Qt::ALT;
  if ((item.modifiers() & kMenuModifierControl) != 0) combination |= Qt::META;
  if ((item.modifiers() & kMenuModifierShift) != 0 || std::isupper(character) != 0) combination |= Qt::SHIFT;
  const int code = std::isalpha(character) != 0 ? (Qt::Key_A + (std::toupper(character) - 'A')) : character;
  return QKeySequence(combination | code);
}

QString QtMenuBar::actionText(const std::string& title) { return menuTitleFromData(title); }

QtMenuBar::QtMenuBar(QMenuBar& bar, std::shared_ptr<Menu> menu, Handlers handlers)
    : bar_(bar), menu_(std::move(menu)), handlers_(std::move(handlers)) {
  for (const std::shared_ptr<MenuItem>& entry : menu_->items()) {
    // An entry without a submenu has nothing to drop down, so it gets no place in the bar.
    if (!entry->submenu()) continue;
    QMenu* top = bar_.addMenu(actionText(entry->title()));
    buildMenu(*top, *entry->submenu());
  }
}

// The model is shared and can outlive this object, while the change handlers capture it, so they
// must be cleared here.
QtMenuBar::~QtMenuBar() {
  for (const auto& [item, action] : actions_) const_cast<MenuItem*>(item)->setChangeHandler(nullptr);
}

void QtMenuBar::buildMenu(QMenu& menu, const Menu& model) {
  menus_.push_back(&menu);
  menu.setToolTipsVisible(true);
  open_[&menu] = false;
  for (const std::shared_ptr<MenuItem>& item : model.items()) {
    if (item->isSeparator()) {
      menu.addSeparator();
      continue;
    }
    if (item->submenu()) {
      QMenu* sub = menu.addMenu(actionText(item->title()));
      buildMenu(*sub, *item->submenu());
      continue;
    }
    QAction* action = menu.addAction(actionText(item->title()));
    action->setCheckable(hasCheckMark(item->action()));
    if (!isTimelineOnlyShortcut(*item)) {
      action->setShortcut(keySequence(*item));
      // Also while the settings window has the keyboard.
      action->setShortcutContext(Qt::ApplicationShortcut);
    }
    actions_[item.get()] = action;
    // Holding the items here keeps the raw pointers used as map keys and in the lambdas valid.
    // Only direct items are listed; a submenu refreshes its own when it shows.
    itemsOfMenu_[&menu].push_back(item);
    menuOfItem_[item.get()] = &menu;
    MenuItem* raw = item.get();
    connect(action, &QAction::triggered, this, [this, raw] { fire(*raw); });
    // Reads the open flag when the change arrives, not when the handler is made, so one handler
    // serves both the open and the closed menu.
    item->setChangeHandler([this, action, &menu](const MenuItem& changed) {
      sync(const_cast<MenuItem&>(changed), *action, open_[&menu]);
    });
    sync(*item, *action, false);
  }
  connect(&menu, &QMenu::aboutToShow, this, [this, &menu] { aboutToShow(menu); });
  connect(&menu, &QMenu::aboutToHide, this, [this, &menu] { aboutToHide(menu); });
}

// A disabled item with a shortcut gives an enabled action while its menu is closed and a disabled
// one while it is open; without a shortcut the action just follows the item. Setting the check
// mark doesn't emit triggered, so a sync can't fire the item.
void QtMenuBar::sync(MenuItem& item, QAction& action, bool menuOpen) {
  action.setText(actionText(item.title()));
  action.setToolTip(plainTextToolTip(item.toolTip()));
  if (action.isCheckable()) action.setChecked(item.isChecked());
  const bool keepsShortcut = !action.shortcut().isEmpty() && !menuOpen;
  action.setEnabled(item.isEnabled() || keepsShortcut);
}

void QtMenuBar::aboutToShow(QMenu& menu) {
  // Set before validation, so a change handler that runs during it already syncs for an open menu.
  open_[&menu] = true;
  for (const std::shared_ptr<MenuItem>& item : itemsOfMenu_[&menu]) {
    if (item->target() == MenuTarget::delegate && handlers_.validate) handlers_.validate(*item);
    sync(*item, *actions_[item.get()], true);
  }
}

void QtMenuBar::aboutToHide(QMenu& menu) {
  open_[&menu] = false;
  // Syncing as closed enables the disabled items that have shortcuts again, so their keys reach
  // fire.
  for (const std::shared_ptr<MenuItem>& item : itemsOfMenu_[&menu]) sync(*item, *actions_[item.get()], false);
}

// Only delegate items are validated here, and without a validator they do nothing. Application
// items go straight to perform, and first-responder items bypass both handlers.
void QtMenuBar::fire(MenuItem& item) {
  switch (item.target()) {
    case MenuTarget::firstResponder:
      sendToFocusWidget(item.action());
      return;
    case MenuTarget::application:
      if (handlers_.perform) handlers_.perform(item.action(), &item);
      return;
    case MenuTarget::delegate:
      if (!handlers_.validate || !handlers_.validate(item)) return;
      if (handlers_.perform) handlers_.perform(item.action(), &item);
      return;
  }
}

void QtMenuBar::setTimelineWidget(QWidget* timeline) {
  delete spaceShortcut_;
  spaceShortcut_ = nullptr;
  if (timeline == nullptr) return;
  for (const auto& [item, action] : actions_) {
    if (!isTimelineOnlyShortcut(*item)) continue;
    spaceShortcut_ = new QShortcut(keySequence(*item), timeline);
    // Active only while the timeline widget itself has the focus, not one of its children.
    spaceShortcut_->setContext(Qt::WidgetShortcut);
    MenuItem* raw = const_cast<MenuItem*>(item);
    connect(spaceShortcut_, &QShortcut::activated, this, [this, raw] { fire(*raw); });
    return;
  }
}

QAction* QtMenuBar::actionFor(MenuAction action) const {
  const std::shared_ptr<MenuItem> item = menu_->itemWithAction(action);
  if (!item) return nullptr;
  const auto found = actions_.find(item.get());
  return found == actions_.end() ? nullptr : found->second;
}

// Compares with the text the QMenu holds, which is the result of actionText. Menus are searched in
// the order they were built, a parent before its submenus, and the first match wins.
QMenu* QtMenuBar::menuTitled(const QString& title) const {
  for (QMenu* menu : menus_) {
    if (menu->title() == title) return menu;
  }
  return nullptr;
}

}  // namespace quorvel
