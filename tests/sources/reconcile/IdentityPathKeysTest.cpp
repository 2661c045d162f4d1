// The keys identity repair pairs rows with files by: absolute and root-relative path keys (written
// and link-resolved forms, NFC, letter case kept), the content fingerprint, the unchanged-content
// test and the richer-row order. Paths are real files and a symbolic link in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/WholeFile.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/reconcile/IdentityPathKeys.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Row = ItemStore::FilesystemIdentityRow;

// Sorts a copy, so a comparison with both sides passed through it checks which keys there are and
// not the order they come in.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

class IdentityPathKeysTest : public ::testing::Test {
 protected:
  // Root and link are siblings in the resolved temporary folder, so a path through one differs
  // from the same path through the other in a single component.
  void SetUp() override {
    // The folder itself may sit behind a link (TMPDIR), so compare with its resolved form.
    realRoot = fs::canonical(dir.path()) / "root";
    fs::create_directories(realRoot / "a");
    platform::writeFileAtomically(realRoot / "a" / "b.md", "text");
    link = fs::canonical(dir.path()) / "link";
    fs::create_directory_symlink(realRoot, link);
  }

  testing_support::TempDir dir;
  // Holds no link itself, so a path written from it equals its resolved form; that is why the
  // tests can expect a single key for it.
  fs::path realRoot;
  fs::path link;
};

TEST_F(IdentityPathKeysTest, WrittenFormsOfOnePathShareOneAbsoluteKey) {
  // Already in its final form. The one-element result also shows that a written form equal to the
  // resolved one is not listed twice.
  const std::string clean = (realRoot / "a" / "b.md").string();
  EXPECT_EQ(canonicalAbsolutePathKeys(clean), std::vector<std::string>{clean});
  // The folder "a/x" is not created, so the ".." has to be removed from the text of the path;
  // asking the file system for it would fail.
  for (const std::string& written :
       {realRoot.string() + "/a/./b.md/", realRoot.string() + "//a/x/../b.md", "  " + clean + "\n"}) {
    EXPECT_EQ(canonicalAbsolutePathKeys(written), std::vector<std::string>{clean}) << written;
  }
  // A path that no longer exists keeps its key.
  EXPECT_EQ(canonicalAbsolutePathKeys(realRoot.string() + "/gone/./x.md"),
            std::vector<std::string>{realRoot.string() + "/gone/x.md"});
}

TEST_F(IdentityPathKeysTest, PathThroughALinkHasTheLinkAndTheResolvedKey) {
  // The resolved key is added beside the written one and does not replace it, so the path can be
  // matched by either.
  EXPECT_EQ(sorted(canonicalAbsolutePathKeys((link / "a" / "b.md").string())),
            sorted({(link / "a" / "b.md").string(), (realRoot / "a" / "b.md").string()}));
}

TEST_F(IdentityPathKeysTest, KeysAreNfcWithSlashesAndKeepLetterCase) {
  // "é" written decomposed (e + U+0301) becomes the precomposed U+00E9.
  const std::string decomposed = realRoot.string() + "/Caf" + "e\xCC\x81" + ".md";
  const std::string composed = realRoot.string() + "/Caf\xC3\xA9.md";
  EXPECT_EQ(canonicalAbsolutePathKeys(decomposed), std::vector<std::string>{composed});
  // A backslash is an ordinary character in a Linux file name, yet here it counts as a separator:
  // "a\B.md" becomes "a/B.md", with the capital kept.
  EXPECT_EQ(canonicalAbsolutePathKeys(realRoot.string() + "/a\\B.md"),
            std::vector<std::string>{realRoot.string() + "/a/B.md"});
  EXPECT_EQ(relativePathKeys(realRoot.string() + "/Caf" + "e\xCC\x81" + ".md", realRoot),
            std::vector<std::string>{"Caf\xC3\xA9.md"});
}

// The exact keys keep the path's own bytes, so that the names that fold together stay apart there.
TEST_F(IdentityPathKeysTest, ExactKeysKeepTheNamesAsWritten) {
  // The maker gets the root in its link form, and the names below are written through the link
  // too. The files need not exist.
  IdentityPathKeyMaker maker(link);
  for (const std::string& name : {std::string("Caf") + "e\xCC\x81" + ".md", std::string("a\\B.md")}) {
    // The added "." and the trailing slash still disappear from the exact keys; only the bytes of
    // the name itself stay untouched.
    const IdentityPathKeyMaker::Keys keys = maker.keys((link / "." / name).string() + "/");
    EXPECT_EQ(sorted(keys.exactAbsolute), sorted({(link / name).string(), (realRoot / name).string()}));
    // Link and resolved form leave the same remainder below their roots, so one relative key
    // results and not two.
    EXPECT_EQ(keys.exactRelative, std::vector<std::string>{name});
    // For "a\B.md" the folded key is "a/B.md" and the exact one "a\B.md".
    EXPECT_NE(keys.relative, keys.exactRelative);
  }
  EXPECT_TRUE(maker.keys((dir.path() / "elsewhere.md").string()).exactRelative.empty());
  // The root's text is a prefix of this path, but "root-sibling" is another folder: the match has
  // to end at a component boundary.
  EXPECT_TRUE(maker.keys(realRoot.string() + "-sibling/a.md").exactRelative.empty());
}

