// The AI pane without its widgets: the two scopes (Global: the OpenRouter key with its test, the
// month's cost and its sync, the match strictness; Set-Specific: the two models with their tests,
// the fixed background-processing control and the output language), the current Set's context
// with the demo Set's rules, and the alerts before a language change or a key removal. The model
// keeps the state of every control except the key, which only the view's field holds (read and
// written through KeyField); after each change it tells the view to draw the state again. The
// background steps run as main-queue tasks; a superseded or torn-down one writes nothing. Main
// queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/online/OpenRouterUsageSyncService.h"
#include "core/models/RemoteModelResolution.h"
#include "core/models/RemoteModelRole.h"
#include "core/shell/AlertPresenter.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

class OpenRouterCostDisplayRefresher;
class OpenRouterCostTracker;
class OpenRouterHealthMonitor;
class OpenRouterPricingService;

class AISettingsModel {
 public:
  static constexpr std::string_view kTitle = "AI";
  static constexpr std::string_view kCaption = "OpenRouter key, models for this Set, and language.";
  static constexpr int kStackSpacing = 12;

  static constexpr std::string_view kGlobalSegment = "Global";
  static constexpr std::string_view kSetSpecificSegment = "Set-Specific";
  static constexpr int kGlobalScopeSegment = 0;
  static constexpr int kSetSpecificScopeSegment = 1;

  static constexpr std::string_view kGlobalCaption = "Shared across all Sets.";
  static constexpr std::string_view kLoadingSetScope = "Set-Specific (Current Set: Loading\u2026)";
  static constexpr std::string_view kNoSetScope = "Set-Specific (Current Set: None selected)";
  static constexpr std::string_view kUnknownSetName = "Unknown";
  static constexpr std::string_view kSetScopeCaption = "These settings are saved for this Set.";
  static constexpr std::string_view kDemoSetScopeCaption =
      "Demo's bundled content is preprocessed. Its output language is fixed, and background processing "
      "remains Full.";
  static constexpr std::string_view kOtherSetScopeCaption =
      "Defaults: Background = DeepSeek, On-demand = Gemini.";

  // ---- Key and cost ----
  static constexpr std::string_view kKeyGroupHeader = "OpenRouter API Key";
  static constexpr std::string_view kKeyRowTitle = "API Key";
  static constexpr std::string_view kKeyPlaceholder = "sk-or-...";
  static constexpr std::string_view kTestAPIKeyTitle = "Test API Key";
  static constexpr std::string_view kSyncCostTitle = "Sync Cost from OpenRouter";
  static constexpr std::string_view kKeyCaption = "Shared across all Sets and stored in the keyring.";
  static constexpr std::string_view kKeyTestCaption =
      "Checks whether the shared key is valid with OpenRouter. This does not run a model or add cost.";
  static constexpr std::string_view kCostCaption =
      "For an accurate tessaro-only total, use a dedicated OpenRouter API key only with tessaro. The "
      "monthly value is key-wide usage from OpenRouter.";
  static constexpr std::string_view kMissingKeyText = "Please enter your OpenRouter API key first.";
  // Shown beside the empty key field, and by the controls that need the key, while the keyring
  // keeps the stored key back (locked, its unlock prompt declined).
  static std::string keyringLockedText();
  static constexpr std::string_view kTesting = "Testing...";
  static constexpr std::string_view kSyncing = "Syncing\u2026";
  static constexpr std::string_view kNotSyncedYet = "Not synced yet.";
  static constexpr std::string_view kCostLabelPrefix = "OpenRouter key usage this month: $";

  // ---- Strictness, background, language ----
  static constexpr std::string_view kSemanticGroupHeader = "Semantic Matching";
  static constexpr std::string_view kStrictnessRowTitle = "Match strictness";
  static constexpr std::string_view kStrictnessCaption =
      "Affects semantic search results and chat context retrieval in every Set. Broader returns more "
      "results; Stricter returns fewer but more relevant matches.";
  static constexpr std::string_view kBackgroundGroupHeader = "Background Processing";
  static constexpr std::string_view kBackgroundSegments[3] = {"Stop", "Throttled", "Full"};
  static constexpr int kFullBackgroundSegment = 2;
  static constexpr std::string_view kBackgroundCaption =
      "Online processing always runs Full in the background for this Set.";
  static constexpr std::string_view kLanguageGroupHeader = "Output Language";
  static constexpr std::string_view kLanguageRowTitle = "Preferred language";
  static constexpr std::string_view kLanguageCaption =
      "Applies to micro summaries, titles, tags, and remote responses for this Set.";
  static constexpr std::string_view kDemoLanguageCaption =
      "Demo set is English-only. Language changes are disabled for bundled demo content.";

