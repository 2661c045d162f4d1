/*
 * Checks the model behind the onboarding settings page: how it fills its controls from the
 * defaults and the keyring, how it tries a key against a fake server, and what Next stores.
 * applySelections is the centre of it: it saves or removes the key, and a refused save leaves the
 * language, the mode and analytics as they were. Turning analytics off is the exception, taking
 * effect without Next. The work is asynchronous, so the tests drive the main executor through
 * await, settle() and driveUntil, and look at the state in between.
 */
#include "ui/onboarding/OnboardingSettingsPage.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/online/OpenRouterHealthIssue.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "ui/onboarding/OnboardingTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::FakeOpenRouterServer;
using testing_support::FakeReply;
using testing_support::OnboardingWorld;
using Model = OnboardingSettingsPageModel;

class OnboardingSettingsPageTest : public ::testing::Test, protected OnboardingWorld {
 protected:
  void make() {
    model = Model::create(services);
    // Set after create, so testEnabledSeen holds only changes made from then on. Each change
    // records whether the test button was enabled at that moment.
    model->onChanged = [this] { testEnabledSeen.push_back(model->testKeyEnabled()); };
  }
  // Fit only for a Next that needs no answer from the user. After a refused key applySelections
  // waits for its alert to be closed, so those tests spawn it instead. The settle() runs what the
  // call left queued.
  bool apply(std::optional<std::string> setId = std::nullopt) {
    const bool applied = await(model->applySelections(std::move(setId)));
    settle();
    return applied;
  }
  void test() {
    model->testKeyTapped();
    // Waits for the model's own flag, because the server's answer has to arrive in between.
    driveUntil([this] { return !model->isTesting(); });
  }
  std::optional<OpenRouterHealthIssueKind> issueKind() {
    auto snapshot = healthSnapshot();
    if (!snapshot.issue) return std::nullopt;
    return snapshot.issue->kind;
  }
  std::optional<std::string> setting(std::string_view key) { return db.defaults().string(key); }

  std::shared_ptr<Model> model;
  std::vector<bool> testEnabledSeen;
};

TEST_F(OnboardingSettingsPageTest, AFirstRunShowsEnglishAnEmptyKeyAndAnalyticsOn) {
  make();
  EXPECT_EQ(model->selectedLanguageIndex(), 0);
  EXPECT_EQ(Model::languageItems()[0].title, "English");
  EXPECT_EQ(Model::languageItems().size(), 11u);
  EXPECT_EQ(Model::languageItems()[10].code, "pl");
  EXPECT_EQ(model->keyText(), "");
  EXPECT_TRUE(model->analyticsEnabled());
  EXPECT_TRUE(model->testKeyEnabled());
}

TEST_F(OnboardingSettingsPageTest, StoredValuesFillTheControls) {
  LanguageSettings::set(AILanguage::fr, "s1", db.defaults());
  // No defaults are passed to save here, unlike in the tests that also check the key-present flag.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-stored", openRouterKeychain, nullptr));
  // The stored flag says opted out, the reverse of the checkbox: true leaves the box off.
  db.defaults().setBool(AnalyticsConsent::kOptedOutKey, true);
  make();
  EXPECT_EQ(Model::languageItems()[static_cast<std::size_t>(model->selectedLanguageIndex())].title,
            "Fran\u00e7ais");
  EXPECT_EQ(model->keyText(), "sk-or-stored");
  EXPECT_FALSE(model->analyticsEnabled());
}

