// Sets the shared log level for one test and puts the previous level back when the test ends.
#pragma once

#include "core/diagnostics/LogManager.h"

namespace quorvel::testing_support {

class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(LogLevel level) : saved_(LogManager::shared().currentLevel()) {
    LogManager::shared().setLogLevel(level);
  }
  ~ScopedLogLevel() { LogManager::shared().setLogLevel(saved_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  LogLevel saved_;
};

}  // namespace quorvel::testing_support
