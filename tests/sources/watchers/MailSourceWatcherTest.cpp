/*
 * Checks how MailSourceWatcher turns file events and folder scans of a Mail account into added,
 * modified and deleted changes, using real files in a temporary fixture. A test writes messages,
 * starts the watcher so that its snapshot takes them in, changes files, then reads the batches a
 * recording delegate has collected. Events come either from the kernel or from a batch the test
 * hands over, while queues and clock are run by hand. Mailboxes can be hidden from the stream,
 * which leaves a rescan as the only way to notice what happens in them. Later tests skip the start
 * and call a scan directly, or make folder listings fail.
 */
#include "sources/watchers/MailSourceWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/PlatformError.h"
#include "core/settings/MailSourceConfig.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FileEventStream.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/MailFixture.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
namespace Flags = platform::FileEventFlags;
using namespace std::chrono_literals;
using platform::FileEvent;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::FixtureMailParser;
using testing_support::MailFixture;
using Message = MailFixture::Message;

// Whole seconds since the epoch. File dates and cutoffs are written as offsets from it, so the
// gaps the tests rely on are exact and do not depend on when they run.
constexpr std::int64_t kBase = 1'700'000'000;

// Reads the date back from disk and cuts it to DbDate's own precision, so that it can be compared
// for equality with a reported timestamp. It uses EXPECT because ASSERT cannot leave a function
// that returns a value; after a failed stat the zeroed struct gives the epoch.
DbDate modificationDate(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return DbDate(std::chrono::duration_cast<DbDate::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Dates a file to the nanosecond.
void setDate(const fs::path& file, std::int64_t seconds, long nanoseconds = 0) {
  // utimensat takes the access time first and the modification time second. Both get the same
  // value, and only the second is read by modificationDate.
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  // A failure here returns from this helper alone, and the calling test carries on with the old
  // date.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Counts matches that do not overlap. The text must not be empty: the search moves on by its
// length, and a length of zero would find the same place for ever.
std::size_t countOccurrences(const std::string& out, const std::string& text) {
  std::size_t count = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
  return count;
}

// Keeps the order of the reports and any duplicates, so a result of size 1 proves that a path was
// reported exactly once. Paths are compared as plain strings, without normalizing either side.
std::vector<SourceChange> changesFor(const std::vector<SourceChange>& changes, const fs::path& path) {
  std::vector<SourceChange> found;
  for (const auto& change : changes) {
    if (change.path == path.string()) found.push_back(change);
  }
  return found;
}

using testing_support::RecordingWatcherDelegate;
using RecordingDelegate = RecordingWatcherDelegate;

// Holds one watcher with its queues, clock, parser and delegate. Watcher and main queue work runs
// when a test runs the executor, which lets a test change files or stop the watcher between two
// steps.
class MailSourceWatcherTest : public ::testing::Test {
 protected:
  MailSourceWatcherTest() : mainQueue(executor), clock(executor) {}
  // The order matters: stop first, run what is still queued, release the watcher, then run
  // whatever the release queued. All of it happens while the clock, parser and queues still exist,
  // because members are destroyed only after this body.
  ~MailSourceWatcherTest() override {
    if (watcher) watcher->stopWatching();
    executor.runUntilIdle();
    watcher.reset();
    executor.runUntilIdle();
  }

  // The options hold plain pointers to fixture members, so a watcher made from them must be gone
  // before the fixture is. The destructor sees to that.
  SourceWatcherOptions options() {
    SourceWatcherOptions result;
    result.mainQueue = &mainQueue;
    result.clock = &clock;
    result.manualExecutor = &executor;
    result.mailParser = &parser;
    return result;
  }
  // Hides a mailbox from the file event stream: what happens inside reaches the watcher only
  // through a rescan or a batch a test hands over.
  SourceWatcherOptions optionsHiding(std::vector<std::string> mailboxes) {
    auto result = options();
    std::vector<std::string> folders;
    for (const auto& mailbox : mailboxes) folders.push_back(mail.mailboxFolder(mailbox).string());
    // The list is captured by value because the callback is called long after this function has
    // returned. Whole strings are compared, so the error is given for the mailbox folder itself
    // and 0 for each other folder.
    result.addWatchErrno = [folders](const std::string& folder) {
      return std::find(folders.begin(), folders.end(), folder) != folders.end() ? EACCES : 0;
    };
    return result;
  }

  // The fixture's account, named the way the Mail settings name it: inside the Mail folder.
  static MailSourceConfig config(MailDateRange range = MailDateRange::all,
                                 std::optional<DbDate> cutoff = std::nullopt) {
    MailSourceConfig result;
    result.accountPath = std::string(MailFixture::kVersion) + "/" + MailFixture::kAccount;
    result.accountName = "Work";
    result.dateRange = range;
    result.initialCutoffDate = cutoff;
    return result;
  }

  // Replaces any earlier watcher, so the new one begins with an empty snapshot. Nothing is
  // started, which suits tests that scan on demand or expect the start to throw. The delegate is
  // set here so that it is in place before any start.
  void make(SourceWatcherOptions opts, MailSourceConfig settings = config()) {
    watcher = MailSourceWatcher::make("mail:test", std::move(settings), std::move(opts));
    watcher->setDelegate(delegate);
  }
  // Runs the queues until idle, so the initial scan is over on return. Files written before this
  // call belong to the snapshot, and files written after it count as changes.
  void start(SourceWatcherOptions opts, MailSourceConfig settings = config()) {
    make(std::move(opts), std::move(settings));
    watcher->startWatching();
    executor.runUntilIdle();
  }
  void start() { start(options()); }

  // The kernel's events arrive on their own thread: run the queues, and the clock through the
  // stream's latency, until done holds or a generous real-time bound passes.
  bool waitFor(const std::function<bool()>& done) {
    // The bound is measured in real time because the kernel does not follow the manual clock. Each
    // pass moves the manual clock by 400 ms but sleeps only 2 ms, so the stream's latency costs
    // little real time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      clock.advance(400ms);
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The count is a total since the delegate was made, not a number of new batches. A test that
  // waits several times must pass a growing number.
  bool waitForBatches(std::size_t count) {
    return waitFor([&] { return delegate->batches.size() >= count; });
  }

  // Everything reported from now until a new marker message (written last) has been reported.
  std::vector<SourceChange> changesUpToMarker(std::int64_t markerRowId) {
    // Taken before the queues run again, so changes the caller has just made on disk are still
    // undelivered and fall at or after this index.
    const std::size_t before = delegate->batches.size();
    // The marker goes to the default mailbox, which must therefore be visible to the stream. Each
    // call needs a row id not used before, since a file already in the snapshot would not be
    // reported as new.
    const fs::path marker = mail.add(Message{.rowId = markerRowId});
    auto seen = [&] {
      for (std::size_t i = before; i < delegate->batches.size(); ++i) {
        if (!changesFor(delegate->batches[i], marker).empty()) return true;
      }
      return false;
    };
    // EXPECT rather than ASSERT, since the function returns a value. After a timeout the caller
    // still gets what was collected.
    EXPECT_TRUE(waitFor(seen)) << "the marker " << marker << " was never reported";
    std::vector<SourceChange> all;
    for (std::size_t i = before; i < delegate->batches.size(); ++i) {
      for (const auto& change : delegate->batches[i]) {
        // The marker's own change is left out, so callers can check the total size of the result.
        if (change.path != marker.string()) all.push_back(change);
      }
    }
    return all;
  }

  // Compares the disk with the snapshot and then updates the snapshot, so a second call with no
  // change on disk returns nothing. It works on a watcher that was never started.
  std::vector<SourceChange> scanNow() { return testing_support::scanNow(executor, mainQueue, *watcher); }

  std::string root() const { return mail.accountFolder().string(); }

  // The order of declaration counts: the executor is built before the queue and clock that take
  // it, and the queue before the delegate that points to it. The watcher comes last and is
  // therefore destroyed first.
  MailFixture mail;
  FixtureMailParser parser;
  platform::ManualExecutor executor;
  platform::MainQueue mainQueue;
  platform::ManualClock clock;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(&mainQueue);
  std::shared_ptr<MailSourceWatcher> watcher;
};

TEST_F(MailSourceWatcherTest, StartOnAnAccountIsSilentAndLogsTheInitialSnapshot) {
  for (std::int64_t row = 1; row <= 10; ++row) mail.add(Message{.rowId = row});
  // Raised before the start, because the messages matched below are written while the initial
  // snapshot is built.
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  start();
  // Moves the clock on and runs the queues again, so that a late batch would show up before the
  // check that there is none.
  clock.advance(2s);
  executor.runUntilIdle();
  const std::string out = GetCapturedStdout();

  EXPECT_EQ(watcher->sourceType(), "mail");
  EXPECT_EQ(watcher->sourceNamespace(), "mail:test");
  ASSERT_TRUE(watcher->accountRoot());
  EXPECT_EQ(*watcher->accountRoot(), mail.accountFolder())
      << "a relative account is inside $HOME/Library/Mail";
  EXPECT_TRUE(delegate->batches.empty());
  EXPECT_TRUE(watcher->isSnapshotReadyForTesting());
  EXPECT_NE(out.find("MailSourceWatcher: Building initial snapshot (initial_snapshot)"), std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(MailSourceWatcher: Full rescan finished \(initial_snapshot\) in \d+\.\d\ds \[silent\])")))
      << out;
  EXPECT_TRUE(scanNow().empty()) << "the snapshot holds all ten";
}

TEST_F(MailSourceWatcherTest, NewPartialMessageIsAddedOnceWithItsDate) {
  // Keeps the snapshot from being empty. With an empty one, a batch of events leads to a full
  // rescan, and the test would not exercise the handling of single events.
  mail.add(Message{.rowId = 1});
  start();
  const fs::path partial = mail.add(Message{.rowId = 123, .fileName = "123.partial.emlx"});
  const auto changes = changesFor(changesUpToMarker(900), partial);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::added());
  EXPECT_EQ(changes[0].timestamp, modificationDate(partial));
  // An addition carries no item id. Metadata appears on the deletion reported for a message that
  // arrives in Trash.
  EXPECT_FALSE(changes[0].metadata);
}

TEST_F(MailSourceWatcherTest, DateChangesCountOnlyWhenMoreThanHalfASecondLater) {
  const fs::path file = mail.add(Message{.rowId = 1, .fileDate = kBase});
  start();
  // The second step shows that silent changes still update the snapshot. The date goes from 0.3 to
  // 0.6 s, a gap of 0.3; measured from the first date it would be 0.6 and would be reported. The
  // last step does the same for an earlier date: kBase - 8 is 2 s after kBase - 10, but would lie
  // before kBase + 2.6.
  struct Step {
    std::int64_t seconds;
    long nanoseconds;
    bool modified;
  };
  // Each step compares with the date the step before left in the snapshot.
  const Step steps[] = {
      {kBase, 300'000'000, false},     // 0.3 s later
      {kBase, 600'000'000, false},     // 0.3 s later again: the snapshot took the last date
      {kBase + 2, 600'000'000, true},  // 2 s later
      {kBase - 10, 0, false},          // earlier
      {kBase - 8, 0, true},            // 2 s after the earlier date the snapshot took
  };
  std::int64_t marker = 900;
  for (const Step& step : steps) {
    setDate(file, step.seconds, step.nanoseconds);
    // A new marker for each step makes sure the step has been handled before the next date is set.
    // Otherwise two dates could merge into one event.
    const auto changes = changesFor(changesUpToMarker(marker++), file);
    if (!step.modified) {
      EXPECT_TRUE(changes.empty()) << step.seconds << "." << step.nanoseconds;
      continue;
    }
    ASSERT_EQ(changes.size(), 1u) << step.seconds;
    EXPECT_EQ(changes[0].type, SourceChangeType::modified());
    EXPECT_EQ(changes[0].timestamp, modificationDate(file));
  }
}

TEST_F(MailSourceWatcherTest, EmptyMessageFileIsNotCountedUntilItHasContent) {
  mail.add(Message{.rowId = 1});
  start();
  // The path is built by hand because the file has to exist without content first.
  const fs::path empty = mail.messagesFolder(Message{}) / "77.emlx";
  std::ofstream{empty}.close();
  EXPECT_TRUE(changesFor(changesUpToMarker(900), empty).empty());

  MailFixture::writeBytes(empty, MailFixture::emlx(Message{.rowId = 77}));
  const auto changes = changesFor(changesUpToMarker(901), empty);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::added()) << "the empty file never entered the snapshot";
}

TEST_F(MailSourceWatcherTest, MessageMovedToTrashIsDeletedByMessageIdAndItsOldPathOnce) {
  const fs::path inbox = mail.add(Message{.rowId = 5});
  // A second message stays behind, so the snapshot is not empty once the first one has left.
  mail.add(Message{.rowId = 6});
  const fs::path trashFolder = mail.messagesFolder(Message{.mailbox = "Trash"});
  fs::create_directories(trashFolder);
  start();

  // One rename gives two deletions. The arrival in Trash is reported under its new path with an
  // item id built from the Message-ID, and the old path is reported without metadata.
  fs::rename(inbox, trashFolder / "5.emlx");
  const auto changes = changesUpToMarker(900);
  const auto moved = changesFor(changes, trashFolder / "5.emlx");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].type, SourceChangeType::deleted());
  ASSERT_TRUE(moved[0].metadata);
  EXPECT_EQ(*moved[0].metadata, (nlohmann::json{{"itemId", "mail:5@example.com"}}));
  const auto old = changesFor(changes, inbox);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].type, SourceChangeType::deleted());
  EXPECT_FALSE(old[0].metadata);
  // Exactly two in total: the old path is not reported a second time, whichever way its
  // disappearance is noticed.
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(MailSourceWatcherTest, SweepFindsThePathsThatMovesLeftBehind) {
  const fs::path withId = mail.add(Message{.rowId = 11, .mailbox = "Hidden"});
  const fs::path withoutId = mail.add(Message{.rowId = 12, .mailbox = "Hidden", .messageId = ""});
  const fs::path trash = mail.messagesFolder(Message{.mailbox = "Trash"});
  fs::create_directories(trash);
  // With both mailboxes hidden, the renames below cause no events of their own, and the watcher
  // learns of them only from the batch handed over.
  start(optionsHiding({"Hidden", "Trash"}));

  fs::rename(withId, trash / "11.emlx");
  fs::rename(withoutId, trash / "12.emlx");
  MailFixture::writeBytes(trash / "13.emlx", "not a message");
  // Only the arrivals: neither old path has an event of its own.
  watcher->deliverEventsForTesting({{(trash / "11.emlx").string(), Flags::itemRenamed | Flags::itemIsFile},
                                    {(trash / "12.emlx").string(), Flags::itemRenamed | Flags::itemIsFile},
                                    {(trash / "13.emlx").string(), Flags::itemCreated | Flags::itemIsFile}});
  ASSERT_TRUE(waitForBatches(1));
  ASSERT_EQ(delegate->batches.size(), 1u);
  const auto& batch = delegate->batches[0];
  // Three arrivals give one change, since only 11 has a readable Message-ID. The other two entries
  // are the old paths of 11 and 12, which are in the snapshot but no longer on disk.
  ASSERT_EQ(batch.size(), 3u) << "no Message-ID or no parse: nothing for the arrival";
  EXPECT_EQ(batch[0].path, (trash / "11.emlx").string());
  EXPECT_EQ(*batch[0].metadata, (nlohmann::json{{"itemId", "mail:11@example.com"}}));
  std::vector<std::string> swept = {batch[1].path, batch[2].path};
  // The order among the swept paths is not part of the contract, so they are sorted before the
  // comparison.
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{withId.string(), withoutId.string()}));
  for (const auto& change : batch) EXPECT_EQ(change.type, SourceChangeType::deleted());
}

