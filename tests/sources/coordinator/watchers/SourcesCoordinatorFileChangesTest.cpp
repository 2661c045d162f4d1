// File batches end to end: the coordinator in manual mode with its main queue, the database's queues,
// the batch applier and the clock on one manual executor, a real database file and real files in a
// temporary folder, the real normaliser and applier, and a pipeline that records what reaches it.
// Every notice the batch posts is printed into the captured output as it arrives, so that a test
// sees it in order with the log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DBWriteError.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/LibraryStorageHealth.h"
#include "platform/Coroutines.h"
#include "sources/SourceChange.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/watchers/UnreadableFileRetries.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using Source = testing_support::RegisteredSource;

// Drives batches of file changes through the coordinator's processFileChanges and checks the rows,
// notices and log lines they leave. A test writes or removes files, describes them with change()
// or rename(), and hands them to process(), which starts the batch as a coroutine on the main
// queue, runs the queues until it ends and returns the printed lines. Observers registered in the
// constructor add to notices, which keeps growing from batch to batch until a test clears it.
// Assertions then read the database file by SQL. Waits and retries come due when a test advances
// the clock.
class FileChangesTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The order matters: the executor is assigned and both observers are registered before the
  // coordinator is made at the end, so no notice it posts can come before there is someone to
  // record it.
  FileChangesTest() {
    batchExecutor = manual.executor();
    fs::create_directories(folderPath());
    for (const std::string_view name : {quorvelItemsMutated, quorvelItemDeleted}) {
      observations.push_back(
          center.addObserver(std::string(name), [this](const platform::Notification& notice) {
            const Json* info = notice.payloadAs<Json>();
            notices.push_back(noticeText(notice.name, info ? *info : Json()));
            // Into the output too, in order with the log lines.
            const std::string line = "notice " + notices.back() + "\n";
            // One write of the whole line and a flush at once: text left in the stdio buffer could
            // reach the captured output after log lines that were printed later.
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
          }));
    }
    makeCoordinator();
  }

  // "deleted <itemId> <filepath> <namespace>" or "mutated <changedCount>" (the rest of the payload
  // is checked where it matters).
  static std::string noticeText(const std::string& name, const Json& info) {
    // A missing field shows as "?" or -1 and not as an error, so a payload without it fails the
    // test's comparison with a readable text.
    if (name == quorvelItemDeleted) {
      return "deleted " + info.value("itemId", "?") + " " + info.value("filepath", "?") + " " +
             info.value("namespace", "?");
    }
    return "mutated " + std::to_string(info.value("changedCount", -1));
  }
  static std::string deletedNotice(const std::string& itemId, const std::string& path,
                                   const std::string& ns) {
    return "deleted " + itemId + " " + path + " " + ns;
  }

  fs::path folderPath() const { return files / "Notes"; }
  std::string pathOf(const std::string& name) const { return (folderPath() / name).string(); }
  std::string writeFile(const std::string& name, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the path is returned and a batch can read it. An existing file is
    // replaced as a whole.
    std::ofstream(folderPath() / name, std::ios::binary | std::ios::trunc) << content;
    return pathOf(name);
  }

  Source registerSource(const std::string& type, const std::string& sourceNamespace) {
    return testing_support::registerActiveSource(db, registry, type, sourceNamespace, "S", "Source");
  }
  Source folderSource() { return registerSource("folder", folderPath().string()); }

  static SourceChange change(SourceChangeType type, const std::string& path,
                             std::optional<Json> metadata = std::nullopt) {
    return SourceChange{std::move(type), path, {}, std::move(metadata)};
  }
  // The change's own path is the new one; the old path travels inside the change type alone.
  static SourceChange rename(const std::string& from, const std::string& to) {
    return change(SourceChangeType::renamed(from, to), to);
  }

  // An item stored as another intake path would, with its path in its metadata.
  void storeItem(const Source& source, const std::string& stableId, const std::string& filepath) {
    Item item;
    item.sourceId = source.identity.sourceId;
    item.itemId = stableId;
    item.displayName = filepath;
    item.title = stableId;
    item.content = "content of " + stableId;
    item.metadata = Json{{"filepath", filepath}};
    // Written straight to the item store, past the coordinator, so that a test starts with a row
    // and with no notice recorded for it.
    const UpsertItemResult stored = db.onWriteQueue([&] { return db->items().upsertItem(item); });
    ASSERT_TRUE(stored.isSuccess());
  }

  // Awaits the batch from a task on the main queue and returns what it printed. The applier reads
  // files on the shared pool, whose replies reach the manual executor from another thread, so the
  // queues run until the batch is done (the deadline only turns a hang into a failure).
  Strings process(std::vector<SourceChange> changes, const std::string& sourceNamespace,
                  std::optional<std::string> expectedWatcherIdentityToken = std::nullopt) {
    // Capturing starts anew for each batch, so the returned lines are those of this batch and not
    // of the setup or of an earlier call.
    captureOutput();
    awaitOnMain(coordinator->processFileChanges(std::move(changes), sourceNamespace,
                                                std::move(expectedWatcherIdentityToken)));
    return output();
  }
  template <class T>
  std::optional<T> awaitOnMain(asio::awaitable<T> step) {
    // The started step writes its result into this local, so the queues must run until it has
    // finished before the function may return.
    StepOutcome<T> outcome;
    startOnMain(std::move(step), outcome);
    settle(outcome.finished);
    return outcome.take();
  }
  // Wraps a step without a result in one that returns true, so that both kinds go through the same
  // StepOutcome. The lambda captures nothing and takes the inner step as a parameter, which the
  // coroutine frame keeps alive after the lambda itself is gone.
  void awaitOnMain(asio::awaitable<void> step) {
    (void)awaitOnMain([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(step)));
  }
  void settle(const bool& finished) { runUntilFinished(finished, "the batch"); }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  // Finds the item by the path in its metadata, since the applier chooses the stable id of a
  // stored file. The path goes into the SQL text as it is, so test paths must hold no single
  // quote.
  std::string stableIdOf(const std::string& path) {
    return query("SELECT item_id FROM items WHERE json_extract(metadata_json, '$.filepath') = '" + path +
                 "'");
  }
  std::string countOf(const std::string& path) {
    return query("SELECT count(*) FROM items WHERE json_extract(metadata_json, '$.filepath') = '" + path +
                 "'");
  }
  std::string itemCount() { return query("SELECT count(*) FROM items"); }

  // Compares beginnings only, for lines whose tail varies, such as the text of a database error.
  static bool hasLineStarting(const Strings& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
  // Gives the first match, or -1 when there is none. As -1 is less than every real index, a check
  // that one line comes before another also needs proof that the first one exists.
  static std::ptrdiff_t indexOf(const Strings& lines, const std::string& prefix) {
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.starts_with(prefix); });
    return found == lines.end() ? -1 : found - lines.begin();
  }

  Strings notices;
  // Declared after notices and so destroyed before it: the callbacks held here write to that
  // vector.
  std::vector<platform::NotificationCenter::Observation> observations;
};

