/*
 * Drives the Web Server pane: stored settings and the listeners' status become the texts and
 * button flags in state_, and user actions become settings writes, keychain saves and a Shortcut
 * installation. A changed setting is stored first; applyThenReload then has the server take it up
 * and rebuilds the pane from the status it reports. Coroutines start through spawn on the main
 * queue and hold an Alive handle, checked after a wait before the model is touched again, because
 * the model can be destroyed meanwhile. Collaborators come from services_, with shared or system
 * ones standing in for several that are not given.
 */
#include "ui/settings/WebAccessSettingsModel.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/PlatformError.h"
#include "core/net/OpenableWebAddress.h"
#include "core/net/Url.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/shell/DesktopOpen.h"
#include "core/shell/Pasteboard.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "ui/settings/ServerSettingsCopy.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/credentials/WebServerShortcutTokenStore.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

using LocalState = WebServerStatus::LocalAPIStatus::State;

// The separator goes between entries only, so one entry comes back unchanged and an empty list
// gives an empty text.
std::string joinedLines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += separator;
    text += lines[index];
  }
  return text;
}

std::string_view stateWord(WebServerStatus::State state) {
  switch (state) {
    case WebServerStatus::State::stopped:
      return "Stopped";
    case WebServerStatus::State::starting:
      return "Starting\u2026";
    case WebServerStatus::State::running:
      return "Running";
    case WebServerStatus::State::failed:
      return "Error";
  }
  // Only a value outside the cases above gets here, and it reads as stopped.
  return "Stopped";
}

std::string loopbackAddress(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// The pane's password line: a keyring that keeps its entry back is no password missing.
std::string passwordStatusText(WebServerPasswordStore::Presence presence) {
  switch (presence) {
    case WebServerPasswordStore::Presence::set:
      return std::string(WebAccessSettingsModel::kPasswordIsSet);
    case WebServerPasswordStore::Presence::keyringLocked:
      return keyringLockedReadText("the server password", "open this pane again");
    case WebServerPasswordStore::Presence::notSet:
      break;
  }
  return std::string(WebAccessSettingsModel::kNoPasswordSet);
}

}  // namespace

WebAccessSettingsModel::WebAccessSettingsModel(const SettingsPaneServices& services) : services_(services) {
  // A store of its own is made only for a given keychain; otherwise passwordStore() falls back on
  // the shared one.
  if (services_.webServerKeychain != nullptr)
    ownPasswordStore_ = std::make_unique<WebServerPasswordStore>(*services_.webServerKeychain);
}

WebAccessSettingsModel::~WebAccessSettingsModel() = default;

// ---- Collaborators ---------------------------------------------------------------------------------

WebServerConfig WebAccessSettingsModel::loadConfig() const {
  if (services_.defaults == nullptr) return WebServerConfig{};
  return WebServerConfig::load(*services_.defaults);
}

asio::awaitable<WebServerStatus> WebAccessSettingsModel::serverStatus() {
  if (services_.webServerStatus) {
    auto status = services_.webServerStatus();
    co_return co_await std::move(status);
  }
  auto status = WebServer::shared().status();
  co_return co_await std::move(status);
}

asio::awaitable<void> WebAccessSettingsModel::applyCurrentConfig() {
  if (services_.applyWebServerConfig) {
    auto apply = services_.applyWebServerConfig();
    co_await std::move(apply);
    co_return;
  }
  auto apply = WebServer::shared().applyCurrentConfig();
  co_await std::move(apply);
}

WebServerPasswordStore& WebAccessSettingsModel::passwordStore() const {
  return ownPasswordStore_ ? *ownPasswordStore_ : WebServerPasswordStore::shared();
}

// Saves write through this keychain while presence is read through passwordStore(). Both follow
// webServerKeychain, so with one given they work on the same keychain.
platform::Keychain& WebAccessSettingsModel::keychain() const {
  return services_.webServerKeychain != nullptr ? *services_.webServerKeychain : platform::Keychain::system();
}