TEST_F(OnboardingSettingsPageTest, TheKeyTestSendsTheTrimmedKeyAndShowsEachOutcome) {
  make();
  // An empty field is answered within the tap itself; no request goes out and no test starts.
  model->testKeyTapped();
  EXPECT_EQ(model->result(),
            (OnboardingStatusText{"Enter an API key first, or continue without one.", OnboardingTone::red}));
  EXPECT_EQ(server.requestCount(kKeyPath), 0u);

  model->setKeyText(" sk-x \n");
  model->testKeyTapped();
  // Checked before anything is driven: the tap has to disable the button at once, or a second tap
  // could start another test.
  EXPECT_FALSE(model->testKeyEnabled());
  EXPECT_EQ(model->result(), (OnboardingStatusText{"Testing key\u2026", OnboardingTone::secondary}));
  driveUntil([this] { return !model->isTesting(); });
  EXPECT_EQ(model->result(), (OnboardingStatusText{"Key is valid.", OnboardingTone::green}));
  ASSERT_EQ(server.requestCount(kKeyPath), 1u);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-x");
  // A test stores nothing.
  EXPECT_FALSE(storedKey());

  // The body is 300 characters long and the message keeps the first 180, that is all 120 a's and
  // 60 of the b's.
  std::string body(120, 'a');
  body += std::string(180, 'b');
  server.enqueue(kKeyPath, FakeReply::text(401, body));
  test();
  EXPECT_EQ(model->result(), (OnboardingStatusText{"OpenRouter error (status 401): " + body.substr(0, 180),
                                                   OnboardingTone::red}));

  // Nothing listens on this port, so the request fails without a status. The model was made
  // earlier and still has to use the new address.
  baseURL = FakeOpenRouterServer::closedPortBaseURL();
  test();
  EXPECT_EQ(model->result().tone, OnboardingTone::red);
  EXPECT_EQ(model->result().text.rfind("Validation failed: ", 0), 0u) << model->result().text;
  // The reason after the prefix depends on the system, so the test only asks that there is one.
  EXPECT_GT(model->result().text.size(), std::string("Validation failed: ").size());
  // Disabled while each test ran, enabled after each outcome.
  EXPECT_EQ(testEnabledSeen, (std::vector<bool>{true, false, true, false, true, false, true}));
}

TEST_F(OnboardingSettingsPageTest, AKeyTestsResultIsDroppedWhenThePageIsGone) {
  make();
  model->setKeyText("sk-x");
  model->testKeyTapped();
  // Waits until the request has reached the server, so that the page goes away in the middle of a
  // test and not before it.
  driveUntil([this] { return server.requestCount(kKeyPath) == 1; });
  // The answer arrives after the page went away: it is dropped, and the client's report still
  // reaches the health monitor.
  model.reset();
  driveUntil([this] { return healthSnapshot().lastSuccessAt.has_value(); });
  // The count is back at zero, so the request was ended in the monitor although no page was left
  // to take the result.
  EXPECT_EQ(healthSnapshot().inFlightRequests, 0);
}

TEST_F(OnboardingSettingsPageTest, NextWithAnEmptyFieldRemovesTheKeyAndReportsItMissing) {
  // The first round has nothing to remove, the second a stored key. Both must end the same way: no
  // key, the flag off, the issue reported and no alert.
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    if (stored) {
      ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-old", openRouterKeychain, &db.defaults()));
    }
    make();
    // Spaces and a newline count as empty once trimmed.
    model->setKeyText("  \n");
    EXPECT_TRUE(apply());
    EXPECT_FALSE(storedKey());
    EXPECT_FALSE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
    EXPECT_EQ(issueKind(), OpenRouterHealthIssueKind::missingApiKey());
    EXPECT_TRUE(alerts.shown.empty());
  }
}

// The run's read of the key ends after the page was made (the keyring's prompt was up): the field
// then shows the key. Next leaves the keyring alone unless the user changed the field: a key
// unchanged, or an untouched empty field while the keyring stayed locked, writes nothing and asks
// the keyring nothing more.
TEST_F(OnboardingSettingsPageTest, TheFieldFillsInWhenTheReadEndsAndAnUntouchedFieldWritesNothing) {
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-stored", openRouterKeychain, &db.defaults()));
  std::vector<std::function<void()>> reads;
  const auto runReads = [&reads] {
    // The list is emptied before the reads run, so a read that queues another one does not change
    // the list being walked.
    for (auto& read : std::exchange(reads, {})) read();
  };
  {
    const CachingOpenRouterAPIKeyKeychainStore caching(
        openRouterKeychain, [&reads](std::function<void()> read) { reads.push_back(std::move(read)); });
    // services now points to a store that lives only in this block. It has to be pointed elsewhere
    // before the store is used again after the block.
    services.openRouterKeychain = &caching;
    make();
    EXPECT_EQ(model->keyText(), "");
    runReads();
    settle();
    EXPECT_EQ(model->keyText(), "sk-or-stored");
    EXPECT_FALSE(testEnabledSeen.empty()) << "the page was not told";
    // Makes a write show itself: if Next tried to store the unchanged key, it would fail and raise
    // an alert.
    openRouterKeychain.refuseWrites = true;
    EXPECT_TRUE(apply());
    EXPECT_TRUE(alerts.shown.empty());
    openRouterKeychain.refuseWrites = false;
  }
  {
    // While locked, the read ends without a key and the field stays empty, although a key is
    // stored.
    keychain.setLocked(true);
    const CachingOpenRouterAPIKeyKeychainStore caching(
        openRouterKeychain, [&reads](std::function<void()> read) { reads.push_back(std::move(read)); });
    services.openRouterKeychain = &caching;
    make();
    runReads();
    settle();
    EXPECT_EQ(model->keyText(), "");
    EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
    EXPECT_TRUE(apply());
    // Still the one prompt from the read, so Next did not go to the keyring again.
    EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
    EXPECT_TRUE(alerts.shown.empty());
    keychain.setLocked(false);
    // The key has survived. An empty field that nobody touched is not a wish to remove the key,
    // unlike one emptied through setKeyText.
    EXPECT_EQ(storedKey(), "sk-or-stored");
  }
  // The last caching store is out of scope, so services gets the fixture's own store back.
  services.openRouterKeychain = &openRouterKeychain;
}