// ---- The whole road -------------------------------------------------------------------------------

TEST_F(FileChangesTest, AFolderBatchStoresDeletesAnnouncesEachDeletionAndTheBatchAndLogsItsThreeLines) {
  const Source folder = folderSource();
  const std::string ns = folder.identity.sourceNamespace;
  const std::string b = writeFile("b.md", "before");
  const std::string c = writeFile("c.md", "to go");
  // A first batch stores b and c, so that the batch under test has one file to edit and one to
  // delete. Its notices are cleared below.
  process({change(SourceChangeType::added(), b), change(SourceChangeType::added(), c)}, ns);
  ASSERT_EQ(itemCount(), "2");
  // The stable id has to be read now: once the row is deleted, the database can no longer tell
  // which id the deletion notice should name.
  const std::string cStableId = stableIdOf(c);
  ASSERT_FALSE(cStableId.empty());
  notices.clear();
  // The fixture's text form keeps only the count, so a second observer decodes the complete event
  // for a field by field comparison.
  std::vector<ItemsMutatedEvent> mutated;
  auto watch =
      center.addObserver(std::string(quorvelItemsMutated), [&](const platform::Notification& notice) {
        if (auto event = decodeItemsMutatedEvent(notice)) mutated.push_back(*event);
      });

  const std::string a = writeFile("a.md", "new file");
  writeFile("b.md", "after the edit");
  // The file really has to leave the disk before its deletion is reported, because a file found at
  // its path again keeps its item.
  fs::remove(c);
  const Strings lines =
      process({change(SourceChangeType::added(), a), change(SourceChangeType::modified(), b),
               change(SourceChangeType::deleted(), c)},
              ns);

  EXPECT_EQ(countOf(a), "1");
  EXPECT_EQ(countOf(b), "1");
  EXPECT_EQ(countOf(c), "0");
  EXPECT_EQ(query("SELECT content FROM items WHERE json_extract(metadata_json, '$.filepath') = '" + b + "'"),
            "after the edit");
  // The applier stored two changes; the deletion is the third.
  EXPECT_EQ(notices, (Strings{deletedNotice(cStableId, c, ns), "mutated 3"}));
  // The identity and generation must be those of the registered source. The count covers the whole
  // batch: a added, b modified and c deleted make 3.
  ItemsMutatedEvent expected;
  expected.sourceNamespace = ns;
  expected.setId = "S";
  expected.sourceId = folder.identity.sourceId;
  expected.sourceLifecycleGeneration = folder.token.sourceGeneration;
  expected.reason = ItemsMutationReason::delta;
  expected.changedCount = 3;
  expected.requiresSnapshotReload = true;
  EXPECT_EQ(mutated, std::vector<ItemsMutatedEvent>{expected});

  // Nothing is merged or dropped here, so output equals input: a and b are the two upserts and c
  // is the one deletion.
  EXPECT_EQ(count(lines, info("fileWatcher", "[WatcherNormalize] namespace=" + ns +
                                                 " input=3 output=3 upsert=2 rename=0 delete=1")),
            1);
  EXPECT_EQ(count(lines, info("fileWatcher", "[WatcherPipeline] namespace=" + ns +
                                                 " sourceType=folder extraction={content=2} "
                                                 "materialization={upsert=2}")),
            1);
  // The durations are exactly zero because the clock is a manual one and nothing advances it
  // during the batch, which lets the whole line be compared.
  EXPECT_EQ(count(lines, info("fileWatcher", "[WatcherTiming] namespace=" + ns +
                                                 " sourceType=folder normalize=0.000s upserts=0.000s "
                                                 "deletions=0.000s notify=0.000s")),
            1);
  // Announced before the timing line; the pipeline was woken for the stored files.
  EXPECT_LT(indexOf(lines, "notice mutated"), indexOf(lines, info("fileWatcher", "[WatcherTiming]")));
  EXPECT_FALSE(pipeline.calls.empty());
}

