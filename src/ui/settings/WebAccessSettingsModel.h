// The Web Server pane without its widgets: the browser listener's switch, port and password, remote
// access, the "Save to tessaro" Shortcut (install, revoke, guide), the listeners' status with the
// addresses to open or copy, and the MCP connector's status and client configuration. The pane
// owns no data: the three settings live in the settings store, the password and the Shortcut token
// hashes in the keychain behind the web server's stores, the listener state in the web server. The
// model keeps every control's state but the two text fields, which the view holds (read and written
// through TextField); after each change it tells the view to draw the state again. Work runs as
// main-queue tasks; one still running when the model goes does nothing more. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "platform/NotificationCenter.h"
#include "ui/settings/SettingsPaneServices.h"
#include "web/credentials/AppleShortcutInstaller.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel {

class WebServerPasswordStore;
class WebServerShortcutTokenStore;

class WebAccessSettingsModel {
 public:
  static constexpr std::string_view kTitle = "Web Server";
  static constexpr std::string_view kCaption =
      "Manage Web Server access and the MCP Connector. Web Server is off by default and always requires a "
      "password.";
  static constexpr int kStackSpacing = 12;

  // ---- Controls ----
  static constexpr std::string_view kEnabledTitle = "Enable Web Server";
  static constexpr std::string_view kRemoteAccessTitle = "Enable Remote Access (Tailscale)";
  static constexpr std::string_view kSavePasswordTitle = "Save Password";
  static constexpr std::string_view kInstallShortcutTitle = "Install Save to tessaro Shortcut";
  static constexpr std::string_view kRevokeShortcutTitle = "Revoke Shortcut Access";
  static constexpr std::string_view kOpenShortcutGuideTitle = "Open Shortcut Setup Guide";
  static constexpr std::string_view kOpenWebUITitle = "Open Web UI";
  // The alert of a web interface the desktop did not open.
  static constexpr std::string_view kOpenWebUIFailedTitle = "Could not open the Web UI";
  static constexpr std::string_view kCopyTailscaleURLTitle = "Copy Tailscale URL";
  static constexpr std::string_view kCopyMCPConfigTitle = "Copy MCP Config";
  static constexpr std::string_view kPortRowTitle = "Port";
  static constexpr std::string_view kPasswordPlaceholder = "Set a password";

  // ---- Groups ----
  static constexpr std::string_view kServerGroupHeader = "Web Server";
  static constexpr std::string_view kEnabledSubtitle =
      "Starts the local Web Server inside tessaro. The first start may trigger a prompt from this "
      "computer\u2019s firewall.";
  static constexpr std::string_view kPortCaption =
      "Default is 8080. If tessaro can\u2019t bind the port (already in use), it will show an error below.";
  static constexpr std::string_view kPasswordGroupHeader = "Password";
  static constexpr std::string_view kPasswordCaption =
      "The password is stored in your keyring (service: qiv.quorvel.webserver).";
  static constexpr std::string_view kRemoteGroupHeader = "Remote access";
  static constexpr std::string_view kRemoteAccessSubtitle =
      "When disabled, requests from Tailscale IPs are rejected. Enable this only if you\u2019ve set up "
      "Tailscale on your devices.";
  static constexpr std::string_view kShortcutGroupHeader = "Apple Shortcut";
  static constexpr std::string_view kShortcutCaptionAbove =
      "Install a personal Share Sheet shortcut for iPhone, iPad, and Mac. This requires Tailscale to be "
      "connected on this computer and on the device running the Shortcut.";
  static constexpr std::string_view kShortcutCaptionBelow =
      "tessaro puts your Tailscale IP into the Shortcut. The Shortcut token can only queue URL clips; revoke "
      "access if a device is lost.";
  static constexpr std::string_view kStatusGroupHeader = "Web Server status";
  static constexpr std::string_view kMCPGroupHeader = "MCP Connector";
  static constexpr std::string_view kMCPCaptionAbove =
      "Use the MCP Connector from local stdio MCP clients such as Claude Desktop, Codex, Cursor, Claude "
      "Code, or VS Code. Copy the JSON snippet below into a client config file.";
  static constexpr std::string_view kMCPCaptionBelow =
      "The Claude Desktop JSON uses the bundled runtime directly. Other local stdio clients should use the "
      "same command and args shown above. ChatGPT is not supported because it requires remote HTTP/OAuth "
      "transport.";

  // ---- Settings ----
  static constexpr std::string_view kEnabledKey = "webServerEnabled";
  static constexpr std::string_view kPortKey = "webServerPort";
  static constexpr std::string_view kRemoteAccessKey = "webServerRemoteAccessEnabled";

