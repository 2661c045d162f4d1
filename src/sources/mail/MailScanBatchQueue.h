// The short queue between a Mail scan and the index worker that stores what it reads. The scan
// runs on a thread of its own and hands over one batch at a time; it waits while the queue is full,
// so a large account is never held in memory whole, and storing goes on while the scan reads.
// One scan feeds it and one worker takes from it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "sources/indexing/SourceIndexer.h"

namespace quorvel {

class MailScanBatchQueue {
 public:
  using Batch = std::vector<IndexedFile>;

  // capacity: the batches that may wait at once (at least 1).
  explicit MailScanBatchQueue(std::size_t capacity);
  MailScanBatchQueue(const MailScanBatchQueue&) = delete;
  MailScanBatchQueue& operator=(const MailScanBatchQueue&) = delete;

  // Scan side, any thread. Blocks while the queue is full and open. False when the queue is closed:
  // the batch is dropped, at once, so a scan nobody waits for any more runs to its end unhindered.
  bool push(Batch batch);
  // Scan side: no batch follows; error is what the scan failed with, when it failed.
  void finish(std::exception_ptr error = nullptr);

  // Storing side: no batch is wanted any more. Waiting batches are dropped and a blocked push
  // returns.
  void close();
  // Storing side, one caller at a time: the next batch in the order pushed, or nothing once the
  // scan finished and every batch was taken (the scan's error is thrown then instead). Resumes on
  // the awaiting coroutine's executor.
  asio::awaitable<std::optional<Batch>> next();

  // The batches waiting now; whether a push is blocked on a full queue.
  std::size_t waitingCount() const;
  bool isPushBlocked() const;

 private:
  // Resumes the caller once a batch or the end is there.
  asio::awaitable<void> awaitChange();
  // Takes the registered resumption, under the lock.
  std::function<void()> takeWakeLocked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable spaceAvailable_;
  std::deque<Batch> batches_;
  bool closed_ = false;
  bool finished_ = false;
  bool pushBlocked_ = false;
  std::exception_ptr error_;
  std::function<void()> wake_;
};

}  // namespace quorvel
