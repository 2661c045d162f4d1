// The Chrome tile of the Sources pane as a user meets it, under the offscreen platform: the real
// install flow over the real stager (staging the extension this build ships, beside a database in a
// temporary folder) and the real host installer (a temporary browsers' folder, a PATH and XDG data
// folders of the test's own, the build's own extension id), with the Qt instructions panel; the
// connector confirmation is answered "Install Connector".
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/shell/BuildInfo.h"
#include "core/shell/Pasteboard.h"
#include "platform/AtomicFile.h"
#include "platform/ProcessLauncher.h"
#include "platform/Resources.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/RecordingLauncher.h"
#include "support/TempDir.h"
#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/sources/QtChromeExtensionInstructionsPanel.h"
#include "ui/qt/sources/SourcesSettingsViewController.h"
#include "ui/sources/SourceSetupFlows.h"
#include "ui/sources/SourcesPaneWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// The receiver of a program in <prefix>/bin.
fs::path hostOf(const fs::path& programFolder) {
  return programFolder.parent_path() / "libexec/quorvel/QuorvelClipperHost";
}

using IgnoringLauncher = testing_support::RecordingLauncher;

struct NoDefaultBrowser final : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override { return std::nullopt; }
};

class ChromeTileInstallTest : public testing::Test, protected testing_support::SourcesPaneWorld {
 protected:
  ChromeTileInstallTest() : installerDefaults(folders.path() / "settings.json") {
    testing_support::qtApplication();
    fs::create_directories(support);
    fs::create_directories(hostOf(programFolder).parent_path());
    platform::writeFileAtomically(hostOf(programFolder), "#!/bin/sh\n", 0755);

    ChromeHostInstaller::Options options;
    options.defaults = &installerDefaults;
    options.programDirectoryProvider = [this]() -> std::optional<fs::path> { return programFolder; };
    options.browserConfigurationDirectoryProvider = [this]() -> std::optional<fs::path> { return config; };
    options.defaultBrowser = &defaultBrowser;
    options.mainQueue = &main;
    installer = std::make_unique<ChromeHostInstaller>(std::move(options));

    ChromeExtensionInstallFlow::Services chrome;
    chrome.mainQueue = &main;
    chrome.alerts = &alerts;
    chrome.pasteboard = &pasteboard;
    chrome.stager = &stager;
    chrome.installer = installer.get();
    chrome.makePanel = [this](ChromeExtensionInstallFlow::PanelRequest request) {
      auto made = std::make_unique<QtChromeExtensionInstructionsPanel>(
          std::move(request), pasteboard, DesktopOpener(launcher, main, manual.executor(), &alerts));
      panel = made.get();
      return made;
    };
    flow = ChromeExtensionInstallFlow::make(std::move(chrome));
    services.makeSourceLaunchFlows = [this](std::function<void()>) {
      return std::make_unique<SourceSetupFlows>(
          SourceSetupFlows::Collaborators{&main, &alerts, {}, {}, flow});
    };
  }

  void clickTheChromeTile() {
    pane = std::make_unique<SourcesSettingsViewController>(services);
    pane->loadViewIfNeeded();
    manual.runUntilIdle();
    ASSERT_NE(tile(SourceLaunchAction::chrome), nullptr);
    tile(SourceLaunchAction::chrome)->click();
    manual.runUntilIdle();
  }

  SourceLauncherTileButton* tile(SourceLaunchAction action) const {
    for (SourceLauncherTileButton* candidate : pane->sourceLauncherView()->tileButtons()) {
      if (candidate->launchAction() == action) return candidate;
    }
    return nullptr;
  }

  testing_support::TempDir folders;
  // Where the browsers a system has are found: empty unless a test puts one there.
  testing_support::ScopedEnvironmentVariable searchPath{"PATH", (folders.path() / "bin").string()};
  testing_support::ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folders.path() / "data").string()};
  testing_support::ScopedEnvironmentVariable dataDirs{"XDG_DATA_DIRS", (folders.path() / "share").string()};
  fs::path support = folders.path() / "support";
  fs::path config = folders.path() / "config";
  fs::path programFolder = folders.path() / "bin";
  platform::UserDefaults installerDefaults;
  NoDefaultBrowser defaultBrowser;
  ChromeExtensionStager stager{platform::resourcesDirectory,
                               [this]() -> std::optional<fs::path> { return support; }, manual.executor(),
                               &clock};
  std::unique_ptr<ChromeHostInstaller> installer;
  InMemoryPasteboard pasteboard;
  IgnoringLauncher launcher;
  QtChromeExtensionInstructionsPanel* panel = nullptr;
  std::shared_ptr<ChromeExtensionInstallFlow> flow;
  std::unique_ptr<SourcesSettingsViewController> pane;
};

