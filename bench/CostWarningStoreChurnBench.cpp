// The settings file under an hour of steady change to a folder of 2,000 files that the online cost
// meter keeps metering (its projection stays below the threshold, so no decision ends it): the real
// meter over a real settings file, in virtual time on one manual executor. Every file was processed
// once through the four stages; then each second one file is edited (its stages cost again and
// complete again) and every ten seconds one file is deleted and a new one added (a new item). Gone
// items are learnt from the set of live ids, as the program learns them from its library. Reported:
// the size of settings.json before the hour and after it, beside its bound (twice the size before:
// the store holds what its decision needs, and that does not grow with the churn).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "database/processing/PipelineProcessingState.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
constexpr int kFiles = 2000;
constexpr int kSeconds = 3600;

struct ChurnWorld {
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  OnlineSourceCostWarningHoldRegistry holds{manual.executor()};
  std::set<std::int64_t> live;
  std::optional<OnlineSourceCostWarningMeter> meter;

  ChurnWorld() {
    OnlineSourceCostWarningMeter::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.mainQueue = &main;
    options.holdRegistry = &holds;
    options.queueExecutor = manual.executor();
    options.enqueueWarning = [](OnlineSourceCostWarningPending) -> asio::awaitable<void> { co_return; };
    options.liveItemIds = [this](std::vector<std::int64_t> ids) -> asio::awaitable<std::set<std::int64_t>> {
      std::set<std::int64_t> found;
      for (const std::int64_t id : ids)
        if (live.contains(id)) found.insert(id);
      co_return found;
    };
    meter.emplace(std::move(options));
  }

  void run(asio::awaitable<void> operation) {
    platform::coSpawn(main.executor(), std::move(operation));
    manual.runUntilIdle();
  }

  // One pass of the item through every stage, as the pipeline reports it.
  void process(std::int64_t item) {
    for (const PipelineStage stage : kPipelineStages) {
      run(meter->recordRequestCost({1, item, stage}, 0.00002));
      run(meter->recordStageCompletion(1, item, stage));
    }
  }

  std::uintmax_t settingsBytes() {
    run(meter->flushNow());
    defaults.synchronize();
    return std::filesystem::file_size(dir / "settings.json");
  }
};

void BM_CostWarningStoreAfterAnHourOfChurn(benchmark::State& state) {
  for (auto _ : state) {
    ChurnWorld world;
    OnlineSourceCostWarningRegistration registration;
    registration.sourceId = 1;
    registration.setId = "set-1";
    registration.sourceNamespace = "folder:/Docs";
    registration.displayName = "Docs";
    registration.sourceType = "folder";
    registration.totalItemCount = kFiles;
    registration.thresholdUSD = 5.0;
    world.run(world.meter->registerSource(registration));
    std::int64_t next = 1;
    for (; next <= kFiles; ++next) {
      world.live.insert(next);
      world.process(next);
    }
    const std::uintmax_t before = world.settingsBytes();
    for (int second = 1; second <= kSeconds; ++second) {
      // An edit of a file still there.
      const std::int64_t edited = *std::next(world.live.begin(), second % world.live.size());
      world.process(edited);
      if (second % 10 == 0) {
        world.live.erase(world.live.begin());
        world.live.insert(next);
        world.process(next);
        ++next;
      }
      world.clock.advance(1s);
    }
    const std::uintmax_t after = world.settingsBytes();
    state.counters["settings_before_KB"] = static_cast<double>(before) / 1024.0;
    state.counters["settings_after_hour_KB"] = static_cast<double>(after) / 1024.0;
    state.counters["limit_KB"] = 2.0 * static_cast<double>(before) / 1024.0;
  }
}
BENCHMARK(BM_CostWarningStoreAfterAnHourOfChurn)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorvel
