// The AI pane's model over a real database, the real Set manager, an in-memory keychain and the
// real OpenRouter client, usage sync, cost tracker, pricing and health monitor asking the fake
// service: layout state and scopes, the Set context with the demo rules, the language change and
// its alerts, strictness, the key's save, removal and test, the cost label and sync status, and
// the two models with their tests. Alerts are held and answered by the test.
#include "ui/settings/AISettingsModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "core/time/DateTimeFormat.h"
#include "search/SemanticSearchConfig.h"
#include "ui/OpenRouterCostDisplayRefresher.h"
#include "ui/settings/AIPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Model = AISettingsModel;
using Tone = AISettingsModel::Tone;
namespace Fake = testing_support::FakeOpenRouter;
using testing_support::FakeGate;
using testing_support::FakeReply;

class AISettingsModelTest : public testing::Test, protected testing_support::AIPaneWorld {
 protected:
  // The pane as the window makes it, its view loaded.
  Model& load() {
    model = std::make_unique<Model>(services);
    model->keyField.text = [this] { return field; };
    model->keyField.setText = [this](const std::string& text) { field = text; };
    model->onStateChanged = [this] { ++redraws; };
    onMain([this] { model->viewDidLoad(); });
    manual.runUntilIdle();
    return *model;
  }
  const Model::State& state() const { return model->state(); }
  std::vector<std::string> titles(const Model::Popup& popup) const {
    std::vector<std::string> found;
    for (const auto& item : popup.items) found.push_back(item.title);
    return found;
  }
  std::string selectedTitle(const Model::Popup& popup) const {
    return popup.selectedIndex < 0 ? "" : popup.items[static_cast<std::size_t>(popup.selectedIndex)].title;
  }
  int languageIndex(std::string_view code) const {
    for (std::size_t i = 0; i < state().language.items.size(); ++i)
      if (state().language.items[i].value == code) return static_cast<int>(i);
    return -1;
  }
  void setCurrentSet(const std::string& id) { db.defaults().setString(SetManager::kCurrentSetIdKey, id); }
  void reload() {
    model->populateInitialValues();
    manual.runUntilIdle();
  }
  std::string language() { return std::string(rawValue(LanguageSettings::current(db.defaults()))); }
  void finishKeyWork() {
    driveUntil([this] { return !model->isKeyValidationRunning() && !model->isCostSyncRunning(); });
  }
  // The pane over the program's own key store, which reads the keyring once (here at once), with
  // the key stored and shown; then the keyring locks (the screen locked it, say).
  void loadOverTheProgramsKeyStoreThenLock(const std::string& key) {
    storeKey(key);
    programsKeyStore.emplace(openRouterKeychain, [](std::function<void()> read) { read(); });
    services.openRouterKeychain = &*programsKeyStore;
    load();
    ASSERT_EQ(field, key);
    keychain.setLocked(true);
  }

  std::string field;
  // Before the model, which reads through it until its end.
  std::optional<CachingOpenRouterAPIKeyKeychainStore> programsKeyStore;
  std::unique_ptr<Model> model;
  int redraws = 0;
};

// ---- Layout, scopes, Set context -----------------------------------------------------------------

TEST_F(AISettingsModelTest, OpensOnSetSpecificWithItsFixedControlsAndGlobalHidesTheSetScope) {
  load();
  EXPECT_EQ(state().scopeSegment, Model::kSetSpecificScopeSegment);
  EXPECT_FALSE(state().showsGlobalScope());
  model->changeScope(Model::kGlobalScopeSegment);
  EXPECT_TRUE(state().showsGlobalScope());
  model->changeScope(Model::kSetSpecificScopeSegment);
  EXPECT_FALSE(state().showsGlobalScope());

  EXPECT_EQ(
      titles(state().language),
      (std::vector<std::string>{"English", "Deutsch", "Fran\u00e7ais", "Espa\u00f1ol", "Italiano",
                                "Portugu\u00eas", "Nederlands", "Svenska", "Dansk", "Norsk", "Polski"}));
  EXPECT_EQ(selectedTitle(state().language), "English");
  // Nothing stored: Balanced.
  EXPECT_EQ(titles(state().matchStrictness), (std::vector<std::string>{"Broader", "Balanced", "Stricter"}));
  EXPECT_EQ(selectedTitle(state().matchStrictness), "Balanced");
  EXPECT_EQ(state().backgroundSegment, 2);
  EXPECT_FALSE(state().backgroundEnabled);
  EXPECT_EQ(state().backgroundCaption, "Online processing always runs Full in the background for this Set.");
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $0.000000");
  EXPECT_EQ(state().costSyncStatus, (Model::ToneText{"Not synced yet.", Tone::secondary}));
  ASSERT_NE(model->costRefresher(), nullptr);
  EXPECT_FALSE(model->costRefresher()->isRunning());
}

TEST_F(AISettingsModelTest, SetContextNamesTheCurrentSetAndAppliesTheDemoRulesOnEveryRefresh) {
  struct Case {
    std::string setId;
    std::string label;
    std::string caption;
    bool languageEnabled;
  };
  const std::vector<Case> cases = {
      {"", "Set-Specific (Current Set: None selected)", "These settings are saved for this Set.", true},
      {"s2", "Set-Specific (Current Set: \"Work\")", "Defaults: Background = DeepSeek, On-demand = Gemini.",
       true},
      {"gone", "Set-Specific (Current Set: \"Unknown\")",
       "Defaults: Background = DeepSeek, On-demand = Gemini.", true},
      {"demo", "Set-Specific (Current Set: \"Demo\")",
       "Demo's bundled content is preprocessed. Its output language is fixed, and background processing "
       "remains Full.",
       false},
  };
  db.defaults().setString(LanguageSettings::userDefaultsKey("demo"), "de");
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("demo"), "mixed");
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setId);
    setCurrentSet(c.setId);
    reload();
    EXPECT_EQ(state().currentSetScopeText, c.label);
    EXPECT_EQ(state().currentSetScopeCaption, c.caption);
    EXPECT_EQ(state().language.enabled, c.languageEnabled);
    EXPECT_EQ(state().languageCaption,
              c.languageEnabled
                  ? "Applies to micro summaries, titles, tags, and remote responses for this Set."
                  : "Demo set is English-only. Language changes are disabled for bundled demo content.");
    // The popup lists every Set and is enabled; it selects the current one when listed.
    EXPECT_EQ(titles(state().setPicker), (std::vector<std::string>{"Main", "Work", "Demo"}));
    EXPECT_TRUE(state().setPicker.enabled);
    EXPECT_EQ(state().setPicker.selectedValue().value_or(""), c.setId == "gone" ? "" : c.setId);
  }
  EXPECT_EQ(selectedTitle(state().language), "English");
  EXPECT_EQ(setting("set.demo.aiLanguage"), "en");
  EXPECT_EQ(setting("set.demo.aiOperationalMode"), "online");
  // Written again on the next refresh.
  db.defaults().setString("set.demo.aiLanguage", "fr");
  db.defaults().setString("set.demo.aiOperationalMode", "mixed");
  model->refreshCurrentSetContext();
  manual.runUntilIdle();
  EXPECT_EQ(setting("set.demo.aiLanguage"), "en");
  EXPECT_EQ(setting("set.demo.aiOperationalMode"), "online");
}

TEST_F(AISettingsModelTest, ChoosingASetSwitchesAndTheCurrentSetNoticeReloadsThePane) {
  load();
  EXPECT_EQ(state().currentSetScopeText, "Set-Specific (Current Set: \"Work\")");
  model->changeSetSelection(0);
  manual.runUntilIdle();
  EXPECT_EQ(setting(SetManager::kCurrentSetIdKey), "s1");
  EXPECT_EQ(state().currentSetScopeText, "Set-Specific (Current Set: \"Main\")");
  EXPECT_EQ(state().setPicker.selectedValue(), "s1");
}

TEST_F(AISettingsModelTest, ASupersededOrTornDownSetContextWritesNothing) {
  setCurrentSet("demo");
  holdDemoCheck = true;
  load();
  EXPECT_TRUE(model->isSetContextRunning());
  // A second refresh supersedes the first; then the pane goes before either check answers.
  model->refreshCurrentSetContext();
  manual.runUntilIdle();
  model.reset();
  demoGate.open();
  manual.runUntilIdle();
  EXPECT_FALSE(setting("set.demo.aiLanguage"));
  EXPECT_FALSE(setting("set.demo.aiOperationalMode"));
}

// ---- Language and strictness ---------------------------------------------------------------------

TEST_F(AISettingsModelTest, TheStoredLanguageAgainAsksNothing) {
  load();
  model->changeLanguage(languageIndex("en"));
  manual.runUntilIdle();
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(AISettingsModelTest, ChangeForFutureStoresTheLanguageAndCancelPutsThePreviousOneBack) {
  load();
  model->changeLanguage(languageIndex("de"));
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Change output language?");
  EXPECT_EQ(alerts.shown[0].message,
            "This controls the language used for micro summaries, AI titles, tags, and remote responses.\n\n"
            "What should happen to existing items?");
  EXPECT_EQ(alerts.shown[0].buttons,
            (std::vector<std::string>{"Change for Future", "Change for All Items\u2026", "Cancel"}));
  EXPECT_TRUE(model->isLanguageChangeRunning());
  answer(0);
  EXPECT_EQ(language(), "de");
  EXPECT_EQ(setting("set.s2.aiLanguage"), "de");
  EXPECT_FALSE(model->isLanguageChangeRunning());
  EXPECT_EQ(reprocessRuns, 0);

  model->changeLanguage(languageIndex("fr"));
  manual.runUntilIdle();
  EXPECT_EQ(selectedTitle(state().language), "Fran\u00e7ais");
  answer(2);
  EXPECT_EQ(language(), "de");
  EXPECT_EQ(selectedTitle(state().language), "Deutsch");
}

TEST_F(AISettingsModelTest, ChangeForAllItemsCountsTheItemsAndReprocessesOnlyWhenConfirmed) {
  load();
  // Without eligible items.
  model->changeLanguage(languageIndex("de"));
  manual.runUntilIdle();
  answer(1);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Reprocess all items?");
  EXPECT_EQ(alerts.shown[1].message,
            "This will regenerate micro summaries, AI titles, and AI tags for 0 items. This may take a while "
            "(and may incur costs in Online mode).");
  EXPECT_EQ(alerts.shown[1].buttons, (std::vector<std::string>{"Reprocess 0 Items", "Cancel"}));
  answer(1);
  EXPECT_EQ(language(), "en");
  EXPECT_EQ(selectedTitle(state().language), "English");
  EXPECT_EQ(reprocessRuns, 0);

  // The current Set's items only.
  addItems("s2", 3);
  addItems("s1", 2);
  model->changeLanguage(languageIndex("sv"));
  manual.runUntilIdle();
  answer(1);
  ASSERT_EQ(alerts.shown.size(), 4u);
  EXPECT_EQ(alerts.shown[3].buttons, (std::vector<std::string>{"Reprocess 3 Items", "Cancel"}));
  answer(0);
  EXPECT_EQ(language(), "sv");
  EXPECT_EQ(reprocessRuns, 1);
}

TEST_F(AISettingsModelTest, ASupersededLanguageChangeAppliesNothing) {
  load();
  model->changeLanguage(languageIndex("de"));
  manual.runUntilIdle();
  model->changeLanguage(languageIndex("fr"));
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 2u);
  // The first alert's answer comes after the second change replaced it.
  answer(0);
  EXPECT_EQ(language(), "en");
  EXPECT_TRUE(model->isLanguageChangeRunning());
  answer(0);
  EXPECT_EQ(language(), "fr");
  // The demo Set's popup is disabled: no change is asked.
  setCurrentSet("demo");
  reload();
  model->changeLanguage(languageIndex("it"));
  manual.runUntilIdle();
  EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(AISettingsModelTest, StrictnessIsStoredGlobally) {
  load();
  model->changeMatchStrictness(2);
  EXPECT_EQ(setting(SemanticSearchConfig::kMatchStrictnessKey), "stricter");
  setCurrentSet("s1");
  reload();
  EXPECT_EQ(selectedTitle(state().matchStrictness), "Stricter");
}

// ---- Key -----------------------------------------------------------------------------------------

TEST_F(AISettingsModelTest, ASavedKeyIsStoredTrimmedThenCheckedAndSyncedWhileTheFieldKeepsWhatWasTyped) {
  load();
  EXPECT_EQ(field, "");
  field = "  sk-or-x \n";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  EXPECT_EQ(storedKey(), "sk-or-x");
  EXPECT_TRUE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
  EXPECT_EQ(field, "  sk-or-x \n");
  finishKeyWork();
  ASSERT_TRUE(server.waitForRequests(2));
  driveUntil([this] { return requests(kKeyPath) == 1 && requests(kUsagePath) == 1; });
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-x") << request.target;
  EXPECT_TRUE(alerts.shown.empty());
}

// The run's read of the key may wait for the keyring's unlock prompt: the pane opens meanwhile with
// an empty field, which shows the key once the read ends, unless the user has typed one meanwhile.
TEST_F(AISettingsModelTest, TheFieldShowsTheKeyOnceTheRunsReadEndsUnlessTheUserTypedMeanwhile) {
  storeKey("sk-or-stored");
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed);
    std::vector<std::function<void()>> reads;
    const CachingOpenRouterAPIKeyKeychainStore caching(
        openRouterKeychain, [&reads](std::function<void()> read) { reads.push_back(std::move(read)); });
    services.openRouterKeychain = &caching;
    field = "left over";
    load();
    EXPECT_EQ(field, "");
    if (typed) field = "sk-or-typed";
    ASSERT_EQ(reads.size(), 1u);
    reads[0]();
    manual.runUntilIdle();
    EXPECT_EQ(field, typed ? "sk-or-typed" : "sk-or-stored");
    model.reset();
    services.openRouterKeychain = &openRouterKeychain;
  }
}

// While the run's read of the key still waits (the keyring's prompt is up) the field is empty, and
// Return or leaving it removes nothing: the key the keyring holds stays, and nothing is asked.
TEST_F(AISettingsModelTest, AnEmptyFieldWhileTheKeyIsUnreadRemovesNothing) {
  storeKey("sk-or-stored");
  std::vector<std::function<void()>> reads;
  const CachingOpenRouterAPIKeyKeychainStore caching(
      openRouterKeychain, [&reads](std::function<void()> read) { reads.push_back(std::move(read)); });
  services.openRouterKeychain = &caching;
  load();
  ASSERT_EQ(field, "");
  model->updateOpenRouterKey();
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(storedKey(), "sk-or-stored");
  for (auto& read : reads) read();
  manual.runUntilIdle();
  EXPECT_EQ(field, "sk-or-stored");
  model.reset();
  services.openRouterKeychain = &openRouterKeychain;
}

TEST_F(AISettingsModelTest, EmptyingTheFieldInAnOnlineSetAsksAndCancelPutsTheKeyBack) {
  storeKey("sk-or-old");
  load();
  EXPECT_EQ(field, "sk-or-old");
  field = "";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Remove OpenRouter API key?");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Remove Key", "Cancel"}));
  answer(1);
  EXPECT_EQ(field, "sk-or-old");
  EXPECT_EQ(storedKey(), "sk-or-old");

  field = " ";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  answer(0);
  EXPECT_FALSE(storedKey());
  EXPECT_FALSE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
  const auto snapshot = healthSnapshot();
  ASSERT_TRUE(snapshot.issue);
  EXPECT_EQ(snapshot.issue->kind, OpenRouterHealthIssueKind::missingApiKey());
  EXPECT_FALSE(model->isKeyValidationRunning());
  EXPECT_EQ(server.requests().size(), 0u);
}

// Emptying the field with the keyring locked (the screen locked it, say): the key stays stored and
// in use, so the field shows it again, leaving the field tries nothing, and the alert says that the
// key could not be removed and is still in use.
TEST_F(AISettingsModelTest, ARefusedRemovalShowsTheKeyStillInUseAgain) {
  ASSERT_NO_FATAL_FAILURE(loadOverTheProgramsKeyStoreThenLock("sk-or-old"));
  field = "";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Remove OpenRouter API key?");
  answer(0);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Could not remove OpenRouter API key");
  EXPECT_EQ(alerts.shown[1].message,
            "The keyring is locked, so the key could not be removed. Unlock it (your desktop's passwords and "
            "keys manager does, or logging in again), then remove the key again.\n\nThe key is still stored "
            "and in use: requests still spend on it. The field shows it again.");
  answer(0);
  EXPECT_EQ(field, "sk-or-old");
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
  keychain.setLocked(false);
  EXPECT_EQ(storedKey(), "sk-or-old");
  model.reset();
  services.openRouterKeychain = &openRouterKeychain;
}

TEST_F(AISettingsModelTest, AnEmptyFieldWithoutAStoredKeySavesSilentlyAndReportsTheMissingKey) {
  load();
  field = "";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  EXPECT_TRUE(alerts.shown.empty());
  const auto snapshot = healthSnapshot();
  ASSERT_TRUE(snapshot.issue);
  EXPECT_EQ(snapshot.issue->kind, OpenRouterHealthIssueKind::missingApiKey());
  EXPECT_FALSE(model->isCostSyncRunning());
}

TEST_F(AISettingsModelTest, InAMixedSetTheKeyIsRemovedWithoutAsking) {
  storeKey("sk-or-old");
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("s2"), "mixed");
  load();
  field = "";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_FALSE(storedKey());
}

// A locked keyring, or none in the session: the alert says which and what to do, the typed key
// stays in the field (leaving the field does not ask again), and the key test checks it without
// storing it, once the keyring takes keys again too.
TEST_F(AISettingsModelTest, AKeyTheKeyringRefusesStaysInTheFieldWithWhyAndTheTestChecksIt) {
  struct Case {
    platform::KeychainStatus status;
    std::string why;
  };
  const std::vector<Case> cases = {
      {platform::kKeychainInteractionNotAllowed,
       "The keyring is locked, so the key could not be stored. Unlock it (your desktop's passwords and keys "
       "manager does, or logging in again), then save the key again."},
      {platform::kKeychainNotAvailable,
       "No keyring is running in this session (no Secret Service answered), so the key could not be stored. "
       "Start your desktop's keyring, such as GNOME Keyring or KWallet, then save the key again."},
  };
  storeKey("sk-or-old");
  load();
  openRouterKeychain.refuseWrites = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    openRouterKeychain.refusalStatus = c.status;
    const std::size_t shown = alerts.shown.size();
    field = "sk-or-new";
    model->updateOpenRouterKey();
    manual.runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), shown + 1);
    const Alert& alert = alerts.shown.back();
    EXPECT_EQ(alert.title, "Could not save OpenRouter API key");
    EXPECT_EQ(alert.message,
              c.why + "\n\nThe key stays in the field, and Test API Key checks it without storing it.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK"}));
    answer(0);
    manual.runUntilIdle();
    EXPECT_EQ(field, "sk-or-new");
    EXPECT_EQ(storedKey(), "sk-or-old");
    EXPECT_FALSE(model->isKeyValidationRunning());
    EXPECT_FALSE(model->isCostSyncRunning());
    model->commitOpenRouterKeyEdit();
    manual.runUntilIdle();
    EXPECT_EQ(alerts.shown.size(), shown + 1) << "the end of the edit asked again";
  }
  EXPECT_EQ(server.requests().size(), 0u);

  const std::size_t shown = alerts.shown.size();
  for (const bool refusing : {true, false}) {
    SCOPED_TRACE(refusing);
    openRouterKeychain.refuseWrites = refusing;
    model->testAPIKey();
    driveUntil([this] { return !model->isTestingAPIKey(); });
    EXPECT_EQ(state().testAPIKeyResult, (Model::ToneText{"Success (0 ms): key is valid.", Tone::green}));
    manual.runUntilIdle();
    EXPECT_EQ(storedKey(), "sk-or-old");
    EXPECT_EQ(alerts.shown.size(), shown) << "the test tried to store the key";
    EXPECT_EQ(field, "sk-or-new");
  }
  ASSERT_GE(server.requests().size(), 1u);
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-new");
}

// With the keyring locked the save of a typed key asks to unlock once; the key test after the
// refusal asks the keyring nothing.
TEST_F(AISettingsModelTest, TheKeyTestAfterARefusedSaveAsksTheKeyringNothing) {
  ASSERT_NO_FATAL_FAILURE(loadOverTheProgramsKeyStoreThenLock("sk-or-old"));
  field = "sk-or-new";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  answer(0);
  EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
  model->testAPIKey();
  driveUntil([this] { return !model->isTestingAPIKey(); });
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
  EXPECT_EQ(alerts.shown.size(), 1u);
  keychain.setLocked(false);
  EXPECT_EQ(storedKey(), "sk-or-old");
  model.reset();
  services.openRouterKeychain = &openRouterKeychain;
}

TEST_F(AISettingsModelTest, TheUnchangedKeyAgainClearsTheKeyIssuesWithoutCheckOrSync) {
  storeKey("sk-or-same");
  load();
  run(health.reportMissingAPIKey());
  field = "sk-or-same";
  model->updateOpenRouterKey();
  manual.runUntilIdle();
  EXPECT_FALSE(healthSnapshot().issue);
  EXPECT_EQ(storedKey(), "sk-or-same");
  EXPECT_FALSE(model->isKeyValidationRunning());
  EXPECT_FALSE(model->isCostSyncRunning());
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AISettingsModelTest, TheKeyTestUsesTheFieldAndShowsTheOutcome) {
  load();
  model->testAPIKey();
  EXPECT_EQ(state().testAPIKeyResult,
            (Model::ToneText{"Please enter your OpenRouter API key first.", Tone::red}));

  field = " sk-or-typed ";
  model->testAPIKey();
  EXPECT_FALSE(state().testAPIKeyEnabled);
  EXPECT_EQ(state().testAPIKeyResult, (Model::ToneText{"Testing...", Tone::secondary}));
  driveUntil([this] { return !model->isTestingAPIKey(); });
  EXPECT_TRUE(state().testAPIKeyEnabled);
  EXPECT_EQ(state().testAPIKeyResult, (Model::ToneText{"Success (0 ms): key is valid.", Tone::green}));
  // Checked and synced with the trimmed key, which is not stored.
  manual.runUntilIdle();
  EXPECT_EQ(storedKey(), std::nullopt);
  EXPECT_FALSE(model->isKeyValidationRunning());
  EXPECT_FALSE(model->isCostSyncRunning());
  EXPECT_FALSE(healthSnapshot().issue);
  EXPECT_EQ(requests(kKeyPath), 1u);
  EXPECT_EQ(requests(kUsagePath), 1u);
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-typed");

  // Nor is a key that fails its test.
  const std::string body(300, 'b');
  server.enqueue(kKeyPath, FakeReply::text(401, body));
  field = "sk-or-other";
  model->testAPIKey();
  driveUntil([this] { return !model->isTestingAPIKey(); });
  EXPECT_EQ(state().testAPIKeyResult,
            (Model::ToneText{"Error (0 ms, status=401): " + std::string(200, 'b'), Tone::red}));
  EXPECT_EQ(requests(kUsagePath), 1u);
  EXPECT_EQ(storedKey(), std::nullopt);
}

