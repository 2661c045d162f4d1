/*
 * Keeps the state shown by the AI settings pane and carries out its actions: choosing language,
 * models and Set, storing and testing the key, and showing the cost. Waiting work runs as
 * coroutines on the main queue, while the keyring write, the database count and the check after a
 * save go to the background executor. A coroutine can outlast the pane, so after a wait it tests a
 * weak reference to lifetime_, or a Stop built on it, before touching the model. Runs that replace
 * one another sit in slots with a shared cancel flag. Results go into state_, and changed() tells
 * the view.
 */
#include "ui/settings/AISettingsModel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/strand.hpp>

#include "ai/AILanguageReprocessService.h"
#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterHealthIssue.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "ai/online/OpenRouterPricingService.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelResolution.h"
#include "core/net/ProductWebsite.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SemanticSearchConfig.h"
#include "ui/OpenRouterCostDisplayRefresher.h"

namespace quorvel {

namespace {

using AIPaneSyncTrigger = OpenRouterUsageSyncService::Trigger;

AISettingsModel::PopupItem aiPaneItem(std::string_view title, std::string_view value, bool enabled = true) {
  return {std::string(title), std::string(value), enabled};
}

// The error a key check or a model test shows: the status and the start of the body for a refusal
// of the service, the description for anything else.
std::string aiPaneRequestErrorText(const std::exception_ptr& error, std::int64_t milliseconds) {
  // Rethrowing is how the typed error is got out of the pointer; the empty catch-all lets other
  // errors fall through to the general text. A refusal with status 401 and the body "No auth"
  // after 120 ms reads "Error (120 ms, status=401): No auth".
  try {
    std::rethrow_exception(error);
  } catch (const OpenRouterClient::OpenRouterError& refusal) {
    return "Error (" + std::to_string(milliseconds) + " ms, status=" + std::to_string(refusal.status) +
           "): " + std::string(characterPrefix(refusal.body, AISettingsModel::kErrorBodyCharacters));
  } catch (...) {
  }
  return "Error: " + describeException(error);
}

}  // namespace

// ---- Popup ----------------------------------------------------------------------------------------

std::optional<std::string> AISettingsModel::Popup::selectedValue() const {
  // An index of -1, set for a popup without items, or one past the end answers nothing instead of
  // reading outside the list.
  if (selectedIndex < 0 || selectedIndex >= static_cast<int>(items.size())) return std::nullopt;
  return items[static_cast<std::size_t>(selectedIndex)].value;
}

// Takes the first item with the value, also a disabled one. On a miss the old selection stays, so
// the caller must look at the result and choose its own fallback.
bool AISettingsModel::Popup::selectValue(std::string_view value) {
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (items[index].value == value) {
      selectedIndex = static_cast<int>(index);
      return true;
    }
  }
  return false;
}

// The flag is set as well as the handle cancelled: a run that the handle's cancel no longer
// interrupts still sees the flag at its next Stop check.
void AISettingsModel::Kept::cancel() const {
  *cancelled = true;
  handle.cancel();
}

// ---- Set-up and teardown --------------------------------------------------------------------------

AISettingsModel::AISettingsModel(const SettingsPaneServices& services) : services_(services) {
  configureControls();
}

// Cancels the kept runs, drops the observers and releases lifetime_, after which the weak
// references held by running coroutines read as expired. Detached work such as a key save or a
// reprocess goes on without the model. The key validation holds just its client and the key, so it
// can finish by itself.
AISettingsModel::~AISettingsModel() {
  if (openRouterCostSyncTask_) openRouterCostSyncTask_->cancel();
  if (languageChangeTask_) languageChangeTask_->cancel();
  if (currentSetContextTask_) currentSetContextTask_->cancel();
  notificationTokens_.clear();
  lifetime_.reset();
}

// Appends to the popups and therefore must run once, from the constructor; a second run would
// double the items. The selections come later, in populateInitialValues.
void AISettingsModel::configureControls() {
  for (AILanguage language : kAILanguages)
    state_.language.items.push_back(aiPaneItem(displayName(language), rawValue(language)));
  for (SemanticSearchConfig::MatchStrictness strictness : SemanticSearchConfig::kAllMatchStrictness)
    state_.matchStrictness.items.push_back(aiPaneItem(displayName(strictness), rawValue(strictness)));
  // Both popups list the same options under the names of their own selection. An option that
  // cannot be chosen is listed disabled, not left out, so a stored choice of it can still be
  // shown.
  for (RemoteModelSelection selection : {RemoteModelSelection::automatic, RemoteModelSelection::manual}) {
    Popup& popup = modelPopup(selection);
    for (const RemoteModelOption& option : RemoteModelOption::settingsOptions()) {
      popup.items.push_back(aiPaneItem(option.settingsDisplayName(selection), option.storageId,
                                       option.isSelectableInSettings()));
    }
  }
}

void AISettingsModel::changed() {
  if (onStateChanged) onStateChanged();
}

// Joins the two reasons to give up: the model is gone, or the run was cancelled for a newer one.
// The predicate shares ownership of the flag and holds the lifetime weakly, so it can be asked
// after both the slot and the model are gone.
AISettingsModel::Stop AISettingsModel::stopWhen(const std::shared_ptr<bool>& cancelled) const {
  return [alive = std::weak_ptr<Lifetime>(lifetime_), cancelled] { return alive.expired() || *cancelled; };
}

// Cancels the old run before overwriting the slot, because the slot holds the flag and the handle
// needed for that. The new slot starts with an empty handle: the caller spawns its task with the
// returned Stop and stores the handle afterwards.
AISettingsModel::Stop AISettingsModel::restartKept(std::optional<Kept>& slot) {
  if (slot) slot->cancel();
  slot = Kept{{}, std::make_shared<bool>(false)};
  return stopWhen(slot->cancelled);
}

std::string AISettingsModel::modelCostDetailsURL() const {
  return std::string(ProductWebsite::kAddress) + std::string(kModelCostDetailsPath);
}

// ---- Collaborators --------------------------------------------------------------------------------

platform::Clock& AISettingsModel::clock() const {
  // This getter and those below choose at each call: the collaborator given in the services, else
  // the shared one. None is owned here, and detached work may go on using them after the pane is
  // gone, so they must outlive that work.
  return services_.clock != nullptr ? *services_.clock : platform::Clock::system();
}

asio::any_io_executor AISettingsModel::backgroundExecutor() const {
  return services_.backgroundExecutor ? services_.backgroundExecutor
                                      : platform::GlobalQueue::shared().executor();
}

