/*
 * Starts from the desktop's fixed font and adds the typewriter hint, keeping its style strategy.
 */
#include "ui/qt/MonospacedFont.h"

#include <QFontDatabase>

namespace quorvel {

QFont monospacedSystemFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setStyleHint(QFont::TypeWriter, font.styleStrategy());
  font.setFixedPitch(true);
  return font;
}

}  // namespace quorvel