// A keyring locked at the start whose unlock prompt is declined keeps the stored key back: beside the
// empty field, on Return and in every control that needs the key the pane says that the keyring is
// locked and how to unlock it, in place of a missing key or a stale success.
TEST_F(AISettingsModelTest, AKeyringThatKeptTheStoredKeyBackIsToldBesideTheFieldAndByItsControls) {
  storeKey("sk-or-stored");
  keychain.setLocked(true);
  programsKeyStore.emplace(openRouterKeychain, [](std::function<void()> read) { read(); });
  services.openRouterKeychain = &*programsKeyStore;
  load();
  EXPECT_EQ(field, "");
  EXPECT_EQ(Model::keyringLockedText(),
            "The keyring is locked, so the stored OpenRouter API key could not be read. Unlock it (your "
            "desktop's passwords and keys manager does, or logging in again), then start tessaro again, or "
            "enter the key here to store it again.");
  const Model::ToneText locked{Model::keyringLockedText(), Tone::orange};
  EXPECT_EQ(state().testAPIKeyResult, locked);

  // A typed key tests as any other; once the field shows the stored key (none) again, its success
  // is gone.
  field = "sk-or-typed";
  model->testAPIKey();
  driveUntil([this] { return !model->isTestingAPIKey(); });
  EXPECT_EQ(state().testAPIKeyResult.tone, Tone::green);
  manual.runUntilIdle();
  reload();
  EXPECT_EQ(field, "");
  EXPECT_EQ(state().testAPIKeyResult, locked);

  // Emptying the field by hand and leaving it says so too.
  field = "sk-or-typed";
  model->testAPIKey();
  driveUntil([this] { return !model->isTestingAPIKey(); });
  manual.runUntilIdle();
  field = "";
  model->commitOpenRouterKeyEdit();
  EXPECT_EQ(state().testAPIKeyResult, locked);
  model->testAPIKey();
  EXPECT_EQ(state().testAPIKeyResult, locked);
  model->updateOpenRouterKey();
  model->syncOpenRouterCostFromSettings();
  model->testSelectedModel(RemoteModelSelection::automatic);
  model->testSelectedModel(RemoteModelSelection::manual);
  manual.runUntilIdle();
  EXPECT_EQ(state().testAPIKeyResult, locked);
  EXPECT_EQ(state().costSyncStatus, locked);
  EXPECT_EQ(state().testAutomaticModelResult, locked);
  EXPECT_EQ(state().testManualModelResult, locked);
  // Nothing was removed, nothing asked, and the keyring was asked to unlock once.
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
  keychain.setLocked(false);
  EXPECT_EQ(storedKey(), "sk-or-stored");
  model.reset();
  services.openRouterKeychain = &openRouterKeychain;
}

TEST_F(AISettingsModelTest, TheEndOfAnEditStoresOnlyAChangedKeyAndNothingTwice) {
  storeKey("sk-or-old");
  load();
  // The stored key, however padded, is left alone: nothing is written, checked or synced.
  field = " sk-or-old\n";
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(storedKey(), "sk-or-old");
  EXPECT_FALSE(model->isKeyValidationRunning());
  EXPECT_EQ(server.requests().size(), 0u);

  // Return ends the edit as well: the key is stored, checked and synced once.
  field = "sk-or-new ";
  model->updateOpenRouterKey();
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(storedKey(), "sk-or-new");
  finishKeyWork();
  ASSERT_TRUE(server.waitForRequests(2));
  driveUntil([this] { return requests(kKeyPath) == 1 && requests(kUsagePath) == 1; });
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(server.requests().size(), 2u);

  // An emptied field asks once, even when the edit ends again while the question waits.
  field = "";
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Remove OpenRouter API key?");
  answer(1);
  EXPECT_EQ(field, "sk-or-new");
  EXPECT_EQ(storedKey(), "sk-or-new");
  model->commitOpenRouterKeyEdit();
  manual.runUntilIdle();
  EXPECT_EQ(alerts.shown.size(), 1u);
}

// ---- Cost ----------------------------------------------------------------------------------------

TEST_F(AISettingsModelTest, TheSyncStatusReadsTheServicesSnapshot) {
  load();
  using Snapshot = OpenRouterUsageSyncService::Snapshot;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741104120));  // 16:02 UTC
  struct Case {
    Snapshot snapshot;
    Model::ToneText expected;
  };
  const std::vector<Case> cases = {
      {Snapshot{true, at, 1.0, "late"}, {"Syncing\u2026", Tone::secondary}},
      {Snapshot{false, at, 1.0, "HTTP 500"}, {"Sync failed: HTTP 500", Tone::red}},
      {Snapshot{false, std::nullopt, std::nullopt, std::nullopt}, {"Not synced yet.", Tone::secondary}},
      // Without a choice the time reads as every other time does: on the 24-hour clock.
      {Snapshot{false, at, 1.0, std::nullopt}, {"Last synced 16:02 from OpenRouter.", Tone::secondary}},
  };
  for (const Case& c : cases) EXPECT_EQ(model->costSyncStatusText(c.snapshot), c.expected);
  // The time format chosen in Appearance, whatever the locale's own.
  const std::pair<TimeDisplayFormat, std::string> chosen[] = {
      {TimeDisplayFormat::twentyFourHour, "Last synced 16:02 from OpenRouter."},
      {TimeDisplayFormat::twelveHourUpper, "Last synced 4:02 PM from OpenRouter."},
      {TimeDisplayFormat::twelveHourDottedLower, "Last synced 4:02 p.m. from OpenRouter."},
  };
  for (const auto& [format, text] : chosen) {
    db.defaults().setString(DateTimeFormatSettings::kTimeFormatKey, std::string(toString(format)));
    EXPECT_EQ(model->costSyncStatusText(Snapshot{false, at, 1.0, std::nullopt}).text, text);
  }
  model->updateCostSyncStatusLabel(Snapshot{true, std::nullopt, std::nullopt, std::nullopt});
  manual.runUntilIdle();
  EXPECT_FALSE(state().syncCostEnabled);
}