const OpenRouterAPIKeyKeychainStore& AISettingsModel::keychain() const {
  return services_.openRouterKeychain != nullptr ? *services_.openRouterKeychain
                                                 : OpenRouterAPIKeyStore::keychain();
}

OpenRouterUsageSyncService& AISettingsModel::usageSync() const {
  return services_.openRouterUsageSync != nullptr ? *services_.openRouterUsageSync
                                                  : OpenRouterUsageSyncService::shared();
}

OpenRouterCostTracker& AISettingsModel::costTracker() const {
  return services_.openRouterCostTracker != nullptr ? *services_.openRouterCostTracker
                                                    : OpenRouterCostTracker::shared();
}

OpenRouterHealthMonitor& AISettingsModel::health() const {
  return services_.openRouterHealth != nullptr ? *services_.openRouterHealth
                                               : OpenRouterHealthMonitor::shared();
}

OpenRouterPricingService& AISettingsModel::pricing() const {
  return services_.openRouterPricing != nullptr ? *services_.openRouterPricing
                                                : OpenRouterPricingService::shared();
}

// Makes a new client for each check or test. The callers keep it in a shared_ptr, so a detached
// check holds its client until it ends.
std::unique_ptr<OpenRouterClient> AISettingsModel::makeClient() const {
  if (services_.makeOpenRouterClient) return services_.makeOpenRouterClient();
  return std::make_unique<OpenRouterClient>();
}

// The view holds the key's text, not state_. Without its callbacks the field reads as empty and
// writes to it are dropped.
std::string AISettingsModel::keyFieldText() const { return keyField.text ? keyField.text() : std::string(); }

void AISettingsModel::setKeyFieldText(const std::string& text) {
  if (keyField.setText) keyField.setText(text);
}

std::int64_t AISettingsModel::elapsedMilliseconds(std::chrono::steady_clock::time_point since) const {
  // Measured on the steady clock, so setting the system time does not disturb it. Fractions are
  // cut off, 1.9 ms counting as 1, and a negative difference counts as 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().steadyNow() - since);
  return std::max<std::int64_t>(elapsed.count(), 0);
}

// The answer is the index of a button in the alert's list, so the fallback must be the index of
// the cancelling one: 2 for the three buttons of the language question, 1 for the two of the key
// removal.
asio::awaitable<std::size_t> AISettingsModel::ask(Alert alert, std::size_t fallback) {
  // Without a presenter nobody can agree, so the last (cancelling) button is taken.
  if (services_.alertPresenter == nullptr) co_return fallback;
  auto choice = presentAwaitingChoice(*services_.alertPresenter, std::move(alert));
  co_return co_await std::move(choice);
}

// ---- Life cycle -----------------------------------------------------------------------------------

void AISettingsModel::viewDidLoad() {
  // The state is filled before the observers are registered, so the first values do not depend on
  // a notice arriving.
  populateInitialValues();
  updateCostLabel();
  updateCostSyncStatusLabel(std::nullopt);
  configureCostRefresherIfNeeded();
  registerNotifications();
}

void AISettingsModel::viewWillAppear() {
  // Usually made by viewDidLoad already, in which case this does nothing.
  configureCostRefresherIfNeeded();
  if (costRefresher_) costRefresher_->start();
  // Not forced and without a key of its own, unlike the syncs after a saved key or a click; the
  // labels are read again when it ends.
  startCostSync(AIPaneSyncTrigger::settingsOpened, false, std::nullopt, true);
}

void AISettingsModel::viewWillDisappear() {
  // Stopped but not dropped, so that the next viewWillAppear starts the same refresher again.
  if (costRefresher_) costRefresher_->stop();
}

void AISettingsModel::registerNotifications() {
  if (services_.notificationCenter == nullptr || services_.mainQueue == nullptr) return;
  platform::NotificationCenter& center = *services_.notificationCenter;
  const asio::any_io_executor main = services_.mainQueue->executor();
  // The reaction is a plain function pointer, so it can capture nothing and gets the model as its
  // argument, after the lifetime test below.
  auto observe = [&](std::string_view name, void (*react)(AISettingsModel&)) {
    notificationTokens_.push_back(center.addObserver(
        std::string(name), main,
        [this, main, react, alive = std::weak_ptr<Lifetime>(lifetime_)](const platform::Notification&) {
          // The reaction runs in a task of its own on the main queue. The pane may close between
          // the notice and that task, so the lifetime is tested inside it, directly before the
          // model is used.
          platform::coSpawn(main, [this, react, alive]() -> asio::awaitable<void> {
            if (!alive.expired()) react(*this);
            co_return;
          });
        }));
  };
  observe(quorvelOpenRouterCostUpdated, [](AISettingsModel& model) { model.updateCostLabel(); });
  observe(quorvelOpenRouterUsageSyncStatusUpdated,
          [](AISettingsModel& model) { model.updateCostSyncStatusLabel(std::nullopt); });
  // The language is stored per Set, so a switch reloads the whole pane and not just the Set's
  // name.
  observe(quorvelCurrentSetChanged, [](AISettingsModel& model) { model.populateInitialValues(); });
}

// ---- Loading --------------------------------------------------------------------------------------

std::string AISettingsModel::storedKey() const {
  // An empty answer covers three cases: the read has not ended, the keyring refused it, or no key
  // is stored. Where the difference matters, isStoredKeyKnown and isStoredKeyRefused tell them
  // apart.
  const std::optional<OpenRouterAPIKeyStore::ReadKey> read = OpenRouterAPIKeyStore::loadIfRead(keychain());
  return read && read->key ? *read->key : std::string();
}

void AISettingsModel::showStoredKey() {
  if (const std::optional<OpenRouterAPIKeyStore::ReadKey> read =
          OpenRouterAPIKeyStore::loadIfRead(keychain())) {
    const std::string shown = read->key.value_or("");
    // A result beside the field is about the key it held: another key makes it stale.
    if (shown != keyFieldText()) state_.testAPIKeyResult = {};
    setKeyFieldText(shown);
    // An empty field after a refused read does not mean that no key exists, so the result beside
    // it says why the field is empty.
    if (read->refused && shown.empty()) state_.testAPIKeyResult = missingKeyResult();
    return;
  }
  // The run's read of the key still waits (for the keyring's unlock prompt, say): the field fills in
  // when it ends, unless the user has typed a key meanwhile.
  setKeyFieldText("");
  platform::MainQueue* main = services_.mainQueue;
  if (main == nullptr) return;
  // The callback may come after the model is gone. It therefore uses the captured queue pointer
  // instead of services_, copies the key and the refusal out of the read, and leaves the lifetime
  // test and all work on the field to the block posted to the main queue.
  OpenRouterAPIKeyStore::loadWhenRead(keychain(), [this, main, alive = std::weak_ptr<Lifetime>(lifetime_)](
                                                      const OpenRouterAPIKeyStore::ReadKey& read) {
    main->post([this, alive, key = read.key.value_or(""), refused = read.refused] {
      if (alive.expired() || !keyFieldText().empty()) return;
      setKeyFieldText(key);
      if (refused && key.empty()) {
        state_.testAPIKeyResult = missingKeyResult();
        changed();
      }
    });
  });
}

// Runs at load and again when the current Set changes. What can be read at once is shown first;
// the Set's name and the demo check have to be waited for and follow from
// refreshCurrentSetContext, which calls changed() a second time.
void AISettingsModel::populateInitialValues() {
  showStoredKey();
  selectCurrentModels();
  updateSelectedRemoteModelCaptions();
  if (const platform::UserDefaults* defaults = services_.defaults) {
    // A stored value that matches no item shows the first one. The preference itself is left
    // alone.
    if (!state_.language.selectValue(rawValue(LanguageSettings::current(*defaults))))
      state_.language.selectedIndex = 0;
    if (!state_.matchStrictness.selectValue(rawValue(SemanticSearchConfig::current(*defaults))))
      state_.matchStrictness.selectedIndex = 0;
  }
  updateBackgroundModeUI();
  changed();
  refreshCurrentSetContext();
}

void AISettingsModel::refreshCurrentSetContext() {
  if (services_.mainQueue == nullptr) return;
  // The earlier run gives up at its next check, so a slow listing for the previous Set cannot
  // overwrite what the newer run shows.
  Stop stop = restartKept(currentSetContextTask_);
  // Kept after it ends, as the last run.
  currentSetContextTask_->handle = platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), stop]() { return runSetContext(alive, stop); });
}

asio::awaitable<void> AISettingsModel::runSetContext(std::weak_ptr<Lifetime> alive, Stop stop) {
  if (stop()) co_return;
  // Trimmed, so an id of nothing but blanks counts as no Set.
  const std::string id = services_.defaults != nullptr
                             ? trimWhitespaceAndNewlines(SetManager::currentSetId(*services_.defaults))
                             : "";
  std::vector<std::pair<std::string, std::string>> sets;
  // Without a manager the list stays empty: the picker is disabled, and a current Set is shown
  // under the name for unknown ones.
  if (SetManager* manager = services_.setManager) {
    auto listing = manager->listSets();
    for (const SetManager::DataSet& set : co_await std::move(listing)) sets.emplace_back(set.id, set.name);
    // Checked after the wait and before state_ is touched, since the model may be gone or a newer
    // run may have taken over.
    if (stop()) co_return;
  }
  rebuildSetPicker(sets, id);
  if (id.empty()) {
    state_.currentSetScopeText = std::string(kNoSetScope);
    state_.currentSetScopeCaption = std::string(kSetScopeCaption);
    state_.language.enabled = true;
    state_.languageCaption = std::string(kLanguageCaption);
  } else {
    // Without the check in the services a Set counts as an ordinary one.
    bool isDemo = false;
    if (services_.isPublicDemoSet) {
      auto check = services_.isPublicDemoSet(id);
      isDemo = co_await std::move(check);
      if (stop()) co_return;
    }
    std::string name(kUnknownSetName);
    for (const auto& [setId, setName] : sets) {
      if (setId == id) {
        name = setName;
        break;
      }
    }
    state_.currentSetScopeText = "Set-Specific (Current Set: \"" + name + "\")";
    if (isDemo) {
      state_.currentSetScopeCaption = std::string(kDemoSetScopeCaption);
      state_.language.enabled = false;
      state_.languageCaption = std::string(kDemoLanguageCaption);
      // A demo Set is pinned to English and online mode. Both are written under this Set's own
      // keys at each refresh, replacing what was stored there, while other Sets keep their values.
      if (platform::UserDefaults* defaults = services_.defaults) {
        defaults->setString(LanguageSettings::userDefaultsKey(id), rawValue(AILanguage::en));
        defaults->setString(AIOperationalModeSettings::userDefaultsKey(id),
                            rawValue(AIOperationalMode::online));
      }
      // populateInitialValues filled the popup before the lines above changed the preference, so
      // the selection has to be brought in line here.
      state_.language.selectValue(rawValue(AILanguage::en));
    } else {
      state_.currentSetScopeCaption = std::string(kOtherSetScopeCaption);
      state_.language.enabled = true;
      state_.languageCaption = std::string(kLanguageCaption);
    }
  }
  updateSelectedRemoteModelCaptions();
  updateBackgroundModeUI();
  changed();
  (void)alive;
}

void AISettingsModel::rebuildSetPicker(const std::vector<std::pair<std::string, std::string>>& sets,
                                       const std::string& currentSetId) {
  // Built aside and moved in whole, so the old items and selection do not linger. If the current
  // id is not in the list, the fresh popup's default selection stays.
  Popup picker;
  for (const auto& [id, name] : sets) picker.items.push_back(aiPaneItem(name, id));
  picker.selectValue(currentSetId);
  picker.enabled = !sets.empty();
  state_.setPicker = std::move(picker);
}

// Reads no setting: the control shows the full mode and stays disabled, whichever Set, language or
// model is chosen.
void AISettingsModel::updateBackgroundModeUI() {
  state_.backgroundSegment = kFullBackgroundSegment;
  state_.backgroundEnabled = false;
  state_.backgroundCaption = std::string(kBackgroundCaption);
}

// ---- Scope, Set, language, strictness -------------------------------------------------------------

void AISettingsModel::changeScope(int segment) {
  // Moves the segment in the shown state; nothing is written to the preferences.
  state_.scopeSegment = segment;
  changed();
}

void AISettingsModel::changeSetSelection(int index) {
  if (index < 0 || index >= static_cast<int>(state_.setPicker.items.size())) return;
  state_.setPicker.selectedIndex = index;
  // The choice shows at once, before the switch has run, and also when there is no manager to
  // carry it out.
  changed();
  if (services_.setManager == nullptr || services_.mainQueue == nullptr) return;
  // The current-Set notice the switch posts reloads the pane.
  platform::coSpawn(
      services_.mainQueue->executor(),
      [manager = services_.setManager,
       id = state_.setPicker.items[static_cast<std::size_t>(index)].value]() -> asio::awaitable<void> {
        // The task captures the manager and the id but not the model, so a switch once begun does
        // not depend on the pane staying open.
        auto switching = manager->switchToSet(id);
        co_await std::move(switching);
      });
}

