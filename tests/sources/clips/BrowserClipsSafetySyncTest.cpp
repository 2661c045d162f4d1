// The Browser Clips safety-folder sync: it needs the current Set's active Browser Clips source,
// reads the direct Markdown entries of the Set's safety folder (created when missing), writes
// clips that are missing or deleted, refreshes those whose file is newer than the item and sends
// each written clip back to the pipeline's start, all under the source's run token; whatever it
// wrote is announced once per run.
#include "sources/clips/BrowserClipsSafetySync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clips/BrowserClipsSafety.h"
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
using testing_support::writeTextFile;
using Result = BrowserClipsSafetySyncResult;
using Strings = std::vector<std::string>;

// Each test gets a fresh world with no Set and no source in it, so a test first calls
// setUpCurrentSet or, where the missing source or the odd Set is its subject, builds those rows
// itself.
class BrowserClipsSafetySyncTest : public BrowserClipsTransferWorld {
 protected:
  // A failure inside the sync comes out of this call as its own exception type, which the
  // failed-write test relies on to catch a DBWriteError.
  Result sync() { return run(coordinator->syncBrowserClipsFromSafetyFolder()); }
  std::string syncFailure() {
    // A sync that succeeds gives "no failure" here, so comparing with an expected message also
    // catches an unexpected success.
    return failureOf([&] { sync(); });
  }
  static fs::path safety() { return safetyFolder("S"); }
  // The file the intake would write for the clip.
  static fs::path safetyFile(const std::string& url) {
    // The name is derived from the clip's stable id, not from its title, so a test can work out
    // the path before anything is synced.
    return safety() / BrowserClipsSafety::safetyFileName(stableIdOf(url));
  }
};

// Two situations must end in the same message: the current Set has only an inactive source, and no
// Set is current. A valid file lies ready in the folder, so a sync that went on regardless would
// show up in the item count.
TEST_F(BrowserClipsSafetySyncTest, WithoutAnActiveBrowserClipsSourceNothingIsRead) {
  addSet("S");
  makeCurrent("S");
  addClipsSource("S", /*active=*/false);
  writeClipFile(safetyFile("https://example.com/a"), ClipFile{});
  EXPECT_EQ(syncFailure(), "Browser Clips source is not configured.");
  makeCurrent("");
  EXPECT_EQ(syncFailure(), "Browser Clips source is not configured.");
  EXPECT_EQ(itemCount(), "0");
  EXPECT_TRUE(announced.empty());
}

