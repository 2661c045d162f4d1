/*
 * Makes a watcher's own serial queue on the executor that the options select.
 */
#include "sources/watchers/SourceWatcherOptions.h"

#include "platform/GlobalQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"

namespace quorvel {

std::unique_ptr<platform::SerialQueue> SourceWatcherOptions::makeQueue(const std::string& label) const {
  // The manual executor wins even when queueExecutor is set too; without it, an empty
  // queueExecutor means the shared pool.
  if (manualExecutor != nullptr) return std::make_unique<platform::SerialQueue>(label, *manualExecutor);
  const asio::any_io_executor executor = queueExecutor ? queueExecutor : platform::GlobalQueue::shared().executor();
  return std::make_unique<platform::SerialQueue>(label, executor);
}

}  // namespace quorvel