TEST_F(MailSourceWatcherTest, DroppedEventsRescanOnceNewestFirstInsteadOfTheBatch) {
  mail.add(Message{.rowId = 1, .fileDate = kBase});
  mail.add(Message{.rowId = 2, .mailbox = "Hidden", .fileDate = kBase});
  start(optionsHiding({"Hidden"}));
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  // Each of these flags alone must be enough to replace the batch with a rescan.
  const std::uint32_t dropFlags[] = {Flags::mustScanSubDirs, 0x2, Flags::kernelDropped};
  std::int64_t row = 100;
  std::size_t round = 0;
  for (std::uint32_t flag : dropFlags) {
    std::vector<fs::path> files;
    // Written with offsets 1, 3 and 2, so the order of creation differs from the order of dates.
    // Newest first means files[1], files[2], files[0].
    for (std::int64_t offset : {1, 3, 2}) {
      files.push_back(mail.add(Message{.rowId = row++, .mailbox = "Hidden", .fileDate = kBase + offset}));
    }
    // The batch also names files[0] as created. If that event were handled besides the rescan, the
    // file could turn up twice or in a batch of its own.
    watcher->deliverEventsForTesting(
        {{files[0].string(), Flags::itemCreated | Flags::itemIsFile}, {root(), flag}});
    ASSERT_TRUE(waitForBatches(++round)) << flag;
    const auto& batch = delegate->batches.back();
    ASSERT_EQ(batch.size(), 3u) << flag;
    EXPECT_EQ(batch[0].path, files[1].string());
    EXPECT_EQ(batch[1].path, files[2].string());
    EXPECT_EQ(batch[2].path, files[0].string());
    for (const auto& change : batch) EXPECT_EQ(change.type, SourceChangeType::added());
  }
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(delegate->batches.size(), 3u);
  EXPECT_EQ(countOccurrences(out, "MailSourceWatcher: Starting full rescan (fsevents_must_rescan)"), 3u)
      << out;
  EXPECT_EQ(countOccurrences(out, "[changes=3]"), 3u) << out;
}

