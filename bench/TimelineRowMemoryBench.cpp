// The heap the timeline holds per row over a library of realistic items (a title, a two-to-three
// sentence summary, five tags, a named source): the built snapshot alone, then the table
// coordinator (with a recording table, and with the program's Qt table and model, offscreen) once
// it has applied its first build, the peak while a second build is applied, and what is left after
// the old one is let go. Each figure sits beside the bytes of the texts the rows keep, so what lies
// beyond the text is plain. Heap is glibc's in-use count: small blocks of every arena plus the
// mapped large blocks the row vectors live in. The summary text is not kept by a row (only that it
// has one), so it is not among the row's texts.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchDatabase.h"
#include "BenchTimelineParts.h"
#include "app/qt/QtLoopTestSupport.h"
#include "core/settings/LanguageSettings.h"
#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"
#include "support/RecordingTimelineTableSurface.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/qt/timeline/TimelineTableView.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {
namespace {

constexpr double kNewestSeconds = 1741939200.0;  // 2025-03-14 08:00 UTC
constexpr int kTagNames = 200;
// Even, so the last of them shows the same titles as the third generation.
constexpr int kLaterGenerations = 10;

// SQLite's page caches grow with each reading connection a build happens to use; they are the
// database's, not the timeline's, so they are left out (and reported apart).
std::int64_t sqliteInUse() { return static_cast<std::int64_t>(sqlite3_memory_used()); }

std::int64_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd) - sqliteInUse();
}

// The bytes of the texts one snapshot's item rows keep, and how many item rows there are.
struct RowTexts {
  std::int64_t bytes = 0;
  std::int64_t itemRows = 0;
};

RowTexts rowTexts(const FlatTimelineSnapshot& snapshot) {
  RowTexts texts;
  for (const FlatTimelineSnapshot::Row& row : snapshot.rows) {
    if (const FlatTimelineSnapshot::ItemRow* item = row.item()) {
      ++texts.itemRows;
      texts.bytes += static_cast<std::int64_t>(
          item->id.size() + item->stableUUID.value_or("").size() + item->title.size() +
          item->timeString.size() + item->iconName.size() + item->itemURL.size() + item->dayKey.size());
      for (const FlatTimelineSnapshot::TagInfo& tag : item->tags)
        texts.bytes += static_cast<std::int64_t>(tag.name.size());
    } else if (const FlatTimelineSnapshot::DayRow* day = row.day()) {
      texts.bytes += static_cast<std::int64_t>(day->dayKey.size() + day->displayTitle.size());
    } else if (const FlatTimelineSnapshot::DaypartRow* part = row.daypart()) {
      texts.bytes +=
          static_cast<std::int64_t>(part->dayKey.size() + part->title.size() + part->rangeText.size());
    }
  }
  return texts;
}

// Passes builds on and notes the heap the moment each one is done, while the coordinator still
// shows the previous one: the high point of a rebuild.
class PeakNotingBuilder final : public TimelineSnapshotBuilder {
 public:
  explicit PeakNotingBuilder(std::shared_ptr<const TimelineSnapshotBuilder> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<BuildResult> buildSnapshot(
      TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    BuildResult result =
        co_await inner_->buildSnapshot(std::move(query), previousSectionsHash, std::move(overrideHeaders));
    peak = std::max(peak, heapInUse());
    co_return result;
  }
  asio::awaitable<BuildResult> buildHelpDocsSnapshot(
      std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    return inner_->buildHelpDocsSnapshot(std::move(sourceNamespace), previousSectionsHash,
                                         std::move(overrideHeaders));
  }

  mutable std::int64_t peak = 0;

 private:
  std::shared_ptr<const TimelineSnapshotBuilder> inner_;
};

class RowMemoryLibrary {
 public:
  explicit RowMemoryLibrary(std::int64_t items) : items_(items) {
    const std::string lang(rawValue(LanguageSettings::current(parts_.parts.defaults)));
    const std::string source = std::to_string(bench_.identity().sourceId);
    std::string tags = "INSERT INTO tags(id, name) VALUES ";
    for (int t = 0; t < kTagNames; ++t)
      tags += (t ? ", (" : "(") + std::to_string(t + 1) + ", 'topic-" + std::to_string(t) + "-research')";
    exec("UPDATE sources SET display_name = 'Research notes and clippings' WHERE id = " + source + ";" +
         tags + ";");
    exec("BEGIN; WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < " +
         std::to_string(items) +
         ") INSERT INTO items(id, source_id, item_id, display_name, title, modified_at, word_count, "
         "processing_state) SELECT id, " +
         source +
         ", 'bench:' || id, 'notes/meeting notes ' || id || '.md', "
         "'Quarterly planning meeting with the design team, number ' || id, " +
         std::to_string(kNewestSeconds) +
         " - id * 420.0, 640, 8 FROM n;"
         " INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) SELECT id, '" +
         lang +
         "', 'h', 'The team reviewed the roadmap for the coming quarter and agreed on three priorities. "
         "Hiring for the platform group moves to next month. Open questions go to the weekly sync.'"
         " FROM items; INSERT INTO item_tags(item_id, tag_id, source, confidence) SELECT items.id,"
         " (items.id * 7 + k.k * 31) % " +
         std::to_string(kTagNames) +
         " + 1, CASE WHEN k.k = 0 THEN 'explicit' ELSE 'llm' END, CASE WHEN k.k = 0 THEN NULL ELSE 0.8 END"
         " FROM items, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL"
         " SELECT 4) AS k; COMMIT;");
  }
  ~RowMemoryLibrary() {
    parts_.onMain([&] { coordinator_.reset(); });
    parts_.manual.runUntilIdle();
  }

