// The coordinator's upsert and rename steps of a normalised batch: the coordinator in manual mode
// with its main queue, the database's queues, the batch applier and the clock on one manual
// executor, real files in a temporary folder, the real normaliser and applier, and a pipeline that
// records what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/Item.h"
#include "platform/Coroutines.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChange.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Metrics = SourcesCoordinator::WatcherProcessingMetrics;
using Counts = std::map<std::string, std::int64_t, std::less<>>;

// Drives the two awaitable steps, processSpecificFiles and handleRenames, from plain test code and
// checks three things afterwards: the returned or thrown result, the rows in the items table, and
// the calls recorded in pipeline.calls. A test registers a source, which also yields the token the
// step runs under, then writes files or stores items, builds events or changes, and calls a
// wrapper that awaits the step on the main queue. Folder and obsidian sources go through the
// applier, while the mail source takes the bypass for upserts and the legacy path for renames.
// Tests that inspect log lines must bracket the step with captureOutput() and output().
class SpecificFiles : public testing_support::CoordinatorWorld {
 protected:
  // The current data set is "S", the same set registerSource uses, and the folder exists before
  // any source points at it. The batch executor is assigned before options() is evaluated, and the
  // coordinator is created last, on the main queue.
  SpecificFiles() {
    batchExecutor = manual.executor();
    db.defaults().setString("dataSets.currentSetId", "S");
    std::filesystem::create_directories(folderPath());
    onMain([&] { coordinator = SourcesCoordinator::create(Mode::manual, db.db(), registry, options()); });
  }
  // A failed ASSERT leaves the test body at once, possibly between captureOutput() and output().
  // Ending the capture here matters because googletest allows one stdout capturer at a time, so a
  // leftover one would break the next test that captures.
  ~SpecificFiles() override {
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
  }

  using Source = testing_support::RegisteredSource;

  std::filesystem::path folderPath() const { return files.path() / "docs"; }

  Source registerSource(const std::string& type, const std::string& sourceNamespace) {
    return testing_support::registerActiveSource(db, registry, type, sourceNamespace, "S", "Source");
  }
  Source folderSource() { return registerSource("folder", folderPath().string()); }

  // The stream is a temporary, so it is flushed and closed at the end of that statement and the
  // content is on disk before the path is returned. An existing file of the same name is replaced.
  // The returned string is also what the tests use as event path and as the filepath to look up.
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::filesystem::path path = folderPath() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  // The change type is added even when a test sends the same file again, so recognising an
  // unchanged file cannot depend on the event's type.
  static NormalizedWatcherEvent event(const std::string& path) {
    NormalizedWatcherEvent normalized;
    normalized.key = "path:" + path;
    normalized.changeType = SourceChangeType::added();
    normalized.path = path;
    return normalized;
  }

  // Awaits the step from a task on the main queue. The applier reads files on the shared pool, whose
  // replies reach the manual executor from another thread, so the queues are run until the step is
  // done (the deadline only turns a hang into a failure).
  template <class T>
  T await(asio::awaitable<T> step) {
    // The outcome lives in this frame while the running step fills it, so the function must not
    // return before the step has finished. A step that throws makes await throw too, which is what
    // lets the failure tests use an ordinary try and catch.
    StepOutcome<T> outcome;
    startOnMain(std::move(step), outcome);
    runUntilFinished(outcome.finished, "the step");
    return outcome.take();
  }

  SourceMutationResult<Metrics> processSpecificFiles(const Source& source,
                                                     std::vector<NormalizedWatcherEvent> events) {
    // The step takes its adapter by reference, so a type without a registered adapter borrows the
    // folder adapter. The source type is passed separately and stays the real one.
    const SourceAdapter* adapter = db->sources().adapter(source.identity.type);
    const SourceAdapter& used = adapter != nullptr ? *adapter : *db->sources().adapter("folder");
    return await(coordinator->processSpecificFiles(std::move(events), source.identity.sourceId,
                                                   source.identity.sourceNamespace, source.identity.type,
                                                   used, source.token, std::nullopt));
  }
  // The value of an applied result is the number of items renamed, not the number of changes
  // passed in.
  SourceMutationResult<std::int64_t> handleRenames(const Source& source, std::vector<SourceChange> changes) {
    return await(coordinator->handleRenames(std::move(changes), source.identity.sourceId,
                                            source.identity.sourceNamespace, source.identity.type,
                                            source.token));
  }

