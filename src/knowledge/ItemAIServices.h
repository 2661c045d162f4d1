// What the item services that ask a model for one item's title or tags both run on: the database
// they read and write, the online client, the notices they post, the queue and clock they run on,
// the settings they read and the log. Each is the one a test gives or, left empty, the process's
// shared one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// How much of an item's own title a prompt takes, in user-perceived characters: a title is as long
// as its source makes it (a feed entry's title is the service's word), and a prompt takes no more
// of it than it needs, as it takes no more of the item's text.
inline constexpr std::int64_t kPromptTitleCharacters = 500;
// The title as a prompt takes it: its first kPromptTitleCharacters characters.
std::string promptTitle(std::string_view title);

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
