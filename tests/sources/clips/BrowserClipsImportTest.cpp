// The Browser Clips import: it needs the current Set's active Browser Clips source and a folder,
// reads every Markdown file of the tree (hidden ones and other extensions left alone), counts
// invalid files and clips already present, writes each new or deleted clip with its model output
// all or nothing under the source's run token, and announces what it imported once: one notice,
// one maintenance request, one kick. A stale token ends it at once with nothing announced; a
// failed write announces the clips before it, then fails.
#include "sources/clips/BrowserClipsImport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "database/DBWriteError.h"
#include "sources/clips/BrowserClipOutcomes.h"
#include "sources/clips/BrowserClipsTransferWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::BrowserClipsTransferWorld;
using testing_support::ClipFile;
using testing_support::kClipTime;
using testing_support::StoredClip;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Result = BrowserClipsImportResult;
using Strings = std::vector<std::string>;

// The fixture runs imports against a real folder and database. A test writes clip files, calls
// importClips, and then checks three things: the returned counts, the stored rows, and the
// announced list, which keeps notices, enqueues and kicks in order. Tests that must act in the
// middle of an import bypass importClips and step the manual executor themselves, stopping it once
// the first row is visible.
class BrowserClipsImportTest : public BrowserClipsTransferWorld {
 protected:
  Result importClips(const fs::path& folder) { return run(coordinator->importBrowserClips(folder)); }
  // Drops the counts and hands back only the failure text, so a test can compare the exact wording
  // a user would read.
  std::string importFailure(const fs::path& folder) {
    return failureOf([&] { importClips(folder); });
  }
  // This is also the folder the round-trip test exports into, so the import there reads exactly
  // what the export wrote.
  fs::path folder() const { return destination.path(); }
};

// The preconditions are met one at a time while a valid clip file lies in the folder throughout.
// Each refusal therefore comes from the one condition still unmet, and the item count of 0 at the
// end shows that no refused call stored the file.
TEST_F(BrowserClipsImportTest, WithoutAnActiveBrowserClipsSourceOrAFolderNothingIsRead) {
  writeClipFile(folder() / "a.md", ClipFile{});
  // No current Set.
  EXPECT_EQ(importFailure(folder()), "Browser Clips source is not configured.");
  addSet("S");
  makeCurrent("S");
  addSourceRow("folder", "/notes", "S");
  // A Set without a Browser Clips source.
  EXPECT_EQ(importFailure(folder()), "Browser Clips source is not configured.");
  const std::int64_t clips = addClipsSource("S", /*active=*/false);
  // An inactive source has no run token.
  EXPECT_EQ(importFailure(folder()), "Browser Clips source is not configured.");
  // Switches on every source row, the clips source included. From here the source requirement is
  // met, so the message must change to the one about the folder.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE sources SET is_active = 1", "test.activate"); });
  EXPECT_EQ(importFailure(folder() / "missing"), "Please choose a valid folder.");
  // An existing path is not enough: a regular file is refused with the same message as a missing
  // folder.
  EXPECT_EQ(importFailure(folder() / "a.md"), "Please choose a valid folder.");
  EXPECT_EQ(itemCount(), "0");
  EXPECT_TRUE(announced.empty());
  (void)clips;
}

