// The Chromium install flow on a manual main queue over the real stager and host installer, both on
// folders in a temporary folder (the program's resources, the support folder, the browsers'
// configuration folder), with scripted alerts, a scripted folder dialog, the clipboard in memory
// and a panel fake that records what the flow asks of it.
#include "ui/sources/ChromeExtensionInstallFlow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/BuildInfo.h"
#include "core/shell/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

struct FakeDefaultBrowser : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override { return desktopId; }
  std::optional<std::string> desktopId;
};

struct PanelLog {
  std::vector<ChromeExtensionInstallFlow::PanelRequest> created;
  Strings calls;
};

struct FakePanel final : ChromeExtensionInstructionsPanel {
  explicit FakePanel(PanelLog& log) : log(log) {}
  void update(const fs::path& stagedURL) override { log.calls.push_back("update " + stagedURL.string()); }
  void show() override { log.calls.emplace_back("show"); }
  PanelLog& log;
};

class ChromeExtensionInstallFlowTest : public testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  ChromeExtensionInstallFlowTest()
      : defaults(root.path() / "settings.json"),
        buildInfo(BuildInfo::Values{
            {std::string(BuildInfo::kChromeExtensionIdKey), "__SET_CHROME_EXTENSION_ID__"}}),
        prompt(&main) {
    testing_support::writeTextFile(resources / "ChromeExtension" / "manifest.json", R"({"name": "Clipper"})");
    testing_support::writeTextFile(programFolder.parent_path() / "libexec/quorvel/QuorvelClipperHost",
                                   "#!/bin/sh\n");
    fs::create_directories(support);
    fs::create_directories(config);
    defaults.setString("chromeExtensionIdOverride", kExtensionId);
    ChromeHostInstaller::Options options;
    options.defaults = &defaults;
    options.buildInfo = &buildInfo;
    options.programDirectoryProvider = [this]() -> std::optional<fs::path> { return programFolder; };
    options.browserConfigurationDirectoryProvider = [this]() -> std::optional<fs::path> { return config; };
    options.defaultBrowser = &defaultBrowser;
    options.folderPrompt = &prompt;
    options.mainQueue = &main;
    installer = std::make_unique<ChromeHostInstaller>(std::move(options));

    ChromeExtensionInstallFlow::Services services;
    services.mainQueue = &main;
    services.alerts = &alerts;
    services.pasteboard = &pasteboard;
    services.stager = &stager;
    services.installer = installer.get();
    services.makePanel = [this](ChromeExtensionInstallFlow::PanelRequest request) {
      panels.created.push_back(std::move(request));
      return std::make_unique<FakePanel>(panels);
    };
    flow = ChromeExtensionInstallFlow::make(std::move(services));
    launchFlows =
        std::make_unique<SourceSetupFlows>(SourceSetupFlows::Collaborators{&main, &alerts, {}, {}, flow});
  }

  // The flow from the empty state's Chrome tile, run until it waits for the user or ends.
  void run() {
    onMain([&] { launchFlows->runChromeExtensionInstallFlow("timeline_empty_state_chrome"); });
    manual.runUntilIdle();
  }
  void answer(std::size_t alert, std::size_t button) {
    ASSERT_GT(alerts.handlers.size(), alert);
    // Alerts that only inform take no handler.
    if (alerts.handlers[alert]) alerts.handlers[alert](button);
    manual.runUntilIdle();
  }
  Strings titles() const {
    Strings shown;
    for (const Alert& alert : alerts.shown) shown.push_back(alert.title);
    return shown;
  }
  fs::path manifestOf(const std::string& folder) const {
    return config / folder / "NativeMessagingHosts" / "com.tarvin.quorvel.clipper.json";
  }
  fs::path staged() const { return support / "ChromeExtension"; }

  testing_support::TempDir root;
  fs::path resources = root.path() / "resources";
  fs::path support = root.path() / "support";
  fs::path config = root.path() / "config";
  fs::path programFolder = root.path() / "opt" / "bin";
  platform::UserDefaults defaults;
  BuildInfo buildInfo;
  FakeDefaultBrowser defaultBrowser;
  testing_support::ScriptedFolderPrompt prompt;
  std::optional<fs::path> resourcesProvided = resources;
  ChromeExtensionStager stager{[this] { return resourcesProvided; },
                               [this]() -> std::optional<fs::path> { return support; }, manual.executor(),
                               &clock};
  std::unique_ptr<ChromeHostInstaller> installer;
  testing_support::HeldAlerts alerts;
  InMemoryPasteboard pasteboard;
  PanelLog panels;
  std::shared_ptr<ChromeExtensionInstallFlow> flow;
  std::unique_ptr<SourceSetupFlows> launchFlows;
};

TEST_F(ChromeExtensionInstallFlowTest, AFailedStagingShowsOnlyItsAlertWithItsLoggedReason) {
  resourcesProvided = root.path() / "missing";
  testing::internal::CaptureStdout();
  run();
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(titles(), Strings{"Could Not Install Chrome Extension"});
  EXPECT_EQ(alerts.shown[0].message, "The bundled Chrome extension is missing from the app.");
  EXPECT_NE(logged.find("ChromeExtensionInstallFlow: staging the extension failed: The bundled Chrome "
                        "extension is missing from the app."),
            std::string::npos)
      << logged;
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"OK"});
  answer(0, 0);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_TRUE(panels.created.empty());
  EXPECT_FALSE(pasteboard.string());
}

TEST_F(ChromeExtensionInstallFlowTest, WithoutABrowserTheFolderIsReadyAndThePanelFollows) {
  run();
  ASSERT_EQ(titles(), Strings{"Chrome Extension Ready"});
  EXPECT_EQ(alerts.shown[0].message,
            "No supported Chromium browser was detected. The extension folder is ready; install a supported "
            "browser, then run this command again to add the native connector.");
  EXPECT_EQ(alerts.shown[0].buttons, Strings{"Continue"});
  EXPECT_TRUE(fs::exists(staged() / "manifest.json"));
  EXPECT_TRUE(panels.created.empty());
  answer(0, 0);
  ASSERT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.created[0].stagedURL, staged());
  EXPECT_EQ(panels.created[0].extensionsURL, "chrome://extensions");
  const std::string& instructions = panels.created[0].instructionsText;
  EXPECT_TRUE(instructions.starts_with(
      "The extension folder is ready. The browser setup page, chrome://extensions, has been copied to the "
      "clipboard.\n\n1. Open your Chromium browser (Chromium, Brave or Google Chrome).\n2. Paste "
      "chrome://extensions into the address bar.\n3. Turn on Developer mode, at the top right of that "
      "page.\n4. Click Load unpacked and choose the ChromeExtension folder whose path is shown below, or "
      "drag the folder chip below onto the extensions page.\n\nThen save a page with the tessaro Clipper "
      "toolbar button, Ctrl+Shift+Y, or Save to tessaro in the page's context menu."))
      << instructions;
  EXPECT_EQ(panels.calls, Strings{"show"});
  EXPECT_EQ(pasteboard.string(), std::optional<std::string>("chrome://extensions"));
}

TEST_F(ChromeExtensionInstallFlowTest, TheConfirmationListsTheBrowsersAndCancelWritesNothing) {
  EXPECT_EQ(ChromeExtensionInstallFlow::browserListText({{"Chromium", false}, {"Google Chrome", true}}),
            "Chromium\nGoogle Chrome (default)");
  fs::create_directories(config / "google-chrome");
  fs::create_directories(config / "chromium");
  defaultBrowser.desktopId = "chromium.desktop";
  run();
  ASSERT_EQ(titles(), Strings{"Install Browser Connector"});
  EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Install Connector", "Cancel"}));
  const std::string& text = alerts.shown[0].message;
  EXPECT_TRUE(
      text.starts_with("tessaro will install the connector helper (native-messaging manifest) for all "
                       "detected supported browsers listed below.\n\n"));
  EXPECT_TRUE(text.ends_with("\n\nDetected browsers:\nGoogle Chrome\nChromium (default)")) << text;
  answer(0, 1);
  EXPECT_FALSE(fs::exists(manifestOf("google-chrome")));
  EXPECT_FALSE(fs::exists(manifestOf("chromium")));
  EXPECT_TRUE(panels.created.empty());
  // The staged folder stays.
  EXPECT_TRUE(fs::exists(staged() / "manifest.json"));
}