  // ---- Models ----
  static constexpr std::string_view kAutomaticGroupHeader = "Background AI processing";
  static constexpr std::string_view kManualGroupHeader = "On-demand AI processing";
  static constexpr std::string_view kModelRowTitle = "Model";
  static constexpr std::string_view kTestAutomaticModelTitle = "Test Background Model";
  static constexpr std::string_view kTestManualModelTitle = "Test On-demand Model";
  static constexpr std::string_view kAutomaticCaption = "Micro summaries, titles, and tags.";
  static constexpr std::string_view kManualCaption = "Chat and summaries you open.";
  static constexpr std::string_view kNewWorkOnlyCaption = "Changes apply to new work only.";
  static constexpr std::string_view kModelCostDetailsPrefix = "Details on cost per model: ";
  static constexpr std::string_view kModelCostDetailsPath = "/doc/ai-openrouter-pricing/llm-cost-openrouter";
  static constexpr std::string_view kModelTestSystemPrompt = "You are a concise assistant.";
  static constexpr std::string_view kModelTestUserPrompt = "Return only the word OK.";
  static constexpr std::int64_t kAutomaticTestMaxTokens = 32;
  static constexpr std::int64_t kManualTestMaxTokens = 1024;
  static constexpr std::int64_t kAnswerPreviewCharacters = 120;
  static constexpr std::int64_t kErrorBodyCharacters = 200;

  // ---- Alerts ----
  static constexpr std::string_view kLanguageAlertTitle = "Change output language?";
  static constexpr std::string_view kLanguageAlertText =
      "This controls the language used for micro summaries, AI titles, tags, and remote responses.\n\nWhat "
      "should happen to existing items?";
  static constexpr std::string_view kChangeForFuture = "Change for Future";
  static constexpr std::string_view kChangeForAllItems = "Change for All Items\u2026";
  static constexpr std::string_view kCancel = "Cancel";
  static constexpr std::string_view kReprocessAlertTitle = "Reprocess all items?";
  static constexpr std::string_view kRemoveKeyAlertTitle = "Remove OpenRouter API key?";
  static constexpr std::string_view kRemoveKeyAlertText =
      "Online mode uses OpenRouter for embeddings and AI processing. Removing the key pauses Online mode "
      "processing and disables chat until you add a key again.";
  static constexpr std::string_view kRemoveKey = "Remove Key";
  static constexpr std::string_view kSaveFailedTitle = "Could not save OpenRouter API key";
  // After why the keyring took no key and what to do (OpenRouterAPIKeyStore::saveFailureText).
  static constexpr std::string_view kSaveFailedKeyKeptText =
      "The key stays in the field, and Test API Key checks it without storing it.";
  static constexpr std::string_view kRemoveFailedTitle = "Could not remove OpenRouter API key";
  // After why the keyring kept the key (OpenRouterAPIKeyStore::removalFailureText).
  static constexpr std::string_view kRemoveFailedKeyInUseText =
      "The key is still stored and in use: requests still spend on it. The field shows it again.";

  // How a result or status text is coloured.
  enum class Tone { secondary, red, green, orange };
  struct ToneText {
    std::string text;
    Tone tone = Tone::secondary;
    bool operator==(const ToneText&) const = default;
  };

  // A popup button: titled items each carrying a value.
  struct PopupItem {
    std::string title;
    std::string value;
    bool enabled = true;
    bool operator==(const PopupItem&) const = default;
  };
  struct Popup {
    std::vector<PopupItem> items;
    // -1: nothing selected.
    int selectedIndex = -1;
    bool enabled = true;
    // The selected item's value; nothing without a selection.
    std::optional<std::string> selectedValue() const;
    // Selects the first item carrying the value; false (and no change) when none does.
    bool selectValue(std::string_view value);
    bool operator==(const Popup&) const = default;
  };

  // Everything the pane shows but the key.
  struct State {
    int scopeSegment = kSetSpecificScopeSegment;
    Popup setPicker;
    std::string currentSetScopeText{kLoadingSetScope};
    std::string currentSetScopeCaption{kSetScopeCaption};