  // An item of the source stored as another intake path would, with its file path in its metadata.
  std::int64_t storeItem(const Source& source, const std::string& stableId, const std::string& filepath,
                         const std::string& title) {
    // The "kept" key has no role in the lookup by path; it is there so a test can see that a
    // rename edits the metadata instead of replacing it.
    Item item;
    item.sourceId = source.identity.sourceId;
    item.itemId = stableId;
    item.displayName = filepath;
    item.title = title;
    item.content = "content of " + stableId;
    item.metadata = nlohmann::json{{"filepath", filepath}, {"kept", true}};
    const UpsertItemResult stored = db.onWriteQueue([&] { return db->items().upsertItem(item); });
    // EXPECT rather than ASSERT, because googletest's ASSERT macros only work in functions
    // returning void. A failed store is therefore reported and the function goes on to return 0 if
    // there is no row id.
    EXPECT_TRUE(stored.isSuccess());
    return stored.rowId().value_or(0);
  }

  // The new path appears twice: inside the change type together with the old one, and as the path
  // of the change itself.
  static SourceChange rename(const std::string& from, const std::string& to) {
    return SourceChange{SourceChangeType::renamed(from, to), to, {}, std::nullopt};
  }

  // Runs on the write queue because SQLite keeps a TEMP trigger private to the connection that
  // created it. A trigger made on another connection would never fire for the writes the tests
  // want refused.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  // Finds the row by the filepath in its metadata, not by display name, so after a rename the old
  // path no longer finds it and the new one does.
  std::string rowIdOf(const std::string& path) {
    return query("SELECT id FROM items WHERE json_extract(metadata_json, '$.filepath') = '" + path + "'");
  }

  void captureOutput() {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  // Call this before asserting, since googletest prints failures to stdout and they would
  // otherwise land in the captured text. The flag is cleared first so that the destructor does not
  // end the same capture twice.
  std::string output() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }

  testing_support::TempDir files;
  // Raised to full for the whole test so that the log lines the tests search for are not filtered
  // out by level.
  testing_support::ScopedLogLevel logLevel{LogLevel::full};

 private:
  bool capturing_ = false;
};

// ---- Upsert events -------------------------------------------------------------------------------

TEST(WatcherProcessingMetricsTest, MergeAddsEveryCountKeyByKey) {
  Metrics metrics;
  metrics.recordDecisionKey("upsert");
  metrics.extractionOutcomeCounts["content"] = 1;
  metrics.mutationCountForSnapshotReload = 1;
  WatcherFilesystemBatchApplyResult result;
  result.extractionOutcomeCounts = {{"content", 2}, {"skip", 1}};
  result.materializationDecisionCounts = {{"upsert", 2}, {"content_unchanged", 1}};
  result.mutationCountForSnapshotReload = 3;

  metrics.merge(result);

  // Keys in both maps are summed and keys in only one are kept: "content" is 1 + 2 = 3, while
  // "skip" comes only from the merged result and stays 1. In the same way "upsert" is 1 + 2 = 3
  // and the mutation count 1 + 3 = 4.
  EXPECT_EQ(metrics.extractionOutcomeCounts, (Counts{{"content", 3}, {"skip", 1}}));
  EXPECT_EQ(metrics.materializationDecisionCounts, (Counts{{"content_unchanged", 1}, {"upsert", 3}}));
  EXPECT_EQ(metrics.mutationCountForSnapshotReload, 4);
}

TEST_F(SpecificFiles, FolderUpsertsKickThenEnqueueTheItemsInOrderWithoutWaitingAndLogTheBatch) {
  const Source folder = folderSource();
  const std::string a = writeFile("a.txt", "alpha");
  const std::string b = writeFile("b.txt", "beta");
  // Keeps the enqueue from completing, so a step that waited for it would not finish and await
  // would run into its deadline.
  pipeline.holdEnqueues = true;

  captureOutput();
  const SourceMutationResult<Metrics> result = processSpecificFiles(folder, {event(a), event(b)});
  const std::string lines = output();

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().extractionOutcomeCounts, (Counts{{"content", 2}}));
  EXPECT_EQ(result.value().materializationDecisionCounts, (Counts{{"upsert", 2}}));
  EXPECT_EQ(result.value().mutationCountForSnapshotReload, 2);
  const std::string first = rowIdOf(a);
  const std::string second = rowIdOf(b);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The enqueue of both began and is still held: the step returned without waiting for it.
  EXPECT_EQ(pipeline.calls,
            (std::vector<std::string>{"kick", "enqueue " + first + " " + second + " force front"}));
  // The elapsed time is exactly 0.000s because the clock is manual and nothing advances it during
  // the step, which makes the whole line comparable as text.
  EXPECT_NE(lines.find("[WatcherBatchApply] namespace=" + folder.identity.sourceNamespace +
                       " sourceType=folder events=2 elapsed=0.000s\n"),
            std::string::npos)
      << lines;

  clock.advance(std::chrono::hours(1));
  // One further pipeline call appears only after the clock has moved, which is why the exact
  // comparison with two calls above holds until then.
  EXPECT_EQ(pipeline.calls.size(), 3u);
}

