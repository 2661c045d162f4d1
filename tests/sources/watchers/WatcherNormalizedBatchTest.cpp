// A raw batch applied in full against a real database and real files: the source-type gate, the
// order upserts, renames, deletions, the combined count for the change notice, and the combined
// result carried by a stale or part-way failing step.
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/DBWriteError.h"
#include "database/items/ItemStore.h"
#include "sources/watchers/WatcherBatchTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::errorOf;
using testing_support::runOnPool;
using testing_support::underlyingAs;

using Result = WatcherFilesystemNormalizedBatchApplyResult;

// Adds stored items and raw changes to the batch fixture, whose folder source, token and registry
// go into each request.
class WatcherNormalizedBatch : public testing_support::WatcherBatchFixture {
 protected:
  // Stores an item directly, without a file or an extraction. The path goes into both the display
  // name and the metadata, and the returned row id lets a test find the item again after a rename.
  std::int64_t store(const std::string& stableId, const std::string& path) {
    Item item;
    item.sourceId = folder.identity.sourceId;
    item.itemId = stableId;
    item.displayName = path;
    item.title = stableId;
    item.content = "content";
    item.metadata = nlohmann::json{{"filepath", path}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.store"); });
  }
  // Changes share one timestamp unless a test sets it, so only a test that depends on the order in
  // time has to pass seconds.
  static SourceChange change(SourceChangeType type, const std::string& path, double seconds = 1'700'000'000) {
    return SourceChange{std::move(type), path, dateFromSecondsSince1970(seconds), std::nullopt};
  }
  // The event's own path is the new one; the old path is carried only inside the type.
  static SourceChange renamed(const std::string& from, const std::string& to) {
    return change(SourceChangeType::renamed(from, to), to);
  }
  // The database and the registry are passed as pointers, so both have to outlive the batch.
  WatcherFilesystemNormalizedBatchApplyRequest request(std::vector<SourceChange> changes) {
    return WatcherFilesystemNormalizedBatchApplyRequest{&db.db(),
                                                        folder.identity.sourceId,
                                                        folder.identity.sourceNamespace,
                                                        folder.identity.type,
                                                        {"md", "txt"},
                                                        folder.token,
                                                        &registry,
                                                        std::move(changes)};
  }
  SourceMutationResult<Result> apply(WatcherFilesystemNormalizedBatchApplyRequest r) {
    return runOnPool(WatcherFilesystemBatchApplier::applyNormalizedBatch(std::move(r)));
  }
  // The default condition "1" is true for each row, so count() without an argument counts the
  // whole table.
  std::string count(const std::string& where = "1") {
    return query("SELECT count(*) FROM items WHERE " + where);
  }
};

// The mail request holds a change that a folder source would apply, so nothing but the source type
// can be what stops it.
TEST_F(WatcherNormalizedBatch, OtherSourceTypesAndEmptyBatchesGiveAnEmptyResult) {
  const std::string path = writeFile("a.md", "alpha");
  WatcherFilesystemNormalizedBatchApplyRequest mail = request({change(SourceChangeType::added(), path)});
  mail.sourceType = "mail";
  // Both traces start after the file and the request are ready, so they see only the statements of
  // the two batches; zero runs means the gate comes before any query.
  testing_support::ReadQueueStatementTrace reads(db);
  testing_support::WriteStatementTrace writes(db);

  const auto mailResult = apply(mail);
  const auto emptyResult = apply(request({}));

  EXPECT_EQ(mailResult.value(), Result{});
  EXPECT_EQ(emptyResult.value(), Result{});
  EXPECT_EQ(reads.runCount(), 0u);
  EXPECT_EQ(writes.runCount(), 0u);
}

TEST_F(WatcherNormalizedBatch, AppliesUpsertsRenamesAndDeletionsAndCountsTheChangeNotice) {
  const std::string a = writeFile("a.md", "alpha");
  const std::string b = writeFile("b.md", "beta");
  const std::string c = writeFile("c.md", "gamma");
  const std::int64_t moved = store("s-moved", "/old/moved.md");
  store("s-gone1", "/gone/1.md");
  store("s-gone2", "/gone/2.md");

  // Deletions and the rename come first in the raw batch; they are still applied after the upserts.
  const auto result = apply(
      request({change(SourceChangeType::deleted(), "/gone/1.md"), renamed("/old/moved.md", "/new/moved.md"),
               change(SourceChangeType::deleted(), "/gone/2.md"), change(SourceChangeType::added(), a),
               change(SourceChangeType::modified(), b), change(SourceChangeType::added(), c)}));

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().upsertResult.mutationCountForSnapshotReload, 3);
  EXPECT_EQ(result.value().renamedCount, 1);
  EXPECT_EQ(result.value().deletionResult.deletedCount(), 2);
  // Three upserts and two deletions make 5; the rename is not part of this number.
  EXPECT_EQ(result.value().changedCountForDeltaNotification(), 5);
  // Looked up by row id, which shows that the rename changed the existing row and did not replace
  // it with a new one.
  EXPECT_EQ(query("SELECT display_name FROM items WHERE id = " + std::to_string(moved)), "/new/moved.md");
  EXPECT_EQ(count("display_name LIKE '/gone/%'"), "0");
  // Three stored items and three new ones, less the two deleted, leave 4.
  EXPECT_EQ(count(), "4");
}

