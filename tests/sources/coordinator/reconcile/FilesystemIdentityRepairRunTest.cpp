// The identity repair run of a folder source end to end: rows with chunks, summaries, tags, stars
// and chat citations in a real database file, real files in a temporary folder, the real plan, and
// the one guarded write that re-binds and merges rows; the summary, its churn rules and its two log
// lines; and the index session's filter of the files worth indexing again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/identity/FilesystemIdentity.h"
#include "database/DBWriteError.h"
#include "sources/coordinator/reconcile/ReconciliationWorld.h"
#include "sources/reconcile/FilesystemIdentityRepairSummary.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RepairMode = FilesystemIdentityRepairMode;
using Strings = std::vector<std::string>;

IdentityCurrentFile current(const std::string& stableId, const fs::path& path,
                            std::optional<std::string> content = std::nullopt) {
  return {stableId, path.string(), testing_support::ReconciliationWorld::kStored, std::move(content)};
}

class RepairRunTest : public testing_support::ReconciliationWorld {
 protected:
  std::optional<IdentityRepairSummary> repair(std::vector<IdentityCurrentFile> currentFiles, RepairMode mode,
                                              const std::string& sourceType = "folder",
                                              const std::function<void()>& between = nullptr) {
    captureOutput();
    auto result = drive(coordinator->runFilesystemIdentityRepair(sourceId(), ns(), sourceType, root(),
                                                                 std::move(currentFiles), mode, source.token),
                        between);
    lines = repairLines(output());
    return result;
  }
  std::optional<IdentityRepairApplyResult> apply(std::vector<IdentityRewriteCandidate> rewrites,
                                                 std::vector<IdentityMergeCandidate> merges) {
    return drive(coordinator->applyFilesystemIdentityRepairPlan(sourceId(), ns(), std::move(rewrites),
                                                                std::move(merges), source.token));
  }
  static Strings repairLines(const Strings& all) {
    Strings found;
    for (const std::string& line : all) {
      if (line.find("[IdentityRepair") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // A row with derived data: a short summary, a chunk, a model tag and, when asked, a star.
  void enrich(std::int64_t rowId, bool starred) {
    const std::string id = std::to_string(rowId);
    exec("INSERT INTO item_summaries (item_id, lang, inputs_hash, summary) VALUES (" + id +
         ", 'en', 'h', 'S" + id + "');INSERT INTO chunks (item_id, chunk_index, content) VALUES (" + id +
         ", 0, 'c');" + "INSERT OR IGNORE INTO tags (name) VALUES ('t" + id + "');" +
         "INSERT INTO item_tags (item_id, tag_id, source) SELECT " + id +
         ", id, 'llm' FROM tags WHERE name = 't" + id + "';UPDATE items SET processing_state = 8" +
         (starred ? ", is_starred = 1, starred_at = 10" : "") + " WHERE id = " + id);
  }
  // One chat message whose citations name the row.
  std::int64_t cite(std::int64_t rowId) {
    exec(
        "INSERT INTO chat_sessions (set_id, source_ids_json, source_set_sig, model_id, context_item_ids, "
        "context_metadata, citation_numbers_json, created_at, updated_at) VALUES ('S', '[]', '', 'm', '[" +
        std::to_string(rowId) +
        "]', '{}', '[]', 1, 1);"
        "INSERT INTO chat_messages (session_id, role, content, citations_json, created_at) VALUES "
        "(last_insert_rowid(), 'assistant', 'see', '[{\"itemId\":" +
        std::to_string(rowId) + "}]', 1)");
    return std::stoll(query("SELECT MAX(id) FROM chat_messages"));
  }
  std::string citations(std::int64_t messageId) {
    return query("SELECT citations_json FROM chat_messages WHERE id = " + std::to_string(messageId));
  }
  std::string stableIdOf(std::int64_t rowId) { return column(rowId, "item_id"); }
  // The coordinator made again with the options adjusted.
  void remakeCoordinator(const std::function<void(SourcesCoordinator::Options&)>& adjust) {
    releaseCoordinator();
    makeCoordinator(Mode::manual, adjust);
  }

  // count rows "r<i>" at "n<i>.md" with the text "note <i>".
  std::vector<std::int64_t> storeRows(int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(storeRow("r" + std::to_string(i), root() / ("n" + std::to_string(i) + ".md"),
                             "note " + std::to_string(i)));
    }
    return ids;
  }

  Strings lines;
};

// ---- The summary's rules -----------------------------------------------------------------------------

TEST(IdentityRepairChurnTest, RepairChurnIsTwoPercentOfTheRowsOrMoreThan199Changes) {
  struct Case {
    std::int64_t rewrites, merges, rows;
    bool churn;
  };
  const std::vector<Case> cases = {
      {20, 0, 1000, true},    {19, 0, 1000, false}, {10, 10, 1000, true}, {200, 0, 20000, true},
      {199, 0, 20000, false}, {0, 0, 1000, false},  {0, 0, 0, false},     {1, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHighChurnRepair(c.rewrites, c.merges, c.rows), c.churn)
        << c.rewrites << "+" << c.merges << " of " << c.rows;
  }
}

TEST(IdentityRepairChurnTest, StableIdChurnNeedsMoreThan199IdsAndLessThanHalfSharedOnBothSides) {
  struct Case {
    std::int64_t rowIds, fileIds, shared;
    bool churn;
  };
  const std::vector<Case> cases = {
      {200, 200, 99, true},  {200, 200, 100, false},
      {199, 199, 0, false},  {400, 150, 99, false},  // 99 of 150 files is not below half
      {400, 210, 100, true}, {0, 200, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStableIdChurn(c.rowIds, c.fileIds, c.shared), c.churn)
        << c.rowIds << "/" << c.fileIds << " sharing " << c.shared;
  }
}

// ---- Exits without a match --------------------------------------------------------------------------

TEST_F(RepairRunTest, SwitchedOffOrAnotherSourceTypeReadsNothingAndLogsNothing) {
  const fs::path note = write("a.md", "text");
  storeRow("v:old", note, "text");
  struct Case {
    const char* name;
    std::optional<bool> setting;
    std::string type;
  };
  for (const Case& c : {Case{"stored false", false, "folder"}, Case{"mail", std::nullopt, "mail"},
                        Case{"browser clips", true, "chrome"}}) {
    if (c.setting) {
      db.defaults().setBool("enableFilesystemIdentityRebind", *c.setting);
    } else {
      db.defaults().remove("enableFilesystemIdentityRebind");
    }
    testing_support::ReadQueueStatementTrace reads(db);
    const auto summary =
        repair({current("v:new", note), current("v:2", root() / "b.md")}, RepairMode::live, c.type);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(*summary, IdentityRepairSummary::neutral(0, 2)) << c.name;
    EXPECT_EQ(summary->stableIdOverlapRatio, 1.0) << c.name;
    EXPECT_FALSE(summary->shouldSkipDestructiveDelete()) << c.name;
    EXPECT_EQ(reads.runCount(), 0u) << c.name;
    EXPECT_TRUE(lines.empty()) << c.name;
  }
  EXPECT_EQ(query("SELECT item_id FROM items"), "v:old");

  // Stored true, the repair runs.
  db.defaults().setBool("enableFilesystemIdentityRebind", true);
  EXPECT_TRUE(coordinator->isFilesystemIdentityRebindEnabled());
  EXPECT_EQ(repair({current("v:new", note)}, RepairMode::live)->rewritten, 1);
}

TEST_F(RepairRunTest, NoRowsOrNoFilesCompareNothingAndLogNothing) {
  EXPECT_EQ(repair({current("v:1", root() / "a.md"), current("v:2", root() / "b.md")}, RepairMode::live),
            IdentityRepairSummary::neutral(0, 2));
  EXPECT_TRUE(lines.empty());
  storeRow("v:1", root() / "a.md", "a");
  storeRow("v:2", root() / "b.md", "b");
  EXPECT_EQ(repair({}, RepairMode::live), IdentityRepairSummary::neutral(2, 0));
  EXPECT_TRUE(lines.empty());
}

// ---- Churn and modes ----------------------------------------------------------------------------------

TEST_F(RepairRunTest, FilesReplacedUnderTheirPathsAreReboundWhenTheModeWritesAndLoggedEitherWay) {
  // 200 rows; 99 files keep their ids, 101 were replaced under their own paths (new ids).
  struct Case {
    RepairMode mode;
    bool applied;
  };
  int round = 0;
  for (const Case& c : {Case{RepairMode::dryRun, false}, Case{RepairMode::dryRunEscalateOnHighChurn, true},
                        Case{RepairMode::live, true}}) {
    if (round++ > 0) {
      exec("DELETE FROM items");
    }
    const std::vector<std::int64_t> rows = storeRows(200);
    std::vector<IdentityCurrentFile> currentFiles;
    for (int i = 0; i < 200; ++i) {
      const std::string id = i < 99 ? "r" + std::to_string(i) : "x" + std::to_string(i);
      currentFiles.push_back(current(id, root() / ("n" + std::to_string(i) + ".md")));
    }
    const auto summary = repair(currentFiles, c.mode);
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->highChurnDetected);
    EXPECT_EQ(summary->didApply, c.applied);
    EXPECT_EQ(summary->rewriteCandidates.size(), 101u);
    EXPECT_EQ(summary->rewritten, c.applied ? 101 : 0);
    EXPECT_EQ(summary->unresolvedHighChurn(), !c.applied);
    EXPECT_EQ(summary->shouldSkipDestructiveDelete(), !c.applied);
    EXPECT_DOUBLE_EQ(summary->stableIdOverlapRatio, 0.495);
    EXPECT_EQ(stableIdOf(rows[150]), c.applied ? "x150" : "r150");
    EXPECT_EQ(stableIdOf(rows[10]), "r10");
    const std::string applied = c.applied ? "true" : "false";
    const std::string rewritten = c.applied ? "101" : "0";
    EXPECT_EQ(lines,
              (Strings{info("startup",
                            "[IdentityRepair] namespace=" + ns() + " high_churn=true unresolved_high_churn=" +
                                (c.applied ? "false" : "true") + " stable_id_overlap_ratio=0.4950 applied=" +
                                applied + " rewrites=101 merges=0 ambiguous=0 ambiguous_ratio=0.0000"),
                       info("startup", "[IdentityRepairCounters] identity_repair_rewritten=" + rewritten +
                                           " identity_repair_merged=0 identity_repair_ambiguous=0 "
                                           "identity_repair_chat_refs_rewritten=0 "
                                           "identity_repair_fingerprint_reads=0")}));
  }
}

TEST_F(RepairRunTest, StableIdChurnAloneEscalatesBelowHalfTheIdsShared) {
  // 200 rows and 200 files; the files that do not keep a row's id are elsewhere and unreadable, so
  // nothing pairs them and only the shared ids decide.
  struct Case {
    int shared;
    bool highChurn;
  };
  int round = 0;
  for (const Case& c : {Case{99, true}, Case{100, false}}) {
    if (round++ > 0) exec("DELETE FROM items");
    storeRows(200);
    std::vector<IdentityCurrentFile> currentFiles;
    for (int i = 0; i < 200; ++i) {
      currentFiles.push_back(
          i < c.shared ? current("r" + std::to_string(i), root() / ("n" + std::to_string(i) + ".md"))
                       : current("x" + std::to_string(i), root() / ("gone" + std::to_string(i) + ".md")));
    }
    const auto summary = repair(currentFiles, RepairMode::dryRunEscalateOnHighChurn);
    ASSERT_TRUE(summary.has_value()) << c.shared;
    EXPECT_EQ(summary->highChurnDetected, c.highChurn) << c.shared;
    // Escalated, the write runs with nothing to write: the churn stays unresolved.
    EXPECT_EQ(summary->didApply, c.highChurn) << c.shared;
    EXPECT_EQ(summary->unresolvedHighChurn(), c.highChurn) << c.shared;
    EXPECT_EQ(summary->ambiguousCount, 200 - c.shared) << c.shared;
    EXPECT_TRUE(summary->shouldSkipDestructiveDelete()) << c.shared;
  }
}

TEST_F(RepairRunTest, ALiveRepairWritesEvenAnEmptyPlan) {
  const fs::path note = write("a.md", "text");
  storeRow("v:1", note, "text");
  testing_support::WriteStatementTrace writes(db);
  const auto summary = repair({current("v:1", note)}, RepairMode::live);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->didApply);
  EXPECT_EQ(summary->appliedMutationCount(), 0);
  EXPECT_EQ(summary->chatRefsRewritten, 0);
  EXPECT_FALSE(summary->highChurnDetected);
  EXPECT_GT(writes.runCount(), 0u);  // the guarded write checked the token's source row
  EXPECT_EQ(lines.size(), 2u);
}

