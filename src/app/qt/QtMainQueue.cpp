#include "app/qt/QtMainQueue.h"

#include "platform/FatalError.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <exception>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Read by LeakSanitizer at start-up in every program on the Qt loop (each makes this queue, so this
// file is always linked in). fontconfig, which Qt asks for fonts, keeps its configuration in memory
// it never frees and points to it only from places the leak check does not scan; the report is
// about that library's design, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace quorvel {

namespace detail {

struct QtLoopState {
  std::mutex mutex;
  // Lives on the GUI thread; null once the queue is gone.
  QObject* target = nullptr;
  asio::execution_context* context = nullptr;
};

}  // namespace detail

namespace {

QEvent::Type jobEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class JobEvent final : public QEvent {
 public:
  explicit JobEvent(std::unique_ptr<detail::QtLoopJob> job) : QEvent(jobEventType()), job_(std::move(job)) {}
  detail::QtLoopJob& job() { return *job_; }

 private:
  std::unique_ptr<detail::QtLoopJob> job_;
};

// Receives the jobs as posted events: Qt keeps the events of one receiver in the order they were
// posted, from whichever thread, and deletes the ones still waiting when the receiver goes.
class JobTarget final : public QObject {
 protected:
  void customEvent(QEvent* event) override {
    if (event->type() != jobEventType()) return;
    // An exception must not unwind through Qt's event loop, which is not built for it.
    try {
      static_cast<JobEvent*>(event)->job().run();
    } catch (const std::exception& error) {
      platform::fatalError(std::string("Uncaught exception on the Qt main loop: ") + error.what());
    } catch (...) {
      platform::fatalError("Uncaught exception on the Qt main loop");
    }
  }
};

}  // namespace

namespace detail {

void postToQtLoop(QtLoopState& state, std::unique_ptr<QtLoopJob> job) {
  // A dropped job is destroyed after the lock is released: its destructor may post again.
  std::unique_ptr<QtLoopJob> dropped;
  std::lock_guard lock(state.mutex);
  if (state.target == nullptr) {
    dropped = std::move(job);
    return;
  }
  QCoreApplication::postEvent(state.target, new JobEvent(std::move(job)));
}

asio::execution_context& qtLoopContext(QtLoopState& state) { return *state.context; }

}  // namespace detail

QtMainQueue::QtMainQueue()
    : context_(std::make_unique<asio::execution_context>()), state_(std::make_shared<detail::QtLoopState>()) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || QThread::currentThread() != application->thread()) {
    platform::fatalError("QtMainQueue made off the GUI thread or before the application");
  }
  state_->target = new JobTarget();
  state_->context = context_.get();
  // Queued rather than called: the job that asks to stop finishes first, as on any main queue.
  auto quitLoop = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  };
  mainQueue_ = std::make_unique<platform::MainQueue>(loopExecutor(), std::move(quitLoop));
}

QtMainQueue::~QtMainQueue() {
  QObject* target = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->target;
    state_->target = nullptr;
  }
  // Deleting the receiver drops the jobs still waiting for the loop.
  delete target;
  mainQueue_.reset();
}

asio::any_io_executor QtMainQueue::loopExecutor() const {
  return asio::any_io_executor(QtLoopExecutor(state_));
}

platform::MainQueue& QtMainQueue::installShared() {
  // Held here too, not only through the installed queue, which does not point back to it.
  static QtMainQueue* installed = nullptr;
  installed = new QtMainQueue();
  platform::MainQueue::setShared(installed->mainQueue());
  return installed->mainQueue();
}

}  // namespace quorvel
