// Cost of applying one timeline snapshot to the table as a row diff: two snapshots of 100,000 rows
// (1,000 days of a header, a daypart header and 98 items) that differ in 1% of their rows (a third
// each removed, inserted and changed, the order kept), applied back and forth. Against the
// recording table the figure is the coordinator's work alone (identities, signatures, caches, the
// diff); against the Qt table view under the offscreen platform it adds the model's signals and
// the view's reaction to them. The order-change runs swap two days, which reloads the whole table;
// the reset run is a whole-table reload of the Qt view alone, the baseline the range signals are
// weighed against. The reloads queued for rows far from the visible ones are worked off between
// iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BenchTimelineParts.h"
#include "TemporaryFolder.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/qt/timeline/TimelineTableView.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

using Coordinator = FlatTimelineTableCoordinator;
using Row = FlatTimelineSnapshot::Row;

constexpr int kDays = 1'000;
constexpr int kItemsPerDay = 98;
constexpr int kChangedRows = 1'000;

Row benchDayRow(int day) {
  FlatTimelineSnapshot::DayRow row;
  row.dayKey = "day-" + std::to_string(day);
  row.displayTitle = "Day " + std::to_string(day);
  row.isReady = true;
  row.contentSig = 1;
  return Row{row};
}

Row benchDaypartRow(int day) {
  FlatTimelineSnapshot::DaypartRow row;
  row.dayKey = "day-" + std::to_string(day);
  row.startHour = 6;
  row.endHour = 11;
  row.title = "Morning";
  row.rangeText = "06:00 – 11:59";
  row.isReady = true;
  row.contentSig = 1;
  return Row{row};
}

Row benchItemRow(std::int64_t itemId, std::int64_t sig) {
  FlatTimelineSnapshot::ItemRow row;
  row.id = "note:" + std::to_string(itemId);
  row.itemId = itemId;
  row.title = "A note of some length, number " + std::to_string(itemId);
  row.timeString = "09:41";
  row.iconName = "doc.text";
  row.itemURL = "/home/user/notes/" + std::to_string(itemId) + ".md";
  row.tags = {{"alpha", true, std::nullopt}, {"beta", false, 0.8}};
  row.contentSig = sig;
  return Row{row};
}

struct BenchSnapshots {
  FlatTimelineSnapshot base;
  // 1% of the rows removed, inserted or changed, in the same order.
  FlatTimelineSnapshot onePercent;
  // The first two days trade places.
  FlatTimelineSnapshot reordered;
};

const BenchSnapshots& benchSnapshots() {
  static const BenchSnapshots snapshots = [] {
    BenchSnapshots made;
    std::vector<std::vector<Row>> days;
    for (int day = 0; day < kDays; ++day) {
      std::vector<Row> rows{benchDayRow(day), benchDaypartRow(day)};
      for (int item = 0; item < kItemsPerDay; ++item) rows.push_back(benchItemRow(day * 1000 + item, 1));
      days.push_back(std::move(rows));
    }
    for (const auto& rows : days) made.base.rows.insert(made.base.rows.end(), rows.begin(), rows.end());

    std::mt19937 random(100'000);
    std::uniform_int_distribution<std::size_t> anyRow(0, made.base.rows.size() - 1);
    std::set<std::size_t> chosen;
    while (chosen.size() < kChangedRows) {
      const std::size_t row = anyRow(random);
      if (made.base.rows[row].item() != nullptr) chosen.insert(row);
    }
    std::int64_t nextNewId = 10'000'000;
    std::size_t nth = 0;
    for (std::size_t row = 0; row < made.base.rows.size(); ++row) {
      const Row& source = made.base.rows[row];
      if (chosen.count(row) == 0) {
        made.onePercent.rows.push_back(source);
        continue;
      }
      switch (nth++ % 3) {
        case 0:  // removed
          break;
        case 1:  // changed in place
          made.onePercent.rows.push_back(benchItemRow(*source.item()->itemId, 2));
          break;
        default:  // a new item after it
          made.onePercent.rows.push_back(source);
          made.onePercent.rows.push_back(benchItemRow(nextNewId++, 1));
          break;
      }
    }

    std::swap(days[0], days[1]);
    for (const auto& rows : days)
      made.reordered.rows.insert(made.reordered.rows.end(), rows.begin(), rows.end());
    return made;
  }();
  return snapshots;
}

QCoreApplication& benchQtApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "TimelineTableDiffBench";
  static char* argv[] = {name, nullptr};
  return *new QApplication(argc, argv);
}