    bool testAPIKeyEnabled = true;
    ToneText testAPIKeyResult;
    std::string costText;
    bool syncCostEnabled = true;
    ToneText costSyncStatus;

    Popup automaticModel;
    std::string automaticModelCostCaption;
    bool testAutomaticModelEnabled = true;
    ToneText testAutomaticModelResult;
    Popup manualModel;
    std::string manualModelCostCaption;
    bool testManualModelEnabled = true;
    ToneText testManualModelResult;

    int backgroundSegment = -1;
    bool backgroundEnabled = true;
    std::string backgroundCaption;
    Popup language;
    std::string languageCaption{kLanguageCaption};
    Popup matchStrictness;

    // The Global container is shown, the Set-Specific one and the Set popup hidden, on segment 0.
    bool showsGlobalScope() const { return scopeSegment == kGlobalScopeSegment; }
    bool operator==(const State&) const = default;
  };

  // The view's masked key field: the only holder of the key.
  struct KeyField {
    std::function<std::string()> text;
    std::function<void(const std::string&)> setText;
  };

  // services and everything they name must outlive the model. Controls are set up; no setting is
  // read yet.
  explicit AISettingsModel(const SettingsPaneServices& services);
  // Teardown: the cost sync, the language change and the Set context are cancelled (a key
  // validation finishes on its own), the observers removed.
  ~AISettingsModel();
  AISettingsModel(const AISettingsModel&) = delete;
  AISettingsModel& operator=(const AISettingsModel&) = delete;

  // Told after every change of the state, on the main queue.
  std::function<void()> onStateChanged;
  KeyField keyField;

  const State& state() const { return state_; }
  // The address the model-cost caption names.
  std::string modelCostDetailsURL() const;

  // ---- Life cycle ----
  // Loads every value, the cost, the sync status, makes the refresher and starts observing.
  void viewDidLoad();
  // Starts the refresher and the appearance sync (at most one per 300 s, the service decides).
  void viewWillAppear();
  void viewWillDisappear();

  // ---- Actions ----
  void changeScope(int segment);
  void changeSetSelection(int index);
  void changeLanguage(int index);
  void changeMatchStrictness(int index);
  // Return in the key field: stores what the field holds (trimmed), asking first before an online
  // Set loses its key.
  void updateOpenRouterKey();
  // Any other end of an edit of the key field (its focus leaving, the pane or window closing):
  // stores the field as Return does, unless it holds the stored key, the key whose save was just
  // refused, or a save is under way.
  void commitOpenRouterKeyEdit();
  // Escape in the key field: what was typed is dropped, the field shows the stored key again and
  // nothing is stored, then or when the edit ends. False when the field held the stored key
  // already, so the Escape is left to the window.
  bool cancelOpenRouterKeyEdit();
  // Whether cancelOpenRouterKeyEdit would restore anything now.
  bool isOpenRouterKeyEdited() const;
  // Tests the field's key; nothing is stored, whatever the test finds.
  void testAPIKey();
  void syncOpenRouterCostFromSettings();
  void updateModel(RemoteModelSelection selection, int index);
  void testSelectedModel(RemoteModelSelection selection);

  // ---- Reloads, also run by the observers ----
  void populateInitialValues();
  void refreshCurrentSetContext();
  void updateCostLabel();
  void updateCostSyncStatusLabel(std::optional<OpenRouterUsageSyncService::Snapshot> snapshot);

  bool isTestingAPIKey() const { return isTestingAPIKey_; }
  bool isTesting(RemoteModelSelection selection) const;
  const std::optional<double>& displayedMonthlyCost() const { return displayedMonthlyCost_; }
  OpenRouterCostDisplayRefresher* costRefresher() const { return costRefresher_.get(); }
  // The kept tasks, for tests: whether one is running now.
  bool isSetContextRunning() const;
  bool isLanguageChangeRunning() const;
  bool isCostSyncRunning() const;
  bool isKeyValidationRunning() const;

  // "Last synced <short time> from OpenRouter." and the rest of the status table.
  ToneText costSyncStatusText(const OpenRouterUsageSyncService::Snapshot& snapshot) const;