  struct SnapshotFigures {
    std::int64_t held = 0;
    std::int64_t leftAfterRelease = 0;
    RowTexts texts;
  };

  // The snapshot one build makes, built and let go off the coordinator.
  SnapshotFigures snapshotAlone() {
    const TimelineDataBuilder builder(bench_.database(), bench_.defaults(), DateStringCache::shared(),
                                      parts_.parts.automation);
    const TimelineQuery query(TimelineQuery::RangeKind::all, {bench_.identity().sourceNamespace},
                              /*useAiTitles=*/true);
    SnapshotFigures figures;
    const std::int64_t before = heapInUse();
    {
      auto result = std::make_unique<TimelineDataBuilder::BuildResult>(
          bench::runToEnd(builder.buildSnapshot(query, std::nullopt, std::nullopt)));
      figures.held = heapInUse() - before;
      figures.texts = rowTexts(result->snapshot);
    }
    figures.leftAfterRelease = heapInUse() - before;
    return figures;
  }

  struct CoordinatorFigures {
    std::int64_t held = 0;
    std::int64_t rebuildPeak = 0;
    std::int64_t heldAfterRebuild = 0;
    std::int64_t heldAfterThird = 0;
    std::int64_t heldAfterLater = 0;
    std::int64_t sqliteGrowth = 0;
    RowTexts texts;
  };

  // The coordinator with its first build applied, then while and after a second one is applied;
  // the table it shows them in is counted in.
  // forget lets a table that records what it was told drop that record, which is the bench's.
  CoordinatorFigures coordinator(TimelineTableSurface& table, const std::function<void()>& forget) {
    CoordinatorFigures figures;
    const std::int64_t before = heapInUse();
    const std::int64_t sqliteBefore = sqliteInUse();
    builder_ = std::make_shared<PeakNotingBuilder>(std::make_shared<TimelineDataBuilder>(
        bench_.database(), bench_.defaults(), DateStringCache::shared(), parts_.parts.automation));
    coordinator_ = parts_.parts.makeCoordinator(builder_, &DateStringCache::shared(), &bench_.database());
    parts_.onMain([&] {
      coordinator_->install(table);
      coordinator_->beginBootstrap();
      coordinator_->setUseAiTitles(true);
      coordinator_->setActiveSources({bench_.identity().sourceNamespace}, true, "bench");
    });
    driveUntil([&] { return coordinator_->totalNotes() == items_; });
    settle();
    forget();
    figures.held = heapInUse() - before;
    figures.texts = rowTexts(coordinator_->snapshot());

    // Titles from the file names instead: every row changes, so the whole new build is applied.
    builder_->peak = 0;
    high_ = 0;
    parts_.onMain([&] { coordinator_->setUseAiTitles(false); });
    driveUntil([&] { return noteHigh(), builder_->peak > 0; });
    settle();
    forget();
    figures.rebuildPeak = std::max(builder_->peak, high_) - before;
    figures.heldAfterRebuild = heapInUse() - before;
    // A third generation shows whether each one leaves something behind or the second settled.
    builder_->peak = 0;
    parts_.onMain([&] { coordinator_->setUseAiTitles(true); });
    driveUntil([&] { return builder_->peak > 0; });
    settle();
    forget();
    figures.heldAfterThird = heapInUse() - before;
    // More generations: what each one leaves behind once they have settled.
    for (int generation = 0; generation < kLaterGenerations; ++generation) {
      builder_->peak = 0;
      parts_.onMain([&, generation] { coordinator_->setUseAiTitles(generation % 2 == 1); });
      driveUntil([&] { return builder_->peak > 0; });
      settle();
      forget();
      forget();
    }
    figures.heldAfterLater = heapInUse() - before;
    figures.sqliteGrowth = sqliteInUse() - sqliteBefore;
    return figures;
  }

