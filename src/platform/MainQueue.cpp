#include "platform/MainQueue.h"

#include "platform/ManualExecutor.h"

namespace quorvel::platform {

namespace {
constexpr const char* kMainQueueLabel = "main";
}

MainQueue::MainQueue()
    : context_(std::make_unique<asio::io_context>(1)),
      work_(context_->get_executor()),
      queue_(std::make_unique<SerialQueue>(kMainQueueLabel, context_->get_executor())) {}

MainQueue::MainQueue(ManualExecutor& executor)
    : manual_(&executor), queue_(std::make_unique<SerialQueue>(kMainQueueLabel, executor)) {}

MainQueue::~MainQueue() {
  // The queue's strand sits on the context: it goes first.
  queue_.reset();
  work_.reset();
}

MainQueue& MainQueue::shared() {
  static MainQueue* const instance = new MainQueue();
  return *instance;
}

int MainQueue::run() {
  if (manual_ != nullptr) {
    manual_->runUntil([this] { return stopRequested_.load(); });
  } else {
    context_->run();
    // After, not before: a stop() that came before run() must still end it.
    context_->restart();
  }
  stopRequested_ = false;
  return 0;
}

void MainQueue::stop() {
  stopRequested_ = true;
  if (context_) context_->stop();
}

}  // namespace quorvel::platform
