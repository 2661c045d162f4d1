/*
 * Runs `FileEventStream` against real folders and real inotify events while queue work and time
 * stay under the test's control. Events come from the kernel in real time, pass through `queue`,
 * which `executor` runs, and are grouped by a latency measured on the manual `clock`. Each handler
 * call lands in `deliveries` as one batch, and the tests search those batches. Because kernel
 * events arrive at their own pace, a test polls with `waitUntil` for what must come, and sends a
 * marker file through before it claims that something did not come.
 */
#include "platform/FileEventStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Creating and then writing causes more than one kernel event, so use `touchNew` where the number
// of events matters. The stream is closed on return, so the text is on its way to the kernel
// before the caller goes on.
void writeFile(const fs::path& path, const std::string& text = "text") {
  std::ofstream out(path);
  out << text;
}

// An empty file made in one step, so the kernel reports exactly one event for it.
void touchNew(const fs::path& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// Holds one watched tree, one folder outside it and the hand-driven queue and clock. The handlers
// given to the stream capture `this`, so the stream must be stopped while the fixture's members
// still exist.
class FileEventStreamTest : public ::testing::Test {
 protected:
  FileEventStreamTest() : queue("test.stream", executor), clock(executor) {}

  // Members are destroyed in reverse order, so `limits` and `deliveries` go before `stream`.
  // Stopping first and then draining the executor leaves no queued work that could reach them
  // afterwards.
  ~FileEventStreamTest() override {
    if (stream) stream->stop();
    executor.runUntilIdle();
  }

  // Records what the stream hands over and requires that it starts. Folders made before this call
  // belong to the starting tree; what is made later has to be noticed through events.
  void startStream(FileEventStream::Options options = {}) {
    stream = std::make_unique<FileEventStream>(
        root.path().string(), queue, clock,
        [this](std::vector<FileEvent> events) { deliveries.push_back(std::move(events)); },
        [this](const FileWatchLimitReached& report) { limits.push_back(report); }, std::move(options));
    ASSERT_EQ(stream->start(), FileEventStream::StartResult::started);
  }

  std::vector<FileEvent> allEvents() const {
    std::vector<FileEvent> all;
    for (const auto& batch : deliveries) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  // Asks for at least the given flags in a single event, so extra bits do not matter. An event
  // with `itemCreated | itemIsFile` matches a search for `itemCreated`, but two events carrying
  // one bit each do not match a search for both.
  bool delivered(const fs::path& path, std::uint32_t flags) const {
    auto all = allEvents();
    return std::any_of(all.begin(), all.end(), [&](const FileEvent& event) {
      return event.path == path.string() && (event.flags & flags) == flags;
    });
  }

  bool deliveredBelow(const fs::path& folder) const {
    auto all = allEvents();
    // The added slash keeps a sibling such as "fuller" from counting as below "full", and it
    // leaves out events for the folder itself.
    std::string prefix = folder.string() + "/";
    return std::any_of(all.begin(), all.end(),
                       [&](const FileEvent& event) { return event.path.rfind(prefix, 0) == 0; });
  }

  // Runs the queue, and with moveClock the clock through the latency, until done holds or a
  // generous real-time bound passes: the kernel's events arrive on their own thread.
  bool waitUntil(const std::function<bool()>& done, bool moveClock = true) {
    // The bound is on the real clock, since the manual one moves only when told to and could not
    // end the loop.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      // Checked before the clock moves, so that a result which needs no waiting is seen without
      // spending latency, and checked again afterwards for a delivery that the advance itself set
      // off.
      if (done()) return true;
      if (moveClock) clock.advance(500ms);
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Kernel events of one inotify instance keep their order: once the marker is reported, every
  // event caused before it has been read.
  void flushThroughMarker(const std::string& name) {
    fs::path marker = root / name;
    touchNew(marker);
    ASSERT_TRUE(waitUntil([&] { return delivered(marker, FileEventFlags::itemCreated); }));
  }

  TempDir root;
  TempDir outside;
  // Declared before `queue` and `clock`, which are both built from it and so must be constructed
  // later and destroyed earlier.
  ManualExecutor executor;
  SerialQueue queue;
  ManualClock clock;
  std::unique_ptr<FileEventStream> stream;
  // One entry per handler call, with the batches kept apart so that tests can count deliveries as
  // well as search them.
  std::vector<std::vector<FileEvent>> deliveries;
  std::vector<FileWatchLimitReached> limits;
};

TEST_F(FileEventStreamTest, FileWrittenRightAfterMkdirOfNewTreeIsReported) {
  startStream();
  // An inotify watch covers one folder and not the folders below it. The nested folder and its
  // file can exist before any watch is placed on them, so the stream has to look into a new folder
  // rather than rely on events from it.
  fs::create_directories(root / "a" / "b");
  writeFile(root / "a" / "b" / "x.md");

  EXPECT_TRUE(waitUntil([&] {
    return delivered(root / "a" / "b" / "x.md", FileEventFlags::itemCreated | FileEventFlags::itemIsFile);
  }));
  EXPECT_TRUE(delivered(root / "a", FileEventFlags::itemCreated | FileEventFlags::itemIsDir));
}

TEST_F(FileEventStreamTest, FolderRenamedInsideStaysWatchedAndMovedOutIsDropped) {
  fs::create_directories(root / "a" / "deep");
  startStream();

  fs::rename(root / "a", root / "c");
  // The writes below wait until the rename has been handled, so their events have to be reported
  // under the new path. A watch follows the folder itself, hence a path remembered as "a" would
  // now be out of date.
  ASSERT_TRUE(waitUntil([&] { return delivered(root / "c", FileEventFlags::itemRenamed); }));
  EXPECT_TRUE(delivered(root / "a", FileEventFlags::itemRenamed | FileEventFlags::itemIsDir));
  writeFile(root / "c" / "y.md");
  // The subfolder was not renamed itself, yet its path changed with its parent's, so the paths of
  // nested watches must be updated as well.
  writeFile(root / "c" / "deep" / "z.md");
  EXPECT_TRUE(waitUntil([&] {
    return delivered(root / "c" / "y.md", FileEventFlags::itemCreated) &&
           delivered(root / "c" / "deep" / "z.md", FileEventFlags::itemCreated);
  }));

  // The first rename already delivered an `itemRenamed` event for "c". Without clearing, the next
  // wait would end at once on that old event, before the move out of the tree had been seen.
  deliveries.clear();
  fs::rename(root / "c", outside / "c");
  ASSERT_TRUE(waitUntil([&] { return delivered(root / "c", FileEventFlags::itemRenamed); }));
  writeFile(outside / "c" / "after.md");
  writeFile(outside / "c" / "deep" / "after.md");
  // An absence can be judged only once everything caused earlier has been read, which the
  // delivered marker shows.
  flushThroughMarker("marker.md");
  for (const auto& event : allEvents()) {
    EXPECT_EQ(event.path.find("after.md"), std::string::npos) << event.path;
  }
}

TEST_F(FileEventStreamTest, ReportsRemovalModificationAndFileRename) {
  writeFile(root / "old.md");
  writeFile(root / "gone.md");
  fs::create_directories(root / "folder");
  startStream();

  fs::rename(root / "old.md", root / "new.md");
  fs::remove(root / "gone.md");
  writeFile(root / "new.md", "changed");
  fs::remove(root / "folder");

  // Each path and flag pair is searched for separately, so the rename and the modification of
  // "new.md" may arrive in one event or in two, and the order among the files is left open.
  EXPECT_TRUE(waitUntil([&] {
    return delivered(root / "old.md", FileEventFlags::itemRenamed | FileEventFlags::itemIsFile) &&
           delivered(root / "new.md", FileEventFlags::itemRenamed | FileEventFlags::itemIsFile) &&
           delivered(root / "gone.md", FileEventFlags::itemRemoved | FileEventFlags::itemIsFile) &&
           delivered(root / "new.md", FileEventFlags::itemModified | FileEventFlags::itemIsFile) &&
           delivered(root / "folder", FileEventFlags::itemRemoved | FileEventFlags::itemIsDir);
  }));
}

// The arriving half of a rename within the tree names the path the file left: a watcher can tell a
// file moved from a new file handed a deleted file's number. A file moved in from outside, or one
// written anew at a path, names none.
TEST_F(FileEventStreamTest, AFilesRenameWithinTheTreeNamesThePathItLeft) {
  writeFile(root / "old.md");
  writeFile(outside / "brought.md");
  fs::create_directories(root / "sub");
  startStream();

  fs::rename(root / "old.md", root / "sub" / "new.md");
  fs::rename(outside / "brought.md", root / "brought.md");
  writeFile(root / "written.md");
  flushThroughMarker("marker.md");
  // Takes the first event for the path that carries the rename bit, which both halves of a rename
  // have. Looking up "old.md" therefore gives the leaving half.
  const auto arrival = [&](const fs::path& path) -> std::optional<FileEvent> {
    for (const FileEvent& event : allEvents()) {
      if (event.path == path.string() && (event.flags & FileEventFlags::itemRenamed)) return event;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(arrival(root / "sub" / "new.md"));
  EXPECT_EQ(arrival(root / "sub" / "new.md")->renamedFrom, (root / "old.md").string());
  ASSERT_TRUE(arrival(root / "old.md"));
  EXPECT_EQ(arrival(root / "old.md")->renamedFrom, "");
  ASSERT_TRUE(arrival(root / "brought.md"));
  EXPECT_EQ(arrival(root / "brought.md")->renamedFrom, "");
  // Checked over everything delivered, so creations, the marker and the move from outside are
  // covered along with the halves looked up above.
  for (const FileEvent& event : allEvents()) {
    if (event.path != (root / "sub" / "new.md").string()) {
      EXPECT_EQ(event.renamedFrom, "") << event.path;
    }
  }
}

TEST_F(FileEventStreamTest, FirstEventAfterQuietGoesOutAtOnceAndTheRestIsGroupedOneLatencyLater) {
  startStream({.latency = 500ms});
  writeFile(root / "first.md", "some text");
  // The clock stands still here, so only a delivery that waits for no latency can end this wait.
  ASSERT_TRUE(waitUntil([&] { return !deliveries.empty(); }, /*moveClock=*/false));
  EXPECT_TRUE(delivered(root / "first.md", FileEventFlags::itemCreated));
  ASSERT_EQ(deliveries.size(), 1u);

  for (int i = 0; i < 3; ++i) {
    fs::path path = root / ("w" + std::to_string(i) + ".md");
    touchNew(path);
    // Wait for this file's own creation: the rest of the first write may come in between.
    ASSERT_TRUE(waitUntil(
        [&] {
          // The buffer is read from within the queue, in turn with the stream's own work there. It
          // shows that an event has arrived although it has not yet been handed over.
          std::vector<FileEvent> buffered = queue.sync([&] { return stream->bufferedEventsForTesting(); });
          return std::any_of(buffered.begin(), buffered.end(),
                             [&](const FileEvent& event) { return event.path == path.string(); });
        },
        /*moveClock=*/false));
    // Three rounds of 100 ms put the clock at 300 ms after the first delivery. The steps below
    // make it 499 ms, still one batch, and then exactly 500 ms, when the second must go out.
    clock.advance(100ms);
  }
  EXPECT_EQ(deliveries.size(), 1u) << "nothing goes out before the latency has passed";

  clock.advance(199ms);
  EXPECT_EQ(deliveries.size(), 1u);
  clock.advance(1ms);
  // No wait is needed: the advance that reaches the latency makes the delivery before it returns.
  ASSERT_EQ(deliveries.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    fs::path path = root / ("w" + std::to_string(i) + ".md");
    EXPECT_TRUE(std::any_of(deliveries[1].begin(), deliveries[1].end(), [&](const FileEvent& event) {
      return event.path == path.string();
    })) << path;
  }
}

TEST_F(FileEventStreamTest, InjectedOverflowIsOneRootEventWithRescanBits) {
  startStream();
  stream->injectOverflowForTesting();
  ASSERT_TRUE(waitUntil([&] { return !deliveries.empty(); }));
  ASSERT_EQ(allEvents().size(), 1u);
  // Compared as a whole, so the flags must be exactly 0x5; `delivered` would let further bits
  // pass.
  EXPECT_EQ(allEvents()[0], (FileEvent{root.path().string(), 0x1 | 0x4}));
}

TEST_F(FileEventStreamTest, WatchLimitOnOneFolderIsReportedOnceWhileOthersStillReport) {
  fs::create_directories(root / "full" / "below");
  fs::create_directories(root / "fine");
  std::string full = (root / "full").string();
  // Stands in for the result of adding a watch: ENOSPC, which inotify gives at the user's watch
  // limit, for this one folder and 0 for the others. That avoids using up the real limit of the
  // machine.
  startStream({.addWatchErrno = [full](const std::string& folder) { return folder == full ? ENOSPC : 0; }});
  executor.runUntilIdle();
  // The refusal is met while the starting tree is being watched, so the report is there before any
  // file changes.
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].folder, full);
  EXPECT_EQ(limits[0].root, root.path().string());

  writeFile(root / "full" / "lost.md");
  writeFile(root / "full" / "below" / "lost.md");
  writeFile(root / "fine" / "seen.md");
  EXPECT_TRUE(waitUntil([&] { return delivered(root / "fine" / "seen.md", FileEventFlags::itemCreated); }));
  flushThroughMarker("marker.md");
  // The folder under the refused one stays silent too. The write to "fine" shows that the stream
  // itself went on working.
  EXPECT_FALSE(deliveredBelow(root / "full"));
  EXPECT_EQ(limits.size(), 1u);
}

TEST_F(FileEventStreamTest, ExcludedFolderNamesGetNoWatch) {
  fs::create_directories(root / ".git");
  fs::create_directories(root / "sub");
  // Names are matched at any depth: ".git" lies directly in the root and exists before the start,
  // while "node_modules" appears later inside "sub". Both the first walk and the handling of new
  // folders must therefore apply the list.
  startStream({.excludedFolderNames = {".git", "node_modules"}});
  fs::create_directories(root / "sub" / "node_modules" / "pkg");
  writeFile(root / ".git" / "a.md");
  writeFile(root / "sub" / "node_modules" / "pkg" / "a.md");
  flushThroughMarker("marker.md");
  EXPECT_FALSE(deliveredBelow(root / ".git"));
  EXPECT_FALSE(deliveredBelow(root / "sub" / "node_modules"));
}

TEST_F(FileEventStreamTest, NothingIsHandedOverAfterStopEvenFromTheHandler) {
  startStream();
  writeFile(root / "one.md");
  ASSERT_TRUE(waitUntil([&] { return !deliveries.empty(); }));
  stream->stop();
  // A second stop must do nothing, since the fixture's destructor calls it once more.
  stream->stop();
  std::size_t before = deliveries.size();
  writeFile(root / "two.md");
  stream->injectOverflowForTesting();
  executor.runUntilIdle();
  // Moving the clock well past the 500 ms used elsewhere would fire a delivery timer that had been
  // left armed.
  clock.advance(2s);
  EXPECT_EQ(deliveries.size(), before);
}

TEST_F(FileEventStreamTest, HandlerMayStopItsOwnStream) {
  // Built by hand because the handler of `startStream` only records. The null argument leaves out
  // the handler for watch limits.
  stream = std::make_unique<FileEventStream>(
      root.path().string(), queue, clock,
      [this](std::vector<FileEvent> events) {
        deliveries.push_back(std::move(events));
        // `stop` runs while the stream is still inside its own handler call, so it must not wait
        // for that call to finish.
        stream->stop();
      },
      nullptr, FileEventStream::Options{});
  ASSERT_EQ(stream->start(), FileEventStream::StartResult::started);
  writeFile(root / "one.md");
  ASSERT_TRUE(waitUntil([&] { return !deliveries.empty(); }));
  writeFile(root / "two.md");
  clock.advance(2s);
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(FileEventStreamTest, RootThatIsMissingOrAFileCannotBeCreated) {
  writeFile(root / "file.md");
  for (const fs::path& path : {root / "missing", root / "file.md"}) {
    // Constructing with an unusable path is allowed; the refusal comes from `start`, as a result
    // value and not as an exception.
    FileEventStream failing(path.string(), queue, clock, [](std::vector<FileEvent>) {}, nullptr, {});
    EXPECT_EQ(failing.start(), FileEventStream::StartResult::cannotCreate) << path;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
