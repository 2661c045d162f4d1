// The one MIME payload of a drag of timeline rows: the document's Markdown as "text/plain", its file
// as "text/uri-list", and the item ids of the rows besides the topmost under the timeline's private
// type, in decimal, one per line. Each part only when the drag has it.
#pragma once

#include <QMimeData>

#include <memory>

#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

std::unique_ptr<QMimeData> timelineDragMimeData(const FlatTimelineTableCoordinator::DragPayload& payload);

}  // namespace quorvel
