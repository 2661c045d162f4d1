// What the Set tests share: one manual executor that the test thread drives, running the main
// queue, the database's queues, the Set manager's queue and the clock, with a notification centre
// of the test's own; and the check of a new Set id.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"

namespace quorvel::testing_support {

// A random (version 4) UUID in lower-case text, as new Sets get.
inline bool isLowercaseVersion4Uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Base of a fixture: construct it before the database and the Set manager that run on it.
struct ManualSetQueues {
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }
  SetManager::Options managerOptions(std::function<std::filesystem::path()> clipsDirectory) {
    SetManager::Options options;
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    options.clipsDirectory = std::move(clipsDirectory);
    return options;
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
};

}  // namespace quorvel::testing_support
