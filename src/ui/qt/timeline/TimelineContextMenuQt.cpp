#include "ui/qt/timeline/TimelineContextMenuQt.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <utility>

#include <vector>

#include "ui/qt/MenuTitle.h"
#include "ui/qt/PlainText.h"
#include "ui/timeline/TimelineContextMenu.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

void showEntry(QAction& action, const TimelineMenuEntry& entry, bool autoenables) {
  action.setText(menuTitleFromData(entry.title));
  action.setToolTip(plainTextToolTip(entry.toolTip));
  // Without automatic enabling every entry carries its own state; with it, an entry with an action
  // is enabled.
  action.setEnabled(autoenables ? entry.action.has_value() : entry.enabled);
}

}  // namespace

QMenu* makeTimelineContextMenu(std::shared_ptr<TimelineMenu> menu,
                               std::weak_ptr<FlatTimelineTableCoordinator> coordinator, QWidget* parent) {
  auto* qmenu = new QMenu(parent);
  QObject::connect(qmenu, &QMenu::aboutToHide, qmenu, &QObject::deleteLater);
  qmenu->setToolTipsVisible(true);
  std::vector<QPointer<QAction>> actions;
  for (std::size_t index = 0; index < menu->entries.size(); ++index) {
    const TimelineMenuEntry& entry = menu->entries[index];
    if (entry.isSeparator) {
      actions.emplace_back(qmenu->addSeparator());
      continue;
    }
    QAction* action = qmenu->addAction(QString());
    showEntry(*action, entry, menu->autoenablesItems);
    QObject::connect(action, &QAction::triggered, qmenu, [menu, coordinator, index] {
      if (const std::shared_ptr<FlatTimelineTableCoordinator> self = coordinator.lock())
        self->performMenuAction(menu->entries[index]);
    });
    actions.emplace_back(action);
  }
  menu->onEntryChanged = [weakMenu = std::weak_ptr<TimelineMenu>(menu), actions](std::size_t index) {
    const std::shared_ptr<TimelineMenu> shown = weakMenu.lock();
    if (!shown || index >= actions.size() || index >= shown->entries.size() || actions[index].isNull())
      return;
    showEntry(*actions[index], shown->entries[index], shown->autoenablesItems);
  };
  // The model lives as long as the QMenu (its actions hold it): once the menu closed and went, a
  // late details read finds the model gone.
  return qmenu;
}

}  // namespace quorvel