// ---- Replace-saves at low churn ---------------------------------------------------------------------

TEST_F(RepairRunTest, ANoteReplacedUnderItsPathKeepsItsRowAtLowChurnAndAMovedCopyWaits) {
  std::vector<IdentityCurrentFile> currentFiles;
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 150; ++i) {
    const fs::path file = write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
    const std::string id = FilesystemIdentity::stableId(file);
    rows.push_back(storeRow(id, file, "note " + std::to_string(i)));
    currentFiles.push_back(current(id, file));
  }
  // An editor saves n7.md by writing a new file and renaming it over the old one.
  const std::int64_t note = rows[7];
  enrich(note, /*starred=*/true);
  const std::int64_t message = cite(note);
  const std::string oldId = currentFiles[7].stableId;
  platform::writeFileAtomically(root() / "n7.md", "note 7, edited");
  const std::string newId = FilesystemIdentity::stableId(root() / "n7.md");
  ASSERT_NE(newId, oldId);
  currentFiles[7] = current(newId, root() / "n7.md");
  // n9.md was copied to a new name and the scan saw only the copy: a rewrite to another path.
  fs::copy_file(root() / "n9.md", root() / "copy of n9.md");
  const std::string copyId = FilesystemIdentity::stableId(root() / "copy of n9.md");
  currentFiles[9] = current(copyId, root() / "copy of n9.md");

  const auto summary = repair(currentFiles, RepairMode::dryRunEscalateOnHighChurn);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->highChurnDetected);  // 2 of 150
  EXPECT_EQ(summary->rewriteCandidates.size(), 2u);
  EXPECT_TRUE(summary->didApply);
  EXPECT_EQ(summary->rewritten, 1);
  EXPECT_FALSE(summary->shouldSkipDestructiveDelete());
  EXPECT_EQ(stableIdOf(note), newId);
  EXPECT_EQ(column(note, "is_starred || '|' || processing_state"), "1|8");
  EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = " + std::to_string(note)),
            "S" + std::to_string(note));
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks WHERE item_id = " + std::to_string(note)), "1");
  EXPECT_EQ(citations(message), "[{\"itemId\":" + std::to_string(note) + "}]");
  EXPECT_EQ(stableIdOf(rows[9]), FilesystemIdentity::stableId(root() / "n9.md"));
  EXPECT_EQ(summary->fingerprintReads, 1);  // the copy, paired by its bytes with n9.md's row
  EXPECT_EQ(lines.size(), 2u);

  // Run again with nothing replaced: nothing to write.
  const auto again = repair(currentFiles, RepairMode::dryRunEscalateOnHighChurn);
  EXPECT_FALSE(again->didApply);
  EXPECT_EQ(again->rewriteCandidates.size(), 1u);
}

