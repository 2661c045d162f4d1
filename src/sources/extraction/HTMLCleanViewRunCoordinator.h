// The one place through which the user interface starts clean-view runs and switches an item between
// its full and clean text. It keeps at most one labelling run per item, remembers the mode the user
// asked for while a run is in flight, records the final mode in the item's metadata and announces
// every change with quorvelHTMLCleanViewRunStateChanged.
//
// Lives on the main queue: every method is called there and returns at once. Each run is a task on
// the global queue that hands its result back to the main queue; runs are never cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/Coroutines.h"
#include "sources/extraction/HTMLCleanViewService.h"

namespace quorvel {

class SourcesDatabase;

namespace platform {
class MainQueue;
class NotificationCenter;
}  // namespace platform

class HTMLCleanViewRunCoordinator;

enum class HTMLCleanViewRunStatus { started, updated, succeeded, failed };

// "started", "updated", "succeeded", "failed".
std::string_view toString(HTMLCleanViewRunStatus status);

// The payload of quorvelHTMLCleanViewRunStateChanged.
struct HTMLCleanViewRunStateChange {
  // The notice's object: the coordinator that posted it.
  const HTMLCleanViewRunCoordinator* coordinator = nullptr;
  std::int64_t itemId = 0;
  HTMLCleanViewRunStatus status = HTMLCleanViewRunStatus::started;
  // With succeeded: the run's clean text.
  std::optional<std::string> cleanText;
  // With failed: the error's description.
  std::optional<std::string> errorDescription;

  friend bool operator==(const HTMLCleanViewRunStateChange&, const HTMLCleanViewRunStateChange&) = default;
};

struct HTMLCleanViewRunCoordinatorOptions {
  platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
  // Where runs go; the shared global queue when empty.
  asio::any_io_executor runExecutor;
  // What the runs read besides their arguments.
  HTMLCleanViewEnvironment service;
};

class HTMLCleanViewRunCoordinator {
 public:
  using Options = HTMLCleanViewRunCoordinatorOptions;

  struct Snapshot {
    bool isRunning = false;
    // The mode last asked for, if any.
    std::optional<HTMLOriginalViewMode> requestedMode;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The program's coordinator, made on first use and never released.
  static HTMLCleanViewRunCoordinator& shared();

  explicit HTMLCleanViewRunCoordinator(Options options = {});
  // Runs still in flight find the coordinator gone and end without a word.
  ~HTMLCleanViewRunCoordinator();
  HTMLCleanViewRunCoordinator(const HTMLCleanViewRunCoordinator&) = delete;
  HTMLCleanViewRunCoordinator& operator=(const HTMLCleanViewRunCoordinator&) = delete;

  // Asks for the clean text: starts a run that stores the labels (not the mode) and posts
  // "started", or, with a run already in flight for the item, only posts "updated". The database
  // must outlive the run.
  void startClean(std::int64_t itemId, std::string content, std::optional<nlohmann::json> metadata,
                  std::optional<std::string> contentHash, SourcesDatabase& database,
                  HTMLCleanViewService::ReplacementCompletion completion = nullptr);
  // The user wants the full text, or the cached clean text: records and stores the mode, posts
  // "updated". A run in flight goes on.
  void chooseFull(std::int64_t itemId, SourcesDatabase& database);
  void chooseCleanFromCache(std::int64_t itemId, SourcesDatabase& database);

  Snapshot snapshot(std::int64_t itemId) const;
  HTMLOriginalViewMode requestedMode(std::int64_t itemId, HTMLOriginalViewMode fallback) const;

 private:
  struct RunInput {
    std::int64_t itemId = 0;
    std::string content;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> contentHash;
    SourcesDatabase* database = nullptr;
    HTMLCleanViewService::ReplacementCompletion completion;
  };
  struct RunResult {
    // The clean text, or the error.
    std::variant<std::string, std::exception_ptr> outcome;
  };

  // One run away from the main queue; its result goes back there to finish, unless the coordinator
  // is gone by then.
  static asio::awaitable<void> run(RunInput input, HTMLCleanViewService::Environment environment,
                                   platform::MainQueue* mainQueue,
                                   std::weak_ptr<HTMLCleanViewRunCoordinator*> coordinator);
  void finish(std::int64_t itemId, RunResult result, SourcesDatabase& database);
  void recordMode(std::int64_t itemId, HTMLOriginalViewMode mode, SourcesDatabase& database);
  void post(std::int64_t itemId, HTMLCleanViewRunStatus status, std::optional<std::string> cleanText = {},
            std::optional<std::string> errorDescription = {});
  void assertOnMainQueue(std::string_view operation) const;

  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* notificationCenter_;
  asio::any_io_executor runExecutor_;
  HTMLCleanViewService::Environment environment_;
  // Main queue only.
  std::unordered_map<std::int64_t, platform::TaskHandle> tasksByItemId_;
  std::unordered_map<std::int64_t, HTMLOriginalViewMode> requestedModesByItemId_;
  // Runs reach the coordinator through this; emptied when it goes.
  std::shared_ptr<HTMLCleanViewRunCoordinator*> self_;
};

}  // namespace quorvel
