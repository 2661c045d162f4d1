/*
 * Turns pipeline counts, costs, gate notices, selection and connection health into the text, dots
 * and menu of a status bar. Observer callbacks, notifications and throttled database reads write
 * cached fields; updateLabels() builds the strings in state_ from them, and publish() tells the
 * owner through changed_. Work that waits runs in coroutines that hold a weak pointer and lock it
 * again after each wait, so a pending request doesn't keep the controller alive. Controller state
 * is changed on the main queue, while database reads run on a background strand. create() is the
 * way in, since subscribing needs a shared pointer that already owns the object.
 */
#include "ui/status/TimelineStatusController.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/secrets/KeyringLockedText.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/Pasteboard.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "sources/coordinator/SourcesCoordinating.h"

namespace quorvel {

namespace {

using Target = TimelineStatusController::RetryTarget;
using Action = TimelineStatusController::MenuAction;

// This order is the order of the entries in the retry menu. buildRetryMenu() indexes its
// failedCounts array in step with it, so both must change together.
constexpr std::array<Target, 5> kStatusRetryTargets = {Target::ocr, Target::embeddings, Target::summaries,
                                                       Target::titles, Target::tags};

// The position of each string is the numeric value of its MenuAction: 0 to 4 retry a target, 5 to
// 9 show its failures, both in the order of RetryTarget. For example, "showFailedEmbeddings" sits
// at 6, and 6 - 5 = 1 is the position of "retryEmbeddings". Inserting or moving a string without
// the enums makes menu entries run the wrong action.
constexpr std::array<std::string_view, 10> kStatusMenuActionRawValues = {
    "retryOCR",      "retryEmbeddings",      "retrySummaries",      "retryTitles",      "retryTags",
    "showFailedOCR", "showFailedEmbeddings", "showFailedSummaries", "showFailedTitles", "showFailedTags"};

// A stage that is absent from the map counts as 0, and a negative count is raised to 0, so callers
// can add the results without one stage lowering another.
std::int64_t statusCountAt(const std::map<PipelineStage, std::int64_t>& counts, PipelineStage stage) {
  const auto found = counts.find(stage);
  return found == counts.end() ? 0 : std::max<std::int64_t>(0, found->second);
}

// The sum of the counts of every state up to and including the given one; not clamped.
std::int64_t statusRemainingUpTo(PipelineProcessingState state, const ProcessingStateCounts& counts) {
  // The comparison uses the numeric order of the enum, so an item in an early state is counted as
  // remaining for the later stages too. With counts 4, 3 and 10 in states numbered 1, 2 and 5,
  // asking for state 2 gives 4 + 3 = 7.
  std::int64_t sum = 0;
  for (const auto& [each, count] : counts)
    if (static_cast<std::int32_t>(each) <= static_cast<std::int32_t>(state)) sum += count;
  return sum;
}

// "name remaining (notes)": the no-content note when at least 1, the failed one when above 0.
std::string statusStageText(std::string_view name, std::int64_t remaining, std::int64_t failed,
                            std::int64_t noContent, std::string_view noContentLabel) {
  // Example: "embeds" with 12 remaining, 3 failed and 2 without content gives "embeds 12 (2
  // without content, 3 failed)". With both of the last two at 0 the parentheses are left out and
  // the text is "embeds 12".
  std::vector<std::string> notes;
  if (noContent >= 1) notes.push_back(std::to_string(noContent) + " " + std::string(noContentLabel));
  if (failed > 0) notes.push_back(std::to_string(failed) + " failed");
  std::string text = std::string(name) + " " + std::to_string(remaining);
  if (!notes.empty()) {
    text += " (";
    for (std::size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? "" : ", ") + notes[i];
    text += ")";
  }
  return text;
}

// Relies on the first five MenuAction values having the same numbers as the RetryTarget values;
// handleRetryMenuSelection() casts back the same way.
Action statusRetryAction(Target target) { return static_cast<Action>(static_cast<int>(target)); }

// The show-failed actions follow the five retry actions, so the target at 4 becomes action 9. The
// 5 here, the 5 in handleRetryMenuSelection() and the layout of kStatusMenuActionRawValues must
// agree.
Action statusShowFailedAction(Target target) { return static_cast<Action>(static_cast<int>(target) + 5); }

std::string_view statusShowFailedTitle(Target target) {
  switch (target) {
    case Target::ocr:
      return "Show failed OCR";
    case Target::embeddings:
      return "Show failed embeddings";
    case Target::summaries:
      return "Show failed summaries";
    case Target::titles:
      return "Show failed titles";
    case Target::tags:
      return "Show failed tags";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets a compiler
  // warn when an enumerator is added and not handled here.
  return "";
}

// triggerFailedSearch() hands this text to the search controller as typed query text, so it has to
// be something the search syntax understands rather than a label.
std::string_view statusFailedQuery(Target target) {
  switch (target) {
    case Target::ocr:
      return "failed:ocr";
    case Target::embeddings:
      return "failed:embeddings";
    case Target::summaries:
      return "failed:summaries";
    case Target::titles:
      return "failed:titles";
    case Target::tags:
      return "failed:tags";
  }
  return "";
}

std::string_view statusRetryConfirmationTitle(Target target) {
  switch (target) {
    case Target::ocr:
      return "Retry OCR items for active sources?";
    case Target::embeddings:
      return "Retry embedding-stage items for active sources?";
    case Target::summaries:
      return "Retry summary-stage items for active sources?";
    case Target::titles:
      return "Retry title-stage items for active sources?";
    case Target::tags:
      return "Retry tag-stage items for active sources?";
  }
  return "";
}

// OCR has no stage of its own here and would come out as tags. runRetryConfirmation() therefore
// sends the OCR target to retryOCRFailures() before it calls this function.
PipelineStage statusPipelineStage(Target target) {
  switch (target) {
    case Target::embeddings:
      return PipelineStage::embeddings;
    case Target::summaries:
      return PipelineStage::summary;
    case Target::titles:
      return PipelineStage::title;
    case Target::tags:
    case Target::ocr:
      break;
  }
  return PipelineStage::tags;
}

// Yields nothing when the value is not an object, lacks the key or holds something other than a
// string under it. The type test has to come before get, which throws on a mismatched type.
std::optional<std::string> statusJsonText(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return std::nullopt;
  const auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

constexpr std::string_view kOpenRouterKeyRequiredText =
    "tessaro needs an OpenRouter API key for chat and Online mode processing. Add your key in Settings "
    "\u2192 "
    "AI.";
// After the keyring's own words: what else mends it this run.
constexpr std::string_view kKeyringLockedRemedy =
    "start tessaro again, or enter the key again in Settings \u2192 AI to store it";
constexpr std::string_view kRetryConfirmationText =
    "This will clear failure flags for the stage and reset items to be retried.";
// These titles also identify the buttons: runOpenRouterAlert() compares the text of the chosen
// button with the same constants to decide what to do. A button given a literal of its own in
// openRouterStatusAlert() would match no branch.
constexpr std::string_view kOpenSettings = "Open Settings";
constexpr std::string_view kOpenKeys = "Open OpenRouter Keys\u2026";
constexpr std::string_view kOpenDashboard = "Open OpenRouter Dashboard\u2026";
constexpr std::string_view kCopyDetails = "Copy Details";
constexpr std::string_view kOK = "OK";

}  // namespace

// Setup is split from the constructor because the refreshes and subscribe() call weak_from_this()
// and shared_from_this(), which work only once a shared_ptr owns the object.
std::shared_ptr<TimelineStatusController> TimelineStatusController::create(Collaborators collaborators) {
  std::shared_ptr<TimelineStatusController> controller(
      new TimelineStatusController(std::move(collaborators)));
  // The indicators' first state, then the subscriptions.
  controller->refreshOpenRouterIndicator();
  controller->refreshWebAccessIndicator();
  controller->subscribe();
  // This collaborator is optional; without it the indicator is next refreshed by the health or
  // mode notifications.
  if (controller->c_.whenStoredKeyRead) {
    // The run's read of the key may end after the first state: a keyring that refused it is told then.
    controller->c_.whenStoredKeyRead(
        [weak = std::weak_ptr<TimelineStatusController>(controller), main = controller->c_.mainQueue] {
          // The callback makes no assumption about the thread it is called on: it only posts, and
          // the controller is touched on the main queue. The queue pointer is captured by itself
          // because the controller may be gone by then.
          main->post([weak] {
            const std::shared_ptr<TimelineStatusController> self = weak.lock();
            if (!self || self->invalidated_) return;
            self->refreshOpenRouterIndicator();
            self->updateLabels();
          });
        });
  }
  return controller;
}

TimelineStatusController::TimelineStatusController(Collaborators collaborators)
    : c_(std::move(collaborators)) {
  // create() refreshes the OpenRouter indicator before subscribe() reads the hint again, and that
  // first refresh already branches on the flag.
  readKeyHint();
}

TimelineStatusController::~TimelineStatusController() {
  // A read under way holds only a weak pointer, so it would outlive the controller and finish
  // database work whose result nobody takes.
  if (metricsTask_) metricsTask_->cancel();
}

void TimelineStatusController::publish() {
  // Callers write state_ first and then call this, so the callback finds the new values. It may be
  // unset, in which case changes simply stay in state_.
  if (changed_) changed_();
}

void TimelineStatusController::readKeyHint() {
  // The flag is a hint kept in the user defaults, not the key itself. It can be true while the
  // keyring refuses to hand the key over, which is why storedKeyRefused() is asked separately.
  hasOpenRouterAPIKey_ = OpenRouterAPIKeyStore::hasSavedKeyHint(*c_.defaults);
}

bool TimelineStatusController::storedKeyRefused() const {
  // Without the collaborator the key counts as not refused.
  return c_.storedKeyRefused && c_.storedKeyRefused();
}

// Meant to run once, from create(). A second call would add another set of notification observers,
// and each notice would then be handled twice.
void TimelineStatusController::subscribe() {
  const CostFigures cost = c_.costFigures();
  monthlyCost_ = cost.monthlyCost;
  lastCost_ = cost.lastCost;
  readKeyHint();
  refreshMetricsFromDB();
  const std::shared_ptr<TimelineStatusController> self = shared_from_this();
  // The coordinator may be null. The pipeline and the selection model are used without a check,
  // both here and in invalidate(), so they have to be supplied.
  if (c_.sourcesCoordinator != nullptr) c_.sourcesCoordinator->addObserver(self);
  c_.pipeline->addObserver(self);
  updateFromPipelineSnapshot();
  c_.selectionModel->addObserver(self);
  // Observing reports later changes, so the selection that already exists is read once by hand.
  updateSelectionLabel(c_.selectionModel->selection());

  observe(quorvelOpenRouterCostUpdated, [](TimelineStatusController& bar, const platform::Notification&) {
    const CostFigures figures = bar.c_.costFigures();
    // Both figures are compared exactly, so a notice that carries no new amount causes no rebuild
    // and no publish.
    if (figures.monthlyCost == bar.monthlyCost_ && figures.lastCost == bar.lastCost_) return;
    bar.monthlyCost_ = figures.monthlyCost;
    bar.lastCost_ = figures.lastCost;
    bar.updateLabels();
  });
  // All three events can change the counts. A burst of them does not mean a burst of reads, since
  // refreshMetricsFromDB() folds requests made while one is waiting.
  for (std::string_view name : {quorvelIndexingEnded, quorvelItemsMutated, quorvelSourceActivated})
    observe(name,
            [](TimelineStatusController& bar, const platform::Notification&) { bar.refreshMetricsFromDB(); });
  for (std::string_view name : {quorvelOpenRouterHealthChanged, quorvelAIOperationalModeChanged}) {
    observe(name, [](TimelineStatusController& bar, const platform::Notification&) {
      // The hint is read first because the indicator refresh branches on it. The labels are
      // rebuilt as well, since the cost text is empty without a key.
      bar.readKeyHint();
      bar.refreshOpenRouterIndicator();
      bar.updateLabels();
    });
  }
  observe(quorvelWebServerStatusDidChange, [](TimelineStatusController& bar, const platform::Notification&) {
    bar.refreshWebAccessIndicator();
  });
  observe(quorvelPipelineGateReasonChanged,
          [](TimelineStatusController& bar, const platform::Notification& notice) {
            // A missing payload is treated as an empty object: the reason becomes "", the detail
            // is dropped and retryPending is false, which hides the gate label. The reference to
            // either object makes no copy, so the empty one has to stay alive as a named local.
            const nlohmann::json* info = notice.payloadAs<nlohmann::json>();
            const nlohmann::json empty = nlohmann::json::object();
            const nlohmann::json& values = info != nullptr ? *info : empty;
            bar.gateReason_ = statusJsonText(values, "reason").value_or("");
            bar.gateDetail_ = statusJsonText(values, "detail");
            bool retryPending = false;
            if (values.is_object()) {
              const auto found = values.find("retryPending");
              if (found != values.end() && found->is_boolean()) retryPending = found->get<bool>();
            }
            // This publishes on its own, before the gate text is rebuilt. The publish() that
            // follows updateGateLabel() is what makes the new gate text known.
            bar.setOpenRouterRetryPending(retryPending);
            bar.updateGateLabel();
            bar.publish();
          });
  updateLabels();
}

void TimelineStatusController::observe(
    std::string_view name,
    std::function<void(TimelineStatusController&, const platform::Notification&)> work) {
  // The registration is stored in the controller, so a strong pointer in its callback would form a
  // cycle. For the same reason work gets the controller as an argument instead of capturing it.
  std::weak_ptr<TimelineStatusController> weak = weak_from_this();
  platform::MainQueue* mainQueue = c_.mainQueue;
  notificationObservers_.push_back(c_.notificationCenter->addObserver(
      std::string(name), mainQueue->executor(),
      [weak, mainQueue, work](const platform::Notification& notice) {
        // Handled on a later turn of the main loop, as a task of its own.
        mainQueue->post([weak, work, notice] {
          // The notice may have been posted before invalidate() ran and be handled after it, so
          // the flag is tested at the time of handling. The task carries its own copies of work
          // and notice because the reference passed to the callback does not last until then.
          const std::shared_ptr<TimelineStatusController> self = weak.lock();
          if (self && !self->invalidated_) work(*self, notice);
        });
      }));
}

// After this call the observer callbacks, queued notices and awaited status results leave the
// labels and indicators alone. The flag is set first because tasks that are already queued cannot
// be taken back; they test it when they run.
void TimelineStatusController::invalidate() {
  invalidated_ = true;
  if (metricsTask_) metricsTask_->cancel();
  metricsTask_.reset();
  // A read cancelled during its wait ends before the step that clears this flag, so the flag is
  // cleared here.
  metricsReadWaiting_ = false;
  notificationObservers_.clear();
  c_.pipeline->removeObserver(this);
  c_.selectionModel->removeObserver(this);
}

// ---- Labels ---------------------------------------------------------------------------------------------

void TimelineStatusController::applyStateCounts(const PipelineCounts& counts) {
  // Only fills the cached numbers; the caller has to run updateLabels() for them to show. The
  // remaining OCR count is not among them and comes from applyOCRBacklog().
  const ProcessingStateCounts& states = counts.states;
  const std::map<PipelineStage, std::int64_t>& failed = counts.failures.failed;
  const std::map<PipelineStage, std::int64_t>& noContent = counts.failures.noContent;
  totalItems_ = 0;
  for (const auto& [state, count] : states) totalItems_ += count;
  // These sums are cumulative, not separate queues. With the states numbered in stage order and 2
  // items in embeddingInProgress, 3 in summaryInProgress and 1 in tagsInProgress, the results are
  // 2 for embeds, 5 for summaries, 5 for titles and 6 for tags. Adding the four together would
  // count items more than once.
  embedsRemaining_ = statusRemainingUpTo(PipelineProcessingState::embeddingInProgress, states);
  summariesRemaining_ = statusRemainingUpTo(PipelineProcessingState::summaryInProgress, states);
  titlesRemaining_ = statusRemainingUpTo(PipelineProcessingState::titleInProgress, states);
  tagsRemaining_ = statusRemainingUpTo(PipelineProcessingState::tagsInProgress, states);
  embedsFailed_ = statusCountAt(failed, PipelineStage::embeddings);
  summariesFailed_ = statusCountAt(failed, PipelineStage::summary);
  titlesFailed_ = statusCountAt(failed, PipelineStage::title);
  tagsFailed_ = statusCountAt(failed, PipelineStage::tags);
  embedsNoContent_ = statusCountAt(noContent, PipelineStage::embeddings);
  summariesNoContent_ = statusCountAt(noContent, PipelineStage::summary);
  titlesNoContent_ = statusCountAt(noContent, PipelineStage::title);
  tagsNoContent_ = statusCountAt(noContent, PipelineStage::tags);
  // The OCR failures arrive as plain numbers instead of entries in the per-stage maps, so they are
  // clamped here rather than by statusCountAt().
  ocrFailed_ = std::max<std::int64_t>(0, counts.failures.ocrFailed);
  ocrNoContent_ = std::max<std::int64_t>(0, counts.failures.ocrNoContent);
}

void TimelineStatusController::applyOCRBacklog(const OCRWorkloadMetrics& backlog) {
  // Each part is clamped before the addition, so a negative one cannot eat into the other: 5
  // pending and -1 in progress give 5, not 4.
  ocrRemaining_ = std::max<std::int64_t>(0, backlog.pending) + std::max<std::int64_t>(0, backlog.inProgress);
}

void TimelineStatusController::updateFromPipelineSnapshot() {
  const ProcessingQueueManager::Progress& progress = c_.pipeline->progress();
  // Empty counts mean the manager has nothing to offer yet, so the database is asked instead of
  // showing zeros. The remembered snapshot is left as it was.
  if (progress.stateCounts.empty()) {
    refreshMetricsFromDB();
    return;
  }
  // The manager tells its observers of every change of its own, of the OCR backlog or of the visible
  // items too, and then still holds the counts of the pipeline's last progress notice, which may be
  // older than the bar's own read of the database since (a source removed while the pipeline had
  // nothing to do). Only what changed in the manager since the bar last took it is taken again.
  PipelineCounts counts{
      progress.stateCounts,
      {progress.failedCounts, progress.noContentCounts, progress.ocrFailedCount, progress.ocrNoContentCount}};
  // The comparison is with what was last taken from the manager, not with what the bar shows. Say
  // the manager gave 10 failures and a later database read set 8: a notice about something else
  // still carries 10, equals the remembered value, and the 8 stays.
  if (counts != pipelineCountsTaken_) {
    applyStateCounts(counts);
    pipelineCountsTaken_ = std::move(counts);
  }
  const OCRWorkloadMetrics backlog{progress.ocrPendingCount, progress.ocrInProgress};
  // The backlog is remembered apart from the counts, so a change in OCR work does not bring stale
  // stage counts back with it.
  if (backlog != pipelineBacklogTaken_) {
    applyOCRBacklog(backlog);
    pipelineBacklogTaken_ = backlog;
  }
  updateLabels();
}

// Requests are merged and spaced out. While a read is waiting to start, further requests return at
// once, because that read will see their changes too. Once it has started, a new request cancels
// it and schedules another. If the interval were 2 s, a request 0.5 s after the last start would
// wait 1.5 s.
void TimelineStatusController::refreshMetricsFromDB() {
  if (metricsReadWaiting_) return;
  platform::Clock& clock = c_.clock != nullptr ? *c_.clock : platform::Clock::system();
  std::chrono::nanoseconds wait{0};
  if (lastMetricsRead_) {
    // The difference turns negative once the interval has passed; raising it to 0 makes the read
    // start without a wait.
    wait = std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        *lastMetricsRead_ + kMetricsReadInterval - clock.steadyNow()));
  }
  // Set before the coroutine is spawned, so that requests arriving before it gets going are merged
  // into it. readMetrics() clears it on the main executor.
  metricsReadWaiting_ = true;
  // A read still under way reads what was there before this request: its answer is not applied.
  if (metricsTask_) metricsTask_->cancel();
  // On a strand of its own: the cancellation is delivered where the task runs, never beside it.
  metricsTask_ =
      platform::coSpawn(asio::make_strand(c_.backgroundExecutor),
                        readMetrics(weak_from_this(), c_.database, c_.mainQueue->executor(), &clock, wait));
}

// Runs on the background strand and reaches the controller only inside the two functions passed to
// runOn() with the main executor. The database and clock are raw pointers and have to outlive the
// read, which the controller itself need not do.
asio::awaitable<void> TimelineStatusController::readMetrics(std::weak_ptr<TimelineStatusController> weak,
                                                            SourcesDatabase* database,
                                                            asio::any_io_executor mainExecutor,
                                                            platform::Clock* clock,
                                                            std::chrono::nanoseconds wait) {
  // By default Asio throws at the next co_await after a cancellation. With that turned off, the
  // explicit isCancelled() checks decide where the coroutine stops, and it ends quietly.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (wait > std::chrono::nanoseconds(0)) {
    try {
      co_await clock->sleep(wait);
    } catch (const std::system_error&) {
      // The waiting flag can be left alone here: refreshMetricsFromDB() does not cancel a read
      // that is still waiting, invalidate() clears the flag itself, and after destruction there is
      // no flag left.
      co_return;
    }
  }
  // Covers a read that had no wait, and a cancellation that arrives as the sleep ends.
  if (co_await platform::isCancelled()) co_return;
  // From here on a new request needs a read of its own.
  auto starting = [weak, now = clock->steadyNow()] {
    if (const std::shared_ptr<TimelineStatusController> self = weak.lock()) {
      self->metricsReadWaiting_ = false;
      // The interval is measured from start to start, so a slow read does not push the next one
      // back by its own duration.
      self->lastMetricsRead_ = now;
    }
  };
  // Awaited before the database is touched. If the flag were cleared after the read, a change made
  // during the read would be merged into a read that had already missed it.
  co_await platform::runOn(mainExecutor, std::move(starting));
  if (co_await platform::isCancelled()) co_return;
  Metrics metrics;
  {
    auto reading = database->performRead([](SourcesDatabase& db) {
      Metrics read;
      read.states = db.processing().processingStateCounts();
      read.ocr = db.processing().ocrWorkloadMetrics();
      read.failures = db.processing().failedItemCountsByStage();
      return read;
    });
    // A cancellation during the read does not break it off; the check after it drops the result
    // instead.
    metrics = co_await platform::ignoringCancellation(std::move(reading));
  }
  if (co_await platform::isCancelled()) co_return;
  auto apply = [weak, metrics = std::move(metrics)] {
    // The controller may have gone away or been invalidated while the database was read, so both
    // are tested on the main executor just before the numbers are stored.
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self || self->invalidated_) return;
    // The database result replaces the shown counts but leaves pipelineCountsTaken_ alone. This is
    // what lets updateFromPipelineSnapshot() recognise an old manager snapshot and not put it
    // back.
    self->applyStateCounts({metrics.states, metrics.failures});
    self->applyOCRBacklog(metrics.ocr);
    self->updateLabels();
  };
  co_await platform::runOn(mainExecutor, std::move(apply));
}

// Example: "Processing: OCR 3 (1 failed), embeds 12, summaries 12, titles 14, tags 20 (2 without
// content)". OCR has its own wording for items that gave nothing, "without text".
std::string TimelineStatusController::processingStatusText() const {
  return "Processing: " + statusStageText("OCR", ocrRemaining_, ocrFailed_, ocrNoContent_, "without text") +
         ", " +
         statusStageText("embeds", embedsRemaining_, embedsFailed_, embedsNoContent_, "without content") +
         ", " +
         statusStageText("summaries", summariesRemaining_, summariesFailed_, summariesNoContent_,
                         "without content") +
         ", " +
         statusStageText("titles", titlesRemaining_, titlesFailed_, titlesNoContent_, "without content") +
         ", " + statusStageText("tags", tagsRemaining_, tagsFailed_, tagsNoContent_, "without content");
}

// Without a key the result is empty, whatever the amounts. walkthroughAnchorView() relies on that
// emptiness to point its cost step at another label.
std::string TimelineStatusController::costLabelText(bool hasKey, double monthlyCost, double lastCost) {
  if (!hasKey) return "";
  return "Cost (OpenRouter key): $" + fixedDecimalText(monthlyCost, 5) + " (last app: $" +
         fixedDecimalText(lastCost, 5) + ")";
}

