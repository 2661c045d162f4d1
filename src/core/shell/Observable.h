// A value that tells its observers about every change: an observer gets the current value when it
// registers and each new value after that, until its token is reset or destroyed or the observable
// goes away. Main-queue controllers expose their state through it; like them it is not thread-safe,
// so it is read, set and observed on one queue.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel {

// Ends one observation when reset or destroyed. Tokens of observables of different types mix, so an
// observer of several values keeps them in one list.
class ObservationToken {
 public:
  ObservationToken() = default;
  explicit ObservationToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ObservationToken(ObservationToken&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  ObservationToken& operator=(ObservationToken&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ObservationToken(const ObservationToken&) = delete;
  ObservationToken& operator=(const ObservationToken&) = delete;
  ~ObservationToken() { reset(); }

  // The observer is not called again, even by a notification already under way.
  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  explicit operator bool() const { return cancel_ != nullptr; }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Stores the value and calls every observer registered when the call starts, in registration
  // order. A value equal to the current one is no change, for types that can tell.
  void set(T value) {
    if constexpr (std::equality_comparable<T>) {
      if (value == value_) return;
    }
    value_ = std::move(value);
    notify();
  }

  // Stores the value and calls every observer even when it equals the current one: for state whose
  // watchers react to each assignment, not only to a change.
  void assign(T value) {
    value_ = std::move(value);
    notify();
  }

  // Calls observer with the current value at once, then with every change. Observing changes no
  // value, so a read-only view of the observable may be observed.
  [[nodiscard]] ObservationToken observe(Observer observer) const {
    auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
    registry_->push_back(entry);
    std::weak_ptr<Registry> registry = registry_;
    ObservationToken token([registry, weakEntry = std::weak_ptr<Entry>(entry)] {
      const std::shared_ptr<Entry> removed = weakEntry.lock();
      if (!removed) return;
      removed->active = false;
      if (const std::shared_ptr<Registry> entries = registry.lock()) {
        std::erase(*entries, removed);
      }
    });
    entry->observer(value_);
    return token;
  }

  std::size_t observerCount() const { return registry_->size(); }

 private:
  struct Entry {
    Observer observer;
    bool active = true;
  };
  using Registry = std::vector<std::shared_ptr<Entry>>;

  void notify() {
    // A copy, so an observer may register or remove observers (itself included) while it runs.
    const Registry snapshot = *registry_;
    for (const std::shared_ptr<Entry>& entry : snapshot) {
      if (entry->active) entry->observer(value_);
    }
  }

  T value_{};
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace quorvel
