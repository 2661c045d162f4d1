// One notch of a mouse wheel over the middle of a widget, as the settings tests turn it over their
// controls: a negative delta scrolls down.
#pragma once

#include <QCoreApplication>
#include <QPointF>
#include <QWheelEvent>
#include <QWidget>

namespace quorvel::testing_support {

inline void wheelNotch(QWidget& target, int delta = -120) {
  const QPointF at(target.width() / 2.0, target.height() / 2.0);
  QWheelEvent event(at, target.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&target, &event);
}

}  // namespace quorvel::testing_support