// Moves the popup at once but stores nothing yet: the preference is written in runLanguageChange
// after the user has agreed, and the previous code goes along so that Cancel can put the popup
// back.
void AISettingsModel::changeLanguage(int index) {
  if (!state_.language.enabled || services_.defaults == nullptr || services_.mainQueue == nullptr) return;
  if (index < 0 || index >= static_cast<int>(state_.language.items.size())) return;
  state_.language.selectedIndex = index;
  const std::string code = state_.language.items[static_cast<std::size_t>(index)].value;
  // runLanguageChange dereferences the parsed language without a test, so a code that cannot be
  // parsed has to stop here.
  if (!aiLanguageFromRawValue(code)) return;
  const std::string previous(rawValue(LanguageSettings::current(*services_.defaults)));
  if (code == previous) return;
  Stop stop = restartKept(languageChangeTask_);
  // The task clears its own handle when it ends, if no newer change replaced it meanwhile.
  auto self = std::make_shared<platform::TaskHandle>();
  // The handle exists only once the task is spawned, yet the task needs it to recognise its own
  // slot. So the task captures an empty shared handle, which is filled right after the spawn.
  platform::TaskHandle handle =
      platform::coSpawn(services_.mainQueue->executor(),
                        [this, alive = std::weak_ptr<Lifetime>(lifetime_), stop, code, previous,
                         self]() -> asio::awaitable<void> {
                          auto change = runLanguageChange(alive, stop, code, previous, self.get());
                          co_await std::move(change);
                        });
  *self = handle;
  languageChangeTask_->handle = std::move(handle);
}

asio::awaitable<void> AISettingsModel::runLanguageChange(std::weak_ptr<Lifetime> alive, Stop stop,
                                                         std::string newCode, std::string previousCode,
                                                         platform::TaskHandle* self) {
  // The answers lead to three outcomes. "Future" stores the language; "all items" counts them,
  // asks again, and on a yes stores the language and starts the reprocess; Cancel in either
  // question restores the popup. A stop after a wait leaves without any of these, as the popup
  // then belongs to a newer choice or is gone.
  if (stop()) co_return;
  const AILanguage language = *aiLanguageFromRawValue(newCode);
  // Restores just the popup, because on the ways that lead here the preference was not written.
  auto putBack = [this, &previousCode] {
    if (!state_.language.selectValue(previousCode))
      state_.language.selectedIndex = state_.language.items.empty() ? -1 : 0;
    changed();
  };
  auto choice =
      ask(Alert{Alert::Style::informational,
                std::string(kLanguageAlertTitle),
                std::string(kLanguageAlertText),
                {std::string(kChangeForFuture), std::string(kChangeForAllItems), std::string(kCancel)}},
          2);
  const std::size_t answer = co_await std::move(choice);
  if (stop()) co_return;
  if (answer == 0) {
    LanguageSettings::setCurrent(language, *services_.defaults);
  } else if (answer == 1) {
    // Counted before the second question, which names the number: 12 eligible items give the
    // button "Reprocess 12 Items".
    auto counting = countEligibleItems();
    const std::int64_t count = co_await std::move(counting);
    if (stop()) co_return;
    const std::string digits = std::to_string(count);
    auto confirm = ask(Alert{Alert::Style::warning,
                             std::string(kReprocessAlertTitle),
                             "This will regenerate micro summaries, AI titles, and AI tags for " + digits +
                                 " items. This may take a while (and may incur costs in Online mode).",
                             {"Reprocess " + digits + " Items", std::string(kCancel)}},
                       1);
    const std::size_t confirmed = co_await std::move(confirm);
    if (stop()) co_return;
    if (confirmed == 0) {
      // Stored before the reprocess starts, so a run that reads the current language finds the new
      // one.
      LanguageSettings::setCurrent(language, *services_.defaults);
      // Copied out of the services because the detached run below may last longer than the model
      // that holds them.
      std::function<asio::awaitable<void>()> reprocess = services_.reprocessAllItems;
      if (!reprocess) reprocess = [] { return AILanguageReprocessService::shared().reprocessAllItems(); };
      // Not awaited: the service reports its own failures.
      platform::coSpawn(backgroundExecutor(), [reprocess]() -> asio::awaitable<void> {
        auto run = reprocess();
        co_await std::move(run);
      });
    } else {
      putBack();
    }
  } else {
    putBack();
  }
  // Clears the slot if it still holds this very task; a newer change has put its own handle there,
  // and resetting that would lose the means to cancel it. The lifetime comes first, since the slot
  // is a member.
  if (!alive.expired() && languageChangeTask_ && languageChangeTask_->handle == *self)
    languageChangeTask_.reset();
}

asio::awaitable<std::int64_t> AISettingsModel::countEligibleItems() {
  SourcesDatabase* database = services_.database;
  // With no database the question is still asked, naming 0 items.
  if (database == nullptr) co_return 0;
  // A named local on purpose: a coroutine made from a lambda reads its captures from the lambda
  // object, which must therefore last until the awaited count has ended.
  auto count = [database]() -> asio::awaitable<std::int64_t> {
    auto read = database->performRead(
        [database] { return database->processing().countItemsEligibleForLanguageReprocess(); });
    co_return co_await std::move(read);
  };
  auto counted = platform::awaitOn(backgroundExecutor(), count());
  co_return co_await std::move(counted);
}

void AISettingsModel::changeMatchStrictness(int index) {
  if (index < 0 || index >= static_cast<int>(state_.matchStrictness.items.size())) return;
  state_.matchStrictness.selectedIndex = index;
  changed();
  // Takes effect without a question, unlike the language. The item's raw value is parsed back, and
  // one that is not recognised is not stored.
  const auto strictness =
      matchStrictnessFromRawValue(state_.matchStrictness.items[static_cast<std::size_t>(index)].value);
  if (strictness && services_.defaults != nullptr)
    SemanticSearchConfig::setCurrent(*strictness, *services_.defaults);
}

// ---- Key ------------------------------------------------------------------------------------------

bool AISettingsModel::isStoredKeyKnown() const {
  // Known includes the answer that no key is stored. While the read is still pending, this and
  // isStoredKeyRefused are both false, so neither is the opposite of the other.
  const std::optional<OpenRouterAPIKeyStore::ReadKey> read = OpenRouterAPIKeyStore::loadIfRead(keychain());
  return read && !read->refused;
}

bool AISettingsModel::isStoredKeyRefused() const {
  const std::optional<OpenRouterAPIKeyStore::ReadKey> read = OpenRouterAPIKeyStore::loadIfRead(keychain());
  return read && read->refused;
}