std::optional<std::string> TimelineStatusController::gateLabelText(std::string_view reason,
                                                                   const std::optional<std::string>& detail) {
  // The three named reasons are ordinary operation and hide the label, as a blank reason does.
  // They are matched exactly, after trimming. A reason "Offline" with the detail "no network"
  // gives "Offline: no network"; with a blank detail it gives just "Offline".
  const std::string trimmed = trimWhitespaceAndNewlines(reason);
  if (trimmed.empty() || trimmed == "Running" || trimmed == "Idle" || trimmed == "Online concurrency limit")
    return std::nullopt;
  if (detail) {
    const std::string trimmedDetail = trimWhitespaceAndNewlines(*detail);
    if (!trimmedDetail.empty()) return trimmed + ": " + trimmedDetail;
  }
  return trimmed;
}

// Text appears from two selected items on. No selection, a selection of another kind, an empty one
// and a single item all give an empty string; three ids give "3 items selected".
std::string TimelineStatusController::selectionText(const std::optional<TimelineSelection>& selection) {
  if (!selection) return "";
  const TimelineSelection::Items* items = selection->as<TimelineSelection::Items>();
  if (items == nullptr || items->ids.size() <= 1) return "";
  return std::to_string(items->ids.size()) + " items selected";
}

// Rebuilds the text and the retry button from the cached fields and publishes once at the end. The
// OpenRouter and web access indicators are not touched; they have setters and coroutines of their
// own.
void TimelineStatusController::updateLabels() {
  state_.totalsText = "Total items: " + std::to_string(totalItems_);
  state_.processingText = processingStatusText();
  state_.costText = costLabelText(hasOpenRouterAPIKey_, monthlyCost_, lastCost_);
  state_.selectionText = selectionDisplay_;
  updateGateLabel();
  const bool retryable = hasRetryableIssues();
  state_.retryVisible = retryable;
  // The button stays visible during a retry but is disabled. Testing retryInFlight_ here keeps a
  // count update that arrives in the middle of a retry from enabling it again.
  state_.retryEnabled = retryable && !retryInFlight_;
  publish();
}