TEST_F(MailSourceWatcherTest, StreamOverflowRescansTheAccount) {
  mail.add(Message{.rowId = 1});
  mail.add(Message{.rowId = 2, .mailbox = "Hidden"});
  start(optionsHiding({"Hidden"}));
  const fs::path unseen = mail.add(Message{.rowId = 3, .mailbox = "Hidden"});
  // No event names the new file, so only a full rescan can report it.
  watcher->injectStreamOverflowForTesting();
  ASSERT_TRUE(waitForBatches(1));
  ASSERT_EQ(delegate->batches[0].size(), 1u);
  EXPECT_EQ(delegate->batches[0][0].path, unseen.string());
  EXPECT_EQ(delegate->batches[0][0].type, SourceChangeType::added());
}

TEST_F(MailSourceWatcherTest, AccountWithoutMessagesRescansOnEveryBatch) {
  // The folder must exist even without messages, because starting on a missing account throws.
  fs::create_directories(mail.accountFolder());
  MailFixture::writeBytes(mail.accountFolder() / "notes.txt", "not mail");
  start();
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  // Neither rescan finds a message, so the snapshot is still empty when the second batch comes and
  // the same reason applies again. With no changes there is no batch for the delegate.
  for (int i = 0; i < 2; ++i) {
    watcher->deliverEventsForTesting({{root() + "/notes.txt", Flags::itemModified | Flags::itemIsFile}});
  }
  executor.runUntilIdle();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(countOccurrences(out, "MailSourceWatcher: Starting full rescan (empty_snapshot)"), 2u) << out;
  EXPECT_TRUE(delegate->batches.empty());

  // A real message arriving is found by that rescan.
  const fs::path first = mail.add(Message{.rowId = 1});
  ASSERT_TRUE(waitFor([&] { return !changesFor(delegate->allChanges(), first).empty(); }));
  EXPECT_EQ(changesFor(delegate->allChanges(), first)[0].type, SourceChangeType::added());
}