TEST_F(AISettingsModelTest, TheAppearanceSyncRunsAtMostOncePer300SecondsAndTheButtonAlways) {
  storeKey("sk-or-stored");
  load();
  onMain([this] { model->viewWillAppear(); });
  EXPECT_TRUE(model->costRefresher()->isRunning());
  driveUntil([this] { return !model->isCostSyncRunning(); });
  EXPECT_EQ(requests(kUsagePath), 1u);
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $1.250000");
  EXPECT_EQ(state().costSyncStatus.text.rfind("Last synced ", 0), 0u) << state().costSyncStatus.text;
  onMain([this] { model->viewWillDisappear(); });
  EXPECT_FALSE(model->costRefresher()->isRunning());
  onMain([this] { model->viewWillAppear(); });
  driveUntil([this] { return !model->isCostSyncRunning(); });
  EXPECT_EQ(requests(kUsagePath), 1u);

  // The button: the field's key, also unsaved, every time.
  field = "";
  model->syncOpenRouterCostFromSettings();
  EXPECT_EQ(state().costSyncStatus,
            (Model::ToneText{"Please enter your OpenRouter API key first.", Tone::red}));
  field = "sk-or-field";
  for (int press = 0; press < 2; ++press) {
    model->syncOpenRouterCostFromSettings();
    EXPECT_FALSE(state().syncCostEnabled);
    EXPECT_EQ(state().costSyncStatus, (Model::ToneText{"Syncing\u2026", Tone::secondary}));
    driveUntil([this] { return !model->isCostSyncRunning(); });
    EXPECT_TRUE(state().syncCostEnabled);
  }
  EXPECT_EQ(requests(kUsagePath), 3u);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-or-field");

  // A failed sync turns the status red; the next good one back to grey.
  server.enqueue(kUsagePath, Fake::error(500, "upstream down"));
  model->syncOpenRouterCostFromSettings();
  driveUntil([this] { return !model->isCostSyncRunning(); });
  EXPECT_EQ(state().costSyncStatus.tone, Tone::red);
  EXPECT_EQ(state().costSyncStatus.text.rfind("Sync failed: ", 0), 0u);
  model->syncOpenRouterCostFromSettings();
  driveUntil([this] { return !model->isCostSyncRunning(); });
  EXPECT_EQ(state().costSyncStatus.tone, Tone::secondary);
}

TEST_F(AISettingsModelTest, TheRefresherRedrawsTheCostOnlyWhenTheMonthChanged) {
  load();
  onMain([this] { model->viewWillAppear(); });
  manual.runUntilIdle();
  onMain([this] { tracker.add(0.5, false); });
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $0.000000");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $0.500000");
  EXPECT_EQ(model->displayedMonthlyCost(), 0.5);
  // A notified addition redraws at once through the observer.
  onMain([this] { tracker.add(0.25, true); });
  manual.runUntilIdle();
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $0.750000");
}

// ---- Models --------------------------------------------------------------------------------------

TEST_F(AISettingsModelTest, BothPopupsOfferTheFourModelsAndALegacyValueShowsTheDefault) {
  db.defaults().setString("set.s2.automaticOpenRouterModel", "x-ai/grok-4.1-fast|max");
  db.defaults().setString("set.s2.manualOpenRouterModel", "google/gemini-2.5-flash|balanced");
  load();
  for (const Model::Popup* popup : {&state().automaticModel, &state().manualModel}) {
    ASSERT_EQ(popup->items.size(), 4u);
    for (const auto& item : popup->items) EXPECT_TRUE(item.enabled);
  }
  EXPECT_EQ(titles(state().automaticModel)[0], "DeepSeek V4 Flash (default, lowest cost)");
  EXPECT_EQ(titles(state().manualModel)[0], "DeepSeek V4 Flash (lowest cost)");
  EXPECT_EQ(titles(state().manualModel)[1],
            "Gemini 3.1 Flash Lite (default, ~2.6x in / ~7.7x out vs DeepSeek)");
  EXPECT_EQ(state().automaticModel.selectedIndex, 0);
  EXPECT_EQ(state().manualModel.selectedIndex, 1);
  EXPECT_EQ(state().automaticModelCostCaption, "Cheapest option.");
  EXPECT_EQ(state().manualModelCostCaption, "Fast and strong.");
  EXPECT_EQ(setting("set.s2.automaticOpenRouterModel"), "x-ai/grok-4.1-fast|max");

  model->updateModel(RemoteModelSelection::automatic, 3);
  EXPECT_EQ(setting("set.s2.automaticOpenRouterModel"), "openai/gpt-5.4|max");
  EXPECT_EQ(state().automaticModelCostCaption, "Most expensive.");
  // Without a current Set the choice is kept in the popup and not stored.
  setCurrentSet("");
  reload();
  model->updateModel(RemoteModelSelection::manual, 2);
  EXPECT_EQ(state().manualModel.selectedIndex, 2);
  EXPECT_EQ(state().manualModelCostCaption, "Higher cost.");
}

