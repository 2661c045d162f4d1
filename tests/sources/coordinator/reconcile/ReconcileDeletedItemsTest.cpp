// The deletion of the rows whose files a scan no longer found: one guarded write per orphan in a
// real database file, a notice and a line per deleted item, and the stop at a stale run or a failed
// write; and the summary test that decides whether such deletions may run at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/identity/FilesystemIdentity.h"
#include "sources/coordinator/reconcile/ReconciliationWorld.h"
#include "sources/reconcile/FilesystemIdentityRepairSummary.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Outcome = ReconcileDeletedItemsResult;
using Strings = std::vector<std::string>;

// Pins the boundary as well as the rule: 3 of 100 is a ratio of 0.03 and skips, while 2 of 100 is
// exactly 0.02 and still lets deletion run. One rewrite or one merge is enough to settle high
// churn, but it does not excuse ambiguity, as the last case shows.
TEST(DestructiveDeleteGuardTest, AmbiguityAboveTwoPercentOrUnresolvedChurnSkipsDeletion) {
  struct Case {
    const char* name;
    std::int64_t ambiguous, rows;
    bool highChurn;
    std::int64_t rewritten, merged;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"3 of 100 ambiguous", 3, 100, false, 0, 0, true},
      {"2 of 100 ambiguous", 2, 100, false, 0, 0, false},
      {"1 ambiguous of no rows", 1, 0, false, 0, 0, true},
      {"churn, nothing written", 0, 100, true, 0, 0, true},
      {"churn, one rewrite", 0, 100, true, 1, 0, false},
      {"churn, one merge", 0, 100, true, 0, 1, false},
      {"churn resolved but ambiguous", 3, 100, true, 1, 0, true},
  };
  for (const Case& c : cases) {
    IdentityRepairSummary summary;
    summary.ambiguousCount = c.ambiguous;
    summary.scannedRows = c.rows;
    summary.highChurnDetected = c.highChurn;
    summary.rewritten = c.rewritten;
    summary.merged = c.merged;
    EXPECT_EQ(summary.shouldSkipDestructiveDelete(), c.skip) << c.name;
    // The expectation is worked out from the inputs, so each case also checks the churn half
    // separately. In "3 of 100 ambiguous" the skip is true while this stays false.
    EXPECT_EQ(summary.unresolvedHighChurn(), c.highChurn && c.rewritten + c.merged == 0) << c.name;
  }
  // With no rows scanned there is nothing to divide by, and the ratio is taken as 1.0. A single
  // ambiguous identity then counts as total ambiguity and skips deletion.
  IdentityRepairSummary noRows;
  noRows.ambiguousCount = 1;
  EXPECT_EQ(noRows.ambiguousRatio(), 1.0);
}

class DeletedItemsTest : public testing_support::ReconciliationWorld {
 protected:
  // Runs one reconciliation to its end with the token issued when the source was registered, so
  // invalidating the source during the run makes that token stale. Rows whose files are absent
  // from `scanned` are the orphans; an empty list orphans every row the test stored.
  Outcome reconcile(std::vector<IndexedFile> scanned) {
    captureOutput();
    const Outcome result =
        drive(coordinator->reconcileDeletedItems(sourceId(), std::move(scanned), ns(), source.token));
    lines = output();
    return result;
  }
  // Without a stable id the coordinator has to find the file's identity from its path; with one,
  // the given id is matched against the row.
  static IndexedFile scannedFile(const fs::path& path, std::optional<std::string> stableId = std::nullopt) {
    return IndexedFile{path.string(), kStored, "text", std::nullopt, std::move(stableId)};
  }
  // The inner ORDER BY fixes the order in which ids are joined, so the result can be compared as
  // one string.
  std::string storedIds() {
    return query("SELECT group_concat(item_id) FROM (SELECT item_id FROM items ORDER BY item_id)");
  }
  // A missing key shows up as "?" and fails the comparison readably. A notice without a payload
  // was recorded as JSON null, on which value() throws.
  Strings deletedNoticeTexts() const {
    Strings texts;
    for (const nlohmann::json& info : deletedNotices) {
      texts.push_back(info.value("itemId", "?") + " " + info.value("filepath", "?") + " " +
                      info.value("namespace", "?"));
    }
    return texts;
  }
  std::string success(const std::string& text) { return logLine("deletion", "✅ ", text); }

  Strings lines;
};

