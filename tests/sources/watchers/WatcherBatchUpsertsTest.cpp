// The batch upserts against a real database and real files: the source-type and extension gates,
// the item built for a file, the content-hash path, the OCR and HTML short paths, identity repair
// after a save that changed the file number, the yields, a source deactivated part-way and a write
// that fails part-way; and upsertIngestionItem, which every upsert ends in.
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/FilesystemIdentity.h"
#include "database/DBWriteError.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/watchers/WatcherBatchTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::errorOf;
using testing_support::runOnPool;
using testing_support::underlyingAs;

using Counts = std::map<std::string, std::int64_t>;
using Result = WatcherFilesystemBatchApplyResult;

// The file's birth time as seconds since 1970, as statx gives it; nothing where it is not recorded.
std::optional<double> birthSeconds(const std::string& path) {
  // The struct keyword is needed because statx is also the name of the function called below.
  struct statx attributes {};
  // The call can succeed on a file system that records no birth time; the mask tells whether the
  // field was filled. Without that check a zero could pass for a birth in 1970.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &attributes) != 0 ||
      (attributes.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds become one double: 1,700,000,000 s and 250,000,000 ns give
  // 1700000000.25.
  return static_cast<double>(attributes.stx_btime.tv_sec) + attributes.stx_btime.tv_nsec / 1'000'000'000.0;
}

class WatcherBatchUpserts : public testing_support::WatcherBatchFixture {
 protected:
  // The birth time the row of the path was bound to, next to the file's own; both "none" when the
  // file system records none.
  void expectBoundToTheFilesBirth(const std::string& path) {
    const std::optional<double> born = birthSeconds(path);
    const std::string stored = rowOf(path, "COALESCE(typeof(file_born_at), 'none')");
    if (!born) {
      EXPECT_EQ(stored, "none");
      return;
    }
    // Stops before the subtraction if the column holds no number. The assertion returns from this
    // helper alone; the calling test goes on.
    ASSERT_EQ(stored, "real");
    // The distance is taken by SQLite on the two doubles: the text of a REAL near 2e9 s keeps too
    // few digits to show a microsecond.
    char literal[64];
    // Seventeen significant digits are enough for SQLite to read back the very same double.
    std::snprintf(literal, sizeof literal, "%.17g", *born);
    const std::string apart = rowOf(path, "printf('%.9f', abs(file_born_at - " + std::string(literal) + "))");
    // Within what the reconcile takes for one birth.
    EXPECT_LE(std::stod(apart), 1e-6);
  }
  SourceMutationResult<Result> apply(WatcherFilesystemBatchApplyRequest request) {
    // Hands back the outcome unchecked, for tests that expect a stale one; applied() is for those
    // that need a result.
    return runOnPool(WatcherFilesystemBatchApplier::applyUpserts(std::move(request)));
  }
  Result applied(WatcherFilesystemBatchApplyRequest request) {
    SourceMutationResult<Result> outcome = apply(std::move(request));
    EXPECT_TRUE(outcome.isApplied());
    // A stale outcome is recorded as a failure and replaced by an empty result, so the caller's
    // remaining checks still run.
    return outcome.isApplied() ? outcome.value() : Result{};
  }
  std::string rowOf(const std::string& path, const std::string& column) {
    // The column may be an expression: count(*) gives "0" for a path without a row, which is how
    // tests show that nothing was stored.
    return query("SELECT " + column + " FROM items WHERE display_name = '" + path + "'");
  }
  std::int64_t rowIdOf(const std::string& path) { return std::stoll(rowOf(path, "id")); }
  std::string itemCount() { return query("SELECT count(*) FROM items"); }
  // An item of the source stored at the path under the identity, as an earlier batch left it; its
  // row id.
  std::int64_t storeItemAt(const testing_support::RegisteredSource& source, const std::string& identity,
                           const std::string& path, const std::string& title, const std::string& content) {
    // Bypasses the applier, so the row can be given an identity that belongs to a different file
    // on disk, which the tests of abandoned paths rely on.
    Item stored;
    stored.sourceId = source.identity.sourceId;
    stored.itemId = identity;
    stored.displayName = path;
    stored.title = title;
    stored.content = content;
    stored.metadata = nlohmann::json{{"filepath", path}};
    return db.onWriteQueue([&] { return db->items().upsertItemThrowing(stored, "test.store"); });
  }
};

// ---- Gates ------------------------------------------------------------------------------------------

TEST_F(WatcherBatchUpserts, OtherSourceTypesAreCountedAsBypassedWithoutTouchingTheStore) {
  // The file exists and its extension is accepted, so the source type is the one thing that can
  // turn these events away.
  const std::string path = writeFile("a.md", "alpha");
  WatcherFilesystemBatchApplyRequest request = upsertRequest(folder, {event(path), event(path), event(path)});
  request.sourceType = "mail";
  testing_support::ReadQueueStatementTrace reads(db);
  testing_support::WriteStatementTrace writes(db);

  const Result result = applied(request);

  // The same path was sent three times and counts three times: the counters count events, not
  // distinct files.
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"non_filesystem_bypass", 3}}));
  EXPECT_TRUE(result.extractionOutcomeCounts.empty());
  EXPECT_EQ(result.mutationCountForSnapshotReload, 0);
  EXPECT_FALSE(result.shouldKickPipeline);
  EXPECT_TRUE(result.llmEnqueues.empty());
  EXPECT_EQ(reads.runCount(), 0u);
  EXPECT_EQ(writes.runCount(), 0u);
}

