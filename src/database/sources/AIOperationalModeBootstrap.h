// The start-up (and Set-switch) normalisation of the AI operational mode: the current Set gets a
// mode it can be read by, and the demo library always runs online. In database/ because it asks
// the store whether the current Set is the demo library; the stored value and its rules are
// AIOperationalModeSettings in core/.
#pragma once

#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"

namespace quorvel {

class SourcesDatabase;

class AIOperationalModeBootstrap {
 public:
  AIOperationalModeBootstrap() = delete;

  // Over the database's settings store: with a current Set, the public demo Set is set online (the
  // notice is posted even when it already was); any other Set keeps a stored "online" or "mixed"
  // and is set online otherwise, whatever the legacy global value holds. Without a current Set,
  // "online" is stored under the legacy key only when that key holds nothing. Every write schedules
  // the change notice. Never fails: a failed demo lookup counts as not the demo Set.
  static asio::awaitable<void> bootstrapIfNeeded(SourcesDatabase& database);
  static asio::awaitable<void> bootstrapIfNeeded(SourcesDatabase& database,
                                                 AIOperationalModeChangeNotice notice);
};

}  // namespace quorvel