TEST(WatcherProcessingMetricsSummary, PairsAreSortedByKeyAndJoinedByACommaAndASpace) {
  struct Case {
    std::map<std::string, std::int64_t, std::less<>> counts;
    std::string summary;
  };
  // The cases cover no counts, which give an empty text with no separator, two keys given out of
  // order, and a single pair with a count of two digits.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"b", 2}, {"a", 3}}, "a=3, b=2"},
      {{{"upsert", 10}}, "upsert=10"},
  };
  // The same counts go into both maps, so the two summaries are held to one format.
  for (const Case& testCase : cases) {
    SourcesCoordinator::WatcherProcessingMetrics metrics;
    metrics.extractionOutcomeCounts = testCase.counts;
    metrics.materializationDecisionCounts = testCase.counts;
    EXPECT_EQ(metrics.extractionSummary(), testCase.summary);
    EXPECT_EQ(metrics.decisionSummary(), testCase.summary);
  }
  SourcesCoordinator::WatcherProcessingMetrics metrics;
  // Only a call with true raises the count: true, false, true leaves 2.
  metrics.recordMutation(true);
  metrics.recordMutation(false);
  metrics.recordMutation(true);
  EXPECT_EQ(metrics.mutationCountForSnapshotReload, 2);
}

// ---- Source and run token -------------------------------------------------------------------------

