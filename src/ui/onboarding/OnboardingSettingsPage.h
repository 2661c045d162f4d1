// The onboarding settings page without its widgets: the output language, the OpenRouter key with
// its test and the usage-analytics choice. Nothing is stored while the user edits, except that
// turning analytics off is written and handed to the analytics service at once; the rest is
// written when the user leaves the step with Next (applySelections). The key field shows the key
// the run's read found, once that read has ended. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "ui/onboarding/OnboardingServices.h"

namespace quorvel {

class OnboardingSettingsPageModel final : public std::enable_shared_from_this<OnboardingSettingsPageModel> {
 public:
  static constexpr std::string_view kLanguageRowTitle = "Output language";
  static constexpr std::string_view kKeyRowTitle = "OpenRouter API key";
  // OpenRouter's keys begin with "sk-or-v1-": up to the second hyphen, then three full stops.
  static constexpr std::string_view kKeyPlaceholder = "sk-or-...";
  static constexpr std::string_view kGetKeyTitle = "Get OpenRouter key\u2026";
  static constexpr std::string_view kTestKeyTitle = "Test key";
  static constexpr std::string_view kAnalyticsTitle = "Send anonymous usage analytics";
  static constexpr std::string_view kAnalyticsCaption =
      "Helps improve tessaro workflows. Never includes your notes, file paths, searches, or chat content.";

  static constexpr std::string_view kEmptyKeyText = "Enter an API key first, or continue without one.";
  static constexpr std::string_view kTestingText = "Testing key\u2026";
  static constexpr std::string_view kKeyValidText = "Key is valid.";
  static constexpr std::size_t kErrorBodyCharacters = 180;
  // Its text says why and what to do (OpenRouterAPIKeyStore::saveFailureText, removalFailureText).
  static constexpr std::string_view kSaveFailedAlertTitle = "Could not save OpenRouter API key";
  static constexpr std::string_view kRemoveFailedAlertTitle = "Could not remove OpenRouter API key";
  // The line under the key field after a refused save or removal: the alert's title and why, in
  // short ("…: the keyring is locked.").
  static std::string saveFailedLine(platform::KeychainStatus status, bool removal);

  static constexpr std::string_view kOpenRouterKeysLinkID = "open_router_keys";
  static constexpr std::string_view kOpenRouterKeysTrigger = "onboarding_openrouter_keys";

  struct LanguageItem {
    std::string title;
    std::string code;
  };

  // Fills the controls from the stored values once. services and everything they name must
  // outlive the model.
  static std::shared_ptr<OnboardingSettingsPageModel> create(const OnboardingServices& services);

  // The eleven languages in their fixed order.
  static const std::vector<LanguageItem>& languageItems();

  // ---- The controls' state; the page writes what the user changes ----
  int selectedLanguageIndex() const { return selectedLanguageIndex_; }
  // -1 selects nothing.
  void setSelectedLanguageIndex(int index) { selectedLanguageIndex_ = index; }
  const std::string& keyText() const { return keyText_; }
  void setKeyText(std::string text) { keyText_ = std::move(text); }
  bool analyticsEnabled() const { return analyticsEnabled_; }
  bool isTesting() const { return isTesting_; }
  bool testKeyEnabled() const { return !isTesting_; }
  const OnboardingStatusText& result() const { return result_; }

  // ---- Actions ----
  void testKeyTapped();
  void openOpenRouter();
  // The checkbox is now on or off.
  void toggleAnalytics(bool enabled);
  // Stores key, language, mode and the analytics choice for the Set (the current Set when blank or
  // missing). The key is written first, off the main queue, and only when the field no longer
  // holds the key the run's read found; every other write follows without a suspension. False,
  // after the alert, when the key could not be stored: then nothing else was written.
  asio::awaitable<bool> applySelections(std::optional<std::string> targetSetId);

  // The result or the testing state changed.
  std::function<void()> onChanged;

 private:
  explicit OnboardingSettingsPageModel(const OnboardingServices& services) : services_(services) {}
  void populateInitialValues();
  void writeAnalyticsChoice(bool enabled);
  void syncAnalyticsOptOut();
  void showResult(OnboardingStatusText result);
  static asio::awaitable<void> runKeyTest(std::weak_ptr<OnboardingSettingsPageModel> weak, std::string key);
  const OpenRouterAPIKeyKeychainStore& keychain() const;
  OpenRouterHealthMonitor& health() const;

  const OnboardingServices& services_;
  int selectedLanguageIndex_ = 0;
  std::string keyText_;
  // What the run's read of the key found, once it has ended.
  std::optional<OpenRouterAPIKeyStore::ReadKey> readKey_;
  bool analyticsEnabled_ = true;
  bool isTesting_ = false;
  OnboardingStatusText result_;
};

}  // namespace quorvel
