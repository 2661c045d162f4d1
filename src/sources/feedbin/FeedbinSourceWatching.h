// What the source coordinator needs of the Feedbin watcher: a source watcher whose configuration
// changes as it syncs, whose refresh interval can be changed while it runs, and which can be asked
// for a sync at once.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "sources/watchers/SourceWatcher.h"

namespace quorvel {

class FeedbinSourceWatching : public SourceWatcher {
 public:
  // Called with the watcher's new configuration after a sync, and after a refresh interval change
  // while it watches; the watcher tells of the sync only once what it returns has ended (the
  // configuration is stored), so whoever reloads on that notice reads the new one. The watcher and
  // the configuration outlive what it returns.
  using ConfigUpdated =
      std::function<asio::awaitable<void>(FeedbinSourceWatching& watcher, const FeedbinSourceConfig& config)>;

  virtual void setOnConfigUpdated(ConfigUpdated onConfigUpdated) = 0;
  // Reschedules the sync timer when watching.
  virtual void updateRefreshInterval(FeedbinRefreshInterval interval) = 0;
  virtual void refreshNow() = 0;
};

}  // namespace quorvel
