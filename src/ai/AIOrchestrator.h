// The background AI work that runs beside the item pipeline. Summaries of days and dayparts are
// made on demand and items go through the pipeline, so there is nothing left to precompute here:
// every entry point only notes that it skipped.
#pragma once

#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesCoordinating;

namespace platform {
class MainQueue;
}

class AIOrchestrator {
 public:
  struct Options {
    // MainQueue::shared() when null, asked for on first use.
    platform::MainQueue* mainQueue = nullptr;
  };

  AIOrchestrator();
  explicit AIOrchestrator(Options options);

  static AIOrchestrator& shared();

  // Remembers the source coordinator without keeping it alive.
  void attach(std::weak_ptr<SourcesCoordinating> coordinator);
  // The attached coordinator while it lives.
  std::shared_ptr<SourcesCoordinating> attachedCoordinator() const;

  // Writes one line to the llm log and returns.
  asio::awaitable<void> ensureBackgroundProgress(bool forceFully = false);

  // Each starts a task on the main queue that writes the same line and does nothing else.
  void onIndexingEnded();
  void onTitleQueueIdle();

 private:
  void logSkipFromMainQueueTask();

  platform::MainQueue* mainQueue_ = nullptr;
  mutable std::mutex mutex_;
  std::weak_ptr<SourcesCoordinating> coordinator_;  // under mutex_
};

}  // namespace quorvel