TEST_F(MailSourceWatcherTest, RequestDuringARescanIsCoalescedIntoOneMore) {
  mail.add(Message{.rowId = 1});
  const std::string accountRoot = root();
  MailSourceWatcher* target = nullptr;
  bool injected = false;
  auto opts = options();
  // The listing seam runs on the watcher's queue inside the scan: a batch handed over there
  // arrives while the initial rescan is in progress.
  opts.listErrno = [&](const std::string& folder) {
    // The watcher pointer is null until make has returned, and the injected flag limits this to
    // one listing. The follow-up rescan lists the same folder and would otherwise hand over two
    // more batches.
    if (folder == accountRoot && target != nullptr && !injected) {
      injected = true;
      target->deliverEventsForTesting({{accountRoot + "/x.emlx", Flags::itemCreated | Flags::itemIsFile}});
      target->deliverEventsForTesting({{accountRoot + "/y.emlx", Flags::itemCreated | Flags::itemIsFile}});
    }
    return 0;
  };
  make(opts);
  target = watcher.get();
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  watcher->startWatching();
  executor.runUntilIdle();
  const std::string out = GetCapturedStdout();

  ASSERT_TRUE(injected);
  // The batch for x.emlx asks for a rescan and logs it; the one for y.emlx finds a request already
  // pending and logs nothing. One follow-up rescan serves both, with 0 changes because neither
  // file exists on disk.
  EXPECT_EQ(countOccurrences(out, "MailSourceWatcher: Coalescing full rescan request (snapshot_not_ready)"),
            1u)
      << "the second request joins the pending one\n"
      << out;
  EXPECT_EQ(countOccurrences(out, "MailSourceWatcher: Starting full rescan (coalesced:snapshot_not_ready)"),
            1u)
      << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(Full rescan finished \(coalesced:snapshot_not_ready\) in \d+\.\d\ds \[changes=0\])")))
      << out;
  const auto initialFinished = out.find("Full rescan finished (initial_snapshot)");
  ASSERT_NE(initialFinished, std::string::npos) << out;
  // The follow-up must wait for the initial scan to finish, so the two never work on the snapshot
  // at the same time.
  EXPECT_LT(initialFinished, out.find("Starting full rescan (coalesced:snapshot_not_ready)"));
  EXPECT_TRUE(delegate->batches.empty());
}

