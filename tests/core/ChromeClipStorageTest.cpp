/*
 * Pins down which folders hold saved clips and how the Chrome extension identifier is chosen. The
 * folder tests work in a sandbox, putting files or folders where the lookup will meet them and
 * comparing the returned paths with ones built by the fixture. The identifier tests write an
 * override to a settings file under the sandbox root, hand over a build value, and expect the
 * override to win when it holds usable text. Where output matters, stdout is captured around the
 * call.
 */
#include "core/clips/ChromeClipStorage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvelPathsTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;

// Both helpers just join paths and create nothing, so a folder exists on disk only if the test or
// the call under test made it. One builds on the data home, the other on the group containers
// below the home folder.
class ChromeClipStorageTest : public testing_support::StorageSandboxTest {
 protected:
  fs::path currentFolder() const { return data_ / "group.ch.halvenor.Quorvel/WebClips"; }
  fs::path homeGroupFolder(const char* group) const {
    return home_ / "Library/Group Containers" / group / "WebClips";
  }
};

TEST_F(ChromeClipStorageTest, ClipsFolderIsCreatedInTheGroupContainer) {
  EXPECT_EQ(ChromeClipStorage::clipsDirectoryURL(), currentFolder());
  EXPECT_TRUE(fs::is_directory(currentFolder()));

  // The marker file shows that a second call accepts the existing folder and leaves its contents
  // alone; deleting and recreating the folder would lose it.
  touch(currentFolder() / "clip.json");
  EXPECT_EQ(ChromeClipStorage::clipsDirectoryURL(), currentFolder());
  EXPECT_TRUE(fs::exists(currentFolder() / "clip.json"));
}

TEST_F(ChromeClipStorageTest, FailureToCreateTheClipsFolderIsThrown) {
  // A directory cannot be created below a regular file, so making WebClips fails whatever the
  // permissions are.
  touch(data_ / "group.ch.halvenor.Quorvel");  // a file where the container should be
  try {
    ChromeClipStorage::clipsDirectoryURL();
    FAIL() << "expected PlatformError";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "ChromeClipStorage");
    EXPECT_EQ(error.code, 2);
    EXPECT_NE(std::string(error.what()), "");
  }
}

TEST_F(ChromeClipStorageTest, CompatibleFoldersComeInOrderWithoutDuplicates) {
  // Of the folders below the home's group containers, just this one is made. The tarvin folder
  // there is left out, which is why the expected list names tarvin under the data home alone.
  fs::create_directories(homeGroupFolder("K7TQ2PLM9X.ch.halvenor.Quorvel"));
  const fs::path preferred = root_ / "preferred";

  const std::vector<fs::path> expected = {
      preferred,
      currentFolder(),
      data_ / "K7TQ2PLM9X.ch.halvenor.Quorvel/WebClips",  // listed whether it exists or not
      homeGroupFolder("K7TQ2PLM9X.ch.halvenor.Quorvel"),  // listed because it exists
      data_ / "group.ch.tarvin.Quorvel/WebClips",
  };
  // A preferred address written differently still counts as the same folder, first in line.
  EXPECT_EQ(ChromeClipStorage::compatibleClipsDirectoryURLs(root_ / "preferred/./x/../", true), expected);
  // With the flag off, the older folders drop out even though one of them still exists on disk.
  EXPECT_EQ(ChromeClipStorage::compatibleClipsDirectoryURLs(preferred, false),
            (std::vector<fs::path>{preferred, currentFolder()}));
  EXPECT_EQ(ChromeClipStorage::compatibleClipsDirectoryURLs(std::nullopt, false),
            std::vector<fs::path>{currentFolder()});
  // Appending an empty path adds a trailing separator, which makes two fs::path values unequal.
  // The folder must still be recognised as the current one and listed once.
  EXPECT_EQ(ChromeClipStorage::compatibleClipsDirectoryURLs(currentFolder() / "", false),
            std::vector<fs::path>{currentFolder()});
}

TEST_F(ChromeClipStorageTest, OlderGroupFolderReachedTwoWaysIsListedOnce) {
  // Point the data home at the older group-container folder, so that both ways lead to one place.
  const fs::path groupContainers = home_ / "Library/Group Containers";
  // The older folder is now both a data home entry and an existing home entry. The trailing slash
  // also spells this root differently from the one reached through the home folder.
  env_.set("XDG_DATA_HOME", groupContainers.string() + "/");
  fs::create_directories(homeGroupFolder("group.ch.tarvin.Quorvel"));

  const auto folders = ChromeClipStorage::compatibleClipsDirectoryURLs(std::nullopt, true);
  EXPECT_EQ(folders, (std::vector<fs::path>{groupContainers / "group.ch.halvenor.Quorvel/WebClips",
                                            groupContainers / "K7TQ2PLM9X.ch.halvenor.Quorvel/WebClips",
                                            groupContainers / "group.ch.tarvin.Quorvel/WebClips"}));
}

TEST_F(ChromeClipStorageTest, CompatibleFoldersSkipTheCurrentOneWhenItCannotBeHad) {
  // In this state asking for the current folder alone throws, as tested above. The list must
  // instead come back with the remaining folders in their usual order.
  touch(data_ / "group.ch.halvenor.Quorvel");
  const auto folders = ChromeClipStorage::compatibleClipsDirectoryURLs(root_ / "preferred", true);
  EXPECT_EQ(folders,
            (std::vector<fs::path>{root_ / "preferred", data_ / "K7TQ2PLM9X.ch.halvenor.Quorvel/WebClips",
                                   data_ / "group.ch.tarvin.Quorvel/WebClips"}));
}

TEST(ChromeClipStorageStandardizedPathTest, NormalisesWithoutTrailingSeparatorAndKeepsCase) {
  // In the second row "." vanishes, ".." removes b and the trailing slashes go, leaving /a/C with
  // its capital. The root keeps its slash, since without it nothing would remain.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/a/b/", "/a/b"}, {"/a/./b/../C//", "/a/C"}, {"//a//b", "/a/b"}, {"/", "/"}, {"/A/b", "/A/b"}};
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ChromeClipStorage::standardizedPath(input), fs::path(expected)) << input;
  }
}

// ---- Extension identifier ----

struct ExtensionIdCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  // An absent value leaves the key unset, which is a different case from storing blank text.
  std::optional<std::string> userOverride;
  std::optional<std::string> built;
  std::optional<std::string> expected;
};

class ChromeExtensionConfigTest : public testing_support::StorageSandboxTest {};
// TEST_P needs the parameter interface to read its row through GetParam; the plain fixture above
// serves the TEST_F cases.
class ChromeExtensionConfigCasesTest : public testing_support::StorageSandboxTest,
                                       public ::testing::WithParamInterface<ExtensionIdCase> {};

TEST_P(ChromeExtensionConfigCasesTest, OverrideThenConfiguredBuildValue) {
  const auto& c = GetParam();
  platform::UserDefaults defaults(root_ / "settings.json");
  if (c.userOverride) defaults.setString("chromeExtensionIdOverride", *c.userOverride);
  BuildInfo::Values values;
  if (c.built) values.emplace(std::string(BuildInfo::kChromeExtensionIdKey), *c.built);

  EXPECT_EQ(ChromeExtensionConfig::resolvedExtensionId(defaults, BuildInfo(values)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ChromeExtensionConfig, ChromeExtensionConfigCasesTest,
    ::testing::Values(
        ExtensionIdCase{"PlaceholderGivesNothing", std::nullopt, "__SET_CHROME_EXTENSION_ID__", std::nullopt},
        ExtensionIdCase{"PaddedPlaceholderGivesNothing", std::nullopt, " __SET_CHROME_EXTENSION_ID__\n",
                        std::nullopt},
        ExtensionIdCase{"MissingKeyGivesNothing", std::nullopt, std::nullopt, std::nullopt},
        ExtensionIdCase{"BlankBuildValueGivesNothing", std::nullopt, " \t", std::nullopt},
        ExtensionIdCase{"BuildValueTrimmed", std::nullopt, "  abcdefgh\n", "abcdefgh"},
        ExtensionIdCase{"OverrideTrimmed", " \tmyextension\n ", "__SET_CHROME_EXTENSION_ID__", "myextension"},
        ExtensionIdCase{"OverrideBeatsBuildValue", "mine", "built", "mine"},
        ExtensionIdCase{"BlankOverrideFallsBack", "  \n", "built", "built"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChromeExtensionConfigTest, OverrideMustBeText) {
  platform::UserDefaults defaults(root_ / "settings.json");
  // If the number were turned into text the result would be "42". A value of another type has to
  // count as no override, so the build value is used.
  defaults.setInteger("chromeExtensionIdOverride", 42);
  const BuildInfo buildInfo(BuildInfo::Values{{std::string(BuildInfo::kChromeExtensionIdKey), "built"}});
  EXPECT_EQ(ChromeExtensionConfig::resolvedExtensionId(defaults, buildInfo), "built");
}

TEST_F(ChromeExtensionConfigTest, ManifestIdentifierLogsOnlyWhenMissing) {
  platform::UserDefaults defaults(root_ / "settings.json");
  // The placeholder is present as a value but counts as missing, so this build resolves to nothing
  // until an override is stored.
  const BuildInfo placeholder(
      BuildInfo::Values{{std::string(BuildInfo::kChromeExtensionIdKey), "__SET_CHROME_EXTENSION_ID__"}});

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ChromeExtensionConfig::manifestExtensionIdOrLog(defaults, placeholder), std::nullopt);
  const std::string missing = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(
      missing.find("ChromeExtensionConfig: ChromeExtensionID is missing or placeholder. Set it in Info.plist "
                   "or override via UserDefaults before enabling the browser source."),
      std::string::npos)
      << missing;

  // The build value is still the placeholder; the override alone makes the identifier resolve, and
  // then nothing at all may be printed.
  defaults.setString("chromeExtensionIdOverride", "mine");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ChromeExtensionConfig::manifestExtensionIdOrLog(defaults, placeholder), "mine");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
