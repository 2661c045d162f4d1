#include "database/sources/AIOperationalModeBootstrap.h"

#include <optional>
#include <string>
#include <utility>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "platform/UserDefaults.h"

namespace quorvel {

asio::awaitable<void> AIOperationalModeBootstrap::bootstrapIfNeeded(SourcesDatabase& database) {
  return bootstrapIfNeeded(database, AIOperationalModeChangeNotice::shared());
}

asio::awaitable<void> AIOperationalModeBootstrap::bootstrapIfNeeded(SourcesDatabase& database,
                                                                    AIOperationalModeChangeNotice notice) {
  platform::UserDefaults& defaults = database.defaults();
  const std::string setId =
      trimWhitespaceAndNewlines(defaults.string(AIOperationalModeSettings::kCurrentSetIdKey).value_or(""));

  if (setId.empty()) {
    if (!defaults.contains(AIOperationalModeSettings::kLegacyKey)) {
      AIOperationalModeSettings::set(AIOperationalMode::online, "", defaults, notice);
    }
    co_return;
  }

  auto lookup = [setId](SourcesDatabase& db) {
    return db.sources().isDemoSet(setId, SourceStore::kPublicDemoKind);
  };
  // The demo library is processed online only: its content ships already processed, and a Set in
  // mixed mode processes nothing.
  if (co_await database.performRead(std::move(lookup))) {
    AIOperationalModeSettings::set(AIOperationalMode::online, setId, defaults, notice);
    co_return;
  }

  const std::optional<std::string> stored =
      defaults.string(AIOperationalModeSettings::userDefaultsKey(setId));
  if (stored && aiOperationalModeFromRawValue(*stored)) co_return;
  // The legacy global value is not carried over: a Set without a readable mode starts online.
  AIOperationalModeSettings::set(AIOperationalMode::online, setId, defaults, notice);
}

}  // namespace quorvel