TEST_F(MailSourceWatcherTest, StoppingBeforeTheDeliveryDropsTheBatch) {
  mail.add(Message{.rowId = 1});
  mail.add(Message{.rowId = 2, .mailbox = "Hidden"});
  start(optionsHiding({"Hidden"}));
  mail.add(Message{.rowId = 3, .mailbox = "Hidden"});
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  // The rescan runs now; its delivery waits on the main queue.
  watcher->queueForTesting().sync([&] {
    watcher->deliverEventsForTesting({{root(), Flags::mustScanSubDirs | Flags::kernelDropped}});
  });
  // Stops between the scan and the delivery. The delivery is still queued and runs on the next
  // line, where it must notice the stop.
  watcher->stopWatching();
  executor.runUntilIdle();
  const std::string out = GetCapturedStdout();
  // These log lines prove that the rescan ran and found row 3, so the empty batch list means a
  // dropped delivery and not a scan without results.
  EXPECT_NE(out.find("(fsevents_must_rescan) in"), std::string::npos) << out;
  EXPECT_NE(out.find("[changes=1]"), std::string::npos) << out;
  EXPECT_TRUE(delegate->batches.empty());
}

TEST_F(MailSourceWatcherTest, FileNowBeforeTheCutoffIsDeleted) {
  const auto cutoff = DbDate(std::chrono::seconds(kBase));
  const fs::path recent = mail.add(Message{.rowId = 1, .fileDate = kBase + 100});
  const fs::path old = mail.add(Message{.rowId = 2, .fileDate = kBase - 100});
  // The range must not be "all", because the cutoff is ignored for that one.
  start(options(), config(MailDateRange::last30Days, cutoff));

  // The first file goes from 100 s after the cutoff to 50 s before it and is reported as deleted
  // although it is still on disk. The second gets a later date, from -100 to -20, but stays before
  // the cutoff and was never known, so it is silent.
  setDate(recent, kBase - 50);
  setDate(old, kBase - 20);
  auto changes = changesUpToMarker(900);
  ASSERT_EQ(changesFor(changes, recent).size(), 1u);
  EXPECT_EQ(changesFor(changes, recent)[0].type, SourceChangeType::deleted());
  EXPECT_TRUE(changesFor(changes, old).empty()) << "never in the snapshot";

  setDate(recent, kBase + 200);
  changes = changesUpToMarker(901);
  ASSERT_EQ(changesFor(changes, recent).size(), 1u);
  // Added and not modified, because crossing the cutoff took the file out of the snapshot.
  EXPECT_EQ(changesFor(changes, recent)[0].type, SourceChangeType::added());
}