 private:
  struct Lifetime {};
  // A kept background step: its handle and the flag a new run or the teardown sets at once (asio's
  // own cancel arrives a job later).
  struct Kept {
    platform::TaskHandle handle;
    std::shared_ptr<bool> cancelled;
    void cancel() const;
    bool isRunning() const { return !handle.isFinished() && !*cancelled; }
  };
  using Stop = std::function<bool()>;

  void changed();
  Stop stopWhen(const std::shared_ptr<bool>& cancelled) const;
  // Cancels the slot's last run and gives it a fresh flag for the next, whose handle the caller
  // sets; the answer turns true once a newer run or the teardown cancels that one.
  Stop restartKept(std::optional<Kept>& slot);
  void configureControls();
  void configureCostRefresherIfNeeded();
  void applyCostValuesIfChanged(double monthlyCost);
  void rebuildSetPicker(const std::vector<std::pair<std::string, std::string>>& sets,
                        const std::string& currentSetId);
  void selectCurrentModels();
  void updateSelectedRemoteModelCaptions();
  void updateBackgroundModeUI();
  void setTestingAPIKey(bool testing);
  void setTesting(RemoteModelSelection selection, bool testing);
  void updateTestModelButtonStates();
  void startCostSync(OpenRouterUsageSyncService::Trigger trigger, bool force,
                     std::optional<std::string> keyOverride, bool thenRefreshLabels);
  void registerNotifications();

  asio::awaitable<void> runSetContext(std::weak_ptr<Lifetime> alive, Stop stop);
  asio::awaitable<void> runLanguageChange(std::weak_ptr<Lifetime> alive, Stop stop, std::string newCode,
                                          std::string previousCode, platform::TaskHandle* self);
  asio::awaitable<void> runKeySave(std::weak_ptr<Lifetime> alive, std::string entered, std::string stored);
  void startKeySave(std::string entered, std::string stored);
  asio::awaitable<void> runKeyTest(std::weak_ptr<Lifetime> alive, std::string key);
  asio::awaitable<void> runModelTest(std::weak_ptr<Lifetime> alive, RemoteModelSelection selection,
                                     std::string key, RemoteModelResolution resolution);
  asio::awaitable<std::int64_t> countEligibleItems();
  asio::awaitable<std::size_t> ask(Alert alert, std::size_t fallback);

  std::string keyFieldText() const;
  // The key as the run's read of it found it or the pane last stored it; empty while that read runs.
  std::string storedKey() const;
  // Puts the stored key into the field, now or once the run's read of it ends.
  void showStoredKey();
  // Whether the run's read of the key has told what the keyring holds.
  bool isStoredKeyKnown() const;
  // Whether the run's read of the key was refused by the keyring.
  bool isStoredKeyRefused() const;
  // What a control that needs a key says when the field is empty.
  ToneText missingKeyResult() const;
  // Beside the empty field: that the keyring kept the stored key back, when it did.
  void tellKeyringRefusal();
  void setKeyFieldText(const std::string& text);
  Popup& modelPopup(RemoteModelSelection selection);
  ToneText& modelTestResult(RemoteModelSelection selection);
  std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point since) const;

  platform::Clock& clock() const;
  asio::any_io_executor backgroundExecutor() const;
  const OpenRouterAPIKeyKeychainStore& keychain() const;
  OpenRouterUsageSyncService& usageSync() const;
  OpenRouterCostTracker& costTracker() const;
  OpenRouterHealthMonitor& health() const;
  OpenRouterPricingService& pricing() const;
  std::unique_ptr<OpenRouterClient> makeClient() const;

  const SettingsPaneServices& services_;
  State state_;
  bool isTestingAPIKey_ = false;
  // Saves queued or waiting for an answer; the end of an edit then has nothing more to store.
  int pendingKeySaves_ = 0;
  // The key whose save the keyring refused, still in the field: the end of an edit does not try it
  // again (the user was told); Return does.
  std::optional<std::string> refusedKey_;
  bool isTestingAutomaticModel_ = false;
  bool isTestingManualModel_ = false;
  std::optional<Kept> openRouterKeyValidationTask_;
  std::optional<Kept> openRouterCostSyncTask_;
  std::optional<Kept> languageChangeTask_;
  std::optional<Kept> currentSetContextTask_;
  std::unique_ptr<OpenRouterCostDisplayRefresher> costRefresher_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::optional<double> displayedMonthlyCost_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace quorvel
