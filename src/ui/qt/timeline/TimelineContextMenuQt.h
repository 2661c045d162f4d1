// The timeline's context menu on Qt: a QMenu made from the coordinator's menu, tool tips shown,
// opened with popup() (no nested event loop). A chosen entry goes back to the coordinator with the
// entry as it stands then; entries the details read changes later follow in the open menu, and a
// change arriving after the menu closed is dropped. Main thread only.
#pragma once

#include <memory>

class QMenu;
class QWidget;

namespace quorvel {

class FlatTimelineTableCoordinator;
struct TimelineMenu;

// The QMenu deletes itself once it closes.
QMenu* makeTimelineContextMenu(std::shared_ptr<TimelineMenu> menu,
                               std::weak_ptr<FlatTimelineTableCoordinator> coordinator, QWidget* parent);

}  // namespace quorvel