TEST_F(MailSourceWatcherTest, ScanCountsMessageFilesOutsideExcludedMailboxes) {
  struct Case {
    std::string relative;  // below the account folder
    std::string contents;
    bool counts;
  };
  const std::string message = MailFixture::emlx(Message{.rowId = 1});
  // The name must end in .emlx in any letter case, the file must have content, and no hidden file
  // or folder may be on the path. The nearest mailbox folder decides about exclusion, so Old.mbox
  // inside Trash.mbox counts. A folder that is itself named 14.emlx is entered like any other.
  const std::vector<Case> cases = {
      {"INBOX.mbox/S/Data/Messages/1.emlx", message, true},
      {"INBOX.mbox/S/Data/Messages/2.partial.emlx", message, true},
      {"INBOX.mbox/S/Data/Messages/3.EMLX", message, true},
      {"Work.mbox/Projects.mbox/S/Data/Messages/4.emlx", message, true},
      {"outside.emlx", message, true},
      {"Trash.mbox/S/Data/Messages/5.emlx", message, false},
      {"Junk E-mail.mbox/S/Data/Messages/6.emlx", message, false},
      {"Bin.mbox/S/Data/Messages/7.emlx", message, false},
      {"Deleted Messages.mbox/S/Data/Messages/8.emlx", message, false},
      {"Trash.mbox/Old.mbox/S/Data/Messages/9.emlx", message, true},
      {"INBOX.mbox/S/Data/Messages/.10.emlx", message, false},
      {".hidden/11.emlx", message, false},
      {"INBOX.mbox/S/Data/Messages/12.emlx", "", false},
      {"INBOX.mbox/S/Data/Messages/13.eml", message, false},
      {"INBOX.mbox/S/Data/14.emlx/15.emlx", message, true},
  };
  for (const auto& c : cases) MailFixture::writeBytes(mail.accountFolder() / c.relative, c.contents);
  make(options());

  const auto changes = scanNow();
  for (const auto& c : cases) {
    const auto found = changesFor(changes, mail.accountFolder() / c.relative);
    EXPECT_EQ(found.size(), c.counts ? 1u : 0u) << c.relative;
    if (!found.empty()) {
      EXPECT_EQ(found[0].type, SourceChangeType::added());
      EXPECT_EQ(found[0].timestamp, modificationDate(mail.accountFolder() / c.relative));
    }
  }
  // The total also shows that nothing beyond the table is reported, such as the folder 14.emlx
  // itself.
  EXPECT_EQ(changes.size(), 7u);
  // Files written in quick succession may share a date. The strict comparison accepts such ties in
  // either order.
  EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(),
                             [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; }));
  EXPECT_FALSE(watcher->isSnapshotReadyForTesting()) << "a scan on demand makes no start ready";
  EXPECT_TRUE(scanNow().empty());
}

