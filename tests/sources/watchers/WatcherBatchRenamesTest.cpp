// The batch renames against a real database: the item keeps everything but its path, namespace and
// (by the title rule) its title, found by stable id or old path; the log lines; stale and failing
// writes part-way; cancellation and the yields.
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/DBWriteError.h"
#include "database/items/ItemStore.h"
#include "sources/watchers/WatcherBatchTestSupport.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::errorOf;
using testing_support::runCancelled;
using testing_support::runOnPool;
using testing_support::underlyingAs;

// Fixture for the rename tests: store() puts rows straight into the database, rename() and
// request() build the input, apply() runs the step to its end, and rowOf() and query() read the
// outcome back as text. The files that the paths name are not created on disk, so a rename is told
// here by its event and the stored row alone.
class WatcherBatchRenames : public testing_support::WatcherBatchFixture {
 protected:
  // An item of the folder source stored at the path, with the title and stable id given.
  std::int64_t store(const std::string& stableId, const std::string& path, const std::string& title,
                     std::optional<std::string> content = std::nullopt) {
    Item item;
    item.sourceId = folder.identity.sourceId;
    item.itemId = stableId;
    item.displayName = path;
    item.title = title;
    // An absent content falls back to text made from the stable id; an empty string passed in
    // would be stored as empty.
    item.content = content.value_or("content of " + stableId);
    // Two fixed past dates, 100 seconds apart, so that a rename that stamped the current time or
    // copied one date over the other would show.
    item.createdAt = dateFromSecondsSince1970(1'700'000'000);
    item.modifiedAt = dateFromSecondsSince1970(1'700'000'100);
    // The namespace differs from the folder's own and "extra" belongs to no path, so a test can
    // tell keys that were rewritten from keys that were kept.
    item.metadata = nlohmann::json{{"filepath", path}, {"namespace", "old-namespace"}, {"extra", "kept"}};
    // Returns the row's integer id, which rowOf() takes, not the stable id held in itemId.
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.store"); });
  }

  static NormalizedWatcherRenameEvent rename(const std::string& from, const std::string& to,
                                             std::optional<nlohmann::json> metadata = std::nullopt) {
    NormalizedWatcherRenameEvent event;
    event.key = "rename:" + from + "->" + to;
    event.from = from;
    event.to = to;
    event.metadata = std::move(metadata);
    return event;
  }

  WatcherFilesystemRenameApplyRequest request(std::vector<NormalizedWatcherRenameEvent> renames) {
    // The database and the registry go in as pointers to the fixture's members, so the fixture
    // must outlive the step; runOnPool joins its pool before it returns.
    return WatcherFilesystemRenameApplyRequest{
        &db.db(),  folder.identity.sourceId, folder.identity.sourceNamespace, folder.token,
        &registry, std::move(renames)};
  }
  SourceMutationResult<std::int64_t> apply(std::vector<NormalizedWatcherRenameEvent> renames) {
    return runOnPool(WatcherFilesystemBatchApplier::applyRenames(request(std::move(renames))));
  }
  std::string rowOf(std::int64_t id, const std::string& columns) {
    // The columns text goes into the SELECT unchanged, so a caller can pass an expression such as
    // display_name || '|' || title and compare several columns as one string.
    return query("SELECT " + columns + " FROM items WHERE id = " + std::to_string(id));
  }

  // Five stored items /a/1.md ... /a/5.md and their renames to /b/.
  std::vector<NormalizedWatcherRenameEvent> fiveRenames() {
    std::vector<NormalizedWatcherRenameEvent> renames;
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      // The title equals the file name without its extension, and the stem is the same on both
      // sides of the move: "/a/3.md" becomes "/b/3.md" and the title stays "3".
      store("s" + n, "/a/" + n + ".md", n);
      renames.push_back(rename("/a/" + n + ".md", "/b/" + n + ".md"));
    }
    return renames;
  }
  std::string movedCount() { return query("SELECT count(*) FROM items WHERE display_name LIKE '/b/%'"); }
};

TEST_F(WatcherBatchRenames, MovedItemKeepsItselfAndFollowsTheTitleRule) {
  struct Case {
    std::string title;
    std::string from;
    std::string to;
    std::string expectedTitle;
    std::optional<std::string> content = std::nullopt;
  };
  const std::string frontMatter = "---\ntitle: My Note\n---\nbody";
  // The title follows the file only when, with outer whitespace trimmed, it equals the old name
  // less its last extension, compared by case. So "/a/x.tar.gz" yields "x.tar" and the new title
  // is "y.tar", while "report" does not match "Report" and stays. Front matter takes precedence
  // for the .md cases but is ignored for .txt.
  const std::vector<Case> cases{
      {"Report", "/a/Report.md", "/b/Final.md", "Final"},
      // A note's front-matter title is the one the file gives it: it stays.
      {"My Note", "/a/Report.md", "/b/Final.md", "My Note", frontMatter},
      // Stored under its file name before its front matter counted: it takes the front matter's.
      {"Report", "/a/Report.md", "/b/Final.md", "My Note", frontMatter},
      {"Report", "/a/Report.txt", "/b/Final.txt", "Final", frontMatter},
      {" Report\n", "/a/Report.md", "/b/Final.md", "Final"},
      {"report", "/a/Report.md", "/b/Final.md", "report"},
      {"Quarterly report", "/a/Report.md", "/b/Final.md", "Quarterly report"},
      {"x.tar", "/a/x.tar.gz", "/b/y.tar.gz", "y.tar"},
      {"Report.final", "/a/Report.final.md", "/b/Other.md", "Other"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title + " " + c.from);
    const std::string stableId = "stable-" + std::to_string(i);
    const std::int64_t id = store(stableId, c.from, c.title, c.content);
    // Read before the rename as one joined string, so a change in any of the four columns fails
    // the comparison below.
    const std::string before =
        rowOf(id, "stable_uuid || '|' || created_at || '|' || modified_at || '|' || content");
    // Values a fresh row would not have: a rename that rebuilt the row instead of updating it
    // would lose them.
    exec("UPDATE items SET is_starred = 1, starred_at = 5, processing_state = 8 WHERE id = " +
         std::to_string(id));

    const auto result = apply({rename(c.from, c.to, nlohmann::json{{"itemId", stableId}})});

    ASSERT_TRUE(result.isApplied());
    EXPECT_EQ(result.value(), 1);
    EXPECT_EQ(rowOf(id, "title"), c.expectedTitle);
    EXPECT_EQ(rowOf(id, "display_name"), c.to);
    EXPECT_EQ(rowOf(id, "item_id"), stableId);
    EXPECT_EQ(rowOf(id, "stable_uuid || '|' || created_at || '|' || modified_at || '|' || content"), before);
    EXPECT_EQ(rowOf(id, "is_starred || '|' || processing_state"), "1|8");
    const nlohmann::json metadata = nlohmann::json::parse(rowOf(id, "metadata_json"));
    // The whole object is compared, so a lost "extra" or an added key fails as surely as a wrong
    // path.
    EXPECT_EQ(metadata,
              (nlohmann::json{
                  {"filepath", c.to}, {"namespace", folder.identity.sourceNamespace}, {"extra", "kept"}}));
    // Deleted so that the next case's paths are free again.
    exec("DELETE FROM items");
  }
}

TEST_F(WatcherBatchRenames, LogsThePreservedItemAndAMissingOne) {
  const std::int64_t id = store("s-report", "/a/Report.md", "Report");
  // Set after the item is stored, and the capture starts after that, so the storing itself is not
  // part of the captured text.
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();

  // Unknown stable id: resolved by the old path. The second names nothing at all.
  const auto result = apply({rename("/a/Report.md", "/b/Final.md", nlohmann::json{{"itemId", "unknown"}}),
                             rename("/a/x.md", "/b/x.md")});

  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.isApplied());
  // Two renames went in and one counts: a missing item neither adds to the number nor ends the
  // call.
  EXPECT_EQ(result.value(), 1);
  EXPECT_EQ(rowOf(id, "display_name"), "/b/Final.md");
  EXPECT_NE(output.find("Preserved item s-report on rename: /a/Report.md → /b/Final.md"), std::string::npos)
      << output;
  EXPECT_NE(output.find("⚠️ Rename reported but item not found for /a/x.md → /b/x.md"),
            std::string::npos)
      << output;
}

