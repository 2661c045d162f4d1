/*
 * Checks the browser clips watcher, which asks its delegate to drain queue folders, and two stub
 * watchers that log a line and report nothing. The clips fixture puts watcher, main queue and
 * clock on one ManualExecutor, so work moves when a test runs the executor or advances the clock,
 * while kernel file events arrive in real time. Two paths are kept apart: batches reaching the
 * delegate are empty and mean that a drain is wanted, and checkForChanges lists the clips. The
 * fixture's start normally delivers one startup batch, so later batches are counted from there.
 * Log lines are checked through captured standard output.
 */
#include "sources/watchers/ChromeSourceWatcher.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/PlatformError.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "sources/watchers/StubSourceWatchers.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::TempDir;

// The stream closes when the function returns, so the text is on its way to the file before the
// next step lists or reads it. The parent folder must exist already.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The arguments are spliced in without escaping, so they must hold no quotes or backslashes. The
// note in the metadata is there to be found again in the listed change.
std::string clipJson(const std::string& url, const std::string& timestamp) {
  return R"({"url":")" + url + R"(","title":"A page","content":"Some words","timestamp":")" + timestamp +
         R"(","metadata":{"note":"kept"}})";
}

using testing_support::countOccurrences;
using testing_support::RecordingWatcherDelegate;
using RecordingDelegate = RecordingWatcherDelegate;

// Members are destroyed in reverse order, so the watcher goes before the clock and queues it
// points to, and the temporary folder goes last.
class ChromeWatcherTest : public ::testing::Test {
 protected:
  ChromeWatcherTest() : mainQueue(executor), clock(executor) {}
  // Stopping first and then running the executor lets queued jobs finish while the fixture's
  // members still exist.
  ~ChromeWatcherTest() override {
    if (watcher) watcher->stopWatching();
    executor.runUntilIdle();
  }

  // The options carry plain pointers to fixture members. A test that swaps one for a local object
  // must release the watcher before that object ends.
  SourceWatcherOptions options() {
    SourceWatcherOptions result;
    result.mainQueue = &mainQueue;
    result.clock = &clock;
    result.manualExecutor = &executor;
    return result;
  }

  // The path the watcher reports for a folder of the test.
  static fs::path standardized(const fs::path& folder) { return fs::weakly_canonical(folder); }

  // The delegate is set before the start, or the startup drain request would find nobody to tell.
  // Running the executor afterwards delivers that request, so a test normally continues with one
  // batch recorded.
  void start(std::vector<fs::path> folders, SourceWatcherOptions opts) {
    watcher = ChromeSourceWatcher::make("chrome:test", std::move(folders), std::move(opts));
    watcher->setDelegate(delegate);
    watcher->startWatching();
    executor.runUntilIdle();
  }
  void start(std::vector<fs::path> folders) { start(std::move(folders), options()); }

