// Walks the user through loading the Chromium clipper: stages the extension folder off the main
// queue, offers the connector manifest for every supported browser found, asks for folder access
// where a manifest could not be written directly, and shows the one instructions panel with the
// folder as a draggable chip. The program keeps one flow, shared by every launcher host, so at most
// one panel exists. Main queue only; its tasks hold it weakly.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "sources/clips/ChromeHostInstaller.h"

namespace quorvel {

class ChromeExtensionStager;
class Pasteboard;

namespace platform {
class MainQueue;
}  // namespace platform

// The floating instructions panel, drawn by the Qt layer.
class ChromeExtensionInstructionsPanel {
 public:
  static constexpr std::string_view kTitle = "Load the Chrome Extension";
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 370;
  static constexpr std::string_view kCopyButton = "Copy chrome://extensions";
  static constexpr std::string_view kRevealButton = "Reveal Folder";
  // The alert of a folder the desktop did not open.
  static constexpr std::string_view kRevealFailedTitle = "Could not open the extension's folder";
  static constexpr std::string_view kDoneButton = "Done";
  static constexpr std::string_view kChipDefaultTitle = "ChromeExtension folder";
  static constexpr std::string_view kChipDefaultTooltip =
      "Drag this folder onto chrome://extensions with Developer Mode enabled.";

  // The chip's title: the folder's name, or the default when the path has none.
  static std::string chipTitle(const std::filesystem::path& stagedURL);
  static std::string chipTooltip(const std::filesystem::path& stagedURL);

  virtual ~ChromeExtensionInstructionsPanel() = default;
  // Points the chip, the path label and their tooltips at the staged folder and shows the
  // instructions of the latest run.
  virtual void update(const std::filesystem::path& stagedURL, const std::string& instructionsText) = 0;
  // Puts the extensions page on the clipboard, centres the panel on its first showing only, and
  // brings it to the front.
  virtual void show() = 0;
};

class ChromeExtensionInstallFlow final : public std::enable_shared_from_this<ChromeExtensionInstallFlow> {
 public:
  struct PanelRequest {
    std::filesystem::path stagedURL;
    std::string instructionsText;
    std::string extensionsURL;
    // Called when the panel is about to close; the flow then forgets it.
    std::function<void()> onClose;
  };
  using PanelFactory = std::function<std::unique_ptr<ChromeExtensionInstructionsPanel>(PanelRequest)>;

  struct Services {
    platform::MainQueue* mainQueue = nullptr;
    AlertPresenter* alerts = nullptr;
    Pasteboard* pasteboard = nullptr;
    ChromeExtensionStager* stager = nullptr;
    ChromeHostInstaller* installer = nullptr;
    PanelFactory makePanel;
  };

  // The outcome of the connector confirmation, with the browsers it found.
  struct BrowserScopeChoice {
    enum class Kind { install, continueWithoutConnector, cancel };
    Kind kind = Kind::cancel;
    std::vector<InstalledBrowserTarget> browsers;
  };

  // What one run's connector setup came to, as the instructions tell it.
  struct ConnectorOutcome {
    // The browsers found installed, the default one marked.
    std::vector<InstalledBrowserTarget> browsers;
    // Those whose manifest is in place, with their folders.
    std::vector<ServedBrowserTarget> served;
    // Those whose manifest could not be written.
    std::vector<std::string> failed;
  };

  static constexpr std::string_view kExtensionsURL = "chrome://extensions";
  static constexpr std::string_view kStagingFailedTitle = "Could Not Install Chrome Extension";
  // Without a supported browser: the folder is staged, the connector is not set up.
  static constexpr std::string_view kNoBrowserTitle = "No Supported Browser Found";
  static constexpr std::string_view kNoBrowserText =
      "No supported Chromium browser was detected, so the connector is not set up. The extension folder is "
      "ready: install a supported browser (such as Chromium, Google Chrome or Brave), then click the Chrome "
      "tile in Settings \u2192 Sources again to add the connector.";

  static std::shared_ptr<ChromeExtensionInstallFlow> make(Services services);

  // Returns at once; a main-queue task runs the flow. The trigger goes only into the stager's log.
  void run(std::string trigger);
  // The flow itself, for a caller that waits for its end.
  asio::awaitable<void> runFlow(std::string trigger);

  bool hasInstructionsPanel() const { return instructionsPanel_ != nullptr; }

  static std::string connectorConfirmationInformativeText(std::string_view browserList);
  // Whether the connector was set up and for which browsers, in which folder; how to load the
  // staged folder, in the browsers served ("Chromium", "Google Chrome or Brave"), else those found,
  // else any Chromium browser. Set up, it goes on with how to save a page, which profiles find the
  // connector and how a browser started with a folder of its own gets it; not set up, with why and
  // what to do, and never with how to save a page.
  static std::string installInstructionsText(const ConnectorOutcome& outcome = {});
  // One line per browser, " (default)" after the default one.
  static std::string browserListText(const std::vector<InstalledBrowserTarget>& browsers);

 private:
  explicit ChromeExtensionInstallFlow(Services services);

  static asio::awaitable<void> runTask(std::weak_ptr<ChromeExtensionInstallFlow> weak, std::string trigger);
  asio::awaitable<BrowserScopeChoice> confirmConnectorInstall();
  // The retry's report when the user let it run.
  asio::awaitable<std::optional<InstallReport>> promptForFailedBrowserGrants(
      std::vector<std::string> failedNames);
  void showInstallInstructions(const std::filesystem::path& stagedURL, const ConnectorOutcome& outcome);
  // The staging failure, logged with its reason, which the alert also carries.
  void showError(const std::string& reason);

  Services services_;
  std::unique_ptr<ChromeExtensionInstructionsPanel> instructionsPanel_;
};

}  // namespace quorvel
