// The one container of the long-lived controllers and models that windows and panes share: every
// consumer receives this same object, so all of them see one selection, one search, one mode and
// one coordinator. Built once by the launch on the main queue; lives until the process ends.
#pragma once

#include <functional>
#include <memory>

#include "app/AppServices.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class HelpDocsReadinessProviding;
class HistoryMode;
class ModelAvailability;
class OpenRouterAPIKeyKeychainStore;
class RetrievalActivityController;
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
  HelpDocsReadinessProviding& helpDocsReadiness() const { return *helpDocsReadiness_; }
  UIModeController& uiModeController() const { return *uiModeController_; }
  HistoryMode& historyMode() const { return *historyMode_; }
  ModelAvailability& modelAvailability() const { return *modelAvailability_; }
  SearchController& searchController() const { return *searchController_; }
  RetrievalActivityController& retrievalActivityController() const { return *retrievalActivityController_; }
  ManualSummaryRegenerationOrchestrating& manualSummaryRegenerationOrchestrator() const {
    return *manualSummaryRegenerationOrchestrator_;
  }
  bool aiSettingsRevampEnabled() const { return aiSettingsRevampEnabled_; }

 private:
  // Members in the order the construction creates them.
  std::shared_ptr<SourcesCoordinating> sourcesCoordinator_;
  std::shared_ptr<SelectionModel> selectionModel_;
  SearchController* searchController_ = nullptr;
  std::shared_ptr<RetrievalActivityController> retrievalActivityController_;
  HelpDocsReadinessProviding* helpDocsReadiness_ = nullptr;
  std::shared_ptr<ManualSummaryRegenerationOrchestrating> manualSummaryRegenerationOrchestrator_;
  std::shared_ptr<UIModeController> uiModeController_;
  std::shared_ptr<HistoryMode> historyMode_;
  ModelAvailability* modelAvailability_ = nullptr;
  bool aiSettingsRevampEnabled_ = true;
  std::vector<platform::NotificationCenter::Observation> observers_;
};

}  // namespace quorvel
