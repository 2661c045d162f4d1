/*
 * Starts, keeps, replaces and tears down the coordinator's watchers one namespace at a time, and
 * checks the result, the printed lines, the automation records and the count of open folder
 * accesses. A test adds its rows, builds the coordinator, activates namespaces and then starts
 * them; a start before activation would be refused. Work runs when a test drains the manual
 * executor, and time passes when it advances the clock. The cloud folder and detached Browser
 * Clips cases put utility work on a second executor, which lets them hold a start halfway. The
 * last tests call the folder resolution directly, without a watcher.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipStorage.h"
#include "core/net/Url.h"
#include "core/settings/MailSourceConfig.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Bookmark.h"
#include "platform/ManualExecutor.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourceProgressUpdates.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "sources/watchers/ChromeSourceWatcher.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/MailSourceWatcher.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Base of the fixtures below. It pairs a start's result with its output, because several failures
// share one result and differ in what they print or record.
class WatcherStartTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The start of one namespace with the output it printed or logged.
  std::pair<Result, std::vector<std::string>> startCapturing(const std::string& sourceNamespace) {
    // Capturing begins right before the start, so lines from the set-up do not reach the
    // comparisons.
    captureOutput();
    const Result result = start(sourceNamespace);
    return {result, output()};
  }

  // Makes the run token of an installed watcher stale without removing the watcher, so the next
  // start finds one it must not keep.
  void invalidate(const SourceIdentity& identity) {
    ASSERT_TRUE(registry.invalidateSource(identity.sourceId, identity.sourceNamespace, "S",
                                          {SourceRunDomain::ingestion}, "test"));
  }

  // Gives an empty text both when no watcher runs and when it is of another type, so a comparison
  // with the expected path fails instead of crashing.
  std::string folderRootOf(const std::string& sourceNamespace) const {
    const auto* running = handle(sourceNamespace);
    if (running == nullptr) return "";
    const auto* watcher = dynamic_cast<const FileTreeSourceWatcher*>(running->watcher.get());
    return watcher == nullptr ? "" : watcher->rootPath();
  }
};

// ---- Reuse ---------------------------------------------------------------------------------------------

TEST_F(WatcherStartTest, ACurrentWatcherIsKeptAndAStaleOneIsReplacedUnderANewIdentity) {
  const std::string folder = addBookmarkedFolder("Notes");
  makeCoordinator();
  activate({folder});
  const SourceIdentity identity =
      *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(folder); });

  auto [first, firstLines] = startCapturing(folder);
  ASSERT_EQ(first, Result::started);
  EXPECT_EQ(count(firstLines, "🔐 Security-scoped access for " + folder + ": granted"), 1);
  EXPECT_EQ(count(firstLines, "🔧 Creating folder watcher for: " + folder), 1);
  EXPECT_EQ(count(firstLines, "✅ Started folder watcher for: " + folder), 1);
  // Holding the first watcher keeps its address in use, so the later inequality really means a
  // different object.
  const auto original = handle(folder)->watcher;
  const std::string originalIdentity = handle(folder)->identityToken;

  auto [again, againLines] = startCapturing(folder);
  EXPECT_EQ(again, Result::alreadyRunning);
  // The one line printed: a start that keeps the watcher does not open access to the folder a
  // second time.
  EXPECT_EQ(againLines, (std::vector<std::string>{"⚠️ Watcher already exists for: " + folder}));
  EXPECT_EQ(handle(folder)->watcher, original);
  EXPECT_EQ(handle(folder)->identityToken, originalIdentity);

  // The watcher is still installed and the namespace still active, so the outdated run is the only
  // reason for the next start to replace it.
  invalidate(identity);
  auto [replaced, replacedLines] = startCapturing(folder);
  EXPECT_EQ(replaced, Result::started);
  EXPECT_EQ(count(replacedLines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(replacedLines, "🔓 Released security-scoped access for: " + folder), 1);
  EXPECT_EQ(count(replacedLines, "✅ Started folder watcher for: " + folder), 1);
  EXPECT_NE(handle(folder)->watcher, original);
  EXPECT_NE(handle(folder)->identityToken, originalIdentity);
  EXPECT_TRUE(registry.isCurrent(handle(folder)->runToken));
  manual.runUntilIdle();
  // Two accesses were opened and one released, which leaves 1. A count of 2 would mean that the
  // replaced watcher's access leaked.
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 1);

  // The start that kept the watcher leaves a record too, without a kind, and the replacement shows
  // as a stop followed by a start.
  EXPECT_EQ(records(), (std::vector<UIAutomationEvent::Data>{
                           record("start", folder, "started", "folder"),
                           record("start", folder, "already-running"),
                           record("stop", folder, "stopped", "folder"),
                           record("start", folder, "started", "folder"),
                       }));
}

TEST_F(WatcherStartTest, AnInactiveNamespaceIsSkippedAndTheWatcherItHadIsTornDown) {
  const std::string folder = addBookmarkedFolder("Notes");
  makeCoordinator();
  activate({folder});
  ASSERT_EQ(start(folder), Result::started);

  // Deactivating does not stop the watcher by itself. The stop line below is captured during the
  // next start, which does the clean-up.
  activate({});
  auto [result, lines] = startCapturing(folder);
  EXPECT_EQ(result, Result::failedToStart);
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, info("fileWatcher", "Skipping watcher start for inactive/stale source: " + folder)),
            1);
  EXPECT_EQ(handle(folder), nullptr);
  // The record has no kind, as the source is turned away for being inactive.
  EXPECT_EQ(records().back(), record("start", folder, "skipped-inactive"));
}

TEST_F(WatcherStartTest, AnActiveSyntheticDemoNamespaceCountsAsStartedWithoutAWatcher) {
  makeCoordinator();
  // No row is added for this namespace, so the result comes from its name and its being active.
  activate({"public-demo-folder:x"});
  auto [result, lines] = startCapturing("public-demo-folder:x");
  EXPECT_EQ(result, Result::started);
  EXPECT_EQ(
      count(lines, info("fileWatcher",
                        "Skipping watcher start for synthetic bundled demo source: public-demo-folder:x")),
      1);
  // Callers get started here although there is no handle to look up.
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
  EXPECT_EQ(
      records(),
      (std::vector<UIAutomationEvent::Data>{record("start", "public-demo-folder:x", "skipped-synthetic")}));
}

TEST_F(WatcherStartTest, AMissingOrInactiveRowOrOneWithoutARunTokenFailsWithoutALineOrRecord) {
  // This row is switched off in the database, although its namespace is in the coordinator's
  // active set below.
  const std::string off = addBookmarkedFolder("Off");
  db.onWriteQueue([&] { db->sources().setSourceActive(off, false); });
  const std::string setless = addBookmarkedFolder("Setless");
  // Without a Set the source cannot be given a run token, and the start has nothing to tie its
  // watcher to.
  db.onWriteQueue(
      [&] { db->executeSQL("UPDATE sources SET set_id = NULL WHERE namespace = '" + setless + "'"); });
  const std::string missing = (files / "Missing").string();
  makeCoordinator();
  // All three are active, so none of them stops at the check for inactive sources, which would
  // print a line and leave a record.
  activate({off, setless, missing});

  for (const std::string& sourceNamespace : {off, setless, missing}) {
    auto [result, lines] = startCapturing(sourceNamespace);
    EXPECT_EQ(result, Result::failedToStart) << sourceNamespace;
    // The message asks for emptiness again because front() on an empty vector is undefined.
    EXPECT_TRUE(lines.empty()) << sourceNamespace << ": " << (lines.empty() ? "" : lines.front());
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
}

// ---- Folders and their access --------------------------------------------------------------------------

TEST_F(WatcherStartTest, ABookmarkedFolderOpensAccessThatTheTeardownEnds) {
  // No stored configuration: the start begins from the namespace as "path".
  const std::string folder = addBookmarkedFolder("Notes");
  makeCoordinator();
  activate({folder});
  auto [result, lines] = startCapturing(folder);
  ASSERT_EQ(result, Result::started);
  // Granted means that this start opened the access itself, so it also has to end it. The
  // didStartSecurityScope flag below carries that duty to the teardown.
  EXPECT_EQ(count(lines, "🔐 Security-scoped access for " + folder + ": granted"), 1);
  // The factory was handed the secured folder rather than a plain path.
  EXPECT_EQ(count(lines, info("fileWatcher", "Using security-scoped URL for FolderSourceWatcher")), 1);
  EXPECT_EQ(folderRootOf(folder), folder);
  EXPECT_EQ(handle(folder)->securedURL, std::optional<fs::path>(folder));
  EXPECT_TRUE(handle(folder)->didStartSecurityScope);
  // One open access for one running watcher. The teardown below has to bring it back to 0.
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 1);

  captureOutput();
  teardown(folder);
  EXPECT_EQ(output(), (std::vector<std::string>{"🛑 Stopped watcher for: " + folder,
                                                "🔓 Released security-scoped access for: " + folder}));
  // The queue is drained before counting, so the check does not depend on whether the release
  // happens within the teardown or in a task it leaves behind.
  manual.runUntilIdle();
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 0);
  EXPECT_EQ(handle(folder), nullptr);
  EXPECT_EQ(records().back(), record("stop", folder, "stopped", "folder"));
}

TEST_F(WatcherStartTest, AFolderFoundThroughItsNamespaceIsAlreadyActiveAndReleasesNothing) {
  const fs::path folder = files / "Plain";
  fs::create_directories(folder);
  // The row has no bookmark, so the folder is found by using the namespace as a path.
  addRow("obsidian", folder.string());
  makeCoordinator();
  activate({folder.string()});
  auto [result, lines] = startCapturing(folder.string());
  ASSERT_EQ(result, Result::started);
  EXPECT_EQ(count(lines, "🔐 Security-scoped access for " + folder.string() + ": already active"), 1);
  EXPECT_EQ(count(lines, "✅ Started obsidian watcher for: " + folder.string()), 1);
  // The start opened nothing, so the teardown must release nothing. That is why its output below
  // is the stop line alone.
  EXPECT_FALSE(handle(folder.string())->didStartSecurityScope);

  captureOutput();
  teardown(folder.string());
  EXPECT_EQ(output(), (std::vector<std::string>{"🛑 Stopped watcher for: " + folder.string()}));
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 0);
}

TEST_F(WatcherStartTest, AFolderThatDoesNotResolveFailsItsBookmarkResolution) {
  // The folder is never created and its row has no bookmark, so neither way of finding it
  // succeeds.
  const std::string gone = (files / "Gone").string();
  addRow("folder", gone);
  makeCoordinator();
  activate({gone});
  auto [result, lines] = startCapturing(gone);
  EXPECT_EQ(result, Result::failedBookmarkResolution);
  EXPECT_EQ(count(lines, "❌ Failed to resolve security-scoped URL for: " + gone), 1);
  // Unlike a missing row, this failure is recorded, with the kind of the source.
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", gone, "failed-bookmark", "folder")}));
}

TEST_F(WatcherStartTest, AWatcherThatFailsAfterAccessWasOpenedEndsThatAccess) {
  // Two failures at different points, both after access was granted: the first folder's watcher is
  // created but cannot start, and the second has a kind for which no watcher can be created.
  const std::string failing = addBookmarkedFolder("Failing");
  const std::string unknown = addBookmarkedFolder("Unknown", "scanner");
  failingWatchFolders.insert(failing);
  makeCoordinator();
  activate({failing, unknown});

  auto [startFailure, startLines] = startCapturing(failing);
  EXPECT_EQ(startFailure, Result::failedToStart);
  // The lines are read from the end, since those about the granted access come first. The check
  // keeps size() - 2 from wrapping round.
  ASSERT_GE(startLines.size(), 2u);
  // Compared by its beginning, because the reason for the failure follows the colon.
  EXPECT_TRUE(
      startLines[startLines.size() - 2].starts_with("❌ Failed to start folder watcher for " + failing + ": "))
      << startLines[startLines.size() - 2];
  // Its folder is there: told as a folder that cannot be watched.
  EXPECT_EQ(startLines.back(),
            warning("fileWatcher", "The folder of " + failing + " at " + failing +
                                       " cannot be watched (Failed to create FSEventStream); "
                                       "its items are kept and watching it is tried again"));

  auto [createFailure, createLines] = startCapturing(unknown);
  EXPECT_EQ(createFailure, Result::failedToStart);
  EXPECT_EQ(createLines.back(), "❌ Failed to create watcher for: " + unknown);

  manual.runUntilIdle();
  // Each failed start opened one access, so a count of 1 here would mean that its failure path had
  // not ended it.
  EXPECT_EQ(platform::Bookmark::accessCount(failing), 0);
  EXPECT_EQ(platform::Bookmark::accessCount(unknown), 0);
  EXPECT_TRUE(coordinator->sourceWatchers().empty());
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", failing, "failed-start", "folder"),
                                                  record("start", unknown, "failed-create", "scanner")}));
}

TEST_F(WatcherStartTest, TwoStartsOfOneFolderLeaveOneWatcherHoldingOneAccess) {
  const std::string folder = addBookmarkedFolder("Notes");
  makeCoordinator();
  activate({folder});
  std::vector<Result> results;
  captureOutput();
  // Both starts are queued before any work runs, so the second passes the check for an existing
  // watcher before the first has installed one.
  for (int i = 0; i < 2; ++i) {
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      results.push_back(co_await coordinator->startFileWatcher(folder));
    });
  }
  // The coroutines write to results by reference, so they have to finish before the test leaves
  // this scope.
  manual.runUntilIdle();
  const std::vector<std::string> lines = output();
  // Both answer started, where a second start made after the first had ended would answer that the
  // watcher is already running.
  EXPECT_EQ(results, (std::vector<Result>{Result::started, Result::started}));
  // The second install stops the first watcher and ends the access it opened.
  EXPECT_EQ(count(lines, "🛑 Stopped watcher for: " + folder), 1);
  EXPECT_EQ(count(lines, "🔓 Released security-scoped access for: " + folder), 1);
  // Two accesses opened and one ended leave 1, the one that belongs to the installed watcher.
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 1);
  EXPECT_EQ(records(), (std::vector<UIAutomationEvent::Data>{record("start", folder, "started", "folder"),
                                                             record("stop", folder, "stopped", "folder"),
                                                             record("start", folder, "started", "folder")}));
  teardown(folder);
  manual.runUntilIdle();
  EXPECT_EQ(platform::Bookmark::accessCount(folder), 0);
}

TEST_F(WatcherStartTest, TeardownWithoutAWatcherSaysNothing) {
  makeCoordinator();
  captureOutput();
  teardown("/nowhere");
  EXPECT_TRUE(output().empty());
  EXPECT_TRUE(records().empty());
}

// ---- Cloud folders -------------------------------------------------------------------------------------

class CloudFolderTest : public WatcherStartTest {
 protected:
  // Utility work gets an executor of its own, so draining the main queue leaves the access request
  // waiting until a test lets it run.
  CloudFolderTest() { utilityExecutor = utility.executor(); }
  // The coordinator goes before the executor its work was handed to.
  ~CloudFolderTest() override { releaseCoordinator(); }

  // Runs the start up to its access request, which waits on the utility executor.
  void startUpToTheAccessRequest() {
    // The Library/CloudStorage part of the path is what marks the folder as belonging to a cloud
    // provider.
    folder = (files / "home/Library/CloudStorage/Drive/Notes").string();
    fs::create_directories(folder);
    addRow("folder", folder, true, std::nullopt, platform::Bookmark::create(folder));
    makeCoordinator();
    // The observer is registered before the start, so it would see any progress update the start
    // sends.
    onMain([&] { coordinator->addObserver(recorder); });
    activate({folder});
    // The start is spawned rather than awaited. An empty result means that it is still under way.
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      result = co_await coordinator->startFileWatcher(folder);
    });
    // The start crosses between the two executors, so they are drained in turn: main up to the
    // bookmark's resolution, utility to resolve it, then main again up to the access request. One
    // more utility drain here would run the request too early.
    manual.runUntilIdle();
    utility.runUntilIdle();  // the bookmark's resolution
    manual.runUntilIdle();
    ASSERT_FALSE(result.has_value());
  }
  // The access request, and the looks at the folder's drives that follow it on the utility
  // executor, until the start is done; at most a few rounds, none of which moves the clock.
  void finishAccess() {
    // Stops as soon as there is a result. A start that never ends runs out of rounds instead of
    // hanging, and the caller's check of the result then fails.
    for (int round = 0; round < 10 && !result; ++round) {
      utility.runUntilIdle();
      manual.runUntilIdle();
    }
    // Runs utility work still queued once the start is done.
    utility.runUntilIdle();
  }

  platform::ManualExecutor utility;
  std::shared_ptr<testing_support::StartupProgressRecorder> recorder =
      std::make_shared<testing_support::StartupProgressRecorder>();
  std::string folder;
  std::optional<Result> result;
};

TEST_F(CloudFolderTest, AnAccessRequestLongerThanTheDelayTellsTheUserOnce) {
  startUpToTheAccessRequest();
  // The clock moves while the access request is still waiting, which is what makes the request
  // take longer than the delay.
  clock.advance(1s);
  finishAccess();
  ASSERT_EQ(result, std::optional<Result>(Result::started));
  // Time goes on after the watcher is installed. The single update expected below shows that
  // nothing repeats the notice.
  clock.advance(5s);
  StartupProgressUpdate expected;
  expected.kind = StartupProgressUpdate::Kind::reconciliation;
  expected.sourceNamespace = folder;
  expected.displayName = "Source";
  expected.phase = "Reconciling sources…";
  expected.detail = "Waiting for cloud file provider permission/hydration…";
  EXPECT_EQ(recorder->updates, (std::vector<StartupProgressUpdate>{expected}));
}

TEST_F(CloudFolderTest, AWatcherInstalledWithinTheDelayTellsNothing) {
  startUpToTheAccessRequest();
  // Still within the delay, while the 1 s of the test above is enough to reach it.
  clock.advance(800ms);
  finishAccess();
  ASSERT_EQ(result, std::optional<Result>(Result::started));
  // Carries the clock well past the delay, so a notice still pending after the installation would
  // show up by now.
  clock.advance(5s);
  EXPECT_TRUE(recorder->updates.empty());
}

// ---- Mail and Feedbin ----------------------------------------------------------------------------------

TEST_F(WatcherStartTest, MailStartsFromItsResolvedConfigurationOrLogsWhyNot) {
  testing_support::MailFixture mail;
  MailSourceConfig config;
  config.accountPath = mail.accountFolder().string();
  config.accountName = "Work";
  fs::create_directories(mail.accountFolder());
  addRow("mail", "mail:work", true, config.toDictionary());
  // The configuration names an account but has no path, so it cannot be resolved into something to
  // watch.
  addRow("mail", "mail:broken", true, Json{{"accountName", "No path"}});
  makeCoordinator();
  activate({"mail:work", "mail:broken"});

  auto [broken, brokenLines] = startCapturing("mail:broken");
  EXPECT_EQ(broken, Result::failedToStart);
  EXPECT_EQ(count(brokenLines, error("mail", "Missing mail config for watcher start: mail:broken")), 1);
  // A Mail source without a usable configuration leaves its log line alone, where a folder that
  // does not resolve also leaves a record.
  EXPECT_TRUE(records().empty());

  auto [started, startedLines] = startCapturing("mail:work");
  EXPECT_EQ(started, Result::started);
  EXPECT_EQ(count(startedLines, logLine("mail", "", "Started mail watcher for: mail:work")), 1);
  const auto* running = handle("mail:work");
  ASSERT_NE(running, nullptr);
  // This check makes the static_cast below valid. It stops the test if the watcher is of another
  // type.
  ASSERT_NE(dynamic_cast<MailSourceWatcher*>(running->watcher.get()), nullptr);
  EXPECT_EQ(static_cast<MailSourceWatcher*>(running->watcher.get())->config().accountPath,
            config.accountPath);
  // Mail is watched through its account path, so there is no secured folder and no access for a
  // teardown to end.
  EXPECT_FALSE(running->securedURL.has_value());
  EXPECT_FALSE(running->didStartSecurityScope);
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", "mail:work", "started", "mail")}));
}

// ---- Browser Clips -------------------------------------------------------------------------------------

class BrowserClipsStartTest : public WatcherStartTest {
 protected:
  static constexpr const char* kClips = "browser-clips:S";

  void addClipsRow(const Json& config) { addRow("chrome", kClips, true, config); }

  // Watcher creation waits on the utility executor, so a start stays in flight until it is run.
  void createOffTheMainQueue() {
    // The flag moves the watcher's creation off the main queue, and the separate executor keeps it
    // waiting there. Call this before makeCoordinator, as the tests do.
    db.defaults().setBool(std::string(PerformanceFeatureFlags::kWatcherStartDetachedKey), true);
    utilityExecutor = utility.executor();
  }
  // The coordinator goes before the executor its work was handed to.
  ~BrowserClipsStartTest() override { releaseCoordinator(); }

  // The result is written through the reference when the start ends, so the optional must outlive
  // the drains. Until then it is empty, which is how the tests recognise a start in flight.
  void spawnStart(std::optional<Result>& into) {
    platform::coSpawn(main.executor(), [this, &into]() -> asio::awaitable<void> {
      into = co_await coordinator->startFileWatcher(kClips);
    });
  }

  platform::ManualExecutor utility;
};

TEST_F(BrowserClipsStartTest, BlankClipFolderUsesTheSharedQueueFolderAndAsksForARecoveryPass) {
  addClipsRow(Json{{"clipFolder", " \n "}});
  makeCoordinator();
  activate({kClips});
  // The folder expected when the configured text is nothing but white space.
  const fs::path shared = ChromeClipStorage::clipsDirectoryURL();
  // The clip is in the queue before the start, so the recovery pass asked for at the start finds
  // something waiting.
  keepAClipQueued(shared);
  auto [result, lines] = startCapturing(kClips);
  ASSERT_EQ(result, Result::started);
  EXPECT_EQ(count(lines, "🔧 Chrome clips directory resolved to " + shared.string()), 1);
  EXPECT_EQ(count(lines, info("fileWatcher",
                              std::string("Browser Clips coordinator installed watcher for ") + kClips)),
            1);
  EXPECT_EQ(count(lines, std::string("✅ Started chrome watcher for: ") + kClips), 1);
  // The second: the watcher's own first drain request, through the delegate, made while the first
  // pass ran.
  EXPECT_EQ(passReasons(lines, kClips), (std::vector<std::string>{"watcher-start", "coalesced-trigger"}));
  const auto* watcher = dynamic_cast<ChromeSourceWatcher*>(handle(kClips)->watcher.get());
  ASSERT_NE(watcher, nullptr);
  // One entry: the configured folder has fallen back to the shared one, which is not listed twice.
  EXPECT_EQ(watcher->folders(), (std::vector<fs::path>{shared}));
  EXPECT_FALSE(handle(kClips)->securedURL.has_value());
  EXPECT_EQ(records(), (std::vector<UIAutomationEvent::Data>{record("start", kClips, "started", "chrome")}));
}

TEST_F(BrowserClipsStartTest, AQueueFolderThatCannotBeHadIsABookmarkFailureWithoutARecord) {
  // A plain file where the shared container should be.
  fs::create_directories(files / "data");
  // A file at this path keeps the folder from being created there. With no clipFolder in the row,
  // the start has no other folder to turn to.
  std::ofstream(files / "data" / std::string(ChromeClipStorage::kAppGroupIdentifier)) << "x";
  addClipsRow(Json::object());
  makeCoordinator();
  activate({kClips});
  EXPECT_EQ(start(kClips), Result::failedBookmarkResolution);
  // Stops the test before at() would throw for a missing key.
  ASSERT_EQ(clipFailures().count(std::string("queue-url:") + kClips), 1u);
  EXPECT_TRUE(
      clipFailures()
          .at(std::string("queue-url:") + kClips)
          .starts_with(std::string("Browser Clips could not resolve its queue folder for ") + kClips + ": "));
  // The failure is kept in the failure log alone. A folder source failing in the same way does
  // leave a record.
  EXPECT_TRUE(records().empty());
}

TEST_F(BrowserClipsStartTest, ASecondStartWaitsAndKeepsTheWatcherTheFirstInstalled) {
  const fs::path folder = files / "clips";
  addClipsRow(Json{{"clipFolder", folder.string()}});
  createOffTheMainQueue();
  makeCoordinator();
  activate({kClips});
  std::optional<Result> first;
  std::optional<Result> second;
  captureOutput();
  spawnStart(first);
  spawnStart(second);
  // Takes the first start as far as the creation waiting on the utility executor, and the second
  // as far as its wait for the first.
  manual.runUntilIdle();
  clock.advance(30ms);  // the second looks again every 10 ms while the first is in flight
  // Three looks have passed in those 30 ms, and the second start has neither given up nor begun a
  // creation of its own.
  EXPECT_FALSE(first || second);

  // Creates the watcher. The main queue then installs it, and the 10 ms after that bring the
  // second start to its next look.
  utility.runUntilIdle();
  manual.runUntilIdle();
  clock.advance(10ms);
  const std::vector<std::string> lines = output();
  EXPECT_EQ(first, std::optional<Result>(Result::started));
  EXPECT_EQ(second, std::optional<Result>(Result::alreadyRunning));
  // A start that waited for another one ends quietly, without the warning that an ordinary second
  // start prints.
  EXPECT_EQ(count(lines, std::string("⚠️ Watcher already exists for: ") + kClips), 0);
  // One creation for two starts: the second used the first one's watcher and built none to throw
  // away.
  EXPECT_EQ(count(lines, std::string("🔧 Creating chrome watcher for: ") + kClips), 1);
  EXPECT_EQ(records(), (std::vector<UIAutomationEvent::Data>{record("start", kClips, "started", "chrome")}));
}

TEST_F(BrowserClipsStartTest, ASecondStartTriesItselfWhenTheFirstFails) {
  // A hosted run watches only the configured folder, not the shared one beside it.
  environment.set("XCTestConfigurationFilePath", "");
  const fs::path folder = files / "clips";
  // A plain file where the folder should be, so the first attempt to watch it fails.
  std::ofstream(folder) << "not a folder";
  addClipsRow(Json{{"clipFolder", folder.string()}});
  createOffTheMainQueue();
  makeCoordinator();
  activate({kClips});
  std::optional<Result> first;
  std::optional<Result> second;
  spawnStart(first);
  spawnStart(second);
  manual.runUntilIdle();
  utility.runUntilIdle();
  manual.runUntilIdle();
  // The first has failed, while the second still waits for the clock. That gap lets the test
  // repair the folder before the second tries.
  ASSERT_EQ(first, std::optional<Result>(Result::failedToStart));
  EXPECT_TRUE(clipFailures()
                  .at(std::string("watcher-start:") + kClips)
                  .starts_with(std::string("Browser Clips watcher failed to start for ") + kClips + ": "));
  EXPECT_TRUE(
      clipFailures().at(std::string("watcher-start:") + kClips).ends_with("; the queue remains on disk"));

  fs::remove(folder);
  fs::create_directories(folder);
  // Brings the second start to its next look. It finds no start in flight and no watcher, so it
  // makes an attempt of its own, which the two drains below carry through.
  clock.advance(10ms);
  utility.runUntilIdle();
  manual.runUntilIdle();
  EXPECT_EQ(second, std::optional<Result>(Result::started));
  ASSERT_NE(handle(kClips), nullptr);
  // The waiting start does not take over the first one's failure: both attempts are recorded, in
  // order.
  EXPECT_EQ(records(),
            (std::vector<UIAutomationEvent::Data>{record("start", kClips, "failed-start", "chrome"),
                                                  record("start", kClips, "started", "chrome")}));
}

TEST_F(BrowserClipsStartTest, AStartWhoseSetStoppedBeingCurrentIsDiscarded) {
  addClipsRow(Json{{"clipFolder", (files / "clips").string()}});
  // With a clip waiting, the missing recovery pass below is due to the discarded start and not to
  // an empty queue.
  keepAClipQueued(files / "clips");
  createOffTheMainQueue();
  makeCoordinator();
  activate({kClips});
  std::optional<Result> result;
  captureOutput();
  spawnStart(result);
  manual.runUntilIdle();
  // The current Set changes from S to T while the creation waits. The start passed its first
  // checks under S, so the change has to be noticed after the watcher is made.
  db.defaults().setString("dataSets.currentSetId", "T");
  utility.runUntilIdle();
  manual.runUntilIdle();
  const std::vector<std::string> lines = output();
  EXPECT_EQ(result, std::optional<Result>(Result::failedToStart));
  EXPECT_EQ(
      count(lines, warning("fileWatcher", std::string("Browser Clips discarded a watcher start whose Set "
                                                      "scope changed for ") +
                                              kClips)),
      1);
  EXPECT_EQ(handle(kClips), nullptr);
  // Neither a pass nor a record: a discarded start must not touch the queue on behalf of a Set
  // that is no longer current.
  EXPECT_TRUE(passReasons(lines, kClips).empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(BrowserClipsStartTest, AutomaticModeInAHostedTestRunStartsNoBrowserClipsWatcher) {
  addClipsRow(Json{{"clipFolder", (files / "clips").string()}});
  // It takes both this variable and the automatic mode to skip the watcher. The test of the second
  // start sets the same variable without that mode, and its watcher starts.
  environment.set("XCTestConfigurationFilePath", "");
  makeCoordinator(Mode::automatic);
  activate({kClips});
  auto [result, lines] = startCapturing(kClips);
  EXPECT_EQ(result, Result::failedToStart);
  EXPECT_EQ(count(lines, info("fileWatcher",
                              "Skipping automatic Browser Clips watcher in hosted unit-test runtime")),
            1);
  EXPECT_TRUE(records().empty());
}

TEST_F(WatcherStartTest, ABrowserClipsNamespaceIsCurrentWhenActiveAndOfTheCurrentSet) {
  // The stored identifier has white space around it and still has to match S, so both sides are
  // compared trimmed.
  db.defaults().setString("dataSets.currentSetId", " S\n");
  makeCoordinator();
  // Every namespace below except browser-clips:U is active, so the other refusals come from the
  // name: another Set, no Set, or no browser-clips prefix.
  activate({"browser-clips:S", "browser-clips: S ", "browser-clips:T", "browser-clips:", "/S"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"browser-clips:S", true},
      {"browser-clips: S ", true},
      {"browser-clips:T", false},
      {"browser-clips:", false},
      {"/S", false},
      {"browser-clips:U", false},  // of no active source
  };
  for (const auto& [sourceNamespace, current] : cases) {
    EXPECT_EQ(coordinator->isBrowserClipNamespaceCurrent(sourceNamespace), current) << sourceNamespace;
  }
  // The Set still matches here, which shows that being active is required as well.
  activate({});
  EXPECT_FALSE(coordinator->isBrowserClipNamespaceCurrent("browser-clips:S"));
}

// ---- Source folder resolution --------------------------------------------------------------------------

TEST_F(WatcherStartTest, AFolderRenamedSinceItsBookmarkResolvesToItsNewPathAndTheRowFollows) {
  const std::string old = addBookmarkedFolder("Old");
  // Read before the folder is renamed, to compare with the bookmark that the resolution stores in
  // its place.
  const auto oldBookmark = db.onReadQueue([&] { return db->sources().getSourceBookmark(old); });
  // The folder moves on disk while the row keeps its old namespace, so the bookmark is the one
  // link to the new path.
  fs::rename(old, files / "New");
  makeCoordinator();
  EXPECT_EQ(run(coordinator->resolveSourceURL(old)), std::optional<fs::path>(files / "New"));
  // Looked up by the old namespace on purpose: the display name and bookmark follow the rename,
  // but the row's key does not.
  const auto row = db.onReadQueue([&] { return db->sources().getSourceInfo(old); });
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->displayName, "New");
  const auto bookmark = db.onReadQueue([&] { return db->sources().getSourceBookmark(old); });
  EXPECT_NE(bookmark, oldBookmark);
  // The new bookmark is current: resolving again needs no refresh.
  EXPECT_EQ(platform::Bookmark::resolve(*bookmark), (platform::Bookmark::Resolution{files / "New", false}));
}

TEST_F(WatcherStartTest, WithoutABookmarkTheClipFolderWinsThenAnExistingNamespacePath) {
  const fs::path plain = files / "Plain";
  // This folder is never created, yet it is the expected answer below: a configured clip folder is
  // returned without having to exist.
  const fs::path configured = files / "Configured";
  fs::create_directories(plain);
  addRow("folder", plain.string());
  addRow("folder", (files / "WithClipFolder").string(), true, Json{{"clipFolder", configured.string()}});
  // The namespace's own path exists too, so the result shows that the clip folder is preferred and
  // not merely the last one left.
  fs::create_directories(files / "WithClipFolder");
  // Neither a clip folder nor a folder on disk, so nothing can be resolved.
  addRow("folder", (files / "Nothing").string());
  makeCoordinator();
  EXPECT_EQ(run(coordinator->resolveSourceURL(plain.string())), std::optional<fs::path>(plain));
  EXPECT_EQ(run(coordinator->resolveSourceURL((files / "WithClipFolder").string())),
            std::optional<fs::path>(configured));
  EXPECT_EQ(run(coordinator->resolveSourceURL((files / "Nothing").string())), std::nullopt);
  // Neither an empty folder text nor a relative namespace names a folder of the user's: both would
  // be read against the working folder.
  const fs::path emptyClipFolder = files / "EmptyClipFolder";
  fs::create_directories(emptyClipFolder);
  addRow("folder", emptyClipFolder.string(), true, Json{{"clipFolder", ""}});
  EXPECT_EQ(run(coordinator->resolveSourceURL(emptyClipFolder.string())),
            std::optional<fs::path>(emptyClipFolder));
  // This path exists wherever the test runs, so being relative is the reason it is refused.
  addRow("folder", ".");
  EXPECT_EQ(run(coordinator->resolveSourceURL(".")), std::nullopt);
}

TEST_F(WatcherStartTest, ABookmarkThatDoesNotResolveIsLoggedAndTheFallbackIsTried) {
  const fs::path folder = files / "Notes";
  fs::create_directories(folder);
  // These four bytes do not form a bookmark, so resolving them fails and the existing namespace
  // path has to serve.
  addRow("folder", folder.string(), true, std::nullopt, platform::Bookmark::Data{'n', 'o', 'p', 'e'});
  makeCoordinator();
  captureOutput();
  EXPECT_EQ(run(coordinator->resolveSourceURL(folder.string())), std::optional<fs::path>(folder));
  const std::vector<std::string> lines = output();
  // One line in all: the failed bookmark is reported once, and falling back to the path adds
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  // Compared by its beginning, because the reason for the failure follows the dash.
  EXPECT_TRUE(lines[0].starts_with(
      error("sources", "Failed to resolve bookmark for namespace: " + folder.string() + " — ")))
      << lines[0];
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
