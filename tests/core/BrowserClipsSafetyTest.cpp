/*
 * Checks how a clip's id becomes a file name and a Set's id becomes a folder for the copies kept
 * beside the database. An id is reduced to a 64-digit key, either taken from the id itself or made
 * by hashing it, and the key plus ".md" names the file. The Set id can be read from a source
 * namespace, and it has to pass as a single plain folder name before a path is built. The folder
 * tests run in a storage sandbox whose database path is set by the fixture.
 */
#include "core/clips/BrowserClipsSafety.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvelPathsTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Serves both as the expected hash of "abc" and as the ready-made digest inside the "url:" ids
// below.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of "url:" followed by the first 63 digits of kAbcDigest.
constexpr const char* kShortUrlDigest = "c17fe51a095629e768691e01350dcd2d764f6f6a8b5b67fcb6ca977667c2040e";

// The pair holds the clip id and the key expected for it.
class BrowserClipsSafetyKeyTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(BrowserClipsSafetyKeyTest, KeyIsTheClipDigestOrTheDigestOfTheTrimmedId) {
  EXPECT_EQ(BrowserClipsSafety::safetyStableKey(GetParam().first), GetParam().second) << GetParam().first;
}

// The same digits as kAbcDigest in capitals; the key must come out in lower case, so both
// spellings name one file.
const std::string kAbcUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// After trimming, "url:" with 64 hex digits gives those digits without a second hash. With only 63
// digits the whole text is hashed, prefix included. Any other id is hashed in its trimmed form, so
// "  abc\r\n" and "abc" share a key.
INSTANTIATE_TEST_SUITE_P(BrowserClipsSafety, BrowserClipsSafetyKeyTest,
                         ::testing::Values(std::pair{"url:" + kAbcUpper, std::string(kAbcDigest)},
                                           std::pair{" \turl:" + kAbcUpper + "\n", std::string(kAbcDigest)},
                                           std::pair{"url:" + std::string(kAbcDigest).substr(0, 63),
                                                     std::string(kShortUrlDigest)},
                                           std::pair{std::string(""), std::string(kEmptyDigest)},
                                           std::pair{std::string(" \n\t "), std::string(kEmptyDigest)},
                                           std::pair{std::string("abc"), std::string(kAbcDigest)},
                                           std::pair{std::string("  abc\r\n"), std::string(kAbcDigest)}));

TEST(BrowserClipsSafetyKeyRulesTest, OnlyALowerCasePrefixAndSixtyFourHexDigitsPassThrough) {
  const std::string digest(kAbcDigest);
  const std::vector<std::string> hashed = {
      "URL:" + digest,                      // the prefix is matched as written
      "url:" + digest.substr(0, 63) + "g",  // not a hex digit
      "url:" + digest + "0",                // 65 digits
      "url:" + digest.substr(0, 32) + " " + digest.substr(32),
  };
  // These ids miss the pass-through form by one detail each, so they are hashed like ordinary
  // text: the key differs from the digest they contain but still has 64 digits.
  for (const auto& id : hashed) {
    const std::string key = BrowserClipsSafety::safetyStableKey(id);
    EXPECT_NE(key, digest) << id;
    EXPECT_EQ(key.size(), 64u) << id;
  }
  EXPECT_EQ(BrowserClipsSafety::safetyFileName("abc"), std::string(kAbcDigest) + ".md");
}

TEST(BrowserClipsSafetySetIdTest, SetIdIsTheTrimmedRestOfABrowserClipsNamespace) {
  // Only the ends are trimmed: the space inside "S 1" stays, and so does the letter case. A rest
  // that is blank gives nothing rather than an empty id.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"browser-clips:S1", "S1"},           {"browser-clips: \tS 1\n", "S 1"},
      {"browser-clips:\u00a0S\u2028", "S"},  // Unicode white space counts too
      {"browser-clips:", std::nullopt},     {"browser-clips: \n ", std::nullopt},
      {" browser-clips:S", std::nullopt},  // the prefix must open the namespace
      {"Browser-Clips:S", std::nullopt},    {"browser-clips", std::nullopt},
      {"/Users/me/Notes", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [sourceNamespace, expected] : cases) {
    EXPECT_EQ(BrowserClipsSafety::setId(sourceNamespace), expected) << sourceNamespace;
  }
}

