// A launcher that starts nothing: it records what it was asked to start and answers the outcome the
// test sets, by default a program that ended with status 0. Launches may come from a worker thread
// (an open waits for xdg-open off the main queue); the test reads them once that work is done.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.h"

namespace quorvel::testing_support {

struct RecordingLauncher : platform::ProcessLauncher {
  platform::LaunchOutcome launch(const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    launched.push_back(arguments);
    return outcome;
  }

  std::mutex mutex;
  std::vector<std::vector<std::string>> launched;
  platform::LaunchOutcome outcome = platform::LaunchOutcome::exitedWith(0);
};

}  // namespace quorvel::testing_support
