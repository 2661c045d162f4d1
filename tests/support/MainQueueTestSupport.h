// Runs one piece of a test on a main queue that sits on the test's manual executor, so the code
// under test finds itself on the main queue, and returns once it has run.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"

namespace quorvel::testing_support {

inline void runOnMainQueue(platform::MainQueue& main, platform::ManualExecutor& executor,
                           const std::function<void()>& fn) {
  bool done = false;
  main.post([&] {
    fn();
    done = true;
  });
  ASSERT_TRUE(executor.runUntil([&] { return done; }));
}

}  // namespace quorvel::testing_support
