// The batch deletions against a real database: resolution by stable id, by path within a file
// source, the global fallback, skipped events, stale and failing writes part-way, cancellation,
// the yields and the order of the notifications.
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/identity/FilesystemIdentity.h"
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

using Notifications = std::vector<WatcherFilesystemDeletedNotification>;

// Adds the helpers the tests are built from: store() puts an item in the real database, deletion()
// and request() shape the input, apply() runs the batch to its end, and count() reads back what is
// left.
class WatcherBatchDeletions : public testing_support::WatcherBatchFixture {
 protected:
  // Returns the row id, which is a different key from the stable id in itemId; tests use it to
  // find the search index entry or to tell apart two items that share a path.
  std::int64_t store(const Source& source, const std::string& stableId, const std::string& path) {
    Item item;
    item.sourceId = source.identity.sourceId;
    item.itemId = stableId;
    item.displayName = path;
    item.title = stableId;
    item.content = "content";
    item.metadata = nlohmann::json{{"filepath", path}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.store"); });
  }
  // Without metadata the event offers only its path; a stable id is passed as {"itemId": ...}.
  static NormalizedWatcherEvent deletion(const std::string& path,
                                         std::optional<nlohmann::json> metadata = {}) {
    return event(path, std::move(metadata), SourceChangeType::deleted());
  }
  // Falls back to the folder source when none is named. The global path fallback starts switched
  // off, and a test that wants it sets the flag on the returned request.
  WatcherFilesystemDeletionApplyRequest request(std::vector<NormalizedWatcherEvent> deletions,
                                                const Source* source = nullptr) {
    const Source& s = source ? *source : folder;
    return WatcherFilesystemDeletionApplyRequest{
        &db.db(), s.identity.sourceId, s.identity.type, s.token, &registry, std::move(deletions), false};
  }
  SourceMutationResult<WatcherFilesystemDeletionApplyResult> apply(WatcherFilesystemDeletionApplyRequest r) {
    return runOnPool(WatcherFilesystemBatchApplier::applyDeletions(std::move(r)));
  }
  // The default condition "1" holds for all rows, so items merely marked as deleted are counted
  // too. The answer is text, hence comparisons with "5" and not 5.
  std::string count(const std::string& where = "1") {
    return query("SELECT count(*) FROM items WHERE " + where);
  }

  // Also stores the five items, s1 at /a/1.md up to s5 at /a/5.md, so it has to run before a test
  // installs a trigger or starts a statement trace. The events carry no itemId and are resolved by
  // path.
  std::vector<NormalizedWatcherEvent> fiveDeletions() {
    std::vector<NormalizedWatcherEvent> deletions;
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      store(folder, "s" + n, "/a/" + n + ".md");
      deletions.push_back(deletion("/a/" + n + ".md"));
    }
    return deletions;
  }
};

TEST_F(WatcherBatchDeletions, ResolvesByStableIdThenByPathAndReportsInEventOrder) {
  const std::int64_t byId = store(folder, "s-id", "/stored/elsewhere.md");
  store(folder, "s-path", "/a/by-path.md");
  // Proves that the index entry exists beforehand; without this, finding none afterwards would say
  // nothing.
  ASSERT_EQ(query("SELECT count(*) FROM search_index WHERE rowid = " + std::to_string(byId)), "1");
  // At the full level an empty output means that the batch logged nothing at all, the unmatched
  // event included.
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();

  const auto result = apply(request({deletion("/a/reported.md", nlohmann::json{{"itemId", "s-id"}}),
                                     deletion("/a/nothing.md"), deletion("/a/by-path.md")}));

  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.isApplied());
  // The first notification carries the path from the event, not the stored "/stored/elsewhere.md".
  // The unmatched second event leaves no gap.
  EXPECT_EQ(result.value().deletedNotifications,
            (Notifications{{"s-id", "/a/reported.md"}, {"s-path", "/a/by-path.md"}}));
  EXPECT_EQ(result.value().deletedCount(), 2);
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(query("SELECT count(*) FROM search_index WHERE rowid = " + std::to_string(byId)), "0");
  EXPECT_EQ(output, "");
}

TEST_F(WatcherBatchDeletions, APathThatHoldsAFileAgainKeepsItsItemUnlessThatFileBroughtItsOwn) {
  // Gone when the watcher looked, there again now: an editor's save seen half done.
  const std::string saved = writeFile("saved.md", "saved again");
  // Aimed at twice below, once by stable id and once by path alone; the file on disk must protect
  // the item both ways.
  store(folder, "s-saved", saved);
  // Another file was renamed over this path and brought its own item along.
  const std::string replaced = writeFile("replaced.md", "renamed over it");
  const std::int64_t replacedRow = store(folder, "s-replaced", replaced);
  // The item of the file that is there now, stored under the stable id computed from the disk. Its
  // presence is what lets the older item at the same path go.
  store(folder, FilesystemIdentity::stableId(replaced), replaced);

  const auto result = apply(request({deletion(saved, nlohmann::json{{"itemId", "s-saved"}}), deletion(saved),
                                     deletion(replaced, nlohmann::json{{"itemId", "s-replaced"}})}));

  ASSERT_TRUE(result.isApplied());
  EXPECT_EQ(result.value().deletedNotifications, (Notifications{{"s-replaced", replaced}}));
  EXPECT_EQ(count("item_id = 's-saved'"), "1");
  EXPECT_EQ(count("id = " + std::to_string(replacedRow)), "0");
  // What remains is s-saved and the replacing file's own item.
  EXPECT_EQ(count(), "2");
}

