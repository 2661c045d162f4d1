#include "platform/SerialQueue.h"

#include "platform/FatalError.h"
#include "platform/ManualExecutor.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace quorvel::platform {

namespace detail {

struct QueueState {
  explicit QueueState(SerialQueue* owner) : queue(owner) {}

  std::atomic<SerialQueue*> queue;
  // Who runs the io_context under the queue, when one does: a sync from that thread must run
  // the context itself rather than wait for it.
  ManualExecutor* manual = nullptr;
  asio::io_context* loop = nullptr;
  std::mutex mutex;
  std::vector<std::pair<int, std::intptr_t>> specifics;
};

}  // namespace detail

namespace {

using detail::QueueState;
using Strand = asio::strand<asio::any_io_executor>;

// The queues running on this thread, innermost last. A sync that runs its job inline nests.
thread_local std::vector<QueueState*> runningQueues;

class RunningScope {
 public:
  explicit RunningScope(QueueState* state) { runningQueues.push_back(state); }
  ~RunningScope() { runningQueues.pop_back(); }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
};

// The queue's strand, with every function it runs marked as running on the queue. Handing this
// out as the queue's executor (rather than the bare strand) makes current() and the specifics
// answer inside coroutines and timer handlers too, not only inside posted jobs. A running job
// holds the state, so it stays readable even if the queue object goes first.
class QueueExecutor {
 public:
  QueueExecutor(std::shared_ptr<QueueState> state, Strand strand) noexcept
      : state_(std::move(state)), strand_(std::move(strand)) {}

  template <class Function>
  void execute(Function&& function) const {
    strand_.execute([state = state_, function = std::forward<Function>(function)]() mutable {
      RunningScope scope(state.get());
      function();
    });
  }

  template <class Property>
  requires asio::can_query<const Strand&, Property>::value decltype(auto) query(
      const Property& property) const noexcept {
    return asio::query(strand_, property);
  }

  template <class Property>
  requires asio::can_require<const Strand&, Property>::value QueueExecutor require(const Property& property)
  const { return QueueExecutor(state_, asio::require(strand_, property)); }

  template <class Property>
  requires asio::can_prefer<const Strand&, Property>::value QueueExecutor prefer(const Property& property)
  const { return QueueExecutor(state_, asio::prefer(strand_, property)); }

  friend bool operator==(const QueueExecutor& a, const QueueExecutor& b) noexcept {
    return a.state_ == b.state_ && a.strand_ == b.strand_;
  }
  friend bool operator!=(const QueueExecutor& a, const QueueExecutor& b) noexcept { return !(a == b); }

  const QueueState& state() const { return *state_; }

