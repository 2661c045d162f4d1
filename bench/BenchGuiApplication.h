// The Qt GUI application the benchmarks that lay out rich text need (QTextDocument asks for fonts),
// made once on the offscreen platform unless another is named, and never destroyed.
#pragma once

#include <QGuiApplication>

namespace quorvel::bench {

inline void ensureGuiApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

}  // namespace quorvel::bench
