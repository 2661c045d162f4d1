// The services a chat test world hands its view adapter: its own library, notices, pasteboard,
// settings, clock and main queue. A world sets the export's picker, alerts and file executor on
// the returned value when it needs them.
#pragma once

#include "ui/chat/ChatViewAdapter.h"

namespace quorvel::testing_support {

inline ChatViewAdapter::Services chatViewAdapterServices(
    SourcesDatabase& database, platform::NotificationCenter& notifications, Pasteboard& pasteboard,
    platform::UserDefaults& defaults, platform::Clock& clock, platform::MainQueue& mainQueue) {
  ChatViewAdapter::Services services;
  services.database = &database;
  services.notifications = &notifications;
  services.pasteboard = &pasteboard;
  services.defaults = &defaults;
  services.clock = &clock;
  services.mainQueue = &mainQueue;
  return services;
}

}  // namespace quorvel::testing_support