std::string AISettingsModel::keyringLockedText() {
  return keyringLockedReadText("the stored OpenRouter API key",
                               "start tessaro again, or enter the key here to store it again");
}

AISettingsModel::ToneText AISettingsModel::missingKeyResult() const {
  // Orange, not red, for a refused read: a key may well be stored, and the keyring just did not
  // hand it out.
  if (isStoredKeyRefused()) return {keyringLockedText(), Tone::orange};
  return {std::string(kMissingKeyText), Tone::red};
}

void AISettingsModel::updateOpenRouterKey() {
  if (services_.mainQueue == nullptr) return;
  const std::string entered = trimWhitespaceAndNewlines(keyFieldText());
  // An empty field removes nothing while the run's read has not told what the keyring holds (its
  // prompt is still up, or the keyring refused the read): the user saw no key to remove, and the
  // removal would go without the question that guards a stored one. A refusal is told.
  if (entered.empty() && !isStoredKeyKnown()) {
    tellKeyringRefusal();
    return;
  }
  // Not compared with the stored key: an explicit update writes an unchanged key again, where
  // commitOpenRouterKeyEdit would skip it.
  startKeySave(entered, storedKey());
}

void AISettingsModel::commitOpenRouterKeyEdit() {
  // While a save is pending its question or alert may still be open, and a second commit would
  // start another save of the same text.
  if (services_.mainQueue == nullptr || pendingKeySaves_ > 0) return;
  const std::string stored = storedKey();
  const std::string entered = trimWhitespaceAndNewlines(keyFieldText());
  if (entered.empty() && !isStoredKeyKnown()) {
    tellKeyringRefusal();
    return;
  }
  // An unchanged key needs no save, and the key the keyring refused last is not tried again, so
  // leaving the field repeatedly does not bring the same alert each time. Any other text is tried.
  if (entered == stored || entered == refusedKey_) return;
  startKeySave(entered, stored);
}

bool AISettingsModel::isOpenRouterKeyEdited() const {
  // A save under way stores what it was given either way: the field goes on showing it.
  return pendingKeySaves_ == 0 && keyFieldText() != storedKey();
}

// False tells the caller that there was no edit to undo, including while a save is under way.
bool AISettingsModel::cancelOpenRouterKeyEdit() {
  if (!isOpenRouterKeyEdited()) return false;
  setKeyFieldText(storedKey());
  // A key whose save the keyring refused is dropped with the rest of the edit.
  refusedKey_.reset();
  return true;
}

// Says nothing while the read is merely pending, because the keyring's prompt may still be
// answered.
void AISettingsModel::tellKeyringRefusal() {
  // In place of what a test found for a key the field no longer holds.
  if (!isStoredKeyRefused()) return;
  state_.testAPIKeyResult = missingKeyResult();
  changed();
}

void AISettingsModel::startKeySave(std::string entered, std::string stored) {
  // Raised before the task is spawned, so a commit that comes in before its first step already
  // sees it. Pending in runKeySave lowers it again.
  ++pendingKeySaves_;
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_), entered = std::move(entered),
                     stored = std::move(stored)]() { return runKeySave(alive, entered, stored); });
}

asio::awaitable<void> AISettingsModel::runKeySave(std::weak_ptr<Lifetime> alive, std::string entered,
                                                  std::string stored) {
  // Counted until the save ends in any way, also while its question waits for an answer.
  struct Pending {
    AISettingsModel* model;
    std::weak_ptr<Lifetime> alive;
    // Runs on each way out, early returns and exceptions alike. The lifetime test keeps it from
    // writing into a model that was destroyed during a wait.
    ~Pending() {
      if (!alive.expired()) --model->pendingKeySaves_;
    }
  } pending{this, alive};
  if (alive.expired()) co_return;
  // Asks just when a stored key is to be removed while the mode is online. Entering a key, or
  // clearing where none is stored, goes on without a question.
  if (entered.empty() && !stored.empty() && services_.defaults != nullptr &&
      AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::online) {
    auto choice = ask(Alert{Alert::Style::warning,
                            std::string(kRemoveKeyAlertTitle),
                            std::string(kRemoveKeyAlertText),
                            {std::string(kRemoveKey), std::string(kCancel)}},
                      1);
    const std::size_t answer = co_await std::move(choice);
    if (alive.expired()) co_return;
    if (answer != 0) {
      // The removal was declined, so the field shows the key that is still in force and no longer
      // counts as edited.
      setKeyFieldText(stored);
      co_return;
    }
  }
  // Off the main queue: the keyring may show its unlock prompt, and the windows paint meanwhile.
  auto saving = [store = &keychain(), defaults = services_.defaults, entered] {
    // Works on the captured store, preferences and text, not on the model: the pane may close
    // while the unlock prompt is up, and the write can still finish.
    return OpenRouterAPIKeyStore::saveFailure(entered, *store, defaults);
  };
  const std::optional<platform::KeychainStatus> failure =
      co_await platform::runOn(backgroundExecutor(), std::move(saving));
  // The write may have succeeded by now, but what follows touches the field, the alerts and the
  // health monitor through the model.
  if (alive.expired()) co_return;
  if (failure && entered.empty()) {
    // The old key is still stored and every request still spends on it: the field shows it again,
    // so that leaving it tries nothing, and the alert says so.
    setKeyFieldText(stored);
    refusedKey_.reset();
    std::string text = OpenRouterAPIKeyStore::removalFailureText(*failure);
    // The stored key is empty when the field was cleared with none known; the sentence about a key
    // still in use would then be wrong and is left out.
    if (!stored.empty()) text += "\n\n" + std::string(kRemoveFailedKeyInUseText);
    auto shown =
        ask(Alert{Alert::Style::warning, std::string(kRemoveFailedTitle), std::move(text), {"OK"}}, 0);
    co_await std::move(shown);
    co_return;
  }
  if (failure) {
    // The typed key stays in the field: a locked or missing keyring is no reason to make the user
    // find and paste it again, and the key test reads the field.
    refusedKey_ = entered;
    auto shown = ask(
        Alert{Alert::Style::warning,
              std::string(kSaveFailedTitle),
              OpenRouterAPIKeyStore::saveFailureText(*failure) + "\n\n" + std::string(kSaveFailedKeyKeptText),
              {"OK"}},
        0);
    co_await std::move(shown);
    co_return;
  }
  refusedKey_.reset();
  // A check of the earlier key that is still running would report to the health monitor on a key
  // that has just been replaced or removed.
  if (openRouterKeyValidationTask_) {
    openRouterKeyValidationTask_->cancel();
    openRouterKeyValidationTask_.reset();
  }
  // Also told after a removal, with false, so this comes before the return below.
  platform::coSpawn(services_.mainQueue->executor(), health().reflectStoredAPIKey(!entered.empty()));
  // A removed key leaves nothing to check, and an unchanged one needs neither a new check nor a
  // forced sync.
  if (entered.empty() || entered == stored) co_return;
  // A fresh client checks the key; it reports the outcome to the health monitor itself.
  std::shared_ptr<OpenRouterClient> client = makeClient();
  // Kept::cancel writes through this pointer, so it must not be null. The check itself does not
  // read the flag, as it touches nothing of the model.
  auto cancelled = std::make_shared<bool>(false);
  // The background executor may run on several threads; the strand keeps the handlers of this one
  // check from running at the same time.
  platform::TaskHandle validation = platform::coSpawn(asio::make_strand(backgroundExecutor()),
                                                      [client, entered]() -> asio::awaitable<void> {
                                                        try {
                                                          auto check = client->validateAPIKey(entered);
                                                          co_await std::move(check);
                                                        } catch (...) {
                                                        }
                                                      });
  openRouterKeyValidationTask_ = Kept{std::move(validation), std::move(cancelled)};
  // The key goes along explicitly and the sync is forced. With the last argument false the labels
  // are not read again here, but follow from the notices observed in registerNotifications.
  startCostSync(AIPaneSyncTrigger::apiKeySaved, true, entered, false);
}

