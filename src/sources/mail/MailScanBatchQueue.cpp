#include "sources/mail/MailScanBatchQueue.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel {

MailScanBatchQueue::MailScanBatchQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool MailScanBatchQueue::push(Batch batch) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    pushBlocked_ = !closed_ && batches_.size() >= capacity_;
    spaceAvailable_.wait(lock, [this] { return closed_ || batches_.size() < capacity_; });
    pushBlocked_ = false;
    if (closed_) return false;
    batches_.push_back(std::move(batch));
    wake = takeWakeLocked();
  }
  if (wake) wake();
  return true;
}

void MailScanBatchQueue::finish(std::exception_ptr error) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    wake = takeWakeLocked();
  }
  if (wake) wake();
}

void MailScanBatchQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    batches_.clear();
  }
  spaceAvailable_.notify_all();
}

asio::awaitable<std::optional<MailScanBatchQueue::Batch>> MailScanBatchQueue::next() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!batches_.empty()) {
        Batch batch = std::move(batches_.front());
        batches_.pop_front();
        lock.unlock();
        spaceAvailable_.notify_all();
        co_return batch;
      }
      if (finished_) {
        if (error_) std::rethrow_exception(error_);
        co_return std::nullopt;
      }
    }
    co_await awaitChange();
  }
}

asio::awaitable<void> MailScanBatchQueue::awaitChange() {
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    // The stored resumption must be copyable; the coroutine's handler is not, and runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    std::function<void()> resume = [slot] {
      if (!slot->has_value()) return;
      Handler handler = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    };
    {
      const std::lock_guard lock(mutex_);
      // Checked again under the lock: a batch or the end that came meanwhile resumes at once.
      if (batches_.empty() && !finished_) {
        wake_ = std::move(resume);
        return;
      }
    }
    resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

std::function<void()> MailScanBatchQueue::takeWakeLocked() { return std::exchange(wake_, nullptr); }

std::size_t MailScanBatchQueue::waitingCount() const {
  const std::lock_guard lock(mutex_);
  return batches_.size();
}

bool MailScanBatchQueue::isPushBlocked() const {
  const std::lock_guard lock(mutex_);
  return pushBlocked_;
}

}  // namespace quorvel
