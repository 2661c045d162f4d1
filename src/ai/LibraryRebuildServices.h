// What the two rebuilds of the whole library, the language reprocess and the re-embed, both run
// on: the database they reset, the settings and guard they check, the notices and alerts they
// give and the queue their runs take turns on. Each is the one a test gives or, left empty, the
// process's shared one.
#pragma once

#include <asio/any_io_executor.hpp>

namespace quorvel {

class AlertPresenter;
class LogManager;
class MixedModeLocalRebuildGuard;
class OpenRouterHealthMonitor;
class SourcesDatabase;

namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

struct LibraryRebuildServices {
  SourcesDatabase* database = nullptr;                         // the shared database when null
  platform::UserDefaults* defaults = nullptr;                  // the standard store when null
  platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  MixedModeLocalRebuildGuard* guard = nullptr;                 // the shared guard when null
  // Who shows the alerts of a missing prerequisite; without one the run only stops (and tells
  // the health monitor where the key is missing).
  AlertPresenter* alertPresenter = nullptr;
  OpenRouterHealthMonitor* openRouterHealth = nullptr;  // the shared monitor when null
  LogManager* logger = nullptr;                         // the shared logger when null
  // What the service's queue runs on: the global queue when empty, or a test's manual executor.
  asio::any_io_executor queueExecutor;

  // These services with the shared ones in every place left empty (the alert presenter stays as
  // given). A shared one is reached only for a place left empty.
  LibraryRebuildServices resolved() &&;
};

}  // namespace quorvel