// The first sync meets a missing folder and creates it, the second meets that same folder while it
// is empty. Both return a Result with all counts at zero, and since nothing was written, nothing
// is announced.
TEST_F(BrowserClipsSafetySyncTest, AMissingOrEmptyFolderGivesZerosAndAMissingOneIsCreated) {
  setUpCurrentSet();
  ASSERT_FALSE(fs::exists(safety()));
  EXPECT_EQ(sync(), (Result{}));
  EXPECT_TRUE(fs::is_directory(safety()));
  EXPECT_EQ(sync(), (Result{}));
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsSafetySyncTest, ASetWithoutAUsableSafetyFolderGivesZeros) {
  // A Set id that cannot name a folder beside the database.
  addSet(".odd");
  // The odd Set is current and has an active source, so the sync gets past the "not configured"
  // check. The unusable folder name must then end in zeros, not in an exception.
  makeCurrent(".odd");
  addClipsSource(".odd");
  EXPECT_EQ(sync(), (Result{}));
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsSafetySyncTest, OnlyTheFoldersOwnMarkdownEntriesAreReadAndInvalidOnesCounted) {
  setUpCurrentSet();
  // The upper-case extension shows that the match on ".md" ignores case. The empty title sets up
  // the check of the host fallback below.
  writeClipFile(safety() / "NOTE.MD", ClipFile{.url = "https://example.com/a", .title = ""});
  // Neither read nor counted.
  writeClipFile(safety() / "b.markdown", ClipFile{.url = "https://example.com/b"});
  writeClipFile(safety() / "c.txt", ClipFile{.url = "https://example.com/c"});
  writeClipFile(safety() / ".d.md", ClipFile{.url = "https://example.com/d"});
  writeClipFile(safety() / "sub" / "e.md", ClipFile{.url = "https://example.com/e"});
  // Invalid.
  const std::string good = markdown(ClipFile{.url = "https://example.com/g"});
  // Each call changes a new copy of the good text, so the variants don't add up. Only the first
  // occurrence is replaced, and the searched text must be present: otherwise find gives npos and
  // replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The id belongs to another address, so it contradicts the url in the same file.
  writeTextFile(safety() / "stable.md", replaced("stable_id: \"" + stableIdOf("https://example.com/g"),
                                                 "stable_id: \"" + stableIdOf("https://example.com/other")));
  // Turns 2024-05-01T12:34:56.789Z into 2024-05-01T12:34:56Z, a time without its milliseconds.
  writeTextFile(safety() / "time.md", replaced(".789Z", "Z"));
  // The 5 is the length of the searched "---\n\n", so the text ends right behind the header and
  // the body is empty.
  writeTextFile(safety() / "body.md", good.substr(0, good.find("---\n\n") + 5));
  writeTextFile(safety() / "source.md", replaced("source: \"chrome\"", "source: \"CHROME\"") + "x");
  // A file without "stable_id" is accepted.
  {
    std::string text = markdown(ClipFile{.url = "https://example.com/n"});
    const std::size_t line = text.find("stable_id:");
    // The + 1 takes the line break along with the line, so that no blank line is left inside the
    // header.
    text.erase(line, text.find('\n', line) + 1 - line);
    writeTextFile(safety() / "nostable.md", text);
  }

  // Six files are read, and 3 imported plus 3 invalid account for all of them. The four entries of
  // the wrong kind or place appear in no count.
  EXPECT_EQ(sync(), (Result{.imported = 3, .updated = 0, .skippedUpToDate = 0, .skippedInvalid = 3}));
  // An empty title falls back to the host; the metadata keeps it empty.
  EXPECT_EQ(query("SELECT title || '|' || json_extract(metadata_json, '$.title') || '|' || "
                  "json_extract(metadata_json, '$.syncedFromSafety') FROM items WHERE item_id = '" +
                  stableIdOf("https://example.com/a") + "'"),
            "example.com||NOTE.MD");
  // The notice carries the number of clips written, 3, not the number of files read. One run gives
  // one notice, followed by the churn report and the kick, in that order.
  EXPECT_EQ(announced, (Strings{"notice safetySync 3", "highChurn", "kick"}));
}

