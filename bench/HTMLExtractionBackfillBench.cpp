// One batch of the HTML extraction backfill as a maintenance run ends with it: 20 saved pages of
// about 200 KB each (markup, styles and scripts around some 60,000 characters of text) extracted
// again and rewritten into a database of 10,000 items. The batch runs under the pipeline's
// maintenance hold, so the pipeline waits for all of it: the counter "holdMs" is how long the hold
// was held per batch. Before each batch the pages' items get their old text and no stamp back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchDatabase.h"
#include "core/diagnostics/LogManager.h"
#include "core/time/UserIdleMonitor.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "maintenance/DatabaseMaintenanceController.h"
#include "maintenance/MaintenanceEngine.h"
#include "maintenance/MaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Result = DatabaseMaintenanceActionResult;

// Times a real maintenance controller while everything around the backfill is a stub that does no
// work. BackfillWorld owns the database, the page files, the stubs and a thread for the main
// queue. For each iteration the benchmark thread resets the page items, then requests a run and
// blocks until the controller's results callback wakes it. The stub pipeline measures the hold
// meanwhile, and the benchmark reads that figure after the run has reported. The reset must come
// before every run, or the batch would find its pages already extracted.
constexpr int kItemCount = 10000;
constexpr int kPageCount = 20;
// Pages get the explicit ids 1,000,000 to 1,000,019, far above those the database gives the 9,980
// notes, so "id >= kFirstPageId" selects the pages alone.
constexpr std::int64_t kFirstPageId = 1'000'000;

// Nothing else is due, so the run's time is the backfill's.
class IdleEngine final : public MaintenanceEngine {
 public:
  asio::awaitable<DatabaseMaintenanceMetrics> databaseMaintenanceMetrics() override {
    co_return DatabaseMaintenanceMetrics{};
  }
  asio::awaitable<bool> ensureAutoVacuumConfiguredForIncremental() override { co_return true; }
  asio::awaitable<Result> runCheckpoint(SQLiteCheckpointMode) override { co_return done("checkpoint"); }
  asio::awaitable<Result> runPragmaOptimizeIfDue() override { co_return done("pragma_optimize"); }
  asio::awaitable<Result> runFTSOptimizeIfDue() override { co_return done("fts_optimize"); }
  asio::awaitable<Result> runIncrementalVacuum(std::int64_t) override {
    co_return done("incremental_vacuum");
  }
  asio::awaitable<Result> runFullVacuumExclusive() override { co_return done("full_vacuum"); }

 private:
  // Shared by all the actions above. None of them is named "html_extraction_backfill", so the
  // results callback cannot take one for the batch.
  static Result done(std::string action) { return Result{std::move(action), {}, 0, true, "skipped_not_due"}; }
};

// Grants every hold at once and notes how long each was held.
class TimingPipeline final : public MaintenancePipeline {
 public:
  asio::awaitable<Snapshot> maintenanceSnapshot() override { co_return Snapshot{}; }
  asio::awaitable<bool> acquireMaintenanceHold(std::chrono::duration<double>) override {
    std::lock_guard lock(mutex_);
    acquiredAt_ = SteadyClock::now();
    co_return true;
  }
  // Overwrites the previous figure, so lastHoldMilliseconds() gives the latest hold, not a sum.
  // The mutex is needed because the benchmark thread reads the value while the controller's
  // coroutines write it.
  asio::awaitable<void> releaseMaintenanceHold() override {
    std::lock_guard lock(mutex_);
    lastHold_ = SteadyClock::now() - acquiredAt_;
    co_return;
  }
  void kick() override {}

  double lastHoldMilliseconds() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(lastHold_).count();
  }

 private:
  std::mutex mutex_;
  SteadyClock::time_point acquiredAt_;
  SteadyClock::duration lastHold_{};
};

