// The Browser Clips export: it needs the current Set's Browser Clips source and a folder, writes
// every live clip with its AI title, summary in the output language and model tags, names each file
// by day, host, title and id tail, and never writes over a file: a taken name gets the next
// suffix, and the first file that cannot be written ends the export with its cause.
#include "sources/clips/BrowserClipsExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "sources/clips/BrowserClipMarkdownReader.h"
#include "sources/clips/BrowserClipOutcomes.h"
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
using testing_support::utcDates;
using Strings = std::vector<std::string>;

// Noon in UTC, so that shifts of a few minutes or an hour, as the tests use them to put clips in
// order, stay within the same day and leave the date in the file name alone.
const DbDate kMay1 = sys_days{year{2024} / 5 / 1} + hours(12);

// Offers two ways into the export: through the coordinator, which finds the current Set's source
// and language, and straight to the worker, where the test chooses both. Tests that spell out file
// names use the worker, because its dates are fixed to UTC.
class BrowserClipsExportTest : public BrowserClipsLibraryWorld {
 protected:
  BrowserClipsExportTest() {
    make(Mode::manual);
    addSet("S");
    makeCurrent("S");
  }

  // Goes the whole way, with the checks of source and folder. The day in a file name then follows
  // the coordinator's own dates, so expected names have to be asked of the coordinator too.
  std::int64_t exportClips(const fs::path& folder) { return run(coordinator->exportBrowserClips(folder)); }
  // The worker itself, in UTC.
  std::int64_t writeClips(const fs::path& folder, const std::string& setId = "S") {
    // Skips the coordinator's checks and gives the language and the dates directly, which makes
    // names such as "2024-05-01-..." the same on a machine in any time zone.
    return run(
        BrowserClipsExport::writeBrowserClips(db.db(), folder, clipsNamespace(setId), "en", utcDates()));
  }
  // Turns the export's own error into its message and a success into "no failure", so that one
  // comparison covers both. An exception of another type is not caught and fails the test.
  std::string exportFailure(const fs::path& folder) {
    try {
      exportClips(folder);
    } catch (const BrowserClipsTransferError& error) {
      return error.what();
    }
    return "no failure";
  }
  // As above for the worker, with the kind checked as well: what goes wrong at this point must be
  // reported as an input or output error.
  std::string writeFailure(const fs::path& folder) {
    try {
      writeClips(folder);
    } catch (const BrowserClipsTransferError& error) {
      EXPECT_EQ(error.kind(), BrowserClipsTransferError::Kind::ioError);
      return error.what();
    }
    return "no failure";
  }
};

// Sources exist in each case, but never the right one: "T" has Browser Clips while "S" has only a
// folder. The export must not fall back on another Set's clips, nor take a source of another type.
TEST_F(BrowserClipsExportTest, WithoutTheCurrentSetsBrowserClipsSourceNothingIsExported) {
  addSet("T");
  const std::int64_t other = addClipsSource("T");
  addClip(other, StoredClip{});
  addSourceRow("folder", "/notes", "S");

  // A current Set made of spaces counts as no Set at all.
  makeCurrent("  ");
  EXPECT_EQ(exportFailure(destination.path()), "Browser Clips source is not configured.");
  // A Set whose only Browser Clips source belongs to another Set.
  makeCurrent("S");
  EXPECT_EQ(exportFailure(destination.path()), "Browser Clips source is not configured.");
  EXPECT_TRUE(sortedEntryNames(destination.path()).empty());
}

// The source and a live clip are in place, so the folder is the only thing that can be refused. A
// file, a missing path and an empty path get the same answer, and the missing folder is not
// created.
TEST_F(BrowserClipsExportTest, OnlyAnExistingFolderIsAccepted) {
  addClip(addClipsSource("S"), StoredClip{});
  const fs::path file = destination / "file.md";
  testing_support::writeTextFile(file, "x");
  EXPECT_EQ(exportFailure(file), "Please choose a valid folder.");
  EXPECT_EQ(exportFailure(destination / "missing"), "Please choose a valid folder.");
  EXPECT_EQ(exportFailure(fs::path()), "Please choose a valid folder.");
  EXPECT_EQ(sortedEntryNames(destination.path()), Strings{"file.md"});
}