TEST_F(ChromeExtensionInstallFlowTest, InstallingWritesEveryManifestAndTheInstructionsNameTheBrowsers) {
  fs::create_directories(config / "google-chrome");
  fs::create_directories(config / "BraveSoftware/Brave-Browser");
  fs::create_directories(config / "chromium");
  run();
  answer(0, 0);
  for (const char* folder : {"google-chrome", "BraveSoftware/Brave-Browser", "chromium"})
    EXPECT_TRUE(fs::exists(manifestOf(folder))) << folder;
  EXPECT_EQ(titles(), Strings{"Install Browser Connector"});
  EXPECT_TRUE(prompt.requests.empty());
  ASSERT_EQ(panels.created.size(), 1u);
  EXPECT_NE(panels.created[0].instructionsText.find("\n1. Open Google Chrome, Brave or Chromium.\n"),
            std::string::npos)
      << panels.created[0].instructionsText;
  EXPECT_NE(
      ChromeExtensionInstallFlow::installInstructionsText({{"Chromium", true}}).find("\n1. Open Chromium.\n"),
      std::string::npos);
  // The manifests went into each browser's own folder, which its profiles share; a browser started
  // with a folder of its own is told which file to copy where.
  EXPECT_TRUE(panels.created[0].instructionsText.ends_with(
      "\n\nThe connector is set up for every profile a browser keeps in its own folder in ~/.config (such "
      "as ~/.config/chromium). A browser started with a folder of its own (--user-data-dir) does not find "
      "it there: copy com.tarvin.quorvel.clipper.json from the NativeMessagingHosts folder in the "
      "browser's own folder into a NativeMessagingHosts folder inside the other one, then restart that "
      "browser."))
      << panels.created[0].instructionsText;
  EXPECT_TRUE(fs::exists(config / "chromium/NativeMessagingHosts/com.tarvin.quorvel.clipper.json"));
}

TEST_F(ChromeExtensionInstallFlowTest, AManifestThatCannotBeWrittenAsksAndRetriesOnlyThatBrowser) {
  fs::create_directories(config / "google-chrome");
  // Brave's manifest folder is a file: the direct write fails.
  fs::create_directories(config / "BraveSoftware/Brave-Browser");
  testing_support::writeTextFile(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts", "not a folder");
  run();
  answer(0, 0);
  ASSERT_EQ(titles(), (Strings{"Install Browser Connector", "Browser Folder Access Required"}));
  EXPECT_EQ(alerts.shown[1].style, Alert::Style::warning);
  EXPECT_EQ(
      alerts.shown[1].message,
      "tessaro could not write connector manifests directly for these browsers:\n\nBrave\n\ntessaro will "
      "ask you to grant access to each listed NativeMessagingHosts folder.");
  EXPECT_EQ(alerts.shown[1].buttons, (Strings{"Grant Access", "Skip"}));
  EXPECT_TRUE(prompt.requests.empty());
  EXPECT_TRUE(panels.created.empty());
  const auto chromeWritten = fs::last_write_time(manifestOf("google-chrome"));

  answer(1, 0);
  // The retry may ask the user, and only for Brave's folder; Chrome's manifest is left alone.
  ASSERT_EQ(prompt.requests.size(), 1u);
  EXPECT_NE(prompt.requests[0].message.find("Brave"), std::string::npos) << prompt.requests[0].message;
  EXPECT_EQ(fs::last_write_time(manifestOf("google-chrome")), chromeWritten);
  EXPECT_EQ(panels.created.size(), 1u);

  // "Skip" goes on to the instructions without asking.
  run();
  answer(2, 0);
  answer(3, 1);
  EXPECT_EQ(prompt.requests.size(), 1u);
  EXPECT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.calls, (Strings{"show", "update " + staged().string(), "show"}));
}

TEST_F(ChromeExtensionInstallFlowTest, OnePanelServesEveryRunUntilItCloses) {
  run();
  answer(0, 0);
  run();
  answer(1, 0);
  ASSERT_EQ(panels.created.size(), 1u);
  EXPECT_EQ(panels.calls, (Strings{"show", "update " + staged().string(), "show"}));
  EXPECT_TRUE(flow->hasInstructionsPanel());

  onMain([&] { panels.created[0].onClose(); });
  EXPECT_FALSE(flow->hasInstructionsPanel());
  run();
  answer(2, 0);
  EXPECT_EQ(panels.created.size(), 2u);
}

TEST(ChromeExtensionInstructionsPanelTexts, TheChipNamesTheFolder) {
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/home/me/.local/share/Quorvel/ChromeExtension"),
            "ChromeExtension");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/srv/Other/"), "Other");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle("/"), "ChromeExtension folder");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTitle(""), "ChromeExtension folder");
  EXPECT_EQ(ChromeExtensionInstructionsPanel::chipTooltip("/x/ChromeExtension"),
            "Drag /x/ChromeExtension onto chrome://extensions with Developer Mode enabled.");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
