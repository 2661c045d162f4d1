// Cost of planning a reconcile of a large folder source and of the identity repair plan before it.
// The reconcile plan compares 100,000 scanned files with 100,000 rows, of which 5 % were moved, 1 %
// deleted and 1 % are new; the scanned paths lie in a real folder, so the path keys that order the
// plan resolve links as they would in use. The repair plan pairs 20,000 rows with 20,000 real files
// in a real database file: 19,000 by path, and 1,000 left-overs (copies under new names and stable
// ids, the originals still on disk but not scanned) by one read of their texts and fingerprints of
// both sides. Reported as plans per second and as files and rows handled per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/WholeFile.h"
#include "sources/reconcile/FilesystemIdentityRepairPlan.h"
#include "sources/reconcile/ReconcilePlanner.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr int kPlannerRows = 100'000;
constexpr int kRepairRows = 20'000;
constexpr int kRepairLeftOvers = 1'000;

const DbDate kStored = DbDate{} + std::chrono::hours(480000);

// Awaits an operation from the calling thread, as a caller outside the queues would.
template <class T>
T awaitResult(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T result) {
    error = e;
    if (!e) value.emplace(std::move(result));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

std::string noteName(const char* stem, int index) {
  return std::string(stem) + std::to_string(index) + ".md";
}

struct PlannerInputs {
  PlannerInputs() {
    const fs::path root = folder.path() / "vault";
    fs::create_directories(root);
    for (int i = 0; i < kPlannerRows; ++i) {
      const std::string stableId = "vol:" + std::to_string(i);
      const std::string stored = (root / noteName("note ", i)).string();
      rows.push_back({stableId, stored, kStored});
      if (i % 100 == 0) continue;  // 1 % deleted
      const std::string path =
          i % 20 == 1 ? (root / "moved" / noteName("note ", i)).string() : stored;  // 5 % moved
      files.push_back({stableId, path, kStored});
    }
    for (int i = 0; i < kPlannerRows / 100; ++i) {  // 1 % new
      files.push_back({"vol:new" + std::to_string(i), (root / noteName("new ", i)).string(), kStored});
    }
  }
  bench::TemporaryFolder folder;
  std::vector<ReconcilePlanner::SnapshotFile> files;
  std::vector<ReconcilePlanner::DatabaseItem> rows;
};

void BM_ReconcilePlan100kFiles(benchmark::State& state) {
  static const PlannerInputs inputs;
  ReconcilePlanner planner(platform::GlobalQueue::shared().executor(), platform::Clock::system());
  for (auto _ : state) {
    state.PauseTiming();
    auto files = inputs.files;
    auto rows = inputs.rows;
    state.ResumeTiming();
    const ReconcilePlanner::ReconcilePlan plan =
        awaitResult(planner.buildPlan(std::move(files), std::move(rows), {}, 1.0));
    if (plan.renamed.size() != 5'000 || plan.deleted.size() != 1'000 || plan.added.size() != 1'000) {
      state.SkipWithError("unexpected plan");
      break;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * (inputs.files.size() + inputs.rows.size()));
}
BENCHMARK(BM_ReconcilePlan100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder source whose rows and files are on disk and in the database.
class RepairInputs {
 public:
  RepairInputs() {
    root_ = fs::path(bench_.identity().sourceNamespace);
    fs::create_directories(root_ / "old");
    fs::create_directories(root_ / "moved");
    std::vector<Item> items;
    for (int i = 0; i < kRepairRows; ++i) {
      const bool leftOver = i < kRepairLeftOvers;
      const std::string text = "A note, number " + std::to_string(i) + ", with a few words in it.";
      const fs::path stored = root_ / (leftOver ? "old" : "") / noteName("note ", i);
      platform::writeFileAtomically(stored, text);
      if (leftOver) {
        const fs::path copy = root_ / "moved" / noteName("note ", i);
        platform::writeFileAtomically(copy, text);
        files_.push_back({"vol:new" + std::to_string(i), copy.string(), kStored, std::nullopt});
      } else {
        files_.push_back({"vol:" + std::to_string(i), stored.string(), kStored, std::nullopt});
      }
      Item item;
      item.sourceId = bench_.identity().sourceId;
      item.itemId = "vol:" + std::to_string(i);
      item.displayName = stored.string();
      item.title = stored.filename().string();
      item.content = text;
      item.createdAt = kStored;
      item.modifiedAt = kStored;
      item.metadata = nlohmann::json{{"filepath", stored.string()}, {"namespace", root_.string()}};
      items.push_back(std::move(item));
    }
    SourcesDatabase& database = bench_.database();
    database.dbQueue().sync([&] {
      database.withStrictMutationSavepoint("bench.insert", [&] {
        for (const Item& item : items) database.items().upsertItemThrowing(item, "bench.insert");
      });
    });
    rows_ = database.dbReadQueue().sync(
        [&] { return database.items().listFilesystemIdentityRows(bench_.identity().sourceId); });
    if (rows_.size() != static_cast<std::size_t>(kRepairRows))
      throw std::runtime_error("rows were not stored");
  }

  SourcesDatabase& database() { return bench_.database(); }
  const fs::path& root() const { return root_; }
  const std::vector<IdentityCurrentFile>& files() const { return files_; }
  const std::vector<ItemStore::FilesystemIdentityRow>& rows() const { return rows_; }

 private:
  bench::BenchDatabase bench_{"folder", "docs", "Docs"};
  fs::path root_;
  std::vector<IdentityCurrentFile> files_;
  std::vector<ItemStore::FilesystemIdentityRow> rows_;
};

void BM_IdentityRepairPlan20kRows(benchmark::State& state) {
  static RepairInputs inputs;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = inputs.files();
    auto rows = inputs.rows();
    state.ResumeTiming();
    const FilesystemIdentityRepairPlan plan = awaitResult(buildFilesystemIdentityRepairPlan(
        "folder", inputs.root(), std::move(files), std::move(rows), inputs.database()));
    if (plan.rewrites.size() != static_cast<std::size_t>(kRepairLeftOvers) || plan.ambiguousCount != 0 ||
        plan.fingerprintReads != kRepairLeftOvers) {
      state.SkipWithError("unexpected plan");
      break;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * (inputs.files().size() + inputs.rows().size()));
}
BENCHMARK(BM_IdentityRepairPlan20kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
