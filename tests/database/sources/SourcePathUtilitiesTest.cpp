/*
 * Checks how folder paths are reduced to comparison keys and how an Obsidian vault is recognised,
 * using real folders and links in a temporary directory. The fixture creates one folder and a link
 * to it, and its tests compare the keys of various spellings with that folder's canonical path.
 * The remaining tests cover slash trimming, root and blank input, and the vault check.
 */
#include "database/sources/SourcePathUtilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// The last character survives even when it is a slash, so the root stays "/" and does not become
// empty. Slashes inside the path and spaces are left alone: "/a//b" is unchanged and " /" becomes
// " ".
TEST(SourcePathUtilitiesTest, TrimTrailingSlashesKeepsAtLeastOneCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},    {"/", "/"},       {"//", "/"},       {"///", "/"},       {"/a//", "/a"}, {"a", "a"},
      {"a/", "a"}, {"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a//b", "/a//b"}, {" /", " "},    {"é/", "é"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(SourcePathUtilities::trimTrailingSlashes(input), expected) << '"' << input << '"';
  }
}

// Gives each test its own folder "Vault" and a link "link" pointing to it, plus the resolved path
// both should lead to.
class SourcePathKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "Vault");
    fs::create_directory_symlink(dir.path() / "Vault", dir.path() / "link");
    // The temporary folder itself may sit behind a link; keys are resolved paths.
    vault = fs::canonical(dir.path() / "Vault").string();
  }

  // Joins text without resolving anything, so links and odd spellings reach the code under test as
  // written. The argument must be relative, because joining an absolute path would replace the
  // folder.
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }

  testing_support::TempDir dir;
  std::string vault;
};

TEST_F(SourcePathKeyTest, SpellingsOfOneFolderGiveOneKey) {
  const std::string root = dir.path().string();
  // Covers surrounding whitespace, repeated slashes, "." and ".." parts and the link. The folder
  // "missing" is never created, so "missing/.." has to be removed from the text; a lookup on disk
  // would fail there.
  const std::vector<std::string> spellings = {
      at("Vault"),      " " + at("Vault") + "/ ", "\n\t" + at("Vault") + "\n", at("Vault") + "//",
      root + "//Vault", root + "/./Vault/.",      root + "/missing/../Vault",  at("link"),
      at("link") + "/",
  };
  for (const std::string& spelling : spellings) {
    EXPECT_EQ(SourcePathUtilities::pathComparisonKey(spelling), vault) << '"' << spelling << '"';
    EXPECT_EQ(SourcePathUtilities::normalizePath(spelling), vault) << '"' << spelling << '"';
  }
}

// Needs a temporary folder on a case-sensitive file system, where "vault" and "Vault" can exist
// side by side.
TEST_F(SourcePathKeyTest, LetterCaseIsKeptBecauseTheFileSystemDistinguishesIt) {
  // "vault" does not exist yet, so its key keeps the last part as written; after the folder is
  // created the key must match its canonical path.
  const std::string lower = SourcePathUtilities::pathComparisonKey(at("vault"));
  EXPECT_NE(lower, SourcePathUtilities::pathComparisonKey(at("Vault")));
  fs::create_directory(dir.path() / "vault");
  EXPECT_EQ(SourcePathUtilities::pathComparisonKey(at("vault")),
            fs::canonical(dir.path() / "vault").string());
  EXPECT_NE(SourcePathUtilities::pathComparisonKey(at("vault")),
            SourcePathUtilities::pathComparisonKey(at("Vault")));
}

// A path need not exist to get a key: "link/gone/child/" resolves "link", then appends
// "gone/child" without the final slash.
TEST_F(SourcePathKeyTest, LinksResolveForTheExistingPartAndTheRestStaysAsWritten) {
  EXPECT_EQ(SourcePathUtilities::pathComparisonKey(at("link") + "/gone/child/"), vault + "/gone/child");
  // "." and ".." go before links are resolved, so ".." after a link climbs the path as written.
  EXPECT_EQ(SourcePathUtilities::pathComparisonKey(at("link") + "/../Vault"), vault);
  // The folder has to exist before the comparison, since fs::canonical throws for a missing path.
  fs::create_directory(dir.path() / "Other");
  EXPECT_EQ(SourcePathUtilities::pathComparisonKey(at("link") + "/../Other"),
            fs::canonical(dir.path() / "Other").string());
}

// The working directory belongs to the whole process. The keys are computed while it points at the
// temporary folder, and it is put back before the comparisons so that later tests see the old one.
TEST_F(SourcePathKeyTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::string relative = SourcePathUtilities::pathComparisonKey("link/");
  const std::string dotted = SourcePathUtilities::pathComparisonKey("./Vault");
  fs::current_path(previous);
  EXPECT_EQ(relative, vault);
  EXPECT_EQ(dotted, vault);
}

TEST(SourcePathUtilitiesTest, RootAndBlankPaths) {
  EXPECT_EQ(SourcePathUtilities::normalizePath("/"), "/");
  EXPECT_EQ(SourcePathUtilities::normalizePath("//"), "/");
  // The root has no parent, so ".." there is dropped.
  EXPECT_EQ(SourcePathUtilities::normalizePath("/.."), "/");
  // A blank path names no folder rather than the working directory.
  for (const char* blank : {"", " ", "\n\t "}) {
    EXPECT_EQ(SourcePathUtilities::normalizePath(blank), "") << '"' << blank << '"';
    EXPECT_EQ(SourcePathUtilities::pathComparisonKey(blank), "") << '"' << blank << '"';
  }
}

// The marker must be a directory: a regular file named ".obsidian" does not count, while a link to
// a directory does. A missing folder answers false instead of throwing.
TEST(SourcePathUtilitiesTest, ObsidianVaultNeedsADotObsidianDirectory) {
  testing_support::TempDir dir;
  const fs::path vault = dir.path() / "vault";
  const fs::path fileNotVault = dir.path() / "file";
  const fs::path linkedVault = dir.path() / "linked";
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(vault / ".obsidian");
  fs::create_directory(fileNotVault);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // checks run.
  std::ofstream(fileNotVault / ".obsidian") << "{}";
  fs::create_directory(linkedVault);
  fs::create_directory_symlink(vault / ".obsidian", linkedVault / ".obsidian");
  fs::create_directory(plain);

  EXPECT_TRUE(SourcePathUtilities::isObsidianVault(vault));
  EXPECT_FALSE(SourcePathUtilities::isObsidianVault(fileNotVault));
  EXPECT_TRUE(SourcePathUtilities::isObsidianVault(linkedVault));
  EXPECT_FALSE(SourcePathUtilities::isObsidianVault(plain));
  EXPECT_FALSE(SourcePathUtilities::isObsidianVault(dir.path() / "missing"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