 private:
  std::shared_ptr<QueueState> state_;
  Strand strand_;
};

// asio 1.22's any_executor::target<T>() casts without checking the type; this checks first.
template <class T>
const T* targetAs(const asio::any_io_executor& executor) {
  return executor && executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

// Finds the io_context under an executor, through queues and strands stacked on it.
void findDrivers(const asio::any_io_executor& executor, QueueState& state) {
  if (const auto* io = targetAs<asio::io_context::executor_type>(executor)) {
    state.loop = &io->context();
    state.manual = ManualExecutor::behind(executor);
  } else if (const auto* queue = targetAs<QueueExecutor>(executor)) {
    state.loop = queue->state().loop;
    state.manual = queue->state().manual;
  } else if (const auto* strand = targetAs<Strand>(executor)) {
    findDrivers(strand->get_inner_executor(), state);
  }
}

// What a sync waits on when another thread runs the job.
struct SyncSignal {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
};

// Runs `poll` (which runs ready handlers until the job is done, and says whether it is) until the
// job is done. An idle executor short of the job is not yet a dead end: another thread may have
// taken the strand and not yet handed its invoker to the context, which holds our job back for
// that moment. Only a job still out of reach after a long grace is one this thread can never run,
// as when the queue waits on a strand this thread is inside of.
void pollUntilDone(const std::function<bool()>& poll, const std::string& label) {
  constexpr auto grace = std::chrono::seconds(2);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fatalError("SerialQueue.sync cannot reach its queue from here: " + label);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label, asio::any_io_executor target)
    : label_(std::move(label)),
      state_(std::make_shared<QueueState>(this)),
      strand_(target),
      executor_(QueueExecutor(state_, strand_)) {
  findDrivers(target, *state_);
}

SerialQueue::SerialQueue(std::string label, ManualExecutor& executor)
    : SerialQueue(std::move(label), executor.executor()) {}

SerialQueue::SerialQueue(std::string label, std::unique_ptr<asio::io_context> ownContext)
    : label_(std::move(label)),
      state_(std::make_shared<QueueState>(this)),
      ownContext_(std::move(ownContext)),
      strand_(asio::any_io_executor(ownContext_->get_executor())),
      executor_(QueueExecutor(state_, strand_)),
      ownWork_(ownContext_->get_executor()) {
  state_->loop = ownContext_.get();
  ownThread_ = std::thread([context = ownContext_.get()] { context->run(); });
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(ownThread_.native_handle(), label_.substr(0, 15).c_str());
}

std::unique_ptr<SerialQueue> SerialQueue::withOwnThread(std::string label) {
  // One thread runs it: see ManualExecutor for what the hint buys.
  return std::unique_ptr<SerialQueue>(
      new SerialQueue(std::move(label), std::make_unique<asio::io_context>(1)));
}

SerialQueue::~SerialQueue() {
  if (ownThread_.joinable()) {
    if (std::this_thread::get_id() == ownThread_.get_id()) {
      fatalError("SerialQueue destroyed on its own thread: " + label_);
    }
    drain();
    // Stopping (rather than letting the context run out of work) keeps a timer still armed on
    // this queue from holding up the join.
    ownWork_.reset();
    ownContext_->stop();
    ownThread_.join();
  }
  state_->queue.store(nullptr);
}

void SerialQueue::post(std::function<void()> job) {
  asio::post(executor_, [label = label_, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& error) {
      fatalError("Uncaught exception on queue " + label + ": " + error.what());
    } catch (...) {
      fatalError("Uncaught exception on queue " + label);
    }
  });
}

void SerialQueue::drain() {
  sync([] {});
}

void SerialQueue::runSync(const std::function<void()>& job) {
  if (isCurrent()) fatalError("SerialQueue.sync onto its own queue: " + label_);

  auto signal = std::make_shared<SyncSignal>();
  std::exception_ptr error;
  // The caller's frame outlives the job: whichever way it waits, it returns only after `done`.
  asio::post(executor_, [signal, &job, &error] {
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->ran.notify_all();
  });

  auto done = [&signal] {
    std::lock_guard lock(signal->mutex);
    return signal->done;
  };
  ManualExecutor* manual = state_->manual;
  asio::io_context* loop = state_->loop;
  if (manual != nullptr && manual->isOwnerThread()) {
    // Only this thread will ever run the job; running the executor here keeps FIFO order with
    // what was posted before and cannot deadlock.
    pollUntilDone([manual, &done] { return manual->runUntil(done); }, label_);
  } else if (loop != nullptr && loop->get_executor().running_in_this_thread()) {
    // A job on a loop syncing onto another queue of the same loop: blocking would wait on
    // ourselves. poll_one, unlike run_one, also picks up what our own handler posted.
    pollUntilDone(
        [loop, &done] {
          while (!done()) {
            if (loop->poll_one() == 0) return done();
          }
          return true;
        },
        label_);
  } else {
    std::unique_lock lock(signal->mutex);
    signal->ran.wait(lock, [&signal] { return signal->done; });
  }
  if (error) std::rethrow_exception(error);
}

bool SerialQueue::runsSerially(const asio::any_io_executor& executor) {
  return targetAs<QueueExecutor>(executor) != nullptr || targetAs<Strand>(executor) != nullptr ||
         targetAs<asio::strand<asio::io_context::executor_type>>(executor) != nullptr ||
         ManualExecutor::behind(executor) != nullptr;
}

void SerialQueue::setSpecific(int key, std::intptr_t value) {
  std::lock_guard lock(state_->mutex);
  for (auto& [existing, stored] : state_->specifics) {
    if (existing == key) {
      stored = value;
      return;
    }
  }
  state_->specifics.emplace_back(key, value);
}

std::optional<std::intptr_t> SerialQueue::currentSpecific(int key) {
  if (runningQueues.empty()) return std::nullopt;
  QueueState* state = runningQueues.back();
  std::lock_guard lock(state->mutex);
  for (const auto& [existing, value] : state->specifics) {
    if (existing == key) return value;
  }
  return std::nullopt;
}

SerialQueue* SerialQueue::current() {
  return runningQueues.empty() ? nullptr : runningQueues.back()->queue.load();
}

}  // namespace quorvel::platform
