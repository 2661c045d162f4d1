// The one container of the long-lived controllers and models that windows and panes share: every
// consumer receives this same object, so all of them see one selection, one search, one mode and
// one coordinator. Built once by the launch on the main queue; lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "app/composition/AppServices.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class HelpDocsReadinessProviding;
class HistoryMode;
class ModelAvailability;
class OpenRouterAPIKeyKeychainStore;
class RetrievalActivityController;
class SourcesDatabase;
class ScopeResolverController;
class SearchController;
class SelectionModel;
class UIModeController;
namespace platform {
class MainQueue;
class UserDefaults;
}  // namespace platform

class AppEnvironment {
 public:
  static constexpr std::string_view kDidMigrateLegacyDefaultsKey = "didMigrateTarvinDefaults";
  static constexpr std::string_view kAISettingsRevampEnabledKey = "aiSettingsRevampEnabled";
  // The settings of an earlier installation copied once, in this order, when the standard store
  // holds no text (or an empty one) under the key.
  static constexpr std::string_view kLegacyStringKeys[] = {"openrouterModel", "summariesRemoteModel",
                                                           "summariesLocalModel", "aiLanguage"};

  // A null member takes its default: a new selection model, history mode and retrieval activity
  // controller; the shared search controller, readiness controller and model availability; the
  // standard settings, the legacy suite "ch.tarvin.Quorvel", the OpenRouter keychain store, the
  // shared notification centre and main queue. The coordinator and the regeneration orchestrator
  // are required: the launch passes the program's.
  struct Options {
    std::shared_ptr<SourcesCoordinating> sourcesCoordinator;
    std::shared_ptr<SelectionModel> selectionModel;
    std::shared_ptr<HistoryMode> historyMode;
    ModelAvailability* modelAvailability = nullptr;
    SearchController* searchController = nullptr;
    std::shared_ptr<RetrievalActivityController> retrievalActivity;
    HelpDocsReadinessProviding* helpDocsReadiness = nullptr;
    std::shared_ptr<ManualSummaryRegenerationOrchestrating> manualSummaryRegenerationOrchestrator;
    bool aiSettingsRevampEnabled = true;
    platform::UserDefaults* defaults = nullptr;
    // Opens the legacy settings suite; nothing when it cannot be opened.
    std::function<std::unique_ptr<platform::UserDefaults>()> openLegacySuite;
    OpenRouterAPIKeyKeychainStore* keychain = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // Where the scope resolver reads processing states: the shared database when null.
    SourcesDatabase* database = nullptr;
    // Where it runs those reads: the shared pool when empty.
    asio::any_io_executor workerExecutor;
  };

  // On the main queue: builds the members in order, migrates legacy settings, writes
  // "aiSettingsRevampEnabled", registers the mode controller with the coordinator and installs the
  // Set-change observer.
  explicit AppEnvironment(Options options);
  ~AppEnvironment();
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  SourcesCoordinating& sourcesCoordinator() const { return *sourcesCoordinator_; }
  SelectionModel& selectionModel() const { return *selectionModel_; }
  // For panes that hold the selection model weakly.
  std::weak_ptr<SelectionModel> weakSelectionModel() const { return selectionModel_; }
  HelpDocsReadinessProviding& helpDocsReadiness() const { return *helpDocsReadiness_; }
  UIModeController& uiModeController() const { return *uiModeController_; }
  ScopeResolverController& scopeResolver() const { return *scopeResolver_; }
  HistoryMode& historyMode() const { return *historyMode_; }
  ModelAvailability& modelAvailability() const { return *modelAvailability_; }
  SearchController& searchController() const { return *searchController_; }
  RetrievalActivityController& retrievalActivityController() const { return *retrievalActivityController_; }
  ManualSummaryRegenerationOrchestrating& manualSummaryRegenerationOrchestrator() const {
    return *manualSummaryRegenerationOrchestrator_;
  }
  bool aiSettingsRevampEnabled() const { return aiSettingsRevampEnabled_; }

 private:
  using LegacySuiteOpener = std::function<std::unique_ptr<platform::UserDefaults>()>;

  // Moves a legacy OpenRouter key into the keychain at every launch, then copies the legacy
  // settings once per settings store.
  static void migrateLegacyDefaultsIfNeeded(platform::UserDefaults& defaults,
                                            const LegacySuiteOpener& openLegacySuite,
                                            const OpenRouterAPIKeyKeychainStore& keychain);
  // A Set switch returns the timeline to the library: no chat answer, day summary or documentation
  // left on screen, no search and no selection that belonged to the previous Set.
  void resetAfterSetChange();

  // Members in the order the construction creates them.
  std::shared_ptr<SourcesCoordinating> sourcesCoordinator_;
  std::shared_ptr<SelectionModel> selectionModel_;
  SearchController* searchController_ = nullptr;
  std::shared_ptr<RetrievalActivityController> retrievalActivityController_;
  HelpDocsReadinessProviding* helpDocsReadiness_ = nullptr;
  std::shared_ptr<ManualSummaryRegenerationOrchestrating> manualSummaryRegenerationOrchestrator_;
  std::shared_ptr<UIModeController> uiModeController_;
  std::shared_ptr<ScopeResolverController> scopeResolver_;
  std::shared_ptr<HistoryMode> historyMode_;
  ModelAvailability* modelAvailability_ = nullptr;
  bool aiSettingsRevampEnabled_ = true;
  // The Set-change jobs hold this weakly and do nothing once the environment is gone.
  std::shared_ptr<AppEnvironment*> liveness_;
  std::vector<platform::NotificationCenter::Observation> observers_;
};

}  // namespace quorvel
