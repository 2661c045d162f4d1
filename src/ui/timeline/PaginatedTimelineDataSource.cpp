/*
 * Walks a snapshot's rows in steps that each arrange the next: a posted call starts the walk, and
 * a timer wakes it after every chunk but the last. Each step carries its walk's generation and a
 * weak reference to the object, and ends quietly when either is out of date. The position moves on
 * only after the handler has returned.
 */
#include "ui/timeline/PaginatedTimelineDataSource.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"

namespace quorvel {

PaginatedTimelineDataSource::PaginatedTimelineDataSource(const FlatTimelineSnapshot& shown, Options options)
    : mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      fullSnapshot_(&shown),
      liveness_(std::make_shared<PaginatedTimelineDataSource*>(this)) {
  platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::Clock::system();
  pauseTimer_ = clock.makeTimer(mainQueue_.executor());
  startProgressiveProcessing();
}

PaginatedTimelineDataSource::~PaginatedTimelineDataSource() {
  liveness_.reset();
  pauseTimer_->cancel();
}

void PaginatedTimelineDataSource::updateFullSnapshot(const FlatTimelineSnapshot& shown) {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError("PaginatedTimelineDataSource.updateFullSnapshot(_:) ran off the main queue");
  }
  // Bumped here as well as in startProgressiveProcessing, which returns early for an empty
  // snapshot and would otherwise leave the old walk's steps valid.
  ++walkGeneration_;
  pauseTimer_->cancel();
  isProcessing_ = false;
  processedCount_ = 0;
  fullSnapshot_ = &shown;
  startProgressiveProcessing();
}

void PaginatedTimelineDataSource::startProgressiveProcessing() {
  if (isProcessing_) return;
  if (processedCount_ >= rowCount()) return;
  isProcessing_ = true;
  const std::uint64_t walk = ++walkGeneration_;
  pauseTimer_->cancel();
  mainQueue_.post([weak = std::weak_ptr(liveness_), walk] {
    if (PaginatedTimelineDataSource* self = platform::aliveObject(weak)) self->processNextChunk(walk);
  });
}

void PaginatedTimelineDataSource::processNextChunk(std::uint64_t walk) {
  if (walk != walkGeneration_) return;
  const std::int64_t count = rowCount();
  if (processedCount_ >= count) {
    isProcessing_ = false;
    return;
  }
  // With 650 rows the chunks are 0 to 300, 300 to 600 and 600 to 650.
  const RowRange chunk{processedCount_, std::min(processedCount_ + kChunkSize, count)};
  // The handler may hand over a new snapshot, or release this object; a copy keeps the handler
  // itself alive while it runs.
  const std::weak_ptr<PaginatedTimelineDataSource*> weak(liveness_);
  if (onChunkProcessed_) {
    const ChunkHandler handler = onChunkProcessed_;
    handler(chunk);
    // Checked before any member is written: the object may be gone, or a new walk may have set
    // processedCount_ back to 0.
    if (platform::aliveObject(weak) == nullptr || walk != walkGeneration_) return;
  }
  processedCount_ = chunk.end;
  if (processedCount_ >= count) {
    isProcessing_ = false;
    return;
  }
  pauseTimer_->expiresAfter(std::chrono::nanoseconds(kChunkDelayNanoseconds));
  pauseTimer_->asyncWait([weak, walk](std::error_code error) {
    if (error) return;
    if (PaginatedTimelineDataSource* self = platform::aliveObject(weak)) self->processNextChunk(walk);
  });
}

}  // namespace quorvel
