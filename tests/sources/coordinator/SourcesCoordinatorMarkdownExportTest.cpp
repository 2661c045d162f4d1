// The coordinator's Markdown export members: they reach the export service over the coordinator's
// database with their workers on its utility executor, and a cancellation of the task that awaits
// an export of everything stops it between items with the counts so far.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time/DateStringCache.h"
#include "database/Item.h"
#include "sources/coordinator/CoordinatorWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/export/MarkdownExportError.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::CoordinatorWorld;
using testing_support::sortedEntryNames;
using testing_support::TempDir;

// Fixture with one registered source and an empty destination folder. Tests add notes to that
// source, then drive each coordinator call to its end through await.
class CoordinatorMarkdownExport : public CoordinatorWorld {
 protected:
  CoordinatorMarkdownExport() {
    // Workers run on the test thread's executor, so every step is the test's to drive.
    utilityExecutor = manual.executor();
    // The constructor assigns utilityExecutor first so that it is in place when make runs; the
    // source is added afterwards, and its id is what addNote files notes under.
    make(Mode::manual);
    sourceId = addSource("/notes", "set-a", true).sourceId;
  }

  // Stores a note whose dates lie age before the fixed modifiedAt, so a larger age means an older
  // note, and returns the value the tests use as its item id. Two notes with the same title would
  // share an itemId, so titles must differ within a test.
  std::int64_t addNote(const std::string& title, std::chrono::hours age) {
    Item item;
    item.sourceId = sourceId;
    item.itemId = "/notes/" + title + ".md";
    item.displayName = title + ".md";
    item.title = title;
    item.content = "Text of " + title;
    item.modifiedAt = modifiedAt - age;
    item.createdAt = item.modifiedAt;
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.addNote"); });
  }

  // Uses the same subtraction as addNote, so expected file names follow a note's age without a
  // literal date.
  std::string day(std::chrono::hours age) { return DateStringCache::shared().dayKey(modifiedAt - age); }

  // Starts the step on the main queue and drives the executors until it finishes. The outcome
  // lives in this frame, so returning earlier would leave the step writing to a dead object. An
  // exception from the step reaches the caller, which the missing-folder case relies on.
  template <class T>
  T await(asio::awaitable<T> step) {
    StepOutcome<T> outcome;
    startOnMain(std::move(step), outcome);
    runUntilFinished(outcome.finished, "the export");
    return outcome.take();
  }

  // Noon UTC, so a zone offset of less than twelve hours leaves the note on 15 June.
  const DbDate modifiedAt = std::chrono::sys_days{std::chrono::year{2025} / 6 / 15} + std::chrono::hours(12);
  std::int64_t sourceId = 0;
  TempDir destination;
};

TEST_F(CoordinatorMarkdownExport, TheMembersExportCountAndNameThroughTheService) {
  const std::int64_t report = addNote("Report", std::chrono::hours(0));
  const std::int64_t plan = addNote("Plan", std::chrono::hours(24));

  EXPECT_EQ(await(coordinator->markdownExportCounts()), (MarkdownExportCounts{2, 2, 0}));
  EXPECT_EQ(await(coordinator->listAllItemIdsForMarkdownExport()), (std::vector<std::int64_t>{report, plan}));
  EXPECT_EQ(await(coordinator->suggestedMarkdownExportFileName(
                report, MarkdownExportFilenameContext::scored({{report, 0.25}}))),
            "0-250-" + day(std::chrono::hours(0)) + "-Report.md");

  // Plan's 0.9 becomes the prefix 0-900, while Report has no score in the map and falls back to
  // 0-000. The listing is sorted, so Report comes first although Plan was passed first.
  const MarkdownExportResult some = await(coordinator->exportItemsAsMarkdown(
      {plan, report}, destination.path(), MarkdownExportFilenameContext::scored({{plan, 0.9}}), nullptr));
  EXPECT_EQ(some, (MarkdownExportResult{2, 0, 0, {}, false}));
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (std::vector<std::string>{"0-000-" + day(std::chrono::hours(0)) + "-Report.md",
                                      "0-900-" + day(std::chrono::hours(24)) + "-Plan.md"}));

  const MarkdownExportResult single = await(coordinator->exportItemAsMarkdown(
      report, destination / "single.md", MarkdownExportFilenameContext::dateAndTitle()));
  EXPECT_EQ(single.exported, 1);

  try {
    await(coordinator->exportAllItemsAsMarkdown(destination / "missing", nullptr));
    ADD_FAILURE() << "exported into a missing folder";
  } catch (const MarkdownExportError& error) {
    EXPECT_EQ(error.kind(), MarkdownExportError::Kind::invalidFolder);
  }
}

TEST_F(CoordinatorMarkdownExport, CancellingTheAwaitingTaskStopsTheExportOfEverythingBetweenItems) {
  for (int i = 0; i < 6; ++i) addNote("Note " + std::to_string(i), std::chrono::hours(i));
  std::vector<MarkdownExportProgress> reports;
  std::optional<MarkdownExportResult> result;
  bool finished = false;
  platform::TaskHandle task;
  // The closure is a named local because the coroutine reads its captures through it; it has to
  // outlive the whole run.
  auto exportEverything = [&]() -> asio::awaitable<void> {
    auto exporting =
        coordinator->exportAllItemsAsMarkdown(destination.path(), [&](const MarkdownExportProgress& report) {
          reports.push_back(report);
          // The progress sheet's Cancel button, pressed while the first report is shown.
          if (reports.size() == 1) task.cancel();
        });
    result = co_await std::move(exporting);
    finished = true;
  };
  // The first report must arrive after this assignment, since the callback cancels through task.
  onMain([&] { task = platform::coSpawn(main.executor(), exportEverything); });
  runUntilFinished(finished, "the canceled export");

  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->canceled);
  // The exact stopping point is left open: at least the reported item is written, and fewer than
  // all six are.
  EXPECT_GE(result->exported, 1);
  EXPECT_LT(result->exported, 6);
  EXPECT_EQ(result->failed, 0);
  EXPECT_EQ(static_cast<std::int64_t>(reports.size()), result->exported);
  EXPECT_EQ(static_cast<std::int64_t>(sortedEntryNames(destination.path()).size()), result->exported);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
