// What the item services that ask a model for one item's title or tags both run on: the database
// they read and write, the online client, the notices they post, the queue and clock they run on,
// the settings they read and the log. Each is the one a test gives or, left empty, the process's
// shared one.
#pragma once

namespace quorvel {

class LogManager;
class OpenRouterPipelineClient;
class SourcesDatabase;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

struct ItemAIServices {
  SourcesDatabase* database = nullptr;                         // the shared database when null
  OpenRouterPipelineClient* pipelineClient = nullptr;          // the shared client when null
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  platform::Clock* clock = nullptr;                            // the system clock when null
  // Where the language and the operational mode of the current Set are read; the standard store
  // when null.
  platform::UserDefaults* defaults = nullptr;
  LogManager* logger = nullptr;  // the shared logger when null

  // These services with the shared ones in every place left empty. A shared one is reached only
  // for a place left empty.
  ItemAIServices resolved() const;
};

}  // namespace quorvel