void TimelineStatusController::updateGateLabel() {
  // Does not publish, so each caller has to do so afterwards.
  const std::optional<std::string> text = gateLabelText(gateReason_, gateDetail_);
  state_.gateText = text.value_or("");
  state_.gateVisible = text.has_value();
}

void TimelineStatusController::updateSelectionLabel(const std::optional<TimelineSelection>& selection) {
  // The text is kept in a field so that updateLabels() can fill state_ again without asking the
  // selection model.
  selectionDisplay_ = selectionText(selection);
  state_.selectionText = selectionDisplay_;
  publish();
}

// ---- Walkthrough ----------------------------------------------------------------------------------------

std::optional<StatusBarAnchorView> TimelineStatusController::walkthroughAnchorView(
    int step, const AnchorFacts& facts) const {
  // Steps 13 to 17 point at parts of this bar, and other numbers yield nothing. Steps 15 to 17
  // fall back to the processing label when the part they are about is hidden, empty or
  // unavailable.
  switch (step) {
    case 13:
      return StatusBarAnchorView::openRouterIndicator;
    case 14:
      return StatusBarAnchorView::webAccessIndicator;
    case 15:
      return facts.retryButtonUnavailable ? StatusBarAnchorView::processingLabel
                                          : StatusBarAnchorView::retryButton;
    case 16:
      return !state_.gateVisible || trimWhitespaceAndNewlines(state_.gateText).empty()
                 ? StatusBarAnchorView::processingLabel
                 : StatusBarAnchorView::gateLabel;
    case 17:
      // Text alone is not enough: a label squeezed to a width of 1 or less gives the walkthrough
      // nothing to point at.
      return !trimWhitespaceAndNewlines(state_.costText).empty() && facts.costLabelFittingWidth > 1
                 ? StatusBarAnchorView::costLabel
                 : StatusBarAnchorView::processingLabel;
    default:
      return std::nullopt;
  }
}

