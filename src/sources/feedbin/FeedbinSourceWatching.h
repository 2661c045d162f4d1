// What the source coordinator needs of the Feedbin watcher: a source watcher whose configuration
// changes as it syncs, whose refresh interval can be changed while it runs, and which can be asked
// for a sync at once.
#pragma once

#include <functional>

#include "core/settings/FeedbinSourceConfig.h"
#include "sources/watchers/SourceWatcher.h"

namespace quorvel {

class FeedbinSourceWatching : public SourceWatcher {
 public:
  // Called with the watcher's new configuration after a sync, and after a refresh interval change
  // while it watches.
  using ConfigUpdated = std::function<void(FeedbinSourceWatching& watcher, const FeedbinSourceConfig& config)>;

  virtual void setOnConfigUpdated(ConfigUpdated onConfigUpdated) = 0;
  // Reschedules the sync timer when watching.
  virtual void updateRefreshInterval(FeedbinRefreshInterval interval) = 0;
  virtual void refreshNow() = 0;
};

}  // namespace quorvel