// The source exists, so this is a success with the count 0 and not an error. Its one clip is
// deleted, which also shows that deleted clips do not count, and a file already in the folder is
// left alone.
TEST_F(BrowserClipsExportTest, ASourceWithoutLiveClipsWritesNothing) {
  const std::int64_t source = addClipsSource("S");
  deleteItem(addClip(source, StoredClip{}));
  testing_support::writeTextFile(destination / "kept.md", "kept");
  EXPECT_EQ(exportClips(destination.path()), 0);
  EXPECT_EQ(sortedEntryNames(destination.path()), Strings{"kept.md"});
  EXPECT_EQ(fileText(destination / "kept.md"), "kept");
}

// Runs the export from end to end: two live clips and a deleted one go in, two files come out, and
// the first is compared letter by letter and then read back by the reader.
TEST_F(BrowserClipsExportTest, EveryLiveClipIsWrittenWithItsModelOutputAndReadsBack) {
  // The output language belongs to the Set. It decides that "Kurz" is written and "Short" is not,
  // though both summaries are stored.
  LanguageSettings::set(AILanguage::de, "S", db.defaults());
  // The export only reads: an inactive source is exported all the same.
  const std::int64_t source = addClipsSource("S", /*active=*/false);
  StoredClip withOutput;
  // Title, text, model title and summary all carry outer white space, so each shows that it is
  // trimmed on its way out. The 250 milliseconds must survive into the timestamp.
  withOutput.title = "  Hello ";
  withOutput.content = "\n  Clip text\nsecond line \n";
  withOutput.modifiedAt = kMay1 + milliseconds(250);
  withOutput.aiTitle = " AI ";
  withOutput.summaries = {{"en", "Short"}, {"de", " Kurz "}};
  // "mine" was given by the user and stays out. The model's two tags come out as news, tech,
  // although they are stored the other way round.
  withOutput.tags = {{"tech", "llm", 0.8}, {"mine", "explicit", 1.0}, {"news", "llm", 0.9}};
  const std::int64_t withOutputId = addClip(source, withOutput);
  StoredClip plain;
  plain.url = "https://example.org/b";
  plain.title = "Plain";
  plain.modifiedAt = kMay1 - hours(1);
  // Has a summary, but not in German. There is no fallback to another language, so the file must
  // have neither a summary nor a language line.
  plain.summaries = {{"en", "Only in English"}};
  plain.tags = {{"mine", "explicit", 1.0}};
  addClip(source, plain);
  StoredClip gone;
  gone.url = "https://example.net/c";
  gone.title = "Gone";
  deleteItem(addClip(source, gone));
  ASSERT_GT(withOutputId, 0);

  EXPECT_EQ(exportClips(destination.path()), 2);

  const std::string stableA = stableIdOf(withOutput.url);
  // The title is passed as "Hello", already trimmed, because the export trims it before building
  // the name.
  const std::string nameA =
      SourcesCoordinator::browserClipExportFileName(withOutput.modifiedAt, withOutput.url, "Hello", stableA);
  const std::string nameB = SourcesCoordinator::browserClipExportFileName(plain.modifiedAt, plain.url,
                                                                          "Plain", stableIdOf(plain.url));
  Strings expectedNames{nameA, nameB};
  // Which name sorts first depends on the host, and the folder's entries are compared in sorted
  // order, so the expected names are sorted as well.
  std::sort(expectedNames.begin(), expectedNames.end());
  ASSERT_EQ(sortedEntryNames(destination.path()), expectedNames);

  EXPECT_EQ(fileText(destination / nameA),
            "---\nschema_version: 1\nsource: \"chrome\"\nstable_id: \"" + stableA +
                "\"\nurl: \"https:\\/\\/example.com\\/a\"\ncanonical_url: \"https:\\/\\/example.com\\/a\"\n"
                "timestamp: \"2024-05-01T12:00:00.250Z\"\noriginal_title: \"Hello\"\nai_title: \"AI\"\n"
                "summary_lang: \"de\"\nsummary: \"Kurz\"\ntags: [\"news\",\"tech\"]\n---\n\nClip "
                "text\nsecond line\n");
  const std::string textB = fileText(destination / nameB);
  EXPECT_NE(textB.find("original_title: \"Plain\"\ntags: []\n---\n"), std::string::npos) << textB;
  for (const char* absent : {"ai_title", "summary_lang", "summary:"}) {
    EXPECT_EQ(textB.find(absent), std::string::npos) << absent;
  }

  // The reader is given "en" but must report "de": the language line in the file takes precedence
  // over the argument. The body comes back without the final line break the writer added.
  const auto clip = readBrowserClipMarkdown(fileText(destination / nameA), "en");
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->canonical.stableId, stableA);
  EXPECT_EQ(clip->timestamp, withOutput.modifiedAt);
  EXPECT_EQ(clip->title, "Hello");
  EXPECT_EQ(clip->body, "Clip text\nsecond line");
  EXPECT_EQ(clip->aiTitle, "AI");
  EXPECT_EQ(clip->summary, "Kurz");
  EXPECT_EQ(clip->summaryLang, "de");
  EXPECT_EQ(clip->tags, (Strings{"news", "tech"}));
}

