// What the watcher tests share: watcher options over a test's queues, a delegate that writes down
// what a watcher delivers and whether it came on the main queue, and an on-demand scan run to its
// end on the test's executor.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "sources/watchers/SourceWatcher.h"
#include "sources/watchers/SourceWatcherOptions.h"
#include "support/DriveManualExecutor.h"

namespace quorvel::testing_support {

// Watchers on a test's queues: their own queue on the manual executor, their timers on the test's
// clock, their deliveries on its main queue and notification centre; a pipeline kick does nothing.
inline SourceWatcherOptions manualWatcherOptions(platform::NotificationCenter& center,
                                                 platform::MainQueue& mainQueue, platform::Clock& clock,
                                                 platform::ManualExecutor& executor) {
  SourceWatcherOptions options;
  options.notificationCenter = &center;
  options.mainQueue = &mainQueue;
  options.clock = &clock;
  options.manualExecutor = &executor;
  options.kickPipeline = [] {};
  return options;
}

class RecordingWatcherDelegate : public SourceWatcherDelegate {
 public:
  // Without a main queue, no call counts as off it.
  explicit RecordingWatcherDelegate(platform::MainQueue* mainQueue = nullptr) : mainQueue_(mainQueue) {}

  void sourceWatcherDidDetectChanges(const std::shared_ptr<SourceWatcher>&,
                                     std::vector<SourceChange> changes) override {
    noteQueue();
    batches.push_back(std::move(changes));
  }
  void sourceWatcherDidEncounterError(const std::shared_ptr<SourceWatcher>&, std::exception_ptr error) override {
    noteQueue();
    errors.push_back(error);
  }

  std::vector<SourceChange> allChanges() const {
    std::vector<SourceChange> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  bool allBatchesEmpty() const {
    for (const auto& batch : batches) {
      if (!batch.empty()) return false;
    }
    return true;
  }

  std::vector<std::vector<SourceChange>> batches;
  std::vector<std::exception_ptr> errors;
  int offMainCalls = 0;

 private:
  void noteQueue() {
    if (mainQueue_ != nullptr && !mainQueue_->isCurrent()) ++offMainCalls;
  }

  platform::MainQueue* mainQueue_;
};

// How often the text stands in the captured output.
inline std::size_t countOccurrences(const std::string& out, const std::string& text) {
  std::size_t count = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
  return count;
}

// The watcher's checkForChanges(), started on the main queue and run until it ends.
// A scan can resume from a post another thread makes (the file event stream's thread shares the
// executor), so the executor alone may run dry before the scan ends: wait for it, bounded. The
// state is shared so a scan still running after a failed wait writes into live memory.
inline std::vector<SourceChange> scanNow(platform::ManualExecutor& executor, platform::MainQueue& mainQueue,
                                         SourceWatcher& watcher) {
  struct Scan {
    std::vector<SourceChange> result;
    bool done = false;
  };
  auto scan = std::make_shared<Scan>();
  platform::coSpawn(mainQueue.executor(), [scan, &watcher]() -> asio::awaitable<void> {
    scan->result = co_await watcher.checkForChanges();
    scan->done = true;
  });
  if (!driveUntil(executor, [&] { return scan->done; })) ADD_FAILURE() << "the scan did not end";
  return std::move(scan->result);
}

}  // namespace quorvel::testing_support
