// What the timeline benchmarks build their coordinator on: a main queue and a clock on one manual
// executor, a temporary folder and the coordinator's quiet collaborators in it, and a way to run a
// piece on that main queue, so the code measured finds itself on the main queue.
#pragma once

#include <functional>

#include "TemporaryFolder.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/TimelineCoordinatorParts.h"

namespace quorvel::bench {

struct BenchTimelineParts {
  // Returns once fn has run on the main queue.
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    manual.runUntil([&] { return done; });
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  TemporaryFolder folder;
  testing_support::TimelineCoordinatorParts parts{manual, main, clock, folder.path(), /*recording=*/false};
};

}  // namespace quorvel::bench
