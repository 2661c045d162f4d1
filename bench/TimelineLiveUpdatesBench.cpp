// Cost of the timeline following the pipeline: 20,000 and 100,000 items of one day in a real
// database file, shown by the live coordinator over the program's builder, complete 1,000 at a
// time in batches of 50 (AI title, summary and finished state written, then the three notices a
// completion posts), with one reload asked for as processing starts. Counters: library builds
// started while the items completed, row reloads the table was asked for, and the process CPU
// (every thread) per completion, beside the raw reads one completion's patches make (its title,
// summary and state read directly). The virtual clock moves 100 ms per batch and with real time
// while builds and reads run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchTimelineParts.h"
#include "core/settings/LanguageSettings.h"
#include "core/time/DateStringCache.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "support/CountedTimelineSnapshotBuilder.h"
#include "support/RecordingTimelineTableSurface.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Must stay a multiple of kBatch: 1000 / 50 gives 20 full batches. With a remainder, the last
// batch would run past the ids this run is meant to complete.
constexpr std::int64_t kCompletions = 1000;
constexpr std::int64_t kBatch = 50;
// Items are dated 0.8 s apart from here, so the 100,000th falls 80,000 s later, at 22:43:20 UTC,
// still on the same day.
constexpr double kDayStartSeconds = 1741912200.0;  // 2025-03-14 00:30 UTC

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class LiveTimeline {
 public:
  // The items are stored before the coordinator exists, so its first load finds them all. The
  // constructor returns only once the full count is shown, which keeps the initial load out of the
  // figures.
  explicit LiveTimeline(std::int64_t items) : items_(items) {
    // The recursive query numbers the items from 1 to the requested count without gaps; complete()
    // relies on this when it picks its batches by id range.
    exec("WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < " +
         std::to_string(items) +
         ") INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, "
         "processing_state) SELECT id, " +
         std::to_string(bench_.identity().sourceId) +
         ", 'bench:' || id, 'notes/' || id || '.md', 'Note ' || id, " + std::to_string(kDayStartSeconds) +
         " + id * 0.8, 120, 1 FROM n;");
    builder_ = std::make_shared<testing_support::CountedTimelineSnapshotBuilder>(
        std::make_shared<TimelineDataBuilder>(bench_.database(), bench_.defaults(), DateStringCache::shared(),
                                              parts_.parts.automation));
    coordinator_ = parts_.parts.makeCoordinator(builder_, &DateStringCache::shared(), &bench_.database());
    parts_.onMain([&] {
      coordinator_->install(table_);
      coordinator_->installLiveUpdateObservers();
      coordinator_->beginBootstrap();
      coordinator_->setUseAiTitles(true);
      coordinator_->setActiveSources({bench_.identity().sourceNamespace}, true, "bench");
    });
    driveUntil([&] { return coordinator_->totalNotes() == items; });
    // Summaries are stored and read back under this language.
    lang_ = std::string(rawValue(LanguageSettings::current(parts_.parts.defaults)));
  }
  // The coordinator is released on the main queue, then the work still queued there is run while
  // the database and the other parts exist.
  ~LiveTimeline() {
    parts_.onMain([&] { coordinator_.reset(); });
    parts_.manual.runUntilIdle();
  }

  struct Figures {
    int builds = 0;
    std::size_t rowReloads = 0;
    double cpuSeconds = 0;
  };

  // Completes the items from first on, in batches.
  Figures complete(std::int64_t first) {
    // The builder's count runs on from construction, so the builds of the first load are
    // subtracted through this starting value.
    const int buildsBefore = builder_->builds;
    table_.clearRecord();
    const double cpuBefore = processCpuSeconds();
    // Posted after the starting values are taken, so a build it causes is counted.
    parts_.onMain([&] { parts_.parts.center.post(quorvelIndexingEnded); });
    for (std::int64_t batch = first; batch < first + kCompletions; batch += kBatch) {
      // BETWEEN includes both ends: the first batch covers ids 1 to 50, the next 51 to 100.
      const std::string range =
          " BETWEEN " + std::to_string(batch) + " AND " + std::to_string(batch + kBatch - 1);
      // The new values must be in the database before the notices go out, since a patch that reads
      // earlier would show the old title and state.
      exec("UPDATE items SET title_model = 'AI ' || id, processing_state = 8 WHERE id" + range +
           "; INSERT OR REPLACE INTO item_summaries(item_id, lang, inputs_hash, summary) SELECT id, '" +
           lang_ + "', 'h', 'S' FROM items WHERE id" + range + ";");
      // One turn of the main queue posts 150 notices, three for each of the 50 items.
      parts_.onMain([&] {
        for (std::int64_t id = batch; id < batch + kBatch; ++id) {
          for (std::string_view name :
               {quorvelDidUpdateModelTitle, quorvelNoteSummaryUpdated, quorvelItemProcessingComplete})
            parts_.parts.center.post(name, nlohmann::json{{"itemId", id}});
        }
      });
      parts_.clock.advance(100ms);
      // The next batch is written only when every row of this one shows its final values, so
      // batches never pile up.
      driveUntil([&] { return shownComplete(batch, batch + kBatch); });
    }
    // Whatever was asked for meanwhile runs to its end.
    parts_.settle();
    Figures figures;
    figures.builds = builder_->builds - buildsBefore;
    figures.rowReloads = 0;
    // Sums the rows of each recorded reload, so a row reloaded in two calls counts twice.
    for (const auto& rows : table_.reloadedRows) figures.rowReloads += rows.size();
    figures.cpuSeconds = processCpuSeconds() - cpuBefore;
    return figures;
  }

  // The reads one completion's three patches make, for the items from first on, directly.
  double rawReadCpuSeconds(std::int64_t first) {
    SourcesDatabase& database = bench_.database();
    const double cpuBefore = processCpuSeconds();
    for (std::int64_t id = first; id < first + kCompletions; ++id) {
      bool done = false;
      // The values come in as parameters because by-value parameters live in the coroutine's own
      // frame, while captures would live in the closure. The flag is a reference, so the loop must
      // not leave this iteration before it is set.
      auto reads = [](SourcesDatabase& db, std::int64_t itemId, std::string lang,
                      bool& finished) -> asio::awaitable<void> {
        auto read = db.performRead([itemId, lang = std::move(lang)](SourcesDatabase& store) {
          // Adding up the results gives every read a use, and the sum is handed to DoNotOptimize.
          std::size_t seen = 0;
          if (const std::optional<Item> item = store.items().getItemById(itemId)) seen += item->title.size();
          if (const std::optional<std::string> title = store.knowledge().getModelTitle(itemId))
            seen += title->size();
          seen += store.processing().getProcessingState(itemId).value_or(0);
          seen += store.knowledge().getItemSummary(itemId, lang).has_value();
          // The repeated state reads are intended, one for each of the three patches; merging them
          // would lower the baseline.
          seen += store.processing().getProcessingState(itemId).value_or(0);
          seen += store.processing().getProcessingState(itemId).value_or(0);
          return seen;
        });
        benchmark::DoNotOptimize(co_await std::move(read));
        finished = true;
      };
      platform::coSpawn(parts_.main.executor(), reads(database, id, lang_, done));
      // Waits for each item before starting the next, so the reads never overlap.
      driveUntil([&] { return done; });
    }
    return processCpuSeconds() - cpuBefore;
  }

 private:
  // Runs on the database's queue and waits, so the statements have finished when this returns.
  void exec(const std::string& sql) {
    bench_.database().dbQueue().sync([&] { bench_.database().executeSQLThrowing(sql, "bench.live"); });
  }
  void driveUntil(const std::function<bool()>& done) { parts_.driveUntil(done); }
  // Checks the half-open range from first to end. Item 51 passes only with a row titled "AI 51", a
  // summary and state 8, so all three notices must have taken effect.
  bool shownComplete(std::int64_t first, std::int64_t end) const {
    for (std::int64_t id = first; id < end; ++id) {
      const std::optional<std::int64_t> row = coordinator_->rowIndexForItemId(id);
      if (!row) return false;
      const FlatTimelineSnapshot::ItemRow* item = coordinator_->snapshot().rows[*row].item();
      if (item == nullptr || !item->hasSummary || item->processingState != 8 ||
          item->title != "AI " + std::to_string(id))
        return false;
    }
    return true;
  }

  std::int64_t items_;
  // Members are destroyed in reverse order, so the database and the parts declared here outlive
  // the builder, table and coordinator that use them.
  bench::BenchDatabase bench_{"folder", "notes", "Notes"};
  bench::BenchTimelineParts parts_;
  std::shared_ptr<testing_support::CountedTimelineSnapshotBuilder> builder_;
  testing_support::RecordingTimelineTableSurface table_;
  std::shared_ptr<FlatTimelineTableCoordinator> coordinator_;
  std::string lang_;
};

void BM_TimelineLiveCompletions(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  LiveTimeline timeline(items);
  LiveTimeline::Figures figures;
  double raw = 0;
  std::int64_t first = 1;
  for (auto _ : state) {
    figures = timeline.complete(first);
    state.PauseTiming();
    // Reads the same items just completed, so their titles and summaries exist, and stays outside
    // the timing.
    raw = timeline.rawReadCpuSeconds(first);
    state.ResumeTiming();
    // Moves on to items not yet completed; repeating a range would find its rows already in their
    // final state.
    first += kCompletions;
  }
  state.counters["builds"] = figures.builds;
  state.counters["rowReloads"] = static_cast<double>(figures.rowReloads);
  // Seconds per run become microseconds per item: 0.25 s over 1000 completions gives 250.
  state.counters["cpu_us_per_completion"] = figures.cpuSeconds / kCompletions * 1e6;
  state.counters["raw_reads_cpu_us_per_completion"] = raw / kCompletions * 1e6;
}
// One iteration completes ids 1 to 1000. Real time is reported because the database work may run
// on other threads.
BENCHMARK(BM_TimelineLiveCompletions)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel
