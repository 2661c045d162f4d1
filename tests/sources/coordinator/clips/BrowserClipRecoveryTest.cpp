// The Browser Clips recovery passes: requests coalesced into one drain task a namespace, passes over
// the queue of a real Browser Clips watcher (real inotify, its queue on the manual executor), the
// checks that stop a stale pass or drain, the backlog warning, and the drain of one batch oldest
// envelope first. Real envelope files, a real database file and the manual clock throughout.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "platform/Coroutines.h"
#include "sources/coordinator/clips/BrowserClipWorld.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "support/ChildProcesses.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Counts = std::map<std::string, std::int64_t, std::less<>>;

class ClipRecovery : public testing_support::BrowserClipWorld {
 protected:
  ClipRecovery() { makeClipCoordinator(); }

  // The watcher of the clip source started, and the passes its start asked for run on an empty
  // queue.
  void startWatcher() {
    ASSERT_EQ(start(kClips), Result::started);
    // The start's pass drains on the global queue's threads: wait until it let go of the namespace.
    runUntilFinished([this] { return !coordinator->browserClipDrain().drainTasks.contains(kClips); },
                     "the start's recovery pass");
  }
  void request(const std::string& reason, const std::string& sourceNamespace = kClips) {
    onMain([&] { coordinator->requestBrowserClipRecoveryPass(sourceNamespace, reason); });
  }
  Strings requestCapturing(const std::string& reason, const std::string& sourceNamespace = kClips) {
    captureOutput();
    request(reason, sourceNamespace);
    return output();
  }
  // A clip of its own page whose file name starts with its clip time, seconds after the clock's start.
  fs::path queueClip(int second, const std::string& name, const std::string& content = "Text") {
    const std::string time = "2025-01-01T00:00:0" + std::to_string(second) + "Z";
    std::string fileName = time + "-" + name + ".json";
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    return writeClip(fileName, clip("https://example.com/" + name, content, time));
  }
  static std::int64_t linesStartingWith(const Strings& lines, const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  }
  static std::ptrdiff_t indexOf(const Strings& lines, const std::string& start) {
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.starts_with(start); });
    return found == lines.end() ? -1 : found - lines.begin();
  }
  bool drainRegistered() const { return coordinator->browserClipDrain().drainTasks.contains(kClips); }

  asio::awaitable<void> replaceWatcher() {
    co_await coordinator->teardownWatcher(kClips);
    co_await coordinator->startFileWatcher(kClips);
  }
};

TEST_F(ClipRecovery, FiftyRequestsDuringAPassMakeExactlyOneMorePass) {
  startWatcher();
  queueClip(1, "a");
  // The database refuses the second clip, which therefore stays for every pass to list.
  queueClip(2, "b", "stuck");
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON items WHEN NEW.content = 'stuck' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  beforeAcknowledge = [this] {
    for (int burst = 0; burst < 50; ++burst) coordinator->requestBrowserClipRecoveryPass(kClips, "burst");
  };

  const Strings lines = requestCapturing("test");

  EXPECT_EQ(passReasons(lines, kClips), (Strings{"test", "coalesced-trigger"}));
  EXPECT_EQ(linesStartingWith(lines, infoLine("Browser Clips recovery processing 2 envelope(s) for ")), 1);
  EXPECT_EQ(linesStartingWith(lines, infoLine("Browser Clips recovery processing 1 envelope(s) for ")), 1);
  EXPECT_FALSE(drainRegistered());
  EXPECT_TRUE(coordinator->browserClipDrain().drainRequestedAgain.empty());
  EXPECT_TRUE(coordinator->browserClipDrain().drainTokens.empty());
}

TEST_F(ClipRecovery, RequestsForANamespaceNotActiveAndCurrentAreIgnoredWithoutALine) {
  startWatcher();
  keepAClipQueued(queue);
  addRow("chrome", "browser-clips:T", true, std::nullopt, std::nullopt, "T");
  struct Case {
    const char* label;
    std::set<std::string> active;
    std::string sourceNamespace;
  };
  const std::vector<Case> cases = {
      {"inactive", {}, kClips},
      {"of another Set", {kClips, "browser-clips:T"}, "browser-clips:T"},
      {"without the prefix", {kClips, "clips:S"}, "clips:S"},
      {"with a blank Set", {kClips, "browser-clips: "}, "browser-clips: "},
  };
  for (const Case& testCase : cases) {
    activate(testCase.active);
    captureOutput();
    onMain([&] {
      coordinator->requestBrowserClipRecoveryPass(testCase.sourceNamespace, "test");
      EXPECT_TRUE(coordinator->browserClipDrain().drainTasks.empty()) << testCase.label;
    });
    EXPECT_TRUE(output().empty()) << testCase.label;
  }
  // The same request for the active, current namespace does run.
  activate({kClips});
  EXPECT_EQ(passReasons(requestCapturing("test"), kClips), Strings{"test"});
}

TEST_F(ClipRecovery, APassOfAWatcherReplacedDuringItsListingIsDiscarded) {
  startWatcher();
  const fs::path envelope = queueClip(1, "a");
  bool replaced = false;
  bool newerDrainHeldItsEntries = false;
  onClipListing = [&](const std::string&) {
    if (std::exchange(replaced, true)) return;
    main.post([this] { platform::coSpawn(main.executor(), replaceWatcher()); });
  };
  // The new watcher's own pass takes the clip; the discarded task left its entries alone.
  beforeAcknowledge = [&] { newerDrainHeldItsEntries = drainRegistered(); };

  const Strings lines = requestCapturing("test");

  EXPECT_EQ(count(lines, warning("fileWatcher",
                                 std::string("Browser Clips discarded a stale recovery pass for ") + kClips)),
            1);
  const Strings reasons = passReasons(lines, kClips);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "test"), 0);
  EXPECT_FALSE(fs::exists(envelope));
  EXPECT_TRUE(newerDrainHeldItsEntries);
  EXPECT_FALSE(drainRegistered());
}

// A clip file whose metadata holds a 150 MB string took the program past its memory at every
// start. Through the real queue (the watcher's listing, the drain, the intake, the database) it is
// refused alone within a bound on the test process's peak memory that stays far below its size:
// set aside beside itself, told once, and the clip behind it stored; the next pass finds nothing.
TEST_F(ClipRecovery, AClipOf150MBIsSetAsideInBoundedMemoryAndTheNextClipIsTaken) {
  constexpr double kPeakGrowthBoundMB = 48;
  startWatcher();
  const fs::path large = queue / "2025-01-01T00-00-01Z-large.json";
  {
    std::ofstream out(large, std::ios::binary);
    out << R"({"url":"https://example.com/large","content":"Text","timestamp":"2025-01-01T00:00:01Z",)"
        << R"("metadata":{"transcript":")";
    const std::string megabyte(1 << 20, 'a');
    for (int i = 0; i < 150; ++i) out << megabyte;
    out << R"("}})";
  }
  const std::uintmax_t largeSize = fs::file_size(large);
  const fs::path next = queueClip(2, "next", "The clip behind it");
  // The peak from here on: writing "5" resets the kernel's high-water mark to what is resident now.
  const bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const double before = testing_support::processMegabytes(::getpid(), "VmHWM:");

  const Strings lines = requestCapturing("test");

  const double growth = testing_support::processMegabytes(::getpid(), "VmHWM:") - before;
  EXPECT_EQ(count(lines, failureLine("Browser Clips refused " + large.filename().string() +
                                     ": Clip file is larger than 8 MiB; set aside as " +
                                     large.filename().string() + ".too-large")),
            1);
  EXPECT_FALSE(fs::exists(large));
  EXPECT_EQ(fs::file_size(queue / (large.filename().string() + ".too-large")), largeSize);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(itemCount(), "1");
  EXPECT_EQ(rowOf("https://example.com/next", "content"), "The clip behind it");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(peakReset);
  EXPECT_LT(growth, kPeakGrowthBoundMB) << "MB over the resident memory before the pass";
#else
  (void)peakReset;
  (void)growth;
  (void)kPeakGrowthBoundMB;
#endif
  EXPECT_TRUE(passReasons(requestCapturing("again"), kClips).empty());
}

TEST_F(ClipRecovery, ASetSwitchDuringTheDrainStopsItBeforeTheNextEnvelope) {
  startWatcher();
  const fs::path older = queueClip(1, "a");
  const fs::path newer = queueClip(2, "b");
  beforeAcknowledge = [this] { db.defaults().setString("dataSets.currentSetId", "T"); };

  const Strings lines = requestCapturing("test");

  EXPECT_EQ(count(lines, warning("fileWatcher", "Browser Clips stopped a stale drain before processing " +
                                                    newer.filename().string())),
            1);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_EQ(itemCount(), "1");
}

