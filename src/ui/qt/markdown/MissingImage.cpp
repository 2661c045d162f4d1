#include "ui/qt/markdown/MissingImage.h"

#include <QString>

namespace quorvel {

const QImage& missingImagePicture() {
  static const QImage picture = [] {
    // Compiled into Qt itself: reading it touches no file.
    QImage sign(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-16.png"));
    if (!sign.isNull()) return sign;
    QImage blank(16, 16, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    return blank;
  }();
  return picture;
}

}  // namespace quorvel