  // The kernel's events arrive on their own thread: run the queues, and the clock through the
  // stream's latency and the debounce, until that many batches arrived or a generous bound passes.
  bool waitForBatches(std::size_t count) {
    // The bound is in real time because the kernel's thread does not follow the manual clock. Each
    // round moves the manual clock 300 ms, more than the 200 ms debounce, and then sleeps briefly
    // to give that thread a turn.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      clock.advance(300ms);
      if (delegate->batches.size() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Asks for a listing directly, without an event or a debounce.
  std::vector<SourceChange> scanNow() { return testing_support::scanNow(executor, mainQueue, *watcher); }

  // Keeps the listing's order, which is part of what the tests check.
  std::vector<std::string> scannedPaths() {
    std::vector<std::string> paths;
    for (const auto& change : scanNow()) paths.push_back(change.path);
    return paths;
  }

  TempDir root;
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  platform::ManualClock clock;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<ChromeSourceWatcher> watcher;
};

TEST_F(ChromeWatcherTest, FoldersThatStandardiseToOnePathAreCreatedWatchedOnceAndDrainedAtStartup) {
  const fs::path queue = root / "clips" / "queue";
  fs::create_directories(root / "elsewhere");
  // The link is made while its target does not exist yet; the start creates the queue folder and
  // the link then leads to it.
  fs::create_directory_symlink(queue, root / "elsewhere" / "link");
  // Four spellings of one folder: plain, with a dot and a trailing slash, through a missing folder
  // and back, and through the link.
  std::vector<fs::path> given = {queue, root / "clips" / "." / "queue" / "",
                                 root / "clips" / "missing" / ".." / "queue", root / "elsewhere" / "link"};
  CaptureStdout();
  start(given);
  // Well past the debounce, so a second drain request would show up in the captured output.
  clock.advance(2s);
  std::string out = GetCapturedStdout();

  EXPECT_TRUE(fs::is_directory(queue)) << "a missing queue folder is made with its parents";
  // The folders are kept as given, all four of them, while the active list holds the one path they
  // come down to.
  EXPECT_EQ(watcher->folders(), given);
  EXPECT_EQ(watcher->activeFolders(), std::vector<fs::path>{standardized(queue)});
  EXPECT_EQ(watcher->sourceType(), "chrome");
  EXPECT_NE(out.find(".fileWatcher - ℹ️ Browser Clips watcher started for 1 queue folder(s)"),
            std::string::npos)
      << out;
  EXPECT_EQ(countOccurrences(out, "Browser Clips watcher requested a queue drain (startup)"), 1u) << out;
  // This text stops at the bracket and matches any reason, so together with the line before it
  // proves that startup was the one request made.
  EXPECT_EQ(countOccurrences(out, "Browser Clips watcher requested a queue drain ("), 1u) << out;
  ASSERT_EQ(delegate->batches.size(), 1u);
  // An empty batch is the drain request itself: it tells the delegate to look, not what was found.
  EXPECT_TRUE(delegate->batches[0].empty());
}

TEST_F(ChromeWatcherTest, NoUsableFolderThrowsCodeOneAndLeavesNothingActive) {
  struct Case {
    std::string name;
    fs::path folder;
    bool warns;  // a folder that cannot be made is worth a warning, a plain file is not
  };
  writeFile(root / "plain", "not a folder");
  const fs::path below = root / "plain" / "queue";
  // A folder below a plain file cannot be created and fails with "Not a directory". The plain file
  // itself is already there, so it is merely no folder and gets no warning of its own.
  for (const auto& c :
       {Case{"below a plain file", below, true}, Case{"a plain file", root / "plain", false}}) {
    SCOPED_TRACE(c.name);
    // A watcher of its own, since the fixture's start would let the exception out of the helper.
    auto failing = ChromeSourceWatcher::make("chrome:x", {c.folder}, options());
    failing->setDelegate(delegate);
    CaptureStdout();
    try {
      failing->startWatching();
      // Reached if the start does not throw, which is the failure the test looks for.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "ChromeSourceWatcher");
      EXPECT_EQ(error.code, 1);
      EXPECT_STREQ(error.what(), "No Browser Clips folder is accessible");
    }
    // Runs whatever a failed start might have left queued, so the empty delegate checked at the
    // end means something.
    executor.runUntilIdle();
    clock.advance(2s);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(".fileWatcher - ❌ Browser Clips watcher start failed: no queue folder is accessible"),
              std::string::npos)
        << out;
    // Comparing the search result with the expected flag checks both directions: the warning is
    // there in the first case and absent in the second.
    EXPECT_EQ(out.find("⚠️ Browser Clips watcher cannot access " + standardized(c.folder).string() +
                       ": Not a directory") != std::string::npos,
              c.warns)
        << out;
    EXPECT_TRUE(failing->activeFolders().empty());
    EXPECT_FALSE(fs::exists(below));
  }
  EXPECT_TRUE(delegate->batches.empty());
}

TEST_F(ChromeWatcherTest, UnusableFoldersAreSkippedWhenAnotherRemains) {
  writeFile(root / "plain", "not a folder");
  CaptureStdout();
  // The good folder does not exist either; it is created by the start, while the two unusable ones
  // do not make the start fail.
  start({root / "plain" / "queue", root / "plain", root / "good"});
  std::string out = GetCapturedStdout();
  EXPECT_EQ(watcher->activeFolders(), std::vector<fs::path>{standardized(root / "good")});
  EXPECT_NE(out.find("Browser Clips watcher started for 1 queue folder(s)"), std::string::npos) << out;
  // One request for the whole watcher, not one for each folder given.
  EXPECT_EQ(delegate->batches.size(), 1u);
}

TEST_F(ChromeWatcherTest, BurstOfCallbacksGivesOneFseventsDrainAfterTheLast) {
  start({root / "q"});
  ASSERT_EQ(delegate->batches.size(), 1u);  // startup
  CaptureStdout();
  // Ten callbacks at 0, 100, ... 900 ms. Each comes within 200 ms of the one before and restarts
  // the wait, so the drain is due at 1100 ms.
  for (int callback = 0; callback < 10; ++callback) {
    if (callback > 0) clock.advance(100ms);
    watcher->injectStreamCallbackForTesting();
    executor.runUntilIdle();
  }
  // The clock now stands at 1099 ms, one short of the drain; the next step of 1 ms must bring it.
  clock.advance(199ms);
  EXPECT_EQ(delegate->batches.size(), 1u) << "the debounce waits 0.2 s after the last callback";
  clock.advance(1ms);
  EXPECT_EQ(delegate->batches.size(), 2u);
  // Leaves time for a second drain, which would show that an earlier callback's wait had not been
  // replaced.
  clock.advance(2s);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(delegate->batches.size(), 2u);
  EXPECT_TRUE(delegate->allBatchesEmpty());
  EXPECT_EQ(countOccurrences(out, "ℹ️ Browser Clips watcher requested a queue drain (fsevents)"), 1u)
      << out;
}

TEST_F(ChromeWatcherTest, FilesWrittenIntoTheQueueRequestADrainNotTheClips) {
  start({root / "q"});
  CaptureStdout();
  writeFile(root / "q" / "2024-05-01-a.json", clipJson("https://example.com/a", "2024-05-01T12:00:00Z"));
  // Batch 1 is the startup request, so the event's own request is batch 2.
  bool arrived = waitForBatches(2);
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(delegate->allBatchesEmpty()) << "the delegate gets drain requests, never clips";
  EXPECT_NE(out.find("Browser Clips watcher requested a queue drain (fsevents)"), std::string::npos) << out;
  // The clip is found by asking for a listing, which is what a delegate does once told to drain.
  EXPECT_EQ(scanNow().size(), 1u);
}

TEST_F(ChromeWatcherTest, ListingKeepsVisibleJsonFilesByNameAsTheirEnvelopesRecordThem) {
  const fs::path queue = root / "q";
  fs::create_directories(queue / "sub");
  // Written before a.json, so the expected order below cannot come from the order of creation. The
  // capital extension counts like a small one.
  writeFile(queue / "b.JSON", clipJson("https://example.com/b", "2024-05-02T08:30:00Z"));
  writeFile(queue / "a.json", clipJson("https://example.com/a", "2024-05-01T12:00:00Z"));
  // Three files that must not be listed: one whose name does not end in .json, one hidden, and one
  // in a subfolder, as the listing does not go down.
  writeFile(queue / "c.json.tmp", clipJson("https://example.com/c", "2024-05-03T00:00:00Z"));
  writeFile(queue / ".hidden.json", clipJson("https://example.com/h", "2024-05-03T00:00:00Z"));
  writeFile(queue / "sub" / "0.json", clipJson("https://example.com/s", "2024-05-03T00:00:00Z"));
  start({queue});

  auto changes = scanNow();
  ASSERT_EQ(changes.size(), 2u);
  // Listed paths start with the standardised folder, which can differ from the folder given when a
  // link lies on the way.
  const fs::path folder = standardized(queue);
  EXPECT_EQ(changes[0].path, (folder / "a.json").string());
  EXPECT_EQ(changes[1].path, (folder / "b.JSON").string());
  for (const auto& change : changes) {
    // The same file is read again with the envelope reader, so the listing must agree with it on
    // time and metadata.
    auto envelope = ChromeClipEnvelope::load(change.path);
    EXPECT_EQ(change.type, SourceChangeType::added());
    EXPECT_EQ(change.timestamp, envelope.timestamp) << "the clip's own time, not the file's";
    EXPECT_EQ(change.metadata, envelope.metadataDictionary());
  }
  // A fixed time, so the check does not rest on the envelope reader agreeing with itself.
  EXPECT_EQ(changes[0].timestamp, *parseInternetDateTime("2024-05-01T12:00:00Z"));
  // The clip's own metadata sits one level down, under source_metadata.
  EXPECT_EQ((*changes[0].metadata)["source_metadata"]["note"], "kept");
  EXPECT_EQ(delegate->batches.size(), 1u) << "listing reports nothing to the delegate";
}

TEST_F(ChromeWatcherTest, OneNameInTwoFoldersListsTheSmallerFullPathFirst) {
  const fs::path z = root / "z";
  const fs::path a = root / "a";
  fs::create_directories(z);
  fs::create_directories(a);
  writeFile(z / "0.json", clipJson("https://example.com/0", "2024-05-01T12:00:00Z"));
  writeFile(z / "1.json", clipJson("https://example.com/z1", "2024-05-01T12:00:00Z"));
  writeFile(a / "1.json", clipJson("https://example.com/a1", "2024-05-01T12:00:00Z"));
  // z is given first. 0.json leads because names are compared before folders; for the two files
  // named 1.json the full path decides, so a comes before z although it was given second.
  start({z, a});
  EXPECT_EQ(scannedPaths(), (std::vector<std::string>{(standardized(z) / "0.json").string(),
                                                      (standardized(a) / "1.json").string(),
                                                      (standardized(z) / "1.json").string()}));
}

TEST_F(ChromeWatcherTest, UnlistableFolderContributesNothingSilently) {
  const fs::path shut = root / "shut";
  const fs::path open = root / "open";
  fs::create_directories(shut);
  fs::create_directories(open);
  writeFile(shut / "1.json", clipJson("https://example.com/1", "2024-05-01T12:00:00Z"));
  writeFile(open / "2.json", clipJson("https://example.com/2", "2024-05-01T12:00:00Z"));
  auto opts = options();
  // The hook is called with the standardised path, so the comparison needs that spelling.
  const std::string refused = standardized(shut).string();
  // A zero lets the real listing go ahead; any other value stands for the errno of a failed one.
  opts.listErrno = [refused](const std::string& folder) { return folder == refused ? EACCES : 0; };
  start({shut, open}, opts);
  // Capturing begins after the start, so the empty output checked below is that of the listing
  // alone.
  CaptureStdout();
  auto paths = scannedPaths();
  std::string out = GetCapturedStdout();
  EXPECT_EQ(paths, std::vector<std::string>{(standardized(open) / "2.json").string()});
  EXPECT_EQ(out, "");
}

TEST_F(ChromeWatcherTest, InvalidClipIsLoggedOncePerStartAndLeftInPlace) {
  const fs::path queue = root / "q";
  fs::create_directories(queue);
  const std::string badText = R"({"title":"no address","content":"words"})";
  writeFile(queue / "bad.json", badText);
  writeFile(queue / "good.json", clipJson("https://example.com/g", "2024-05-01T12:00:00Z"));
  start({queue});
  const std::string line = ".fileWatcher - ❌ Browser Clips invalid envelope bad.json: Clip is missing url";

  // One capture spans two listings. The good clip is returned both times, while the line about the
  // bad one appears once.
  CaptureStdout();
  EXPECT_EQ(scanNow().size(), 1u);
  EXPECT_EQ(scanNow().size(), 1u);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(countOccurrences(out, line), 1u) << out;

  // Started again without a stop in between. The record of reported clips begins afresh, so the
  // same line is due once more.
  watcher->startWatching();
  executor.runUntilIdle();
  CaptureStdout();
  EXPECT_EQ(scannedPaths(), std::vector<std::string>{(standardized(queue) / "good.json").string()});
  out = GetCapturedStdout();
  EXPECT_EQ(countOccurrences(out, line), 1u) << "reported again after a restart: " << out;
  EXPECT_EQ(readFile(queue / "bad.json"), badText) << "the watcher never changes a clip";

  // This text fails in the JSON parser, not in the envelope's own checks, so the line carries the
  // library's message; its opening is compared and the rest left open.
  writeFile(queue / "broken.json", "{not json");
  CaptureStdout();
  scanNow();
  out = GetCapturedStdout();
  EXPECT_NE(out.find("Browser Clips invalid envelope broken.json: [json.exception.parse_error"),
            std::string::npos)
      << out;
}

// A clip file past the reader's bound is refused alone: set aside beside itself, told once, and
// the clips after it listed; a pipe or a link named like a clip is passed over, never opened (a
// pipe held the queue until something wrote to it).
TEST_F(ChromeWatcherTest, AClipPastTheBoundIsSetAsideAloneAndOnlyRegularFilesAreRead) {
  const fs::path queue = root / "q";
  fs::create_directories(queue);
  const fs::path large = queue / "1-large.json";
  {
    std::ofstream out(large, std::ios::binary);
    out << R"({"url":"https://example.com/l","content":"x","metadata":{"m":")";
  }
  // Grows the file to one byte past the bound without writing the bytes out. The stream above is
  // in a block of its own so that it is closed before the size changes.
  fs::resize_file(large, ChromeClipEnvelope::kMaximumFileBytes + 1);
  writeFile(queue / "2-next.json", clipJson("https://example.com/n", "2024-05-01T12:00:00Z"));
  // The leading digits put the pipe and the large file ahead of the good clip, so a listing that
  // got stuck or gave up on either would never reach it.
  ASSERT_EQ(::mkfifo((queue / "0-pipe.json").c_str(), 0600), 0);
  fs::create_symlink(queue / "2-next.json", queue / "3-link.json");
  start({queue});

  CaptureStdout();
  EXPECT_EQ(scannedPaths(), std::vector<std::string>{(standardized(queue) / "2-next.json").string()});
  // The second listing finds the large file already moved aside, so the refusal is not logged
  // again.
  EXPECT_EQ(scannedPaths(), std::vector<std::string>{(standardized(queue) / "2-next.json").string()});
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(countOccurrences(out,
                             "Browser Clips refused 1-large.json: Clip file is larger than 8 MiB; set aside "
                             "as 1-large.json.too-large"),
            1u)
      << out;
  EXPECT_FALSE(fs::exists(large));
  // The full size shows that the file was renamed and not cut short; nothing of the clip is lost.
  EXPECT_EQ(fs::file_size(queue / "1-large.json.too-large"), ChromeClipEnvelope::kMaximumFileBytes + 1);
}

TEST_F(ChromeWatcherTest, AfterStopTheListingIsEmptyAndADrainQueuedForTheMainQueueNeverArrives) {
  // The main queue on an executor of its own, so a drain request can wait there while the watcher
  // stops.
  platform::ManualExecutor mainExecutor;
  // Separate from the fixture's queue, so running the fixture's executor does not run jobs posted
  // here.
  platform::MainQueue separateMain(mainExecutor);
  auto opts = options();
  opts.mainQueue = &separateMain;
  fs::create_directories(root / "q");
  writeFile(root / "q" / "1.json", clipJson("https://example.com/1", "2024-05-01T12:00:00Z"));
  CaptureStdout();
  start({root / "q"}, opts);  // runs the watcher's queue: the startup request waits on the main queue
  watcher->stopWatching();
  // The request is delivered only now, after the stop, and must be dropped on arrival.
  mainExecutor.runUntilIdle();
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_EQ(out.find("requested a queue drain"), std::string::npos) << "dropped without a line: " << out;

  // The listing hops to the watcher's queue from the main queue; run both.
  std::vector<SourceChange> listed{SourceChange{}};
  // The list starts with one placeholder change, so finding it empty proves that the listing
  // answered and did not merely never run.
  bool done = false;
  // The lambda refers to locals of this test, so the test has to drive the coroutine to its end
  // before it returns.
  platform::coSpawn(separateMain.executor(), [&]() -> asio::awaitable<void> {
    listed = co_await watcher->checkForChanges();
    done = true;
  });
  // Each hop needs the other executor to run, so they take turns. The limit of 100 rounds turns a
  // lost answer into a failed check and not an endless loop.
  for (int round = 0; round < 100 && !done; ++round) {
    mainExecutor.runUntilIdle();
    executor.runUntilIdle();
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(watcher->activeFolders().empty());
  watcher.reset();  // before the main queue it was given
}

TEST_F(ChromeWatcherTest, WatcherReleasedWhileTheListingWaitsListsNothing) {
  start({root / "q"});
  writeFile(root / "q" / "1.json", clipJson("https://example.com/1", "2024-05-01T12:00:00Z"));
  std::vector<SourceChange> listed{SourceChange{}};
  bool asked = false;
  bool done = false;
  platform::coSpawn(mainQueue.executor(), [&]() -> asio::awaitable<void> {
    // Set right before the listing is requested, so the test can stop the executor with the
    // request still waiting.
    asked = true;
    listed = co_await watcher->checkForChanges();
    done = true;
  });
  // The listing job now waits on the watcher's queue.
  executor.runUntil([&] { return asked; });
  // A weak pointer shows whether the waiting job keeps the watcher alive. It must not: after the
  // reset below the object has to be gone.
  std::weak_ptr<ChromeSourceWatcher> weak = watcher;
  watcher->stopWatching();
  watcher.reset();
  EXPECT_TRUE(weak.expired());
  // The waiting job runs after the watcher has gone and still has to answer, or the coroutine
  // would never resume.
  executor.runUntil([&] { return done; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(listed.empty());
}

// --- The stub watchers -------------------------------------------------------------------------

std::vector<SourceChange> runCheck(SourceWatcher& watcher) {
  // The stubs need neither main queue nor clock, so a bare executor is enough. The reference to
  // the watcher has to stay valid until the answer is in.
  platform::ManualExecutor executor;
  // Starts non-empty, so an empty result can come from the watcher alone.
  std::vector<SourceChange> result{SourceChange{}};
  bool done = false;
  platform::coSpawn(executor.executor(), [&]() -> asio::awaitable<void> {
    result = co_await watcher.checkForChanges();
    done = true;
  });
  executor.runUntil([&] { return done; });
  EXPECT_TRUE(done);
  return result;
}

TEST(StubSourceWatchersTest, BookmarkWatcherWarnsWithTheBrowsersCaseNameAndReportsNothing) {
  using Browser = BookmarkSourceWatcher::BrowserType;
  struct Case {
    Browser browser;
    std::string name;
  };
  for (const auto& c :
       {Case{Browser::safari, "safari"}, Case{Browser::chrome, "chrome"}, Case{Browser::firefox, "firefox"},
        Case{Browser::arc, "arc"}, Case{Browser::edge, "edge"}}) {
    // The same name appears in the warning below, so a change to it would alter the log as well.
    EXPECT_EQ(rawValue(c.browser), c.name);
    auto watcher = BookmarkSourceWatcher::make("bookmark:" + c.name, c.browser);
    auto delegate = std::make_shared<RecordingDelegate>();
    watcher->setDelegate(delegate);
    EXPECT_EQ(watcher->sourceType(), "bookmark");
    EXPECT_EQ(watcher->sourceNamespace(), "bookmark:" + c.name);
    EXPECT_EQ(watcher->browserType(), c.browser);
    EXPECT_EQ(watcher->delegate(), delegate);
    CaptureStdout();
    EXPECT_NO_THROW(watcher->startWatching());
    std::string out = GetCapturedStdout();
    // The whole output is compared, so a second line or a changed prefix fails too.
    EXPECT_EQ(out, ".fileWatcher - ⚠️ BookmarkSourceWatcher: Watching not yet implemented for " + c.name +
                       "\n");
    EXPECT_TRUE(runCheck(*watcher).empty());
    // Stopping twice must be harmless, also for a watcher that never really watched.
    watcher->stopWatching();
    watcher->stopWatching();
    EXPECT_TRUE(delegate->batches.empty());
    EXPECT_TRUE(delegate->errors.empty());
  }
}

TEST(StubSourceWatchersTest, FeedWatcherWarnsWithTheNumberOfFeedsAndReportsNothing) {
  std::vector<Url> urls = {*Url::parse("https://example.com/feed.xml"),
                           *Url::parse("https://example.org/rss")};
  auto watcher = FeedSourceWatcher::make("feed:test", urls);
  auto delegate = std::make_shared<RecordingDelegate>();
  watcher->setDelegate(delegate);
  EXPECT_EQ(watcher->sourceType(), "feed");
  EXPECT_EQ(watcher->feedURLs(), urls);
  EXPECT_EQ(FeedSourceWatcher::kCheckInterval, 900s);
  CaptureStdout();
  EXPECT_NO_THROW(watcher->startWatching());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out, ".fileWatcher - ⚠️ FeedSourceWatcher: Watching not yet implemented for 2 feeds\n");
  EXPECT_TRUE(runCheck(*watcher).empty());
  watcher->stopWatching();
  EXPECT_TRUE(delegate->batches.empty());

  // No feeds at all is accepted, and the message keeps its plural form with 0.
  auto none = FeedSourceWatcher::make("feed:none", {});
  CaptureStdout();
  none->startWatching();
  EXPECT_EQ(GetCapturedStdout(),
            ".fileWatcher - ⚠️ FeedSourceWatcher: Watching not yet implemented for 0 feeds\n");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