TEST_F(WatcherBatchUpserts, OtherSourceTypesFinishWhileTheStoreHasNotStarted) {
  SourcesDatabase::Options options;
  options.holdStartupForTesting = true;
  // The store's start-up is held back, so a step that waited for the store would not finish, and
  // runOnPool would throw after its 60 seconds.
  testing_support::TestDatabase held(std::move(options), false);
  WatcherFilesystemBatchApplyRequest request = upsertRequest(folder, {event("/x/a.md"), event("/x/b.md")});
  // Only the database is swapped; the token and the registry are still those of the fixture.
  request.database = &held.db();
  request.sourceType = "mail";

  const Result result = applied(request);

  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"non_filesystem_bypass", 2}}));
  // Let go before the local store is destroyed, so that it is not torn down with its start-up
  // still held.
  held->releaseStartupForTesting();
}

TEST_F(WatcherBatchUpserts, EmptyExtensionSetCountsEveryUnflaggedEventAsUnsupported) {
  const std::string a = writeFile("a.md", "alpha");
  const std::string b = writeFile("b.txt", "beta");
  // An empty set accepts no extension at all; it does not mean "no restriction".
  const Result result = applied(upsertRequest(folder, {event(a), event(b)}, {}));
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"unsupported_extension", 2}}));
  EXPECT_TRUE(result.extractionOutcomeCounts.empty());
  EXPECT_EQ(itemCount(), "0");
}

// ---- The item of a file -------------------------------------------------------------------------------

TEST_F(WatcherBatchUpserts, TitlesComeFromTheFileNameOrAMarkdownFrontMatter) {
  // The extension is in capitals while the set holds "pdf": the file must still pass the gate and
  // lose its extension in the title.
  const std::string pdf = (root() / "Report.PDF").string();
  testing_support::writeMinimalPdf(pdf, {"quarterly numbers"});
  const std::string md = writeFile("note.md", "---\ntitle: From Front Matter\n---\nbody");
  // Only "md" files take a front-matter title.
  const std::string txt = writeFile("plain.txt", "---\ntitle: Ignored\n---\nbody");
  // Not a format either source reads: no item at all.
  const std::string markdown = writeFile("other.markdown", "---\ntitle: Ignored\n---\nbody");

  const Result result = applied(upsertRequest(folder, {event(pdf), event(md), event(txt), event(markdown)}));

  EXPECT_EQ(rowOf(pdf, "title"), "Report");
  EXPECT_EQ(rowOf(md, "title"), "From Front Matter");
  EXPECT_EQ(rowOf(txt, "title"), "plain");
  EXPECT_EQ(rowOf(markdown, "count(*)"), "0");
  // All four pass the extension gate, since "markdown" is in the default set; the last is dropped
  // at extraction, hence three "content" and one "skip".
  EXPECT_EQ(result.extractionOutcomeCounts, (Counts{{"content", 3}, {"skip", 1}}));
}