// ---- Buttons ------------------------------------------------------------------------------------------

void TimelineStatusController::handleWalkthroughButtonTapped() {
  std::weak_ptr<TimelineStatusController> weak = weak_from_this();
  // The walkthrough starts on a later turn of the main queue, after the tap has been handled. The
  // optional tracking call runs before the notification that starts it.
  c_.mainQueue->post([weak] {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) return;
    if (self->c_.trackWalkthroughHelpStarted) self->c_.trackWalkthroughHelpStarted(kWalkthroughTrigger);
    self->c_.notificationCenter->post(quorvelStartWalkthrough);
  });
}

void TimelineStatusController::handleFeedbackButtonTapped() {
  if (c_.openLink) c_.openLink(kFeedbackLinkID, kFeedbackTrigger);
}

void TimelineStatusController::handleWebAccessTapped() {
  c_.notificationCenter->post(quorvelShowWebAccessTab);
}

void TimelineStatusController::handleOpenRouterTapped() { presentOpenRouterStatusAlert(); }

// ---- Indicators -----------------------------------------------------------------------------------------

std::string TimelineStatusController::openRouterToolTip(const OpenRouterIndicatorState& state,
                                                        bool retryPending) {
  std::string text;
  switch (state.state) {
    case OpenRouterIndicatorState::Case::idle:
      text = "OpenRouter: idle";
      break;
    case OpenRouterIndicatorState::Case::active:
      text = "OpenRouter: active";
      break;
    case OpenRouterIndicatorState::Case::waiting:
      text = "OpenRouter: waiting for network connectivity";
      break;
    case OpenRouterIndicatorState::Case::issue:
      switch (state.kind.kind) {
        case OpenRouterHealthIssueKind::Case::network:
          // A timeout is still a network issue; only the error code tells it apart, and only the
          // wording differs.
          text = state.kind.code == platform::UrlError::Code::timedOut ? "OpenRouter: request timed out"
                                                                       : "OpenRouter: network error";
          break;
        case OpenRouterHealthIssueKind::Case::server:
          text = "OpenRouter: server error";
          break;
        case OpenRouterHealthIssueKind::Case::missingApiKey:
          // The keyringLocked flag is looked at for this kind of issue alone. It separates a key
          // that exists but can't be read from one that was never entered.
          text = state.keyringLocked ? "OpenRouter: keyring locked, API key not readable"
                                     : "OpenRouter: API key missing";
          break;
        case OpenRouterHealthIssueKind::Case::invalidApiKey:
          text = "OpenRouter: API key invalid";
          break;
        case OpenRouterHealthIssueKind::Case::noCredits:
          text = "OpenRouter: no credits";
          break;
        case OpenRouterHealthIssueKind::Case::rateLimited:
          text = "OpenRouter: rate limited";
          break;
        case OpenRouterHealthIssueKind::Case::other:
          text = "OpenRouter error: " + state.message;
          break;
      }
      break;
  }
  if (retryPending) text += " \u2022 Retry pending";
  return text;
}

// Idle has no fill. A pending retry in that state is shown by a different mark, decided in
// drawsRetryPendingDot().
StatusDotFill TimelineStatusController::openRouterDotFill(const OpenRouterIndicatorState& state) {
  switch (state.state) {
    case OpenRouterIndicatorState::Case::issue:
      return StatusDotFill::red;
    case OpenRouterIndicatorState::Case::active:
      return StatusDotFill::green;
    case OpenRouterIndicatorState::Case::waiting:
      return StatusDotFill::orange;
    case OpenRouterIndicatorState::Case::idle:
      break;
  }
  return StatusDotFill::none;
}

bool TimelineStatusController::drawsRetryPendingDot(const OpenRouterIndicatorState& state,
                                                    bool retryPending) {
  // Limited to idle because the other states fill the dot with a colour of their own; there the
  // pending retry shows in the tool tip only.
  return retryPending && state.state == OpenRouterIndicatorState::Case::idle;
}

OpenRouterIndicatorState TimelineStatusController::indicatorState(
    const OpenRouterHealthMonitor::Snapshot& snapshot) {
  // An issue outranks running requests: with an issue and 2 requests in flight the result is the
  // issue. Next comes the request count, so with 0 in flight the state is idle even if a waiting
  // time is still set.
  if (snapshot.issue) return OpenRouterIndicatorState::issue(snapshot.issue->kind, snapshot.issue->message);
  if (snapshot.inFlightRequests < 1)
    return OpenRouterIndicatorState::of(OpenRouterIndicatorState::Case::idle);
  return OpenRouterIndicatorState::of(snapshot.waitingForConnectivitySince
                                          ? OpenRouterIndicatorState::Case::waiting
                                          : OpenRouterIndicatorState::Case::active);
}

void TimelineStatusController::setOpenRouterState(const OpenRouterIndicatorState& state) {
  state_.openRouter = state;
  // The tool tip depends on both the state and the pending retry, so this setter and
  // setOpenRouterRetryPending() each rebuild it with the other's stored value.
  state_.openRouterToolTip = openRouterToolTip(state_.openRouter, state_.openRouterRetryPending);
  publish();
}

void TimelineStatusController::setOpenRouterRetryPending(bool retryPending) {
  state_.openRouterRetryPending = retryPending;
  state_.openRouterToolTip = openRouterToolTip(state_.openRouter, retryPending);
  publish();
}