TEST_F(SpecificFiles, PipelineWorkEnqueuesEachRunOfItemsWithTheSameFlagsTogetherInOrder) {
  WatcherFilesystemBatchApplyResult result;
  result.shouldKickPipeline = true;
  // Items 1 and 2 share their flags and form one call, 3 differs and stands alone, and 4 and 5
  // form a third. They are not joined to 1 and 2 despite equal flags, because that would move them
  // ahead of 3.
  result.llmEnqueues = {
      {1, true, true}, {2, true, true}, {3, false, false}, {4, true, true}, {5, true, true}};
  watcher_batch::startPipelineWork(main, pipeline, result);
  // The calls are recorded only as the queues run, so they must be drained before looking at the
  // pipeline.
  manual.runUntilIdle();
  EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"kick", "enqueue 1 2 force front", "enqueue 3 - -",
                                                      "enqueue 4 5 force front"}));

  pipeline.calls.clear();
  watcher_batch::startPipelineWork(main, pipeline, WatcherFilesystemBatchApplyResult{});
  manual.runUntilIdle();
  EXPECT_EQ(pipeline.calls, std::vector<std::string>{}) << "nothing asked, nothing done";
}

TEST_F(SpecificFiles, ObsidianNotesGoThroughTheApplierToo) {
  const Source vault = registerSource("obsidian", folderPath().string());
  const std::string note = writeFile("note.md", "---\ntitle: Kept\n---\nbody");

  const SourceMutationResult<Metrics> result = processSpecificFiles(vault, {event(note)});

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().materializationDecisionCounts, (Counts{{"upsert", 1}}));
  // The title comes from the note's front matter; taken from the file name it would have been
  // "note".
  EXPECT_EQ(query("SELECT title FROM items"), "Kept");
  EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"kick", "enqueue " + rowIdOf(note) + " force front"}));
}

TEST_F(SpecificFiles, UnchangedFilesAreCountedAndLoggedWithoutPipelineWork) {
  const Source folder = folderSource();
  const std::string a = writeFile("a.txt", "alpha");
  ASSERT_TRUE(processSpecificFiles(folder, {event(a)}).isApplied());
  // Drops the kick and enqueue of the first pass, so whatever is recorded from here on belongs to
  // the second.
  pipeline.calls.clear();

  captureOutput();
  const SourceMutationResult<Metrics> again = processSpecificFiles(folder, {event(a)});
  const std::string lines = output();

  ASSERT_TRUE(again.isApplied());
  // The single event is counted under both keys, so the sum of the decision counts can exceed the
  // number of events.
  EXPECT_EQ(again.value().materializationDecisionCounts, (Counts{{"content_unchanged", 1}, {"upsert", 1}}));
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_NE(lines.find("[WatcherBatchApply] namespace="), std::string::npos) << lines;
}

TEST_F(SpecificFiles, AStaleBatchStartsNoPipelineWorkAndLogsNothing) {
  const Source folder = folderSource();
  const std::string a = writeFile("a.txt", "alpha");
  // The source was registered first, so folder.token was issued before this invalidation and the
  // step below runs with an outdated token. It answers with a stale result instead of throwing.
  ASSERT_TRUE(registry.invalidateSource(folder.identity.sourceId, folder.identity.sourceNamespace, "S",
                                        {SourceRunDomain::ingestion}, "test"));

  captureOutput();
  const SourceMutationResult<Metrics> result = processSpecificFiles(folder, {event(a)});
  const std::string lines = output();

  EXPECT_TRUE(result.isStale());
  EXPECT_TRUE(pipeline.calls.empty());
  EXPECT_EQ(lines.find("[WatcherBatchApply]"), std::string::npos) << lines;
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
}