  // ---- Lines ----
  static constexpr std::string_view kPasswordIsSet = "Password is set.";
  static constexpr std::string_view kNoPasswordSet = "No password set.";
  static constexpr std::string_view kSavingPassword = "Saving password\u2026";
  static constexpr std::string_view kMCPReady = "MCP Connector runtime ready.";
  static constexpr std::string_view kMCPMissingPrefix = "MCP Connector runtime not available yet. Missing: ";

  // ---- Alerts ----
  static constexpr std::string_view kInvalidPortTitle = "Invalid port";
  static constexpr std::string_view kInvalidPortMessage = "Enter a port number between 1 and 65535.";
  static constexpr std::string_view kPasswordRequiredTitle = "Password required";
  static constexpr std::string_view kPasswordRequiredMessage = "Enter a non-empty password.";
  static constexpr std::string_view kSavePasswordFailedTitle = "Could not save password";

  // ---- Shortcut ----
  static constexpr std::string_view kShortcutOnWithToken =
      "Shortcut access is enabled. Remote Access is on; keep Tailscale connected when using the Shortcut.";
  static constexpr std::string_view kShortcutOnWithoutToken =
      "Remote Access is on. Install the Shortcut, then keep Tailscale connected here and on the device "
      "running it.";
  static constexpr std::string_view kShortcutOffWithToken =
      "Shortcut access is enabled, but Remote Access is off.";
  static constexpr std::string_view kShortcutOffWithoutToken =
      "Enable Remote Access (Tailscale) before creating the Shortcut.";
  static constexpr std::string_view kShortcutNoTailscaleSuffix =
      " If install fails, connect Tailscale on this computer and retry.";
  static constexpr std::string_view kPreparingShortcut = "Preparing Save to tessaro Shortcut\u2026";
  static constexpr std::string_view kShortcutInstallCancelled = "Shortcut install cancelled.";
  static constexpr std::string_view kConnectTailscaleLine =
      "Connect Tailscale on this computer, then create the Shortcut again.";
  static constexpr std::string_view kNoActiveToken = "No installed Shortcut access token is active.";
  static constexpr std::string_view kTailscaleSuccess =
      "Shortcut generated for Tailscale. Apple Shortcuts should open so you can add it.";
  static constexpr std::string_view kInstallFailedTitle = "Could not install Shortcut";
  static constexpr std::string_view kRevokeFailedTitle = "Could not revoke Shortcut access";
  static constexpr std::string_view kRemoteRequiredTitle = "Remote Access required";
  static constexpr std::string_view kRemoteRequiredMessage =
      "Turn on Enable Remote Access (Tailscale) in Settings -> Web Server, then create the Save to tessaro "
      "Shortcut again.";
  static constexpr std::string_view kTailscaleMissingTitle = "Tailscale not connected";
  static constexpr std::string_view kTailscaleMissingMessage =
      "tessaro could not find a Tailscale address to put into the Shortcut. Connect Tailscale on this "
      "computer, then try again.";
  static constexpr std::string_view kPromptTitle = "Set a Web Server password";
  static constexpr std::string_view kPromptMessage =
      "Web Server needs a password before tessaro can install the Shortcut. The password stays in your "
      "keyring and is not added to the Shortcut.";
  static constexpr std::string_view kPromptPlaceholder = "Web Server password";
  static constexpr std::string_view kEnableServerTitle = "Enable Web Server?";
  static constexpr std::string_view kEnableServerMessage =
      "Save to tessaro needs Web Server so your Shortcut can send URLs to this computer.";
  static constexpr std::string_view kEnableServerButton = "Enable Web Server";
  static constexpr std::string_view kCancelButton = "Cancel";
  static constexpr std::string_view kDidNotStart = "The Web Server did not start.";
  static constexpr std::string_view kErrorDomain = "WebAccessSettingsViewController";
  static constexpr std::int64_t kDidNotStartCode = 1;
  static constexpr std::string_view kShortcutGuideTrigger = "settings_server_shortcut_setup";
  // The listener gets at most this many further looks, this far apart, to come up (about 3 s).
  static constexpr int kStartPolls = 12;
  static constexpr std::chrono::milliseconds kStartPollInterval{250};

  // How the MCP status line is coloured.
  enum class Tone { secondary, orange };

  // Everything the pane shows but the port and password fields' text.
  struct State {
    bool enabledOn = false;
    bool remoteAccessOn = false;
    // The two checkboxes, the port and password fields.
    bool controlsEnabled = true;
    bool savePasswordEnabled = true;
    std::string passwordStatus;

    std::string statusText;
    std::string urlsText;
    bool openEnabled = false;
    bool copyTailscaleURLEnabled = false;

    std::string shortcutTokenStatus;
    bool installShortcutEnabled = false;
    bool revokeShortcutEnabled = false;
    bool openShortcutGuideEnabled = true;