TEST_F(BrowserClipsImportTest, TheExportOfTheSameSetIsAllDuplicatesAndAnnouncesNothing) {
  const std::int64_t source = setUpCurrentSet();
  // One clip with model output and one bare clip are exported, so both shapes of file have to be
  // recognised as already present when they are read back.
  addClip(source,
          StoredClip{
              .url = "https://example.com/a", .title = "A", .aiTitle = "AI", .summaries = {{"en", "Sum"}}});
  addClip(source, StoredClip{.url = "https://example.com/b", .title = "B"});
  ASSERT_EQ(run(coordinator->exportBrowserClips(folder())), 2);

  EXPECT_EQ(importClips(folder()), (Result{.imported = 0, .skippedDuplicates = 2, .skippedInvalid = 0}));
  EXPECT_EQ(itemCount(), "2");
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsImportTest, OnlyMarkdownFilesOutsideHiddenFoldersAreReadAndInvalidOnesCounted) {
  setUpCurrentSet();
  const std::string stableId = stableIdOf("https://example.com/a");
  // The capitals and the two folder levels matter: the extension is matched without regard to case
  // and the whole tree is searched. This is the one file that must be imported.
  writeClipFile(folder() / "deep" / "er" / "NOTE.MD", ClipFile{.url = "https://example.com/a"});
  // Neither read nor counted.
  writeClipFile(folder() / "b.markdown", ClipFile{.url = "https://example.com/b"});
  writeClipFile(folder() / "c.txt", ClipFile{.url = "https://example.com/c"});
  writeClipFile(folder() / ".hidden" / "d.md", ClipFile{.url = "https://example.com/d"});
  writeClipFile(folder() / ".e.md", ClipFile{.url = "https://example.com/e"});
  // A folder whose name ends in .md must not be taken for a clip file. If it were counted, the
  // invalid total below would be 9.
  fs::create_directories(folder() / "folder.md");
  TempDir outside;
  writeClipFile(outside.path() / "f.md", ClipFile{.url = "https://example.com/f"});
  // Linked folders are not entered. Following this link would import f.md and raise the imported
  // count to 2.
  fs::create_directory_symlink(outside.path(), folder() / "linked");
  // Each of these is invalid.
  const std::string good = markdown(ClipFile{.url = "https://example.com/g"});
  // Each call starts from the same valid text and changes one thing, so a file is invalid for that
  // reason alone. If the searched text is absent, find returns npos and replace throws, so a
  // changed template cannot quietly leave a valid file behind.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  writeTextFile(folder() / "source.md", replaced("source: \"chrome\"", "source: \"safari\""));
  // The id is well formed but belongs to another address, so the file is refused because its id
  // and url disagree. The searched text stops before the closing quote, which therefore stays in
  // place.
  writeTextFile(folder() / "stable.md", replaced("stable_id: \"" + stableIdOf("https://example.com/g"),
                                                 "stable_id: \"" + stableIdOf("https://example.com/other")));
  writeTextFile(folder() / "schema.md", replaced("schema_version: 1", "schema_version: 2"));
  // Turns 12:34:56.789Z into 12:34:56Z: a time without milliseconds is not accepted.
  writeTextFile(folder() / "time.md", replaced(".789Z", "Z"));
  // The first "---" followed by an empty line is the closing fence, since the opening one is
  // followed directly by a key. Adding 5 keeps the fence and that empty line, and the body is then
  // only whitespace, which counts as empty.
  writeTextFile(folder() / "body.md", good.substr(0, good.find("---\n\n") + 5) + " \n\n");
  writeTextFile(folder() / "notaclip.md", "# Just notes\n");
  // In UTF-8 the byte 0xE9 must be followed by two continuation bytes. Here it stands alone, so
  // the text is not valid UTF-8.
  writeTextFile(folder() / "latin1.md", replaced("A page", "caf\xe9"));
  // The link points at a valid clip, yet it is counted as the eighth invalid file. Had it been
  // followed, it would have shown up as a duplicate of NOTE.MD instead.
  fs::create_symlink(folder() / "deep" / "er" / "NOTE.MD", folder() / "link.md");

  EXPECT_EQ(importClips(folder()), (Result{.imported = 1, .skippedDuplicates = 0, .skippedInvalid = 8}));
  EXPECT_EQ(rows("SELECT item_id FROM items"), stableId);
}

TEST_F(BrowserClipsImportTest, AClipInTwoFilesIsImportedOnceAndAPresentClipIsADuplicateWhateverItsTime) {
  const std::int64_t source = setUpCurrentSet();
  addClip(source, StoredClip{.url = "https://example.com/present"});
  // The tracking parameter is dropped from the canonical address, so a.md and b.md share one
  // stable id. a.md is read first and its title is kept; b.md becomes a duplicate of a clip stored
  // during this same import.
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a?utm_source=x", .title = "First"});
  writeClipFile(folder() / "b.md", ClipFile{.url = "https://example.com/a", .title = "Second"});
  // The duplicate check comes before the time and body checks.
  std::string present = markdown(ClipFile{.url = "https://example.com/present", .content = "x"});
  present.replace(present.find(".789Z"), 5, "Z");
  writeTextFile(folder() / "c.md", present);

  EXPECT_EQ(importClips(folder()), (Result{.imported = 1, .skippedDuplicates = 2, .skippedInvalid = 0}));
  // Rows are joined by newlines. The clip that was already there has an empty title and the lower
  // id, hence the empty first line.
  EXPECT_EQ(rows("SELECT title FROM items ORDER BY id"), "\nFirst");
  EXPECT_EQ(announced, (Strings{"notice import 1", "enqueue highChurn", "kick"}));
}

