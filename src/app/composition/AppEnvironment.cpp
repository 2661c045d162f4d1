/*
 * Assembles the long-lived controllers on the main queue, taking each from the options or from its
 * default, then migrates old settings and only afterwards registers for changes. The selection
 * model and search controller must exist before the mode controller, which is built on them, and
 * the scope resolver needs all three. From then on a Set-change notification drives this code: it
 * queues a job that, through a weak token, has the mode, search and selection objects drop the
 * previous Set's state.
 */
#include "app/composition/AppEnvironment.h"

#include <string>
#include <utility>

#include "ai/ModelAvailability.h"
#include "app/window/ScopeResolverController.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetNotifications.h"
#include "knowledge/SelectionModel.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchController.h"
#include "ui/RetrievalActivityController.h"
#include "ui/UIModeController.h"

namespace quorvel {

// The token holds only this object's address and does not own it; queued jobs test whether the
// token still exists before they follow the address.
AppEnvironment::AppEnvironment(Options options) : liveness_(std::make_shared<AppEnvironment*>(this)) {
  platform::UserDefaults& defaults =
      options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard();
  platform::NotificationCenter& center = options.notificationCenter != nullptr
                                             ? *options.notificationCenter
                                             : platform::NotificationCenter::shared();
  platform::MainQueue* mainQueue =
      options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared();
  // Checked before any controller is created or any setting is written.
  if (!mainQueue->isCurrent()) platform::fatalError("AppEnvironment must be built on the main queue");
  if (!options.sourcesCoordinator || !options.manualSummaryRegenerationOrchestrator) {
    platform::fatalError(
        "AppEnvironment needs the program's source coordinator and regeneration orchestrator");
  }

  sourcesCoordinator_ = std::move(options.sourcesCoordinator);
  // The default model gets the store chosen above, so a caller that passes its own settings store
  // does not end up with a selection kept in the standard one.
  selectionModel_ = options.selectionModel ? std::move(options.selectionModel)
                                           : std::make_shared<SelectionModel>(&defaults);
  // Kept as a plain pointer without ownership: a controller passed in the options must outlive
  // this object.
  searchController_ =
      options.searchController != nullptr ? options.searchController : &SearchController::shared();
  retrievalActivityController_ = options.retrievalActivity ? std::move(options.retrievalActivity)
                                                           : std::make_shared<RetrievalActivityController>();
  helpDocsReadiness_ = options.helpDocsReadiness != nullptr ? options.helpDocsReadiness
                                                            : &HelpDocsReadinessController::shared();
  manualSummaryRegenerationOrchestrator_ = std::move(options.manualSummaryRegenerationOrchestrator);
  uiModeController_ =
      std::make_shared<UIModeController>(*selectionModel_, *searchController_, helpDocsReadiness_,
                                         UIModeController::Options{&center, mainQueue});
  ScopeResolverController::Options resolverOptions;
  resolverOptions.database = options.database;
  resolverOptions.notificationCenter = &center;
  resolverOptions.mainQueue = mainQueue;
  resolverOptions.workerExecutor = options.workerExecutor;
  scopeResolver_ = ScopeResolverController::create(selectionModel_, *searchController_, uiModeController_,
                                                   resolverOptions);
  historyMode_ = options.historyMode ? std::move(options.historyMode) : std::make_shared<HistoryMode>();
  modelAvailability_ =
      options.modelAvailability != nullptr ? options.modelAvailability : &ModelAvailability::shared();
  aiSettingsRevampEnabled_ = options.aiSettingsRevampEnabled;

  LegacySuiteOpener openLegacySuite = options.openLegacySuite ? std::move(options.openLegacySuite) : [] {
    return platform::UserDefaults::suite(OpenRouterAPIKeyStore::kLegacySuiteName);
  };
  const OpenRouterAPIKeyKeychainStore& keychain =
      options.keychain != nullptr ? *options.keychain : OpenRouterAPIKeyStore::keychain();
  migrateLegacyDefaultsIfNeeded(defaults, openLegacySuite, keychain);
  defaults.setBool(kAISettingsRevampEnabledKey, true);

  // The coordinator reports its current namespaces at once, so searches start in step with it.
  sourcesCoordinator_->addObserver(uiModeController_);

  // The handler posts a second job rather than resetting at once, so the reset runs as its own
  // entry on the main queue, apart from the notification's delivery. Locking the weak token fails
  // once the environment has released it, and the address inside is then not followed.
  observers_.push_back(center.addObserver(
      std::string(quorvelCurrentSetChanged), mainQueue->executor(),
      [environment = std::weak_ptr<AppEnvironment*>(liveness_), mainQueue](const platform::Notification&) {
        mainQueue->post([environment] {
          if (const std::shared_ptr<AppEnvironment*> live = environment.lock())
            (*live)->resetAfterSetChange();
        });
      }));
}

// Members are destroyed in reverse order of declaration: the observations first, then the token,
// and only then the controllers that a reset would use.
AppEnvironment::~AppEnvironment() = default;

void AppEnvironment::migrateLegacyDefaultsIfNeeded(platform::UserDefaults& defaults,
                                                   const LegacySuiteOpener& openLegacySuite,
                                                   const OpenRouterAPIKeyKeychainStore& keychain) {
  const std::shared_ptr<platform::UserDefaults> legacySuite = openLegacySuite();
  // After the run's read of the key, which the main queue does not wait for.
  OpenRouterAPIKeyStore::migrateWhenRead(defaults, legacySuite, keychain);

  // Must stay below the key migration: an earlier return would skip that step on every launch
  // after the first.
  if (defaults.boolean(kDidMigrateLegacyDefaultsKey)) return;
  if (legacySuite) {
    for (const std::string_view key : kLegacyStringKeys) {
      const std::optional<std::string> current = defaults.string(key);
      // An empty text counts as missing on both sides. With "" stored here and "m1" in the legacy
      // suite, "m1" is copied; with "m2" stored here, "m2" stays; with "" in both, nothing is
      // written.
      if (current && !current->empty()) continue;
      const std::optional<std::string> legacy = legacySuite->string(key);
      if (legacy && !legacy->empty()) defaults.setString(key, *legacy);
    }
  }
  // Also without a legacy suite, so later launches do not look again.
  defaults.setBool(kDidMigrateLegacyDefaultsKey, true);
}

void AppEnvironment::resetAfterSetChange() {
  // All three exits are called without first asking which mode is showing.
  uiModeController_->exitChatRetrieval(UIModeTrigger::programmatic);
  uiModeController_->exitSummaryView(UIModeTrigger::programmatic);
  uiModeController_->exitHelpDocs(UIModeTrigger::programmatic);
  searchController_->clear(/*resetDraft=*/true);
  selectionModel_->clear(SelectionModelTrigger::programmatic);
}

}  // namespace quorvel
