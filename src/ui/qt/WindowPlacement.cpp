#include "ui/qt/WindowPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace quorvel {

namespace {

// The frame's margins as the platform knows them: once the window manager has framed the window,
// or, where the platform draws no frame of its own, once its native window exists.
QMargins knownFrameMargins(const QWidget& window) {
  const QWindow* handle = window.windowHandle();
  return handle != nullptr ? handle->frameMargins() : QMargins();
}

bool placesItself(const QWidget& window) {
  const Qt::WindowType type = window.windowType();
  return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop;
}

const QScreen* screenFor(const QWidget& window) {
  if (const QScreen* under = QGuiApplication::screenAt(window.geometry().center())) return under;
  if (const QScreen* own = window.screen()) return own;
  return QGuiApplication::primaryScreen();
}

}  // namespace

QRect WindowPlacement::fittedClientRect(const QRect& client, const QMargins& frame, const QSize& minimum,
                                        const QRect& area) {
  const int frameWidth = frame.left() + frame.right();
  const int frameHeight = frame.top() + frame.bottom();
  const QSize largest(std::max(minimum.width(), area.width() - frameWidth),
                      std::max(minimum.height(), area.height() - frameHeight));
  const QSize size = client.size().boundedTo(largest);
  const QRect outer(client.x() - frame.left(), client.y() - frame.top(), size.width() + frameWidth,
                    size.height() + frameHeight);
  // Moved in from the right and bottom first, so that a frame larger than the area keeps to its top
  // left corner.
  const int x = std::max(area.left(), std::min(outer.x(), area.x() + area.width() - outer.width()));
  const int y = std::max(area.top(), std::min(outer.y(), area.y() + area.height() - outer.height()));
  return QRect(x + frame.left(), y + frame.top(), size.width(), size.height());
}

QMargins WindowPlacement::frameMargins(const QWidget& window) {
  if (window.windowFlags().testFlag(Qt::FramelessWindowHint)) return QMargins();
  const QMargins own = knownFrameMargins(window);
  if (!own.isNull()) return own;
  for (const QWidget* other : QApplication::topLevelWidgets()) {
    if (other == &window || !other->isVisible() || placesItself(*other) ||
        other->windowFlags().testFlag(Qt::FramelessWindowHint))
      continue;
    const QMargins seen = knownFrameMargins(*other);
    if (!seen.isNull()) return seen;
  }
  return QMargins();
}

void WindowPlacement::fitIntoAvailableArea(QWidget& window, bool centred) {
  // A platform that draws the frame itself knows its margins once the native window exists.
  if (window.windowHandle() == nullptr) (void)window.winId();
  const QScreen* screen = screenFor(window);
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = frameMargins(window);
  QRect client = window.geometry();
  if (centred) {
    QRect outer = client.marginsAdded(frame);
    outer.moveCenter(area.center());
    client = outer.marginsRemoved(frame);
  }
  const QRect fitted = fittedClientRect(client, frame, window.minimumSize(), area);
  // Placed by its client rectangle, which the platform puts where it is asked whether or not it
  // knows the frame yet. Moved by the frame's corner, a window the window manager has not framed
  // yet (its first show) would have that corner taken for its client's, and its title bar would
  // stand above the area.
  if (fitted != window.geometry()) window.setGeometry(fitted);
}

QWidget* WindowPlacement::sheetOwner(const QWidget& window) {
  const Qt::WindowType type = window.windowType();
  if (type != Qt::Dialog && type != Qt::Sheet) return nullptr;
  QWidget* parent = window.parentWidget();
  QWidget* owner = parent != nullptr ? parent->window() : nullptr;
  return owner != nullptr && owner != &window && owner->isVisible() ? owner : nullptr;
}

void WindowPlacement::centreOver(QWidget& window, const QWidget& owner) {
  if (window.windowHandle() == nullptr) (void)window.winId();
  const QMargins frame = frameMargins(window);
  // The owner's frame as the platform has it now: frameGeometry() can lag behind the window
  // manager's framing.
  const QRect ownerFrame = owner.geometry().marginsAdded(frameMargins(owner));
  QRect outer = QRect(QPoint(), window.size()).marginsAdded(frame);
  outer.moveCenter(ownerFrame.center());
  window.setGeometry(outer.marginsRemoved(frame));
}

QWidget* WindowPlacement::openerOf(const QWidget& window) {
  QWidget* active = QApplication::activeWindow();
  while (active != nullptr && active != &window) {
    QWidget* owner = sheetOwner(*active);
    if (owner == nullptr) break;
    active = owner;
  }
  if (active == nullptr || active == &window || !active->isVisible() || placesItself(*active)) return nullptr;
  return active;
}

void WindowPlacement::openOverOpener(QWidget& window, const QWidget* fallback) {
  const QWidget* opener = openerOf(window);
  if (opener == nullptr && fallback != nullptr && fallback != &window && fallback->isVisible())
    opener = fallback;
  if (opener == nullptr) {
    fitIntoAvailableArea(window, /*centred=*/true);
    return;
  }
  centreOver(window, *opener);
  fitIntoAvailableArea(window);
}

WindowAreaKeeper::WindowAreaKeeper(QObject* application) : application_(application) {
  application_->installEventFilter(this);
}

WindowAreaKeeper::~WindowAreaKeeper() { application_->removeEventFilter(this); }

bool WindowAreaKeeper::eventFilter(QObject* watched, QEvent* event) {
  // Before the native window exists or is mapped again: what it is given now is where it appears.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->isWindow() && !placesItself(*widget)) {
      if (const QWidget* owner = WindowPlacement::sheetOwner(*widget))
        WindowPlacement::centreOver(*widget, *owner);
      WindowPlacement::fitIntoAvailableArea(*widget);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorvel
