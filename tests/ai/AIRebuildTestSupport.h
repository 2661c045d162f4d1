// The world of the AI rebuild services: the AI runtime's manual world with a real health monitor,
// a presenter that records each alert and answers with a chosen button, and model files written
// into a data home of the test's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/LocalAIHealthMonitor.h"
#include "core/QuorvelPathsTestSupport.h"
#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"

namespace quorvel::testing_support {

// Records every alert; answers with `choice` from a main-queue job, as a dialog closing later would.
class RecordingAlerts : public AlertPresenter {
 public:
  explicit RecordingAlerts(platform::MainQueue& main) : main_(main) {}

  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    if (onChoice) main_.post([onChoice, answer = choice] { onChoice(answer); });
  }

  std::vector<Alert> shown;
  std::size_t choice = 1;

 private:
  platform::MainQueue& main_;
};

// A file of exactly `size` bytes that occupies no disk space (a sparse file).
inline void writeSparseFile(const std::filesystem::path& path, std::int64_t size) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream touch(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

class AIRebuildWorld : public AIRuntimeWorld {
 public:
  AIRebuildWorld() : alerts(main) {
    environment.set("XDG_DATA_HOME", dataHome.path().string());
    LocalAIHealthMonitor::Options options;
    options.mainQueue = &main;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.queueExecutor = manual.executor();
    monitor = std::make_unique<LocalAIHealthMonitor>(options);
  }
  ~AIRebuildWorld() { clock.advance(std::chrono::seconds(1)); }

  std::optional<LocalAIHealthEvent> lastHealthEvent() { return run(monitor->snapshot()).lastEvent; }
  std::filesystem::path models() const { return dataHome.path() / "tessaro" / "Models"; }

  static constexpr std::uint64_t kSixteenGiB = 17'179'869'184ULL;

  TempDir dataHome;
  testing_support::ScopedEnvironment environment;
  RecordingAlerts alerts;
  std::unique_ptr<LocalAIHealthMonitor> monitor;
  std::uint64_t memoryBytes = kSixteenGiB;
};

}  // namespace quorvel::testing_support