void AISettingsModel::testAPIKey() {
  if (services_.mainQueue == nullptr) return;
  // Tests what the field holds, so a key can be tried before it is saved or after the keyring has
  // refused it.
  const std::string key = trimWhitespaceAndNewlines(keyFieldText());
  if (key.empty()) {
    state_.testAPIKeyResult = missingKeyResult();
    changed();
    return;
  }
  setTestingAPIKey(true);
  platform::coSpawn(services_.mainQueue->executor(), [this, alive = std::weak_ptr<Lifetime>(lifetime_),
                                                      key]() { return runKeyTest(alive, key); });
}

asio::awaitable<void> AISettingsModel::runKeyTest(std::weak_ptr<Lifetime> alive, std::string key) {
  std::shared_ptr<OpenRouterClient> client = makeClient();
  const auto started = clock().steadyNow();
  std::exception_ptr failure;
  try {
    auto check = client->validateAPIKey(key);
    co_await std::move(check);
    // Needed here as well as after the block, because usageSync() reads services_ from the model.
    if (alive.expired()) co_return;
    // Part of the test: an exception from the sync turns the result red like a rejected key, and
    // its time counts in the milliseconds shown.
    auto sync = usageSync().syncIfNeeded(AIPaneSyncTrigger::apiKeyTested, true, key);
    co_await std::move(sync);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  const std::int64_t milliseconds = elapsedMilliseconds(started);
  if (failure) {
    state_.testAPIKeyResult = {aiPaneRequestErrorText(failure, milliseconds), Tone::red};
  } else {
    state_.testAPIKeyResult = {"Success (" + std::to_string(milliseconds) + " ms): key is valid.",
                               Tone::green};
  }
  // The test stores nothing, whatever it found: a key the keyring refused stays in the field only.
  setTestingAPIKey(false);
}

// Starting replaces the last result with the testing text, while ending leaves the result alone.
// The caller therefore writes its result first and then passes false, and one changed() shows both
// the result and the enabled button.
void AISettingsModel::setTestingAPIKey(bool testing) {
  isTestingAPIKey_ = testing;
  state_.testAPIKeyEnabled = !testing;
  if (testing) state_.testAPIKeyResult = {std::string(kTesting), Tone::secondary};
  changed();
}

// ---- Cost -----------------------------------------------------------------------------------------

void AISettingsModel::updateCostLabel() {
  // The tracker lives on the main queue; a pane without one shows no cost.
  if (services_.mainQueue == nullptr) return;
  const double cost = costTracker().currentMonthCost();
  // Remembers the number behind the text, so that applyCostValuesIfChanged can skip a tick that
  // would draw the same again.
  displayedMonthlyCost_ = cost;
  // Six decimals, because a single request can cost far less than a cent: 0.000042 would show as
  // zero with two.
  state_.costText = std::string(kCostLabelPrefix) + fixedDecimalText(cost, 6);
  changed();
}

void AISettingsModel::applyCostValuesIfChanged(double monthlyCost) {
  // Exact comparison is enough, as both numbers come from currentMonthCost(): an unchanged total
  // compares equal. Without a displayed cost the label has not been written yet, so any value
  // counts as new.
  if (!displayedMonthlyCost_ || *displayedMonthlyCost_ != monthlyCost) updateCostLabel();
}

void AISettingsModel::configureCostRefresherIfNeeded() {
  // Makes one refresher per model, so both viewDidLoad and viewWillAppear may call this.
  if (costRefresher_ || services_.mainQueue == nullptr) return;
  OpenRouterCostDisplayRefresher::Options options;
  options.clock = services_.clock;
  options.mainQueue = services_.mainQueue;
  // The reading callback gets the tracker itself and needs no model. The one that shows the values
  // does touch the model and tests the lifetime first.
  OpenRouterCostTracker* tracker = &costTracker();
  costRefresher_ = std::make_unique<OpenRouterCostDisplayRefresher>(
      OpenRouterCostDisplayRefresher::kDefaultIntervalNanoseconds,
      [tracker] {
        return OpenRouterCostDisplayRefresher::Values{tracker->currentMonthCost(),
                                                      tracker->currentLastAddedCost()};
      },
      nullptr,
      [this,
       alive = std::weak_ptr<Lifetime>(lifetime_)](const OpenRouterCostDisplayRefresher::Values& values) {
        if (!alive.expired()) applyCostValuesIfChanged(values.monthlyCost);
      },
      options);
}

void AISettingsModel::startCostSync(AIPaneSyncTrigger trigger, bool force,
                                    std::optional<std::string> keyOverride, bool thenRefreshLabels) {
  if (services_.mainQueue == nullptr) return;
  // A new sync replaces the one this pane started before; the older run's Stop then keeps it from
  // refreshing the labels.
  Stop stop = restartKept(openRouterCostSyncTask_);
  // Looked up now and captured, because by the time the task runs the model it would be read from
  // may be gone.
  OpenRouterUsageSyncService* service = &usageSync();
  openRouterCostSyncTask_->handle =
      platform::coSpawn(services_.mainQueue->executor(),
                        [this, service, stop, trigger, force, keyOverride = std::move(keyOverride),
                         thenRefreshLabels]() -> asio::awaitable<void> {
                          auto sync = service->syncIfNeeded(trigger, force, keyOverride);
                          co_await std::move(sync);
                          // Comes after the wait and before the first use of the model; stop()
                          // covers both a closed pane and a newer sync.
                          if (!thenRefreshLabels || stop()) co_return;
                          updateCostLabel();
                          updateCostSyncStatusLabel(std::nullopt);
                        });
}

void AISettingsModel::syncOpenRouterCostFromSettings() {
  const std::string key = trimWhitespaceAndNewlines(keyFieldText());
  if (key.empty()) {
    state_.costSyncStatus = missingKeyResult();
    changed();
    return;
  }
  // Disabled until updateCostSyncStatusLabel reads the service's state again, which happens when
  // this sync ends or the service posts a status notice.
  state_.syncCostEnabled = false;
  state_.costSyncStatus = {std::string(kSyncing), Tone::secondary};
  changed();
  // Forced, and with the key in the field, which need not be the stored one.
  startCostSync(AIPaneSyncTrigger::manual, true, key, true);
}

void AISettingsModel::updateCostSyncStatusLabel(
    std::optional<OpenRouterUsageSyncService::Snapshot> snapshot) {
  if (services_.mainQueue == nullptr) return;
  OpenRouterUsageSyncService* service = &usageSync();
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_), service,
                     snapshot = std::move(snapshot)]() mutable -> asio::awaitable<void> {
                      // A snapshot handed in is shown as it is; without one the service is asked
                      // now, which is a wait and makes the lifetime test below necessary.
                      if (!snapshot) {
                        auto read = service->snapshot();
                        snapshot = co_await std::move(read);
                      }
                      if (alive.expired()) co_return;
                      // Follows the service and not this pane's own task, so the button is also
                      // off during a sync started elsewhere.
                      state_.syncCostEnabled = !snapshot->isSyncing;
                      state_.costSyncStatus = costSyncStatusText(*snapshot);
                      changed();
                    });
}

