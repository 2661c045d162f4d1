// The Chrome tile of the Sources pane as a user meets it, under the offscreen platform: the real
// install flow over the real stager (staging the extension this build ships, beside a database in a
// temporary folder) and the real host installer (a temporary browsers' folder holding Chromium's
// profile, the build's own extension id), with the Qt instructions panel; the connector
// confirmation is answered "Install Connector".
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

struct IgnoringLauncher final : platform::ProcessLauncher {
  bool launch(const std::vector<std::string>&) override { return true; }
};

struct NoDefaultBrowser final : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override { return std::nullopt; }
};

class ChromeTileInstallTest : public testing::Test, protected testing_support::SourcesPaneWorld {
 protected:
  ChromeTileInstallTest() : installerDefaults(folders.path() / "settings.json") {
    testing_support::qtApplication();
    fs::create_directories(support);
    fs::create_directories(config / "chromium");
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
      auto made =
          std::make_unique<QtChromeExtensionInstructionsPanel>(std::move(request), pasteboard, launcher);
      panel = made.get();
      return made;
    };
    flow = ChromeExtensionInstallFlow::make(std::move(chrome));
    services.makeSourceLaunchFlows = [this](std::function<void()>) {
      return std::make_unique<SourceSetupFlows>(
          SourceSetupFlows::Collaborators{&main, &alerts, {}, {}, flow});
    };
  }

  SourceLauncherTileButton* tile(SourceLaunchAction action) const {
    for (SourceLauncherTileButton* candidate : pane->sourceLauncherView()->tileButtons()) {
      if (candidate->launchAction() == action) return candidate;
    }
    return nullptr;
  }

  testing_support::TempDir folders;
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

TEST_F(ChromeTileInstallTest, TheTileStagesTheExtensionWritesChromiumsManifestAndShowsThePanel) {
  pane = std::make_unique<SourcesSettingsViewController>(services);
  pane->loadViewIfNeeded();
  manual.runUntilIdle();
  ASSERT_NE(tile(SourceLaunchAction::chrome), nullptr);
  tile(SourceLaunchAction::chrome)->click();
  manual.runUntilIdle();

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

  // Chromium's manifest allows the build's own extension id and names the clip receiver.
  const std::optional<std::string> written = platform::readWholeFileIfPresent(
      config / "chromium" / "NativeMessagingHosts" / "com.tarvin.quorvel.clipper.json");
  ASSERT_TRUE(written.has_value());
  const nlohmann::json manifest = nlohmann::json::parse(*written);
  const std::optional<std::string> id =
      ChromeExtensionConfig::resolvedExtensionId(installerDefaults, BuildInfo::main());
  ASSERT_TRUE(id.has_value()) << "the build has no extension id";
  EXPECT_EQ(manifest["allowed_origins"], nlohmann::json::array({"chrome-extension://" + *id + "/"}));
  EXPECT_EQ(manifest["path"], hostOf(programFolder).string());

  // The instructions panel, in front, pointing at the staged folder.
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->window()->isVisible());
  EXPECT_EQ(panel->folderChip()->text(), "ChromeExtension");
  EXPECT_EQ(panel->pathLabel()->text(), QString::fromStdString(staged.string()));
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));
  QStringList texts;
  for (const QLabel* label : panel->window()->findChildren<QLabel*>()) texts << label->text();
  const QString instructions = texts.filter("Load unpacked").value(0);
  EXPECT_TRUE(instructions.contains("\n1. Open Chromium.\n")) << instructions.toStdString();
  EXPECT_TRUE(instructions.contains("Turn on Developer mode")) << instructions.toStdString();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