// One coordinator on a main queue of a manual executor, with quiet collaborators of its own.
class DiffBenchWorld {
 public:
  DiffBenchWorld() : coordinator_(bench_.parts.makeCoordinator(nullptr)) {}
  ~DiffBenchWorld() {
    coordinator_.reset();
    bench_.manual.runUntilIdle();
  }

  void onMain(const std::function<void()>& fn) { bench_.onMain(fn); }
  void install(TimelineTableSurface& table) {
    onMain([&] { coordinator_->install(table); });
  }
  void apply(const FlatTimelineSnapshot& snapshot) {
    onMain([&] { coordinator_->applySnapshotImmediate(snapshot, std::nullopt); });
  }
  void drain() { bench_.manual.runUntilIdle(); }
  std::int64_t shownRows() const { return static_cast<std::int64_t>(coordinator_->snapshot().rows.size()); }

 private:
  bench::BenchTimelineParts bench_;
  std::shared_ptr<Coordinator> coordinator_;
};

// Applies first and second in turn, one per iteration, starting from first.
void runAlternating(benchmark::State& state, DiffBenchWorld& world, TimelineTableSurface& table,
                    const FlatTimelineSnapshot& first, const FlatTimelineSnapshot& second,
                    const std::function<void()>& settle) {
  world.install(table);
  world.apply(first);
  settle();
  bool toSecond = true;
  for (auto _ : state) {
    world.apply(toSecond ? second : first);
    state.PauseTiming();
    world.drain();
    settle();
    if (table.numberOfRows() != world.shownRows()) state.SkipWithError("the table and the snapshot differ");
    toSecond = !toSecond;
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(world.shownRows());
}

void BM_DiffOnePercentAgainstRecordingTable(benchmark::State& state) {
  DiffBenchWorld world;
  testing_support::RecordingTimelineTableSurface table;
  table.viewportHeight = 800;
  runAlternating(state, world, table, benchSnapshots().base, benchSnapshots().onePercent,
                 [&] { table.clearRecord(); });
}

void BM_OrderChangeAgainstRecordingTable(benchmark::State& state) {
  DiffBenchWorld world;
  testing_support::RecordingTimelineTableSurface table;
  table.viewportHeight = 800;
  runAlternating(state, world, table, benchSnapshots().base, benchSnapshots().reordered,
                 [&] { table.clearRecord(); });
}

void BM_DiffOnePercentAgainstQtView(benchmark::State& state) {
  benchQtApplication();
  DiffBenchWorld world;
  TimelineTableView view;
  view.resize(800, 800);
  view.show();
  runAlternating(state, world, view, benchSnapshots().base, benchSnapshots().onePercent,
                 [] { QCoreApplication::processEvents(); });
}

void BM_OrderChangeAgainstQtView(benchmark::State& state) {
  benchQtApplication();
  DiffBenchWorld world;
  TimelineTableView view;
  view.resize(800, 800);
  view.show();
  runAlternating(state, world, view, benchSnapshots().base, benchSnapshots().reordered,
                 [] { QCoreApplication::processEvents(); });
}

// The whole-table reload of the Qt view alone, without the coordinator's diff.
void BM_ResetOfQtView(benchmark::State& state) {
  benchQtApplication();
  DiffBenchWorld world;
  TimelineTableView view;
  view.resize(800, 800);
  view.show();
  world.install(view);
  world.apply(benchSnapshots().base);
  QCoreApplication::processEvents();
  for (auto _ : state) {
    view.reloadData();
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(view.numberOfRows());
}

BENCHMARK(BM_DiffOnePercentAgainstRecordingTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderChangeAgainstRecordingTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffOnePercentAgainstQtView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderChangeAgainstQtView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetOfQtView)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
