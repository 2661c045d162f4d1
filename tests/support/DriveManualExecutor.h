// Runs a test's manual executor while real I/O on other threads (an HTTP transfer, a local server)
// posts the work that resumes its coroutines: ready handlers run, then the test thread waits a
// moment for the next post, until the condition holds or the bound is reached.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/ManualExecutor.h"

namespace quorvel::testing_support {

// True once done() holds; false when the limit passed first (the test then fails instead of
// hanging).
inline bool driveUntil(platform::ManualExecutor& executor, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    executor.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quorvel::testing_support