void TimelineStatusController::refreshOpenRouterIndicator() {
  // Whatever the key's flag says, no request can carry a key the keyring kept back.
  if (storedKeyRefused()) {
    setOpenRouterState(OpenRouterIndicatorState::lockedKeyring());
    return;
  }
  // The refused and missing cases are settled at once from local knowledge. Only with a usable key
  // is the health snapshot requested, and that result arrives later.
  if (!hasOpenRouterAPIKey_) {
    setOpenRouterState(OpenRouterIndicatorState::issue(OpenRouterHealthIssueKind::missingApiKey(),
                                                       "OpenRouter API key missing"));
    return;
  }
  platform::coSpawn(c_.mainQueue->executor(), takeSnapshot(weak_from_this()));
}

asio::awaitable<void> TimelineStatusController::takeSnapshot(std::weak_ptr<TimelineStatusController> weak) {
  // The callable is copied into the coroutine frame so that the strong pointer can be dropped
  // before the wait. The copy also has to stay alive while the awaitable runs, since a coroutine
  // lambda uses captures that live in the callable.
  std::function<asio::awaitable<OpenRouterHealthMonitor::Snapshot>()> snapshot;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    snapshot = self->c_.healthSnapshot;
  }
  auto taking = snapshot();
  const OpenRouterHealthMonitor::Snapshot taken = co_await std::move(taking);
  const std::shared_ptr<TimelineStatusController> self = weak.lock();
  if (!self || self->invalidated_) co_return;
  // The refusal is asked about again because the key's read may have ended during the wait; a
  // snapshot with no issue must not hide a locked keyring.
  self->setOpenRouterState(self->storedKeyRefused() ? OpenRouterIndicatorState::lockedKeyring()
                                                    : indicatorState(taken));
}

std::pair<WebAccessIndicatorState, std::string> TimelineStatusController::webAccessIndicator(
    bool enabledInSettings, bool remoteAccessEnabled, const WebAccessServerStatus& status) {
  using State = WebAccessServerStatus::State;
  // The setting decides first, so a server that is still running or has failed is shown as off
  // once it is disabled.
  if (!enabledInSettings) return {WebAccessIndicatorState::inactive, "Web Server off"};
  switch (status.state) {
    case State::stopped:
      return {WebAccessIndicatorState::inactive, "Web Server not running"};
    case State::starting:
      return {WebAccessIndicatorState::limited, "Web Server starting\u2026"};
    case State::running:
      // Remote needs both the setting and at least one Tailscale address. With the setting on and
      // no address, the server is shown as reachable on the local network only.
      if (remoteAccessEnabled && !status.tailscaleIPv4Addresses.empty())
        return {WebAccessIndicatorState::remote, "Web Server running with Tailscale remote access"};
      return {WebAccessIndicatorState::limited, "Web Server running on local network only"};
    case State::failed:
      break;
  }
  // Reached by the failed state. An error text that is absent or empty leaves the plain message,
  // without a dangling colon.
  if (status.lastError && !status.lastError->empty())
    return {WebAccessIndicatorState::inactive, "Web Server error: " + *status.lastError};
  return {WebAccessIndicatorState::inactive, "Web Server error"};
}

void TimelineStatusController::refreshWebAccessIndicator() {
  // The settings are read now and passed by value, so the result combines the settings of this
  // call with the server status that arrives later.
  const WebAccessSettings settings = c_.webServer->settings();
  platform::coSpawn(c_.mainQueue->executor(),
                    readWebStatus(weak_from_this(), settings.enabled, settings.remoteAccessEnabled));
}

asio::awaitable<void> TimelineStatusController::readWebStatus(std::weak_ptr<TimelineStatusController> weak,
                                                              bool enabled, bool remoteAccessEnabled) {
  // The server pointer is taken out so that the controller need not be held during the wait. The
  // server itself therefore has to outlive the request.
  WebAccessStatusSource* server = nullptr;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    server = self->c_.webServer;
  }
  auto reading = server->status();
  const WebAccessServerStatus status = co_await std::move(reading);
  const std::shared_ptr<TimelineStatusController> self = weak.lock();
  if (!self || self->invalidated_) co_return;
  auto [state, toolTip] = webAccessIndicator(enabled, remoteAccessEnabled, status);
  self->state_.webAccess = state;
  self->state_.webAccessToolTip = std::move(toolTip);
  self->publish();
}

std::string TimelineStatusController::formatAlertDetails(std::string_view details) {
  const std::string trimmed = trimWhitespaceAndNewlines(details);
  const std::string_view prefix = characterPrefix(trimmed, kAlertDetailsCharacterLimit);
  // The limit counts characters while these sizes are bytes, but equal sizes still mean that
  // nothing was cut. The ellipsis is added only after a real cut and comes on top of the limit.
  if (prefix.size() == trimmed.size()) return trimmed;
  return std::string(prefix) + "\u2026";
}

std::string TimelineStatusController::formatTimestamp(std::chrono::system_clock::time_point date) const {
  // Empty ids mean the current locale and time zone, so fixed ones can be supplied to get the same
  // text everywhere.
  const std::string localeId = c_.localeId.empty() ? currentLocaleId() : c_.localeId;
  const std::string timeZoneId = c_.timeZoneId.empty() ? currentTimeZoneId() : c_.timeZoneId;
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale(localeId.c_str())));
  // ICU can return null here; the caller's sentence then ends without a time instead of crashing.
  if (!format) return "";
  // adoptTimeZone takes ownership of the zone, so the raw pointer must not be deleted here.
  format->adoptTimeZone(icu::TimeZone::createTimeZone(toUnicode(timeZoneId)));
  icu::UnicodeString text;
  // ICU dates are milliseconds since the epoch held in a double: a time 2 s after the epoch is
  // passed as 2000.0.
  format->format(static_cast<double>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count()),
                 text);
  return toUtf8(text);
}

