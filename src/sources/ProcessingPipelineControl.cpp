/*
 * Routes pipeline requests to whichever control is installed at the time of the request. The base
 * class gives every operation but kick a body that completes without doing work, so a subclass
 * must supply kick and may override the rest. shared() picks between the installed control and a
 * kick-only default under one mutex, which install() takes to swap the pointer. current() hands
 * out a forwarder that holds no target of its own and goes through shared() for each request.
 */
#include "sources/ProcessingPipelineControl.h"

#include <mutex>
#include <utility>

#include "database/processing/PipelineKick.h"

namespace quorvel {

namespace {

// Until the pipeline exists: a kick goes to whatever kick is installed, and nothing is pending.
class InstalledKickPipeline final : public ProcessingPipelineControl {
 public:
  void kick() override { PipelineKick::kick(); }
};

}  // namespace

asio::awaitable<bool> ProcessingPipelineControl::hasPendingLLM() { co_return false; }
asio::awaitable<void> ProcessingPipelineControl::onSetChanged(std::string, std::optional<std::string>) {
  co_return;
}
asio::awaitable<void> ProcessingPipelineControl::promoteVisible(std::vector<std::string>) { co_return; }
asio::awaitable<void> ProcessingPipelineControl::enqueueLLM(std::vector<std::int64_t>, bool, bool) {
  co_return;
}
asio::awaitable<void> ProcessingPipelineControl::cancelLLMRequests(std::vector<std::int64_t>) { co_return; }
asio::awaitable<void> ProcessingPipelineControl::cancelSource(std::int64_t, std::optional<std::uint64_t>) {
  co_return;
}
asio::awaitable<bool> ProcessingPipelineControl::waitForSourceQuiescence(std::int64_t,
                                                                         std::optional<std::uint64_t>,
                                                                         std::chrono::duration<double>) {
  // True means quiet, so a caller waiting on this default goes straight on and the timeout plays
  // no part.
  co_return true;
}
asio::awaitable<void> ProcessingPipelineControl::beginManualSummaryHold() { co_return; }
asio::awaitable<void> ProcessingPipelineControl::endManualSummaryHold() { co_return; }

namespace {

// Resolves the installed control on each call, so that a reference taken before the pipeline
// starts reaches it once it runs.
class CurrentPipelineForwarder final : public ProcessingPipelineControl {
 public:
  void kick() override { ProcessingPipelineControl::shared().kick(); }
  asio::awaitable<bool> hasPendingLLM() override {
    auto pending = ProcessingPipelineControl::shared().hasPendingLLM();
    co_return co_await std::move(pending);
  }
  asio::awaitable<void> onSetChanged(std::string newSetId, std::optional<std::string> outgoingSetId) override {
    // The strings were taken by value and live in this coroutine's frame, so moving them on is
    // valid even if the caller's own strings are gone by the time it runs.
    auto change = ProcessingPipelineControl::shared().onSetChanged(std::move(newSetId), std::move(outgoingSetId));
    co_await std::move(change);
  }
  asio::awaitable<void> promoteVisible(std::vector<std::string> paths) override {
    auto promotion = ProcessingPipelineControl::shared().promoteVisible(std::move(paths));
    co_await std::move(promotion);
  }
  asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front) override {
    auto enqueue = ProcessingPipelineControl::shared().enqueueLLM(std::move(noteIds), force, front);
    co_await std::move(enqueue);
  }
  asio::awaitable<void> cancelLLMRequests(std::vector<std::int64_t> noteIds) override {
    auto cancel = ProcessingPipelineControl::shared().cancelLLMRequests(std::move(noteIds));
    co_await std::move(cancel);
  }
  asio::awaitable<void> cancelSource(std::int64_t sourceId, std::optional<std::uint64_t> generation) override {
    auto cancel = ProcessingPipelineControl::shared().cancelSource(sourceId, generation);
    co_await std::move(cancel);
  }
  asio::awaitable<bool> waitForSourceQuiescence(std::int64_t sourceId, std::optional<std::uint64_t> generation,
                                                std::chrono::duration<double> timeout) override {
    auto wait = ProcessingPipelineControl::shared().waitForSourceQuiescence(sourceId, generation, timeout);
    co_return co_await std::move(wait);
  }
  asio::awaitable<void> beginManualSummaryHold() override {
    auto hold = ProcessingPipelineControl::shared().beginManualSummaryHold();
    co_await std::move(hold);
  }
  asio::awaitable<void> endManualSummaryHold() override {
    auto release = ProcessingPipelineControl::shared().endManualSummaryHold();
    co_await std::move(release);
  }
};

// Guards the pointer in installedControl(), which shared() reads and install() replaces. Being
// function-local, it is constructed on first use, whichever of the two comes first.
std::mutex& installationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: callers may still hold the reference shared() gave them at exit.
std::shared_ptr<ProcessingPipelineControl>& installedControl() {
  static auto* const control = new std::shared_ptr<ProcessingPipelineControl>();
  return *control;
}

}  // namespace

ProcessingPipelineControl& ProcessingPipelineControl::shared() {
  static InstalledKickPipeline* const standIn = new InstalledKickPipeline();
  // The lock covers only the choice of control. The returned reference is used after it is
  // released, so calls into the control run without this mutex and may themselves call shared().
  std::lock_guard lock(installationMutex());
  const std::shared_ptr<ProcessingPipelineControl>& control = installedControl();
  return control ? *control : *standIn;
}

ProcessingPipelineControl& ProcessingPipelineControl::current() {
  static CurrentPipelineForwarder* const forwarder = new CurrentPipelineForwarder();
  return *forwarder;
}

void ProcessingPipelineControl::install(std::shared_ptr<ProcessingPipelineControl> control) {
  std::lock_guard lock(installationMutex());
  // If this drops the last owner of the previous control, its destructor runs while the mutex is
  // held. Such a destructor must not call shared() or install(), since the mutex is not recursive.
  installedControl() = std::move(control);
}

}  // namespace quorvel