TEST_F(BrowserClipsImportTest, AnImportedClipCarriesItsIdentityModelOutputAndProvenance) {
  const std::int64_t source = setUpCurrentSet();
  // Must be set before the import: a summary whose file names no language is stored under the
  // current one, which is why "de" is expected below and not "fr".
  LanguageSettings::setCurrent(AILanguage::de, db.defaults());
  const std::string url = "https://Example.com/Story?utm_medium=mail&id=4#top";
  const auto canonical = *CanonicalURL::canonicalize(url);
  // A summary without its language line, tags that need cleaning and no title.
  std::string text = markdown(ClipFile{.url = url,
                                       .title = "",
                                       .aiTitle = "  Model title ",
                                       .summaryLang = "fr",
                                       .summary = "A short summary.",
                                       .tags = {"\"News\"", "-tech-", "a", "the,", "NEWS"}});
  text.erase(text.find("summary_lang: \"fr\"\n"), std::string("summary_lang: \"fr\"\n").size());
  writeTextFile(folder() / "story.md", text);
  writeClipFile(folder() / "plain.md", ClipFile{.url = "https://example.com/plain", .content = "just text"});

  EXPECT_EQ(importClips(folder()), (Result{.imported = 2, .skippedDuplicates = 0, .skippedInvalid = 0}));

  const std::string id = query("SELECT id FROM items WHERE item_id = '" + canonical.stableId + "'");
  // Joining the columns with || also guards against NULL, because one NULL would make the whole
  // result NULL. With no title in the file, the title column falls back to the host, while
  // display_name takes the full address. The three words of the body give the word count.
  EXPECT_EQ(query("SELECT display_name || '|' || title || '|' || content || '|' || word_count || '|' || "
                  "processing_state || '|' || is_starred || '|' || deleted || '|' || source_id FROM items "
                  "WHERE id = " +
                  id),
            canonical.originalURL.absoluteString() + "|example.com|one two three|3|0|0|0|" +
                std::to_string(source));
  // The two dates must be identical to each other, but the comparison with the literal needs a
  // tolerance because .789 has no exact binary form.
  EXPECT_EQ(query("SELECT created_at = modified_at AND abs(modified_at - 1714566896.789) < 1e-6 FROM items "
                  "WHERE id = " +
                  id),
            "1");
  const nlohmann::json metadata =
      nlohmann::json::parse(query("SELECT metadata_json FROM items WHERE id = " + id));
  // The objects are compared whole, so an unexpected extra key fails as surely as a missing one.
  // The title stays empty here even though the title column got the host.
  EXPECT_EQ(metadata, (nlohmann::json{{"url", canonical.originalURL.absoluteString()},
                                      {"canonical_url", canonical.canonicalURL.absoluteString()},
                                      {"stable_id", canonical.stableId},
                                      {"title", ""},
                                      {"timestamp", "2024-05-01T12:34:56.789Z"},
                                      {"namespace", "browser-clips:S"},
                                      {"itemId", canonical.stableId},
                                      {"importedFrom", "story.md"}}));
  EXPECT_EQ(query("SELECT title_model FROM items WHERE id = " + id), "Model title");
  const std::int64_t rowId = std::stoll(id);
  // The hash covers the row id, so the expected value can only be computed after the import has
  // created the row. COALESCE keeps a NULL confidence from turning the whole joined text into
  // NULL.
  EXPECT_EQ(
      query("SELECT lang || '|' || inputs_hash || '|' || summary || '|' || COALESCE(confidence, 'none') "
            "FROM item_summaries WHERE item_id = " +
            id),
      "de|" + BrowserClipsImport::summaryInputsHash(rowId, 3, kClipTime) + "|A short summary.|none");
  // Five tags become two. Quotes and hyphens are stripped from News and tech, "a" and "the," are
  // dropped, and NEWS equals News when case is ignored, so the first spelling stays.
  EXPECT_EQ(rows("SELECT t.name || ' ' || it.source || ' ' || it.confidence FROM item_tags it JOIN tags t "
                 "ON t.id = it.tag_id WHERE it.item_id = " +
                 id + " ORDER BY t.name"),
            "News llm 0.8\ntech llm 0.8");
  // A file without model output stores none.
  EXPECT_EQ(query("SELECT COALESCE(title_model, 'none') || '|' || (SELECT COUNT(*) FROM item_summaries s "
                  "WHERE s.item_id = items.id) || '|' || (SELECT COUNT(*) FROM item_tags t WHERE t.item_id = "
                  "items.id) FROM items WHERE item_id = '" +
                  stableIdOf("https://example.com/plain") + "'"),
            "none|0|0");

  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reason, ItemsMutationReason::import);
  EXPECT_EQ(notices[0].changedCount, 2);
  EXPECT_TRUE(notices[0].requiresSnapshotReload);
  EXPECT_EQ(notices[0].sourceNamespace, "browser-clips:S");
  EXPECT_EQ(notices[0].setId, "S");
  EXPECT_EQ(notices[0].sourceId, source);
  EXPECT_EQ(announced, (Strings{"notice import 2", "enqueue highChurn", "kick"}));
}