TEST_F(WatcherBatchDeletions, DeletedOrForeignItemsAreNotFound) {
  store(folder, "s-deleted", "/a/deleted.md");
  // Has no WHERE clause, so it must run before the vault item is stored, or that one would be
  // marked as well.
  exec("UPDATE items SET deleted = 1");
  store(obsidian, "s-vault", "/a/vault.md");

  const auto result = apply(request({deletion("/a/deleted.md", nlohmann::json{{"itemId", "s-deleted"}}),
                                     deletion("/a/vault.md", nlohmann::json{{"itemId", "s-vault"}})}));

  EXPECT_TRUE(result.value().deletedNotifications.empty());
  // Both rows are still there, the one marked as deleted included, since count() does not filter
  // on the mark.
  EXPECT_EQ(count(), "2");
}

TEST_F(WatcherBatchDeletions, OtherSourceTypesUseOnlyTheStableIdUnlessTheFallbackIsAllowed) {
  const Source mail = registerSource("mail", "mail-ns", "Mail");
  store(mail, "m1", "/mail/one.eml");
  // Names the item by path alone. For a mail source that finds nothing, so the same row is still
  // there for the second request, which differs only in the flag.
  WatcherFilesystemDeletionApplyRequest withoutFallback = request({deletion("/mail/one.eml")}, &mail);
  EXPECT_TRUE(apply(withoutFallback).value().deletedNotifications.empty());
  EXPECT_EQ(count(), "1");

  WatcherFilesystemDeletionApplyRequest withFallback = request({deletion("/mail/one.eml")}, &mail);
  withFallback.allowGlobalFilepathFallback = true;
  EXPECT_EQ(apply(withFallback).value().deletedNotifications, (Notifications{{"m1", "/mail/one.eml"}}));
  EXPECT_EQ(count(), "0");
}

TEST_F(WatcherBatchDeletions, GlobalFallbackFindingAnotherSourcesItemIsStale) {
  const Source mail = registerSource("mail", "mail-ns", "Mail");
  store(folder, "f1", "/shared/one.md");
  WatcherFilesystemDeletionApplyRequest r = request({deletion("/shared/one.md")}, &mail);
  r.allowGlobalFilepathFallback = true;
  // An item of another source makes the whole call stale; it is neither deleted nor passed over as
  // not found.
  EXPECT_TRUE(apply(r).isStale());
  EXPECT_EQ(count(), "1");
}

TEST_F(WatcherBatchDeletions, EmptyListAndCancelledCallTouchNothing) {
  std::vector<NormalizedWatcherEvent> deletions = fiveDeletions();
  // Both traces start after the five items are stored, so the statements of the setup are not
  // counted.
  testing_support::ReadQueueStatementTrace reads(db);
  testing_support::WriteStatementTrace writes(db);

  EXPECT_TRUE(apply(request({})).value().deletedNotifications.empty());
  const auto cancelled = runCancelled(WatcherFilesystemBatchApplier::applyDeletions(request(deletions)));

  // A cancelled call still ends as applied, with an empty list, and not as stale or as an error.
  ASSERT_TRUE(cancelled.isApplied());
  EXPECT_TRUE(cancelled.value().deletedNotifications.empty());
  EXPECT_EQ(reads.runCount(), 0u);
  EXPECT_EQ(writes.runCount(), 0u);
  EXPECT_EQ(count(), "5");
}

TEST_F(WatcherBatchDeletions, StaleBeforeTheThirdEndsTheCallWithoutAList) {
  std::vector<NormalizedWatcherEvent> deletions = fiveDeletions();
  // Deleting s2 switches all sources off, so the third event meets an inactive source. A temporary
  // trigger exists only on the connection that created it, so it has to be the one that deletes.
  exec(
      "CREATE TEMP TRIGGER off_after_second AFTER DELETE ON items WHEN OLD.item_id = 's2' BEGIN "
      "UPDATE sources SET is_active = 0; END");

  EXPECT_TRUE(apply(request(deletions)).isStale());

  // Deletions made before the source went stale are kept: five items less s1 and s2.
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(count("item_id IN ('s1', 's2')"), "0");
}

TEST_F(WatcherBatchDeletions, FailureOnTheThirdListsTheFirstTwo) {
  std::vector<NormalizedWatcherEvent> deletions = fiveDeletions();
  // ABORT undoes only the failing statement, so the two earlier deletions stand and the error's
  // partial list has to name them.
  exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE DELETE ON items WHEN OLD.item_id = 's3' BEGIN "
      "SELECT RAISE(ABORT, 'forced failure'); END");

  const auto error = errorOf<WatcherPartialApplyError<WatcherFilesystemDeletionApplyResult>>(
      WatcherFilesystemBatchApplier::applyDeletions(request(deletions)));

  ASSERT_TRUE(error);
  EXPECT_EQ(error->partial.deletedNotifications, (Notifications{{"s1", "/a/1.md"}, {"s2", "/a/2.md"}}));
  EXPECT_TRUE(underlyingAs<DBWriteError>(error->underlying));
  EXPECT_EQ(count(), "3");
}

TEST_F(WatcherBatchDeletions, YieldsAfterEveryTwentyFifthEventSkippedOrDeleted) {
  std::vector<NormalizedWatcherEvent> deletions;
  for (int i = 0; i < 60; ++i) deletions.push_back(deletion("/nowhere/" + std::to_string(i)));
  // The counter is not reset between tests, so only the difference tells what this call did.
  const std::int64_t before = WatcherFilesystemBatchApplier::yieldCountForTesting();
  EXPECT_TRUE(apply(request(deletions)).value().deletedNotifications.empty());
  // Sixty events give a yield after the 25th and the 50th; the last ten do not fill another group.
  EXPECT_EQ(WatcherFilesystemBatchApplier::yieldCountForTesting() - before, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