TEST_F(MailSourceWatcherTest, CutoffLeavesOutOlderFilesUnlessTheRangeIsAll) {
  const auto cutoff = DbDate(std::chrono::seconds(kBase));
  mail.add(Message{.rowId = 1, .fileDate = kBase + 1});
  mail.add(Message{.rowId = 2, .fileDate = kBase - 1});
  for (auto [range, expected] :
       {std::pair{MailDateRange::all, 2u}, std::pair{MailDateRange::last3Months, 1u}}) {
    // A new watcher for each range starts with an empty snapshot, so the size is the number of
    // files that count and not a difference from the round before.
    make(options(), config(range, cutoff));
    EXPECT_EQ(scanNow().size(), expected) << rawValue(range);
  }
}

TEST_F(MailSourceWatcherTest, MissingAccountThrowsAndStartsNothing) {
  fs::create_directories(mail.mailFolder());
  const std::string absolute = (mail.home() / "nowhere").string();
  const std::string relative = (mail.mailFolder() / "V10" / "missing").string();
  struct Case {
    std::string accountPath;
    std::string shownPath;
  };
  // An absolute path is shown as given, and a relative one with the Mail folder in front. The last
  // two would lead to the Mail folder itself, which exists, yet they are refused and shown
  // unchanged.
  for (const auto& c :
       {Case{absolute, absolute}, Case{"V10/missing", relative}, Case{"../Mail", "../Mail"}, Case{"", ""}}) {
    auto settings = config();
    settings.accountPath = c.accountPath;
    make(options(), settings);
    try {
      watcher->startWatching();
      // Without this, a start that does not throw would pass unnoticed, since the checks sit in
      // the handler.
      ADD_FAILURE() << "no error for " << c.accountPath;
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "MailSourceWatcher");
      EXPECT_EQ(error.code, 1);
      EXPECT_EQ(std::string(error.what()), "Account path not found: " + c.shownPath);
    }
    // Runs anything the failed start might have queued before checking that no snapshot was built.
    executor.runUntilIdle();
    EXPECT_FALSE(watcher->isSnapshotReadyForTesting()) << c.accountPath;
  }
}