TEST_F(ClipRecovery, TheDrainTakesEnvelopesOldestFirstAndHoldsBackALaterOneOfAFailedPage) {
  // The older envelope of page a fails at its safety copy: a folder stands where its copy would go.
  const fs::path olderA = queueClip(1, "a");
  const fs::path newerA =
      writeClip("2025-01-01T00-00-02Z-a-again.json", clip("https://example.com/a", "Newer"));
  const fs::path b = queueClip(3, "b");
  const fs::path broken = writeEnvelope("2025-01-01T00-00-04Z-broken.json", "{");
  const fs::path text =
      writeEnvelope("2025-01-01T00-00-00Z-note.txt", clip("https://example.com/t", "T").dump());
  fs::create_directories(safetyFile("https://example.com/a"));

  std::vector<NormalizedWatcherEvent> events;
  for (const fs::path& path : {text, broken, b, newerA, olderA}) {
    NormalizedWatcherEvent event;
    event.key = "path:" + path.string();
    event.changeType = SourceChangeType::added();
    event.path = path.string();
    if (path.extension() == ".json" && path != broken)
      event.metadata = ChromeClipEnvelope::load(path).metadataDictionary();
    events.push_back(std::move(event));
  }
  captureOutput();
  const auto result =
      run(coordinator->processSpecificFiles(std::move(events), source.identity.sourceId, kClips, "chrome",
                                            *db->sources().adapter("chrome"), source.token, std::nullopt));
  const Strings lines = output();

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().materializationDecisionCounts, (Counts{{"chrome_clip_blocked_same_stable_id", 1},
                                                                  {"chrome_clip_inserted", 1},
                                                                  {"chrome_clip_invalid", 1},
                                                                  {"chrome_clip_retryable_failure", 1}}));
  EXPECT_EQ(result.value().mutationCountForSnapshotReload, 1);
  EXPECT_TRUE(fs::exists(olderA));
  EXPECT_TRUE(fs::exists(newerA));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_EQ(rowOf("https://example.com/t", "COUNT(*)"), "0");
  // By file name: a's failure, then b, then the broken envelope.
  const std::ptrdiff_t failed = indexOf(lines, failureLine("Browser Clips failed to write safety copy "));
  const std::ptrdiff_t stored =
      indexOf(lines, infoLine("Browser Clips acknowledged " + b.filename().string()));
  const std::ptrdiff_t parsed =
      indexOf(lines, failureLine("Browser Clips could not parse " + broken.filename().string()));
  EXPECT_TRUE(failed >= 0 && failed < stored && stored < parsed) << failed << " " << stored << " " << parsed;
}

TEST_F(ClipRecovery, TheBacklogWarningComesOnceAnEpisodeAtThirtySeconds) {
  startWatcher();
  keepAClipQueued(queue);  // clipped at the clock's start
  const auto start = clock.wallNow();
  const std::string delayed =
      warning("fileWatcher", "Browser Clips queue delayed: 1 valid envelope(s), oldest ");
  const auto warnings = [&](const Strings& lines) { return linesStartingWith(lines, delayed); };

  clock.setWallNow(start + 29900ms);
  Strings lines = requestCapturing("a");
  EXPECT_EQ(passReasons(lines, kClips), Strings{"a"});
  EXPECT_EQ(warnings(lines), 0);

  clock.setWallNow(start + 30s);
  lines = requestCapturing("b");
  EXPECT_EQ(count(lines, delayed + std::string("30 seconds for ") + kClips), 1);
  clock.setWallNow(start + 45s);
  EXPECT_EQ(warnings(requestCapturing("c")), 0);

  // An empty queue ends the episode; the pass says nothing and hands nothing on.
  const fs::path stuck = queue / "2025-01-01T00-00-00Z-stuck.json";
  const std::string envelope = platform::readWholeFile(stuck);
  fs::remove(stuck);
  EXPECT_TRUE(requestCapturing("d").empty());
  EXPECT_TRUE(coordinator->browserClipDrain().backlogAgeWarningActive.empty());

  std::ofstream(stuck) << envelope;
  clock.setWallNow(start + 61s);
  EXPECT_EQ(count(requestCapturing("e"), delayed + std::string("61 seconds for ") + kClips), 1);
}

TEST_F(ClipRecovery, AWatcherThatCannotStartIsReportedOnceInFiveMinutes) {
  // A plain file where the shared container should be: the queue folder cannot be had.
  fs::remove_all(queue.parent_path());
  std::ofstream(queue.parent_path()) << "x";
  const std::string line =
      failureLine(std::string("Browser Clips recovery could not start its watcher for ") + kClips +
                  "; the queue remains on disk");

  EXPECT_EQ(count(requestCapturing("a"), line), 1);
  EXPECT_EQ(count(requestCapturing("b"), line), 0);
  clock.advance(300s);
  EXPECT_EQ(count(requestCapturing("c"), line), 1);
  EXPECT_EQ(handle(kClips), nullptr);
  EXPECT_FALSE(drainRegistered());
}

TEST_F(ClipRecovery, ANamespaceWhoseWatcherIsNoBrowserClipsWatcherIsReported) {
  // "browser-clips: S" belongs to the current Set too, but its row runs a folder watcher.
  const fs::path folder = files / "folder";
  fs::create_directories(folder);
  const std::string other = "browser-clips: S";
  addRow("folder", other, true, Json{{"clipFolder", folder.string()}});
  activate({kClips, other});

  const Strings lines = requestCapturing("test", other);

  EXPECT_EQ(count(lines, failureLine("Browser Clips recovery has no active Chrome watcher for " + other +
                                     "; the queue remains on disk")),
            1);
  ASSERT_NE(handle(other), nullptr);
  EXPECT_EQ(handle(other)->watcher->sourceType(), "folder");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