Alert TimelineStatusController::openRouterStatusAlert(const std::optional<std::string>& storedKey,
                                                      const OpenRouterHealthMonitor::Snapshot& snapshot,
                                                      bool retryPending, bool keyringLocked) const {
  using Kind = OpenRouterHealthIssueKind::Case;
  Alert alert;
  alert.style = Alert::Style::informational;
  // The cases are tried in order: locked keyring, no key, no issue, then the kind of issue. A key
  // that was read all the same outranks the refusal, so the locked text needs both the flag and an
  // empty key.
  if (keyringLocked && (!storedKey || storedKey->empty())) {
    alert.style = Alert::Style::warning;
    alert.title = std::string(kKeyringLockedTitle);
    alert.message = keyringLockedReadText("your OpenRouter API key", kKeyringLockedRemedy) +
                    " Until then chat and Online mode processing wait.";
    alert.buttons = {std::string(kOpenSettings), std::string(kOK)};
    return alert;
  }
  if (!storedKey || storedKey->empty()) {
    alert.style = Alert::Style::warning;
    alert.title = "OpenRouter API key required";
    alert.message = std::string(kOpenRouterKeyRequiredText);
    alert.buttons = {std::string(kOpenSettings), std::string(kOpenKeys), std::string(kOK)};
    return alert;
  }
  if (!snapshot.issue) {
    alert.buttons = {std::string(kOK)};
    // Follows the same order as indicatorState(), so the alert and the dot agree for one snapshot:
    // no requests is idle, and a waiting time matters only while requests are in flight.
    if (snapshot.inFlightRequests < 1) {
      alert.title = retryPending ? "OpenRouter idle (retry pending)" : "OpenRouter idle";
      std::string text = snapshot.lastSuccessAt
                             ? "Last successful request: " + formatTimestamp(*snapshot.lastSuccessAt)
                             : "No successful OpenRouter requests yet.";
      if (retryPending)
        text = "Pipeline retry pending \u2014 deferred items will be retried automatically.\n" + text;
      alert.message = std::move(text);
    } else if (!snapshot.waitingForConnectivitySince) {
      alert.title = "OpenRouter active";
      alert.message = "Requests in flight: " + std::to_string(snapshot.inFlightRequests);
    } else {
      alert.title = "OpenRouter waiting for connectivity";
      alert.message = "Requests in flight: " + std::to_string(snapshot.inFlightRequests) +
                      "\nWaiting since: " + formatTimestamp(*snapshot.waitingForConnectivitySince);
    }
    return alert;
  }
  const OpenRouterHealthIssue& issue = *snapshot.issue;
  // Presence is what counts here, not content: details that are set but empty are still used in
  // place of the message, and still bring the copy button.
  const bool hasDetails = issue.details.has_value();
  alert.message = formatAlertDetails(hasDetails ? *issue.details : issue.message);
  alert.style = Alert::Style::warning;
  switch (issue.kind.kind) {
    case Kind::network:
      alert.title = "OpenRouter network error";
      alert.buttons = {std::string(kOK)};
      break;
    case Kind::server:
      alert.title = "OpenRouter server error";
      alert.buttons = {std::string(kOK)};
      break;
    case Kind::rateLimited:
      alert.style = Alert::Style::informational;
      alert.title = "OpenRouter rate limited";
      alert.buttons = {std::string(kOK)};
      break;
    case Kind::missingApiKey:
      alert.title = "OpenRouter API key required";
      alert.buttons = {std::string(kOpenSettings), std::string(kOpenKeys), std::string(kOK)};
      break;
    case Kind::invalidApiKey:
      alert.title = "OpenRouter API key invalid";
      // With details the third button copies them and takes the place of OK. The credits and other
      // cases offer both buttons instead.
      alert.buttons = {std::string(kOpenSettings), std::string(kOpenKeys),
                       std::string(hasDetails ? kCopyDetails : kOK)};
      break;
    case Kind::noCredits:
      alert.title = "OpenRouter credits exhausted";
      alert.buttons = {std::string(kOpenDashboard)};
      if (hasDetails) alert.buttons.emplace_back(kCopyDetails);
      alert.buttons.emplace_back(kOK);
      break;
    case Kind::other:
      alert.title = "OpenRouter error";
      if (hasDetails) alert.buttons.emplace_back(kCopyDetails);
      alert.buttons.emplace_back(kOK);
      break;
  }
  return alert;
}

void TimelineStatusController::presentOpenRouterStatusAlert() {
  platform::coSpawn(c_.mainQueue->executor(), runOpenRouterAlert(weak_from_this()));
}

asio::awaitable<void> TimelineStatusController::runOpenRouterAlert(
    std::weak_ptr<TimelineStatusController> weak) {
  // These locals carry everything needed across the waits. The controller is locked in short
  // blocks and released between them, because an alert can stay open for as long as the user
  // likes.
  std::optional<std::string> storedKey;
  bool keyringLocked = false;
  std::function<asio::awaitable<OpenRouterHealthMonitor::Snapshot>()> snapshot;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    // The key and the refusal are read together before the wait, and the alert and the button
    // handling both use these values, so they describe the same moment.
    storedKey = self->c_.loadStoredKey();
    keyringLocked = self->storedKeyRefused();
    snapshot = self->c_.healthSnapshot;
  }
  auto taking = snapshot();
  const OpenRouterHealthMonitor::Snapshot taken = co_await std::move(taking);
  Alert alert;
  AlertPresenter* alerts = nullptr;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    alert = self->openRouterStatusAlert(storedKey, taken, self->state_.openRouterRetryPending, keyringLocked);
    alerts = self->c_.alerts;
  }
  // The alert is moved into the presenter, and the answer is only an index, so the titles are
  // copied first to translate it back.
  const std::vector<std::string> buttons = alert.buttons;
  auto presenting = presentAwaitingChoice(*alerts, std::move(alert));
  const std::size_t choice = co_await std::move(presenting);
  const std::shared_ptr<TimelineStatusController> self = weak.lock();
  // An index past the last button stands for no choice and does nothing.
  if (!self || choice >= buttons.size()) co_return;
  const std::string& button = buttons[choice];
  // Only selects the label sent along with the link. It covers both an absent stored key and a
  // health issue that reports the key as missing.
  const bool keyMissing =
      !storedKey || storedKey->empty() ||
      (taken.issue && taken.issue->kind.kind == OpenRouterHealthIssueKind::Case::missingApiKey);
  if (button == kOpenSettings) {
    self->c_.notificationCenter->post(quorvelShowAITab);
  } else if (button == kOpenKeys) {
    if (self->c_.openLink)
      self->c_.openLink(kOpenRouterKeysLinkID, keyMissing ? "timeline_status_openrouter_missing_key"
                                                          : "timeline_status_openrouter_invalid_key");
  } else if (button == kOpenDashboard) {
    if (self->c_.openLink)
      self->c_.openLink(kOpenRouterDashboardLinkID, "timeline_status_openrouter_dashboard");
  } else if (button == kCopyDetails) {
    // Copies the complete details, while the alert shows them trimmed and possibly cut by
    // formatAlertDetails().
    if (taken.issue && taken.issue->details) self->c_.pasteboard->clearAndSetString(*taken.issue->details);
  }
}

// ---- Retry menu -----------------------------------------------------------------------------------------

bool TimelineStatusController::hasRetryableIssues() const {
  // Items without content count as well as failed ones, so the button can show while the menu has
  // no show-failed entries.
  return ocrFailed_ + ocrNoContent_ + embedsFailed_ + embedsNoContent_ + summariesFailed_ +
             summariesNoContent_ + titlesFailed_ + titlesNoContent_ + tagsFailed_ + tagsNoContent_ >
         0;
}

