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
  co_return true;
}
asio::awaitable<void> ProcessingPipelineControl::beginManualSummaryHold() { co_return; }
asio::awaitable<void> ProcessingPipelineControl::endManualSummaryHold() { co_return; }

namespace {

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
  std::lock_guard lock(installationMutex());
  const std::shared_ptr<ProcessingPipelineControl>& control = installedControl();
  return control ? *control : *standIn;
}

void ProcessingPipelineControl::install(std::shared_ptr<ProcessingPipelineControl> control) {
  std::lock_guard lock(installationMutex());
  installedControl() = std::move(control);
}

}  // namespace quorvel
