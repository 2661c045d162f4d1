/*
 * Keeps two maps keyed by item, the run in flight and the mode last asked for, and turns user
 * choices and run results into mode writes and notices. startClean spawns run on a strand; run
 * awaits the service, packs text or exception into a RunResult and posts it to the main queue,
 * where finish settles the item. The maps have no lock, so the public calls and finish check that
 * they are on the main queue. A choice made during a run only changes the requested mode, which
 * finish reads when the run succeeds.
 */
#include "sources/extraction/HTMLCleanViewRunCoordinator.h"

#include <utility>

#include <asio/strand.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "database/ItemNotifications.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

std::string_view toString(HTMLCleanViewRunStatus status) {
  switch (status) {
    case HTMLCleanViewRunStatus::started:
      return "started";
    case HTMLCleanViewRunStatus::updated:
      return "updated";
    case HTMLCleanViewRunStatus::succeeded:
      return "succeeded";
    case HTMLCleanViewRunStatus::failed:
      return "failed";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast. With no
  // default case, compilers can warn when a new enumerator is left out.
  return "started";
}

HTMLCleanViewRunCoordinator& HTMLCleanViewRunCoordinator::shared() {
  static auto* coordinator = new HTMLCleanViewRunCoordinator();
  return *coordinator;
}

HTMLCleanViewRunCoordinator::HTMLCleanViewRunCoordinator(Options options)
    : mainQueue_(options.mainQueue ? options.mainQueue : &platform::MainQueue::shared()),
      notificationCenter_(options.notificationCenter ? options.notificationCenter
                                                     : &platform::NotificationCenter::shared()),
      runExecutor_(options.runExecutor ? options.runExecutor : platform::GlobalQueue::shared().executor()),
      environment_(std::move(options.service)),
      self_(std::make_shared<HTMLCleanViewRunCoordinator*>(this)) {}

HTMLCleanViewRunCoordinator::~HTMLCleanViewRunCoordinator() = default;

// With a run already in flight for the item, the new content, metadata, hash and completion are
// dropped: that run goes on with its own input and completion.
void HTMLCleanViewRunCoordinator::startClean(std::int64_t itemId, std::string content,
                                             std::optional<nlohmann::json> metadata,
                                             std::optional<std::string> contentHash,
                                             SourcesDatabase& database,
                                             HTMLCleanViewService::ReplacementCompletion completion) {
  assertOnMainQueue("startClean");
  // Set before the check for a running task, so asking for clean again during a run undoes an
  // earlier chooseFull. With clean, full, clean asked during one run, finish stores clean.
  requestedModesByItemId_[itemId] = HTMLOriginalViewMode::clean;
  if (tasksByItemId_.contains(itemId)) {
    post(itemId, HTMLCleanViewRunStatus::updated);
    return;
  }
  RunInput input;
  input.itemId = itemId;
  input.content = std::move(content);
  input.metadata = std::move(metadata);
  input.contentHash = std::move(contentHash);
  input.database = &database;
  input.completion = std::move(completion);
  // The run finishes through the main queue, after this call has stored its task.
  tasksByItemId_[itemId] = platform::coSpawn(asio::make_strand(runExecutor_),
                                             run(std::move(input), environment_, mainQueue_, self_));
  post(itemId, HTMLCleanViewRunStatus::started);
}

// Static, with its parameters taken by value, so the coroutine frame owns all it needs and never
// touches the coordinator off the main queue. The main queue and the database are plain pointers
// and must outlive the run.
asio::awaitable<void> HTMLCleanViewRunCoordinator::run(
    RunInput input, HTMLCleanViewService::Environment environment, platform::MainQueue* mainQueue,
    std::weak_ptr<HTMLCleanViewRunCoordinator*> coordinator) {
  RunResult result;
  try {
    // The run stores the labels; the mode is the coordinator's to record when it finishes.
    auto cleaning = HTMLCleanViewService::runCleanView(
        input.itemId, std::move(input.content), std::move(input.metadata), std::move(input.contentHash),
        *input.database, false, std::move(input.completion), std::move(environment));
    result.outcome = co_await std::move(cleaning);
  } catch (...) {
    // Holding the exception as a value lets failure take the same way back as success; if it
    // escaped here, finish would not run and the item would stay marked as running.
    result.outcome = std::current_exception();
  }
  mainQueue->post([coordinator = std::move(coordinator), itemId = input.itemId, database = input.database,
                   result = std::move(result)]() mutable {
    // The lock is taken on the main queue, not on the run's thread, so a coordinator destroyed
    // there before this point is seen as gone and its pointer is not used.
    if (const auto self = coordinator.lock()) (*self)->finish(itemId, std::move(result), *database);
  });
}

void HTMLCleanViewRunCoordinator::finish(std::int64_t itemId, RunResult result, SourcesDatabase& database) {
  assertOnMainQueue("finish");
  // Erased before any notice goes out, so an observer that calls snapshot sees the item idle, and
  // one that calls startClean gets a new run instead of an update.
  tasksByItemId_.erase(itemId);
  if (const auto* error = std::get_if<std::exception_ptr>(&result.outcome)) {
    // Failure overrides whatever was requested, even clean, since this run produced no clean text
    // to show.
    requestedModesByItemId_[itemId] = HTMLOriginalViewMode::full;
    recordMode(itemId, HTMLOriginalViewMode::full, database);
    post(itemId, HTMLCleanViewRunStatus::failed, std::nullopt, describeException(*error));
    return;
  }
  const auto requested = requestedModesByItemId_.find(itemId);
  // The choice at this moment wins over the one that started the run: after startClean and then
  // chooseFull, full is stored, yet the notice still says succeeded and carries the clean text.
  recordMode(itemId,
             requested != requestedModesByItemId_.end() ? requested->second : HTMLOriginalViewMode::clean,
             database);
  post(itemId, HTMLCleanViewRunStatus::succeeded, std::get<std::string>(std::move(result.outcome)));
}

void HTMLCleanViewRunCoordinator::chooseFull(std::int64_t itemId, SourcesDatabase& database) {
  assertOnMainQueue("chooseFull");
  requestedModesByItemId_[itemId] = HTMLOriginalViewMode::full;
  recordMode(itemId, HTMLOriginalViewMode::full, database);
  post(itemId, HTMLCleanViewRunStatus::updated);
}

void HTMLCleanViewRunCoordinator::chooseCleanFromCache(std::int64_t itemId, SourcesDatabase& database) {
  assertOnMainQueue("chooseCleanFromCache");
  requestedModesByItemId_[itemId] = HTMLOriginalViewMode::clean;
  recordMode(itemId, HTMLOriginalViewMode::clean, database);
  post(itemId, HTMLCleanViewRunStatus::updated);
}

HTMLCleanViewRunCoordinator::Snapshot HTMLCleanViewRunCoordinator::snapshot(std::int64_t itemId) const {
  assertOnMainQueue("snapshot");
  Snapshot snapshot;
  // A task stays in the map until finish runs, so an item still counts as running while its result
  // waits in the main queue.
  snapshot.isRunning = tasksByItemId_.contains(itemId);
  if (const auto mode = requestedModesByItemId_.find(itemId); mode != requestedModesByItemId_.end()) {
    snapshot.requestedMode = mode->second;
  }
  return snapshot;
}

HTMLOriginalViewMode HTMLCleanViewRunCoordinator::requestedMode(std::int64_t itemId,
                                                                HTMLOriginalViewMode fallback) const {
  assertOnMainQueue("requestedMode");
  const auto mode = requestedModesByItemId_.find(itemId);
  // Entries outlive their runs, so the fallback serves only items for which no mode was ever set
  // in this coordinator.
  return mode != requestedModesByItemId_.end() ? mode->second : fallback;
}

namespace {

// Mode writes report nothing: a failure leaves the stored mode as it was.
asio::awaitable<void> persistModeQuietly(std::int64_t itemId, HTMLOriginalViewMode mode,
                                         SourcesDatabase& database) {
  try {
    // The database is held by reference across the await, so it must stay alive until the write
    // ends, which can be after the call that asked for it has returned.
    auto write = HTMLCleanViewService::persistMode(itemId, mode, database);
    co_await std::move(write);
  } catch (...) {
  }
}

}  // namespace

void HTMLCleanViewRunCoordinator::recordMode(std::int64_t itemId, HTMLOriginalViewMode mode,
                                             SourcesDatabase& database) {
  // A task of its own that waits for the database; the notice goes out before it completes.
  platform::coSpawn(mainQueue_->executor(), persistModeQuietly(itemId, mode, database));
}

void HTMLCleanViewRunCoordinator::post(std::int64_t itemId, HTMLCleanViewRunStatus status,
                                       std::optional<std::string> cleanText,
                                       std::optional<std::string> errorDescription) {
  HTMLCleanViewRunStateChange change;
  change.coordinator = this;
  change.itemId = itemId;
  change.status = status;
  change.cleanText = std::move(cleanText);
  change.errorDescription = std::move(errorDescription);
  notificationCenter_->post(quorvelHTMLCleanViewRunStateChanged, std::move(change));
}

void HTMLCleanViewRunCoordinator::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("HTMLCleanViewRunCoordinator." + std::string(operation) +
                         " must run on the main queue");
  }
}

}  // namespace quorvel
