// What the onboarding pages work with, handed to them in one piece by the host that creates them
// (the onboarding window, or a test): the settings store, notices, the main queue, alerts, the
// database, the demo Set's installation and the Set switch, the OpenRouter key's keychain and
// client, the online service's health, usage analytics and the opener of external links. The
// pages never reach for the program's shared parts themselves when a part is given here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ui/sources/SafariExtensionSupport.h"

namespace quorvel {

class AlertPresenter;
class AnalyticsService;
class OpenRouterAPIKeyKeychainStore;
class OpenRouterClient;
class OpenRouterHealthMonitor;
class SourcesDatabase;
struct AIOperationalModeChangeNotice;
namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

// The colour a page draws a status text in.
enum class OnboardingTone { secondary, green, red };

struct OnboardingStatusText {
  std::string text;
  OnboardingTone tone = OnboardingTone::secondary;
  bool operator==(const OnboardingStatusText&) const = default;
};

struct OnboardingServices {
  platform::UserDefaults* defaults = nullptr;
  platform::NotificationCenter* notificationCenter = nullptr;
  platform::MainQueue* mainQueue = nullptr;
  AlertPresenter* alertPresenter = nullptr;

  // ---- The demo page ----
  // The demo Set's id before installing; the installation (its id, nothing on failure); the
  // switch of the current Set.
  std::function<asio::awaitable<std::optional<std::string>>()> publicDemoSetId;
  std::function<asio::awaitable<std::optional<std::string>>()> installDemoSet;
  std::function<asio::awaitable<void>(std::string setId)> switchToSet;

  // ---- The settings page ----
  // Where the OpenRouter key is read and written; the program's store when null.
  const OpenRouterAPIKeyKeychainStore* openRouterKeychain = nullptr;
  // Where the key is written, off the main queue (the keyring may show its unlock prompt); the
  // shared thread pool when empty.
  asio::any_io_executor backgroundExecutor;
  // A fresh client for each key check; a default client when empty.
  std::function<std::unique_ptr<OpenRouterClient>()> makeOpenRouterClient;
  // The shared monitor when null.
  OpenRouterHealthMonitor* openRouterHealth = nullptr;
  // The shared analytics service when null.
  AnalyticsService* analytics = nullptr;
  // Where operational-mode writes announce themselves; the program's when null.
  const AIOperationalModeChangeNotice* operationalModeNotice = nullptr;
  // Opens the external link with this id in the default browser and reports it with the trigger
  // (the program wires it to its external-link opener, which knows each link's address).
  std::function<void(std::string_view linkID, std::string_view trigger)> openExternalLink;

  // ---- The add-sources page ----
  SourcesDatabase* database = nullptr;
  // The Safari extension's state; SafariExtensionSupport::currentStatus when empty.
  std::function<SafariExtensionStatus()> safariExtensionStatus;
};

}  // namespace quorvel