std::optional<std::string> TimelineStatusController::retryMenuLabel(RetryTarget target) const {
  // Each prefix opens the parenthesis that the last line closes. For embeddings with 2 items
  // without content and 3 failed the label is "Retry embeddings (2 without content, 3 failed)".
  std::int64_t failed = 0;
  std::int64_t noContent = 0;
  std::string_view prefix;
  switch (target) {
    case Target::ocr:
      failed = ocrFailed_, noContent = ocrNoContent_, prefix = "Retry OCR (";
      break;
    case Target::embeddings:
      failed = embedsFailed_, noContent = embedsNoContent_, prefix = "Retry embeddings (";
      break;
    case Target::summaries:
      failed = summariesFailed_, noContent = summariesNoContent_, prefix = "Retry summaries (";
      break;
    case Target::titles:
      failed = titlesFailed_, noContent = titlesNoContent_, prefix = "Retry titles (";
      break;
    case Target::tags:
      failed = tagsFailed_, noContent = tagsNoContent_, prefix = "Retry tags (";
      break;
  }
  // Nothing to retry means no label, and buildRetryMenu() then leaves the target out.
  if (failed + noContent < 1) return std::nullopt;
  std::string label(prefix);
  if (noContent >= 1)
    label += std::to_string(noContent) + (target == Target::ocr ? " without text" : " without content");
  if (failed >= 1) label += (noContent >= 1 ? ", " : "") + std::to_string(failed) + " failed";
  return label + ")";
}

std::optional<std::vector<RetryMenuEntry>> TimelineStatusController::buildRetryMenu() const {
  // Retry entries come first, then a separator, then the show-failed entries. With 2 titles failed
  // and 1 tag item without content, the menu is "Retry titles (2 failed)", "Retry tags (1 without
  // content)", a separator and "Show failed titles".
  std::vector<RetryMenuEntry> entries;
  for (Target target : kStatusRetryTargets) {
    if (std::optional<std::string> label = retryMenuLabel(target))
      entries.push_back({std::move(*label), std::string(rawValue(statusRetryAction(target)))});
  }
  const std::array<std::int64_t, 5> failedCounts = {ocrFailed_, embedsFailed_, summariesFailed_,
                                                    titlesFailed_, tagsFailed_};
  // Starting as true for an empty list keeps the separator from becoming the first entry.
  bool separated = entries.empty();
  for (std::size_t i = 0; i < kStatusRetryTargets.size(); ++i) {
    if (failedCounts[i] < 1) continue;
    if (!separated) {
      // An entry with no title and no action is the separator; it is added once, just before the
      // first show-failed entry.
      entries.push_back({});
      separated = true;
    }
    entries.push_back({std::string(statusShowFailedTitle(kStatusRetryTargets[i])),
                       std::string(rawValue(statusShowFailedAction(kStatusRetryTargets[i])))});
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::string_view TimelineStatusController::rawValue(MenuAction action) {
  // The index is not checked, so the array needs a string for each MenuAction value.
  return kStatusMenuActionRawValues[static_cast<std::size_t>(action)];
}

// The reverse of rawValue(). A string that is not in the table, in exactly that spelling, gives
// nothing, and the menu handler then ignores the selection.
std::optional<TimelineStatusController::MenuAction> TimelineStatusController::menuAction(
    std::string_view raw) {
  for (std::size_t i = 0; i < kStatusMenuActionRawValues.size(); ++i)
    if (kStatusMenuActionRawValues[i] == raw) return static_cast<MenuAction>(i);
  return std::nullopt;
}

void TimelineStatusController::handleRetryMenuSelection(const std::optional<std::string>& representedObject) {
  if (!representedObject) return;
  const std::optional<MenuAction> action = menuAction(*representedObject);
  if (!action) return;
  const int index = static_cast<int>(*action);
  // Below 5 the index is the target itself; from 5 on it is shifted. "showFailedTitles" is at 8,
  // and 8 - 5 = 3 is the titles target. Retrying asks for confirmation first, while showing
  // failures acts at once.
  if (index < 5) {
    presentRetryConfirmation(static_cast<RetryTarget>(index));
  } else {
    triggerFailedSearch(static_cast<RetryTarget>(index - 5));
  }
}

void TimelineStatusController::presentRetryConfirmation(RetryTarget target) {
  platform::coSpawn(c_.mainQueue->executor(), runRetryConfirmation(weak_from_this(), target));
}

asio::awaitable<void> TimelineStatusController::runRetryConfirmation(
    std::weak_ptr<TimelineStatusController> weak, RetryTarget target) {
  AlertPresenter* alerts = nullptr;
  SourcesDatabase* database = nullptr;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    alerts = self->c_.alerts;
    database = self->c_.database;
  }
  Alert alert;
  alert.title = std::string(statusRetryConfirmationTitle(target));
  alert.message = std::string(kRetryConfirmationText);
  // The order matters, because the answer is an index: 0 is "Retry", and any other value ends the
  // coroutine without a write.
  alert.buttons = {"Retry", "Cancel"};
  auto presenting = presentAwaitingChoice(*alerts, std::move(alert));
  const std::size_t choice = co_await std::move(presenting);
  if (choice != 0) co_return;
  {
    const std::shared_ptr<TimelineStatusController> self = weak.lock();
    if (!self) co_return;
    // Both are needed: the state disables the button now, and the flag keeps updateLabels() from
    // enabling it while the write is running.
    self->retryInFlight_ = true;
    self->state_.retryEnabled = false;
    self->publish();
  }
  // The rows reset are not counted: the counts are read again below.
  auto writing = database->performWrite([database, target] {
    // Both calls must return the same type, as the lambda's return type is deduced from its two
    // return statements.
    if (target == RetryTarget::ocr) return database->processing().retryOCRFailures();
    return database->processing().retryFailedItems(statusPipelineStage(target));
  });
  co_await std::move(writing);
  const std::shared_ptr<TimelineStatusController> self = weak.lock();
  if (!self) co_return;
  // This only schedules the read. The enabled state set below still comes from the counts before
  // the retry, and is corrected when readMetrics() applies the new ones.
  self->refreshMetricsFromDB();
  self->retryInFlight_ = false;
  self->state_.retryEnabled = self->hasRetryableIssues();
  self->publish();
}

void TimelineStatusController::triggerFailedSearch(RetryTarget target) {
  const std::string_view query = statusFailedQuery(target);
  // The draft is set to the same text before the commit, so the search field and the search that
  // is run agree.
  c_.searchController->updateDraft(query);
  c_.searchController->commit(query);
}

// ---- Observers ------------------------------------------------------------------------------------------

void TimelineStatusController::sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>&,
                                                                           bool) {
  // The list that arrives is not used: it serves as a signal that the active sources changed, and
  // the counts are read anew from the database.
  if (!invalidated_) refreshMetricsFromDB();
}

void TimelineStatusController::sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>&) {
  if (!invalidated_) refreshMetricsFromDB();
}

void TimelineStatusController::selectionModel(SelectionModel&,
                                              const std::optional<TimelineSelection>& selection,
                                              SelectionModelTrigger) {
  if (!invalidated_) updateSelectionLabel(selection);
}

void TimelineStatusController::processingQueueManagerDidUpdate(ProcessingQueueManager&) {
  // The manager itself is ignored as an argument, since the snapshot is taken from the pipeline
  // collaborator, which also sorts out notices that bring no new counts.
  if (!invalidated_) updateFromPipelineSnapshot();
}

}  // namespace quorvel
