// What widget tests share to see a pane as a desktop without an icon theme shows it: EmptyIconTheme
// clears the icon theme (and its search paths) while it lives, so only the program's own icons
// remain; undrawnIconButtons names every push and tool button under a widget that would be drawn
// empty, showing neither a title nor an icon with visible pixels, and every action of a line edit
// without one.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"

namespace quorvel::testing_support {

class EmptyIconTheme {
 public:
  EmptyIconTheme()
      : application_(qtApplication()),
        name_(QIcon::themeName()),
        paths_(QIcon::themeSearchPaths()),
        fallbackName_(QIcon::fallbackThemeName()),
        fallbackPaths_(QIcon::fallbackSearchPaths()) {
    QIcon::setThemeSearchPaths({});
    QIcon::setFallbackSearchPaths({});
    QIcon::setThemeName(QStringLiteral("quorvel-test-no-theme"));
    QIcon::setFallbackThemeName(QStringLiteral("quorvel-test-no-theme"));
  }
  ~EmptyIconTheme() {
    QIcon::setThemeSearchPaths(paths_);
    QIcon::setFallbackSearchPaths(fallbackPaths_);
    QIcon::setThemeName(name_);
    QIcon::setFallbackThemeName(fallbackName_);
  }
  EmptyIconTheme(const EmptyIconTheme&) = delete;
  EmptyIconTheme& operator=(const EmptyIconTheme&) = delete;

 private:
  // The theme is the application's: it exists first.
  QCoreApplication& application_;
  QString name_;
  QStringList paths_;
  QString fallbackName_;
  QStringList fallbackPaths_;
};

// Whether the icon draws anything at 16 × 16.
inline bool drawsPixels(const QIcon& icon) {
  if (icon.isNull()) return false;
  const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

inline std::string iconCheckName(const QObject& object) {
  const QString name = object.objectName();
  const QString label = !name.isEmpty() ? name : object.property("accessibleName").toString();
  std::string path;
  for (const QObject* parent = object.parent(); parent != nullptr; parent = parent->parent())
    path += " in " + parent->objectName().toStdString();
  return std::string(object.metaObject()->className()) + " " + label.toStdString() + path;
}

// The buttons (and line-edit actions) under root that a desktop without an icon theme would draw
// empty: no title and no icon with pixels. Buttons that draw themselves (neither push nor tool
// buttons) and the arrows of scroll buttons are the style's, not checked here.
inline std::vector<std::string> undrawnIconButtons(const QWidget& root) {
  std::vector<std::string> undrawn;
  for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    const auto* tool = qobject_cast<const QToolButton*>(button);
    if (tool == nullptr && qobject_cast<const QPushButton*>(button) == nullptr) continue;
    if (tool != nullptr && tool->arrowType() != Qt::NoArrow) continue;
    // A title shows whenever there is no icon, whatever the tool button's style.
    if (button->text().isEmpty() && !drawsPixels(button->icon())) undrawn.push_back(iconCheckName(*button));
  }
  for (const QLineEdit* edit : root.findChildren<QLineEdit*>()) {
    for (const QAction* action : edit->actions())
      if (!drawsPixels(action->icon()))
        undrawn.push_back(iconCheckName(*edit) + " action " + action->toolTip().toStdString());
  }
  return undrawn;
}

}  // namespace quorvel::testing_support
