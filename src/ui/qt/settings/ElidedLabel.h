// A one-line label that shortens its text (in the middle, or at its end) when it is given less
// than its width, so a long namespace or name gives way to the controls beside it; text() stays
// whole and serves as the tooltip: the text it was made with, or, made without one, whatever text
// it shows shortened. It yields width first of all (ignored size policy) unless the owner sets
// another policy, and draws its text as its alignment says. It shows data: its text, and the
// tooltips it makes of it, are plain text; a tooltip its owner sets goes through plainTextToolTip.
#pragma once

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

#include "ui/qt/PlainText.h"

namespace quorvel {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, Qt::TextElideMode mode = Qt::ElideMiddle,
                       QWidget* parent = nullptr)
      : QLabel(text, parent), mode_(mode) {
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setToolTip(plainTextToolTip(text));
  }
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
  // The text as drawn at the label's width now: whole when it fits, else shortened with "…".
  QString shownText() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }
  // The tooltip a pointer resting on the label gets, as the tooltip is given it: its own, else the
  // whole text while it is shortened, else none.
  QString shownToolTip() const {
    if (!toolTip().isEmpty()) return toolTip();
    return shownText() != text() ? plainTextToolTip(text()) : QString();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shownText());
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
      const QString tip = shownToolTip();
      if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
      }
      return true;
    }
    return QLabel::event(event);
  }

 private:
  Qt::TextElideMode mode_;
};

}  // namespace quorvel