TEST_F(RepairRunTest, AtLowChurnARowOfTheReplacedFileIsFoldedInAndATakenIdIsSettledInTheSameWrite) {
  storeRows(200);
  std::vector<IdentityCurrentFile> currentFiles;
  for (int i = 0; i < 200; ++i) {
    currentFiles.push_back(current("r" + std::to_string(i), root() / ("n" + std::to_string(i) + ".md")));
  }
  // a.md was replace-saved and the new file already has a row of its own; the old, starred row
  // is the richer one and keeps the item.
  const std::int64_t old = storeRow("a:old", root() / "a.md", "a");
  const std::int64_t fresh = storeRow("a:new", root() / "a.md", "a");
  enrich(old, /*starred=*/true);
  const std::int64_t message = cite(fresh);
  currentFiles.push_back(current("a:new", root() / "a.md"));
  // b.md's new id is still held by the row of a file that is gone (its number went to b.md's new
  // file): that row goes, and b.md's row takes the id.
  const std::int64_t b = storeRow("b:old", root() / "b.md", "b");
  const std::int64_t gone = storeRow("b:new", root() / "elsewhere" / "b.md", "b");
  currentFiles.push_back(current("b:new", root() / "b.md"));
  // c.md's new id is still held by the row of another path whose file has a number of its own now:
  // that row follows its own file.
  const std::int64_t c = storeRow("c:old", root() / "c.md", "c");
  const fs::path moved = write("elsewhere/c.md", "c");
  const std::int64_t other = storeRow("c:new", moved, "c");
  currentFiles.push_back(current("c:new", root() / "c.md"));

  const auto summary = repair(currentFiles, RepairMode::dryRunEscalateOnHighChurn);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->highChurnDetected);
  EXPECT_TRUE(summary->didApply);
  EXPECT_EQ(summary->merged, 1);
  EXPECT_EQ(summary->rewritten, 3);
  EXPECT_EQ(summary->chatRefsRewritten, 2);  // the session's context and the message's citation
  EXPECT_EQ(stableIdOf(old), "a:new");
  EXPECT_EQ(column(fresh, "COUNT(*)"), "0");
  EXPECT_EQ(column(old, "is_starred"), "1");
  EXPECT_EQ(citations(message), "[{\"itemId\":" + std::to_string(old) + "}]");
  EXPECT_EQ(stableIdOf(b), "b:new");
  EXPECT_EQ(column(gone, "COUNT(*)"), "0");
  EXPECT_EQ(stableIdOf(c), "c:new");
  EXPECT_EQ(stableIdOf(other), FilesystemIdentity::stableId(moved));
}