TEST_F(FileChangesTest, TheDeletionOfManyFilesAnnouncesThemInRunsWithTheMainQueueTakingTurnsBetween) {
  const Source folder = folderSource();
  const std::string ns = folder.identity.sourceNamespace;
  std::vector<SourceChange> deletions;
  // One more than a run of 1,000 notices, so that the announcements have to be split into two
  // runs: 1,000 and then 1.
  for (int i = 0; i < 1'001; ++i) {
    const std::string path = pathOf("note" + std::to_string(i) + ".md");
    storeItem(folder, "stable-" + std::to_string(i), path);
    deletions.push_back(change(SourceChangeType::deleted(), path));
  }
  // A job the main queue was handed when the first notice came: it runs at the first turn the
  // announcements leave it.
  std::size_t announced = 0;
  // Stays empty if the posted job never runs, so that case can't be mistaken for a count of zero.
  std::optional<std::size_t> announcedWhenTheJobRan;
  auto watch = center.addObserver(std::string(quorvelItemDeleted), [&](const platform::Notification&) {
    // Posted from inside the first notice, the job waits behind the announcements already under
    // way, and the count it reads when it runs shows how many went out before the queue got a
    // turn.
    if (++announced == 1) main.post([&] { announcedWhenTheJobRan = announced; });
  });
  process(std::move(deletions), ns);
  EXPECT_EQ(itemCount(), "0");
  EXPECT_EQ(announced, 1'001u);
  // Without a pause between the runs the job would see 1,001, and with a turn after every notice
  // it would see 1.
  EXPECT_EQ(announcedWhenTheJobRan, 1'000u);
}

TEST_F(FileChangesTest, ABatchOfNoActiveSourceOnlySaysSo) {
  const std::string inactive = folderPath().string();
  // The two namespaces cover both ways to have no active source: a row that exists but is
  // inactive, and no row at all. Both must give the same single error line.
  addRow("folder", inactive, /*active=*/false);
  const std::string a = writeFile("a.md", "text");
  for (const std::string& ns : {inactive, std::string("/nowhere")}) {
    const Strings lines = process({change(SourceChangeType::added(), a)}, ns);
    EXPECT_EQ(lines, Strings{error("sources", "processFileChanges: Source not found for namespace: " + ns)});
  }
  EXPECT_EQ(itemCount(), "0");
  EXPECT_TRUE(notices.empty());
}

TEST_F(FileChangesTest, OnlyTheRunningWatchersIdentityTokenMayWriteAndOnlyWhileItsRunLasts) {
  const std::string a = writeFile("a.md", "alpha");
  const std::string b = writeFile("b.md", "beta");
  const std::string ns = addBookmarkedFolder("Notes");
  activate({ns});
  ASSERT_EQ(start(ns), Result::started);
  // The token belongs to this one start of the watcher, so it can be read only after the start has
  // succeeded.
  const std::string identityToken = handle(ns)->identityToken;

  // A token of another start is turned away silently: not even the normalise line is printed, and
  // nothing is stored.
  EXPECT_TRUE(process({change(SourceChangeType::added(), a)}, ns, "another start").empty());
  EXPECT_EQ(itemCount(), "0");

  process({change(SourceChangeType::added(), a)}, ns, identityToken);
  EXPECT_EQ(countOf(a), "1");
  EXPECT_EQ(notices, Strings{"mutated 1"});

  const SourceIdentity identity =
      *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(ns); });
  // Ends the ingestion run while the watcher's token stays the same, so the next batch is refused
  // for its run and not for a token that doesn't match.
  ASSERT_TRUE(registry.invalidateSource(identity.sourceId, ns, "S", {SourceRunDomain::ingestion}, "test"));
  EXPECT_TRUE(process({change(SourceChangeType::added(), b)}, ns, identityToken).empty());
  EXPECT_EQ(countOf(b), "0");
  // The notices were not cleared in between, so the single entry is still that of the batch for a,
  // and the refused one added nothing.
  EXPECT_EQ(notices, Strings{"mutated 1"});
}

// ---- Adapter, renames and the OCR-only flag ---------------------------------------------------------

TEST_F(FileChangesTest, UpsertsWithoutAnAdapterStopTheWholeBatch) {
  const Source bookmarks = registerSource("bookmark", "/bm");
  storeItem(bookmarks, "x", "/bm/x");
  storeItem(bookmarks, "y", "/bm/y");

  // Only the added item needs an adapter. The rename and the deletion are there to show that they
  // are held back with it, though a batch without upserts could apply them.
  const Strings lines = process({change(SourceChangeType::added(), "/bm/new"), rename("/bm/x", "/bm/x2"),
                                 change(SourceChangeType::deleted(), "/bm/y")},
                                "/bm");

  EXPECT_EQ(lines,
            (Strings{info("fileWatcher",
                          "[WatcherNormalize] namespace=/bm input=3 output=3 upsert=1 rename=1 delete=1"),
                     error("sources", "processFileChanges: No adapter found for source type: bookmark")}));
  // Both rows are still at their old paths, so the missing adapter was noticed before any step
  // wrote.
  EXPECT_EQ(countOf("/bm/x"), "1");
  EXPECT_EQ(countOf("/bm/y"), "1");
  EXPECT_TRUE(notices.empty());
}