// Both clips are stored with the same time. The file of the first carries exactly that time and
// must change nothing, while the file of the second is one millisecond newer and must replace
// title, body and pipeline state.
TEST_F(BrowserClipsSafetySyncTest, AFileAsOldAsTheItemIsUpToDateAndANewerOneReplacesItKeepingStarAndUUID) {
  const std::int64_t source = setUpCurrentSet();
  const std::int64_t kept = addClip(
      source,
      StoredClip{
          .url = "https://example.com/a", .title = "Old", .content = "old body", .modifiedAt = kClipTime});
  // The AI title and the summary are there to be cleared: they describe the old body, and the
  // refresh must not leave them on the new one.
  const std::int64_t newer = addClip(source, StoredClip{.url = "https://example.com/b",
                                                        .title = "Old",
                                                        .content = "old body",
                                                        .modifiedAt = kClipTime,
                                                        .aiTitle = "AI",
                                                        .summaries = {{"en", "S"}}});
  db.onWriteQueue([&] {
    // There is no WHERE, so both clips get these values. The untouched clip must still show state
    // 8 afterwards, and the refreshed one must lose its state and retry count but keep its star
    // and star date.
    db->executeSQLThrowing(
        "UPDATE items SET processing_state = 8, is_starred = 1, starred_at = 100, "
        "embedding_retry_count = 2",
        "test.state");
  });
  // Read before the sync, because the refresh must update the row in place and keep this
  // identifier.
  const std::string uuid = query("SELECT stable_uuid FROM items WHERE id = " + std::to_string(newer));
  writeClipFile(safetyFile("https://example.com/a"),
                ClipFile{.url = "https://example.com/a", .timestamp = kClipTime});
  writeClipFile(safetyFile("https://example.com/b"), ClipFile{.url = "https://example.com/b",
                                                              .title = "New",
                                                              .timestamp = kClipTime + milliseconds(1),
                                                              .content = "new body here"});

  EXPECT_EQ(sync(), (Result{.imported = 0, .updated = 1, .skippedUpToDate = 1, .skippedInvalid = 0}));
  EXPECT_EQ(query("SELECT title || '|' || content || '|' || processing_state FROM items WHERE id = " +
                  std::to_string(kept)),
            "Old|old body|8");
  const std::string id = std::to_string(newer);
  // "new body here" gives the word count 3, state and retry count are back at 0, and title_model
  // is NULL, which COALESCE turns into "none".
  EXPECT_EQ(query("SELECT title || '|' || content || '|' || word_count || '|' || processing_state || '|' || "
                  "is_starred || '|' || starred_at || '|' || embedding_retry_count || '|' || "
                  "COALESCE(title_model, 'none') || '|' || stable_uuid FROM items WHERE id = " +
                  id),
            "New|new body here|3|0|1|100.0|0|none|" + uuid);
  // 1714566896.790 is kClipTime plus the one millisecond. The tolerance of 1e-6 allows for
  // floating-point rounding but is far below a millisecond, so the old time ending in .789 would
  // not pass.
  EXPECT_EQ(
      query("SELECT abs(created_at - 1714566896.790) < 1e-6 AND abs(modified_at - 1714566896.790) < 1e-6 "
            "FROM items WHERE id = " +
            id),
      "1");
  EXPECT_EQ(query("SELECT json_extract(metadata_json, '$.syncedFromSafety') || '|' || "
                  "json_extract(metadata_json, '$.timestamp') FROM items WHERE id = " +
                  id),
            safetyFile("https://example.com/b").filename().string() + "|2024-05-01T12:34:56.790Z");
  // Only the newest transition is looked at, since the item may have earlier ones. It must lead
  // from the 8 set above to 0.
  EXPECT_EQ(query("SELECT from_state || '>' || to_state || ' ' || actor || ' ' || reason FROM "
                  "pipeline_transitions WHERE item_id = " +
                  id + " ORDER BY id DESC LIMIT 1"),
            "8>0 sources_coordinator Browser Clips safety sync");
  EXPECT_EQ(query("SELECT COUNT(*) FROM item_summaries"), "0");
  EXPECT_EQ(announced, (Strings{"notice safetySync 1", "highChurn", "kick"}));
}

TEST_F(BrowserClipsSafetySyncTest, ADeletedClipComesBackEvenFromAnOlderFile) {
  const std::int64_t source = setUpCurrentSet();
  // The item's date lies 24 hours after the file's, so a comparison of dates alone would call the
  // clip up to date. Being deleted has to outweigh that.
  const std::int64_t old =
      addClip(source, StoredClip{.url = "https://example.com/a", .modifiedAt = kClipTime + hours(24)});
  deleteItem(old);
  writeClipFile(safetyFile("https://example.com/a"), ClipFile{.url = "https://example.com/a"});

  EXPECT_EQ(sync(), (Result{.imported = 1, .updated = 0, .skippedUpToDate = 0, .skippedInvalid = 0}));
  // The old row is gone and the clip comes back under a new id, which is why the next query looks
  // at the whole table without naming one.
  EXPECT_EQ(query("SELECT COUNT(*) FROM items WHERE id = " + std::to_string(old)), "0");
  EXPECT_EQ(query("SELECT deleted || '|' || processing_state || '|' || title FROM items"), "0|0|A page");
  EXPECT_EQ(announced, (Strings{"notice safetySync 1", "highChurn", "kick"}));
}

