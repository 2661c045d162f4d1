#include "ui/onboarding/OnboardingSettingsPage.h"

#include <exception>
#include <utility>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterHealthIssue.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

std::shared_ptr<OnboardingSettingsPageModel> OnboardingSettingsPageModel::create(
    const OnboardingServices& services) {
  auto model = std::shared_ptr<OnboardingSettingsPageModel>(new OnboardingSettingsPageModel(services));
  model->populateInitialValues();
  return model;
}

const std::vector<OnboardingSettingsPageModel::LanguageItem>& OnboardingSettingsPageModel::languageItems() {
  static const std::vector<LanguageItem> items = [] {
    std::vector<LanguageItem> list;
    for (AILanguage language : kAILanguages)
      list.push_back({std::string(displayName(language)), std::string(rawValue(language))});
    return list;
  }();
  return items;
}

const OpenRouterAPIKeyKeychainStore& OnboardingSettingsPageModel::keychain() const {
  return services_.openRouterKeychain != nullptr ? *services_.openRouterKeychain
                                                 : OpenRouterAPIKeyStore::keychain();
}

OpenRouterHealthMonitor& OnboardingSettingsPageModel::health() const {
  return services_.openRouterHealth != nullptr ? *services_.openRouterHealth
                                               : OpenRouterHealthMonitor::shared();
}

void OnboardingSettingsPageModel::populateInitialValues() {
  selectedLanguageIndex_ = 0;
  if (services_.defaults != nullptr) {
    const std::string_view code = rawValue(LanguageSettings::current(*services_.defaults));
    const auto& items = languageItems();
    for (std::size_t index = 0; index < items.size(); ++index) {
      if (items[index].code == code) {
        selectedLanguageIndex_ = static_cast<int>(index);
        break;
      }
    }
    analyticsEnabled_ = !services_.defaults->boolean(AnalyticsConsent::kOptedOutKey);
  }
  if (const std::optional<OpenRouterAPIKeyStore::ReadKey> read =
          OpenRouterAPIKeyStore::loadIfRead(keychain())) {
    readKey_ = *read;
    keyText_ = read->key.value_or("");
    return;
  }
  // The run's read of the key still waits (for the keyring's unlock prompt, say): the field fills in
  // when it ends, unless the user has typed a key meanwhile.
  platform::MainQueue* main = services_.mainQueue;
  if (main == nullptr) return;
  OpenRouterAPIKeyStore::loadWhenRead(
      keychain(), [main, weak = weak_from_this()](const OpenRouterAPIKeyStore::ReadKey& read) {
        main->post([weak, read] {
          const std::shared_ptr<OnboardingSettingsPageModel> self = weak.lock();
          if (!self) return;
          self->readKey_ = read;
          if (!self->keyText_.empty()) return;
          self->keyText_ = read.key.value_or("");
          if (self->onChanged) self->onChanged();
        });
      });
}

void OnboardingSettingsPageModel::showResult(OnboardingStatusText result) {
  result_ = std::move(result);
  if (onChanged) onChanged();
}

std::string OnboardingSettingsPageModel::saveFailedLine(platform::KeychainStatus status, bool removal) {
  std::string line(removal ? kRemoveFailedAlertTitle : kSaveFailedAlertTitle);
  switch (status) {
    case platform::kKeychainInteractionNotAllowed:
    case platform::kKeychainUserCanceled:
      return line + ": the keyring is locked.";
    case platform::kKeychainNotAvailable:
      return line + ": no keyring is running in this session.";
    default:
      return line + ". Please try again.";
  }
}

// ---- Key test -------------------------------------------------------------------------------------

void OnboardingSettingsPageModel::testKeyTapped() {
  std::string key = trimWhitespaceAndNewlines(keyText_);
  if (key.empty()) {
    showResult({std::string(kEmptyKeyText), OnboardingTone::red});
    return;
  }
  if (services_.mainQueue == nullptr) return;
  isTesting_ = true;
  showResult({std::string(kTestingText), OnboardingTone::secondary});
  // Never cancelled; the result is dropped only when the page is gone.
  platform::coSpawn(services_.mainQueue->executor(),
                    [weak = weak_from_this(), key = std::move(key)]() { return runKeyTest(weak, key); });
}