// About 200 KB: a style sheet and a script, then paragraphs of text wrapped in markup.
std::string savedPage(int index) {
  // The three limits below apply to the whole string so far: about 40,000 bytes of styles, another
  // 40,000 of script, then 120,000 of wrapped paragraphs.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page " +
                     std::to_string(index) + "</title><style>";
  while (html.size() < 40000) html += ".article p span.lead { margin: 0 0 1em 0; color: #333; }\n";
  html += "</style><script>";
  while (html.size() < 80000) html += "window.dataLayer = window.dataLayer || []; dataLayer.push({a: 1});\n";
  html += "</script></head><body><main class=\"article\">";
  int paragraph = 0;
  while (html.size() < 200000) {
    html += "<div class=\"paragraph-wrapper\"><p class=\"body-text\"><span class=\"lead\">Paragraph " +
            std::to_string(paragraph++) + " of page " + std::to_string(index) +
            "</span> tells of rivers, towns and the people who keep the old roads open through "
            "the winter months.</p></div>\n";
  }
  html += "</main></body></html>";
  return html;
}

// The controller gets raw pointers to the members here, so they must outlive it. The constructor
// writes the files and items before it starts the thread and creates the controller.
class BackfillWorld {
 public:
  BackfillWorld() : database_("folder", "pages", "Pages") {
    defaults_.setString(SetManager::kCurrentSetIdKey, setId_);
    std::filesystem::create_directories(pagesFolder());
    for (int i = 0; i < kPageCount; ++i) {
      std::ofstream(pagePath(i), std::ios::binary) << savedPage(i);
    }
    fillItems();

    // The benchmark thread blocks in runBatch(), so the main queue needs a thread of its own to
    // make progress.
    mainThread_ = std::thread([this] { main_.run(); });
    DatabaseMaintenanceController::Options options;
    options.engine = &engine_;
    options.pipeline = &pipeline_;
    options.mainQueue = &main_;
    options.clock = &platform::Clock::system();
    options.defaults = &defaults_;
    options.notificationCenter = &center_;
    options.powerEvents = &power_;
    options.userActivity = &activity_;
    options.idleMonitor = &idle_;
    options.database = &database_.database();
    // Stores the result before fulfilling the promise, so runBatch() finds it on waking. The
    // exchange empties finished_, so a further report with nobody waiting does nothing instead of
    // setting the same promise twice.
    options.runResultsForTesting = [this](const std::vector<Result>& results) {
      std::lock_guard lock(mutex_);
      for (const Result& result : results)
        if (result.action == "html_extraction_backfill") last_ = result;
      if (finished_) std::exchange(finished_, std::nullopt)->set_value();
    };
    controller_ = DatabaseMaintenanceController::create(std::move(options));
  }
  ~BackfillWorld() {
    // The controller is released while its queue still runs and all it points to is alive. The
    // thread must then be joined, since destroying a joinable std::thread terminates the program.
    controller_.reset();
    main_.stop();
    mainThread_.join();
  }

  // The pages' items back to an old text of 20,000 characters, unstamped and ready for the pipeline's last
  // stage.
  void resetPages() {
    // Cutting to 20,000 characters makes the stored text differ from the full extraction again, so
    // each batch has a real rewrite to do. On the first call the content already has that length,
    // and json_remove ignores keys that are absent.
    database_.database().dbQueue().sync([&] {
      database_.database().executeSQLThrowing(
          "UPDATE items SET content = substr(content, 1, 20000), processing_state = 8, "
          "metadata_json = json_remove(metadata_json, '$.htmlExtractionVersion', '$.htmlExtractionMode', "
          "'$.htmlExtracted', '$.htmlExtractionSelectionReason') WHERE id >= " +
              std::to_string(kFirstPageId),
          "bench.resetPages");
    });
    // Clears the completion mark for this Set, so that one left by the previous batch does not
    // carry over.
    defaults_.remove(DatabaseMaintenanceController::completionKey(setId_));
  }

  Result runBatch() {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    {
      // Armed before the request: a run that finished first would find no promise to fulfil, and
      // the wait below would never end. Clearing last_ keeps an earlier batch's result from being
      // returned.
      std::lock_guard lock(mutex_);
      finished_ = std::move(finished);
      last_.reset();
    }
    controller_->requestRun(DatabaseMaintenanceTrigger::scheduler);
    done.wait();
    std::lock_guard lock(mutex_);
    if (!last_) throw std::runtime_error("the run had no backfill result");
    return *last_;
  }

  double holdMilliseconds() { return pipeline_.lastHoldMilliseconds(); }