// Both files describe one address with the same time. a.md is imported first, so when b.md is
// reached the item already carries kClipTime, and an equal time counts as up to date.
TEST_F(BrowserClipsSafetySyncTest, TheFirstOfTwoFilesOfAClipMakesAnOlderOrEqualSecondOneUpToDate) {
  setUpCurrentSet();
  writeClipFile(safety() / "a.md", ClipFile{.url = "https://example.com/a", .title = "First"});
  writeClipFile(safety() / "b.md", ClipFile{.url = "https://example.com/a", .title = "Second"});
  EXPECT_EQ(sync(), (Result{.imported = 1, .updated = 0, .skippedUpToDate = 1, .skippedInvalid = 0}));
  EXPECT_EQ(query("SELECT title FROM items"), "First");
}

TEST_F(BrowserClipsSafetySyncTest, ATokenThatGoesStaleEndsTheSyncWithNothingAnnounced) {
  const std::int64_t source = setUpCurrentSet();
  writeClipFile(safety() / "a.md", ClipFile{.url = "https://example.com/a"});
  writeClipFile(safety() / "b.md", ClipFile{.url = "https://example.com/b"});
  StepOutcome<Result> outcome;
  const Strings lines = testing_support::logLinesOf([&] {
    // Only started here and not run to its end, so that the test can step in between the two
    // files.
    startOnMain(coordinator->syncBrowserClipsFromSafetyFolder(), outcome);
    // Stops as soon as the first clip is in the database. Invalidating the source's ingestion run
    // at that point makes the token stale before the second clip is written.
    ASSERT_TRUE(manual.runUntil([&] { return itemCount() == "1"; }));
    ASSERT_TRUE(
        registry.invalidateSource(source, "browser-clips:S", "S", {SourceRunDomain::ingestion}, "test"));
    manual.runUntilIdle();
  });
  ASSERT_TRUE(outcome.finished);
  try {
    outcome.take();
    ADD_FAILURE() << "the sync succeeded";
  } catch (const BrowserClipsTransferError& error) {
    EXPECT_EQ(error.kind(), BrowserClipsTransferError::Kind::lifecycleStale);
  }
  // The clip written before the token went stale stays. It is not announced, unlike after a failed
  // write, where the clips already written are.
  EXPECT_EQ(itemCount(), "1");
  EXPECT_EQ(testing_support::linesContaining(lines, "operation=browser-clips.safety-sync ").size(), 1u);
  EXPECT_TRUE(announced.empty());
}

TEST_F(BrowserClipsSafetySyncTest, AFailedWriteAnnouncesWhatWasWrittenThenFails) {
  setUpCurrentSet();
  writeClipFile(safety() / "a.md", ClipFile{.url = "https://example.com/a"});
  writeClipFile(safety() / "b.md", ClipFile{.url = "https://example.com/b"});
  writeClipFile(safety() / "c.md", ClipFile{.url = "https://example.com/c"});
  // The trigger fires for b.md's clip only, so a.md is written before the failure and c.md would
  // come after it.
  failWritesOf(stableIdOf("https://example.com/b"));
  try {
    sync();
    ADD_FAILURE() << "the sync succeeded";
  } catch (const DBWriteError& error) {
    EXPECT_TRUE(error.operation.starts_with("browser-clips.safety-sync.upsert")) << error.operation;
  }
  // Finding only the first clip shows two things: its write is not rolled back, and the sync stops
  // at the failure without going on to c.md.
  EXPECT_EQ(rows("SELECT item_id FROM items"), stableIdOf("https://example.com/a"));
  EXPECT_EQ(announced, (Strings{"notice safetySync 1", "highChurn", "kick"}));
}

// A date kept as seconds may come back off by a tiny fraction. The comparison must absorb that, or
// an unchanged file would look newer at every sync, yet a file one real millisecond newer must
// still count as newer.
TEST(BrowserClipsSafetySyncTime, AStoredDateThatWentThroughSecondsStillEqualsTheFileTime) {
  const DbDate stored = dateFromSecondsSince1970(secondsSince1970(kClipTime));
  EXPECT_TRUE(BrowserClipsSafetySync::isUpToDate(kClipTime, stored));
  EXPECT_FALSE(BrowserClipsSafetySync::isUpToDate(kClipTime + milliseconds(1), stored));
  EXPECT_TRUE(BrowserClipsSafetySync::isUpToDate(kClipTime - milliseconds(1), stored));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
