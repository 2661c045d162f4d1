// The timeline table coordinator's coroutines: a reload, the row reads of live updates, the check
// of deleted items, the prewarm run and the drag document builds. Each holds the
// coordinator as its parameters say and does nothing once it is gone. Internal to src/ui/timeline/.
#pragma once

#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

// Carries the answer of the build at the start of a drag to the main queue waiting for it.
class TimelineDragBuildResultBox;

class FlatTimelineTableCoordinator::Tasks {
 public:
  Tasks() = delete;

  static asio::awaitable<void> runReload(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                         ReloadRequest request,
                                         std::shared_ptr<const TimelineSnapshotBuilder> builder,
                                         platform::MainQueue& mainQueue, platform::Clock& clock,
                                         LogManager& logger);
  static asio::awaitable<void> reloadSteps(const std::weak_ptr<FlatTimelineTableCoordinator>& weak,
                                           const ReloadRequest& request,
                                           const TimelineSnapshotBuilder& builder,
                                           platform::MainQueue& mainQueue, platform::Clock& clock,
                                           LogManager& logger);
  static asio::awaitable<void> readProcessingState(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                                   SourcesDatabase& database, platform::MainQueue& mainQueue,
                                                   std::int64_t noteId,
                                                   std::optional<std::int64_t> fallbackState);
  static asio::awaitable<void> refreshTitle(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                            std::shared_ptr<TitleRefreshWorker> worker, std::int64_t noteId,
                                            std::optional<std::string> titleHint, bool useAiTitles);
  static asio::awaitable<void> readTags(std::shared_ptr<FlatTimelineTableCoordinator> self,
                                        SourcesDatabase& database, platform::MainQueue& mainQueue,
                                        std::int64_t noteId);
  static asio::awaitable<void> readSummary(std::shared_ptr<FlatTimelineTableCoordinator> self,
                                           SourcesDatabase& database, platform::MainQueue& mainQueue,
                                           std::string lang, std::int64_t noteId);
  static asio::awaitable<void> checkDeletedItems(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                                 SourcesDatabase& database, platform::MainQueue& mainQueue,
                                                 std::vector<ItemDeletionTarget> targets);
  static asio::awaitable<void> runPrewarm(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                          std::shared_ptr<TimelineCachePrewarmer> prewarmer,
                                          std::uint64_t runId, std::int64_t generation,
                                          std::vector<TimelineCachePrewarmer::ItemInput> inputs,
                                          bool chatContextActive,
                                          std::unordered_map<std::int64_t, std::int64_t> citations,
                                          std::unordered_map<std::int64_t, double> relevance);
  // Stores the document under the key unless the task was cancelled meanwhile.
  static asio::awaitable<void> warmDragPayload(std::weak_ptr<FlatTimelineTableCoordinator> weak,
                                               DragDocumentBuilder builder, platform::MainQueue& mainQueue,
                                               DragPayloadCacheKey key, std::string lang, Date timestamp);
  // Answers into the box, also with none when the build failed; the main queue is never needed.
  static asio::awaitable<void> buildDragDocumentForDragStart(DragDocumentBuilder builder,
                                                             std::shared_ptr<TimelineDragBuildResultBox> box,
                                                             std::vector<std::int64_t> itemIds,
                                                             std::string lang, Date timestamp);
};

}  // namespace quorvel
