// Runs one piece of a test on a main queue that sits on the test's manual executor, so the code
// under test finds itself on the main queue, and returns once it has run. ManualMainQueueWorld is
// the usual set: the executor, the main queue and a manual clock on it, with the virtual time
// passed since the test began.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {

inline void runOnMainQueue(platform::MainQueue& main, platform::ManualExecutor& executor,
                           const std::function<void()>& fn) {
  ASSERT_TRUE(runJobOnMainQueue(executor, main, fn));
}

struct ManualMainQueueWorld {
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  const std::chrono::steady_clock::time_point start = clock.steadyNow();

  void onMain(const std::function<void()>& fn) { runOnMainQueue(main, manual, fn); }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
  }
};

}  // namespace quorvel::testing_support
