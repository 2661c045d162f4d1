/*
 * Fills the gaps in a set of service pointers with the process's shared objects, and cuts item
 * titles to the length a prompt takes.
 */
#include "knowledge/ItemAIServices.h"

#include "ai/online/OpenRouterPipelineClient.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// A title of 620 characters gives its first 500. The result is a string of its own, so it does not
// depend on the caller's buffer.
std::string promptTitle(std::string_view title) {
  return std::string(characterPrefix(title, kPromptTitleCharacters));
}

// Works on a copy, so the original keeps its empty places. Resolving a result again changes
// nothing.
ItemAIServices ItemAIServices::resolved() const {
  ItemAIServices services = *this;
  if (services.database == nullptr) services.database = &SourcesDatabase::shared();
  if (services.pipelineClient == nullptr) services.pipelineClient = &OpenRouterPipelineClient::shared();
  if (services.notificationCenter == nullptr)
    services.notificationCenter = &platform::NotificationCenter::shared();
  if (services.mainQueue == nullptr) services.mainQueue = &platform::MainQueue::shared();
  if (services.clock == nullptr) services.clock = &platform::Clock::system();
  if (services.defaults == nullptr) services.defaults = &platform::UserDefaults::standard();
  if (services.logger == nullptr) services.logger = &LogManager::shared();
  return services;
}

}  // namespace quorvel
