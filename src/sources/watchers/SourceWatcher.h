// The contract every source watcher keeps towards the source coordinator: a watcher follows one
// source, reports batches of changes to its delegate and can be asked for a scan on demand.
// Watchers are owned by std::shared_ptr; the delegate slot and everything a watcher schedules hold
// std::weak_ptr, so neither keeps the other alive.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "sources/SourceChange.h"

namespace quorvel {

class SourceWatcher;

// The receiver of a watcher's batches and errors: the source coordinator. Called on the main queue.
class SourceWatcherDelegate {
 public:
  virtual ~SourceWatcherDelegate() = default;
  virtual void sourceWatcherDidDetectChanges(const std::shared_ptr<SourceWatcher>& watcher,
                                             std::vector<SourceChange> changes) = 0;
  virtual void sourceWatcherDidEncounterError(const std::shared_ptr<SourceWatcher>& watcher,
                                              std::exception_ptr error) = 0;
};

class SourceWatcher {
 public:
  virtual ~SourceWatcher() = default;

  // "obsidian", "folder", "mail", "chrome", "bookmark", "feed", "feedbin".
  virtual const std::string& sourceType() const = 0;
  virtual const std::string& sourceNamespace() const = 0;

  // Held weakly.
  virtual std::shared_ptr<SourceWatcherDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<SourceWatcherDelegate> delegate) = 0;

  // (Re)starts watching; throws when it cannot.
  virtual void startWatching() = 0;
  // Safe when not running.
  virtual void stopWatching() = 0;
  // An on-demand scan, run on the watcher's queue; what it means is each watcher's own.
  virtual asio::awaitable<std::vector<SourceChange>> checkForChanges() = 0;
};

}  // namespace quorvel
