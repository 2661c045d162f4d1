// Cost of the folder watcher's full rescan of a tree of 20,000 files in 500 folders when nothing
// changed (the scan every relevant burst of file events ends in), and of starting the file event
// stream on that tree (one inotify watch per folder, each folder listed once). The tree is made
// once in a temporary folder ($TMPDIR, else /tmp), outside the timed loops, and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileEventStream.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "sources/SourceChange.h"
#include "sources/watchers/FileTreeSourceWatcher.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 20;
constexpr int kSubfoldersPerTop = 24;
constexpr int kFolderCount = kTopFolders * (1 + kSubfoldersPerTop);  // 500
constexpr int kFilesPerFolder = 40;
constexpr int kFileCount = kFolderCount * kFilesPerFolder;  // 20,000

// 20 folders under the root, 24 below each of them, 40 files in every one of the 500, all of
// extensions the folder watcher counts. The files are empty: a rescan reads only their metadata,
// and the tree then needs almost no disk space.
class BenchTree {
 public:
  BenchTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qbench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot make a temporary folder in " + pattern;
      return;
    }
    root_ = pattern;
    static const char* const kExtensions[] = {"md", "txt", "pdf", "png"};
    int fileNumber = 0;
    auto fill = [&](const fs::path& folder) {
      std::error_code failure;
      if (!fs::create_directories(folder, failure) || failure) return false;
      for (int i = 0; i < kFilesPerFolder; ++i, ++fileNumber) {
        std::ofstream file(folder /
                           ("file" + std::to_string(fileNumber) + "." + kExtensions[fileNumber % 4]));
        if (!file) return false;
      }
      return true;
    };
    for (int top = 0; top < kTopFolders && error_.empty(); ++top) {
      const fs::path topFolder = root_ / ("folder" + std::to_string(top));
      bool made = fill(topFolder);
      for (int sub = 0; made && sub < kSubfoldersPerTop; ++sub) {
        made = fill(topFolder / ("sub" + std::to_string(sub)));
      }
      if (!made) error_ = "cannot make the tree in " + root_.string() + " (disk full?)";
    }
  }
  ~BenchTree() {
    if (root_.empty()) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string root() const { return root_.string(); }
  // Empty when the tree is complete.
  const std::string& error() const { return error_; }

 private:
  fs::path root_;
  std::string error_;
};

BenchTree& tree() {
  static BenchTree shared;
  return shared;
}

// The watcher's queue, the main queue and the clock on one manual executor that this thread
// drives, so a scan runs here without a hop to another thread.
struct ManualQueues {
  ManualQueues() : mainQueue(executor), clock(executor) {}
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  platform::ManualClock clock;
  platform::NotificationCenter center;
};

std::vector<SourceChange> runScan(ManualQueues& queues, FileTreeSourceWatcher& watcher) {
  std::vector<SourceChange> result;
  bool done = false;
  platform::coSpawn(queues.mainQueue.executor(), [&]() -> asio::awaitable<void> {
    result = co_await watcher.checkForChanges();
    done = true;
  });
  queues.executor.runUntil([&] { return done; });
  return result;
}

// checkForChanges() runs the full rescan the debounce ends in: enumerate, stat and identify every
// file, compare with the snapshot. The first call, untimed, fills the snapshot.
void BM_FolderWatcherRescanUnchangedTree(benchmark::State& state) {
  if (!tree().error().empty()) {
    state.SkipWithError(tree().error().c_str());
    return;
  }
  const std::string root = tree().root();
  ManualQueues queues;
  FileTreeSourceWatcher::Options options;
  options.notificationCenter = &queues.center;
  options.mainQueue = &queues.mainQueue;
  options.clock = &queues.clock;
  options.manualExecutor = &queues.executor;
  options.kickPipeline = [] {};
  auto watcher = FolderSourceWatcher::make("folder:bench", root, std::move(options));

  if (runScan(queues, *watcher).size() != static_cast<std::size_t>(kFileCount)) {
    state.SkipWithError("the first scan did not find every file");
    return;
  }
  for (auto _ : state) {
    auto changes = runScan(queues, *watcher);
    if (!changes.empty()) {
      state.SkipWithError("a scan of the unchanged tree reported changes");
      break;
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * kFileCount);
  state.counters["files"] = kFileCount;
  state.counters["folders"] = kFolderCount;
}
BENCHMARK(BM_FolderWatcherRescanUnchangedTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Construction and start() are timed: the inotify instance, a watch on the root and each of the
// 500 folders, the listing of each, and the reader thread's launch. stop() (which joins the reader)
// and the release of the watches run outside the timing.
void BM_FileEventStreamStartOnTree(benchmark::State& state) {
  if (!tree().error().empty()) {
    state.SkipWithError(tree().error().c_str());
    return;
  }
  const std::string root = tree().root();
  platform::ManualExecutor executor;
  platform::SerialQueue queue("bench.stream", executor);
  platform::ManualClock clock(executor);
  for (auto _ : state) {
    auto stream = std::make_unique<platform::FileEventStream>(
        root, queue, clock, [](std::vector<platform::FileEvent>) {},
        [](const platform::FileWatchLimitReached&) {}, platform::FileEventStream::Options{});
    const auto result = stream->start();
    state.PauseTiming();
    stream->stop();
    stream.reset();
    executor.runUntilIdle();
    state.ResumeTiming();
    if (result != platform::FileEventStream::StartResult::started) {
      state.SkipWithError("the stream did not start (is the per-user inotify watch limit reached?)");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kFolderCount + 1));  // watches added
  state.counters["files"] = kFileCount;
  state.counters["folders"] = kFolderCount;
}
BENCHMARK(BM_FileEventStreamStartOnTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