TEST_F(MailSourceWatcherTest, RefusedListingGoesToTheDelegateAndKeepsTheSnapshot) {
  // Hidden from the stream, so that only scans see the file go at the end.
  const fs::path file = mail.add(Message{.rowId = 1, .mailbox = "Hidden"});
  int listErrno = 0;
  const std::string accountRoot = root();
  auto opts = optionsHiding({"Hidden"});
  // Reads listErrno by reference, so the test can switch the failure on and off while the same
  // watcher lives on.
  opts.listErrno = [&](const std::string& folder) { return folder == accountRoot ? listErrno : 0; };
  start(opts);

  for (int refusal : {EACCES, EPERM}) {
    delegate->errors.clear();
    listErrno = refusal;
    // A refused listing yields no changes. Treating it as an empty folder would report each known
    // message as deleted.
    EXPECT_TRUE(scanNow().empty());
    // Errors reach the delegate through the main queue, so it has to run before they are counted.
    executor.runUntilIdle();
    ASSERT_EQ(delegate->errors.size(), 1u) << refusal;
    try {
      std::rethrow_exception(delegate->errors[0]);
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "MailSourceWatcher");
      EXPECT_EQ(error.code, 3);
      EXPECT_EQ(std::string(error.what()),
                "Unable to read " + accountRoot +
                    ". Check that your user account can read this folder and the folders above it.");
      try {
        // Throws the nested error if there is one and otherwise just returns, which is why the
        // next line records a failure. The nested error keeps the errno, while the outer one has
        // the text for the user.
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "no underlying error";
      } catch (const std::system_error& underlying) {
        EXPECT_EQ(underlying.code().value(), refusal);
      }
    }
  }

  // A rescan meets the refusal too, under its start.
  delegate->errors.clear();
  watcher->deliverEventsForTesting({{accountRoot, Flags::kernelDropped}});
  executor.runUntilIdle();
  EXPECT_EQ(delegate->errors.size(), 1u);

  // An error other than a refusal is only logged. The count of 1 below is still the error from the
  // rescan above.
  listErrno = EIO;
  testing_support::ScopedLogLevel level(LogLevel::full);
  CaptureStdout();
  EXPECT_TRUE(scanNow().empty());
  executor.runUntilIdle();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("MailSourceWatcher: Unable to enumerate " + accountRoot + ": Input/output error"),
            std::string::npos)
      << out;
  EXPECT_EQ(delegate->errors.size(), 1u) << "only a refusal is the user's to mend";

  listErrno = 0;
  EXPECT_TRUE(scanNow().empty()) << "the snapshot survived every failed listing";
  // The file can only be reported as deleted if the snapshot still held it after all the failed
  // listings.
  fs::remove(file);
  const auto changes = scanNow();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, SourceChangeType::deleted());
  EXPECT_EQ(delegate->offMainCalls, 0);
}

TEST_F(MailSourceWatcherTest, UnlistableMailboxKeepsItsMessagesInTheSnapshot) {
  const fs::path inbox = mail.add(Message{.rowId = 1});
  mail.add(Message{.rowId = 2, .mailbox = "Work"});
  int listErrno = 0;
  const std::string refused = mail.mailboxFolder("INBOX").string();
  auto opts = options();
  // Only one mailbox fails here while the account folder stays readable. Such a failure is not
  // passed to the delegate, as the check on its errors shows.
  opts.listErrno = [&](const std::string& folder) { return folder == refused ? listErrno : 0; };
  make(opts);
  // Fills the snapshot with both messages, so later scans return differences only.
  EXPECT_EQ(scanNow().size(), 2u);

  listErrno = EACCES;
  const fs::path added = mail.add(Message{.rowId = 3, .mailbox = "Work"});
  auto changes = scanNow();
  ASSERT_EQ(changes.size(), 1u) << "no deletion for the messages the listing could not reach";
  EXPECT_EQ(changes[0].path, added.string());
  executor.runUntilIdle();
  EXPECT_TRUE(delegate->errors.empty());

  listErrno = 0;
  // Had row 1 been dropped from the snapshot during the refusal, it would come back here as added.
  EXPECT_TRUE(scanNow().empty());
  fs::remove(inbox);
  changes = scanNow();
  // Once the mailbox can be listed again, a file that is really gone is reported as deleted.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, inbox.string());
  EXPECT_EQ(changes[0].type, SourceChangeType::deleted());
}

// Both EACCES and EPERM count as a refusal, and the error may come in the generic or the system
// category. A missing file or an input/output error must not, since those are not cured by
// changing permissions.
TEST(MailSourceWatcherStaticTest, PermissionDeniedIsRefusedReadingOnly) {
  EXPECT_TRUE(
      MailSourceWatcher::isMailPermissionDeniedError(std::error_code(EACCES, std::generic_category())));
  EXPECT_TRUE(MailSourceWatcher::isMailPermissionDeniedError(std::error_code(EPERM, std::system_category())));
  EXPECT_FALSE(
      MailSourceWatcher::isMailPermissionDeniedError(std::error_code(ENOENT, std::generic_category())));
  EXPECT_FALSE(MailSourceWatcher::isMailPermissionDeniedError(std::error_code(EIO, std::system_category())));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