TEST_F(FileChangesTest, ARenameOnlyBatchNeedsNoAdapterAndItsCountAloneAnnouncesIt) {
  const Source bookmarks = registerSource("bookmark", "/bm");
  storeItem(bookmarks, "x", "/bm/x");

  const Strings lines = process({rename("/bm/x", "/bm/x2")}, "/bm");

  EXPECT_EQ(countOf("/bm/x2"), "1");
  EXPECT_EQ(notices, Strings{"mutated 1"});
  // With no upserts there are no extraction or materialisation counts, so the line that reports
  // them is left out while the timing line is still printed.
  EXPECT_FALSE(hasLineStarting(lines, info("fileWatcher", "[WatcherPipeline]")));
  EXPECT_EQ(count(lines, info("fileWatcher",
                              "[WatcherTiming] namespace=/bm sourceType=bookmark normalize=0.000s "
                              "upserts=0.000s deletions=0.000s notify=0.000s")),
            1);
}

TEST_F(FileChangesTest, OnlyABatchOfModifiedFilesWithFinishedTextRecognitionGoesUnannounced) {
  const Source folder = folderSource();
  struct Case {
    const char* name;
    SourceChangeType type;
    Json metadata;
    bool announced;
  };
  // The flag must be the boolean true and the change a modification. The added file fails the
  // second condition, the text "true" fails the first, and an empty object has no flag, so these
  // three are announced.
  const std::vector<Case> cases = {
      {"ocr.md", SourceChangeType::modified(), Json{{"ocrCompleted", true}}, false},
      {"added.md", SourceChangeType::added(), Json{{"ocrCompleted", true}}, true},
      {"text.md", SourceChangeType::modified(), Json{{"ocrCompleted", "true"}}, true},
      {"plain.md", SourceChangeType::modified(), Json::object(), true},
  };
  for (const Case& testCase : cases) {
    notices.clear();
    const std::string path = writeFile(testCase.name, std::string("text of ") + testCase.name);
    process({change(testCase.type, path, testCase.metadata)}, folder.identity.sourceNamespace);
    // Going unannounced doesn't mean being skipped: the row must be stored in all four cases.
    EXPECT_EQ(countOf(path), "1") << testCase.name;
    EXPECT_EQ(notices, testCase.announced ? Strings{"mutated 1"} : Strings{}) << testCase.name;
  }
}

// ---- Failures -----------------------------------------------------------------------------------------