// ---- Replace-saves that trade file numbers -------------------------------------------------------------

// Editors that save by writing a new file and renaming it over the old one free a file number for
// the next new file, so notes of a vault can end up with each other's stable ids.
TEST_F(RepairRunTest, NotesWhoseReplaceSavesTradedFileNumbersKeepTheirRowsStarsAndCitations) {
  struct Case {
    const char* name;
    RepairMode mode;
    int otherNotes;  // with 200, the trades are low churn and go through the same-path write
  };
  for (const Case& c : {Case{"live", RepairMode::live, 0},
                        Case{"catch-up at low churn", RepairMode::dryRunEscalateOnHighChurn, 200}}) {
    exec("DELETE FROM chat_messages; DELETE FROM chat_sessions; DELETE FROM items");
    std::vector<IdentityCurrentFile> others;
    storeRows(c.otherNotes);
    for (int i = 0; i < c.otherNotes; ++i)
      others.push_back(current("r" + std::to_string(i), root() / ("n" + std::to_string(i) + ".md")));
    const Strings names = {"a", "b", "c", "d", "e"};
    std::map<std::string, std::int64_t> rowOf;
    std::map<std::string, std::int64_t> messageOf;
    for (const std::string& name : names) {
      rowOf[name] = storeRow("v:" + name, root() / (name + ".md"), "note " + name);
      enrich(rowOf[name], /*starred=*/name != "c");
      messageOf[name] = cite(rowOf[name]);
    }
    // Which stable id each note's file has now.
    const auto repairWith = [&](const std::map<std::string, std::string>& idOf) {
      std::vector<IdentityCurrentFile> currentFiles = others;
      for (const std::string& name : names)
        currentFiles.push_back(current(idOf.at(name), root() / (name + ".md")));
      return repair(currentFiles, c.mode);
    };
    const auto expectEachRowWithItsFile = [&](const std::map<std::string, std::string>& idOf) {
      for (const std::string& name : names) {
        const std::string row = std::to_string(rowOf[name]);
        EXPECT_EQ(query("SELECT id FROM items WHERE json_extract(metadata_json, '$.filepath') = '" +
                        (root() / (name + ".md")).string() + "'"),
                  row)
            << c.name << " " << name;
        EXPECT_EQ(stableIdOf(rowOf[name]), idOf.at(name)) << c.name << " " << name;
        EXPECT_EQ(column(rowOf[name], "is_starred || '|' || content"),
                  (name != "c" ? "1|note " : "0|note ") + name)
            << c.name << " " << name;
        EXPECT_EQ(query("SELECT summary FROM item_summaries WHERE item_id = " + row), "S" + row) << c.name;
        EXPECT_EQ(citations(messageOf[name]), "[{\"itemId\":" + row + "}]") << c.name << " " << name;
      }
    };

    // a.md and b.md trade.
    std::map<std::string, std::string> idOf = {
        {"a", "v:b"}, {"b", "v:a"}, {"c", "v:c"}, {"d", "v:d"}, {"e", "v:e"}};
    auto summary = repairWith(idOf);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->rewritten, 2) << c.name;
    EXPECT_FALSE(summary->shouldSkipDestructiveDelete()) << c.name;
    expectEachRowWithItsFile(idOf);
    EXPECT_EQ(lines.size(), 2u) << c.name;

    // Then c.md, d.md and e.md pass theirs round.
    idOf = {{"a", "v:b"}, {"b", "v:a"}, {"c", "v:d"}, {"d", "v:e"}, {"e", "v:c"}};
    summary = repairWith(idOf);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->rewritten, 3) << c.name;
    expectEachRowWithItsFile(idOf);
    EXPECT_EQ(query("SELECT COUNT(*) FROM items"), std::to_string(c.otherNotes + 5)) << c.name;
  }
}

