// The identity repair plan: rows of a real database file paired with real files in a temporary
// folder by path keys, by stable id, and for what is left over by fingerprints of the bytes on disk
// or of the texts; rewrites, merges and the count of what stayed ambiguous.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/Item.h"
#include "platform/WholeFile.h"
#include "sources/reconcile/FilesystemIdentityRepairPlan.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::awaitResult;
using Row = ItemStore::FilesystemIdentityRow;
using Plan = FilesystemIdentityRepairPlan;

const DbDate kStored = DbDate{} + std::chrono::hours(480000);

IdentityCurrentFile current(const std::string& stableId, const fs::path& path,
                            std::optional<std::string> content = std::nullopt, DbDate modifiedAt = kStored) {
  return {stableId, path.string(), modifiedAt, std::move(content)};
}

IdentityRewriteCandidate rewrite(std::int64_t rowId, const std::string& from, const std::string& to,
                                 const fs::path& path, bool contentUnchanged = false) {
  return {rowId, from, to, path.string(), contentUnchanged};
}

class RepairPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()) / "root";
    fs::create_directories(root);
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'notes', 1)",
          "test.setup");
    });
  }

  // Stores an item of the folder source the way ingestion does, content hash included.
  std::int64_t storeRow(const std::string& stableId, const fs::path& path, const std::string& content) {
    Item item;
    item.sourceId = 1;
    item.itemId = stableId;
    item.displayName = path.string();
    item.title = path.filename().string();
    item.content = content;
    item.createdAt = kStored;
    item.modifiedAt = kStored;
    item.metadata = nlohmann::json{{"filepath", path.string()}, {"namespace", "notes"}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(item, "test.upsert"); });
  }
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    platform::writeFileAtomically(root / name, text);
    return root / name;
  }
  std::vector<Row> rows() {
    return db.onReadQueue([&] { return db->items().listFilesystemIdentityRows(1); });
  }
  Plan plan(std::vector<IdentityCurrentFile> files, std::optional<fs::path> rootURL = std::nullopt) {
    return awaitResult(buildFilesystemIdentityRepairPlan("folder", rootURL.value_or(root), std::move(files),
                                                         rows(), db.db()));
  }

  testing_support::TempDir dir;
  testing_support::TestDatabase db;
  fs::path root;
};

TEST_F(RepairPlanTest, RowAndFileWithOnePathAndIdProposeNothing) {
  const fs::path note = write("a.md", "text");
  storeRow("v:1", note, "text");
  EXPECT_EQ(plan({current("v:1", note)}), Plan{});
}

TEST_F(RepairPlanTest, FileReplacedUnderItsNameRebindsTheRowToItsNewId) {
  const fs::path note = write("a.md", "saved again");
  const std::int64_t id = storeRow("v:old", note, "saved again");
  struct Case {
    std::optional<std::string> content;
    bool unchanged;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"saved again", true}, Case{"edited", false}}) {
    const Plan result = plan({current("v:new", note, c.content)});
    EXPECT_EQ(result.rewrites, (std::vector{rewrite(id, "v:old", "v:new", note, c.unchanged)}))
        << c.content.value_or("<none>");
    EXPECT_TRUE(result.merges.empty());
    EXPECT_EQ(result.ambiguousCount, 0);
    EXPECT_EQ(result.fingerprintReads, 0);
  }
}

TEST_F(RepairPlanTest, RowsOfOnePathKeepTheRicherAndMergeTheOthers) {
  const fs::path note = write("a.md", "text");
  const std::int64_t first = storeRow("v:1", note, "text");
  const std::int64_t second = storeRow("v:2", note, "text");

  // Equal in everything but the id: the lower id is canonical.
  Plan result = plan({current("v:3", note)});
  EXPECT_EQ(result.rewrites, (std::vector{rewrite(first, "v:1", "v:3", note)}));
  EXPECT_EQ(result.merges, (std::vector<IdentityMergeCandidate>{{first, second}}));
  EXPECT_EQ(result.ambiguousCount, 0);

  exec("UPDATE items SET processing_state = 8 WHERE id = " + std::to_string(second));
  result = plan({current("v:3", note)});
  EXPECT_EQ(result.rewrites, (std::vector{rewrite(second, "v:2", "v:3", note)}));
  EXPECT_EQ(result.merges, (std::vector<IdentityMergeCandidate>{{second, first}}));

  // The canonical row already carries the file's id: only the merge is left to do.
  result = plan({current("v:2", note)});
  EXPECT_TRUE(result.rewrites.empty());
  EXPECT_EQ(result.merges, (std::vector<IdentityMergeCandidate>{{second, first}}));
}