// The library's disk refusing writes (full, or failing) for a while: each batch it refused waits, and
// once it takes writes again the batches are applied without a restart, in the order they came, the
// edit before the deletion that came after it. While the disk refuses, nothing of them is applied.
TEST_F(FileChangesTest, BatchesTheDiskRefusedWaitAndAreAppliedInTheirOrderOnceItTakesWritesAgain) {
  const Source folder = folderSource();
  const std::string ns = folder.identity.sourceNamespace;
  const std::string a = writeFile("a.md", "before");
  const std::string b = writeFile("b.md", "to go");
  process({change(SourceChangeType::added(), a), change(SourceChangeType::added(), b)}, ns);
  const std::string bStableId = stableIdOf(b);
  ASSERT_FALSE(bStableId.empty());
  notices.clear();
  const auto contentOfA = [&] {
    return query("SELECT content FROM items WHERE json_extract(metadata_json, '$.filepath') = '" + a + "'");
  };

  // The second pass starts from what the first one left: b is deleted while the disk is full, so
  // with the failing disk it is written again and reported as added.
  for (const StorageFault fault : {StorageFault::diskFull, StorageFault::ioError}) {
    SCOPED_TRACE(toString(fault));
    notices.clear();
    const std::string stored = contentOfA();
    const std::string bRows = countOf(b);
    writeFile("a.md", std::string("edited while the disk refused: ") + std::string(toString(fault)));
    if (fault == StorageFault::ioError) writeFile("b.md", "back");
    // From here on writes below the library's folder fail with this fault, while the note files
    // are written by the test as usual.
    db->failWritesBelowForTesting(db.folder(), fault);
    captureOutput();
    const auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    // Two batches are under way at once, so each has its own outcome. process() can't be used
    // here, as it would run the queues until the first batch ended, which it doesn't do while
    // writes fail.
    StepOutcome<bool> edit;
    StepOutcome<bool> removal;
    startOnMain(wrapped(coordinator->processFileChanges(
                    std::vector<SourceChange>{change(SourceChangeType::modified(), a)}, ns, std::nullopt)),
                edit);
    // The second batch comes while the first waits.
    runUntilFinished([&] { return db->storageHealth().fault().has_value(); }, "the refused write");
    // Removed only after the first batch has met the fault, so the deletion is clearly the later
    // of the two events.
    if (fault == StorageFault::diskFull) fs::remove(b);
    const SourceChangeType bChange =
        fault == StorageFault::diskFull ? SourceChangeType::deleted() : SourceChangeType::added();
    startOnMain(wrapped(coordinator->processFileChanges(std::vector<SourceChange>{change(bChange, b)}, ns,
                                                        std::nullopt)),
                removal);
    // Ten seconds of a disk that refuses: the batches wait, unapplied.
    for (int poll = 0; poll < 40; ++poll) {
      // The queues run before each step of the clock, so that a waiting batch gets to look at the
      // disk and set its next wait before time moves on.
      manual.runUntilIdle();
      clock.advance(LibraryStorageHealth::kWaitPollInterval);
    }
    EXPECT_FALSE(edit.finished);
    EXPECT_FALSE(removal.finished);
    // Compared with the values read before the fault, so even a partly applied edit or deletion
    // would show.
    EXPECT_EQ(contentOfA(), stored);
    EXPECT_EQ(countOf(b), bRows);

    db->stopFailingWritesForTesting();
    runUntilFinished(
        [&] {
          // The condition also moves the clock each time it is checked: the batches wait on
          // timers, and with a clock standing still they would never look at the disk again.
          clock.advance(LibraryStorageHealth::kWaitPollInterval);
          return edit.finished && removal.finished;
        },
        "the waiting batches");
    const Strings lines = output();
    EXPECT_EQ(contentOfA(), std::string("edited while the disk refused: ") + std::string(toString(fault)));
    if (fault == StorageFault::diskFull) {
      EXPECT_EQ(countOf(b), "0");
      // The order is the proof: the edit's own notice comes first, then the deletion and the
      // notice of its batch. Two separate batches stay two notices and aren't merged into one
      // "mutated 2".
      EXPECT_EQ(notices, (Strings{"mutated 1", deletedNotice(bStableId, b, ns), "mutated 1"}));
    } else {
      EXPECT_EQ(countOf(b), "1");
      EXPECT_EQ(notices, (Strings{"mutated 1", "mutated 1"}));
    }
    // The second batch waits its turn behind the first of its source: only the first meets the disk.
    EXPECT_EQ(
        count(lines,
              warning("fileWatcher",
                      "Watcher batch waits until the library's disk takes writes again namespace=" + ns)),
        1);
    // The fault must be cleared by the successful writes themselves, and the file must be sound
    // after the failures, before the next pass starts.
    EXPECT_EQ(db->storageHealth().fault(), std::nullopt);
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  }
}

