// For benchmarks whose main queue sits on a manual executor: runs a piece on that main queue, so
// the code measured finds itself on the main queue, and returns once it has run.
#pragma once

#include <functional>

#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"

namespace quorvel::bench {

inline void runOnManualMainQueue(platform::MainQueue& main, platform::ManualExecutor& executor,
                                 const std::function<void()>& fn) {
  bool done = false;
  main.post([&] {
    fn();
    done = true;
  });
  executor.runUntil([&] { return done; });
}

}  // namespace quorvel::bench