TEST_F(RepairRunTest, TradedFileNumbersTakeTheIdARowWhoseFileIsGoneStillHeld) {
  const std::int64_t a = storeRow("v:a", root() / "a.md", "a");
  const std::int64_t b = storeRow("v:b", root() / "b.md", "b");
  const std::int64_t c = storeRow("v:c", root() / "c.md", "c");
  // c.md's new id is held by a row under another path whose file is gone, which the plan leaves out.
  const std::int64_t x = storeRow("v:x", root() / "elsewhere" / "c.md", "c");
  const std::vector<IdentityCurrentFile> currentFiles = {
      current("v:b", root() / "a.md"), current("v:a", root() / "b.md"), current("v:x", root() / "c.md")};

  const auto summary = repair(currentFiles, RepairMode::live);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->rewritten, 3);
  EXPECT_EQ(stableIdOf(a), "v:b");
  EXPECT_EQ(stableIdOf(b), "v:a");
  EXPECT_EQ(stableIdOf(c), "v:x");
  EXPECT_EQ(column(x, "COUNT(*)"), "0");
}

// ---- The write --------------------------------------------------------------------------------------------

TEST_F(RepairRunTest, MergesGoFirstTheirCitationsFollowAndAMergedRowIsNotRebound) {
  const fs::path note = write("a.md", "text");
  const std::int64_t canonical = storeRow("v:1", note, "text");
  const std::int64_t duplicate = storeRow("v:2", note, "text");
  enrich(canonical, /*starred=*/false);
  enrich(duplicate, /*starred=*/true);
  // The file's new id is the duplicate's: only once the duplicate is merged away is it free.
  exec("UPDATE items SET processing_state = 8 WHERE id = " + std::to_string(canonical));
  exec("INSERT INTO chunks (item_id, chunk_index, content) VALUES (" + std::to_string(canonical) +
       ", 1, 'd')");
  const std::int64_t message = cite(duplicate);

  const auto summary = repair({current("v:2", note)}, RepairMode::live);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->mergeCandidates, (std::vector<IdentityMergeCandidate>{{canonical, duplicate}}));
  EXPECT_EQ(summary->merged, 1);
  EXPECT_EQ(summary->rewritten, 1);
  EXPECT_EQ(summary->chatRefsRewritten, 2);
  EXPECT_EQ(stableIdOf(canonical), "v:2");
  EXPECT_EQ(column(duplicate, "COUNT(*)"), "0");
  EXPECT_EQ(column(canonical, "is_starred"), "1");
  EXPECT_EQ(citations(message), "[{\"itemId\":" + std::to_string(canonical) + "}]");

  // Given a rewrite of a row it merges away, the write skips the rewrite.
  const std::int64_t third = storeRow("v:3", root() / "c.md", "c");
  const auto applied =
      apply({{third, "v:3", "v:9", (root() / "c.md").string(), false}}, {{canonical, third}});
  EXPECT_EQ(applied, (IdentityRepairApplyResult{0, 1, 0}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE item_id = 'v:9'"), "0");
}

TEST_F(RepairRunTest, AnUnchangedFileRefreshesTheRowsLastIndexedTime) {
  const fs::path note = write("a.md", "same text");
  const std::int64_t row = storeRow("v:old", note, "same text");
  const auto applied = apply({{row, "v:old", "v:new", note.string(), true}}, {});
  EXPECT_EQ(applied, (IdentityRepairApplyResult{1, 0, 0}));
  EXPECT_NEAR(std::stod(column(row, "last_indexed")),
              std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(), 1e-3);
}

TEST_F(RepairRunTest, IncompleteArgumentsFailTheWholeWriteUnderTheirOperation) {
  const std::int64_t a = storeRow("v:a", root() / "a.md", "a");
  const std::int64_t b = storeRow("v:b", root() / "a.md", "a");
  const std::int64_t c = storeRow("v:c", root() / "c.md", "c");
  struct Case {
    const char* name;
    std::vector<IdentityRewriteCandidate> rewrites;
    std::vector<IdentityMergeCandidate> merges;
    std::string operation;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"equal merge ids",
       {},
       {{a, b}, {c, c}},
       "identity-repair.merge",
       "filesystem merge identities must be distinct and positive"},
      {"a blank new path",
       {{c, "v:c", "v:new", "  ", false}},
       {{a, b}},
       "identity-repair.rebind",
       "filesystem identity arguments must be complete"},
  };
  for (const Case& testCase : cases) {
    try {
      apply(testCase.rewrites, testCase.merges);
      ADD_FAILURE() << testCase.name << ": no error";
    } catch (const DBWriteError& error) {
      EXPECT_EQ(error.kind, DBWriteErrorKind::invalidInput) << testCase.name;
      EXPECT_EQ(error.operation, testCase.operation) << testCase.name;
      EXPECT_EQ(error.message, testCase.message) << testCase.name;
    }
    // The merge before the failure is undone with it.
    EXPECT_EQ(query("SELECT group_concat(item_id) FROM (SELECT item_id FROM items ORDER BY id)"),
              "v:a,v:b,v:c")
        << testCase.name;
  }
}