TEST_F(WatcherBatchUpserts, NewFileIsStoredEnqueuedFrontAndKicksThePipeline) {
  const std::string path = writeFile("new.md", "alpha beta\ngamma");
  struct statx attributes {};
  // Read before the batch runs; it is the value expected for both dates of the new row.
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &attributes), 0);
  const double mtime =
      static_cast<double>(attributes.stx_mtime.tv_sec) + attributes.stx_mtime.tv_nsec / 1'000'000'000.0;

  const Result result = applied(upsertRequest(folder, {event(path)}));

  const std::int64_t rowId = rowIdOf(path);
  // The two flags are true for a file that went through the ordinary path; an event on a short
  // path gives false for both.
  EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{rowId, true, true}}));
  EXPECT_TRUE(result.shouldKickPipeline);
  EXPECT_EQ(result.mutationCountForSnapshotReload, 1);
  EXPECT_EQ(result.extractionOutcomeCounts, (Counts{{"content", 1}}));
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"upsert", 1}}));
  // Exactly these two keys: nothing of the event is added to the metadata of a new item.
  const nlohmann::json expectedMetadata{{"filepath", path}, {"namespace", folder.identity.sourceNamespace}};
  EXPECT_EQ(nlohmann::json::parse(rowOf(path, "metadata_json")), expectedMetadata);
  EXPECT_EQ(rowOf(path, "title"), "new");
  EXPECT_EQ(rowOf(path, "content"), "alpha beta\ngamma");
  EXPECT_EQ(rowOf(path, "content_hash"), computeStoredContentHash("alpha beta\ngamma"));
  // The line break does not separate words, so the two are "alpha" and "beta\ngamma".
  EXPECT_EQ(rowOf(path, "word_count"), "2");
  // The creation date is the file's modification time too; the birth time is kept apart, in
  // file_born_at. The tolerance allows for digits lost when the times are read back as text.
  EXPECT_NEAR(std::stod(rowOf(path, "created_at")), mtime, 1e-5);
  EXPECT_NEAR(std::stod(rowOf(path, "modified_at")), mtime, 1e-5);
  EXPECT_EQ(rowOf(path, "processing_state"), "0");
  expectBoundToTheFilesBirth(path);
}

TEST_F(WatcherBatchUpserts, WordsAreSeparatedOnlyBySpaces) {
  struct Case {
    std::string content;
    std::string words;
  };
  // A run of spaces separates once and spaces at the ends add nothing, so "  a   b  " has 2 words;
  // a tab does not separate, so "a\tb" has 1; spaces alone have 0.
  const std::vector<Case> cases{
      {"alpha beta\ngamma", "2"}, {"  a   b  ", "2"}, {"a\tb", "1"}, {"one", "1"}, {"   ", "0"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = writeFile("words" + std::to_string(i) + ".md", cases[i].content);
    applied(upsertRequest(obsidian, {event(path)}));
    EXPECT_EQ(rowOf(path, "word_count"), cases[i].words) << "[" << cases[i].content << "]";
  }
}

TEST_F(WatcherBatchUpserts, NewHTMLFileWithItsPlaceholderKicksButDoesNotReload) {
  const std::string path = writeFile("page.html", "<html><body>Hi</body></html>");
  const Result result = applied(upsertRequest(folder, {event(path)}));
  EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{rowIdOf(path), true, true}}));
  EXPECT_TRUE(result.shouldKickPipeline);
  // A placeholder is stored and enqueued like real content but leaves this count at 0, where a
  // text file adds 1.
  EXPECT_EQ(result.mutationCountForSnapshotReload, 0);
  EXPECT_EQ(result.extractionOutcomeCounts, (Counts{{"placeholder", 1}}));
}

TEST_F(WatcherBatchUpserts, TouchedFileWithTheSameBytesOnlyStampsLastIndexed) {
  const std::string path = writeFile("same.md", "unchanged text");
  applied(upsertRequest(folder, {event(path)}));
  // Clears the stamp and moves the state off 0, so that a new stamp and an unwanted reset would
  // both be visible.
  exec("UPDATE items SET processing_state = 8, last_indexed = NULL");
  // Written in place, so the file keeps its file number and this stays clear of the identity
  // repair tested further down.
  writeFile("same.md", "unchanged text");

  const Result result = applied(upsertRequest(folder, {event(path)}));

  // One event adds to two counters here, so the decision counts can sum to more than the number of
  // events.
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"content_unchanged", 1}, {"upsert", 1}}));
  EXPECT_TRUE(result.llmEnqueues.empty());
  EXPECT_FALSE(result.shouldKickPipeline);
  // The count rises although the text is the same, because the row was still written to.
  EXPECT_EQ(result.mutationCountForSnapshotReload, 1);
  EXPECT_NE(rowOf(path, "last_indexed"), "");
  EXPECT_EQ(rowOf(path, "processing_state"), "8");
}