TEST_F(DeletedItemsTest, OrphansAreDeletedOneByOneAndAnnouncedAndARowMarkedDeletedIsCountedButLeft) {
  const fs::path kept = write("kept.md", "kept");
  const fs::path keptByItsOwnId = write("own.md", "own");
  storeRow(FilesystemIdentity::stableId(kept), kept, "kept");
  // This id is not derived from the file, so the row survives only if the id carried by the scan
  // is used.
  storeRow("v:own", keptByItsOwnId, "own");
  const std::int64_t first = storeRow("v:a", root() / "a.md", "a");
  storeRow("v:b", root() / "b.md", "b");
  const std::int64_t marked = storeRow("v:c", root() / "c.md", "c");
  exec("UPDATE items SET deleted = 1 WHERE id = " + std::to_string(marked));
  // A chunk hanging on the first orphan shows that deleting an item takes its chunks along.
  exec("INSERT INTO chunks (item_id, chunk_index, content) VALUES (" + std::to_string(first) + ", 0, 'x')");

  EXPECT_EQ(reconcile({scannedFile(kept), scannedFile(keptByItsOwnId, "v:own")}), Outcome::completed);

  // v:c is still there although it is an orphan: its row was already marked deleted.
  EXPECT_EQ(storedIds(), FilesystemIdentity::stableId(kept) + ",v:c,v:own");
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks"), "0");
  const std::string a = (root() / "a.md").string();
  const std::string b = (root() / "b.md").string();
  EXPECT_EQ(deletedNoticeTexts(), (Strings{"v:a " + a + " " + ns(), "v:b " + b + " " + ns()}));
  // Both totals say 3 because the marked row is counted, yet only a.md and b.md get a line of
  // their own, matching the two notices.
  EXPECT_EQ(lines,
            (Strings{logLine("deletion", "", "Reconciling 3 orphaned items for source: " + ns()),
                     success("Reconciled deleted item: " + a), success("Reconciled deleted item: " + b),
                     success("Reconciliation complete: removed 3 orphaned items")}));
}

TEST_F(DeletedItemsTest, NothingOrphanedLogsAndAnnouncesNothing) {
  const fs::path note = write("a.md", "a");
  storeRow(FilesystemIdentity::stableId(note), note, "a");
  // A scanned file whose identity cannot be read is known by its path, and so is its row.
  const fs::path unreadable = root() / "vanished meanwhile.md";
  storeRow("path:" + unreadable.string(), unreadable, "b");
  EXPECT_EQ(reconcile({scannedFile(note), scannedFile(unreadable)}), Outcome::completed);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "2");
  // Without orphans even the opening "Reconciling" line is left out.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(deletedNotices.empty());
}

TEST_F(DeletedItemsTest, ASourceSwitchedOffDuringTheLoopStopsItStaleKeepingWhatWasDeleted) {
  storeRow("v:a", root() / "a.md", "a");
  storeRow("v:b", root() / "b.md", "b");
  storeRow("v:c", root() / "c.md", "c");
  // Switched off as the first deletion is announced: its run token is no longer current.
  bool switchedOff = false;
  onItemDeleted = [&] {
    // exchange returns the old value, so the first notice goes on to invalidate the source and
    // later ones would return here.
    if (std::exchange(switchedOff, true)) return;
    (void)registry.invalidateSource(sourceId(), ns(), "S",
                                    {SourceRunDomain::ingestion, SourceRunDomain::pipeline}, "deactivated");
  };
  EXPECT_EQ(reconcile({}), Outcome::stale);
  // Of three orphans one was deleted before the token went stale; the next write is refused, which
  // leaves two rows.
  EXPECT_EQ(deletedNotices.size(), 1u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "2");
  // The registry notes the refusal; no completion line follows.
  EXPECT_EQ(count(lines, success("Reconciled deleted item: " + (root() / "a.md").string())), 1);
  EXPECT_EQ(count(lines, success("Reconciliation complete: removed 3 orphaned items")), 0);
  EXPECT_TRUE(lines.back().find("stale mutation rejected sourceId=" + std::to_string(sourceId())) !=
              std::string::npos)
      << lines.back();
}

TEST_F(DeletedItemsTest, AFailedDeleteIsLoggedAndStopsTheLoop) {
  const std::int64_t a = storeRow("v:a", root() / "a.md", "a");
  storeRow("v:b", root() / "b.md", "b");
  // RAISE(ABORT) makes the delete statement itself fail, so the row stays and the message reaches
  // the caller as the database error.
  exec(
      "CREATE TRIGGER refuse_deletes BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refused by test'); "
      "END");
  EXPECT_EQ(reconcile({}), Outcome::failed);
  EXPECT_EQ(query("SELECT COUNT(*) FROM items"), "2");
  EXPECT_TRUE(deletedNotices.empty());
  // The opening line and one error. Had the loop gone on to v:b, the trigger would have caused a
  // second error. The assertion must stop the test here, since lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  // The itemId in this message is the numeric row id, not the stable id "v:a". Only the start is
  // compared because the database's own error text follows.
  EXPECT_TRUE(lines[1].starts_with(error("database", "Reconcile deletion persistence failed namespace=" +
                                                         ns() + " itemId=" + std::to_string(a) + ": ")))
      << lines[1];
  EXPECT_NE(lines[1].find("refused by test"), std::string::npos) << lines[1];
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