WebServerShortcutTokenStore& WebAccessSettingsModel::tokenStore() const {
  return services_.shortcutTokens != nullptr ? *services_.shortcutTokens
                                             : WebServerShortcutTokenStore::shared();
}

AppleShortcutInstaller& WebAccessSettingsModel::shortcutInstaller() const {
  return services_.shortcutInstaller != nullptr ? *services_.shortcutInstaller
                                                : AppleShortcutInstaller::shared();
}

platform::Clock& WebAccessSettingsModel::clock() const {
  return services_.clock != nullptr ? *services_.clock : platform::Clock::system();
}

asio::any_io_executor WebAccessSettingsModel::backgroundExecutor() const {
  // An executor without a target tests false, which selects the global queue.
  return services_.backgroundExecutor ? services_.backgroundExecutor
                                      : platform::GlobalQueue::shared().executor();
}

std::filesystem::path WebAccessSettingsModel::mcpServerDirectory() const {
  return services_.mcpServerDirectory ? *services_.mcpServerDirectory
                                      : ServerSettingsCopy::defaultMCPServerDirectory();
}

// Callers write their fields of state_ first and call this afterwards, so a listener sees them
// together.
void WebAccessSettingsModel::changed() {
  if (onStateChanged) onStateChanged();
}

// Starts step on the main queue; step takes an Alive and returns an awaitable. Without a main
// queue nothing is started. The check before step covers a model destroyed between this call and
// the start of the job, when the captured this would already dangle.
template <class Step>
void WebAccessSettingsModel::spawn(Step step) {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    [step = std::move(step), alive = Alive(lifetime_)]() -> asio::awaitable<void> {
                      if (alive.expired()) co_return;
                      auto run = step(alive);
                      co_await std::move(run);
                    });
}

// Applying comes first, so that the status reloadUI reads is one taken after the server was given
// the stored settings.
asio::awaitable<void> WebAccessSettingsModel::applyThenReload(Alive alive) {
  auto apply = applyCurrentConfig();
  co_await std::move(apply);
  if (alive.expired()) co_return;
  auto reload = reloadUI();
  co_await std::move(reload);
}

// ---- Life cycle ------------------------------------------------------------------------------------

void WebAccessSettingsModel::viewDidLoad() {
  if (services_.notificationCenter == nullptr || services_.mainQueue == nullptr) return;
  // A status change refreshes the status and Shortcut lines, then the connector's text, each from
  // its own status read. It does not go through reloadControls, so a port number being typed is
  // not overwritten.
  notificationTokens_.push_back(services_.notificationCenter->addObserver(
      std::string(quorvelWebServerStatusDidChange), services_.mainQueue->executor(),
      [this, alive = Alive(lifetime_)](const platform::Notification&) {
        // Has to precede spawn, which itself reads members of the model.
        if (alive.expired()) return;
        spawn([this](Alive stillAlive) -> asio::awaitable<void> {
          auto status = reloadStatus(std::nullopt);
          co_await std::move(status);
          if (stillAlive.expired()) co_return;
          auto mcp = reloadMCPConnectorStatus();
          co_await std::move(mcp);
        });
      }));
}

void WebAccessSettingsModel::viewWillAppear() {
  spawn([this](Alive alive) { return applyThenReload(alive); });
}

// ---- Refreshes -------------------------------------------------------------------------------------

asio::awaitable<void> WebAccessSettingsModel::reloadUI() {
  const Alive alive(lifetime_);
  const WebServerConfig config = loadConfig();
  auto read = serverStatus();
  const WebServerStatus status = co_await std::move(read);
  if (alive.expired()) co_return;
  // One status read serves the whole refresh, so the connector's text and the status lines
  // describe the same moment. The controls come before reloadStatus because they switch the
  // install button off and the status refresh sets it again.
  reloadControls(config);
  reloadMCPConfig(status);
  auto reload = reloadStatus(status);
  co_await std::move(reload);
}