// Calls the name builder directly, without a database or a folder. The table covers the host, the
// title and the id; the two long titles after it cover the limits on length.
TEST_F(BrowserClipsExportTest, FileNamesAreTheDayTheHostTheTitleAndTheIdTail) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab1a2b3c4d";
  struct Case {
    const char* label;
    std::string canonicalURL;
    std::string title;
    std::string stableId;
    std::string expected;
  };
  // The tail is the last eight characters of the id after "url:" is taken off, so "url:1234567"
  // gives 1234567 and not ":1234567", and "123456789" gives 23456789. For "x/../../.." the last
  // eight are "../../..", of which nothing usable is left, so "untitled" stands in. Separators in
  // a title become hyphens, which keeps the name within the chosen folder.
  const std::vector<Case> cases = {
      {"no host", "file:///clip", "Hello: World", "url:" + hex,
       "2024-05-01-unknown-domain-Hello-World-1a2b3c4d.md"},
      {"not an address", "not a url", "Hello", "url:" + hex, "2024-05-01-unknown-domain-Hello-1a2b3c4d.md"},
      {"a host", "https://www.example.com/a?b=c", "Hello", "url:" + hex,
       "2024-05-01-www.example.com-Hello-1a2b3c4d.md"},
      {"a short id", "https://example.com", "T", "abc", "2024-05-01-example.com-T-abc.md"},
      {"seven characters", "https://example.com", "T", "url:1234567", "2024-05-01-example.com-T-1234567.md"},
      {"nine characters", "https://example.com", "T", "123456789", "2024-05-01-example.com-T-23456789.md"},
      {"an id that would leave the folder", "https://example.com", "T", "x/../../..",
       "2024-05-01-example.com-T-untitled.md"},
      {"separators in the title", "https://example.com", "a/b\\c", "abc",
       "2024-05-01-example.com-a-b-c-abc.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        BrowserClipsExport::browserClipExportFileName(kMay1, c.canonicalURL, c.title, c.stableId, utcDates()),
        c.expected)
        << c.label;
  }

  const std::string longName = BrowserClipsExport::browserClipExportFileName(
      kMay1, "https://example.com", std::string(300, 'x'), "url:" + hex, utcDates());
  EXPECT_EQ(characterCount(longName), 163);
  // "2024-05-01-example.com-" has 23 characters, and 137 of the title fill the name up to 160
  // before ".md" makes it 163. The id tail falls victim to the cut, so long names can be equal for
  // different clips; the suffixes have to keep those apart.
  EXPECT_EQ(longName, "2024-05-01-example.com-" + std::string(137, 'x') + ".md");

  // Two bytes a character: the byte cut comes after the character cut, at a whole character.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  const std::string accentedName = BrowserClipsExport::browserClipExportFileName(kMay1, "https://example.com",
                                                                                 accented, "abc", utcDates());
  // The cut to 160 characters leaves 23 plus 137 times "é", which is 297 bytes. The byte cut then
  // keeps 108 of them: 23 + 216 = 239, and 242 with ".md". Cutting in the middle of an "é" would
  // leave text that is not UTF-8, which the next line checks.
  EXPECT_EQ(accentedName.size(), 242u);
  EXPECT_TRUE(isValidUtf8(accentedName));
  EXPECT_TRUE(accentedName.ends_with("éé.md"));
}

