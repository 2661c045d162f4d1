// Application-wide notices: string names, payloads of any type (each notice's poster fixes the
// type), and observer tokens that unregister when destroyed. A handler runs on the posting thread,
// or is posted to the executor (a queue's strand) that the observer named.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace quorvel::platform {

struct Notification {
  std::string name;
  std::any payload;

  // The payload as T, or nullptr when it holds something else.
  template <class T>
  const T* payloadAs() const {
    return std::any_cast<T>(&payload);
  }
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // Unregisters its observer when destroyed or reset. Once reset() has returned, the handler is
  // not started again; a delivery already running on another thread may still finish.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation();
    void reset();
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class NotificationCenter;
    struct Entry;
    Observation(std::weak_ptr<NotificationCenter*> center, std::shared_ptr<Entry> entry);
    std::weak_ptr<NotificationCenter*> center_;
    std::shared_ptr<Entry> entry_;
  };

  static NotificationCenter& shared();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // An empty name observes every notice. An empty executor means the posting thread.
  [[nodiscard]] Observation addObserver(std::string name, Handler handler);
  [[nodiscard]] Observation addObserver(std::string name, asio::any_io_executor deliverOn, Handler handler);

  // Delivers to the observers registered when the call starts, in registration order.
  void post(std::string_view name, std::any payload = {});

 private:
  void remove(const std::shared_ptr<Observation::Entry>& entry);

  std::shared_ptr<NotificationCenter*> self_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Observation::Entry>> entries_;
};

}  // namespace quorvel::platform