// The deletion is one second later than the edit and wins. The upsert result equals an empty one,
// so the edit is not even counted as an extraction.
TEST_F(WatcherNormalizedBatch, FileModifiedThenDeletedInOneBatchIsOnlyDeleted) {
  store("s-x", pathOf("x.md"));
  const std::string x = writeFile("x.md", "edited, then deleted");
  // Leaves the path valid but without a file, as after a real deletion.
  std::filesystem::remove(x);

  const auto result = apply(request({change(SourceChangeType::modified(), x, 1'700'000'000),
                                     change(SourceChangeType::deleted(), x, 1'700'000'001)}));

  EXPECT_EQ(result.value().upsertResult, WatcherFilesystemBatchApplyResult{});
  EXPECT_EQ(result.value().deletionResult.deletedNotifications,
            (std::vector<WatcherFilesystemDeletedNotification>{{"s-x", x}}));
  EXPECT_EQ(count(), "0");
}

// Steps run as upserts, then renames, then deletions, and work done before a failure stays. The
// error therefore carries one upsert and the two renames already written, while the deletion is
// never reached.
TEST_F(WatcherNormalizedBatch, RenameFailureAfterTwoCarriesTheUpsertsAndTwoRenamesButNoDeletions) {
  const std::string a = writeFile("a.md", "alpha");
  for (int i = 1; i <= 3; ++i) store("s" + std::to_string(i), "/old/" + std::to_string(i) + ".md");
  store("s-gone", "/gone/1.md");
  // A TEMP trigger belongs to the connection that created it, so it works only when the batch
  // writes through that same connection. ABORT undoes just the refused statement.
  exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE UPDATE OF display_name ON items WHEN OLD.item_id = 's3' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");

  const auto error =
      errorOf<WatcherPartialApplyError<Result>>(WatcherFilesystemBatchApplier::applyNormalizedBatch(
          request({change(SourceChangeType::added(), a), renamed("/old/1.md", "/new/1.md"),
                   renamed("/old/2.md", "/new/2.md"), renamed("/old/3.md", "/new/3.md"),
                   change(SourceChangeType::deleted(), "/gone/1.md")})));

  ASSERT_TRUE(error);
  EXPECT_EQ(error->partial.upsertResult.mutationCountForSnapshotReload, 1);
  EXPECT_EQ(error->partial.upsertResult.llmEnqueues.size(), 1u);
  EXPECT_EQ(error->partial.renamedCount, 2);
  EXPECT_TRUE(error->partial.deletionResult.deletedNotifications.empty());
  // The database error is kept inside the partial one, so a caller can still learn the cause.
  EXPECT_TRUE(underlyingAs<DBWriteError>(error->underlying));
  EXPECT_EQ(count("display_name LIKE '/new/%'"), "2");
  EXPECT_EQ(count("display_name = '/gone/1.md'"), "1");
}

// A failure in the first step is reported with the same combined error type as a later one, with
// the rename count still at 0.
TEST_F(WatcherNormalizedBatch, UpsertFailureBecomesTheCombinedPartialError) {
  const std::string a = writeFile("a.md", "alpha");
  exec(
      "CREATE TEMP TRIGGER refuse_all BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'forced failure'); "
      "END");
  const auto error = errorOf<WatcherPartialApplyError<Result>>(
      WatcherFilesystemBatchApplier::applyNormalizedBatch(request({change(SourceChangeType::added(), a)})));
  ASSERT_TRUE(error);
  // The decision is counted before the write, so it stands at 1 although no row was inserted.
  EXPECT_EQ(error->partial.upsertResult.materializationDecisionCounts.at("upsert"), 1);
  EXPECT_EQ(error->partial.renamedCount, 0);
  EXPECT_TRUE(underlyingAs<DBWriteError>(error->underlying));
}

// The source is switched off in the middle of the batch, so the token that was good at the start
// no longer holds when the renames are due.
TEST_F(WatcherNormalizedBatch, TokenStaleDuringTheUpsertsSkipsRenamesAndDeletions) {
  const std::string a = writeFile("a.md", "alpha");
  const std::int64_t moved = store("s-moved", "/old/moved.md");
  store("s-gone", "/gone/1.md");
  // Created after the store() calls, because their inserts would fire it too and switch the source
  // off before the batch begins.
  exec(
      "CREATE TEMP TRIGGER off_after_insert AFTER INSERT ON items BEGIN UPDATE sources SET is_active = 0; "
      "END");

  const auto result =
      apply(request({change(SourceChangeType::added(), a), renamed("/old/moved.md", "/new/moved.md"),
                     change(SourceChangeType::deleted(), "/gone/1.md")}));

  // A stale token is a normal result and not an error; the two queries below confirm that the old
  // path and the item due for deletion are untouched.
  EXPECT_TRUE(result.isStale());
  EXPECT_EQ(query("SELECT display_name FROM items WHERE id = " + std::to_string(moved)), "/old/moved.md");
  EXPECT_EQ(count("display_name = '/gone/1.md'"), "1");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