TEST_F(IdentityPathKeysTest, RelativeKeysCoverBothFormsOfFileAndRoot) {
  // File and root vary independently between link and real form, because rows and settings may
  // hold either one.
  struct Case {
    fs::path file;
    fs::path root;
  };
  for (const Case& c : {Case{realRoot / "a" / "b.md", realRoot}, Case{link / "a" / "b.md", realRoot},
                        Case{realRoot / "a" / "b.md", link}, Case{link / "a" / "./b.md", link}}) {
    // Exactly one key, even where both the written and the resolved form of the file lie below the
    // root.
    EXPECT_EQ(relativePathKeys(c.file.string(), c.root), std::vector<std::string>{"a/b.md"})
        << c.file << " under " << c.root;
  }
}

TEST_F(IdentityPathKeysTest, BlankPathsTheRootAndOutsideFilesHaveNoKeys) {
  for (const std::string& blank : {std::string(), std::string("  "), std::string("\n\t")}) {
    EXPECT_TRUE(canonicalAbsolutePathKeys(blank).empty());
    EXPECT_TRUE(relativePathKeys(blank, realRoot).empty());
  }
  // The root itself, also through the link or with a trailing slash, leaves nothing after the
  // prefix and so gives no key.
  for (const fs::path& notBelow : {realRoot, link, realRoot / "", dir.path() / "elsewhere.md",
                                   fs::path(realRoot.string() + "-sibling/a.md")}) {
    EXPECT_TRUE(relativePathKeys(notBelow.string(), realRoot).empty()) << notBelow;
    EXPECT_TRUE(relativePathKeys(notBelow.string(), link).empty()) << notBelow;
  }
}

