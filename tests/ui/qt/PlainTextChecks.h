// What widget tests share to hold that text from data is shown as written: HostileMarkup is a title
// holding an image that names a file of its own and bold markup, and sees every open of that file;
// drawAll lays a widget and its labels out and paints them as a window does, which is when rich
// text loads its images; shownToolTip rests the pointer on a widget and gives the tip's text as the
// tip draws it.
#pragma once

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QString>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/qt/QtLoopTestSupport.h"
#include "support/FileOpenWatch.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

class HostileMarkup {
 public:
  HostileMarkup() {
    qtApplication();
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(QString::fromStdString(imagePath()), "PNG");
    // Watched once the image is written: only a reader's open counts.
    watch_ = std::make_unique<FileOpenWatch>(folder_.path());
  }

  bool watching() const { return watch_->watching(); }
  std::string imagePath() const { return (folder_ / kImageName).string(); }
  // A title as a note's front matter or a feed entry may give it.
  std::string text() const { return "<img src=\"" + imagePath() + "\"><b>Bold</b> & more"; }
  QString qtext() const { return QString::fromStdString(text()); }

  // Whether anything opened the image since the markup was made.
  bool imageOpened() { return watch_->opened(kImageName); }

 private:
  static constexpr const char* kImageName = "probe.png";

  TempDir folder_;
  std::unique_ptr<FileOpenWatch> watch_;
};

// The text as a label draws it: its own text when it is plain (set so, or not looking like markup),
// else what the markup comes to.
inline QString drawnText(const QString& text, Qt::TextFormat format) {
  const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  if (!rich) return text;
  QString plain = QTextDocumentFragment::fromHtml(text).toPlainText();
  plain.replace(QChar::LineSeparator, QLatin1Char('\n'));
  plain.replace(QChar::Nbsp, QLatin1Char(' '));
  return plain;
}

inline QString drawnText(const QLabel& label) { return drawnText(label.text(), label.textFormat()); }

// Measures every label under the widget (a hidden one too) and paints what is shown.
inline void drawAll(QWidget& widget) {
  if (auto* label = qobject_cast<QLabel*>(&widget)) (void)label->sizeHint();
  for (QLabel* label : widget.findChildren<QLabel*>()) (void)label->sizeHint();
  QCoreApplication::processEvents();
  (void)widget.grab();
}

// The tip a pointer resting at the point (the widget's centre by default) gets, as drawn; empty
// when none shows. The tip is laid out and painted before it goes.
inline QString shownToolTip(QWidget& widget, std::optional<QPoint> at = std::nullopt) {
  const QPoint point = at.value_or(widget.rect().center());
  QHelpEvent help(QEvent::ToolTip, point, widget.mapToGlobal(point));
  QApplication::sendEvent(&widget, &help);
  if (!QToolTip::isVisible()) return {};
  const QString tip = QToolTip::text();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->inherits("QTipLabel") && window->isVisible()) drawAll(*window);
  }
  QToolTip::hideText();
  return drawnText(tip, Qt::AutoText);
}

// The tip of a shown menu's entry.
inline QString shownToolTip(QMenu& menu, QAction& action) {
  return shownToolTip(menu, menu.actionGeometry(&action).center());
}

}  // namespace quorvel::testing_support