asio::awaitable<void> OnboardingSettingsPageModel::runKeyTest(std::weak_ptr<OnboardingSettingsPageModel> weak,
                                                              std::string key) {
  std::shared_ptr<OpenRouterClient> client;
  if (auto self = weak.lock())
    client = self->services_.makeOpenRouterClient ? self->services_.makeOpenRouterClient()
                                                  : std::make_unique<OpenRouterClient>();
  if (!client) co_return;
  OnboardingStatusText result{std::string(kKeyValidText), OnboardingTone::green};
  try {
    auto check = client->validateAPIKey(key);
    co_await std::move(check);
  } catch (const OpenRouterClient::OpenRouterError& refusal) {
    result = {"OpenRouter error (status " + std::to_string(refusal.status) +
                  "): " + std::string(characterPrefix(refusal.body, kErrorBodyCharacters)),
              OnboardingTone::red};
  } catch (...) {
    result = {"Validation failed: " + describeException(std::current_exception()), OnboardingTone::red};
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->isTesting_ = false;
  self->showResult(std::move(result));
}

// ---- Link and analytics ---------------------------------------------------------------------------

void OnboardingSettingsPageModel::openOpenRouter() {
  if (services_.openExternalLink) services_.openExternalLink(kOpenRouterKeysLinkID, kOpenRouterKeysTrigger);
}

void OnboardingSettingsPageModel::writeAnalyticsChoice(bool enabled) {
  analyticsEnabled_ = enabled;
  if (services_.defaults != nullptr) services_.defaults->setBool(AnalyticsConsent::kOptedOutKey, !enabled);
}

void OnboardingSettingsPageModel::syncAnalyticsOptOut() {
  if (services_.mainQueue == nullptr) return;
  AnalyticsService* analytics =
      services_.analytics != nullptr ? services_.analytics : &AnalyticsService::shared();
  services_.mainQueue->post([analytics] { analytics->syncOptOutPreferenceFromDefaults(); });
}

void OnboardingSettingsPageModel::toggleAnalytics(bool enabled) {
  writeAnalyticsChoice(enabled);
  // A "no" stops sending at once; a "yes" is handed over only when the user leaves the step, so
  // nothing is sent before the first-run question is answered with Next.
  if (!enabled) syncAnalyticsOptOut();
}

// ---- Next -----------------------------------------------------------------------------------------

asio::awaitable<bool> OnboardingSettingsPageModel::applySelections(std::optional<std::string> targetSetId) {
  const std::string key = trimWhitespaceAndNewlines(keyText_);
  // Only a key the user typed or cleared is written: an untouched field (also one left empty while
  // the keyring would not be read) leaves the keyring alone, and asks it nothing.
  const std::optional<std::string> readKey = readKey_ ? readKey_->key : std::nullopt;
  const bool changed = key.empty() ? readKey.has_value() : key != readKey;
  std::optional<platform::KeychainStatus> failure;
  if (changed) {
    // Off the main queue: the keyring may show its unlock prompt, and the windows paint meanwhile.
    auto saving = [store = &keychain(), defaults = services_.defaults, key] {
      return OpenRouterAPIKeyStore::saveFailure(key, *store, defaults);
    };
    failure =
        co_await platform::runOn(services_.backgroundExecutor ? services_.backgroundExecutor
                                                              : platform::GlobalQueue::shared().executor(),
                                 std::move(saving));
  }
  if (failure) {
    // The line under the field says what the alert says: a removal or a save, and why.
    const bool removal = key.empty();
    showResult({saveFailedLine(*failure, removal), OnboardingTone::red});
    if (services_.alertPresenter != nullptr) {
      Alert alert{Alert::Style::warning,
                  std::string(removal ? kRemoveFailedAlertTitle : kSaveFailedAlertTitle),
                  removal ? OpenRouterAPIKeyStore::removalFailureText(*failure)
                          : OpenRouterAPIKeyStore::saveFailureText(*failure),
                  {"OK"}};
      auto shown =
          presentAwaitingChoice(*services_.alertPresenter, std::move(alert), AlertModality::application);
      co_await std::move(shown);
    }
    co_return false;
  }
  const std::string setId = trimWhitespaceAndNewlines(targetSetId.value_or(""));
  if (services_.defaults != nullptr) {
    platform::UserDefaults& defaults = *services_.defaults;
    const auto& items = languageItems();
    if (selectedLanguageIndex_ >= 0 && selectedLanguageIndex_ < static_cast<int>(items.size())) {
      if (auto language =
              aiLanguageFromRawValue(items[static_cast<std::size_t>(selectedLanguageIndex_)].code)) {
        if (setId.empty()) {
          LanguageSettings::setCurrent(*language, defaults);
        } else {
          LanguageSettings::set(*language, setId, defaults);
        }
      }
    }
    const AIOperationalModeChangeNotice notice = services_.operationalModeNotice != nullptr
                                                     ? *services_.operationalModeNotice
                                                     : AIOperationalModeChangeNotice::shared();
    if (setId.empty()) {
      AIOperationalModeSettings::setCurrent(AIOperationalMode::online, defaults, notice);
    } else {
      AIOperationalModeSettings::set(AIOperationalMode::online, setId, defaults, notice);
    }
  }
  writeAnalyticsChoice(analyticsEnabled_);
  syncAnalyticsOptOut();
  if (services_.mainQueue != nullptr) {
    platform::coSpawn(services_.mainQueue->executor(), health().reflectStoredAPIKey(!key.empty()));
  }
  co_return true;
}

}  // namespace quorvel
