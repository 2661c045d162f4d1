// The menu bar in Qt, built once from the menu model: one QMenu per menu, one QAction per item.
// Each menu asks the validator about its items when it is about to show; every action asks again
// when it fires (click or shortcut) and does nothing when the answer is no. Model changes (a clip
// check answering while the menu is open) reach the actions at once. Command maps to Ctrl, Option
// to Alt, an upper-case key adds Shift. Actions with shortcuts stay enabled while their menu is
// closed, since Qt fires shortcuts only on enabled actions: the check at firing decides. The
// space-bar item's shortcut belongs to the timeline widget alone, so text fields keep their space.
// Main thread only.
#pragma once

#include "app/window/MainMenuModel.h"

#include <QKeySequence>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;
class QShortcut;
class QWidget;

namespace quorvel {

class QtMenuBar final : public QObject {
  Q_OBJECT
 public:
  struct Handlers {
    // Whether the item is enabled now (the delegate's validation).
    std::function<bool(MenuItem&)> validate;
    // Sends a delegate or application action.
    std::function<void(MenuAction, MenuItem*)> perform;
  };

  // Fills the bar from the menu; the bar must outlive this object.
  QtMenuBar(QMenuBar& bar, std::shared_ptr<Menu> menu, Handlers handlers);
  ~QtMenuBar() override;

  // The widget whose focus the space-bar item needs; its shortcut lives on it. Null removes it.
  void setTimelineWidget(QWidget* timeline);

  QMenuBar& bar() const { return bar_; }
  // The action of the first item sending the action; null when none.
  QAction* actionFor(MenuAction action) const;
  QMenu* menuTitled(const QString& title) const;

  // What Qt shows for a model item's key equivalent.
  static QKeySequence keySequence(const MenuItem& item);
  // The text of a model title as a QAction shows it (ampersands kept).
  static QString actionText(const std::string& title);

  // Validates the item, then sends its action when it is enabled. Public for the shortcut path.
  void fire(MenuItem& item);

 private:
  void buildMenu(QMenu& menu, const Menu& model);
  void sync(MenuItem& item, QAction& action, bool menuOpen);
  void aboutToShow(QMenu& menu);
  void aboutToHide(QMenu& menu);

  QMenuBar& bar_;
  std::shared_ptr<Menu> menu_;
  Handlers handlers_;
  std::map<const MenuItem*, QAction*> actions_;
  std::map<QMenu*, std::vector<std::shared_ptr<MenuItem>>> itemsOfMenu_;
  std::map<QMenu*, bool> open_;
  std::map<const MenuItem*, QMenu*> menuOfItem_;
  std::vector<QMenu*> menus_;
  QShortcut* spaceShortcut_ = nullptr;
};

}  // namespace quorvel