AISettingsModel::ToneText AISettingsModel::costSyncStatusText(
    const OpenRouterUsageSyncService::Snapshot& snapshot) const {
  // The order decides what is shown: a running sync hides an old error, and an error hides the
  // time of the last success. With the error "timeout" and an earlier success the text is "Sync
  // failed: timeout", in red.
  if (snapshot.isSyncing) return {std::string(kSyncing), Tone::secondary};
  if (snapshot.lastErrorMessage) return {"Sync failed: " + *snapshot.lastErrorMessage, Tone::red};
  if (!snapshot.lastSyncedAt) return {std::string(kNotSyncedYet), Tone::secondary};
  // An empty id in the services stands for the current locale or time zone.
  const std::string localeId = services_.localeId.empty() ? currentLocaleId() : services_.localeId;
  const std::string timeZoneId = services_.timeZoneId.empty() ? currentTimeZoneId() : services_.timeZoneId;
  // In the time format the user chose in Appearance, as every other time the program shows.
  const TimeDisplayFormat timeFormat = services_.defaults != nullptr
                                           ? DateTimeFormatSettings::currentTimeFormat(*services_.defaults)
                                           : DateTimeFormatSettings::currentTimeFormat();
  const std::string time = makeFormatter(timeFormat, localeId, timeZoneId).string(*snapshot.lastSyncedAt);
  return {"Last synced " + time + " from OpenRouter.", Tone::secondary};
}

// ---- Models ---------------------------------------------------------------------------------------

AISettingsModel::Popup& AISettingsModel::modelPopup(RemoteModelSelection selection) {
  // Answers a reference into state_, so callers change what is shown directly and have to call
  // changed() themselves.
  return selection == RemoteModelSelection::automatic ? state_.automaticModel : state_.manualModel;
}

AISettingsModel::ToneText& AISettingsModel::modelTestResult(RemoteModelSelection selection) {
  return selection == RemoteModelSelection::automatic ? state_.testAutomaticModelResult
                                                      : state_.testManualModelResult;
}

bool AISettingsModel::isTesting(RemoteModelSelection selection) const {
  return selection == RemoteModelSelection::automatic ? isTestingAutomaticModel_ : isTestingManualModel_;
}

void AISettingsModel::selectCurrentModels() {
  if (services_.defaults == nullptr) return;
  for (RemoteModelSelection selection : {RemoteModelSelection::automatic, RemoteModelSelection::manual}) {
    Popup& popup = modelPopup(selection);
    // Tries the stored model, then the default of this selection, then the first item; a popup
    // without items gets -1. The preference is not rewritten when a fallback is shown.
    if (popup.selectValue(RemoteModelOption::current(selection, *services_.defaults).storageId)) continue;
    if (popup.selectValue(RemoteModelOption::defaultOption(selection).storageId)) continue;
    popup.selectedIndex = popup.items.empty() ? -1 : 0;
  }
}

// Reads the popups and not the preferences, so it has to run after a selection was changed;
// otherwise the caption would describe the previous model.
void AISettingsModel::updateSelectedRemoteModelCaptions() {
  state_.automaticModelCostCaption =
      RemoteModelOption::fromStored(state_.automaticModel.selectedValue(), RemoteModelSelection::automatic)
          .settingsCostCaption();
  state_.manualModelCostCaption =
      RemoteModelOption::fromStored(state_.manualModel.selectedValue(), RemoteModelSelection::manual)
          .settingsCostCaption();
}

void AISettingsModel::updateModel(RemoteModelSelection selection, int index) {
  Popup& popup = modelPopup(selection);
  if (index < 0 || index >= static_cast<int>(popup.items.size())) return;
  // Set before the option is looked up, because the lookup reads the popup's selected value.
  popup.selectedIndex = index;
  const RemoteModelOption option = RemoteModelOption::fromStored(popup.selectedValue(), selection);
  if (services_.defaults != nullptr) {
    if (option.isSelectableInSettings()) {
      RemoteModelOption::setCurrent(option, selection, *services_.defaults);
    } else {
      // The choice was not stored, so the popup goes back to the model the preferences still name.
      // This must precede the captions below.
      popup.selectValue(RemoteModelOption::current(selection, *services_.defaults).storageId);
    }
  }
  updateSelectedRemoteModelCaptions();
  changed();
}

