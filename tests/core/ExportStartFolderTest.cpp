// Where a dialog that asks where to write an export opens, over real folders in a temp folder: the
// last export's folder, else Documents, else home, and never a folder the program watches or one
// inside it, also when a link leads there.
#include "core/shell/FolderPicker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::TempDir;

class ExportStartFolderTest : public testing::Test {
 protected:
  ExportStartFolderTest() {
    for (const char* folder : {"home/Documents/Notes/Trips", "home/Exports", "home/Vault"})
      fs::create_directories(dir.path() / folder);
  }
  // Through the temp folder's real path, which a link above it would otherwise make another name of.
  fs::path at(const std::string& relative) const { return fs::canonical(dir.path()) / relative; }

  TempDir dir;
};

TEST_F(ExportStartFolderTest, TheLastExportsFolderThenDocumentsThenHomeOutsideEveryWatchedFolder) {
  struct Case {
    const char* label;
    std::optional<std::string> lastExport;
    std::string documents;
    std::vector<std::string> watched;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a new user's first export", std::nullopt, "home/Documents", {}, "home/Documents"},
      {"where the last export went", "home/Exports", "home/Documents", {"home/Vault"}, "home/Exports"},
      {"a last export's folder that is gone", "home/Gone", "home/Documents", {}, "home/Documents"},
      {"no Documents folder", std::nullopt, "home/NoDocuments", {}, "home"},
      {"the last export went into a watched folder", "home/Vault", "home/Documents", {"home/Vault"}, "home"},
      {"into a folder inside a watched one",
       "home/Documents/Notes/Trips",
       "home/Documents",
       {"home/Documents/Notes"},
       "home/Documents"},
      {"Documents itself watched", std::nullopt, "home/Documents", {"home/Documents"}, "home"},
      {"watched written with a trailing separator",
       std::nullopt,
       "home/Documents",
       {"home/Documents/"},
       "home"},
      {"watched folders nested in each other",
       "home/Documents/Notes/Trips",
       "home/Documents",
       {"home/Documents/Notes/Trips", "home/Documents"},
       "home"},
      {"a watched folder inside the start folder is no matter",
       std::nullopt,
       "home/Documents",
       {"home/Documents/Notes"},
       "home/Documents"},
      {"a folder whose name only begins like a watched one",
       "home/Exports",
       "home/Documents",
       {"home/Export"},
       "home/Exports"},
  };
  for (const Case& c : cases) {
    const std::optional<fs::path> last =
        c.lastExport ? std::optional<fs::path>(at(*c.lastExport)) : std::nullopt;
    std::vector<fs::path> watched;
    for (const std::string& folder : c.watched) watched.push_back(at(folder));
    const std::optional<fs::path> start = exportStartFolder(last, at(c.documents), at("home"), watched);
    EXPECT_EQ(start, c.expected ? std::optional<fs::path>(at(*c.expected)) : std::nullopt) << c.label;
  }
}

TEST_F(ExportStartFolderTest, ALinkIntoAWatchedFolderIsTheWatchedFolder) {
  fs::create_directory_symlink(at("home/Vault"), at("home/VaultLink"));
  EXPECT_EQ(exportStartFolder(at("home/VaultLink"), at("home/Documents"), at("home"), {at("home/Vault")}),
            at("home"));
  // The watched folder named through the link, the last export through its own name.
  EXPECT_EQ(exportStartFolder(at("home/Vault"), at("home/Documents"), at("home"), {at("home/VaultLink")}),
            at("home"));
  // Relative folders stand for nothing.
  EXPECT_EQ(exportStartFolder(fs::path("Vault"), fs::path("Documents"), fs::path("home"), {}), std::nullopt);
  // The whole disk watched leaves the root, the highest there is.
  EXPECT_EQ(exportStartFolder(at("home/Exports"), at("home/Documents"), at("home"), {fs::path("/")}),
            fs::path("/"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