TEST_F(OnboardingSettingsPageTest, NextWithAKeyStoresItTrimmedAndClearsKeyIssues) {
  for (auto kind : {OpenRouterHealthIssueKind::missingApiKey(), OpenRouterHealthIssueKind::invalidApiKey()}) {
    if (kind == OpenRouterHealthIssueKind::missingApiKey()) {
      await(health.reportMissingAPIKey());
    } else {
      // An invalid key is reported as a request that ended with a 401; each endRequest needs its
      // beginRequest for the count of running requests to come out even.
      await(health.beginRequest());
      await(health.endRequest(std::make_exception_ptr(OpenRouterClient::OpenRouterError(401, "bad key"))));
    }
    ASSERT_EQ(issueKind(), kind);
    make();
    model->setKeyText(" sk-or-new\n");
    EXPECT_TRUE(apply());
    EXPECT_EQ(storedKey(), "sk-or-new");
    EXPECT_TRUE(db.defaults().boolean(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey));
    EXPECT_EQ(issueKind(), std::nullopt);
  }
}

TEST_F(OnboardingSettingsPageTest, ARefusedKeyShowsTheFailureAndWritesNothingElse) {
  // Values that differ from what Next would write ("de" for index 1, and "online"), so that a
  // write after the refusal would show.
  db.defaults().setString(LanguageSettings::userDefaultsKey("s1"), "fr");
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("s1"), "mixed");
  make();
  model->setKeyText("sk-or-new");
  model->setSelectedLanguageIndex(1);
  openRouterKeychain.refuseWrites = true;
  // Has three states: empty while applySelections is still waiting, then true or false. The check
  // before the alert is closed asks for empty, the one after it for false.
  std::optional<bool> applied;
  // Spawned, not awaited: the call returns only after the alert is closed, which the test does
  // further down, so awaiting it here would not end.
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    applied = co_await model->applySelections(std::nullopt);
  });
  settle();
  // The line under the field says what the alert says.
  EXPECT_EQ(model->result(),
            (OnboardingStatusText{"Could not save OpenRouter API key: the keyring is locked.",
                                  OnboardingTone::red}));
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Could not save OpenRouter API key");
  // Why, and what to do: the keyring is locked.
  EXPECT_EQ(alerts.shown[0].message,
            "The keyring is locked, so the key could not be stored. Unlock it (your desktop's passwords and "
            "keys manager does, or logging in again), then save the key again.");
  // The typed key stays in the field, so the user can try again without entering it a second time.
  EXPECT_EQ(model->keyText(), "sk-or-new");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"OK"}));
  // It returns once the alert is closed.
  EXPECT_FALSE(applied);
  // Presses the alert's first and only button, which lets applySelections go on to its return.
  alerts.handlers[0](0);
  settle();
  EXPECT_EQ(applied, false);
  EXPECT_EQ(setting(LanguageSettings::userDefaultsKey("s1")), "fr");
  EXPECT_EQ(setting(AIOperationalModeSettings::userDefaultsKey("s1")), "mixed");
  EXPECT_TRUE(analytics.handedOver.empty());
  EXPECT_FALSE(storedKey());
}