TEST_F(WatcherBatchRenames, DeletedItemIsNotFoundAndNothingIsCreated) {
  const std::int64_t id = store("s-gone", "/a/gone.md", "gone");
  // The row remains in the table and still matches both the stable id and the old path, so a count
  // of 0 means that neither lookup accepts a deleted item.
  exec("UPDATE items SET deleted = 1");
  const auto result = apply({rename("/a/gone.md", "/b/gone.md", nlohmann::json{{"itemId", "s-gone"}})});
  EXPECT_EQ(result.value(), 0);
  EXPECT_EQ(rowOf(id, "display_name"), "/a/gone.md");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");
}

TEST_F(WatcherBatchRenames, RenameOntoAStoredPathLeavesTheOtherItemAlone) {
  const std::int64_t moved = store("s-moved", "/a/one.md", "one");
  const std::int64_t other = store("s-other", "/b/two.md", "two");
  // Two items may share one path: nothing is merged or removed, and the moved title "one" matched
  // its old file name, so it becomes "two". The rows then read alike and only their ids tell them
  // apart.
  EXPECT_EQ(apply({rename("/a/one.md", "/b/two.md")}).value(), 1);
  EXPECT_EQ(rowOf(moved, "display_name || '|' || title"), "/b/two.md|two");
  EXPECT_EQ(rowOf(other, "display_name || '|' || title"), "/b/two.md|two");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "2");
}