// A write that fails (for another reason than the library's disk) takes nothing else of its batch
// with it: the other changes of its step and the later steps are applied and announced, the failure
// is logged, and the change (every change of the step, when a step of another source type fails as a
// whole) is tried again by a batch of its own a while later.
TEST_F(FileChangesTest, AFailingWriteIsLoggedTheRestOfItsBatchIsAppliedAndItIsTriedAgainLater) {
  const Source folder = folderSource();
  const Source bookmarks = registerSource("bookmark", "/bm");
  const std::string ns = folder.identity.sourceNamespace;
  const std::string kept = writeFile("kept.md", "kept");
  const std::string c1 = writeFile("c1.md", "one");
  const std::string c2 = writeFile("c2.md", "two");
  // Stores the three files that the deletion cases remove later. Their ids are read below while
  // the rows still exist.
  process({change(SourceChangeType::added(), kept), change(SourceChangeType::added(), c1),
           change(SourceChangeType::added(), c2)},
          ns);
  const std::string keptStableId = stableIdOf(kept);
  const std::string c1StableId = stableIdOf(c1);
  // Deleted files are gone: a file found at its path again keeps its item.
  fs::remove(kept);
  fs::remove(c1);
  fs::remove(c2);
  storeItem(bookmarks, "x", "/bm/x");
  storeItem(bookmarks, "y", "/bm/y");
  // Changes are tried again while their source is active.
  activate({ns, "/bm"});

  struct Case {
    const char* label;
    std::string sourceNamespace;
    std::vector<SourceChange> changes;
    std::string trigger;  // the condition of the refused write
    Strings notices;
    std::string failure;
    // A function and not a value, since it is read at three moments: after the failed batch, while
    // the queues run, and at the end.
    std::function<std::string()> failedOne;  // "before|after" the change is tried again
    std::string afterRetry;
    // The step went on past the failure (a step of folder or vault changes); a step of another
    // source type fails as a whole.
    bool wentOn = true;
  };
  const std::string a = pathOf("a.md");
  const std::string b = pathOf("b.md");
  // The cases build on each other and must keep their order: the rename case leaves /bm/x2 and
  // /bm/y2, which the last case deletes. In the upsert case the text is "10|0" after the failure,
  // with a stored, kept gone and b missing, and "10|1" once b was tried again.
  const std::vector<Case> cases = {
      {"upsert",
       ns,
       {change(SourceChangeType::added(), writeFile("a.md", "a")),
        change(SourceChangeType::added(), writeFile("b.md", "b")), change(SourceChangeType::deleted(), kept)},
       "BEFORE INSERT ON items WHEN NEW.display_name LIKE '%/b.md'",
       {deletedNotice(keptStableId, kept, ns), "mutated 2"},
       "Watcher upsert persistence failed namespace=" + ns + ": " + b + ": ",
       [&] { return countOf(a) + countOf(kept) + "|" + countOf(b); },
       "10|1"},
      {"rename",
       "/bm",
       {rename("/bm/x", "/bm/x2"), rename("/bm/y", "/bm/y2")},
       "BEFORE UPDATE ON items WHEN OLD.item_id = 'y'",
       {"mutated 1"},
       "Watcher rename persistence failed namespace=/bm: ",
       [&] { return countOf("/bm/x2") + "|" + countOf("/bm/y2"); },
       "1|1"},
      {"batch deletion",
       ns,
       {change(SourceChangeType::deleted(), c1), change(SourceChangeType::deleted(), c2)},
       "BEFORE DELETE ON items WHEN OLD.display_name LIKE '%/c2.md'",
       {deletedNotice(c1StableId, c1, ns), "mutated 1"},
       "Watcher deletion persistence failed namespace=" + ns + ": " + c2 + ": ",
       [&] { return countOf(c1) + "|" + countOf(c2); },
       "0|0"},
      {"item-by-item deletion",
       "/bm",
       {change(SourceChangeType::deleted(), "/bm/x2"), change(SourceChangeType::deleted(), "/bm/y2")},
       "BEFORE DELETE ON items WHEN OLD.item_id = 'y'",
       {deletedNotice("x", "/bm/x2", "/bm"), "mutated 1"},
       "Watcher legacy deletion persistence failed namespace=/bm: ",
       [&] { return countOf("/bm/x2") + "|" + countOf("/bm/y2"); },
       "0|0",
       false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    notices.clear();
    // A temporary trigger belongs to the write connection and leaves the schema in the file alone.
    // ABORT undoes just the refused statement, so the other writes can stand.
    exec("CREATE TEMP TRIGGER refuse " + testCase.trigger +
         " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    const Strings lines = process(testCase.changes, testCase.sourceNamespace);
    // Dropped before the clock moves, or the second attempt would be refused as well.
    exec("DROP TRIGGER temp.refuse");

    EXPECT_EQ(notices, testCase.notices);
    const std::string failure = logLine("fileWatcher", "❌ ", testCase.failure);
    const std::ptrdiff_t failureAt = indexOf(lines, failure);
    // Fatal on purpose: the index is used on the next line, and -1 would read outside the vector.
    ASSERT_GE(failureAt, 0);
    // The expected text ends before the database's own message, so the reason is looked for
    // separately in the same line.
    EXPECT_NE(lines[failureAt].find("refused by test"), std::string::npos) << lines[failureAt];
    EXPECT_EQ(hasLineStarting(lines, info("fileWatcher", "[WatcherTiming]")), testCase.wentOn);
    // Right after the batch the failed change must still be undone. Otherwise the wait below would
    // be over at once and prove nothing about the retry.
    EXPECT_NE(testCase.failedOne(), testCase.afterRetry);

    // Moves the clock by the delay of the first attempt, which makes the retry due. The queues
    // then run until its effect is seen in the database.
    clock.advance(UnreadableFileRetries::retryDelay(1));
    runUntilFinished([&] { return testCase.failedOne() == testCase.afterRetry; }, "the change tried again");
    EXPECT_EQ(testCase.failedOne(), testCase.afterRetry);
  }
}

// ---- Deletions of other source types ----------------------------------------------------------------

TEST_F(FileChangesTest, ItemByItemDeletionFindsTheItemByItsStableIdElseByItsPathAndSkipsUnknownOnes) {
  const Source bookmarks = registerSource("bookmark", "/bm");
  // Stored under a path other than the one reported later, so that only the itemId in the change's
  // metadata can lead to it. The item y comes without an id and has to be found by its path.
  storeItem(bookmarks, "x", "/bm/x-stored");
  storeItem(bookmarks, "y", "/bm/y");

  const Strings lines = process(
      {change(SourceChangeType::deleted(), "/bm/x-reported", Json{{"itemId", "x"}}),
       change(SourceChangeType::deleted(), "/bm/unknown"), change(SourceChangeType::deleted(), "/bm/y")},
      "/bm");

  EXPECT_EQ(itemCount(), "0");
  // The notice for x carries the reported path and not the stored one. The unknown path isn't
  // counted, so three deletions give "mutated 2".
  EXPECT_EQ(notices, (Strings{deletedNotice("x", "/bm/x-reported", "/bm"), deletedNotice("y", "/bm/y", "/bm"),
                              "mutated 2"}));
  // Nothing about the unknown item; no pipeline counts to report.
  EXPECT_EQ(lines,
            (Strings{info("fileWatcher",
                          "[WatcherNormalize] namespace=/bm input=3 output=3 upsert=0 rename=0 delete=3"),
                     "notice " + deletedNotice("x", "/bm/x-reported", "/bm"),
                     "notice " + deletedNotice("y", "/bm/y", "/bm"), "notice mutated 2",
                     info("fileWatcher",
                          "[WatcherTiming] namespace=/bm sourceType=bookmark normalize=0.000s "
                          "upserts=0.000s deletions=0.000s notify=0.000s")}));
}

TEST_F(FileChangesTest, AnItemOfAnotherSourceFoundByItsPathEndsTheBatchWithNothingAnnounced) {
  const Source bookmarks = registerSource("bookmark", "/bm");
  const Source other = registerSource("bookmark", "/other");
  // The path lies under neither namespace, so the lookup by path does find the item, and it is its
  // owner that makes the deletion invalid for /bm.
  storeItem(other, "z", "/a/z");
  storeItem(bookmarks, "y", "/bm/y");

  const Strings lines = process(
      {change(SourceChangeType::deleted(), "/a/z"), change(SourceChangeType::deleted(), "/bm/y")}, "/bm");

  // The item y belongs to the right source and could have been deleted, but it stays too, because
  // the refusal ends the batch and not just the one change.
  EXPECT_EQ(itemCount(), "2");
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(hasLineStarting(lines, info("fileWatcher", "[WatcherTiming]")));
  // The write's own fence refused it, under the step's operation name.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("stale mutation rejected") != std::string::npos &&
           line.find("operation=watcher.legacy-delete ") != std::string::npos;
  }));
}