void WebAccessSettingsModel::reloadControls(const WebServerConfig& config) {
  state_.enabledOn = config.enabled;
  state_.remoteAccessOn = config.remoteAccessEnabled;
  // Replaces whatever the field holds, including a number that was typed but not committed.
  if (portField.setText) portField.setText(std::to_string(config.port));
  state_.controlsEnabled = true;
  state_.savePasswordEnabled = true;
  state_.passwordStatus = passwordStatusText(passwordStore().passwordPresence());
  // updateShortcutControls, at the end of the status refresh, decides.
  state_.installShortcutEnabled = false;
  state_.revokeShortcutEnabled = tokenStore().isTokenSet();
  state_.openShortcutGuideEnabled = true;
  changed();
}

// The port the server reports wins over the configured one: running with status port 8081 and
// configured port 8080 gives "Running on port 8081". A non-empty last error is added as a second
// line in any state, so a failed server reads "Error" with the reason below it.
std::string WebAccessSettingsModel::statusLabelText(const WebServerConfig& config,
                                                    const WebServerStatus& status) {
  std::string first(stateWord(status.state));
  if (status.state == WebServerStatus::State::running)
    first += " on port " + std::to_string(status.port.value_or(config.port));
  std::vector<std::string> lines{first};
  if (status.lastError && !status.lastError->empty()) lines.push_back(*status.lastError);
  return joinedLines(lines, "\n");
}

// The order is relied on: loopback first, then local addresses, then Tailscale ones. reloadStatus
// counts back from the end to find the first Tailscale line, so nothing may be appended after
// them.
std::vector<std::string> WebAccessSettingsModel::addressLines(const WebServerConfig& config,
                                                              const WebServerStatus& status) {
  if (status.state != WebServerStatus::State::running) return {};
  const std::string port = std::to_string(status.port.value_or(config.port));
  std::vector<std::string> lines{"http://127.0.0.1:" + port + "/"};
  for (const std::string& address : status.localIPv4Addresses)
    lines.push_back("http://" + address + ":" + port + "/");
  if (config.remoteAccessEnabled) {
    for (const std::string& address : status.tailscaleIPv4Addresses)
      lines.push_back("http://" + address + ":" + port + "/");
  }
  return lines;
}

// Uses the caller's status when there is one, as reloadUI does to spare a second read;
// std::nullopt makes it read its own. The settings are loaded before that wait, so one changed
// meanwhile shows at the next refresh.
asio::awaitable<void> WebAccessSettingsModel::reloadStatus(std::optional<WebServerStatus> given) {
  const Alive alive(lifetime_);
  const WebServerConfig config = loadConfig();
  WebServerStatus status;
  if (given) {
    status = std::move(*given);
  } else {
    auto read = serverStatus();
    status = co_await std::move(read);
    if (alive.expired()) co_return;
  }
  state_.statusText = statusLabelText(config, status);
  const std::vector<std::string> lines = addressLines(config, status);
  const bool running = status.state == WebServerStatus::State::running;
  // Dropped first, so that an address from an earlier status cannot be copied once the server
  // stops or remote access goes off.
  tailscaleURLToCopy_.reset();
  // These are the conditions under which addressLines adds Tailscale lines, which keeps the index
  // in range. With one loopback, two local and two Tailscale addresses there are 5 lines, and 5 -
  // 2 = 3 is the index of the first Tailscale one.
  if (running && config.remoteAccessEnabled && !status.tailscaleIPv4Addresses.empty()) {
    // The Tailscale lines come last, one for each address.
    tailscaleURLToCopy_ = lines[lines.size() - status.tailscaleIPv4Addresses.size()];
  }
  state_.urlsText = joinedLines(lines, "\n");
  state_.openEnabled = running;
  state_.copyTailscaleURLEnabled = running && tailscaleURLToCopy_.has_value();
  // Also announces the fields written above; this method makes no changed() call of its own.
  updateShortcutControls(config, status);
}