TEST_F(WatcherBatchUpserts, ChangedContentOfAStoredFileResetsItAndEnqueuesIt) {
  const std::string path = writeFile("edit.md", "first");
  applied(upsertRequest(folder, {event(path)}));
  // Puts the item past the pending state, so the change has something to reset.
  exec("UPDATE items SET processing_state = 8");
  writeFile("edit.md", "second");

  const Result result = applied(upsertRequest(folder, {event(path)}));

  EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{rowIdOf(path), true, true}}));
  EXPECT_EQ(result.mutationCountForSnapshotReload, 1);
  EXPECT_EQ(rowOf(path, "processing_state"), "0");
  // Storing a new file records no transition, so the reason read here comes from the second batch.
  EXPECT_EQ(query("SELECT reason FROM pipeline_transitions"), "Watcher: file content changed");
}

// ---- Short paths ----------------------------------------------------------------------------------------

struct ShortPathCase {
  // The metadata flag that selects the short path.
  const char* key;
  const char* decision;
  const char* reason;
  // The reload count expected: 0 after OCR, 1 after HTML extraction.
  std::int64_t reloads;
};

TEST_F(WatcherBatchUpserts, ShortPathsResetTheStoredItemWithoutReadingTheFile) {
  const std::vector<ShortPathCase> cases{
      {"ocrCompleted", "fast_path_ocr_completed", "Watcher: OCR completed", 0},
      {"htmlExtracted", "fast_path_html_extracted", "Watcher: HTML extracted", 1},
  };
  for (const ShortPathCase& c : cases) {
    SCOPED_TRACE(c.key);
    // The key is part of the file name, so each case works on a row of its own.
    const std::string path = writeFile(std::string(c.key) + ".png", "not an image");
    // This first batch exists to get a row stored, and "png" is allowed for that purpose; the
    // batch under test passes an empty set.
    applied(upsertRequest(folder, {event(path)}, {"png"}));
    const std::int64_t rowId = rowIdOf(path);
    exec("UPDATE items SET processing_state = 8 WHERE id = " + std::to_string(rowId));
    // Gone from disk: the short path does not look at the file, nor at the extension set.
    std::filesystem::remove(path);

    // Without the flag the empty extension set would turn this event away as unsupported.
    const Result result = applied(upsertRequest(folder, {event(path, nlohmann::json{{c.key, true}})}, {}));

    EXPECT_EQ(result.materializationDecisionCounts, (Counts{{c.decision, 1}}));
    EXPECT_TRUE(result.extractionOutcomeCounts.empty());
    EXPECT_EQ(result.mutationCountForSnapshotReload, c.reloads);
    EXPECT_TRUE(result.shouldKickPipeline);
    // The item is enqueued with both flags false, unlike the true pair of an ordinary upsert.
    EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{rowId, false, false}}));
    EXPECT_EQ(rowOf(path, "processing_state"), "0");
    // Filtered by item because the transition of the case before is still in the table.
    EXPECT_EQ(query("SELECT actor || '|' || reason || '|' || from_state || '|' || to_state FROM "
                    "pipeline_transitions WHERE item_id = " +
                    std::to_string(rowId)),
              std::string("sources_coordinator|") + c.reason + "|8|0");
  }
}

TEST_F(WatcherBatchUpserts, OnlyTheBooleanTrueTakesAShortPath) {
  const std::string path = writeFile("scan.md", "text");
  applied(upsertRequest(folder, {event(path)}));
  // A string, a number and a false: none is the JSON boolean true, although the first two could
  // pass for it in a looser test.
  for (const nlohmann::json& flag : {nlohmann::json("true"), nlohmann::json(1), nlohmann::json(false)}) {
    SCOPED_TRACE(flag.dump());
    const Result result =
        applied(upsertRequest(folder, {event(path, nlohmann::json{{"ocrCompleted", flag}})}));
    // The flag is ignored, the file is read and its hash matches the stored one, so each round
    // gives the same two decisions.
    EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"content_unchanged", 1}, {"upsert", 1}}));
  }
}

TEST_F(WatcherBatchUpserts, ShortPathFlagWithoutAStoredItemIsAnOrdinaryEvent) {
  const std::string path = writeFile("fresh.md", "fresh");
  const Result result = applied(upsertRequest(folder, {event(path, nlohmann::json{{"ocrCompleted", true}})}));
  // With no stored row to reset, the event goes on to the ordinary path, which reads the file and
  // inserts it.
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"upsert", 1}}));
  EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{rowIdOf(path), true, true}}));
}

// ---- Identity repair ------------------------------------------------------------------------------------

