/*
 * Doubles ampersands on a copy of the title: "Tags & Summary" becomes "Tags && Summary"; UTF-8
 * titles are converted first.
 */
#include "ui/qt/MenuTitle.h"

namespace quorvel {

QString menuTitleFromData(const QString& title) {
  QString escaped = title;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return escaped;
}

QString menuTitleFromData(std::string_view title) {
  return menuTitleFromData(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
}

}  // namespace quorvel