// Two clips share day, host, title and the last eight characters of their ids, so they compete for
// one name. The third has neither an original nor a model title.
TEST_F(BrowserClipsExportTest, EqualNamesGoNewestFirstAndAClipWithoutTitlesIsUntitled) {
  const std::int64_t source = addClipsSource("S");
  StoredClip newer;
  newer.url = "https://example.com/one";
  newer.title = "Same";
  // The stable id is set through the metadata, since two computed ids would hardly end alike. The
  // first four characters differ, aaaa and bbbb, and tell below which clip went into which file.
  newer.metadata =
      nlohmann::json{{"stable_id", "url:aaaa1a2b3c4d"}, {"canonical_url", "https://example.com/one"}};
  newer.modifiedAt = kMay1 + minutes(5);
  StoredClip older = newer;
  older.url = "https://example.com/two";
  older.metadata =
      nlohmann::json{{"stable_id", "url:bbbb1a2b3c4d"}, {"canonical_url", "https://example.com/two"}};
  older.modifiedAt = kMay1;
  StoredClip untitled;
  untitled.url = "https://example.com/three";
  untitled.modifiedAt = kMay1 - minutes(5);
  // The older clip is added first, so insertion order and age disagree. That the newer one gets
  // the plain name can only come from sorting by time.
  addClip(source, older);
  addClip(source, newer);
  addClip(source, untitled);

  EXPECT_EQ(writeClips(destination.path()), 3);
  const std::string plainName = "2024-05-01-example.com-Same-1a2b3c4d";
  const std::string untitledName = "2024-05-01-example.com-Untitled-" +
                                   stableIdOf(untitled.url).substr(stableIdOf(untitled.url).size() - 8);
  // "-2.md" sorts before ".md" because a hyphen comes before a full stop in ASCII.
  EXPECT_EQ(sortedEntryNames(destination.path()),
            (Strings{plainName + "-2.md", plainName + ".md", untitledName + ".md"}));
  EXPECT_NE(fileText(destination / (plainName + ".md")).find("url:aaaa1a2b3c4d"), std::string::npos);
  EXPECT_NE(fileText(destination / (plainName + "-2.md")).find("url:bbbb1a2b3c4d"), std::string::npos);
}