// Replaces the file by a new one (a new file number) at the same path, as a safe-save does.
void replaceWithCopy(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // out before the file is renamed.
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << content;
  // Keep the old inode alive until the new one exists, so the number cannot be reused.
  const std::string old = path + ".old";
  std::filesystem::rename(path, old);
  std::filesystem::rename(temporary, path);
  std::filesystem::remove(old);
}

TEST_F(WatcherBatchUpserts, SaveWithANewFileNumberAndTheSameContentOnlyRebinds) {
  const std::string path = writeFile("saved.md", "kept words");
  applied(upsertRequest(folder, {event(path)}));
  const std::string oldStableId = rowOf(path, "item_id");
  const std::string rowId = rowOf(path, "id");
  exec("UPDATE items SET processing_state = 8, last_indexed = NULL");
  replaceWithCopy(path, "kept words");
  // Started after the first batch, whose INSERT would otherwise be found by the search below.
  testing_support::WriteStatementTrace writes(db);

  const Result result = applied(upsertRequest(folder, {event(path)}));

  // The identity follows the new file number, while the row and its id stay: the item is rebound,
  // not replaced.
  EXPECT_NE(rowOf(path, "item_id"), oldStableId);
  EXPECT_EQ(rowOf(path, "id"), rowId);
  // The rebind has its own name for unchanged content in place of "content_unchanged"; "upsert" is
  // counted beside it as before.
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"identity_rebind_unchanged", 1}, {"upsert", 1}}));
  EXPECT_EQ(result.mutationCountForSnapshotReload, 1);
  EXPECT_TRUE(result.llmEnqueues.empty());
  EXPECT_FALSE(result.shouldKickPipeline);
  // The stamp is a plain UPDATE, issued once, and the insert statement is not run at all, so the
  // state 8 survives.
  EXPECT_EQ(writes.expandedContaining("UPDATE items SET last_indexed").size(), 1u);
  EXPECT_TRUE(writes.expandedContaining("INSERT INTO items").empty());
  EXPECT_NE(rowOf(path, "last_indexed"), "");
  EXPECT_EQ(rowOf(path, "processing_state"), "8");
  // The rebind leaves one alias row behind.
  EXPECT_EQ(query("SELECT count(*) FROM stable_uuid_aliases"), "1");
  // Bound to the copy now: its birth, not the first file's.
  expectBoundToTheFilesBirth(path);
}

