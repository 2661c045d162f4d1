#include "app/qt/QtApplicationShell.h"

#include "app/qt/QtSignalNotifier.h"
#include "database/ItemNotifications.h"
#include "platform/FatalError.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWindow>

#include <csignal>

namespace quorvel {

namespace {

using platform::InputEventType;

// One shell per process: it owns the application's quit path and its quit signals.
bool shellExists = false;

bool isModifierKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    default:
      return false;
  }
}

InputEventType mouseDown(Qt::MouseButton button) {
  if (button == Qt::LeftButton) return InputEventType::leftMouseDown;
  if (button == Qt::RightButton) return InputEventType::rightMouseDown;
  return InputEventType::otherMouseDown;
}

InputEventType mouseUp(Qt::MouseButton button) {
  if (button == Qt::LeftButton) return InputEventType::leftMouseUp;
  if (button == Qt::RightButton) return InputEventType::rightMouseUp;
  return InputEventType::otherMouseUp;
}

InputEventType mouseMove(Qt::MouseButtons buttons) {
  if (buttons & Qt::LeftButton) return InputEventType::leftMouseDragged;
  if (buttons & Qt::RightButton) return InputEventType::rightMouseDragged;
  if (buttons != Qt::NoButton) return InputEventType::otherMouseDragged;
  return InputEventType::mouseMoved;
}

InputEventType nativeGesture(Qt::NativeGestureType type) {
  switch (type) {
    case Qt::ZoomNativeGesture:
      return InputEventType::magnify;
    case Qt::SmartZoomNativeGesture:
      return InputEventType::smartMagnify;
    case Qt::RotateNativeGesture:
      return InputEventType::rotate;
    case Qt::SwipeNativeGesture:
      return InputEventType::swipe;
    default:
      return InputEventType::gesture;
  }
}

}  // namespace

QtApplicationShell::QtApplicationShell(QApplication& application, platform::UserActivity& activity,
                                       platform::NotificationCenter& notifications)
    : activity_(activity) {
  if (shellExists) platform::fatalError("A second QtApplicationShell in one process");
  shellExists = true;

  // Closing the main window hides it; the program goes on until it is asked to quit.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  application.installEventFilter(this);
  connect(&application, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { applicationStateChanged(state); });
  // The window system's focus is what makes a window the one the user works in, whichever it is.
  connect(&application, &QGuiApplication::focusWindowChanged, this, [&notifications](QWindow* window) {
    if (window != nullptr) notifications.post(quorvelWindowDidBecomeMain);
  });

  // SIGINT and SIGTERM take the same quit path as the program's own quit requests.
  signalNotifier_ = new QtSignalNotifier(
      {SIGINT, SIGTERM}, [this] { requestQuit(); }, this);
}

QtApplicationShell::~QtApplicationShell() { shellExists = false; }

void QtApplicationShell::requestQuit(int exitStatus) {
  if (terminating_) return;
  if (answers_.shouldTerminate && !answers_.shouldTerminate()) return;
  terminating_ = true;
  if (answers_.willTerminate) answers_.willTerminate();
  // exit(), not quit(): quit() first asks every window to close and gives up when one refuses,
  // but the delegate has already been told that the application terminates.
  QCoreApplication::exit(exitStatus);
}

void QtApplicationShell::mainWindowShown() {
  // Some platforms never report an application state (the offscreen one, some window managers);
  // the window just shown in front is then the user's active application.
  if (!stateReported_) applicationStateChanged(Qt::ApplicationActive);
}

void QtApplicationShell::applicationStateChanged(Qt::ApplicationState state) {
  stateReported_ = true;
  const bool active = state == Qt::ApplicationActive;
  activity_.setActive(active);
  if (active && answers_.didBecomeActive) answers_.didBecomeActive();
}

std::optional<InputEventType> QtApplicationShell::inputEventType(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      return mouseDown(static_cast<const QMouseEvent&>(event).button());
    case QEvent::MouseButtonRelease:
      return mouseUp(static_cast<const QMouseEvent&>(event).button());
    case QEvent::MouseMove:
      return mouseMove(static_cast<const QMouseEvent&>(event).buttons());
    case QEvent::KeyPress:
      if (isModifierKey(static_cast<const QKeyEvent&>(event).key())) return InputEventType::flagsChanged;
      return InputEventType::keyDown;
    case QEvent::KeyRelease:
      if (isModifierKey(static_cast<const QKeyEvent&>(event).key())) return InputEventType::flagsChanged;
      return InputEventType::keyUp;
    case QEvent::Wheel:
      return InputEventType::scrollWheel;
    case QEvent::Enter:
      return InputEventType::mouseEntered;
    case QEvent::Leave:
      return InputEventType::mouseExited;
    case QEvent::NativeGesture:
      return nativeGesture(static_cast<const QNativeGestureEvent&>(event).gestureType());
    default:
      return std::nullopt;
  }
}

bool QtApplicationShell::eventFilter(QObject* watched, QEvent* event) {
  // Input from the window system reaches the window first and is then passed on to widgets, each
  // pass through this filter again: counting it at the window counts it once.
  if (watched != nullptr && watched->isWindowType()) {
    if (const auto type = inputEventType(*event)) activity_.deliverInputEvent(*type);
  }
  return false;
}

}  // namespace quorvel