TEST_F(SpecificFiles, AFailureAfterAStoredFileRethrowsTheMergedCountsAfterStartingItsPipelineWork) {
  const Source folder = folderSource();
  const std::string a = writeFile("a.txt", "alpha");
  const std::string b = writeFile("b.txt", "beta");
  // The trigger matches on the end of the display name, so the insert of a.txt succeeds and only
  // the one for b.txt is aborted.
  exec(
      "CREATE TEMP TRIGGER refuse_b BEFORE INSERT ON items WHEN NEW.display_name LIKE '%b.txt' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");

  captureOutput();
  std::optional<WatcherPartialApplyError<Metrics>> failure;
  try {
    (void)processSpecificFiles(folder, {event(a), event(b)});
  } catch (const WatcherPartialApplyError<Metrics>& error) {
    // The error is copied out of the handler so that the capture can be ended before any assertion
    // runs.
    failure.emplace(error);
  }
  const std::string lines = output();

  ASSERT_TRUE(failure.has_value());
  // Both files reached an upsert decision before the write of b.txt was refused, so this count is
  // 2. The mutation count below is 1, because only a.txt was actually stored.
  EXPECT_EQ(failure->partial.materializationDecisionCounts, (Counts{{"upsert", 2}}));
  EXPECT_EQ(failure->partial.extractionOutcomeCounts, (Counts{{"content", 2}}));
  EXPECT_EQ(failure->partial.mutationCountForSnapshotReload, 1);
  EXPECT_THROW(std::rethrow_exception(failure->underlying), DBWriteError);
  // The stored file still gets its pipeline work although the step throws; otherwise a.txt would
  // sit in the database without having been enqueued.
  EXPECT_EQ(pipeline.calls, (std::vector<std::string>{"kick", "enqueue " + rowIdOf(a) + " force front"}));
  EXPECT_EQ(lines.find("[WatcherBatchApply]"), std::string::npos) << lines;
}

TEST_F(SpecificFiles, OtherSourceTypesCountEveryEventAsABypassAndWriteNothing) {
  const Source mail = registerSource("mail", "mail:account");
  const std::string a = writeFile("a.txt", "alpha");

  const SourceMutationResult<Metrics> result =
      processSpecificFiles(mail, {event(a), event(a + "2"), event(a + "3")});

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().materializationDecisionCounts, (Counts{{"non_filesystem_bypass", 3}}));
  EXPECT_TRUE(result.value().extractionOutcomeCounts.empty());
  EXPECT_EQ(result.value().mutationCountForSnapshotReload, 0);
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
  EXPECT_TRUE(pipeline.calls.empty());
}

// ---- Renames -------------------------------------------------------------------------------------

TEST_F(SpecificFiles, FolderRenamesGoThroughTheApplierOnlyWhenTheNormalisedBatchHasAny) {
  const Source folder = folderSource();
  const std::string from = writeFile("old.txt", "alpha");
  ASSERT_TRUE(processSpecificFiles(folder, {event(from)}).isApplied());
  const std::string rowId = rowIdOf(from);
  const std::string to = (folderPath() / "new.txt").string();
  // The file really moves on disk before any rename is reported, so the checks that follow
  // separate what the disk says from what the batch says.
  std::filesystem::rename(from, to);

  EXPECT_EQ(handleRenames(folder, {}).value(), 0);
  EXPECT_EQ(handleRenames(folder, {SourceChange{SourceChangeType::modified(), to, {}, std::nullopt}}).value(),
            0);
  // Neither an empty batch nor one with only a modified change touches the row: it keeps the old
  // path even though the file has already moved.
  EXPECT_EQ(rowIdOf(from), rowId);

  EXPECT_EQ(handleRenames(folder, {rename(from, to)}).value(), 1);
  // The same row id under the new path shows that the item was updated in place, not deleted and
  // inserted again.
  EXPECT_EQ(rowIdOf(to), rowId);
  EXPECT_EQ(query("SELECT title || '|' || display_name FROM items"), "new|" + to);
}

TEST_F(SpecificFiles, LegacyRenamesMoveTheItemAndItsTitleOnlyWhenTheTitleWasTheFileName) {
  const Source mail = registerSource("mail", "mail:account");
  // The title differs from the file's stem only by surrounding spaces and still counts as the file
  // name, so it becomes "new". The title of the second item does not match "mine" and must
  // survive.
  const std::int64_t named = storeItem(mail, "stable-1", "/d/old.txt", " old ");
  const std::int64_t edited = storeItem(mail, "stable-2", "/d/mine.txt", "My own title");

  captureOutput();
  const SourceMutationResult<std::int64_t> result =
      handleRenames(mail, {rename("/d/old.txt", "/d/new.txt"),
                           SourceChange{SourceChangeType::modified(), "/d/x.txt", {}, std::nullopt},
                           rename("/d/mine.txt", "/d/other.txt")});
  const std::string lines = output();

  // Three changes go in, but the modified one between the renames is passed over and not counted.
  EXPECT_EQ(result.value(), 2);
  const auto row = [&](std::int64_t id) {
    return query(
        "SELECT title || '|' || display_name || '|' || json_extract(metadata_json, '$.filepath') || "
        "'|' || json_extract(metadata_json, '$.namespace') || '|' || "
        "json_extract(metadata_json, '$.kept') FROM items WHERE id = " +
        std::to_string(id));
  };
  // The final 1 is how SQLite's json_extract returns the JSON value true of "kept". The namespace
  // is in the row although storeItem does not put one in the metadata it passes.
  EXPECT_EQ(row(named), "new|/d/new.txt|/d/new.txt|mail:account|1");
  EXPECT_EQ(row(edited), "My own title|/d/other.txt|/d/other.txt|mail:account|1");
  EXPECT_NE(lines.find("Preserved item stable-1 on rename: /d/old.txt → /d/new.txt\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Preserved item stable-2 on rename: /d/mine.txt → /d/other.txt\n"), std::string::npos)
      << lines;
}