// A fresh home where Debian's chromium is installed (its program on PATH, its desktop entry in the
// system's applications folder) but was never started, so that it has no folder yet.
TEST_F(ChromeTileInstallTest, TheTileFindsAChromiumThatNeverRanWritesItsManifestAndThePanelNamesIt) {
  fs::create_directories(folders.path() / "bin");
  fs::create_directories(folders.path() / "share/applications");
  platform::writeFileAtomically(folders.path() / "bin/chromium", "#!/bin/sh\n", 0755);
  platform::writeFileAtomically(folders.path() / "share/applications/chromium.desktop", "[Desktop Entry]\n",
                                0644);
  clickTheChromeTile();

  EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Install Browser Connector"});
  EXPECT_TRUE(alerts.shown[0].message.ends_with("\n\nDetected browsers:\nChromium"))
      << alerts.shown[0].message;

  // The extension of this build, staged beside the database.
  const fs::path staged = support / "ChromeExtension";
  const std::optional<fs::path> resources = platform::resourcesDirectory();
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(platform::readWholeFileIfPresent(staged / "manifest.json"),
            platform::readWholeFileIfPresent(*resources / "ChromeExtension" / "manifest.json"));
  EXPECT_TRUE(fs::exists(staged / ".tessaro-staged-extension.json"));

  // Chromium's manifest, in the folder chromium will make at its first start, allows the build's
  // own extension id and names the clip receiver.
  const std::optional<std::string> written = platform::readWholeFileIfPresent(
      config / "chromium" / "NativeMessagingHosts" / "com.tarvin.quorvel.clipper.json");
  ASSERT_TRUE(written.has_value());
  const nlohmann::json manifest = nlohmann::json::parse(*written);
  const std::optional<std::string> id =
      ChromeExtensionConfig::resolvedExtensionId(installerDefaults, BuildInfo::main());
  ASSERT_TRUE(id.has_value()) << "the build has no extension id";
  EXPECT_EQ(manifest["allowed_origins"], nlohmann::json::array({"chrome-extension://" + *id + "/"}));
  EXPECT_EQ(manifest["path"], hostOf(programFolder).string());

  // The instructions panel, in front, pointing at the staged folder and naming the browser served
  // and its folder.
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->window()->isVisible());
  EXPECT_EQ(panel->folderChip()->text(), "ChromeExtension");
  EXPECT_EQ(panel->pathLabel()->text(), QString::fromStdString(staged.string()));
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));
  const QString instructions = panel->instructionsLabel()->text();
  EXPECT_TRUE(instructions.contains(QString::fromStdString("\n\nThe connector is set up for Chromium in " +
                                                           (config / "chromium").string() + ".\n\n")))
      << instructions.toStdString();
  EXPECT_TRUE(instructions.contains("\n1. Open Chromium.\n")) << instructions.toStdString();
  EXPECT_TRUE(instructions.contains("Turn on Developer mode")) << instructions.toStdString();
  EXPECT_TRUE(instructions.contains("Then save a page")) << instructions.toStdString();
}

TEST_F(ChromeTileInstallTest, WithoutABrowserThePanelSaysTheConnectorIsNotSetUpAndWhatToDo) {
  clickTheChromeTile();
  // Answered "Continue".
  ASSERT_EQ(alerts.titles(), std::vector<std::string>{"No Supported Browser Found"});

  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->window()->isVisible());
  const QString instructions = panel->instructionsLabel()->text();
  EXPECT_TRUE(instructions.contains(
      "\n\nThe connector is not set up: no supported Chromium browser was found. Until it is, the extension "
      "cannot save pages to tessaro. Install one (such as Chromium, Google Chrome or Brave), then click the "
      "Chrome tile in Settings \u2192 Sources again.\n\n"))
      << instructions.toStdString();
  EXPECT_FALSE(instructions.contains("The connector is set up")) << instructions.toStdString();
  EXPECT_FALSE(instructions.contains("Then save a page")) << instructions.toStdString();
  EXPECT_FALSE(fs::exists(config));
  // Every line of it has room.
  const QLabel& label = *panel->instructionsLabel();
  EXPECT_GE(label.height(), label.heightForWidth(label.width()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
