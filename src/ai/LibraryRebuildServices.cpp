/*
 * Fills the unset places of a services bundle with the process-wide instances, so code given the
 * result can use every pointer except alertPresenter without a null test.
 */
#include "ai/LibraryRebuildServices.h"

#include <utility>

#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "database/SourcesDatabase.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// Callable only on an rvalue: the bundle is moved into a local and returned, so the caller's
// object should not be read afterwards.
LibraryRebuildServices LibraryRebuildServices::resolved() && {
  LibraryRebuildServices services = std::move(*this);
  if (services.database == nullptr) services.database = &SourcesDatabase::shared();
  if (services.defaults == nullptr) services.defaults = &platform::UserDefaults::standard();
  if (services.mainQueue == nullptr) services.mainQueue = &platform::MainQueue::shared();
  if (services.notificationCenter == nullptr) services.notificationCenter = &platform::NotificationCenter::shared();
  if (services.guard == nullptr) services.guard = &MixedModeLocalRebuildGuard::shared();
  if (services.openRouterHealth == nullptr) services.openRouterHealth = &OpenRouterHealthMonitor::shared();
  if (services.logger == nullptr) services.logger = &LogManager::shared();
  // A default-constructed any_io_executor converts to false, which marks this place as unset.
  if (!services.queueExecutor) services.queueExecutor = platform::GlobalQueue::shared().executor();
  return services;
}

}  // namespace quorvel
