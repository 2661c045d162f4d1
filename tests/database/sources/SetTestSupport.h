// What the Set tests share: one manual executor that the test thread drives, running the main
// queue, the database's queues, the Set manager's queue and the clock, with a notification centre
// of the test's own; and the check of a new Set id.
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/SourcesDatabase.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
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
  // The Set deletion over these queues and the test's parts; the Sets' folders it removes lie
  // beside the database file.
  SetDeletionCoordinator::Options setDeletionOptions(SourcesDatabase& database,
                                                     std::filesystem::path databaseFile, SetManager& manager,
                                                     SetSwitchAwaiter& awaiter,
                                                     FeedbinCredentialsStore& feedbin) {
    SetDeletionCoordinator::Options options;
    options.database = &database;
    options.setManager = &manager;
    options.switchAwaiter = &awaiter;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.feedbinCredentials = &feedbin;
    options.databaseFile = [databaseFile =
                                std::move(databaseFile)]() -> std::optional<std::filesystem::path> {
      return databaseFile;
    };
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

  // Awaits the operation from a coroutine on the main queue, as a settings pane would, and runs
  // the queues until it ends; its error is rethrown.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      try {
        value.emplace(co_await std::move(operation));
      } catch (...) {
        error = std::current_exception();
      }
      lastRunResumedOnMainQueue = main.isCurrent();
      finished = true;
    });
    manual.runUntilIdle();
    if (!finished) {
      // The coroutine still refers to this frame; going on would leave it dangling.
      ADD_FAILURE() << "the operation did not finish";
      std::abort();
    }
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void run(asio::awaitable<void> operation) {
    run([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(operation)));
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  // Whether the last run's operation came back to the main queue.
  bool lastRunResumedOnMainQueue = false;
};

}  // namespace quorvel::testing_support