asio::awaitable<void> WebAccessSettingsModel::reloadMCPConnectorStatus() {
  const Alive alive(lifetime_);
  auto read = serverStatus();
  const WebServerStatus status = co_await std::move(read);
  if (alive.expired()) co_return;
  reloadMCPConfig(status);
}

void WebAccessSettingsModel::reloadMCPConfig(const WebServerStatus& webServerStatus) {
  const std::filesystem::path folder = mcpServerDirectory();
  const ServerSettingsCopy::MCPBundleStatus bundle = ServerSettingsCopy::mcpBundleStatus(folder);
  const std::string command = ServerSettingsCopy::mcpCommand(folder);
  const std::vector<std::string> args = ServerSettingsCopy::mcpArguments(folder);
  const std::string json =
      ServerSettingsCopy::mcpClaudeDesktopConfig(folder, ServerSettingsCopy::kServerIdentifier);

  std::string first;
  // Starts neutral. Missing files or a warning about the local API each turn it orange, and
  // nothing turns it back.
  Tone tone = Tone::secondary;
  if (bundle.isReady()) {
    first = std::string(kMCPReady);
  } else {
    first = std::string(kMCPMissingPrefix) + joinedLines(bundle.missingComponents, ", ");
    tone = Tone::orange;
  }
  const auto [second, isWarning] = localAPIStatusLine(webServerStatus.localAPI);
  if (isWarning) tone = Tone::orange;
  state_.mcpStatusText = first + "\n" + second;
  state_.mcpStatusTone = tone;
  state_.mcpPathsText = "Command: " + command + "\nArgs: " + joinedLines(args, " ");
  state_.mcpConfigText = json;
  // The configuration is shown even when files are missing, but the copy button needs both of them
  // in place and a text that could be made; json is empty when a path has no JSON form.
  state_.copyMCPConfigEnabled = bundle.isReady() && !json.empty();
  changed();
}

// The second value says whether the line counts as a warning for the tone: stopped, restarting and
// failed do, starting and running do not.
std::pair<std::string, bool> WebAccessSettingsModel::localAPIStatusLine(
    const WebServerStatus::LocalAPIStatus& status) {
  switch (status.state) {
    case LocalState::stopped:
      return {"Local API stopped.", true};
    case LocalState::starting:
      return {"Local API starting\u2026", false};
    case LocalState::running:
      if (status.port) return {"Local API running on 127.0.0.1:" + std::to_string(*status.port) + ".", false};
      return {"Local API running.", false};
    case LocalState::restarting: {
      // The attempt is raised to at least 1, so a count of 0 still reads "attempt 1".
      std::string text = "Local API restarting (attempt " +
                         std::to_string(std::max<std::int64_t>(1, status.restartAttempt)) + ").";
      if (status.lastError) text += " " + *status.lastError;
      return {text, true};
    }
    case LocalState::failed:
      // Without an error text the line reads "Local API error: Unavailable."
      return {"Local API error: " + status.lastError.value_or("Unavailable") + ".", true};
  }
  return {"Local API stopped.", true};
}

// ---- Server controls -------------------------------------------------------------------------------

void WebAccessSettingsModel::toggleEnabled(bool on) {
  // Stored before the spawn, because applyCurrentConfig is passed no settings and works from the
  // stored ones.
  if (services_.defaults != nullptr) services_.defaults->setBool(kEnabledKey, on);
  spawn([this](Alive alive) { return applyThenReload(alive); });
}

void WebAccessSettingsModel::toggleRemoteAccess(bool on) {
  if (services_.defaults != nullptr) services_.defaults->setBool(kRemoteAccessKey, on);
  spawn([this](Alive alive) { return applyThenReload(alive); });
}

// Takes an optional sign followed by ASCII digits and nothing else. "8080" gives 8080 and "+80"
// gives 80; "-5" gives -5, which the range check in commitPort then refuses. An empty text, a lone
// sign, an inner space or a value beyond 64 bits gives no number.
std::optional<std::int64_t> WebAccessSettingsModel::parsePortText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // std::from_chars reads a minus but no plus, so either sign is taken off here and only a minus
    // is put back.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with its sign, so the most negative 64-bit value still fits.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Twenty nines pass the digit check but do not fit 64 bits; from_chars reports that as an error.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

void WebAccessSettingsModel::commitPort() {
  const std::string text = trimWhitespaceAndNewlines(portField.text ? portField.text() : std::string());
  const std::optional<std::int64_t> port = parsePortText(text);
  // A refused entry such as 0 or 65536 is not stored, so the port in the settings stays as it was.
  if (port && *port >= 1 && *port <= 65535) {
    if (services_.defaults != nullptr) services_.defaults->setInteger(kPortKey, *port);
    spawn([this](Alive alive) { return applyThenReload(alive); });
    return;
  }
  // The alert is awaited before the reload, so the refused text stays in the field until the alert
  // is answered. Without a presenter the field is reset at once.
  spawn([this](Alive alive) -> asio::awaitable<void> {
    auto alert = showAlert(std::string(kInvalidPortTitle), std::string(kInvalidPortMessage));
    co_await std::move(alert);
    if (alive.expired()) co_return;
    // Puts the stored port back into the field.
    auto reload = reloadUI();
    co_await std::move(reload);
  });
}

void WebAccessSettingsModel::savePassword() {
  const std::string password =
      trimWhitespaceAndNewlines(passwordField.text ? passwordField.text() : std::string());
  if (password.empty()) {
    spawn([this](Alive) {
      return showAlert(std::string(kPasswordRequiredTitle), std::string(kPasswordRequiredMessage));
    });
    return;
  }
  // Turned off before the slow save begins; the coroutine turns it on again after success and
  // failure alike.
  state_.savePasswordEnabled = false;
  state_.passwordStatus = std::string(kSavingPassword);
  changed();
  spawn([this, password](Alive alive) -> asio::awaitable<void> {
    // Kept for later because a catch handler cannot contain co_await, and showing the alert needs
    // one.
    std::exception_ptr failure;
    try {
      // bcrypt at cost 12 takes a noticeable moment: never on the main queue.
      auto save = [password, &store = keychain()] {
        // The job uses its own copy of the password and the keychain, never the model, so the
        // model may be destroyed while it runs. The keychain has to outlive the job.
        WebServerPasswordStore::savePasswordToKeychain(password, store);
      };
      co_await platform::runOn(backgroundExecutor(), std::move(save));
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    // Only a successful save clears the field; after a failure the typed password stays there for
    // another try.
    if (failure) {
      auto alert = showAlert(std::string(kSavePasswordFailedTitle), passwordStoreFailureText(failure));
      co_await std::move(alert);
      if (alive.expired()) co_return;
    } else if (passwordField.setText) {
      passwordField.setText("");
    }
    state_.savePasswordEnabled = true;
    changed();
    // A listener refused for want of a password starts now.
    auto reload = applyThenReload(alive);
    co_await std::move(reload);
  });
}

void WebAccessSettingsModel::openWebUI() {
  // The configured port, not the status port: the address the user set is the one opened.
  const std::optional<Url> url = Url::parse(loopbackAddress(loadConfig().port));
  if (!url || !isOpenableWebAddress(*url)) return;
  if (services_.mainQueue == nullptr) return;
  platform::ProcessLauncher& launcher =
      services_.processLauncher != nullptr ? *services_.processLauncher : platform::ProcessLauncher::system();
  DesktopOpener(launcher, *services_.mainQueue, backgroundExecutor(), services_.alertPresenter)
      .open(url->absoluteString(), std::string(kOpenWebUIFailedTitle));
}

void WebAccessSettingsModel::copyTailscaleURL() {
  // Copies the address chosen by the last reloadStatus without asking the server again; there is
  // none when that status had the server not running, remote access off or no Tailscale address.
  if (!tailscaleURLToCopy_ || tailscaleURLToCopy_->empty() || services_.pasteboard == nullptr) return;
  services_.pasteboard->clearAndSetString(*tailscaleURLToCopy_);
}

void WebAccessSettingsModel::copyMCPConfig() {
  const std::string text = trimWhitespaceAndNewlines(state_.mcpConfigText);
  if (text.empty() || services_.pasteboard == nullptr) return;
  services_.pasteboard->clearAndSetString(text);
}

// ---- Alerts ----------------------------------------------------------------------------------------

std::string WebAccessSettingsModel::passwordStoreFailureText(const std::exception_ptr& failure) {
  // A locked keyring says so in the words the status bar uses, not as a numbered keyring error.
  if (std::optional<std::string> locked =
          keyringLockedStoreFailureText(failure, "the server password", "save the password again"))
    return *locked;
  return describeException(failure);
}

// Finishes once the alert has been answered, so callers can order later steps behind it. Without a
// presenter it finishes at once and the message is not shown.
asio::awaitable<void> WebAccessSettingsModel::showAlert(std::string title, std::string message) {
  if (services_.alertPresenter == nullptr) co_return;
  auto shown = presentAwaitingChoice(
      *services_.alertPresenter, Alert{Alert::Style::warning, std::move(title), std::move(message), {"OK"}});
  co_await std::move(shown);
}

// True only for the first button, index 0. Without a presenter the answer is no, so nothing is
// switched on unasked.
asio::awaitable<bool> WebAccessSettingsModel::confirm(std::string title, std::string message,
                                                      std::string defaultButton, std::string cancelButton) {
  if (services_.alertPresenter == nullptr) co_return false;
  auto choice = presentAwaitingChoice(*services_.alertPresenter,
                                      Alert{Alert::Style::informational,
                                            std::move(title),
                                            std::move(message),
                                            {std::move(defaultButton), std::move(cancelButton)}});
  co_return co_await std::move(choice) == 0;
}

// ---- Apple Shortcut --------------------------------------------------------------------------------

void WebAccessSettingsModel::setShortcutLine(std::string_view text) {
  state_.shortcutTokenStatus = std::string(text);
  changed();
}

// The line is picked from four texts by two flags, remote access and a stored token. Installing
// needs remote access, while revoking needs only the token, so a token can be withdrawn after
// remote access was switched off.
void WebAccessSettingsModel::updateShortcutControls(const WebServerConfig& config,
                                                    const WebServerStatus& status) {
  const bool tokenSet = tokenStore().isTokenSet();
  const bool remote = config.remoteAccessEnabled;
  state_.installShortcutEnabled = remote;
  state_.revokeShortcutEnabled = tokenSet;
  std::string line(remote ? (tokenSet ? kShortcutOnWithToken : kShortcutOnWithoutToken)
                          : (tokenSet ? kShortcutOffWithToken : kShortcutOffWithoutToken));
  if (remote && status.tailscaleIPv4Addresses.empty()) line += kShortcutNoTailscaleSuffix;
  state_.shortcutTokenStatus = std::move(line);
  changed();
}

std::string WebAccessSettingsModel::shortcutInstallSuccessMessage(
    const AppleShortcutInstaller::URLSelection&) {
  // Tailscale is the only kind of address a Shortcut is made for.
  return std::string(kTailscaleSuccess);
}

// Wraps prepareAndInstallShortcut for the button. Unmet conditions and cancellations are reported
// inside that flow, which then returns normally; only what it throws becomes the failure alert
// here.
void WebAccessSettingsModel::installShortcut() {
  state_.installShortcutEnabled = false;
  state_.shortcutTokenStatus = std::string(kPreparingShortcut);
  changed();
  spawn([this](Alive alive) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      auto flow = prepareAndInstallShortcut();
      co_await std::move(flow);
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure) {
      auto alert = showAlert(std::string(kInstallFailedTitle), passwordStoreFailureText(failure));
      co_await std::move(alert);
      if (alive.expired()) co_return;
    }
    // Turned on for every outcome first; the reload then settles it by whether remote access is
    // on.
    state_.installShortcutEnabled = true;
    changed();
    auto reload = reloadUI();
    co_await std::move(reload);
  });
}

// Goes from checks to lasting changes: remote access and a Tailscale address first, then a
// password, then the server enabled, applied and awaited, and only then the Shortcut. Each refusal
// or cancellation on the way leaves its reason in the Shortcut line and returns. A failed password
// save or a server that does not start is thrown to installShortcut.
asio::awaitable<void> WebAccessSettingsModel::prepareAndInstallShortcut() {
  const Alive alive(lifetime_);
  WebServerConfig config = loadConfig();
  if (!config.remoteAccessEnabled) {
    setShortcutLine(kShortcutOffWithoutToken);
    auto alert = showAlert(std::string(kRemoteRequiredTitle), std::string(kRemoteRequiredMessage));
    co_await std::move(alert);
    co_return;
  }
  auto firstRead = serverStatus();
  WebServerStatus status = co_await std::move(firstRead);
  if (alive.expired()) co_return;
  // Checked before any prompt, so nobody is asked for a password for an installation that has no
  // address to use.
  if (status.tailscaleIPv4Addresses.empty()) {
    setShortcutLine(kConnectTailscaleLine);
    auto alert = showAlert(std::string(kTailscaleMissingTitle), std::string(kTailscaleMissingMessage));
    co_await std::move(alert);
    co_return;
  }
  const WebServerPasswordStore::Presence presence = passwordStore().passwordPresence();
  if (presence == WebServerPasswordStore::Presence::keyringLocked) {
    // The keyring may hold a password: a new one asked for here would replace it.
    setShortcutLine(keyringLockedReadText("the server password", "install the shortcut again"));
    co_return;
  }
  if (presence == WebServerPasswordStore::Presence::notSet) {
    auto prompt = promptForServerPassword();
    const std::optional<std::string> password = co_await std::move(prompt);
    if (alive.expired()) co_return;
    // No password stands for Cancel and also for a blank entry, for which the prompt has already
    // shown its own alert.
    if (!password) {
      setShortcutLine(kShortcutInstallCancelled);
      co_return;
    }
    auto save = [password = *password, &store = keychain()] {
      WebServerPasswordStore::savePasswordToKeychain(password, store);
    };
    // A failure goes on to the caller, which shows it.
    co_await platform::runOn(backgroundExecutor(), std::move(save));
    if (alive.expired()) co_return;
    // The pane's field may still hold an unsaved entry, while the stored password is now the one
    // from the prompt.
    if (passwordField.setText) passwordField.setText("");
  }
  if (!config.enabled) {
    auto question = confirm(std::string(kEnableServerTitle), std::string(kEnableServerMessage),
                            std::string(kEnableServerButton), std::string(kCancelButton));
    const bool confirmed = co_await std::move(question);
    if (alive.expired()) co_return;
    // Declining leaves the server setting off, but a password saved in the step above stays
    // stored.
    if (!confirmed) {
      setShortcutLine(kShortcutInstallCancelled);
      co_return;
    }
    if (services_.defaults != nullptr) services_.defaults->setBool(kEnabledKey, true);
  }
  // Runs even when the server was enabled already, since a password stored just now can let a
  // listener start that was refused without one.
  auto apply = applyCurrentConfig();
  co_await std::move(apply);
  if (alive.expired()) co_return;
  auto wait = waitForRunningWebServer();
  status = co_await std::move(wait);
  if (alive.expired()) co_return;
  // The wait also ends on a failed state or when its polls run out, so the state has to be checked
  // here. The server's own error text is preferred over the general one.
  if (status.state != WebServerStatus::State::running) {
    throw PlatformError(std::string(kErrorDomain), kDidNotStartCode,
                        status.lastError.value_or(std::string(kDidNotStart)));
  }
  // Read again because the enabled flag may have been written above and settings can change during
  // the waits; the installer gets the current ones.
  config = loadConfig();
  // Asked a second time, as this is a newer status and the addresses may have gone since the first
  // check.
  if (status.tailscaleIPv4Addresses.empty()) {
    setShortcutLine(kConnectTailscaleLine);
    auto alert = showAlert(std::string(kTailscaleMissingTitle), std::string(kTailscaleMissingMessage));
    co_await std::move(alert);
    co_return;
  }
  auto install = shortcutInstaller().installShortcut(config, status);
  const AppleShortcutInstaller::InstallResult result = co_await std::move(install);
  if (alive.expired()) co_return;
  setShortcutLine(shortcutInstallSuccessMessage(result.serverURL));
}

// Returns no value whenever there is nothing to save: no presenter, the model gone, Cancel, or an
// entry that is blank after trimming. Callers need not tell these apart.
asio::awaitable<std::optional<std::string>> WebAccessSettingsModel::promptForServerPassword() {
  if (services_.alertPresenter == nullptr) co_return std::nullopt;
  Alert prompt{Alert::Style::informational,
               std::string(kPromptTitle),
               std::string(kPromptMessage),
               {std::string(kSavePasswordTitle), std::string(kCancelButton)}};
  prompt.secureInput = Alert::SecureInput{std::string(kPromptPlaceholder)};
  const Alive alive(lifetime_);
  auto asked =
      presentAwaitingChoice(*services_.alertPresenter, std::move(prompt), AlertModality::application);
  const AlertAnswer answer = co_await std::move(asked);
  // Index 0 is the save button, the first in the list above.
  if (alive.expired() || answer.buttonIndex != 0) co_return std::nullopt;
  std::string password = trimWhitespaceAndNewlines(answer.secureText.value_or(std::string()));
  if (password.empty()) {
    auto alert = showAlert(std::string(kPasswordRequiredTitle), std::string(kPasswordRequiredMessage));
    co_await std::move(alert);
    co_return std::nullopt;
  }
  co_return password;
}

// Polls until the server is running or has failed. Stopped and starting both keep it waiting, so a
// status read before the listener has begun does not end the wait. One read comes first and one
// follows each pause, at most kStartPolls + 1 in all; after that the last status is returned as it
// is, whatever its state.
asio::awaitable<WebServerStatus> WebAccessSettingsModel::waitForRunningWebServer() {
  const Alive alive(lifetime_);
  auto firstRead = serverStatus();
  WebServerStatus status = co_await std::move(firstRead);
  for (int poll = 0; poll < kStartPolls && !alive.expired(); ++poll) {
    if (status.state == WebServerStatus::State::running || status.state == WebServerStatus::State::failed)
      break;
    try {
      auto pause = clock().sleep(kStartPollInterval);
      co_await std::move(pause);
    } catch (const std::system_error&) {
      // A cancelled pause does not end the wait.
    }
    // The model may have gone during the pause, and serverStatus() reads its members.
    if (alive.expired()) break;
    auto read = serverStatus();
    status = co_await std::move(read);
  }
  co_return status;
}

void WebAccessSettingsModel::revokeShortcutToken() {
  try {
    tokenStore().revokeToken();
  } catch (...) {
    // Turned into text inside the handler, because the alert runs later, when the exception is no
    // longer the current one.
    const std::string description = describeException(std::current_exception());
    spawn([this, description](Alive) { return showAlert(std::string(kRevokeFailedTitle), description); });
    return;
  }
  // Reached only when the revocation did not throw. After a failure the line and the button stay
  // as they were, so revoking can be tried again.
  state_.shortcutTokenStatus = std::string(kNoActiveToken);
  state_.revokeShortcutEnabled = false;
  changed();
}

void WebAccessSettingsModel::openShortcutSetupGuide() {
  if (services_.openPage)
    services_.openPage(SettingsPageLink::appleShortcutsSaveGuide, kShortcutGuideTrigger);
}

}  // namespace quorvel
