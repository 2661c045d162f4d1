// Paces the timeline table's per-row preparation over a large snapshot: walks the snapshot on the
// main queue 300 rows at a time, with a 5 ms pause between chunks that gives the main thread back,
// and hands each chunk's rows to a handler. The table always shows the whole snapshot; the chunks
// only pace the work. A new snapshot restarts the walk from its first row. Main queue only.
//
// The snapshot walked is its owner's, not a copy: at 100,000 rows a second copy would double the
// window's largest allocation. The owner keeps it alive for as long as the data source lives and
// may change its rows between chunks (live patches); each chunk reads the row count anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "ui/timeline/FlatTimelineSnapshot.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class Timer;
}  // namespace platform

class PaginatedTimelineDataSource {
 public:
  static constexpr std::int64_t kChunkSize = 300;
  static constexpr std::uint64_t kChunkDelayNanoseconds = 5'000'000;

  // The row indexes of one chunk: from first up to, not including, end.
  struct RowRange {
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const RowRange&) const = default;
  };
  using ChunkHandler = std::function<void(const RowRange&)>;

  struct Options {
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    platform::Clock* clock = nullptr;          // the system clock when null
  };

  // Starts the walk over shown; its first chunk comes on a later turn of the main queue, so a
  // handler set right after construction receives it.
  PaginatedTimelineDataSource(const FlatTimelineSnapshot& shown, Options options);
  // A walk still running hands out nothing more.
  ~PaginatedTimelineDataSource();
  PaginatedTimelineDataSource(const PaginatedTimelineDataSource&) = delete;
  PaginatedTimelineDataSource& operator=(const PaginatedTimelineDataSource&) = delete;

  // Drops the rest of the running walk and walks shown, the owner's new snapshot, from row 0.
  void updateFullSnapshot(const FlatTimelineSnapshot& shown);
  // Always the whole snapshot.
  const FlatTimelineSnapshot& visibleSnapshot() const { return *fullSnapshot_; }
  // May be set or replaced at any time; called on the main queue.
  void setOnChunkProcessed(ChunkHandler handler) { onChunkProcessed_ = std::move(handler); }

 private:
  void startProgressiveProcessing();
  void processNextChunk(std::uint64_t walk);
  std::int64_t rowCount() const { return static_cast<std::int64_t>(fullSnapshot_->rows.size()); }

  platform::MainQueue& mainQueue_;
  const FlatTimelineSnapshot* fullSnapshot_;
  std::int64_t processedCount_ = 0;
  bool isProcessing_ = false;
  ChunkHandler onChunkProcessed_;
  std::unique_ptr<platform::Timer> pauseTimer_;
  // Each walk carries the value it started with; a newer walk bumps it, so the steps of a replaced
  // walk, already queued or woken from their pause, find it changed and end without touching the
  // state of the new one.
  std::uint64_t walkGeneration_ = 0;
  std::shared_ptr<PaginatedTimelineDataSource*> liveness_;
};

}  // namespace quorvel