TEST_F(RepairPlanTest, TwoFilesUnderOnePathKeyLeaveItsRowsToALaterPass) {
  const fs::path note = write("a.md", "text");
  storeRow("v:1", note, "text");
  const std::vector<IdentityCurrentFile> files{current("v:1", note), current("v:2", root / "." / "a.md")};
  // Outside the root only the absolute pass sees them; below it the relative pass too. Both times
  // the row is paired later by its stable id, with nothing to change.
  const Plan outsideRoot = plan(files, dir.path() / "elsewhere");
  EXPECT_EQ(outsideRoot, (Plan{{}, {}, 1, 0}));
  const Plan belowRoot = plan(files);
  EXPECT_EQ(belowRoot, (Plan{{}, {}, 2, 0}));
}

TEST_F(RepairPlanTest, MovedFileThatKeptItsIdIsPairedByIdWithoutCandidate) {
  const fs::path moved = write("sub/new name.md", "text");
  storeRow("v:1", root / "old name.md", "text");
  EXPECT_EQ(plan({current("v:1", moved)}), Plan{});
}

TEST_F(RepairPlanTest, RowsStoredThroughALinkToTheRootPairWithTheResolvedFiles) {
  const fs::path link = fs::canonical(dir.path()) / "link";
  fs::create_directory_symlink(root, link);
  const fs::path note = write("a.md", "text");
  const std::int64_t id = storeRow("v:old", link / "a.md", "text");
  EXPECT_EQ(plan({current("v:new", note)}, link), (Plan{{rewrite(id, "v:old", "v:new", note)}, {}, 0, 0}));
}