TEST(ContentFingerprintKey, CountsAllBytesAndHashesTheFirst128KiB) {
  // The digest is written out here, so this case does not depend on platform::sha256Hex as the
  // later ones do.
  EXPECT_EQ(contentFingerprintKey("abc"),
            "content:3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Untrimmed: the spaces count and are hashed.
  EXPECT_EQ(contentFingerprintKey(" abc\n"), "content:5:" + platform::sha256Hex(" abc\n"));
  // One character but two bytes in UTF-8: the length counts bytes.
  EXPECT_EQ(contentFingerprintKey("\xC3\xA9"), "content:2:" + platform::sha256Hex("\xC3\xA9"));

  // 131072 is 128 * 1024, so the two texts differ only from the first byte that is no longer
  // hashed.
  const std::string shared(131072, 'x');
  const std::string first = shared + std::string(200000 - 131072, 'a');
  const std::string second = shared + std::string(200000 - 131072, 'b');
  EXPECT_EQ(contentFingerprintKey(first), contentFingerprintKey(second));
  EXPECT_EQ(contentFingerprintKey(first), "content:200000:" + platform::sha256Hex(shared));
  // The hashed part is the same, but the length goes from 200000 to 200001, which alone changes
  // the key.
  EXPECT_NE(contentFingerprintKey(first), contentFingerprintKey(first + "c"));
}

TEST(ContentFingerprintKey, BlankTextsAndPlaceholdersHaveNone) {
  for (const std::string text :
       {"", "  ", "\n", "[Image - OCR pending]", " [Image - OCR pending]\n", "[HTML - Extraction pending]",
        "[HTML - Readability pending]", "[HTML - Press \xE2\xAC\x87 to extract]"}) {
    EXPECT_EQ(contentFingerprintKey(text), std::nullopt) << text;
    // Among these inputs a bracket marks the placeholders. Blank texts have no fingerprint either,
    // but do not count as placeholders.
    EXPECT_EQ(isIdentityFingerprintPlaceholder(text), !text.empty() && text.find('[') != std::string::npos);
  }
  // The list above holds five bracketed texts, two of which are the same placeholder with and
  // without blanks around it.
  EXPECT_EQ(identityFingerprintPlaceholders().size(), 4u);
  // Only the whole trimmed text is compared, so one more character makes it ordinary content with
  // a fingerprint.
  EXPECT_TRUE(contentFingerprintKey("[Image - OCR pending]x").has_value());
  EXPECT_FALSE(isIdentityFingerprintPlaceholder("[Image - OCR pending]x"));
}

TEST(IsRepairContentUnchanged, MatchingHashOrUntouchedPlaceholder) {
  using std::chrono::milliseconds;
  const DbDate row = DbDate{} + std::chrono::hours(1000);
  const std::string placeholder = "[HTML - Extraction pending]";
  const std::string hash = computeStoredContentHash("body");
  struct Case {
    std::optional<std::string> probe;
    std::optional<std::string> rowHash;
    DbDate file;
    bool unchanged;
  };
  // Dates count only for placeholders: "body" without a stored hash is changed even at equal
  // dates. A placeholder passes when the file is at most a second newer, so 1000 ms is unchanged
  // and 1500 ms is not; a differing hash does not matter to it.
  const std::vector<Case> cases = {
      {std::nullopt, hash, row, false},
      {"body", hash, row + std::chrono::hours(5), true},  // the hash decides, not the dates
      {"body!", hash, row, false},
      {"body", std::nullopt, row, false},
      {placeholder, std::nullopt, row + milliseconds(1000), true},
      {" " + placeholder + "\n", "other", row - milliseconds(1), true},
      {placeholder, std::nullopt, row + milliseconds(1500), false},
      {"[Image - OCR pending]x", std::nullopt, row, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRepairContentUnchanged(c.probe, c.rowHash, c.file, row), c.unchanged)
        << c.probe.value_or("<none>");
  }
}

// Everything but the id keeps its default, so a case sets only the criteria it is about.
Row identityRow(std::int64_t id) {
  Row row;
  row.id = id;
  return row;
}

TEST(IsFilesystemRowRicher, FirstDifferingCriterionDecides) {
  struct Case {
    const char* name;
    Row richer;
    Row poorer;
  };
  // The parameter is generic because each lambda passed in has its own type.
  auto with = [](std::int64_t id, auto change) {
    Row row = identityRow(id);
    change(row);
    return row;
  };
  const DbDate later = DbDate{} + std::chrono::hours(2);
  // Up to "last indexed" the richer row has id 9 and the poorer id 1, so the final lower-id rule
  // would pick the wrong one. The poorer row also leads in the next criterion where there is one:
  // in "summaries summed" 1 + 2 = 3 beats 2 despite the other's model title. In "model title" the
  // blank title has to count as none, or the three model tags would decide.
  const std::vector<Case> cases = {
      {"state beats chunks", with(9, [](Row& r) { r.processingState = 8; }),
       with(1,
            [](Row& r) {
              r.processingState = 7;
              r.chunkCount = 40;
            })},
      {"chunks", with(9, [](Row& r) { r.chunkCount = 1; }), with(1, [](Row& r) { r.summaryCount = 5; })},
      {"summaries summed",
       with(9,
            [](Row& r) {
              r.summaryCount = 1;
              r.fullSummaryCount = 2;
            }),
       with(1,
            [](Row& r) {
              r.summaryCount = 2;
              r.titleModel = "m";
            })},
      {"model title", with(9, [](Row& r) { r.titleModel = "model"; }),
       with(1,
            [](Row& r) {
              r.titleModel = "  ";
              r.llmTagCount = 3;
            })},
      {"model tags", with(9, [](Row& r) { r.llmTagCount = 1; }),
       with(1, [](Row& r) { r.totalTagCount = 9; })},
      {"all tags", with(9, [](Row& r) { r.totalTagCount = 1; }), with(1, [](Row& r) { r.isStarred = true; })},
      {"star", with(9, [](Row& r) { r.isStarred = true; }), with(1, [&](Row& r) { r.lastIndexed = later; })},
      {"last indexed", with(9, [&](Row& r) { r.lastIndexed = later; }), with(1, [](Row&) {})},
      {"indexed at 1970 equals none", with(1, [](Row& r) { r.lastIndexed = DbDate{}; }),
       with(9, [](Row&) {})},
      {"lower id", identityRow(3), identityRow(4)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(isFilesystemRowRicher(c.richer, c.poorer)) << c.name;
    // The reverse call has to fail too; a test that answered true both ways would otherwise pass.
    EXPECT_FALSE(isFilesystemRowRicher(c.poorer, c.richer)) << c.name;
  }
  // A row is not richer than itself, as a strict ordering requires.
  EXPECT_FALSE(isFilesystemRowRicher(identityRow(3), identityRow(3)));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