class BrowserClipsSafetyTest : public testing_support::StorageSandboxTest {
 protected:
  void SetUp() override {
    StorageSandboxTest::SetUp();
    // The safety folder is expected beside the database file, so lib/sources.db gives
    // lib/BrowserClipsSafety.
    env_.set("QUORVEL_DB_PATH", (root_ / "lib/sources.db").string());
  }
  fs::path safetyRoot() const { return root_ / "lib/BrowserClipsSafety"; }
};

TEST_F(BrowserClipsSafetyTest, FolderIsNamedByTheTrimmedSetIdAndCreatedOnRequest) {
  // With false the path is only worked out: not even the parent folder lib appears on disk.
  EXPECT_EQ(BrowserClipsSafety::safetyFolderURL(" set-1\n", false), safetyRoot() / "set-1");
  EXPECT_FALSE(fs::exists(root_ / "lib"));

  // With true the missing parents are created as well, since lib did not exist before this call.
  EXPECT_EQ(BrowserClipsSafety::safetyFolderURL("set-1", true), safetyRoot() / "set-1");
  EXPECT_TRUE(fs::is_directory(safetyRoot() / "set-1"));

  EXPECT_EQ(BrowserClipsSafety::safetyFileURL("\tset-1 ", " abc ", true),
            safetyRoot() / "set-1" / (std::string(kAbcDigest) + ".md"));
}

TEST_F(BrowserClipsSafetyTest, SetIdsThatCouldLeaveTheFolderGiveNothing) {
  // The rules apply to the trimmed id, so " .. " is refused like "..". The explicit length 3 keeps
  // the zero byte inside the last string; without it the text would end at "a", an acceptable
  // name.
  const std::vector<std::string> refused = {"",   "  \n", "a/b",  "/abs",    ".",
                                            "..", " .. ", "../x", ".hidden", std::string("a\0b", 3)};
  for (const auto& setId : refused) {
    EXPECT_EQ(BrowserClipsSafety::safetyFolderURL(setId, true), std::nullopt) << '"' << setId << '"';
    EXPECT_EQ(BrowserClipsSafety::safetyFileURL(setId, "abc", true), std::nullopt) << '"' << setId << '"';
  }
  // Every call above asked for creation, so the absence of lib shows that a refused id is turned
  // away before the disk is touched.
  EXPECT_FALSE(fs::exists(root_ / "lib"));
  // Dots inside a name are harmless.
  EXPECT_EQ(BrowserClipsSafety::safetyFolderURL("set.v2..x", false), safetyRoot() / "set.v2..x");
}

TEST_F(BrowserClipsSafetyTest, FailureToCreateIsIgnored) {
  // A file stands where the parent folder should be, so set-1 cannot be created. The path is
  // returned all the same, which means that a returned path does not prove the folder exists.
  touch(root_ / "lib/BrowserClipsSafety");
  EXPECT_EQ(BrowserClipsSafety::safetyFolderURL("set-1", true), safetyRoot() / "set-1");
}

TEST_F(BrowserClipsSafetyTest, UnknownDatabaseLocationGivesNothing) {
  // Without a database location there is nothing to place the folder beside, so even a valid id
  // gives no path.
  env_.unset("QUORVEL_DB_PATH");
  makeDatabaseLocationUnresolvable();
  EXPECT_EQ(BrowserClipsSafety::safetyFolderURL("set-1", true), std::nullopt);
  EXPECT_EQ(BrowserClipsSafety::safetyFileURL("set-1", "abc", true), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
