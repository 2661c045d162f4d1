/*
 * Completes a partly filled set of services, testing each place on its own, so a caller may swap
 * one part and keep the process's real ones for the rest.
 */
#include "ai/PipelineControlServices.h"

#include <optional>
#include <utility>

#include "ai/AISubprocess.h"
#include "database/processing/PipelineKick.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

PipelineControlServices PipelineControlServices::resolved() && {
  PipelineControlServices services = std::move(*this);
  if (services.mainQueue == nullptr) services.mainQueue = &platform::MainQueue::shared();
  if (services.notificationCenter == nullptr) services.notificationCenter = &platform::NotificationCenter::shared();
  if (services.defaults == nullptr) services.defaults = &platform::UserDefaults::standard();
  if (services.clock == nullptr) services.clock = &platform::Clock::system();
  if (!services.detachedExecutor) services.detachedExecutor = platform::GlobalQueue::shared().executor();
  if (!services.kick) services.kick = [] { PipelineKick::kick(); };
  if (!services.kill) {
    services.kill = [](AISubprocessKillReason reason) -> asio::awaitable<void> {
      // An asio awaitable starts when it is awaited, so installing this default does not yet reach
      // the shared AISubprocess; that happens once a kill is actually run.
      auto kill = AISubprocess::shared().performKill(reason, true, std::nullopt);
      co_await std::move(kill);
    };
  }
  return services;
}

}  // namespace quorvel