// A row gone between the read the plan was made from and the write (the watcher took in a deletion
// meanwhile): the write fails on it and is undone whole; the rows are read and paired again, and the
// second write makes what is still right.
TEST_F(RepairRunTest, ADuplicateGoneBeforeTheWriteIsPairedAgainAndTheRepairWritten) {
  const fs::path note = write("a.md", "text");
  const std::int64_t canonical = storeRow("v:1", note, "text");
  const std::int64_t duplicate = storeRow("v:2", note, "text");
  const std::int64_t other = storeRow("w:1", root() / "b.md", "b");
  const std::int64_t otherDuplicate = storeRow("w:2", root() / "b.md", "b");
  const std::int64_t message = cite(duplicate);
  exec("UPDATE items SET is_starred = 1 WHERE id = " + std::to_string(canonical));
  const auto summary =
      repair({current("v:3", note), current("w:3", root() / "b.md")}, RepairMode::live, "folder",
             [&] { exec("DELETE FROM items WHERE id = " + std::to_string(otherDuplicate)); });
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->didApply);
  EXPECT_EQ(summary->merged, 1);
  EXPECT_EQ(stableIdOf(canonical), "v:3");
  EXPECT_EQ(stableIdOf(other), "w:3");
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = " + std::to_string(duplicate)), "0");
  EXPECT_EQ(citations(message), "[{\"itemId\":" + std::to_string(canonical) + "}]");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind(warning("startup", "[IdentityRepair] Rows of " + ns() +
                                                       " changed while their repair was written ("),
                                0),
            0u)
      << lines.front();
}