TEST_F(WatcherBatchRenames, EmptyListAndCancelledCallTouchNothing) {
  // Stored before the traces start, so these inserts are not counted below.
  std::vector<NormalizedWatcherRenameEvent> renames = fiveRenames();
  testing_support::ReadQueueStatementTrace reads(db);
  testing_support::WriteStatementTrace writes(db);

  EXPECT_EQ(apply({}).value(), 0);
  const auto cancelled = runCancelled(WatcherFilesystemBatchApplier::applyRenames(request(renames)));

  ASSERT_TRUE(cancelled.isApplied());
  // A call cancelled before its first rename still ends as applied, with a count of 0, not as
  // stale or as an error.
  EXPECT_EQ(cancelled.value(), 0);
  EXPECT_EQ(reads.runCount(), 0u);
  EXPECT_EQ(writes.runCount(), 0u);
  EXPECT_EQ(movedCount(), "0");
}

TEST_F(WatcherBatchRenames, StaleBeforeTheThirdEndsTheCallWithTwoWritten) {
  std::vector<NormalizedWatcherRenameEvent> renames = fiveRenames();
  // The second rename's own write switches the source off.
  exec(
      "CREATE TEMP TRIGGER off_after_second AFTER UPDATE OF display_name ON items "
      "WHEN NEW.display_name = '/b/2.md' BEGIN UPDATE sources SET is_active = 0; END");

  // The first two renames are written; the trigger fires inside the second's write, so the third
  // finds its source inactive and the call stops there.
  EXPECT_TRUE(apply(renames).isStale());

  // A stale end does not take back the renames already written.
  EXPECT_EQ(movedCount(), "2");
}

TEST_F(WatcherBatchRenames, FailureOnTheThirdCarriesTwoAndLeavesNoTraceOfIt) {
  std::vector<NormalizedWatcherRenameEvent> renames = fiveRenames();
  // The third's title update fails after its path update: both must be undone.
  exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE UPDATE OF title ON items WHEN OLD.title = '3' BEGIN "
      "SELECT RAISE(ABORT, 'forced failure'); END");

  const auto error = errorOf<WatcherPartialApplyError<std::int64_t>>(
      WatcherFilesystemBatchApplier::applyRenames(request(renames)));

  ASSERT_TRUE(error);
  // A failed step has no result value, so the error itself carries the count of the renames done
  // before it.
  EXPECT_EQ(error->partial, 2);
  EXPECT_TRUE(underlyingAs<DBWriteError>(error->underlying));
  // Also shows that the fourth and fifth renames were not carried out after the failure.
  EXPECT_EQ(movedCount(), "2");
  // If the path and the title were written in separate transactions, the path would read "/b/3.md"
  // here.
  EXPECT_EQ(query("SELECT display_name || '|' || title FROM items WHERE item_id = 's3'"), "/a/3.md|3");
}

TEST_F(WatcherBatchRenames, ItemOfAnotherSourceMakesTheCallStale) {
  const std::int64_t id = store("s-mine", "/a/mine.md", "mine");
  exec("UPDATE items SET source_id = " + std::to_string(obsidian.identity.sourceId));
  // The request looks in the item's source, but the token is the folder's: the item fence refuses.
  WatcherFilesystemRenameApplyRequest mismatched = request({rename("/a/mine.md", "/b/mine.md")});
  // With the folder's id the lookup would miss the moved row and count it as not found; with this
  // id the row is found and the token is what fails to fit.
  mismatched.sourceId = obsidian.identity.sourceId;
  EXPECT_TRUE(runOnPool(WatcherFilesystemBatchApplier::applyRenames(mismatched)).isStale());
  EXPECT_EQ(rowOf(id, "display_name"), "/a/mine.md");
}

TEST_F(WatcherBatchRenames, YieldsAfterEveryTwentyFifthRenameFoundOrNot) {
  std::vector<NormalizedWatcherRenameEvent> renames;
  for (int i = 0; i < 60; ++i) renames.push_back(rename("/nowhere/" + std::to_string(i), "/b/x"));
  // The counter is static and shared with the other tests in the process, so the difference is
  // what counts.
  const std::int64_t before = WatcherFilesystemBatchApplier::yieldCountForTesting();
  EXPECT_EQ(apply(renames).value(), 0);
  // Of 60 renames, the 25th and the 50th are followed by a yield; the last ten do not fill another
  // group.
  EXPECT_EQ(WatcherFilesystemBatchApplier::yieldCountForTesting() - before, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