 private:
  void exec(const std::string& sql) {
    bench_.database().dbQueue().sync([&] { bench_.database().executeSQLThrowing(sql, "bench.rowmemory"); });
  }
  void driveUntil(const std::function<bool()>& done) { parts_.driveUntil(done); }
  void settle() {
    parts_.settle([&] { noteHigh(); });
  }
  // The heap's high point between main-queue turns, where the apply of a build happens.
  void noteHigh() { high_ = std::max(high_, heapInUse()); }

  std::int64_t items_;
  bench::BenchDatabase bench_{"folder", "notes", "Notes"};
  bench::BenchTimelineParts parts_;
  std::shared_ptr<PeakNotingBuilder> builder_;
  std::shared_ptr<FlatTimelineTableCoordinator> coordinator_;
  std::int64_t high_ = 0;
};

double perRow(std::int64_t bytes, const RowTexts& texts) {
  return texts.itemRows == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(texts.itemRows);
}

// The second argument picks the table: 0 a recording one that keeps nothing of the rows, 1 the
// program's Qt table and its model, offscreen. The table outlives the coordinator.
void BM_TimelineRowMemory(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  testing_support::RecordingTimelineTableSurface recording;
  std::unique_ptr<TimelineTableView> view;
  if (state.range(1) == 1) {
    testing_support::qtApplication();
    view = std::make_unique<TimelineTableView>();
    view->resize(400, 300);
    view->show();
  }
  TimelineTableSurface& table = view ? static_cast<TimelineTableSurface&>(*view) : recording;
  RowMemoryLibrary library(items);
  RowMemoryLibrary::SnapshotFigures alone;
  RowMemoryLibrary::CoordinatorFigures shown;
  for (auto _ : state) {
    alone = library.snapshotAlone();
    shown = library.coordinator(table, [&] { recording.clearRecord(); });
  }
  if (view) state.counters["model_rows"] = view->timelineModel().rowCount();
  // Per item row; the day and daypart rows are counted in, they are few.
  state.counters["rows"] = static_cast<double>(alone.texts.itemRows);
  state.counters["snapshot_B_per_row"] = perRow(alone.held, alone.texts);
  state.counters["text_B_per_row"] = perRow(alone.texts.bytes, alone.texts);
  state.counters["snapshot_beyond_text_B_per_row"] = perRow(alone.held - alone.texts.bytes, alone.texts);
  state.counters["snapshot_left_after_release_B"] = static_cast<double>(alone.leftAfterRelease);
  state.counters["shown_B_per_row"] = perRow(shown.held, shown.texts);
  state.counters["shown_beyond_text_B_per_row"] = perRow(shown.held - shown.texts.bytes, shown.texts);
  state.counters["rebuild_peak_B_per_row"] = perRow(shown.rebuildPeak, shown.texts);
  state.counters["after_rebuild_B_per_row"] = perRow(shown.heldAfterRebuild, shown.texts);
  state.counters["after_third_B_per_row"] = perRow(shown.heldAfterThird, shown.texts);
  state.counters["growth_per_later_generation_B_per_row"] =
      perRow(shown.heldAfterLater - shown.heldAfterThird, shown.texts) / kLaterGenerations;
  state.counters["sqlite_growth_B"] = static_cast<double>(shown.sqliteGrowth);
}
BENCHMARK(BM_TimelineRowMemory)
    ->Args({20'000, 0})
    ->Args({100'000, 0})
    ->Args({20'000, 1})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel
