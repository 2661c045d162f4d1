// The Chromium extension this build ships in its resources, as the stager and the host installer
// rely on it: a Manifest V3 extension whose "key" gives it the very id the host manifests allow,
// asking for no more than it needs, with every file it names present.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BuildInfo.h"
#include "core/ChromeClipStorage.h"
#include "platform/Crypto.h"
#include "platform/Resources.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// How Chromium names an extension that carries a key: the first 16 bytes of the SHA-256 of the
// key's DER bytes, each hexadecimal digit written as a letter from "a" (0) to "p" (15).
std::string extensionIdOfKey(const std::string& key) {
  const std::optional<std::vector<std::uint8_t>> der = platform::base64Decode(key);
  if (!der) return {};
  const std::string hex = platform::sha256Hex(std::string(der->begin(), der->end()));
  std::string id;
  for (char digit : hex.substr(0, 32))
    id += static_cast<char>('a' + (digit <= '9' ? digit - '0' : digit - 'a' + 10));
  return id;
}

class ChromeExtensionBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> resources = platform::resourcesDirectory();
    ASSERT_TRUE(resources.has_value());
    folder = *resources / "ChromeExtension";
    const std::optional<std::string> text = platform::readWholeFileIfPresent(folder / "manifest.json");
    ASSERT_TRUE(text.has_value()) << folder;
    manifest = nlohmann::json::parse(*text);
  }

  fs::path folder;
  nlohmann::json manifest;
};

TEST_F(ChromeExtensionBundleTest, TheKeyGivesTheIdTheHostManifestsAllow) {
  ASSERT_TRUE(manifest.contains("key"));
  const std::string id = extensionIdOfKey(manifest["key"].get<std::string>());
  ASSERT_EQ(id.size(), 32u);
  // The build's own value, with no override in the settings.
  const testing_support::TempDir settings;
  const platform::UserDefaults noOverride(settings.path() / "settings.json");
  EXPECT_EQ(ChromeExtensionConfig::resolvedExtensionId(noOverride, BuildInfo::main()), id);
}

TEST_F(ChromeExtensionBundleTest, ItIsAManifestV3ExtensionAskingOnlyForWhatItUses) {
  EXPECT_EQ(manifest["manifest_version"], 3);
  EXPECT_EQ(manifest["permissions"].get<std::set<std::string>>(),
            (std::set<std::string>{"activeTab", "scripting", "contextMenus", "nativeMessaging"}));
  for (const char* broader : {"host_permissions", "optional_permissions", "optional_host_permissions",
                              "content_scripts", "externally_connectable", "web_accessible_resources"}) {
    EXPECT_FALSE(manifest.contains(broader)) << broader;
  }
  EXPECT_EQ(manifest["commands"]["_execute_action"]["suggested_key"]["default"], "Ctrl+Shift+Y");
}

TEST_F(ChromeExtensionBundleTest, EveryFileItNamesIsThereAndThePackagesAreNotPartOfIt) {
  std::vector<std::string> named = {manifest["background"]["service_worker"].get<std::string>(),
                                    "read-page.js", "vendor/Readability.js", "vendor/turndown.js"};
  for (const auto& [size, icon] : manifest["icons"].items()) named.push_back(icon.get<std::string>());
  for (const auto& [size, icon] : manifest["action"]["default_icon"].items())
    named.push_back(icon.get<std::string>());
  for (const std::string& file : named) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  EXPECT_FALSE(fs::exists(folder / "package.json"));
  EXPECT_FALSE(fs::exists(folder / "package-lock.json"));
  EXPECT_FALSE(fs::exists(folder / "node_modules"));
}

TEST_F(ChromeExtensionBundleTest, TheStagerStagesItWhole) {
  const testing_support::TempDir support;
  const ChromeExtensionStager stager([this]() -> std::optional<fs::path> { return folder.parent_path(); },
                                     [&]() -> std::optional<fs::path> { return support.path(); });
  const fs::path staged = stager.stageOrRefreshFromBundle("bundle_test");
  EXPECT_EQ(ChromeExtensionStager::fingerprintDirectory(staged),
            ChromeExtensionStager::fingerprintDirectory(folder));
  EXPECT_EQ(platform::readWholeFile(staged / "manifest.json"),
            platform::readWholeFile(folder / "manifest.json"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
