/*
 * Turns a drag payload into one QMimeData by testing each optional part on its own, so a payload
 * with none of them still yields an object, just an empty one.
 */
#include "ui/qt/timeline/TimelineDragMimeData.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <string>

namespace quorvel {

std::unique_ptr<QMimeData> timelineDragMimeData(const FlatTimelineTableCoordinator::DragPayload& payload) {
  auto data = std::make_unique<QMimeData>();
  if (payload.document) data->setText(QString::fromStdString(payload.document->markdown));
  if (payload.temporaryFile)
    data->setUrls(QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(payload.temporaryFile->string()))});
  if (!payload.tokenItemIds.empty()) {
    std::string ids;
    for (const std::int64_t id : payload.tokenItemIds) {
      // The break goes in before each id but the first: 7 and 12 become "7", a newline, "12".
      if (!ids.empty()) ids += '\n';
      ids += std::to_string(id);
    }
    data->setData(
        QString::fromUtf8(FlatTimelineTableCoordinator::kDragTokenMimeType.data(),
                          static_cast<qsizetype>(FlatTimelineTableCoordinator::kDragTokenMimeType.size())),
        QByteArray::fromStdString(ids));
  }
  return data;
}

}  // namespace quorvel