void AISettingsModel::testSelectedModel(RemoteModelSelection selection) {
  if (services_.mainQueue == nullptr) return;
  ToneText& result = modelTestResult(selection);
  const std::string key = trimWhitespaceAndNewlines(keyFieldText());
  if (key.empty()) {
    result = missingKeyResult();
    changed();
    return;
  }
  const RemoteModelOption option =
      RemoteModelOption::fromStored(modelPopup(selection).selectedValue(), selection);
  // Each popup is tested in a role of its own, micro summaries for the automatic model and chat
  // for the manual one, as the resolution depends on the role.
  const RemoteModelRole role =
      selection == RemoteModelSelection::automatic ? RemoteModelRole::microSummary : RemoteModelRole::chat;
  const RemoteModelResolution resolution = RemoteModelOption::resolve(option.storageId, role, false);
  // A fallback means that another model would answer, so nothing is sent: a success would say
  // nothing about the model chosen. The text names the replacement instead.
  if (resolution.didFallback) {
    result = {option.displayName + " is unavailable for new generation. tessaro will use " +
                  resolution.generationOption.displayName + " instead.",
              Tone::orange};
    changed();
    return;
  }
  setTesting(selection, true);
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_), selection, key, resolution]() {
                      return runModelTest(alive, selection, key, resolution);
                    });
}

asio::awaitable<void> AISettingsModel::runModelTest(std::weak_ptr<Lifetime> alive,
                                                    RemoteModelSelection selection, std::string key,
                                                    RemoteModelResolution resolution) {
  const std::string modelId = resolution.modelId;
  std::shared_ptr<OpenRouterClient> client = makeClient();
  OpenRouterClient::ChatParameters parameters;
  parameters.model = modelId;
  parameters.apiKey = key;
  parameters.system = std::string(kModelTestSystemPrompt);
  parameters.user = std::string(kModelTestUserPrompt);
  // The test is a real request that costs money, so the answer's length is capped, with a separate
  // limit for each selection.
  parameters.maxTokens =
      selection == RemoteModelSelection::automatic ? kAutomaticTestMaxTokens : kManualTestMaxTokens;
  // Zero keeps the answer as repeatable as the model allows.
  parameters.temperature = 0.0;
  parameters.reasoningConfig = resolution.reasoningConfig;
  parameters.providerRouting = resolution.providerRouting;
  parameters.reasoningEnabled = false;
  const auto started = clock().steadyNow();
  std::optional<OpenRouterClient::ChatResult> answer;
  std::exception_ptr failure;
  try {
    auto chat = client->chatWithUsage(std::move(parameters));
    answer = co_await std::move(chat);
  } catch (...) {
    failure = std::current_exception();
  }
  // The results, the tracker and the price lookup below are all reached through the model, so it
  // must still exist.
  if (alive.expired()) co_return;
  ToneText text;
  if (answer) {
    // Missing usage or a missing count is taken as 0 tokens, which keeps the text complete and
    // makes an estimate from it 0 as well.
    const std::int64_t tokensIn = answer->usage ? answer->usage->promptTokens.value_or(0) : 0;
    const std::int64_t tokensOut = answer->usage ? answer->usage->completionTokens.value_or(0) : 0;
    std::string costText;
    // The cost reported with the answer is preferred; just when there is none is it estimated from
    // the price list. Either amount goes to the tracker, since a test is paid for like any other
    // request.
    if (const std::optional<double> cost =
            answer->usage ? answer->usage->normalizedCostUSD() : std::nullopt) {
      costText = " - cost: $" + fixedDecimalText(*cost, 6);
      costTracker().add(*cost, true);
    } else {
      auto lookup = pricing().pricing(modelId);
      const std::optional<ModelPricing> price = co_await std::move(lookup);
      // The lookup was another wait, so the earlier lifetime test no longer holds.
      if (alive.expired()) co_return;
      if (price) {
        // Prices are per token: at 0.000001 in and 0.000002 out, 20 and 5 tokens make 0.00002 +
        // 0.00001, shown as " - est: $0.000030".
        const double estimate = price->prompt * static_cast<double>(tokensIn) +
                                price->completion * static_cast<double>(tokensOut);
        costText = " - est: $" + fixedDecimalText(estimate, 6);
        costTracker().add(estimate, true);
      }
    }
    const std::int64_t milliseconds = elapsedMilliseconds(started);
    const std::string trimmed = trimWhitespaceAndNewlines(answer->text);
    // An answer of nothing but blanks counts as an error, although its cost has been added above:
    // the tokens were used all the same.
    if (!trimmed.empty()) {
      text = {"Success (" + std::to_string(milliseconds) + " ms, tokens in/out=" + std::to_string(tokensIn) +
                  "/" + std::to_string(tokensOut) + costText +
                  "): " + std::string(characterPrefix(trimmed, kAnswerPreviewCharacters)),
              Tone::green};
    } else {
      text = {"Error (" + std::to_string(milliseconds) + " ms): the model returned no visible answer.",
              Tone::red};
    }
  } else {
    text = {aiPaneRequestErrorText(failure, elapsedMilliseconds(started)), Tone::red};
  }
  // Written before the flag is lowered, so the changed() inside setTesting shows the result
  // together with the enabled button.
  modelTestResult(selection) = std::move(text);
  setTesting(selection, false);
  updateCostLabel();
}

// Each selection has its own flag, so both models can be tested at the same time.
void AISettingsModel::setTesting(RemoteModelSelection selection, bool testing) {
  (selection == RemoteModelSelection::automatic ? isTestingAutomaticModel_ : isTestingManualModel_) = testing;
  updateTestModelButtonStates();
}

void AISettingsModel::updateTestModelButtonStates() {
  state_.testAutomaticModelEnabled = !isTestingAutomaticModel_;
  state_.testManualModelEnabled = !isTestingManualModel_;
  // Written again at each call while a test runs, also when it is the other test that starts or
  // ends. A finished test has lowered its flag by then, so its result is not overwritten.
  if (isTestingAutomaticModel_) state_.testAutomaticModelResult = {std::string(kTesting), Tone::secondary};
  if (isTestingManualModel_) state_.testManualModelResult = {std::string(kTesting), Tone::secondary};
  changed();
}

// ---- Kept tasks -----------------------------------------------------------------------------------

bool AISettingsModel::isSetContextRunning() const {
  // The slot keeps its last run after that has ended, so a filled slot alone does not mean
  // running; the handle has to be asked too.
  return currentSetContextTask_ && currentSetContextTask_->isRunning();
}
bool AISettingsModel::isLanguageChangeRunning() const {
  return languageChangeTask_ && languageChangeTask_->isRunning();
}
bool AISettingsModel::isCostSyncRunning() const {
  return openRouterCostSyncTask_ && openRouterCostSyncTask_->isRunning();
}
bool AISettingsModel::isKeyValidationRunning() const {
  return openRouterKeyValidationTask_ && openRouterKeyValidationTask_->isRunning();
}

}  // namespace quorvel
