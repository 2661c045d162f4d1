/*
 * Puts one SerialQueue over one of three loops: an io_context owned here, a ManualExecutor, or a
 * loop the program runs. The constructor chosen decides which members are filled, and run(),
 * stop() and isCurrent() branch on those. The process-wide pointer is filled once, by shared() or
 * setShared().
 */
#include "platform/MainQueue.h"

#include <mutex>

#include "platform/FatalError.h"
#include "platform/ManualExecutor.h"

namespace quorvel::platform {

namespace {

constexpr const char* kMainQueueLabel = "main";

// Read on every shared() call, so a plain atomic load; the mutex only orders making and setting.
std::atomic<MainQueue*> sharedQueue{nullptr};
std::mutex sharedQueueMutex;

}  // namespace

MainQueue::MainQueue()
    : context_(std::make_unique<asio::io_context>(1)),
      work_(context_->get_executor()),
      queue_(std::make_unique<SerialQueue>(kMainQueueLabel, context_->get_executor())) {}

MainQueue::MainQueue(ManualExecutor& executor)
    : manual_(&executor), queue_(std::make_unique<SerialQueue>(kMainQueueLabel, executor)) {}

MainQueue::MainQueue(asio::any_io_executor executor, std::function<void()> stopLoop)
    : stopLoop_(std::move(stopLoop)),
      loopThread_(std::this_thread::get_id()),
      queue_(std::make_unique<SerialQueue>(kMainQueueLabel, std::move(executor))) {}

MainQueue::~MainQueue() {
  // The queue's strand sits on the context: it goes first.
  queue_.reset();
  work_.reset();
}

MainQueue& MainQueue::shared() {
  if (MainQueue* queue = sharedQueue.load(std::memory_order_acquire)) return *queue;
  std::lock_guard lock(sharedQueueMutex);
  // Another thread may have filled the pointer between the first load and taking the lock.
  if (MainQueue* queue = sharedQueue.load(std::memory_order_acquire)) return *queue;
  auto* made = new MainQueue();
  sharedQueue.store(made, std::memory_order_release);
  return *made;
}

void MainQueue::setShared(MainQueue& queue) {
  std::lock_guard lock(sharedQueueMutex);
  if (sharedQueue.load(std::memory_order_acquire) != nullptr) {
    fatalError("MainQueue.setShared after the shared main queue was already made or set");
  }
  sharedQueue.store(&queue, std::memory_order_release);
}

bool MainQueue::isCurrent() const {
  // The thread comparison covers handlers the GUI loop runs outside the queue; loopThread_ is
  // empty for the other two kinds of loop.
  return queue_->isCurrent() || (loopThread_ && *loopThread_ == std::this_thread::get_id());
}

int MainQueue::run() {
  if (loopThread_) fatalError("MainQueue.run on a loop the program runs itself");
  if (manual_ != nullptr) {
    manual_->runUntil([this] { return stopRequested_.load(); });
  } else {
    // work_ keeps the context from running out of work, so this returns only once stopped.
    context_->run();
    // After, not before: a stop() that came before run() must still end it.
    context_->restart();
  }
  stopRequested_ = false;
  return 0;
}

void MainQueue::stop() {
  // A manual run checks this flag between handlers; it has no context_ to stop.
  stopRequested_ = true;
  if (context_) context_->stop();
  if (stopLoop_) stopLoop_();
}

}  // namespace quorvel::platform
