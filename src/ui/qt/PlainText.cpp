/*
 * Escapes the markup first and only then turns line feeds into "<br>", since escaping afterwards
 * would show those tags as text.
 */
#include "ui/qt/PlainText.h"

namespace quorvel {

QString plainTextToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

QString plainTextToolTip(std::string_view text) {
  return plainTextToolTip(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace quorvel
