// The main window's status bar without its widgets: the pipeline's counts per processing state and
// per stage (from the pipeline's progress model, or read from the database when that is empty), the
// gate the pipeline last reported, the month's OpenRouter spend, the size of a multi-item selection,
// the two service indicators with the OpenRouter status alert, and the failed-stage retry menu with
// its confirmation. It keeps what every control shows in one state record; the Qt layer copies it
// onto the widgets and reports clicks here. Collaborators come in one struct that the program
// fills. Main queue only, except the database read, which runs on the background executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/ProcessingQueueManager.h"
#include "ai/online/OpenRouterHealthIssue.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/shell/AlertPresenter.h"
#include "database/processing/ProcessingCounts.h"
#include "knowledge/SelectionModel.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "ui/status/WebAccessStatusSource.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class AlertPresenter;
class Pasteboard;
class SearchController;
class SourcesCoordinating;
class SourcesDatabase;

// The online-service indicator's state: a problem, or how busy the service is.
struct OpenRouterIndicatorState {
  enum class Case { issue, idle, active, waiting };
  Case state = Case::idle;
  // issue only.
  OpenRouterHealthIssueKind kind;
  std::string message;

  // issue only: the key could not be read, because the keyring is locked (its unlock prompt
  // declined); kind is missingApiKey then.
  bool keyringLocked = false;

  static OpenRouterIndicatorState issue(OpenRouterHealthIssueKind kind, std::string message) {
    return {Case::issue, kind, std::move(message)};
  }
  static OpenRouterIndicatorState lockedKeyring() {
    return {Case::issue, OpenRouterHealthIssueKind::missingApiKey(), "OpenRouter API key not readable", true};
  }
  static OpenRouterIndicatorState of(Case state) { return {state, {}, {}}; }

  bool operator==(const OpenRouterIndicatorState&) const = default;
};

// How the online-service indicator's dot is filled.
enum class StatusDotFill { none, red, green, orange };

enum class WebAccessIndicatorState { inactive, limited, remote };

// The views of the bar a walkthrough card can point at.
enum class StatusBarAnchorView {
  openRouterIndicator,
  webAccessIndicator,
  retryButton,
  processingLabel,
  gateLabel,
  costLabel
};

// One entry of the retry menu; a separator has no title and no action.
struct RetryMenuEntry {
  std::string title;
  // The action's raw value, handed back on selection; empty for a separator.
  std::string representedObject;
  bool isSeparator() const { return representedObject.empty(); }
  bool operator==(const RetryMenuEntry&) const = default;
};

// What the bar's controls show.
struct TimelineStatusState {
  std::string totalsText{"Total items: 0"};
  std::string processingText{"Processing: OCR 0, embeds 0, summaries 0, titles 0, tags 0"};
  std::string costText;
  std::string selectionText;
  std::string gateText;
  bool gateVisible = false;
  bool retryVisible = false;
  bool retryEnabled = false;
  OpenRouterIndicatorState openRouter;
  bool openRouterRetryPending = false;
  std::string openRouterToolTip{"OpenRouter: idle"};
  WebAccessIndicatorState webAccess = WebAccessIndicatorState::inactive;
  std::string webAccessToolTip{"Web Server off"};
  bool operator==(const TimelineStatusState&) const = default;
};

