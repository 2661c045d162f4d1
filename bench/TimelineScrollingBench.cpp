// Cost of the timeline's scroll path over 100,000 item rows against the recording table: one user
// scroll event (the overscroll test, the lease refresh, the visible item ids from the meta cache and
// the end debounce restarted), with the prewarm setting off, where every event computes the visible
// ids, and on, where an event only hands a token to the throttler. The goal is that an event stays
// far below a frame (16 ms) whatever the number of rows: nothing on this path reads the database
// or builds row data. The prewarm runs measure what the main queue does for one window of 50 rows
// without render data (gathering the plain values) and what the prewarmer does with them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimelineParts.h"
#include "TemporaryFolder.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/timeline/TimelineCachePrewarmer.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

using Coordinator = FlatTimelineTableCoordinator;
using Row = FlatTimelineSnapshot::Row;

constexpr std::int64_t kRows = 100'000;

FlatTimelineSnapshot benchSnapshot() {
  FlatTimelineSnapshot snapshot;
  snapshot.rows.reserve(kRows);
  for (std::int64_t id = 1; id <= kRows; ++id) {
    FlatTimelineSnapshot::ItemRow row;
    row.itemId = id;
    row.id = "note:" + std::to_string(id);
    row.title = "A note of some length, number " + std::to_string(id);
    row.itemURL = "/home/user/notes/" + std::to_string(id) + ".md";
    row.timeString = "09:41";
    row.iconName = "doc.text";
    row.tags = {{"project", true, std::nullopt}, {"meeting", false, 0.8}};
    row.contentSig = 1;
    snapshot.rows.push_back(Row{row});
  }
  return snapshot;
}

// One coordinator showing the rows (shallow: no render data yet) on a 600-point table.
class ScrollBenchWorld {
 public:
  explicit ScrollBenchWorld(bool prewarm) : coordinator_(bench_.parts.makeCoordinator(nullptr)) {
    bench_.parts.defaults.setBool(PerformanceFeatureFlags::kTimelinePrewarmKey, prewarm);
    table_.viewportHeight = 600;
    onMain([&] {
      coordinator_->install(table_);
      coordinator_->applySnapshotImmediate(benchSnapshot(), std::nullopt);
    });
    bench_.manual.runUntilIdle();
  }
  ~ScrollBenchWorld() {
    coordinator_.reset();
    bench_.manual.runUntilIdle();
  }

  void onMain(const std::function<void()>& fn) { bench_.onMain(fn); }
  Coordinator& coordinator() { return *coordinator_; }
  testing_support::RecordingTimelineTableSurface& table() { return table_; }

 private:
  bench::BenchTimelineParts bench_;
  testing_support::RecordingTimelineTableSurface table_;
  std::shared_ptr<Coordinator> coordinator_;
};

void runScrollEvents(benchmark::State& state, bool prewarm) {
  ScrollBenchWorld world(prewarm);
  const void* scrollView = world.table().enclosingScrollView();
  world.onMain([&] {
    double y = 0;
    for (auto _ : state) {
      y = y > 1'900'000 ? 0 : y + 37;
      world.table().scrollTo(y);
      world.coordinator().scrollViewDidScroll(scrollView);
    }
  });
}

void BM_ScrollEventPrewarmOff(benchmark::State& state) { runScrollEvents(state, false); }
void BM_ScrollEventPrewarmOn(benchmark::State& state) { runScrollEvents(state, true); }

void BM_PrewarmGatherWindow(benchmark::State& state) {
  ScrollBenchWorld world(false);
  world.onMain([&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(world.coordinator().buildPrewarmInputs(50'000, 50'050));
    }
  });
}

void BM_PrewarmComputeWindow(benchmark::State& state) {
  ScrollBenchWorld world(false);
  std::vector<TimelineCachePrewarmer::ItemInput> inputs;
  world.onMain([&] { inputs = world.coordinator().buildPrewarmInputs(50'000, 50'050); });
  const std::unordered_map<std::int64_t, std::int64_t> citations{{50'010, 1}, {50'020, 2}};
  const std::unordered_map<std::int64_t, double> relevance{{50'010, 0.8}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(TimelineCachePrewarmer::compute(1, inputs, true, citations, relevance));
  }
}

BENCHMARK(BM_ScrollEventPrewarmOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollEventPrewarmOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrewarmGatherWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrewarmComputeWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
