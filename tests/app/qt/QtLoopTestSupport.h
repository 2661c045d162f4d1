// The one QApplication of the Qt test program and a way to run its loop without nesting it.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quorvel::testing_support {

// Made on first use, under the offscreen platform unless the environment names another; a
// process holds only one, and the widget tests need a QApplication.
inline QCoreApplication& qtApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "app_qt_tests";
  static char* argv[] = {name, nullptr};
  return *new QApplication(argc, argv);
}

// Runs the application's loop at the top level until done() holds or the limit passes; true when
// done() holds. Checked every millisecond, so done() needs no one to wake the loop.
inline bool runLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (done()) return true;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) QCoreApplication::exit(0);
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  poll.start();
  deadline.start(limit);
  QCoreApplication::exec();
  return done();
}

}  // namespace quorvel::testing_support
