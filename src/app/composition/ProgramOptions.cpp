#include "app/composition/ProgramOptions.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ai/ProcessingQueueManager.h"
#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "ai/online/OpenRouterUsageSyncService.h"
#include "analytics/ZuviRezedTelemetryService.h"
#include "app/automation/AutomationClipHost.h"
#include "app/composition/AIRebuildHooks.h"
#include "app/composition/ProgramCoordinatorAIServices.h"
#include "app/composition/ProgramSourcesCoordinator.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/delegate/AIModeRecommendationAlertPresenter.h"
#include "app/delegate/OnlineSourceCostWarningAlerts.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TagConsolidationService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/mail/MailMessageParser.h"
#include "web/server/WebServer.h"

namespace quorvel {

namespace {

// A Set switch makes the running automatic digest jobs of the program's summary service obsolete.
asio::awaitable<void> invalidateSummaryAutoPrecomputeEpoch(std::string reason) {
  auto invalidating = SummaryService::shared().invalidateAutoPrecomputeEpoch(std::move(reason));
  co_await std::move(invalidating);
}

// ---- recommendation and cost warning alerts ----
// The program's alerts seen through the parts of the program made last: the alert services below
// live for the whole process, while a program's presenter lives as long as its program.
class ProgramAlertRelay final : public AlertPresenter {
 public:
  AlertPresenter* bound = nullptr;
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    if (bound != nullptr) bound->present(alert, std::move(onChoice));
  }
  bool presentSheet(const Alert& alert, ChoiceHandler onChoice) override {
    return bound != nullptr && bound->presentSheet(alert, std::move(onChoice));
  }
  void presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer) override {
    if (bound != nullptr) bound->presentForAnswer(alert, modality, std::move(onAnswer));
  }
  std::uint64_t presentNotice(const Alert& alert) override {
    return bound != nullptr ? bound->presentNotice(alert) : 0;
  }
  void dismissNotice(std::uint64_t noticeId) override {
    if (bound != nullptr) bound->dismissNotice(noticeId);
  }
};

ProgramAlertRelay& programAlertRelay(AlertPresenter& alerts) {
  static ProgramAlertRelay* const relay = new ProgramAlertRelay();
  relay->bound = &alerts;
  return *relay;
}

// The meter's warnings reach these alerts through the shared presenter; the coordinator installs
// its handler on them.
OnlineSourceCostWarningAlerts& programCostWarningAlerts(AlertPresenter& alerts) {
  static OnlineSourceCostWarningAlerts* const costAlerts = [&] {
    auto* made = new OnlineSourceCostWarningAlerts(programAlertRelay(alerts), platform::MainQueue::shared());
    OnlineSourceCostWarningAlertPresenter::installShared(made);
    return made;
  }();
  programAlertRelay(alerts);
  return *costAlerts;
}

CoordinatorAIServices& programCoordinatorAIServices(AlertPresenter& alerts) {
  static AIModeRecommendationAlertPresenter* const recommendations = new AIModeRecommendationAlertPresenter(
      programAlertRelay(alerts), platform::NotificationCenter::shared(),
      [](const ExternalLink& link, std::string_view trigger) {
        ExternalLinkOpener::shared().open(link, trigger);
      });
  static ProgramCoordinatorAIServices* const services =
      new ProgramCoordinatorAIServices(&ProcessingQueueManager::shared(), recommendations);
  programAlertRelay(alerts);
  return *services;
}
// ---- end recommendation and cost warning alerts ----

}  // namespace

AppDelegate::Options programDelegateOptions(const ProgramParts& parts) {
  AppDelegate::Options options;
  options.alertPresenter = &parts.alerts;
  options.folderPicker = &parts.folderPicker;
  // Made before the launch, so warnings the meter replays at start-up find their alert.
  programCostWarningAlerts(parts.alerts);
  options.makeSourcesCoordinator =
      [parts](SourcesDatabase& database) -> std::shared_ptr<SourcesCoordinating> {
    return ProgramSourcesCoordinator::create(database, programSourcesCoordinatorOptions(parts));
  };
  // The month's spend as the service counts it, once per launch.
  options.syncOpenRouterUsageAtLaunch = []() -> asio::awaitable<void> {
    co_await OpenRouterUsageSyncService::shared().syncIfNeeded(OpenRouterUsageSyncService::Trigger::launch,
                                                               true);
  };
  options.reembedCurrentSet = reembedCurrentSetHook();
  // ---- web server start and stop ----
  // The loopback API answers from launch; the browser listener follows the settings.
  options.startWebServer = []() -> asio::awaitable<void> {
    // A test run that names a clip host gets its clipper before the first request can make one.
    installAutomationClipHost();
    co_await WebServer::shared().applyCurrentConfig();
  };
  options.stopWebServers = []() -> asio::awaitable<void> { co_await WebServer::shared().stop(); };
  options.reconcileWebServerAfterWake = [] {
    platform::coSpawn(platform::GlobalQueue::shared().executor(), WebServer::shared().reconcileAfterWake());
  };
  // ---- end web server start and stop ----
  // Consolidate AI Tags analyses with the program's service; the desktop program shows the plan in
  // its review sheet before anything is applied.
  options.tagConsolidationService = &TagConsolidationService::shared();
  // Usage analytics leave only through the telemetry service, and only once the user said yes.
  options.startTelemetry = [](const std::string& installationId) {
    ZuviRezedTelemetryService::shared().startIfConfigured(installationId);
  };
  return options;
}

SourcesCoordinator::Options programSourcesCoordinatorOptions(const ProgramParts& parts) {
  SourcesCoordinator::Options base;
  base.defaults = &platform::UserDefaults::standard();
  base.notificationCenter = &platform::NotificationCenter::shared();
  base.mainQueue = &platform::MainQueue::shared();
  base.clock = &platform::Clock::system();
  base.alertPresenter = &parts.alerts;
  base.folderPicker = &parts.folderPicker;
  base.costWarningMeter = &OnlineSourceCostWarningMeter::shared();
  base.costWarningPresenter = &programCostWarningAlerts(parts.alerts);
  base.aiServices = &programCoordinatorAIServices(parts.alerts);
  base.mailMessageParser = &MailMessageParser::shared();
  base.invalidateAutoPrecomputeEpoch = &invalidateSummaryAutoPrecomputeEpoch;
  return ProgramSourcesCoordinator::options(std::move(base));
}

}  // namespace quorvel
