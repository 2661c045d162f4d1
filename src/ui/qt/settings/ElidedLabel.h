// A one-line label that shortens its text (in the middle, or at its end) when it is given less
// than its width, so a long namespace or name gives way to the controls beside it; text() stays
// whole and serves as the tooltip. It yields width first of all (ignored size policy) unless the
// owner sets another policy.
#pragma once

#include <QLabel>
#include <QPainter>

namespace quorvel {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, Qt::TextElideMode mode = Qt::ElideMiddle,
                       QWidget* parent = nullptr)
      : QLabel(text, parent), mode_(mode) {
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setToolTip(text);
  }
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
  // The text as drawn at the label's width now: whole when it fits, else shortened with "…".
  QString shownText() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
  }

 private:
  Qt::TextElideMode mode_;
};

}  // namespace quorvel