 private:
  std::filesystem::path pagesFolder() const { return database_.root() / "pages"; }
  // Used both to write the file and for the item's "filepath", so the two cannot drift apart.
  std::string pagePath(int index) const {
    return (pagesFolder() / ("page-" + std::to_string(index) + ".html")).string();
  }

  void fillItems() {
    const std::string source = std::to_string(database_.identity().sourceId);
    database_.database().dbQueue().sync([&] {
      SourcesDatabase& db = database_.database();
      db.executeSQLThrowing("BEGIN IMMEDIATE;", "bench.fill");
      // Makes 10,000 - 20 = 9,980 notes. hex(zeroblob(400)) is 800 zeros, each replaced by "a ",
      // which gives about 1,600 characters of text per note.
      db.executeSQLThrowing(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kItemCount - kPageCount) +
              ") INSERT INTO items (source_id, item_id, display_name, title, content, modified_at, "
              "metadata_json, processing_state) SELECT " +
              source +
              ", 'note-' || i, 'note ' || i, 'Note ' || i, 'Note ' || i || ' ' || "
              "replace(hex(zeroblob(400)), '0', 'a '), 1000 + i, json_object('filepath', '/notes/note-' || i "
              "|| "
              "'.md'), 8 FROM n;",
          "bench.fill");
      // The first old text is 20,000 times "x", from 10,000 zero bytes written as hex.
      for (int i = 0; i < kPageCount; ++i) {
        db.executeSQLThrowing(
            "INSERT INTO items (id, source_id, item_id, display_name, title, content, "
            "modified_at, metadata_json, processing_state) VALUES (" +
                std::to_string(kFirstPageId + i) + ", " + source + ", 'page-" + std::to_string(i) +
                "', 'page', 'Page', replace(hex(zeroblob(10000)), '0', 'x'), 5000, json_object('filepath', "
                "'" +
                pagePath(i) + "'), 8);",
            "bench.fill");
      }
      db.executeSQLThrowing("COMMIT;", "bench.fill");
    });
  }

  // Declaration order matters: defaults_ takes its path from database_, and idle_ is built from
  // activity_, center_ and main_.
  bench::BenchDatabase database_;
  // The Set BenchDatabase registers its source in.
  std::string setId_ = "bench";
  testing_support::ScopedLogLevel quiet_{LogLevel::silent};
  platform::UserDefaults defaults_{database_.root() / "controller-settings.json"};
  platform::MainQueue main_;
  std::thread mainThread_;
  platform::NotificationCenter center_;
  platform::SystemPowerEvents power_;
  platform::UserActivity activity_{center_, false};
  UserIdleMonitor idle_{activity_, center_, main_, platform::Clock::system()};
  IdleEngine engine_;
  TimingPipeline pipeline_;
  std::shared_ptr<DatabaseMaintenanceController> controller_;
  // Guards finished_ and last_, which the benchmark thread shares with the results callback.
  std::mutex mutex_;
  std::optional<std::promise<void>> finished_;
  std::optional<Result> last_;
};

void BM_HTMLExtractionBackfillBatch(benchmark::State& state) {
  BackfillWorld world;
  double holdTotal = 0;
  std::string details;
  for (auto _ : state) {
    state.PauseTiming();
    world.resetPages();
    state.ResumeTiming();
    const Result result = world.runBatch();
    state.PauseTiming();
    details = result.details.value_or("");
    // Compares the prefix only, so whatever follows the counts may vary. The 20s are kPageCount
    // written out and must change with it.
    if (details.rfind("processed=20,updated=20,skipped=0,failed=0,", 0) != 0)
      state.SkipWithError(("unexpected batch: " + details).c_str());
    holdTotal += world.holdMilliseconds();
    state.ResumeTiming();
  }
  // A plain counter is not averaged by the library, hence the division by the iterations.
  state.counters["holdMs"] = benchmark::Counter(holdTotal / static_cast<double>(state.iterations()));
  state.SetLabel(details);
}
// With a fixed count the library does not call the function repeatedly to find one, so the costly
// world is not rebuilt for that.
BENCHMARK(BM_HTMLExtractionBackfillBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel
