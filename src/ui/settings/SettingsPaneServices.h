// What the settings panes work with, handed to them in one piece by the application shell that
// creates the settings window: the settings store, notices, the main queue, usage analytics, the
// program's version and the opener of the product's web pages, and what the Maintenance pane's
// upkeep works on. The shell fills it; the panes never reach for the shell themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/shell/AppVersionInfo.h"

namespace quorvel {

class AlertPresenter;
class AnalyticsService;
class AppleShortcutInstaller;
class BackupManager;
class FolderPicker;
class OpenRouterAPIKeyKeychainStore;
class OpenRouterClient;
class OpenRouterCostTracker;
class OpenRouterHealthMonitor;
class OpenRouterPricingService;
class OpenRouterUsageSyncService;
class Pasteboard;
class SetManager;
class SourceLaunchFlows;
class SourcesCoordinating;
class SourcesDatabase;
class WebServerShortcutTokenStore;
struct WebServerStatus;
namespace platform {
class Clock;
class Keychain;
class MainQueue;
class NotificationCenter;
class ProcessLauncher;
class UserDefaults;
}  // namespace platform

// The product web site's pages the panes link to.
enum class SettingsPageLink {
  homepage,
  releaseNotes,
  documentation,
  credits,
  privacyFaq,
  appleShortcutsSaveGuide
};

struct SettingsPaneServices {
  platform::UserDefaults* defaults = nullptr;
  platform::NotificationCenter* notificationCenter = nullptr;
  platform::MainQueue* mainQueue = nullptr;
  AnalyticsService* analytics = nullptr;
  AppVersionInfo versionInfo{AppVersionInfo::kMissingVersion, AppVersionInfo::kMissingBuild};
  // Opens the page in the default browser and reports the opening with the trigger (the shell
  // wires it to its external-link opener, which knows each page's address and link id).
  std::function<void(SettingsPageLink page, std::string_view trigger)> openPage;
  // ICU locale and time-zone ids the panes format dates with; empty means the process's own.
  std::string localeId;
  std::string timeZoneId;

  // ---- The Maintenance pane's work; the pane does nothing with a part that is missing ----
  SourcesDatabase* database = nullptr;
  BackupManager* backupManager = nullptr;
  SourcesCoordinating* sourcesCoordinator = nullptr;
  AlertPresenter* alertPresenter = nullptr;
  FolderPicker* folderPicker = nullptr;
  // Opens the safety folder in the file manager; the system launcher when null.
  platform::ProcessLauncher* processLauncher = nullptr;
  // Asks the application to quit through its normal path.
  std::function<void()> terminate;
  // The Set's safety folder of browser clips, created when missing; BrowserClipsSafety's when empty.
  std::function<std::optional<std::filesystem::path>(std::string_view setId)> safetyFolder;
  // Whether start-up reconciliation was switched off for this run; read from the process's
  // arguments and environment when none.
  std::optional<bool> skipReconciliation;
  // The time relative dates are told against; the system clock when null.
  platform::Clock* clock = nullptr;

  // ---- The Sources pane's work (with the database, coordinator and alerts above) ----
  SetManager* setManager = nullptr;
  // The coordinated deletion of a Set; throws what stopped it.
  std::function<asio::awaitable<void>(std::string setId)> deleteSet;
  // The installed demo Set's id; the installation of the demo Set (its id, nothing on failure).
  std::function<asio::awaitable<std::optional<std::string>>()> publicDemoSetId;
  std::function<asio::awaitable<std::optional<std::string>>()> installDemoSet;
  // Where the OpenRouter key is read and written.
  const OpenRouterAPIKeyKeychainStore* openRouterKeychain = nullptr;
  // Makes the pane's set-up sheets and extension flows, on first use; the flows call
  // onSetupFinished when a sheet has added a source.
  std::function<std::unique_ptr<SourceLaunchFlows>(std::function<void()> onSetupFinished)>
      makeSourceLaunchFlows;

  // ---- The AI pane's work (with the Set manager, database, alerts, keychain and clock above) ----
  // Whether the Set is the demo Set; no Set is when empty.
  std::function<asio::awaitable<bool>(std::string setId)> isPublicDemoSet;
  // Regenerates the current Set's AI output in its new language; the shared reprocess service's
  // when empty.
  std::function<asio::awaitable<void>()> reprocessAllItems;
  // The online service's parts the pane shows and drives; each shared one when null.
  OpenRouterUsageSyncService* openRouterUsageSync = nullptr;
  OpenRouterCostTracker* openRouterCostTracker = nullptr;
  OpenRouterHealthMonitor* openRouterHealth = nullptr;
  OpenRouterPricingService* openRouterPricing = nullptr;
  // A fresh client for each key check and model test; a default client when empty.
  std::function<std::unique_ptr<OpenRouterClient>()> makeOpenRouterClient;
  // Where the item count, the reprocess and the key check after a save run; the global queue when
  // empty.
  asio::any_io_executor backgroundExecutor;

  // ---- The Web Server pane's work (with the alerts, clock, launcher, opener and background
  // executor above) ----
  // The listeners' status, and the stored settings applied to them; WebServer::shared()'s when empty.
  std::function<asio::awaitable<WebServerStatus>()> webServerStatus;
  std::function<asio::awaitable<void>()> applyWebServerConfig;
  // Where the web password is read and stored; the system keychain when null.
  platform::Keychain* webServerKeychain = nullptr;
  // The Shortcut's tokens and its installer; each shared one when null.
  WebServerShortcutTokenStore* shortcutTokens = nullptr;
  AppleShortcutInstaller* shortcutInstaller = nullptr;
  // The MCP connector's folder; "mcp-server" in the program's resources when empty.
  std::optional<std::filesystem::path> mcpServerDirectory;
  // The clipboard the pane copies to; nothing is copied when null.
  Pasteboard* pasteboard = nullptr;
};

}  // namespace quorvel
