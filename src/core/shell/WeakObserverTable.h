// The observer table of a main-queue model: it never keeps an observer alive, a released observer
// drops out by itself, and one object registers at most once. Observers are owned by shared_ptr;
// an object that is not (a Qt widget) registers a small forwarding object it owns.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace quorvel {

template <class Observer>
class WeakObserverTable {
 public:
  // Adds the observer unless the same object is already among the live entries; true when added.
  bool add(const std::shared_ptr<Observer>& observer) {
    if (!observer || contains(observer.get())) return false;
    entries_.push_back(observer);
    return true;
  }

  // Removing an object that is not registered does nothing.
  void remove(const Observer* observer) {
    std::erase_if(entries_, [&](const std::weak_ptr<Observer>& entry) {
      const std::shared_ptr<Observer> live = entry.lock();
      return !live || live.get() == observer;
    });
  }

  bool contains(const Observer* observer) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const std::weak_ptr<Observer>& entry) {
      const std::shared_ptr<Observer> live = entry.lock();
      return live && live.get() == observer;
    });
  }

  // The live observers in registration order, held for the length of one notification pass: an
  // observer added during the pass is first called at the next one.
  std::vector<std::shared_ptr<Observer>> snapshot() {
    std::erase_if(entries_, [](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
    std::vector<std::shared_ptr<Observer>> live;
    live.reserve(entries_.size());
    for (const auto& entry : entries_) {
      if (auto observer = entry.lock()) live.push_back(std::move(observer));
    }
    return live;
  }

 private:
  std::vector<std::weak_ptr<Observer>> entries_;
};

}  // namespace quorvel