class TimelineStatusController : public SourcesCoordinatorObserver,
                                 public SelectionModelObserver,
                                 public ProcessingQueueObserver,
                                 public std::enable_shared_from_this<TimelineStatusController> {
 public:
  static constexpr std::string_view kFeedbackLinkID = "feedback_form";
  static constexpr std::string_view kFeedbackTrigger = "timeline_status_feedback";
  static constexpr std::string_view kWalkthroughTrigger = "timeline_status";
  static constexpr std::string_view kOpenRouterKeysLinkID = "open_router_keys";
  static constexpr std::string_view kOpenRouterDashboardLinkID = "open_router_dashboard";
  static constexpr std::int64_t kAlertDetailsCharacterLimit = 400;

  enum class RetryTarget { ocr, embeddings, summaries, titles, tags };
  enum class MenuAction {
    retryOCR,
    retryEmbeddings,
    retrySummaries,
    retryTitles,
    retryTags,
    showFailedOCR,
    showFailedEmbeddings,
    showFailedSummaries,
    showFailedTitles,
    showFailedTags,
  };

  // The two spend figures of the cost tracker, in US dollars.
  struct CostFigures {
    double monthlyCost = 0;
    double lastCost = 0;
  };

  // Every pointer but sourcesCoordinator is required and outlives the controller; the functions
  // must be set unless marked otherwise.
  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // The saved-key hint and the web server's settings.
    platform::UserDefaults* defaults = nullptr;
    // Where the database metrics read runs (the global queue in the program).
    asio::any_io_executor backgroundExecutor;
    // Spaces the database metrics reads; the system clock when null.
    platform::Clock* clock = nullptr;
    SourcesDatabase* database = nullptr;
    ProcessingQueueManager* pipeline = nullptr;
    // Registered with when present (held weakly); the tests call the observer directly.
    SourcesCoordinating* sourcesCoordinator = nullptr;
    SelectionModel* selectionModel = nullptr;
    SearchController* searchController = nullptr;
    AlertPresenter* alerts = nullptr;
    Pasteboard* pasteboard = nullptr;
    WebAccessStatusSource* webServer = nullptr;
    // The health monitor's snapshot, awaited on the main queue.
    std::function<asio::awaitable<OpenRouterHealthMonitor::Snapshot>()> healthSnapshot;
    // The cost tracker's month-to-date total and last added cost.
    std::function<CostFigures()> costFigures;
    // The stored OpenRouter key, trimmed; nothing when there is none.
    std::function<std::optional<std::string>()> loadStoredKey;
    // Whether the run's read of the stored key was refused (a locked keyring whose unlock prompt was
    // declined), so that a key may be stored all the same; never when empty.
    std::function<bool()> storedKeyRefused;
    // Calls back (on any thread) once the run's read of the stored key has ended, at once when it
    // has; nothing is waited for when empty.
    std::function<void(std::function<void()>)> whenStoredKeyRead;
    // Opens the outside page of the link id ("feedback_form", "open_router_keys",
    // "open_router_dashboard") with the trigger; an unknown id or bad address opens nothing.
    std::function<void(std::string_view linkID, std::string_view trigger)> openLink;
    // Whether the feedback form's address exists in this build; the Feedback button is not shown
    // without it.
    bool offersFeedback = true;
    // Counts a walkthrough started from the trigger.
    std::function<void(std::string_view trigger)> trackWalkthroughHelpStarted;
    // The locale and time zone of the alerts' times; the process's when empty.
    std::string localeId;
    std::string timeZoneId;
  };

  // Builds the initial state, subscribes to the services and notices and registers as observer of
  // the pipeline model, the selection model and the source coordinator (all held weakly).
  static std::shared_ptr<TimelineStatusController> create(Collaborators collaborators);
  ~TimelineStatusController() override;
  TimelineStatusController(const TimelineStatusController&) = delete;
  TimelineStatusController& operator=(const TimelineStatusController&) = delete;

  // Cancels the metrics read, removes the notice observers and leaves the observer tables; nothing
  // reaches the controller afterwards, though a read past its last check may still apply once.
  void invalidate();

  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }
  const TimelineStatusState& state() const { return state_; }

  // ---- Labels -------------------------------------------------------------------------------------

  // The database counts are read at most once in this time, however often items change: a read
  // asked for sooner waits for the interval's end, and every request made meanwhile shares it.
  static constexpr std::chrono::milliseconds kMetricsReadInterval{250};

  void refreshMetricsFromDB();
  void updateFromPipelineSnapshot();
  void updateLabels();
  void updateGateLabel();
  void updateSelectionLabel(const std::optional<TimelineSelection>& selection);
  std::string processingStatusText() const;
  bool hasOpenRouterAPIKey() const { return hasOpenRouterAPIKey_; }
  bool retryInFlight() const { return retryInFlight_; }

  // The gate label's text, or nothing when the reason hides it.
  static std::optional<std::string> gateLabelText(std::string_view reason,
                                                  const std::optional<std::string>& detail);
  static std::string costLabelText(bool hasKey, double monthlyCost, double lastCost);
  static std::string selectionText(const std::optional<TimelineSelection>& selection);

  // ---- Walkthrough --------------------------------------------------------------------------------

  // What the Qt layer measures of the views the choice depends on.
  struct AnchorFacts {
    // Hidden, or not in a view hierarchy.
    bool retryButtonUnavailable = true;
    double costLabelFittingWidth = 0;
  };
  // The view a status step (13 to 17) points at; nothing for any other step.
  std::optional<StatusBarAnchorView> walkthroughAnchorView(int step, const AnchorFacts& facts) const;

  // ---- Buttons --------------------------------------------------------------------------------------

  void handleWalkthroughButtonTapped();
  bool offersFeedback() const { return c_.offersFeedback; }
  void handleFeedbackButtonTapped();
  void handleWebAccessTapped();
  void handleOpenRouterTapped();

  // ---- Indicators -----------------------------------------------------------------------------------

  void refreshOpenRouterIndicator();
  void refreshWebAccessIndicator();
  void setOpenRouterRetryPending(bool retryPending);
  void presentOpenRouterStatusAlert();

  static std::string openRouterToolTip(const OpenRouterIndicatorState& state, bool retryPending);
  static StatusDotFill openRouterDotFill(const OpenRouterIndicatorState& state);
  // The small second dot of a pending retry.
  static bool drawsRetryPendingDot(const OpenRouterIndicatorState& state, bool retryPending);
  static OpenRouterIndicatorState indicatorState(const OpenRouterHealthMonitor::Snapshot& snapshot);
  static std::pair<WebAccessIndicatorState, std::string> webAccessIndicator(
      bool enabledInSettings, bool remoteAccessEnabled, const WebAccessServerStatus& status);
  static std::string formatAlertDetails(std::string_view details);
  std::string formatTimestamp(std::chrono::system_clock::time_point date) const;
  // The status alert for the stored key (or a keyring that refused to give it), the snapshot and the
  // pending-retry flag.
  Alert openRouterStatusAlert(const std::optional<std::string>& storedKey,
                              const OpenRouterHealthMonitor::Snapshot& snapshot, bool retryPending,
                              bool keyringLocked = false) const;
  static constexpr std::string_view kKeyringLockedTitle = quorvel::kKeyringLockedTitle;

  // ---- Retry menu -----------------------------------------------------------------------------------

  bool hasRetryableIssues() const;
  std::optional<std::string> retryMenuLabel(RetryTarget target) const;
  // Nothing when there is nothing to offer.
  std::optional<std::vector<RetryMenuEntry>> buildRetryMenu() const;
  // An item's represented object; anything but an action's raw value is ignored.
  void handleRetryMenuSelection(const std::optional<std::string>& representedObject);
  void presentRetryConfirmation(RetryTarget target);
  void triggerFailedSearch(RetryTarget target);

  static std::string_view rawValue(MenuAction action);
  static std::optional<MenuAction> menuAction(std::string_view rawValue);

  // ---- Observers ------------------------------------------------------------------------------------

  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override;
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override;
  void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                      SelectionModelTrigger trigger) override;
  void processingQueueManagerDidUpdate(ProcessingQueueManager& manager) override;

 private:
  struct Metrics {
    ProcessingStateCounts states;
    OCRWorkloadMetrics ocr;
    FailedItemCounts failures;
  };
  // The counts of the processing states and the failures, as a progress notice or a read gives them.
  struct PipelineCounts {
    ProcessingStateCounts states;
    FailedItemCounts failures;
    bool operator==(const PipelineCounts&) const = default;
  };

  explicit TimelineStatusController(Collaborators collaborators);

  void subscribe();
  void observe(std::string_view name,
               std::function<void(TimelineStatusController&, const platform::Notification&)> work);
  void applyStateCounts(const PipelineCounts& counts);
  // The images still to be recognised, as the pipeline's OCR updates or a read give them.
  void applyOCRBacklog(const OCRWorkloadMetrics& backlog);
  void readKeyHint();
  bool storedKeyRefused() const;
  void setOpenRouterState(const OpenRouterIndicatorState& state);
  void publish();

  static asio::awaitable<void> readMetrics(std::weak_ptr<TimelineStatusController> weak,
                                           SourcesDatabase* database, asio::any_io_executor mainExecutor,
                                           platform::Clock* clock, std::chrono::nanoseconds wait);
  static asio::awaitable<void> takeSnapshot(std::weak_ptr<TimelineStatusController> weak);
  static asio::awaitable<void> readWebStatus(std::weak_ptr<TimelineStatusController> weak, bool enabled,
                                             bool remoteAccessEnabled);
  static asio::awaitable<void> runOpenRouterAlert(std::weak_ptr<TimelineStatusController> weak);
  static asio::awaitable<void> runRetryConfirmation(std::weak_ptr<TimelineStatusController> weak,
                                                    RetryTarget target);

  Collaborators c_;
  TimelineStatusState state_;
  std::function<void()> changed_;
  bool invalidated_ = false;
  bool retryInFlight_ = false;
  std::optional<platform::TaskHandle> metricsTask_;
  // A metrics read waits for its turn: later requests are answered by it.
  bool metricsReadWaiting_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastMetricsRead_;
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
  // What the bar last took from the pipeline's progress model; nothing before the first time.
  std::optional<PipelineCounts> pipelineCountsTaken_;
  std::optional<OCRWorkloadMetrics> pipelineBacklogTaken_;

  std::int64_t totalItems_ = 0;
  std::int64_t ocrRemaining_ = 0, ocrFailed_ = 0, ocrNoContent_ = 0;
  std::int64_t embedsRemaining_ = 0, summariesRemaining_ = 0, titlesRemaining_ = 0, tagsRemaining_ = 0;
  std::int64_t embedsFailed_ = 0, summariesFailed_ = 0, titlesFailed_ = 0, tagsFailed_ = 0;
  std::int64_t embedsNoContent_ = 0, summariesNoContent_ = 0, titlesNoContent_ = 0, tagsNoContent_ = 0;
  double monthlyCost_ = 0;
  double lastCost_ = 0;
  bool hasOpenRouterAPIKey_ = false;
  std::string selectionDisplay_;
  std::string gateReason_;
  std::optional<std::string> gateDetail_;
};

}  // namespace quorvel