    std::string mcpStatusText;
    Tone mcpStatusTone = Tone::secondary;
    std::string mcpPathsText;
    std::string mcpConfigText;
    bool copyMCPConfigEnabled = false;

    bool operator==(const State&) const = default;
  };

  // One of the view's text fields.
  struct TextField {
    std::function<std::string()> text;
    std::function<void(const std::string&)> setText;
  };

  // services and everything they name must outlive the model. No setting is read yet.
  explicit WebAccessSettingsModel(const SettingsPaneServices& services);
  ~WebAccessSettingsModel();
  WebAccessSettingsModel(const WebAccessSettingsModel&) = delete;
  WebAccessSettingsModel& operator=(const WebAccessSettingsModel&) = delete;

  // Told after every change of the state, on the main queue.
  std::function<void()> onStateChanged;
  TextField portField;
  TextField passwordField;

  const State& state() const { return state_; }
  // The first Tailscale address line the last status refresh showed.
  const std::optional<std::string>& tailscaleURLToCopy() const { return tailscaleURLToCopy_; }

  // ---- Life cycle ----
  // Starts observing the listeners' status notice: each refreshes the status and the MCP group.
  void viewDidLoad();
  // Applies the stored settings to the server, then refreshes everything.
  void viewWillAppear();

  // ---- Actions ----
  void toggleEnabled(bool on);
  void toggleRemoteAccess(bool on);
  // The port field's editing ended (Return, Tab, focus loss).
  void commitPort();
  void savePassword();
  void openWebUI();
  void copyTailscaleURL();
  void installShortcut();
  void revokeShortcutToken();
  void openShortcutSetupGuide();
  void copyMCPConfig();

  // ---- Refreshes and steps, each on the main queue ----
  asio::awaitable<void> reloadUI();
  void reloadControls(const WebServerConfig& config);
  asio::awaitable<void> reloadStatus(std::optional<WebServerStatus> status);
  asio::awaitable<void> reloadMCPConnectorStatus();
  void reloadMCPConfig(const WebServerStatus& webServerStatus);
  void updateShortcutControls(const WebServerConfig& config, const WebServerStatus& status);
  // The install flow; throws what the user is shown under "Could not install Shortcut".
  asio::awaitable<void> prepareAndInstallShortcut();
  asio::awaitable<std::optional<std::string>> promptForServerPassword();
  asio::awaitable<WebServerStatus> waitForRunningWebServer();

  // ---- Texts ----
  static std::string shortcutInstallSuccessMessage(const AppleShortcutInstaller::URLSelection& selection);
  // The loopback API's line and whether it is a warning.
  static std::pair<std::string, bool> localAPIStatusLine(const WebServerStatus::LocalAPIStatus& status);
  // A decimal integer with an optional sign and nothing else, within 64 bits; nothing otherwise.
  static std::optional<std::int64_t> parsePortText(std::string_view text);
  // The state line, with the last error on a second line.
  static std::string statusLabelText(const WebServerConfig& config, const WebServerStatus& status);
  // What a failed save of the server password tells: a locked keyring as such, any other failure
  // in its own words.
  static std::string passwordStoreFailureText(const std::exception_ptr& failure);
  // The address lines of a running listener (loopback, local, Tailscale with remote access on).
  static std::vector<std::string> addressLines(const WebServerConfig& config, const WebServerStatus& status);

  // Where the MCP connector's files are looked for.
  std::filesystem::path mcpServerDirectory() const;

 private:
  struct Lifetime {};
  using Alive = std::weak_ptr<Lifetime>;

  void changed();
  // Runs the step as a main-queue task that stops once the model is gone.
  template <class Step>
  void spawn(Step step);
  asio::awaitable<void> applyThenReload(Alive alive);
  asio::awaitable<void> showAlert(std::string title, std::string message);
  asio::awaitable<bool> confirm(std::string title, std::string message, std::string defaultButton,
                                std::string cancelButton);
  void setShortcutLine(std::string_view text);

  WebServerConfig loadConfig() const;
  asio::awaitable<WebServerStatus> serverStatus();
  asio::awaitable<void> applyCurrentConfig();
  WebServerPasswordStore& passwordStore() const;
  platform::Keychain& keychain() const;
  WebServerShortcutTokenStore& tokenStore() const;
  AppleShortcutInstaller& shortcutInstaller() const;
  platform::Clock& clock() const;
  asio::any_io_executor backgroundExecutor() const;

  const SettingsPaneServices& services_;
  State state_;
  std::optional<std::string> tailscaleURLToCopy_;
  std::unique_ptr<WebServerPasswordStore> ownPasswordStore_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace quorvel
