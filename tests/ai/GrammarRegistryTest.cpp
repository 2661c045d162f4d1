// Grammar files are looked up in the resources folder, in three places in a fixed order; the
// program ships none.
#include "ai/GrammarRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Resources.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Looks up grammar files in a temporary folder that is filled step by step, and in the program's
// real resources folder, where none may be found. The helper creates missing parent folders and
// writes a small grammar, so a test can place a file at any depth with one call. Lookups go
// through url, which gives a path, or path, which gives the same place as a string.
void writeFile(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "root ::= \"x\"\n";
}

TEST(GrammarRegistryTest, ProgramShipsNoGrammar) {
  for (GrammarKind kind :
       {GrammarKind::microSummary, GrammarKind::itemSummary, GrammarKind::tags, GrammarKind::titleAndTags}) {
    EXPECT_EQ(GrammarRegistry::url(kind, platform::resourcesDirectory()), std::nullopt) << toString(kind);
  }
  // With no resources folder at all the answer is empty too; no other place is tried.
  EXPECT_EQ(GrammarRegistry::path(GrammarKind::tags, std::nullopt), std::nullopt);
}

TEST(GrammarRegistryTest, FirstPlaceInOrderWins) {
  testing_support::TempDir dir;
  EXPECT_EQ(GrammarRegistry::path(GrammarKind::titleAndTags, dir.path()), std::nullopt);

  // Files are added from the weakest place to the strongest, and the earlier ones stay. Each new
  // file must therefore win over those already there: the root, then AIGrammars, then
  // Resources/AIGrammars.
  writeFile(dir / "title_and_tags.gbnf");
  EXPECT_EQ(GrammarRegistry::url(GrammarKind::titleAndTags, dir.path()), dir / "title_and_tags.gbnf");
  writeFile(dir / "AIGrammars" / "title_and_tags.gbnf");
  EXPECT_EQ(GrammarRegistry::url(GrammarKind::titleAndTags, dir.path()),
            dir / "AIGrammars" / "title_and_tags.gbnf");
  writeFile(dir / "Resources" / "AIGrammars" / "title_and_tags.gbnf");
  EXPECT_EQ(GrammarRegistry::path(GrammarKind::titleAndTags, dir.path()),
            (dir / "Resources" / "AIGrammars" / "title_and_tags.gbnf").string());

  // Only the kind's own file name with the grammar extension counts; a folder of that name does not.
  EXPECT_EQ(GrammarRegistry::url(GrammarKind::microSummary, dir.path()), std::nullopt);
  std::filesystem::create_directories(dir / "micro_summary.gbnf");
  // The folder is right here and the extension wrong, while the entry above has the right name but
  // is a directory.
  writeFile(dir / "AIGrammars" / "micro_summary.txt");
  EXPECT_EQ(GrammarRegistry::url(GrammarKind::microSummary, dir.path()), std::nullopt);
}

TEST(GrammarRegistryTest, FileNamesAndKindNames) {
  EXPECT_EQ(GrammarRegistry::filename(GrammarKind::microSummary), "micro_summary");
  EXPECT_EQ(GrammarRegistry::filename(GrammarKind::itemSummary), "item_summary");
  EXPECT_EQ(GrammarRegistry::filename(GrammarKind::tags), "tags");
  EXPECT_EQ(GrammarRegistry::filename(GrammarKind::titleAndTags), "title_and_tags");
  EXPECT_EQ(toString(GrammarKind::titleAndTags), "titleAndTags");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