// A row that changes again before every write: each write is undone whole, and after the third the
// repair gives up with the write's own error and what it would have changed.
TEST_F(RepairRunTest, ARepairWhoseRowsChangeBeforeEveryWriteIsUndoneAndThrowsWhatItPlanned) {
  const fs::path note = write("a.md", "text");
  const std::int64_t canonical = storeRow("v:1", note, "text");
  const std::int64_t duplicate = storeRow("v:2", note, "text");
  const std::int64_t message = cite(duplicate);
  int writes = 0;
  remakeCoordinator([&](SourcesCoordinator::Options& o) {
    o.identityRepairWriteBeginsForTesting = [&](SourcesDatabase& database) {
      // The row the plan re-binds is moved to another id each time, as the watcher would.
      database.executeSQLThrowing("UPDATE items SET item_id = 'v:1-" + std::to_string(++writes) +
                                      "' WHERE id = " + std::to_string(canonical),
                                  "test.watcher");
    };
  });
  try {
    repair({current("v:3", note)}, RepairMode::live);
    ADD_FAILURE() << "no error";
  } catch (const IdentityRepairWriteFailed& failure) {
    EXPECT_THROW(std::rethrow_exception(failure.cause), DBWriteError);
    EXPECT_EQ(failure.rewrites.size(), 1u);
    EXPECT_EQ(failure.merges, (std::vector<IdentityMergeCandidate>{{canonical, duplicate}}));
  }
  EXPECT_EQ(writes, 3);
  // The merge, the chat rewrite and the rebind are gone with each write.
  EXPECT_EQ(stableIdOf(canonical), "v:1-3");
  EXPECT_EQ(stableIdOf(duplicate), "v:2");
  EXPECT_EQ(citations(message), "[{\"itemId\":" + std::to_string(duplicate) + "}]");
}