TEST_F(WatcherBatchUpserts, SaveWithANewFileNumberAndNewContentRebindsThenUpserts) {
  const std::string path = writeFile("saved.md", "old words");
  applied(upsertRequest(folder, {event(path)}));
  const std::string rowId = rowOf(path, "id");
  replaceWithCopy(path, "new words");
  testing_support::WriteStatementTrace writes(db);

  const Result result = applied(upsertRequest(folder, {event(path)}));

  EXPECT_EQ(rowOf(path, "id"), rowId);
  EXPECT_EQ(rowOf(path, "content"), "new words");
  // Rebinding and then upserting the same item counts as one mutation, not two.
  EXPECT_EQ(result.mutationCountForSnapshotReload, 1);
  EXPECT_EQ(result.llmEnqueues, (std::vector<WatcherLLMEnqueueRequest>{{std::stoll(rowId), true, true}}));
  EXPECT_TRUE(result.shouldKickPipeline);
  EXPECT_EQ(result.materializationDecisionCounts, (Counts{{"upsert", 1}}));
  // The upsert statement runs once and lands on the rebound row, as the unchanged row id and the
  // single item show.
  EXPECT_EQ(writes.expandedContaining("INSERT INTO items").size(), 1u);
  EXPECT_EQ(query("SELECT count(*) FROM stable_uuid_aliases"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM items"), "1");
}

// ---- Identities that leave their paths ---------------------------------------------------------------

TEST_F(WatcherBatchUpserts, TheItemLeftAtAnAbandonedPathGoesAndTheFileIsReadAsNew) {
  // A deleted file's item, still under the identity the file system has since handed a new file.
  const std::string fresh = writeFile("doc-newfile.txt", "a new file");
  // Only the path is built; no such file is written, as for a file that has been deleted.
  const std::string harbour = pathOf("doc-harbour.txt");
  // Taken from the new file on disk and then given to the old row, which produces the clash
  // between the two.
  const std::string identity = FilesystemIdentity::stableId(fresh);
  const std::int64_t leftRow = storeItemAt(folder, identity, harbour, "doc-harbour", "harbour text");
  // The star and the tag below belong to the old document; they must vanish with it and not pass
  // to the new file.
  exec("UPDATE items SET is_starred = 1");
  db.onWriteQueue([&] {
    (void)db->knowledge().setNoteTagsWithSource(leftRow,
                                                {{"harbour", std::string("explicit"), std::nullopt}});
  });

  const Result result = applied(
      upsertRequest(folder, {event(fresh, nlohmann::json{{"itemId", identity}, {"abandonedPath", harbour}},
                                   SourceChangeType::added())}));

  // The removed item is reported with its identity and the path it was left at, not the path of
  // the new file.
  EXPECT_EQ(result.deletedNotifications,
            (std::vector<WatcherFilesystemDeletedNotification>{{identity, harbour}}));
  EXPECT_EQ(query("SELECT count(*) FROM items WHERE id = " + std::to_string(leftRow)), "0");
  EXPECT_NE(rowIdOf(fresh), leftRow);
  EXPECT_EQ(rowOf(fresh, "content || '|' || title || '|' || is_starred"), "a new file|doc-newfile|0");
  EXPECT_EQ(query("SELECT count(*) FROM item_tags"), "0");
  // One for the item removed and one for the item inserted.
  EXPECT_EQ(result.mutationCountForSnapshotReload, 2);
}

TEST_F(WatcherBatchUpserts, ADraftRenamedOverANoteLeavesTheNotesItemWithTheDraftsText) {
  const std::string note = writeFile("note.md", "before");
  const std::string draft = writeFile("drafts/note.md", "saved by rename");
  // Both files get rows first, so the save has to settle which of the two survives.
  applied(upsertRequest(obsidian, {event(note), event(draft)}));
  const std::int64_t noteRow = rowIdOf(note);
  const std::string noteUUID = rowOf(note, "stable_uuid");
  exec("UPDATE items SET is_starred = 1 WHERE id = " + std::to_string(noteRow));
  // Read before the move. A rename keeps the file number, so the note's path carries this identity
  // afterwards.
  const std::string draftIdentity = FilesystemIdentity::stableId(draft);
  std::filesystem::rename(draft, note);

  const Result result = applied(upsertRequest(
      obsidian, {event(note, nlohmann::json{{"itemId", draftIdentity}, {"abandonedPath", draft}})}));

  // It is the draft's row that goes, reported under the identity which the note's row then takes
  // over.
  EXPECT_EQ(result.deletedNotifications,
            (std::vector<WatcherFilesystemDeletedNotification>{{draftIdentity, draft}}));
  EXPECT_EQ(itemCount(), "1");
  // The note's row survives with its star and receives the draft's identity and text.
  EXPECT_EQ(rowIdOf(note), noteRow);
  EXPECT_EQ(rowOf(note, "item_id || '|' || content || '|' || is_starred"),
            draftIdentity + "|saved by rename|1");
  // The UUID the note had before the save must still lead to it, so anything that kept that UUID
  // finds the same row.
  const std::optional<Item> byOldUUID =
      db.onReadQueue([&] { return db->items().getItemByStableUUIDOrAlias(noteUUID); });
  ASSERT_TRUE(byOldUUID);
  EXPECT_EQ(byOldUUID->id, noteRow);
}

TEST_F(WatcherBatchUpserts, APathTakenOverInTheSameBatchKeepsItsItemWhateverTheOrder) {
  // The identity left "z-note.md" for "a-new.md" while a new file was saved at "z-note.md": the
  // batch lists the new file first, but the path it left settles first.
  const std::string newFile = writeFile("a-new.md", "new file");
  const std::string note = writeFile("z-note.md", "saved note");
  // The stored row sits at the note's path but holds the identity of the other file, as it was
  // before the batch.
  const std::string leftIdentity = FilesystemIdentity::stableId(newFile);
  const std::int64_t noteRow = storeItemAt(obsidian, leftIdentity, note, "z-note", "old note");

  const Result result = applied(upsertRequest(
      obsidian, {event(newFile, nlohmann::json{{"itemId", leftIdentity}, {"abandonedPath", note}},
                       SourceChangeType::added()),
                 event(note, nlohmann::json{{"itemId", FilesystemIdentity::stableId(note)}})}));

  // The second event gives the note's row a new identity, so the path left behind is not an
  // abandoned one and nothing is deleted. Taken strictly in list order, the first event would meet
  // that row while it still held the identity it needs.
  EXPECT_TRUE(result.deletedNotifications.empty());
  EXPECT_EQ(rowIdOf(note), noteRow);
  EXPECT_EQ(rowOf(note, "item_id || '|' || content"), FilesystemIdentity::stableId(note) + "|saved note");
  // The identity is now free for the new file, which gets a row of its own with its own text.
  EXPECT_EQ(rowOf(newFile, "item_id || '|' || content"), leftIdentity + "|new file");
}

// ---- Batches --------------------------------------------------------------------------------------------

TEST_F(WatcherBatchUpserts, YieldsAfterEveryTwentyFifthEvent) {
  struct Case {
    int events;
    std::int64_t yields;
  };
  // The yield comes after the 25th event even when it is the last one: 25 events yield once, 24
  // not at all, 50 twice.
  for (const Case c : {Case{50, 2}, Case{24, 0}, Case{25, 1}}) {
    std::vector<NormalizedWatcherEvent> events;
    // The files do not exist and the extension is not in the set, so events turned away at the
    // gate count towards a yield as well.
    for (int i = 0; i < c.events; ++i) events.push_back(event(pathOf("skip" + std::to_string(i) + ".xyz")));
    const std::int64_t before = WatcherFilesystemBatchApplier::yieldCountForTesting();
    const Result result = applied(upsertRequest(folder, std::move(events)));
    EXPECT_EQ(WatcherFilesystemBatchApplier::yieldCountForTesting() - before, c.yields) << c.events;
    EXPECT_EQ(result.materializationDecisionCounts.at("unsupported_extension"), c.events);
  }
}

TEST_F(WatcherBatchUpserts, SourceDeactivatedBetweenTwoEventsEndsTheBatchStaleKeepingEarlierItems) {
  const std::string a = writeFile("a.md", "alpha");
  const std::string b = writeFile("b.md", "beta");
  // The first item's own write switches the source off, so the second write finds it inactive.
  exec(
      "CREATE TEMP TRIGGER off_after_first AFTER INSERT ON items BEGIN "
      "UPDATE sources SET is_active = 0 WHERE id = NEW.source_id; END");

  // The trigger runs inside the first insert, so that item is stored whole; the check for the
  // second event then finds the source off.
  EXPECT_TRUE(apply(upsertRequest(folder, {event(a), event(b)})).isStale());

  EXPECT_EQ(rowOf(a, "count(*)"), "1");
  EXPECT_EQ(rowOf(b, "count(*)"), "0");
}

TEST_F(WatcherBatchUpserts, FailingUpsertCarriesTheCountsOfEarlierEventsAndItsOwnDecision) {
  const std::string a = writeFile("a.md", "alpha");
  const std::string b = writeFile("b.html", "<p>b</p>");
  const std::string c = writeFile("c.md", "gamma");
  exec(
      "CREATE TEMP TRIGGER refuse_c BEFORE INSERT ON items WHEN NEW.display_name LIKE '%/c.md' BEGIN "
      "SELECT RAISE(ABORT, 'forced failure'); END");

  const auto error = errorOf<WatcherPartialApplyError<Result>>(
      WatcherFilesystemBatchApplier::applyUpserts(upsertRequest(folder, {event(a), event(b), event(c)})));

  ASSERT_TRUE(error);
  // Extraction is counted before the write, so the failing file is included: a.md and c.md are the
  // two "content", b.html is the placeholder.
  EXPECT_EQ(error->partial.extractionOutcomeCounts, (Counts{{"content", 2}, {"placeholder", 1}}));
  // The decision is counted before the write too, hence 3 although two rows were stored.
  EXPECT_EQ(error->partial.materializationDecisionCounts, (Counts{{"upsert", 3}}));
  // Only a.md counts: the placeholder adds nothing, and c.md failed before it could.
  EXPECT_EQ(error->partial.mutationCountForSnapshotReload, 1);
  // Entries for a.md and b.html; an item is enqueued after its write has succeeded.
  EXPECT_EQ(error->partial.llmEnqueues.size(), 2u);
  const auto underlying = underlyingAs<DBWriteError>(error->underlying);
  ASSERT_TRUE(underlying);
  // The message of the underlying error is carried into the text of the wrapping one.
  EXPECT_NE(std::string(error->what()).find("forced failure"), std::string::npos);
  EXPECT_EQ(rowOf(c, "count(*)"), "0");
  EXPECT_EQ(itemCount(), "2");
}

TEST_F(WatcherBatchUpserts, RefusedStartUpEndsTheBatchWithTheRefusalAsUnderlyingError) {
  // A schema newer than the program makes the store refuse its file.
  db.onWriteQueue([&] { db->setMigrationUserVersion(SourcesDatabase::kSupportedSchemaVersion + 1); });
  // The version is checked when the store starts, so the raised number takes effect with this
  // reopening.
  db.reopen();
  const std::string a = writeFile("a.md", "alpha");

  const auto error = errorOf<WatcherPartialApplyError<Result>>(
      WatcherFilesystemBatchApplier::applyUpserts(upsertRequest(folder, {event(a)})));

  ASSERT_TRUE(error);
  // The refusal comes wrapped like a failed write, so a caller has one error type to handle for
  // both.
  EXPECT_TRUE(underlyingAs<SourcesDatabase::DatabaseStartupRefusedError>(error->underlying));
  // The file was read and decided on before the store was needed, so the decision is counted
  // though nothing was written.
  EXPECT_EQ(error->partial.materializationDecisionCounts, (Counts{{"upsert", 1}}));
}

// ---- upsertIngestionItem ----------------------------------------------------------------------------------

class IngestionUpsert : public testing_support::WatcherBatchFixture {
 protected:
  Item item(const std::string& stableId, const std::string& content) {
    Item built;
    built.sourceId = folder.identity.sourceId;
    built.itemId = stableId;
    // A made-up path: these tests pass finished items, so no file has to exist.
    built.displayName = "/f/" + stableId;
    built.title = stableId;
    built.content = content;
    built.metadata = nlohmann::json{{"filepath", "/f/" + stableId}};
    return built;
  }
  SourceMutationResult<IngestionUpsertOutcome> upsert(const Item& stored) {
    return db.onWriteQueue([&] {
      // Runs on the write queue, and the hash is computed from the item's own content, so equal
      // content gives an equal hash.
      return upsertIngestionItem(db.db(), stored, computeStoredContentHash(stored.content), std::nullopt,
                                 "Index: content changed", folder.token, registry);
    });
  }
};

TEST_F(IngestionUpsert, NewChangedUnchangedAndRevivedRows) {
  const SourceMutationResult<IngestionUpsertOutcome> created = upsert(item("s1", "one"));
  ASSERT_TRUE(created.isApplied());
  EXPECT_TRUE(created.value().requiresPipelineProcessing);
  const std::string rowId = std::to_string(created.value().itemId);
  // A new row begins as pending, so there is no change of state to record.
  EXPECT_EQ(query("SELECT count(*) FROM pipeline_transitions"), "0");

  exec("UPDATE items SET processing_state = 8");
  const auto unchanged = upsert(item("s1", "one"));
  // The same row id comes back with false: the hash matched, so no processing is asked for,
  // although last_indexed is stamped.
  EXPECT_EQ(unchanged.value(), (IngestionUpsertOutcome{created.value().itemId, false}));
  EXPECT_EQ(query("SELECT processing_state FROM items WHERE id = " + rowId), "8");
  EXPECT_NE(query("SELECT last_indexed FROM items WHERE id = " + rowId), "");

  // A deleted row with the very same hash is revived as changed and sent back to pending.
  exec("UPDATE items SET deleted = 1, deleted_at = 1");
  const auto revived = upsert(item("s1", "one"));
  // An equal hash is not enough to skip processing here; the row's deleted mark makes it count as
  // changed.
  EXPECT_EQ(revived.value(), (IngestionUpsertOutcome{created.value().itemId, true}));
  EXPECT_EQ(query("SELECT deleted || '|' || processing_state FROM items WHERE id = " + rowId), "0|0");
  EXPECT_EQ(query("SELECT reason FROM pipeline_transitions WHERE item_id = " + rowId),
            "Index: content changed");
}

TEST_F(IngestionUpsert, FailingResetRollsTheUpsertBack) {
  upsert(item("s1", "one"));
  // The state must be off pending, or there would be nothing to reset and the trigger would not
  // fire.
  exec("UPDATE items SET processing_state = 8");
  exec(
      "CREATE TEMP TRIGGER refuse_reset BEFORE INSERT ON pipeline_transitions BEGIN "
      "SELECT RAISE(ABORT, 'reset refused'); END");

  EXPECT_THROW(upsert(item("s1", "two")), DBWriteError);

  // The content is written before the reset fails; reading "one" shows that both share one
  // transaction.
  EXPECT_EQ(query("SELECT content || '|' || processing_state FROM items"), "one|8");
}

TEST_F(IngestionUpsert, StaleTokenWritesNothing) {
  // The token itself is left as it was; the source's row in the database is what makes it stale.
  exec("UPDATE sources SET is_active = 0");
  EXPECT_TRUE(upsert(item("s1", "one")).isStale());
  EXPECT_EQ(query("SELECT count(*) FROM items"), "0");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