// The suffix is added to the last name tried, not to the original one. The third export finds the
// plain name and "-2" taken and goes on to "-2-3", not to "-3".
TEST_F(BrowserClipsExportTest, ExportingAgainAddsAccumulatingSuffixesAndOverwritesNothing) {
  const std::int64_t source = addClipsSource("S");
  StoredClip clip;
  clip.title = "Note";
  addClip(source, clip);
  const std::string id = stableIdOf(clip.url);
  const std::string base = "2024-05-01-example.com-Note-" + id.substr(id.size() - 8);

  for (int round = 0; round < 3; ++round) EXPECT_EQ(writeClips(destination.path()), 1);
  EXPECT_EQ(sortedEntryNames(destination.path()), (Strings{base + "-2-3.md", base + "-2.md", base + ".md"}));
  const std::string first = fileText(destination / (base + ".md"));
  // All rounds export the same unchanged clip, so the copies must be equal, which also shows that
  // the later rounds did not touch the first file.
  EXPECT_EQ(fileText(destination / (base + "-2.md")), first);
  EXPECT_EQ(fileText(destination / (base + "-2-3.md")), first);

  // A folder and a link to nowhere hold their names as a file does.
  fs::create_directory(destination / (base + "-2-3-4.md"));
  // The link's target does not exist, so a check that follows links would take the name for free.
  // Writing through it would then create "nowhere" outside the names the export chose.
  fs::create_symlink(destination / "nowhere", destination / (base + "-2-3-4-5.md"));
  EXPECT_EQ(writeClips(destination.path()), 1);
  // The names up to "-2-3-4-5" are held by three files, a folder and a link, so the next free one
  // ends in "-6".
  EXPECT_EQ(fileText(destination / (base + "-2-3-4-5-6.md")), first);
  EXPECT_TRUE(fs::is_directory(destination / (base + "-2-3-4.md")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(destination / (base + "-2-3-4-5.md"))));
  EXPECT_FALSE(fs::exists(destination / "nowhere"));
  // Three earlier files, the folder, the link and the new file make six.
  EXPECT_EQ(sortedEntryNames(destination.path()).size(), 6u);
}

// Clips are written newest first, so "first" is done before "blocked" fails and "never" would come
// after it. What was written before the failure stays; the export is not undone as a whole.
TEST_F(BrowserClipsExportTest, TheFirstFileThatCannotBeWrittenEndsTheExport) {
  const std::int64_t source = addClipsSource("S");
  StoredClip first;
  first.url = "https://example.com/first";
  first.title = "First";
  first.modifiedAt = kMay1 + hours(1);
  StoredClip blocked;
  blocked.url = "https://example.com/blocked";
  // The long title brings the name to 242 bytes at once, so only a few suffixes fit before the
  // file system's limit is reached.
  for (int i = 0; i < 200; ++i) blocked.title += "é";
  blocked.modifiedAt = kMay1;
  StoredClip never;
  never.url = "https://example.com/never";
  never.title = "Never";
  never.modifiedAt = kMay1 - hours(1);
  for (const StoredClip& clip : {first, blocked, never}) addClip(source, clip);

  // Every name the blocked clip may take within 255 bytes is taken; the next one is too long.
  std::string name = BrowserClipsExport::browserClipExportFileName(
      blocked.modifiedAt, blocked.url, blocked.title, stableIdOf(blocked.url), utcDates());
  Strings taken;
  // Repeats the export's own way of finding names: take off ".md", add the next counter, put ".md"
  // back. Each step adds two bytes, so 242, 244 and so on up to 254 are taken, seven names in all.
  // The loop ends with the first name that is too long, 256 bytes, and the error must mention
  // exactly that one.
  for (int counter = 2; name.size() <= 255; ++counter) {
    testing_support::writeTextFile(destination / name, "taken");
    taken.push_back(name);
    name = name.substr(0, name.size() - 3) + "-" + std::to_string(counter) + ".md";
  }
  ASSERT_EQ(taken.size(), 7u);

  // The message names the file that failed and gives the system's cause. A name that is too long
  // is not treated as a taken one, or the search for a free suffix would never end.
  EXPECT_EQ(writeFailure(destination.path()), "Failed writing " + name + ": File name too long");
  const Strings entries = sortedEntryNames(destination.path());
  // The seven placed files and the one of the first clip: the failed file leaves nothing behind.
  EXPECT_EQ(entries.size(), taken.size() + 1);
  EXPECT_TRUE(
      fs::exists(destination / BrowserClipsExport::browserClipExportFileName(
                                   first.modifiedAt, first.url, "First", stableIdOf(first.url), utcDates())));
  for (const std::string& entry : entries) EXPECT_EQ(entry.find("Never"), std::string::npos) << entry;
  for (const std::string& entry : taken) EXPECT_EQ(fileText(destination / entry), "taken");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
