/*
 * Keeps idle helper processes for reuse: take() hands out the one given back last, giveBack()
 * stores a process or ends it, and a watcher thread polls the waiting ones to reap those that end
 * while idle. The mutex guards the waiting list, the retired descriptors and the stop flag.
 * Writing to the eventfd makes the watcher rebuild its poll set after a change.
 */
#include "platform/HelperProcessPool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvel::platform {

HelperProcessPool::HelperProcessPool(std::size_t maxWaiting, std::size_t maxResidentBytes)
    : maxWaiting_(maxWaiting),
      maxResidentBytes_(maxResidentBytes),
      creator_(::getpid()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without its eventfd (the system out of descriptors) the pool keeps no process: each request
  // starts its own.
  if (wake_ >= 0) watcher_ = std::thread([this] { watch(); });
}

HelperProcessPool::~HelperProcessPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (watcher_.joinable()) {
    // In a process forked from the one that made the pool, the watcher thread was never there.
    if (creator_ == ::getpid()) {
      // The eventfd stays readable until it is read, so a wake sent before the watcher reaches
      // poll() is not lost.
      wakeWatcher();
      watcher_.join();
    } else {
      watcher_.detach();
    }
  }
  for (Waiting& waiting : waiting_) {
    ::close(waiting.watched);
    // Keeps clear() below from ending a process that belongs to the starter this one was forked
    // from.
    if (waiting.starter != ::getpid()) waiting.process->abandon();
  }
  waiting_.clear();
  for (const int fd : retired_) ::close(fd);
  if (wake_ >= 0) ::close(wake_);
}

void HelperProcessPool::wakeWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

std::unique_ptr<HelperProcess> HelperProcessPool::take() {
  std::lock_guard lock(mutex_);
  while (!waiting_.empty()) {
    Waiting waiting = std::move(waiting_.back());
    waiting_.pop_back();
    // The watcher may be polling this descriptor now. Closed here, its number could be reused by a
    // newer entry and a stale event matched to that one, so closing waits for the watcher's next
    // round or the destructor.
    retired_.push_back(waiting.watched);
    if (waiting.starter == ::getpid()) {
      wakeWatcher();
      return std::move(waiting.process);
    }
    waiting.process->abandon();
  }
  return nullptr;
}

void HelperProcessPool::giveBack(std::unique_ptr<HelperProcess> process) {
  if (!process) return;
  // A process that cannot tell what it holds is kept: the bound is for the ones that grew.
  const std::optional<std::size_t> resident =
      maxResidentBytes_ > 0 ? process->residentBytes() : std::optional<std::size_t>();
  // A maxResidentBytes_ of 0 sets no bound.
  if (resident && *resident > maxResidentBytes_) {
    process->end();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && wake_ >= 0 && waiting_.size() < maxWaiting_) {
      // A duplicate, because whoever takes the process may destroy it, closing its own pidfd while
      // the watcher still polls.
      const int watched = ::fcntl(process->endedDescriptor(), F_DUPFD_CLOEXEC, 0);
      if (watched >= 0) {
        waiting_.push_back({std::move(process), ::getpid(), watched});
        wakeWatcher();
        return;
      }
    }
  }
  // Stopping, full or out of descriptors: the process was not moved from. It ends outside the
  // lock, as that can take a second.
  process->end();
}

std::size_t HelperProcessPool::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void HelperProcessPool::watch() {
  std::vector<pollfd> watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const int fd : retired_) ::close(fd);
      retired_.clear();
      watched.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Waiting& waiting : waiting_) watched.push_back({waiting.watched, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    if ((watched[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
    }
    // The processes that ended while they waited leave the pool and are reaped here.
    std::vector<std::unique_ptr<HelperProcess>> ended;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        for (auto waiting = waiting_.begin(); waiting != waiting_.end(); ++waiting) {
          // No entry matches when take() removed it after the poll; the process is then its
          // taker's.
          if (waiting->watched != watched[i].fd) continue;
          retired_.push_back(waiting->watched);
          ended.push_back(std::move(waiting->process));
          waiting_.erase(waiting);
          break;
        }
      }
    }
    for (std::unique_ptr<HelperProcess>& process : ended) process->end();
  }
}

}  // namespace quorvel::platform