TEST_F(AISettingsModelTest, AModelTestReportsTimeTokensAndCostAndAddsTheCostOnce) {
  load();
  model->testSelectedModel(RemoteModelSelection::automatic);
  EXPECT_EQ(state().testAutomaticModelResult,
            (Model::ToneText{"Please enter your OpenRouter API key first.", Tone::red}));

  field = "sk-or-typed";
  server.enqueue(kChatPath, FakeReply::json(200, Fake::chatCompletion("OK", {21, 2, 0.000012})));
  model->testSelectedModel(RemoteModelSelection::automatic);
  driveUntil([this] { return !model->isTesting(RemoteModelSelection::automatic); });
  EXPECT_EQ(state().testAutomaticModelResult,
            (Model::ToneText{"Success (0 ms, tokens in/out=21/2 - cost: $0.000012): OK", Tone::green}));
  EXPECT_DOUBLE_EQ(monthCost(), 0.000012);
  EXPECT_EQ(state().costText, "OpenRouter key usage this month: $0.000012");
  const auto body = server.requests().back().json();
  EXPECT_EQ(body["model"], "deepseek/deepseek-v4-flash");
  EXPECT_EQ(body["max_tokens"], 32);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["messages"][0]["content"], "You are a concise assistant.");
  EXPECT_EQ(body["messages"][1]["content"], "Return only the word OK.");

  // An empty answer is a failure whose cost is counted all the same.
  server.enqueue(kChatPath, FakeReply::json(200, Fake::chatCompletion("  \n", {5, 0, 0.000001})));
  model->testSelectedModel(RemoteModelSelection::manual);
  driveUntil([this] { return !model->isTesting(RemoteModelSelection::manual); });
  EXPECT_EQ(state().testManualModelResult,
            (Model::ToneText{"Error (0 ms): the model returned no visible answer.", Tone::red}));
  EXPECT_DOUBLE_EQ(monthCost(), 0.000013);
  EXPECT_EQ(server.requests().back().json()["max_tokens"], 1024);

  // A refusal shows the status and the start of the body; nothing is added.
  server.enqueue(kChatPath, FakeReply::text(402, std::string(250, 'x')));
  model->testSelectedModel(RemoteModelSelection::manual);
  driveUntil([this] { return !model->isTesting(RemoteModelSelection::manual); });
  EXPECT_EQ(state().testManualModelResult,
            (Model::ToneText{"Error (0 ms, status=402): " + std::string(200, 'x'), Tone::red}));
  EXPECT_DOUBLE_EQ(monthCost(), 0.000013);
}

TEST_F(AISettingsModelTest, WithoutUsageOrPriceNoCostIsShownAndALongAnswerIsCut) {
  load();
  field = "sk-or-typed";
  // No listing names the model: no price.
  server.enqueue("/api/v1/models", FakeReply::json(200, Fake::modelListing({})));
  server.enqueue("/api/v1/embeddings/models", FakeReply::json(200, Fake::modelListing({})));
  nlohmann::json reply = Fake::chatCompletion(std::string(130, 'a') + "   ");
  reply.erase("usage");
  server.enqueue(kChatPath, FakeReply::json(200, reply));
  model->testSelectedModel(RemoteModelSelection::automatic);
  driveUntil([this] { return !model->isTesting(RemoteModelSelection::automatic); });
  EXPECT_EQ(state().testAutomaticModelResult,
            (Model::ToneText{"Success (0 ms, tokens in/out=0/0): " + std::string(120, 'a'), Tone::green}));
  EXPECT_DOUBLE_EQ(monthCost(), 0);
}

TEST_F(AISettingsModelTest, WhileTheBackgroundTestRunsOnlyItsButtonIsDisabled) {
  load();
  field = "sk-or-typed";
  FakeGate gate;
  FakeReply held = FakeReply::json(200, Fake::chatCompletion("OK"));
  held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
  server.enqueue(kChatPath, held);
  model->testSelectedModel(RemoteModelSelection::automatic);
  EXPECT_FALSE(state().testAutomaticModelEnabled);
  EXPECT_TRUE(state().testManualModelEnabled);
  EXPECT_EQ(state().testAutomaticModelResult, (Model::ToneText{"Testing...", Tone::secondary}));
  EXPECT_TRUE(state().testAPIKeyEnabled);
  gate.open();
  driveUntil([this] { return !model->isTesting(RemoteModelSelection::automatic); });
  EXPECT_TRUE(state().testAutomaticModelEnabled);
  EXPECT_EQ(state().testAutomaticModelResult.tone, Tone::green);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
