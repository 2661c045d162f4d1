#include "platform/ManualExecutor.h"

#include "platform/FatalError.h"

#include <typeinfo>

namespace quorvel::platform {

namespace {

// asio 1.22's any_executor::target<T>() casts without checking the type; this checks first.
template <class T>
const T* targetAs(const asio::any_io_executor& executor) {
  return executor && executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

// Marks an io_context as belonging to a ManualExecutor, so a queue built over its executor can
// find who drives it.
class ManualExecutorMark : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ManualExecutorMark(asio::execution_context& context) : asio::execution_context::service(context) {}

  ManualExecutor* owner = nullptr;

 private:
  void shutdown() override {}
};

asio::execution_context::id ManualExecutorMark::id;

}  // namespace

// Concurrency hint 1: one thread runs the context. asio then keeps handlers posted from inside a
// handler on a thread-private queue that nested polls (a sync driven from inside a job) pick up.
ManualExecutor::ManualExecutor()
    : context_(1), work_(context_.get_executor()), owner_(std::this_thread::get_id()) {
  asio::use_service<ManualExecutorMark>(context_).owner = this;
}

ManualExecutor::~ManualExecutor() { work_.reset(); }

asio::any_io_executor ManualExecutor::executor() { return context_.get_executor(); }

// A nested poll (a sync driven from inside a job) can leave asio's outstanding-work count short
// and the context stopped although handlers are still queued; a stopped context runs nothing, so
// every poll here first undoes such a stop.
void ManualExecutor::restartIfStopped() {
  if (context_.stopped()) context_.restart();
}

std::size_t ManualExecutor::runUntilIdle() {
  requireOwnerThread();
  std::size_t count = 0;
  while (true) {
    restartIfStopped();
    const std::size_t ran = context_.poll();
    if (ran == 0) break;
    count += ran;
  }
  return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done) {
  requireOwnerThread();
  while (!done()) {
    restartIfStopped();
    if (context_.poll_one() == 0) return done();
  }
  return true;
}

bool ManualExecutor::isOwnerThread() const { return std::this_thread::get_id() == owner_; }

ManualExecutor* ManualExecutor::behind(const asio::any_io_executor& executor) {
  const auto* ioExecutor = targetAs<asio::io_context::executor_type>(executor);
  if (ioExecutor == nullptr) return nullptr;
  asio::io_context& context = ioExecutor->context();
  if (!asio::has_service<ManualExecutorMark>(context)) return nullptr;
  return asio::use_service<ManualExecutorMark>(context).owner;
}

void ManualExecutor::requireOwnerThread() const {
  if (!isOwnerThread()) fatalError("ManualExecutor run from a thread other than its owner");
}

}  // namespace quorvel::platform