// ---- Reconciliation's road ------------------------------------------------------------------------------

TEST_F(FileChangesTest, AWholeBatchAppliedOffTheMainQueueRethrowsItsErrorUnchanged) {
  const Source folder = folderSource();
  const std::string c = writeFile("c.md", "to go");
  process({change(SourceChangeType::added(), c)}, folder.identity.sourceNamespace);
  fs::remove(c);
  // Without a WHEN condition every deletion of an item is refused, so the batch can't make any
  // progress before its error.
  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  WatcherFilesystemNormalizedBatchApplyRequest request;
  // The request holds plain pointers to the fixture's database and registry. Both outlive the
  // call, since it is awaited to its end in this test.
  request.database = &db.db();
  request.sourceId = folder.identity.sourceId;
  request.sourceNamespace = folder.identity.sourceNamespace;
  request.sourceType = "folder";
  request.supportedExtensions = {"md"};
  request.runToken = folder.token;
  request.lifecycleRegistry = &registry;
  request.changes = {change(SourceChangeType::deleted(), c)};
  using Partial = WatcherPartialApplyError<WatcherFilesystemNormalizedBatchApplyResult>;
  // Filled only if the expected type is caught. Any other exception leaves the try block unhandled
  // and fails the test.
  std::optional<Partial> failure;
  try {
    (void)awaitOnMain(coordinator->applyFilesystemBatchOffMain(std::move(request)));
  } catch (const Partial& error) {
    // Copied out of the handler, because the exception object ends with it and the checks come
    // afterwards.
    failure.emplace(error);
  }
  ASSERT_TRUE(failure.has_value());
  // The error carries the result reached so far, here no deletions, and next to it the original
  // cause, which must still be recognisable as a DBWriteError after crossing from one queue to
  // another.
  EXPECT_EQ(failure->partial.deletionResult.deletedCount(), 0);
  EXPECT_TRUE(testing_support::underlyingAs<DBWriteError>(failure->underlying).has_value());
  EXPECT_EQ(countOf(c), "1");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
