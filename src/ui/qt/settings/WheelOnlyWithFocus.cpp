/*
 * An event filter, parented to the control it guards, sends wheel events that arrive while the
 * control lacks the focus to the viewport of the nearest enclosing scroll area. A dynamic property
 * marks a control as guarded, so going over the same tree again adds no second filter. The tree
 * walk picks controls by type and passes them to the function for a single control, which also
 * stops the wheel from focusing it.
 */
#include "ui/qt/settings/WheelOnlyWithFocus.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>

namespace quorvel {

namespace {

constexpr const char* kGuardedProperty = "quorvelWheelOnlyWithFocus";

// Hands an unfocused control's wheel to the scroll area around it, the pane's column.
class WheelOnlyWithFocusFilter final : public QObject {
 public:
  explicit WheelOnlyWithFocusFilter(QWidget* control) : QObject(control), control_(control) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // False lets the event go on to the control, which with the focus changes its value as usual.
    if (watched != control_ || event->type() != QEvent::Wheel || control_->hasFocus()) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    QAbstractScrollArea* area = enclosingScrollArea();
    if (area == nullptr) {
      // Unhandled here, so the window's own delivery offers it to the parents.
      wheel->ignore();
      return true;
    }
    QWidget* viewport = area->viewport();
    const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
    // A new event is needed because the old one carries its position in the control's coordinates.
    QWheelEvent scroll(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                       wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                       wheel->source(), wheel->pointingDevice());
    QCoreApplication::sendEvent(viewport, &scroll);
    wheel->accept();
    return true;
  }

 private:
  QAbstractScrollArea* enclosingScrollArea() const {
    for (QWidget* parent = control_->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
      if (auto* area = qobject_cast<QAbstractScrollArea*>(parent)) return area;
      // The window itself has been tested by now; the search does not go on into a parent window.
      if (parent->isWindow()) break;
    }
    return nullptr;
  }

  QWidget* control_;
};

bool takesValueFromWheel(const QWidget* widget) {
  // QScrollBar derives from QAbstractSlider, so it has to be ruled out before the slider test
  // below.
  if (qobject_cast<const QScrollBar*>(widget) != nullptr) return false;
  return qobject_cast<const QComboBox*>(widget) != nullptr ||
         qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
         qobject_cast<const QAbstractSlider*>(widget) != nullptr;
}

}  // namespace

void takeWheelOnlyWithFocus(QWidget* control) {
  if (control == nullptr || control->property(kGuardedProperty).toBool()) return;
  control->setProperty(kGuardedProperty, true);
  // The wheel must not focus it either, or the first notch would pass the guard.
  if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(new WheelOnlyWithFocusFilter(control));
}

void takeWheelOnlyWithFocusBelow(QWidget* root) {
  if (root == nullptr) return;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (takesValueFromWheel(widget)) takeWheelOnlyWithFocus(widget);
  }
}

}  // namespace quorvel