// The line under the key field gives the alert's title and its reason in short, a removal's too.
TEST_F(OnboardingSettingsPageTest, TheFailureLineSaysWhatTheAlertSays) {
  struct Case {
    platform::KeychainStatus status;
    bool removal;
    std::string line;
  };
  // A cancelled unlock prompt reads the same as a locked keyring. A status without a reason of its
  // own gets the general line, which ends in "Please try again." and has no colon.
  const std::vector<Case> cases = {
      {platform::kKeychainInteractionNotAllowed, false,
       "Could not save OpenRouter API key: the keyring is locked."},
      {platform::kKeychainUserCanceled, true, "Could not remove OpenRouter API key: the keyring is locked."},
      {platform::kKeychainNotAvailable, false,
       "Could not save OpenRouter API key: no keyring is running in this session."},
      {platform::kKeychainInternalComponent, false, "Could not save OpenRouter API key. Please try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(Model::saveFailedLine(c.status, c.removal), c.line) << c.status;

  // A key cleared from the field that the keyring would not remove.
  ASSERT_TRUE(OpenRouterAPIKeyStore::save("sk-or-old", openRouterKeychain, &db.defaults()));
  make();
  // Emptying the field by hand counts as a change, so Next tries to remove the stored key and the
  // texts speak of removing instead of saving.
  model->setKeyText("");
  openRouterKeychain.refuseWrites = true;
  std::optional<bool> applied;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    applied = co_await model->applySelections(std::nullopt);
  });
  settle();
  EXPECT_EQ(model->result().text, "Could not remove OpenRouter API key: the keyring is locked.");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Could not remove OpenRouter API key");
  EXPECT_EQ(alerts.shown[0].message,
            "The keyring is locked, so the key could not be removed. Unlock it (your desktop's passwords and "
            "keys manager does, or logging in again), then remove the key again.");
  alerts.handlers[0](0);
  settle();
  EXPECT_EQ(applied, false);
}

TEST_F(OnboardingSettingsPageTest, NextStoresTheLanguageAndOnlineForTheCurrentOrTheGivenSet) {
  exec("INSERT INTO sets (id, name, created_at) VALUES ('s2', 'Work', 40)");
  db.defaults().setString(AIOperationalModeSettings::userDefaultsKey("s1"), "mixed");
  make();
  // The index counts from 0 in languageItems(): 0 is English, 1 is "de" and 4 is "it".
  model->setSelectedLanguageIndex(1);
  EXPECT_TRUE(apply());
  EXPECT_EQ(setting("set.s1.aiLanguage"), "de");
  // Next switches the set to online even where another mode, here "mixed", was stored.
  EXPECT_EQ(setting("set.s1.aiOperationalMode"), "online");

  model->setSelectedLanguageIndex(4);
  // The given id is trimmed, so the values go under "set.s2." and not under a key with a space or
  // newline in it. The current set s1 keeps its "de".
  EXPECT_TRUE(apply(std::string(" s2\n")));
  EXPECT_EQ(setting("set.s2.aiLanguage"), "it");
  EXPECT_EQ(setting("set.s2.aiOperationalMode"), "online");
  EXPECT_EQ(setting("set.s1.aiLanguage"), "de");

  // No selection leaves the stored language as it was.
  model->setSelectedLanguageIndex(-1);
  EXPECT_TRUE(apply());
  EXPECT_EQ(setting("set.s1.aiLanguage"), "de");
}

TEST_F(OnboardingSettingsPageTest, TurningAnalyticsOffIsWrittenAndHandedOverAtOnceButOnOnlyOnNext) {
  make();
  // The defaults are written within the call, while the handover is queued and needs the settle()
  // below.
  model->toggleAnalytics(false);
  EXPECT_TRUE(db.defaults().boolean(AnalyticsConsent::kOptedOutKey));
  settle();
  // The value handed over is the opted-out flag, so true means that analytics is off.
  EXPECT_EQ(analytics.handedOver, (std::vector<bool>{true}));

  model->toggleAnalytics(true);
  // A stored false is not the same as no entry: the choice is written down, not erased.
  EXPECT_TRUE(db.defaults().contains(AnalyticsConsent::kOptedOutKey));
  EXPECT_FALSE(db.defaults().boolean(AnalyticsConsent::kOptedOutKey));
  settle();
  // Still one entry after settle(): turning analytics on reaches the defaults at once but is
  // handed over only by Next.
  EXPECT_EQ(analytics.handedOver, (std::vector<bool>{true}));

  EXPECT_TRUE(apply());
  EXPECT_EQ(analytics.handedOver, (std::vector<bool>{true, false}));

  // Next writes the box's state again, whatever the settings hold by then.
  db.defaults().setBool(AnalyticsConsent::kOptedOutKey, true);
  EXPECT_TRUE(apply());
  EXPECT_FALSE(db.defaults().boolean(AnalyticsConsent::kOptedOutKey));
}

TEST_F(OnboardingSettingsPageTest, GetKeyOpensOpenRoutersKeyPageThroughTheLinkOpener) {
  make();
  model->openOpenRouter();
  // The model passes the opener two names and no address; both are compared exactly.
  EXPECT_EQ(
      openedLinks,
      (std::vector<std::pair<std::string, std::string>>{{"open_router_keys", "onboarding_openrouter_keys"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
