#include "database/sources/PublicDemoManager.h"

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {

PublicDemoManager& PublicDemoManager::shared() {
  static PublicDemoManager* manager = new PublicDemoManager(SourcesDatabase::shared());
  return *manager;
}

asio::awaitable<bool> PublicDemoManager::isBundledDemoItem(std::int64_t itemId) {
  auto read = [this, itemId] { return database_.items().isBundledDemoItem(itemId); };
  co_return co_await database_.performRead(std::move(read));
}

}  // namespace quorvel
