/*
 * Keeps a list of observers and hands each posted notice to those whose name matches it or is
 * empty. post copies the matching entries under the mutex and calls handlers after releasing it,
 * so a handler may itself post, add or drop observers. The list, the Observation token and queued
 * deliveries share an entry, and its active flag tells them all that the observation has ended.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include <asio/post.hpp>

namespace quorvel::platform {

// Name, executor and handler stay unchanged once the entry is listed, so post reads them without
// the mutex; only the atomic flag changes later.
struct NotificationCenter::Observation::Entry {
  std::string name;
  std::optional<asio::any_io_executor> executor;
  Handler handler;
  std::atomic<bool> active{true};
};

NotificationCenter::Observation::Observation(std::weak_ptr<NotificationCenter*> center,
                                             std::shared_ptr<Entry> entry)
    : center_(std::move(center)), entry_(std::move(entry)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // The observer held so far must be unregistered before its entry is overwritten.
    reset();
    center_ = std::move(other.center_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

NotificationCenter::Observation::~Observation() { reset(); }

void NotificationCenter::Observation::reset() {
  if (!entry_) return;
  // Cleared before removal, because a post under way may already have copied this entry out of the
  // list.
  entry_->active = false;
  if (auto center = center_.lock()) (*center)->remove(entry_);
  entry_.reset();
  center_.reset();
}

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::NotificationCenter() : self_(std::make_shared<NotificationCenter*>(this)) {}

NotificationCenter::~NotificationCenter() {
  std::lock_guard lock(mutex_);
  // Deliveries queued on executors keep their entries alive past the center and check this flag.
  for (auto& entry : entries_) entry->active = false;
  self_.reset();
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Handler handler) {
  auto entry = std::make_shared<Observation::Entry>();
  entry->name = std::move(name);
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return Observation(self_, entry);
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name,
                                                                asio::any_io_executor deliverOn,
                                                                Handler handler) {
  auto entry = std::make_shared<Observation::Entry>();
  entry->name = std::move(name);
  // An empty executor names no queue; posting to it would throw inside post() and cut off the
  // observers after this one.
  if (deliverOn) entry->executor = std::move(deliverOn);
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return Observation(self_, entry);
}

void NotificationCenter::remove(const std::shared_ptr<Observation::Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

void NotificationCenter::post(std::string_view name, std::any payload) {
  std::vector<std::shared_ptr<Observation::Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry->name.empty() || entry->name == name) targets.push_back(entry);
    }
  }
  if (targets.empty()) return;
  auto notification =
      std::make_shared<const Notification>(Notification{std::string(name), std::move(payload)});
  for (const auto& entry : targets) {
    // Checked for each target, since an earlier handler in this loop may have reset a later
    // observer.
    if (!entry->active) continue;
    if (entry->executor) {
      asio::post(*entry->executor, [entry, notification] {
        // Checked again on the executor, as the observer may have gone while the delivery was
        // queued.
        if (entry->active) entry->handler(*notification);
      });
    } else {
      entry->handler(*notification);
    }
  }
}

}  // namespace quorvel::platform
