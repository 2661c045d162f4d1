// Cost of normalising one large watcher batch: 20,000 changes of real files in a temporary folder
// (modifications, renames of files with stable ids, deletions), as a first scan of a big vault or a
// reconciliation run hands over. Every distinct path's key resolves links through the file system.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Statement.h"
#include "sources/SourceChange.h"
#include "sources/watchers/WatcherEventNormalizer.h"

namespace quorvel {
namespace {

constexpr int kChangeCount = 20'000;

// A vault of notes in nested folders under the temporary folder, removed at exit.
class BenchVault {
 public:
  BenchVault() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qbench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~BenchVault() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path note(int index) const {
    return root_ / ("folder" + std::to_string(index % 50)) / ("note" + std::to_string(index) + ".md");
  }
  void create(int index) {
    std::filesystem::create_directories(note(index).parent_path());
    std::ofstream(note(index)) << "note " << index;
  }

 private:
  std::filesystem::path root_;
};

// Half modifications (a tenth of them reported twice), a quarter renames to files that exist, a
// quarter deletions of files that are gone; every change but the deletions carries a stable id.
std::vector<SourceChange> makeChanges(BenchVault& vault) {
  std::vector<SourceChange> changes;
  changes.reserve(kChangeCount);
  const double start = 1'735'725'600.0;
  for (int i = 0; changes.size() < static_cast<std::size_t>(kChangeCount); ++i) {
    const DbDate time = dateFromSecondsSince1970(start + (i * 7919) % 600);
    const nlohmann::json stable{{"itemId", "vol:" + std::to_string(i)}};
    switch (i % 4) {
      case 0:
      case 1:
        vault.create(i);
        changes.push_back({SourceChangeType::modified(), vault.note(i).string(), time, stable});
        if (i % 10 == 1) {
          changes.push_back({SourceChangeType::modified(), vault.note(i).string(),
                             dateFromSecondsSince1970(start + 601), stable});
        }
        break;
      case 2: {
        vault.create(i);
        const std::string from = vault.note(i + 1'000'000).string();
        changes.push_back({SourceChangeType::renamed(from, vault.note(i).string()), vault.note(i).string(),
                           time,
                           nlohmann::json{{"itemId", "vol:" + std::to_string(i)}, {"previousPath", from}}});
        break;
      }
      default:
        changes.push_back({SourceChangeType::deleted(), vault.note(i).string(), time, std::nullopt});
        break;
    }
  }
  return changes;
}

void BM_Normalize20kChanges(benchmark::State& state) {
  BenchVault vault;
  const std::vector<SourceChange> changes = makeChanges(vault);
  std::int64_t outputs = 0;
  for (auto _ : state) {
    const NormalizedWatcherBatch batch = WatcherEventNormalizer::normalize(changes);
    outputs = batch.outputCount();
    benchmark::DoNotOptimize(outputs);
  }
  state.counters["changes"] = static_cast<double>(changes.size());
  state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_Normalize20kChanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
