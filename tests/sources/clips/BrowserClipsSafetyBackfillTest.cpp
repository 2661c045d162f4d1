// The launch's backfill of Browser Clips safety copies: which Sets it looks at, when a safety folder
// counts as complete, what a copy holds and that an existing one is never rewritten, and the log
// lines and settings flag that are all its outcome.
#include "sources/clips/BrowserClipsSafetyBackfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clips/BrowserClipsSafety.h"
#include "sources/clips/BrowserClipMarkdownReader.h"
#include "sources/clips/BrowserClipsLibraryWorld.h"
#include "sources/clips/ClipsTestSupport.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::BrowserClipsLibraryWorld;
using testing_support::sortedEntryNames;
using testing_support::StoredClip;
using Strings = std::vector<std::string>;

constexpr std::string_view kFlag = "browserClipsSafety.didBackfill.v1";
const std::string kCompleteLine = ".indexing - \u2139\uFE0F Browser Clips safety backfill complete";
const std::string kIncompleteLine =
    ".indexing - \u274C Browser Clips safety backfill incomplete; will retry on next launch";
const std::string kNoSetsLine =
    ".indexing - \u274C Browser Clips safety backfill: no Sets with Browser Clips sources found; will retry";

class BrowserClipsSafetyBackfillTest : public BrowserClipsLibraryWorld {
 protected:
  // One launch's run; the backfill's own lines.
  Strings backfill() {
    const Strings lines = testing_support::logLinesOf(
        [&] { run(SourcesCoordinator::backfillBrowserClipsSafetyFilesIfNeeded(db.db())); });
    return testing_support::linesContaining(lines, "safety backfill");
  }
  std::optional<bool> flag() {
    if (!db.defaults().contains(kFlag)) return std::nullopt;
    return db.defaults().boolean(kFlag);
  }
  static std::string copyName(const std::string& url) {
    return BrowserClipsSafety::safetyFileName(stableIdOf(url));
  }

  StoredClip clipAt(const std::string& path) {
    StoredClip clip;
    clip.url = "https://example.com/" + path;
    clip.title = path;
    return clip;
  }
};

TEST_F(BrowserClipsSafetyBackfillTest, WithoutAnyBrowserClipsSourceTheRunRetriesAndLeavesTheFlag) {
  EXPECT_EQ(backfill(), Strings{kNoSetsLine});
  EXPECT_EQ(flag(), std::nullopt);

  addSet("S");
  addSourceRow("folder", "/notes", "S");
  db.defaults().setBool(kFlag, true);
  EXPECT_EQ(backfill(), Strings{kNoSetsLine});
  EXPECT_EQ(flag(), true);
}

TEST_F(BrowserClipsSafetyBackfillTest, MissingCopiesAreWrittenAndTheNextLaunchFindsTheSetComplete) {
  addSet("S");
  const std::int64_t source = addClipsSource("S");
  addClip(source, clipAt("one"));
  addClip(source, clipAt("two"));
  deleteItem(addClip(source, clipAt("deleted")));
  db.defaults().setBool(kFlag, true);

  // Every missing copy was written: the run says it is complete, and nothing else. The flag waits
  // for the launch that finds the folder complete.
  EXPECT_EQ(backfill(), Strings{kCompleteLine});
  EXPECT_EQ(flag(), false);
  Strings expected{copyName("https://example.com/one"), copyName("https://example.com/two")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedEntryNames(safetyFolder("S")), expected);
  for (const std::string& name : expected) EXPECT_EQ(name.size(), 64u + 3u) << name;

  EXPECT_EQ(backfill(), Strings{});
  EXPECT_EQ(flag(), true);
  EXPECT_EQ(sortedEntryNames(safetyFolder("S")), expected);
}

TEST_F(BrowserClipsSafetyBackfillTest, TheNumberOfVisibleMarkdownFilesDecidesWhetherASetIsComplete) {
  addSet("S");
  const std::int64_t source = addClipsSource("S");
  addClip(source, clipAt("one"));
  addClip(source, clipAt("two"));
  const fs::path folder = safetyFolder("S");
  // Copies of other clips count all the same, in a subfolder and in any letter case too.
  testing_support::writeTextFile(folder / "someone-else.md", "old");
  testing_support::writeTextFile(folder / "Sub" / "deeper" / "X.MD", "old");
  testing_support::writeTextFile(folder / ".hidden.md", "hidden");
  testing_support::writeTextFile(folder / ".git" / "y.md", "hidden");
  testing_support::writeTextFile(folder / "notes.txt", "no copy");
  fs::create_directory(folder / "folder.md");
  EXPECT_EQ(BrowserClipsSafetyBackfill::countMarkdownFiles(folder), 2);

  EXPECT_EQ(backfill(), Strings{});
  EXPECT_EQ(flag(), true);
  EXPECT_FALSE(fs::exists(folder / copyName("https://example.com/one")));

  // One more clip than visible copies: every clip without a copy of its own gets one.
  addClip(source, clipAt("three"));
  EXPECT_EQ(backfill(), Strings{kCompleteLine});
  EXPECT_EQ(flag(), false);
  for (const char* path : {"one", "two", "three"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / copyName(std::string("https://example.com/") + path))) << path;
  }
  EXPECT_EQ(BrowserClipsSafetyBackfill::countMarkdownFiles(folder), 5);
  EXPECT_EQ(BrowserClipsSafetyBackfill::countMarkdownFiles(folder / "missing"), 0);
}

