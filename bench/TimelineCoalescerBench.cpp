// Cost of one burst of item-change notices on the timeline's road: 1,000 quorvelItemsMutated
// notices of one source run, posted on the main queue through the notification centre to an
// observer that decodes each and submits it to the mutation coalescer, then the 120 ms wait that
// ends in the one handler call. Main queue and clock on one manual executor, so the figure is the
// work alone, without the wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "sources/SourceChangeNotices.h"
#include "ui/timeline/TimelineMutationCoalescer.h"

namespace quorvel {
namespace {

constexpr int kBurst = 1'000;
constexpr std::uint64_t kDebounceNanoseconds = 120'000'000;

void BM_CoalescerBurstOfOneSource(benchmark::State& state) {
  platform::ManualExecutor manual;
  platform::MainQueue main(manual);
  platform::ManualClock clock(manual);
  platform::NotificationCenter center;

  std::int64_t flushes = 0;
  std::int64_t flushedCount = 0;
  TimelineMutationCoalescer coalescer(
      kDebounceNanoseconds,
      [&](const TimelineMutationCoalescer::MutationIntent& intent) {
        ++flushes;
        flushedCount = intent.changedCount;
      },
      TimelineMutationCoalescer::Options{&main, &clock});
  const platform::NotificationCenter::Observation observation =
      center.addObserver(std::string(quorvelItemsMutated), [&](const platform::Notification& notification) {
        if (const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notification)) {
          coalescer.submit(*event);
        }
      });

  ItemsMutatedEvent event;
  event.sourceNamespace = "folder:bench";
  event.setId = "set-bench";
  event.sourceId = 7;
  event.sourceLifecycleGeneration = 1;
  event.reason = ItemsMutationReason::delta;
  event.changedCount = 1;
  event.requiresSnapshotReload = true;

  for (auto _ : state) {
    main.post([&] {
      for (int i = 0; i < kBurst; ++i) center.post(quorvelItemsMutated, event.userInfo());
    });
    manual.runUntilIdle();
    clock.advance(std::chrono::nanoseconds(kDebounceNanoseconds));
  }
  if (flushes != static_cast<std::int64_t>(state.iterations()) || flushedCount != kBurst) {
    state.SkipWithError("the burst did not end in exactly one flush of all its changes");
  }
  state.counters["notices_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoalescerBurstOfOneSource)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