TEST_F(SpecificFiles, ALegacyRenameOfAnotherSourcesItemStopsTheListAsStale) {
  const Source mail = registerSource("mail", "mail:account");
  const Source other = registerSource("feedbin", "feedbin:other");
  const std::int64_t first = storeItem(mail, "s1", "/d/1.txt", "1");
  const std::int64_t foreign = storeItem(other, "s2", "/d/2.txt", "2");
  const std::int64_t third = storeItem(mail, "s3", "/d/3.txt", "3");

  // The three renames run in list order. The first is written, the second finds an item owned by
  // the other source and ends the step, and the third is never tried.
  const SourceMutationResult<std::int64_t> result = handleRenames(
      mail,
      {rename("/d/1.txt", "/d/1b.txt"), rename("/d/2.txt", "/d/2b.txt"), rename("/d/3.txt", "/d/3b.txt")});

  EXPECT_TRUE(result.isStale());
  const auto displayName = [&](std::int64_t id) {
    return query("SELECT display_name FROM items WHERE id = " + std::to_string(id));
  };
  // The rename made before the stop is not rolled back, although the stale result carries no sign
  // of it.
  EXPECT_EQ(displayName(first), "/d/1b.txt");
  EXPECT_EQ(displayName(foreign), "/d/2.txt");
  EXPECT_EQ(displayName(third), "/d/3.txt");
}

TEST_F(SpecificFiles, AFailingLegacyRenameReportsTheRenamesAlreadyDone) {
  const Source mail = registerSource("mail", "mail:account");
  storeItem(mail, "s1", "/d/1.txt", "1");
  storeItem(mail, "s2", "/d/2.txt", "2");
  const std::int64_t third = storeItem(mail, "s3", "/d/3.txt", "3");
  // Bound to the third row's id, so the first two updates pass and the failure comes after real
  // progress.
  exec("CREATE TEMP TRIGGER refuse_third BEFORE UPDATE ON items WHEN OLD.id = " + std::to_string(third) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  std::optional<WatcherPartialApplyError<std::int64_t>> failure;
  try {
    (void)handleRenames(mail, {rename("/d/1.txt", "/d/1b.txt"), rename("/d/2.txt", "/d/2b.txt"),
                               rename("/d/3.txt", "/d/3b.txt")});
  } catch (const WatcherPartialApplyError<std::int64_t>& error) {
    failure.emplace(error);
  }

  ASSERT_TRUE(failure.has_value());
  // The partial value is the count of renames completed before the failing one, so the caller can
  // still account for changes already in the database.
  EXPECT_EQ(failure->partial, 2);
  EXPECT_THROW(std::rethrow_exception(failure->underlying), DBWriteError);
  // The inner query fixes the order by id, because group_concat otherwise joins rows in whatever
  // order it meets them.
  EXPECT_EQ(query("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM items ORDER BY id)"),
            "/d/1b.txt,/d/2b.txt,/d/3.txt");
}

TEST_F(SpecificFiles, ALegacyRenameOfAnUnknownPathIsSkippedWithAWarning) {
  const Source mail = registerSource("mail", "mail:account");
  const std::int64_t known = storeItem(mail, "s1", "/d/1.txt", "1");

  captureOutput();
  const SourceMutationResult<std::int64_t> result =
      handleRenames(mail, {rename("/a", "/b"), rename("/d/1.txt", "/d/1b.txt")});
  const std::string lines = output();

  // A path with no item is only skipped, unlike a path whose item belongs to another source, which
  // ends the list. The second rename still runs and is the one counted.
  EXPECT_EQ(result.value(), 1);
  EXPECT_NE(lines.find("Rename reported but item not found for /a → /b\n"), std::string::npos) << lines;
  EXPECT_EQ(query("SELECT display_name FROM items WHERE id = " + std::to_string(known)), "/d/1b.txt");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