TEST_F(RepairRunTest, ASourceSwitchedOffBeforeTheWriteGetsNoSummaryAndNothingWritten) {
  const fs::path note = write("a.md", "text");
  const std::int64_t row = storeRow("v:old", note, "text");
  const auto summary = repair({current("v:new", note)}, RepairMode::live, "folder",
                              [&] { db.onWriteQueue([&] { db->sources().setSourceActive(ns(), false); }); });
  EXPECT_FALSE(summary.has_value());
  EXPECT_EQ(stableIdOf(row), "v:old");
  EXPECT_TRUE(lines.empty());
}

// ---- Index-session change filter ----------------------------------------------------------------------

TEST_F(RepairRunTest, TheChangeFilterDropsOnlyKnownFilesNoNewerThanTheirPathsLastIndexing) {
  const fs::path unchanged = write("unchanged.md", "a");
  const fs::path edited = write("edited.md", "b");
  const fs::path unknown = write("new.md", "c");
  const fs::path owned = write("owned.md", "d");
  const DbDate indexedAt = kStored;
  for (const fs::path& path : {unchanged, edited, owned}) {
    const std::int64_t row = storeRow(FilesystemIdentity::stableIdWithPathFallback(path), path, "x");
    exec("UPDATE items SET last_indexed = " +
         std::to_string(std::chrono::duration<double>(indexedAt.time_since_epoch()).count()) +
         " WHERE id = " + std::to_string(row));
  }
  const auto file = [](const fs::path& path, DbDate modified, std::optional<std::string> stableId) {
    return IndexedFile{path.string(), modified, "text", std::nullopt, std::move(stableId)};
  };
  const std::vector<IndexedFile> scanned = {
      file(unchanged, indexedAt + 500ms, std::nullopt),
      file(edited, indexedAt + 2s, std::nullopt),
      file(unknown, indexedAt - 10s, std::nullopt),
      file(owned, indexedAt - 10s, FilesystemIdentity::stableIdWithPathFallback(owned)),
  };
  std::set<std::string, std::less<>> known;
  for (const std::string& id :
       db.onReadQueue([&] { return db->items().getAllItemIdsForSource(sourceId()); })) {
    known.insert(id);
  }

  const auto dates =
      drive(coordinator->lastIndexedDates({unchanged.string(), edited.string(), unknown.string()}));
  EXPECT_EQ(dates, (std::map<std::string, DbDate, std::less<>>{{unchanged.string(), indexedAt},
                                                               {edited.string(), indexedAt}}));
  const std::vector<IndexedFile> kept = drive(coordinator->filterIndexSessionChanges(scanned, known, dates));
  EXPECT_EQ(kept, (std::vector<IndexedFile>{scanned[1], scanned[2], scanned[3]}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