// The literal digest pins the layout of the hashed text; the import test calls the same function
// for its expected value and would not notice a change. In the second check -1500 ms is cut to -1
// s, where rounding down would give -2 s and another digest.
TEST(BrowserClipsImportHash, IsTheDigestOfRowWordsAndWholeSeconds) {
  EXPECT_EQ(BrowserClipsImport::summaryInputsHash(5, 3, kClipTime),
            "f3dce19f8e742ff23e3ee0dfc6580f41412e35cd787d5d8923e9e18f7c8f2a9c");
  // Seconds are cut toward zero, before 1970 too.
  EXPECT_EQ(BrowserClipsImport::summaryInputsHash(1, 1, system_clock::time_point(milliseconds(-1500))),
            BrowserClipsImport::summaryInputsHash(1, 1, system_clock::time_point(seconds(-1))));
}

TEST_F(BrowserClipsImportTest, ADeletedClipIsReplacedByANewRowWithItsArtefactsGone) {
  const std::int64_t source = setUpCurrentSet();
  const std::int64_t old = addClip(source, StoredClip{.url = "https://example.com/a",
                                                      .aiTitle = "Old",
                                                      .summaries = {{"en", "Old summary"}},
                                                      .tags = {{"old", std::string("llm"), 0.9}}});
  // Gives the old row values other than the defaults, so the zeros expected later prove that the
  // new row starts afresh and inherits nothing.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET processing_state = 8, embedding_retry_count = 3 WHERE id = " + std::to_string(old),
        "test.state");
  });
  deleteItem(old);
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a", .tags = {"fresh"}});

  EXPECT_EQ(importClips(folder()), (Result{.imported = 1, .skippedDuplicates = 0, .skippedInvalid = 0}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = " + std::to_string(old)), "0");
  const std::string id = query("SELECT id FROM items");
  EXPECT_NE(id, std::to_string(old));
  EXPECT_EQ(query("SELECT deleted || '|' || processing_state || '|' || embedding_retry_count || '|' || "
                  "COALESCE(title_model, 'none') FROM items"),
            "0|0|0|none");
  // Counts the whole table, so a summary left behind by the old row would be caught as well as one
  // wrongly attached to the new row.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "0");
  EXPECT_EQ(rows("SELECT t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id = " + id),
            "fresh");
  EXPECT_EQ(announced, (Strings{"notice import 1", "enqueue highChurn", "kick"}));
}

TEST_F(BrowserClipsImportTest, ATokenThatGoesStaleBetweenTwoFilesEndsTheImportKeepingTheFirst) {
  const std::int64_t source = setUpCurrentSet();
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a"});
  writeClipFile(folder() / "b.md", ClipFile{.url = "https://example.com/b"});

  StepOutcome<Result> outcome;
  const Strings lines = testing_support::logLinesOf([&] {
    startOnMain(coordinator->importBrowserClips(folder()), outcome);
    // Stops the executor as soon as the first clip is visible, before the second is written. A
    // failed ASSERT in here leaves only the lambda, so the check on outcome.finished after it is
    // still reached.
    ASSERT_TRUE(manual.runUntil([&] { return itemCount() == "1"; }));
    ASSERT_TRUE(
        registry.invalidateSource(source, "browser-clips:S", "S", {SourceRunDomain::ingestion}, "test"));
    manual.runUntilIdle();
  });
  ASSERT_TRUE(outcome.finished);
  try {
    outcome.take();
    ADD_FAILURE() << "the import succeeded";
  } catch (const BrowserClipsTransferError& error) {
    EXPECT_EQ(error.kind(), BrowserClipsTransferError::Kind::lifecycleStale);
    EXPECT_STREQ(error.what(),
                 "The Browser Clips source changed while the operation was running. No retry was scheduled.");
  }
  EXPECT_EQ(rows("SELECT item_id FROM items"), stableIdOf("https://example.com/a"));
  EXPECT_EQ(testing_support::linesContaining(lines, "operation=browser-clips.import ").size(), 1u);
  // The first clip stays stored but is not announced. A failed write behaves differently and does
  // announce the clips before it.
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsImportTest, ASourceSwitchedOffMidwayIsStaleToo) {
  setUpCurrentSet();
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a"});
  writeClipFile(folder() / "b.md", ClipFile{.url = "https://example.com/b"});
  StepOutcome<Result> outcome;
  startOnMain(coordinator->importBrowserClips(folder()), outcome);
  ASSERT_TRUE(manual.runUntil([&] { return itemCount() == "1"; }));
  // Only the row changes, by plain SQL and without the registry call used in the test above. The
  // import must therefore notice the source's state in the database too.
  db.onWriteQueue([&] { db->executeSQLThrowing("UPDATE sources SET is_active = 0", "test.deactivate"); });
  manual.runUntilIdle();
  ASSERT_TRUE(outcome.finished);
  EXPECT_THROW(outcome.take(), BrowserClipsTransferError);
  EXPECT_EQ(itemCount(), "1");
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsImportTest, AFailedWriteAnnouncesTheClipsBeforeItThenFailsLeavingNothingOfItsClip) {
  setUpCurrentSet();
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a"});
  writeClipFile(folder() / "b.md",
                ClipFile{.url = "https://example.com/b", .aiTitle = "T", .summary = "S", .tags = {"tag"}});
  writeClipFile(folder() / "c.md", ClipFile{.url = "https://example.com/c"});
  // Makes the middle of three files fail. Afterwards a.md is stored and announced, b.md has left
  // nothing, and c.md is never imported because the failure ends the run.
  failWritesOf(stableIdOf("https://example.com/b"));

  try {
    importClips(folder());
    ADD_FAILURE() << "the import succeeded";
  } catch (const DBWriteError& error) {
    EXPECT_TRUE(error.operation.starts_with("browser-clips.import.upsert")) << error.operation;
  }
  EXPECT_EQ(rows("SELECT item_id FROM items"), stableIdOf("https://example.com/a"));
  EXPECT_EQ(announced, (Strings{"notice import 1", "enqueue highChurn", "kick"}));
}

TEST_F(BrowserClipsImportTest, AClipWhoseLastWriteFailsIsRolledBackWhole) {
  setUpCurrentSet();
  writeClipFile(folder() / "b.md",
                ClipFile{.url = "https://example.com/b", .aiTitle = "T", .summary = "S", .tags = {"tag"}});
  db.onWriteQueue([&] {
    // Tags are written after the item, its title and its summary, so failing here shows that
    // everything written earlier for the clip is undone. A TEMP trigger exists only on the
    // connection that created it, so it has to be made on the one that writes.
    db->executeSQLThrowing(
        "CREATE TEMP TRIGGER fail_tags BEFORE INSERT ON item_tags BEGIN SELECT RAISE(ABORT, 'disk full'); "
        "END",
        "test.trigger");
  });

  EXPECT_THROW(importClips(folder()), DBWriteError);
  EXPECT_EQ(itemCount(), "0");
  // Two counts joined as text: "00" means no summaries and no tags.
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries") + query("SELECT COUNT(*) FROM tags"), "00");
  // Nothing was imported before it, so nothing is announced.
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsImportTest, ACoordinatorGoneDuringTheScanStillWakesThePipeline) {
  setUpCurrentSet();
  writeClipFile(folder() / "a.md", ClipFile{.url = "https://example.com/a"});
  StepOutcome<Result> outcome;
  startOnMain(coordinator->importBrowserClips(folder()), outcome);
  // The scan is under way on the utility executor; the shell lets the coordinator go.
  ASSERT_TRUE(manual.runUntil([&] { return itemCount() == "1"; }));
  // The import keeps running without its coordinator and still delivers its counts.
  coordinator.reset();
  manual.runUntilIdle();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.take(), (Result{.imported = 1, .skippedDuplicates = 0, .skippedInvalid = 0}));
  // The notice and the maintenance request are gone with the coordinator. Only the kick remains,
  // so the stored clip does not have to wait for some later event to wake the pipeline.
  EXPECT_EQ(announced, (Strings{"kick"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