TEST_F(BrowserClipsSafetyBackfillTest, AnExistingCopyIsNeverRewritten) {
  addSet("S");
  const std::int64_t source = addClipsSource("S");
  addClip(source, clipAt("one"));
  addClip(source, clipAt("two"));
  const fs::path kept = safetyFolder("S") / copyName("https://example.com/one");
  testing_support::writeTextFile(kept, "the copy the intake wrote");

  EXPECT_EQ(backfill(), Strings{kCompleteLine});
  EXPECT_EQ(fileText(kept), "the copy the intake wrote");
  EXPECT_TRUE(fs::is_regular_file(safetyFolder("S") / copyName("https://example.com/two")));
  EXPECT_EQ(sortedEntryNames(safetyFolder("S")).size(), 2u);
}

TEST_F(BrowserClipsSafetyBackfillTest, ACopyHoldsTheClipAsStoredWithItsModificationTime) {
  addSet("S");
  // A switched-off source keeps its clips, and they get copies.
  const std::int64_t source = addClipsSource("S", /*active=*/false);
  StoredClip clip;
  clip.url = "https://example.com/stored";
  clip.content = "  Stored text \n";
  // Neither "stable_id" nor "url": the item id, then the display name (the address) stand in.
  clip.metadata = nlohmann::json{{"title", " Stored title "}, {"youTubeVideoId", "vid1"}};
  clip.modifiedAt = dateFromSecondsSince1970(1714566896.123);
  clip.aiTitle = "Never in a copy";
  clip.summaries = {{"en", "Nor this"}};
  clip.tags = {{"nor", "llm", 0.9}};
  addClip(source, clip);

  EXPECT_EQ(backfill(), Strings{kCompleteLine});
  const std::string stableId = stableIdOf(clip.url);
  EXPECT_EQ(fileText(safetyFolder("S") / copyName(clip.url)),
            "---\nschema_version: 1\nsource: \"chrome\"\nstable_id: \"" + stableId +
                "\"\nurl: \"https:\\/\\/example.com\\/stored\"\ncanonical_url: "
                "\"https:\\/\\/example.com\\/stored\"\n"
                "timestamp: \"2024-05-01T12:34:56.123Z\"\noriginal_title: \"Stored title\"\n"
                "isYouTubeVideo: true\nyouTubeVideoId: \"vid1\"\ntags: []\n---\n\nStored text\n");
  const auto read = readBrowserClipMarkdown(fileText(safetyFolder("S") / copyName(clip.url)), "en");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->canonical.stableId, stableId);
  EXPECT_EQ(read->timestamp,
            sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + milliseconds(123));
}

TEST_F(BrowserClipsSafetyBackfillTest, AFolderThatCannotBeResolvedOrWrittenEndsTheRunIncomplete) {
  addSet("A");
  addSet("B");
  // A Set id that names no folder, and one whose folder is taken by a file.
  addSet(" ");
  addClip(addClipsSource("A"), clipAt("one"));
  const StoredClip blocked = clipAt("blocked");
  addClip(addClipsSource("B"), blocked);
  testing_support::writeTextFile(safetyFolder("B"), "a file where the folder should be");

  const Strings lines = backfill();
  EXPECT_EQ(lines, (Strings{".indexing - \u274C Browser Clips safety backfill: failed writing " +
                                copyName(blocked.url) + ": Not a directory",
                            kCompleteLine, kIncompleteLine}));
  EXPECT_TRUE(fs::is_regular_file(safetyFolder("A") / copyName("https://example.com/one")));
  EXPECT_EQ(flag(), std::nullopt);
  // The failure is repeated on the next launch: the flag is never set while a folder cannot take copies.
  EXPECT_EQ(backfill().back(), kIncompleteLine);
  EXPECT_EQ(flag(), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
