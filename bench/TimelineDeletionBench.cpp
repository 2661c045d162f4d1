// Cost of one deletion notice naming 1,000 items while the timeline shows 100,000 rows (1,000 days
// of a header, a daypart header and 95 items, and 1,000 days of one item): decoding the targets, the
// visibility read of the 1,000 ids on a real SQLite file (they are stored as deleted), removing their rows,
// compacting the sections and applying the result as a row diff against the recording table. Every deleted
// item is the only one of its day, so 1,000 day and daypart headers go as well. The full snapshot
// is shown again between iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchTimelineParts.h"
#include "TemporaryFolder.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

using Coordinator = FlatTimelineTableCoordinator;
using Row = FlatTimelineSnapshot::Row;
using json = nlohmann::json;

// 1,000 busy days of 97 rows and 1,000 days of a single item: 100,000 rows.
constexpr int kBusyDays = 1'000;
constexpr int kItemsPerBusyDay = 95;
constexpr int kDeletedItems = 1'000;

FlatTimelineSnapshot benchSnapshot() {
  FlatTimelineSnapshot snapshot;
  std::int64_t nextId = 1;
  const auto add = [&snapshot](Row row) { snapshot.rows.push_back(std::move(row)); };
  for (int day = 0; day < kBusyDays + kDeletedItems; ++day) {
    FlatTimelineSnapshot::DayRow header;
    header.dayKey = "day-" + std::to_string(day);
    header.displayTitle = "Day " + std::to_string(day);
    header.contentSig = 1;
    add(Row{header});
    FlatTimelineSnapshot::DaypartRow part;
    part.dayKey = header.dayKey;
    part.startHour = 6;
    part.endHour = 11;
    part.title = "Morning";
    part.rangeText = "06:00 – 11:59";
    part.contentSig = 1;
    add(Row{part});
    const int items = day < kBusyDays ? kItemsPerBusyDay : 1;
    for (int item = 0; item < items; ++item) {
      FlatTimelineSnapshot::ItemRow row;
      row.itemId = nextId++;
      row.id = "note:" + std::to_string(*row.itemId);
      row.dayKey = header.dayKey;
      row.title = "A note of some length, number " + std::to_string(*row.itemId);
      row.itemURL = "/home/user/notes/" + std::to_string(*row.itemId) + ".md";
      row.hasSummary = item % 3 == 0;
      row.contentSig = 1;
      add(Row{row});
    }
  }
  return snapshot;
}

class DeletionBenchWorld {
 public:
  DeletionBenchWorld() : database_("folder", "notes", "Notes") {
    coordinator_ = bench_.parts.makeCoordinator(nullptr, nullptr, &database_.database());
    onMain([&] {
      coordinator_->install(table_);
      coordinator_->installLiveUpdateObservers();
    });
    snapshot_ = benchSnapshot();
    // The items of the single-item days, the last rows, are the ones deleted, stored as deleted.
    std::string insert = "INSERT INTO items(id, source_id, item_id, display_name, title, deleted) VALUES ";
    json deleted = json::array();
    for (std::size_t i = snapshot_.rows.size(); i-- > 0 && deleted.size() < kDeletedItems;) {
      const auto* item = snapshot_.rows[i].item();
      if (item == nullptr) continue;
      const std::string id = std::to_string(*item->itemId);
      if (!deleted.empty()) insert += ",";
      insert += "(" + id + ", " + std::to_string(database_.identity().sourceId) + ", 'n" + id + "', 'n" + id +
                "', 'n" + id + "', 1)";
      deleted.push_back(json{{"itemId", *item->itemId}, {"filepath", item->itemURL}, {"namespace", "notes"}});
    }
    database_.database().dbQueue().sync(
        [&] { database_.database().executeSQLThrowing(insert, "bench.deleted-items"); });
    notice_ = json{{"deletedItems", std::move(deleted)}};
  }
  ~DeletionBenchWorld() {
    coordinator_.reset();
    bench_.manual.runUntilIdle();
  }

  void onMain(const std::function<void()>& fn) { bench_.onMain(fn); }
  void showAll() {
    onMain([&] { coordinator_->applySnapshotImmediate(snapshot_, std::nullopt); });
    bench_.manual.runUntilIdle();
  }
  // Posts the notice and waits for the database's answer and the row diff it leads to.
  void deleteItems() {
    const std::size_t before = coordinator_->snapshot().rows.size();
    onMain([&] { bench_.parts.center.post(quorvelItemDeleted, notice_); });
    while (coordinator_->snapshot().rows.size() == before) {
      if (bench_.manual.runUntilIdle() == 0) std::this_thread::yield();
    }
  }
  std::size_t shownRows() const { return coordinator_->snapshot().rows.size(); }
  std::size_t tableRows() const { return static_cast<std::size_t>(table_.numberOfRows()); }

 private:
  bench::BenchTimelineParts bench_;
  bench::BenchDatabase database_;
  testing_support::RecordingTimelineTableSurface table_;
  std::shared_ptr<Coordinator> coordinator_;
  FlatTimelineSnapshot snapshot_;
  json notice_;
};

void BM_DeleteThousandItemsFromHundredThousandRows(benchmark::State& state) {
  DeletionBenchWorld world;
  std::size_t shownBefore = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.showAll();
    shownBefore = world.shownRows();
    state.ResumeTiming();
    world.deleteItems();
    state.PauseTiming();
    if (world.tableRows() != world.shownRows()) state.SkipWithError("the table and the snapshot differ");
    state.ResumeTiming();
  }
  state.counters["rowsBefore"] = static_cast<double>(shownBefore);
  state.counters["rowsAfter"] = static_cast<double>(world.shownRows());
}
BENCHMARK(BM_DeleteThousandItemsFromHundredThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