TEST_F(RepairPlanTest, LeftOverRowPairsByItsStoredTextWithAFileThatCannotBeRead) {
  const std::int64_t id = storeRow("v:old", root / "gone.md", "Hello world");
  const fs::path unreadable = root / "folder.md";
  fs::create_directory(unreadable);
  struct Case {
    const char* name;
    std::vector<IdentityCurrentFile> files;
    Plan expected;
  };
  const std::vector<Case> cases = {
      {"a missing file with the text",
       {current("v:new", root / "moved.md", "Hello world")},
       {{rewrite(id, "v:old", "v:new", root / "moved.md", true)}, {}, 0, 0}},
      {"a folder in the way with the text",
       {current("v:new", unreadable, "Hello world")},
       {{rewrite(id, "v:old", "v:new", unreadable, true)}, {}, 0, 0}},
      // 3 for the fingerprint group, 1 for the row and the files still left over.
      {"two files with the text",
       {current("v:a", root / "a.md", "Hello world"), current("v:b", root / "b.md", "Hello world")},
       {{}, {}, 4, 0}},
      {"no text to compare", {current("v:new", root / "moved.md")}, {{}, {}, 1, 0}},
      {"another text", {current("v:new", root / "moved.md", "Hello")}, {{}, {}, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.files), c.expected) << c.name;
}

TEST_F(RepairPlanTest, RowWithoutUsableStoredTextGetsNoContentKey) {
  storeRow("v:1", root / "gone.html", "[HTML - Extraction pending]");
  const std::int64_t goneRow = storeRow("v:2", root / "gone.md", "Hello world");
  const std::vector<Row> listed = rows();
  // The item went away after the rows were listed: its text can no longer be read.
  exec("DELETE FROM items WHERE id = " + std::to_string(goneRow));
  const Plan result = awaitResult(
      buildFilesystemIdentityRepairPlan("folder", root,
                                        {current("v:3", root / "page.html", "[HTML - Extraction pending]"),
                                         current("v:4", root / "moved.md", "Hello world")},
                                        listed, db.db()));
  EXPECT_EQ(result, (Plan{{}, {}, 2, 0}));
}

TEST_F(RepairPlanTest, LeftOverRowPairsByTheBytesAtItsStoredPath) {
  // The row's file is still there but was not scanned; a copy of it was, under a new id.
  const fs::path original = write("keep.md", "same bytes");
  const fs::path copy = write("copy.md", "same bytes");
  const std::int64_t id = storeRow("v:old", original, "same bytes");
  const Plan result = plan({current("v:new", copy)});
  EXPECT_EQ(result, (Plan{{rewrite(id, "v:old", "v:new", copy)}, {}, 0, 1}));
}

TEST_F(RepairPlanTest, RowsAndFilesLeftOverOnBothSidesCountTheSmallerSide) {
  for (int i = 0; i < 3; ++i)
    storeRow("v:row" + std::to_string(i), root / ("gone" + std::to_string(i) + ".md"),
             "row " + std::to_string(i));
  const fs::path a = write("a.md", "file a");
  const fs::path b = write("b.md", "file b");
  EXPECT_EQ(plan({current("v:a", a), current("v:b", b)}), (Plan{{}, {}, 2, 2}));
}

TEST_F(RepairPlanTest, OfTwoFilesWithOneIdOnlyTheLaterTakesPart) {
  const fs::path a = write("a.md", "one text");
  const fs::path b = write("b.md", "another text");
  const std::int64_t id = storeRow("v:old", a, "one text");
  const DbDate later = kStored + std::chrono::minutes(5);
  EXPECT_EQ(plan({current("v:new", a), current("v:new", b, std::nullopt, later)}), (Plan{{}, {}, 1, 1}));
  EXPECT_EQ(plan({current("v:new", a, std::nullopt, later), current("v:new", b)}),
            (Plan{{rewrite(id, "v:old", "v:new", a)}, {}, 0, 0}));
  // Equal dates: the first given stays.
  EXPECT_EQ(plan({current("v:new", a), current("v:new", b)}),
            (Plan{{rewrite(id, "v:old", "v:new", a)}, {}, 0, 0}));
}

TEST_F(RepairPlanTest, RewritesComeOutByRowIdAndMergesByCanonicalThenDuplicate) {
  const fs::path a = write("a.md", "a");
  const fs::path b = write("b.md", "b");
  const fs::path c = write("c.md", "c");
  const std::int64_t rowC = storeRow("v:c", c, "c");
  const std::int64_t rowB1 = storeRow("v:b1", b, "b");
  const std::int64_t rowA1 = storeRow("v:a1", a, "a");
  const std::int64_t rowB2 = storeRow("v:b2", b, "b");
  const std::int64_t rowA2 = storeRow("v:a2", a, "a");
  exec("UPDATE items SET processing_state = 8 WHERE id = " + std::to_string(rowA2));
  const Plan result = plan({current("v:A", a), current("v:B", b), current("v:C", c)});
  EXPECT_EQ(result.rewrites, (std::vector{rewrite(rowC, "v:c", "v:C", c), rewrite(rowB1, "v:b1", "v:B", b),
                                          rewrite(rowA2, "v:a2", "v:A", a)}));
  EXPECT_EQ(result.merges, (std::vector<IdentityMergeCandidate>{{rowB1, rowB2}, {rowA2, rowA1}}));
  EXPECT_EQ(result.ambiguousCount, 0);
}

// Linux names are bytes: a file at a row's own path is that row's, and a name that only folds to the
// same key (NFC and NFD, "\\" and "/") is another file. The folded key stands for a row's path only
// where that path holds no file, and then only takes a file no row stands at.
TEST_F(RepairPlanTest, AFoldedKeyIsOnlyAFallbackForARowWhoseOwnPathHoldsNoFile) {
  const std::string composed = "caf\xC3\xA9.md";
  const std::string decomposed = "cafe\xCC\x81.md";
  const fs::path link = fs::canonical(dir.path()) / "link";
  fs::create_directory_symlink(root, link);
  struct Case {
    const char* name;
    std::vector<std::string> rowNames;  // rows v:0, v:1, ... at these names below the row root
    fs::path rowRoot;
    // Files at these names below the root: under the stable id of the row of the same name, where
    // there is one (a file that kept its number), else f:0, f:1, ...
    std::vector<std::string> fileNames;
    std::vector<std::pair<int, int>> rewrites;  // row index → file index
  };
  const std::vector<Case> cases = {
      {"the NFD note deleted", {composed, decomposed}, root, {composed}, {}},
      {"the NFC note deleted", {composed, decomposed}, root, {decomposed}, {}},
      {"both there", {composed, decomposed}, root, {composed, decomposed}, {}},
      {"the backslash name deleted", {"x/y.md", "x\\y.md"}, root, {"x/y.md"}, {}},
      {"the slash name deleted", {"x/y.md", "x\\y.md"}, root, {"x\\y.md"}, {}},
      // Rows stored through a link to the root: the same.
      {"the NFD note deleted, rows stored through a link", {composed, decomposed}, link, {composed}, {}},
      // A name whose own path holds nothing meets a file no row stands at by the folded key.
      {"renamed to its other form", {decomposed}, root, {composed}, {{0, 0}}},
      {"renamed to the slash form", {"x\\y.md"}, root, {"x/y.md"}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM items");
    fs::remove_all(root);
    std::vector<std::int64_t> rowIds;
    for (std::size_t i = 0; i < c.rowNames.size(); ++i) {
      rowIds.push_back(
          storeRow("v:" + std::to_string(i), c.rowRoot / c.rowNames[i], "text " + c.rowNames[i]));
    }
    std::vector<IdentityCurrentFile> files;
    std::vector<std::string> fileIds;
    for (std::size_t i = 0; i < c.fileNames.size(); ++i) {
      const auto sameName = std::find(c.rowNames.begin(), c.rowNames.end(), c.fileNames[i]);
      fileIds.push_back(sameName == c.rowNames.end() ? "f:" + std::to_string(i)
                                                     : "v:" + std::to_string(sameName - c.rowNames.begin()));
      files.push_back(current(fileIds.back(), write(c.fileNames[i], "now " + c.fileNames[i])));
    }
    std::vector<IdentityRewriteCandidate> expected;
    for (const auto& [row, file] : c.rewrites) {
      const auto at = static_cast<std::size_t>(file);
      expected.push_back(rewrite(rowIds[static_cast<std::size_t>(row)], "v:" + std::to_string(row),
                                 fileIds[at], root / c.fileNames[at]));
    }
    const Plan result = plan(files);
    EXPECT_EQ(result.rewrites, expected);
    EXPECT_TRUE(result.merges.empty());
  }
}

// A row whose file is gone has only its stored text; a file that is there has its bytes, and the
// text the source takes from them. A note renamed without an edit, after a copy gave every file a
// new number, meets its row by that text.
TEST_F(RepairPlanTest, AGoneRowMeetsAReadableFileWithItsTextWhateverKeyEachSideHas) {
  const std::int64_t id = storeRow("v:old", root / "n121.md", "the text of n121");
  const fs::path renamed = write("n121-renamed.md", "the text of n121");
  const fs::path edited = write("n7-renamed.md", "the text of n7, edited");
  storeRow("v:n7", root / "n7.md", "the text of n7");
  Plan result = plan({current("v:new", renamed), current("v:e", edited)});
  EXPECT_EQ(result.rewrites, (std::vector{rewrite(id, "v:old", "v:new", renamed)}));
  EXPECT_EQ(result.ambiguousCount, 1);
  EXPECT_EQ(result.fingerprintReads, 2);

  // A text the index session read for the file meets it too.
  result = plan({current("v:new", root / "elsewhere.md", std::string("the text of n121"))});
  EXPECT_EQ(result.rewrites, (std::vector{rewrite(id, "v:old", "v:new", root / "elsewhere.md", true)}));
}

TEST(ChooseCanonicalFilesystemRow, RichestWhateverTheOrder) {
  Row poor;
  poor.id = 1;
  Row rich;
  rich.id = 2;
  rich.chunkCount = 3;
  Row tie;
  tie.id = 3;
  tie.chunkCount = 3;
  EXPECT_EQ(chooseCanonicalFilesystemRow({}), std::nullopt);
  EXPECT_EQ(chooseCanonicalFilesystemRow({poor, rich, tie})->id, 2);
  EXPECT_EQ(chooseCanonicalFilesystemRow({tie, poor, rich})->id, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
