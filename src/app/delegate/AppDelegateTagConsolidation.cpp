// Consolidate AI Tags: the dialogue around the tag consolidation service, on the main queue. Key
// check, confirmation, the analysis with its live progress and cost, the scope check, the review,
// the second confirmation and the apply, with an alert for every way it ends. Nothing reaches the
// database before the apply, and the service backs up before it rewrites.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "ai/online/OpenRouterClient.h"
#include "app/delegate/AppDelegate.h"
#include "app/window/TagConsolidationReviewSheet.h"
#include "app/window/TaskActivitySheet.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/sources/SetManager.h"
#include "knowledge/TagConsolidationService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Service = TagConsolidationService;
using ErrorKind = TagConsolidationService::Error::Kind;

constexpr std::string_view kKeyRequiredTitle = "OpenRouter API key required";
constexpr std::string_view kKeyRequiredMessage =
    "Tag consolidation needs OpenRouter. Add your key in Settings \u2192 AI, then retry.";
constexpr std::string_view kOpenAISettingsButton = "Open AI Settings";

constexpr std::string_view kAnalyzeTitle = "Analyze AI tags for consolidation?";
constexpr std::string_view kAnalyzeButton = "Analyze";

constexpr std::string_view kSheetWindowTitle = "Tag Consolidation";
constexpr std::string_view kAnalyzingTitle = "Analyzing AI tags\u2026";
constexpr std::string_view kPreparingDetail = "Preparing tags\u2026";
constexpr std::string_view kApplyingTitle = "Applying selected mappings\u2026";
constexpr std::string_view kApplyingDetail = "Creating backup and rewriting AI tags.";
// Two small reads per poll: a long analysis costs the main queue little.
constexpr std::chrono::milliseconds kProgressPollInterval{350};

constexpr std::string_view kCanceledTitle = "Tag consolidation canceled";
constexpr std::string_view kCanceledMessage = "No changes were made.";
constexpr std::string_view kAnalysisFailedTitle = "Tag consolidation analysis failed";
constexpr std::string_view kNoCandidatesTitle = "No consolidation candidates";
constexpr std::string_view kNoCandidatesMessage =
    "No homogeneous AI tag clusters were found in active sources.";
constexpr std::string_view kScopeChangedTitle = "Scope changed";
constexpr std::string_view kScopeChangedBeforeReviewMessage =
    "The active Set or active sources changed after analysis. Please run Consolidate AI Tags again.";
constexpr std::string_view kNoMappingsTitle = "No mappings selected";
constexpr std::string_view kNoMappingsMessage = "No tag replacements were selected.";
constexpr std::string_view kApplyTitle = "Apply selected tag replacements?";
constexpr std::string_view kApplyMessage =
    "tessaro will create an automatic backup first, then replace selected AI tag aliases.\n"
    "Explicit/user tags will not be changed.";
constexpr std::string_view kApplyButton = "Apply";
constexpr std::string_view kCompleteTitle = "Tag consolidation complete";
constexpr std::string_view kFailedTitle = "Tag consolidation failed";

// Stands in for the name when the Set id is blank, the Sets cannot be listed, or no listed Set has
// that id.
constexpr std::string_view kCurrentSetFallback = "Current Set";

// The base of the alerts that only inform: one OK button. The alerts that ask something are built
// in runTagConsolidation, because there the position of each button has a meaning.
Alert alert(Alert::Style style, std::string_view title, std::string message) {
  return Alert{style, std::string(title), std::move(message), {std::string(AppDelegate::kOKButton)}};
}

Alert informationalAlert(std::string_view title, std::string_view message) {
  return alert(Alert::Style::informational, title, std::string(message));
}

// Asio reports a cancelled operation as operation_aborted. Both failure alerts and the outer run
// use this test, so that a cancel is not presented or logged as an error.
bool isCancellation(const std::system_error& error) { return error.code() == asio::error::operation_aborted; }

std::string confirmationMessage(const std::string& setName) {
  return "tessaro will analyze AI-generated tags from active sources in Set \"" + setName +
         "\" only.\nInactive sources are excluded.\n\nBefore applying replacements, tessaro will create an "
         "automatic safety backup.";
}

// What the user reads when the analysis ends in an error.
Alert analysisFailureAlert(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception gets its type back. Each handler returns an alert, and
  // the last one takes whatever the others did not match.
  try {
    std::rethrow_exception(error);
  } catch (const Service::Error& failure) {
    switch (failure.kind()) {
      case ErrorKind::noActiveSources:
        return informationalAlert(
            "No active sources",
            "Activate at least one source in the current Set, then retry tag consolidation.");
      case ErrorKind::noLLMTagsFound:
        return informationalAlert("No AI tags found",
                                  "Active sources currently have no AI-generated tags to consolidate.");
      case ErrorKind::invalidModelResponse:
        return alert(
            Alert::Style::warning, kAnalysisFailedTitle,
            "OpenRouter returned an unexpected clustering format. This is more likely with very large tag "
            "sets. Please retry.");
      case ErrorKind::scopeChangedSinceAnalysis:
        return informationalAlert(
            "Scope changed during analysis",
            "The active Set or active sources changed while analysis was running. Please run "
            "Consolidate AI Tags again.");
      // These kinds have no special wording at this stage, so the error's own text is shown under
      // the general title.
      case ErrorKind::conflictingAliasMappings:
      case ErrorKind::openRouterAPIKeyMissing:
      case ErrorKind::noMappingsSelected:
        return alert(Alert::Style::warning, kAnalysisFailedTitle, failure.what());
    }
    // Reached when the kind matches none of the cases, so that this handler still returns an
    // alert.
    return alert(Alert::Style::warning, kAnalysisFailedTitle, failure.what());
  } catch (const OpenRouterClient::OpenRouterError& failure) {
    // The status goes into the text: 429 reads "OpenRouter request failed (status 429)".
    return alert(Alert::Style::warning, kAnalysisFailedTitle,
                 "OpenRouter request failed (status " + std::to_string(failure.status) +
                     "). Please verify your key, balance, and limits.");
  } catch (const std::system_error& failure) {
    // A press of the sheet's Cancel ends up here, because the aborted operation throws this error.
    // The user gets a neutral notice and not a warning.
    if (isCancellation(failure)) return informationalAlert(kCanceledTitle, kCanceledMessage);
    return alert(Alert::Style::warning, kAnalysisFailedTitle, failure.what());
  } catch (...) {
    return alert(Alert::Style::warning, kAnalysisFailedTitle, describeForAlert(std::current_exception()));
  }
}

// What the user reads when the apply ends in an error.
Alert applyFailureAlert(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Service::Error& failure) {
    // Two kinds have their own explanation, since the user can act on them: analyze again, or
    // deselect the overlapping rows. The remaining kinds show the error's own text.
    if (failure.kind() == ErrorKind::scopeChangedSinceAnalysis) {
      return informationalAlert(
          kScopeChangedTitle,
          "The active Set or active sources changed after analysis. tessaro did not apply stale "
          "mappings. Please analyze again.");
    }
    if (failure.kind() == ErrorKind::conflictingAliasMappings) {
      return alert(
          Alert::Style::warning, "Overlapping mappings selected",
          "Some selected mappings overlap on the same alias. tessaro did not apply changes. Deselect "
          "conflicting rows and retry.");
    }
    return alert(Alert::Style::warning, kFailedTitle, failure.what());
  } catch (const std::system_error& failure) {
    // The apply sheet has no Cancel button, so an abort seen here was not requested from that
    // sheet.
    if (isCancellation(failure)) return informationalAlert(kCanceledTitle, kCanceledMessage);
    return alert(Alert::Style::warning, kFailedTitle, failure.what());
  } catch (...) {
    return alert(Alert::Style::warning, kFailedTitle, describeForAlert(std::current_exception()));
  }
}

std::string applyResultMessage(const Service::TagConsolidationApplyResult& result) {
  return "Backup created: " + result.backupFolderName +
         "\nSelected mappings: " + std::to_string(result.selectedMappingCount) +
         "\nAffected items: " + std::to_string(result.affectedItemCount) +
         "\nUpdated items: " + std::to_string(result.updatedItemCount) +
         "\nRewritten AI tag rows: " + std::to_string(result.rewrittenTagRows) +
         "\nOrphan tags removed: " + std::to_string(result.orphanTagsRemoved);
}

// The analysis and the Cancel of its sheet. A signal must not be emitted once its operation has
// completed, and the sheet can be pressed between the analysis' end and the dialogue's resumption.
struct AnalysisRun {
  // Its slot is bound to the analysis when that is spawned, and the Cancel handler emits on it.
  asio::cancellation_signal signal;
  // Set by analyzeMarkingTheEnd and read by the Cancel handler. Both run on the main queue, so a
  // plain bool is enough.
  bool finished = false;
};

// The run is taken by value, so the coroutine frame shares its ownership. The service is a
// reference and must outlive the analysis.
asio::awaitable<Service::TagConsolidationPlan> analyzeMarkingTheEnd(Service& service,
                                                                    std::shared_ptr<AnalysisRun> run) {
  try {
    auto analysis = service.analyze(Service::Scope::currentSetActiveSources);
    Service::TagConsolidationPlan plan = co_await std::move(analysis);
    // Marked before control leaves the coroutine. A Cancel press may run before the dialogue
    // resumes, and it must already see that there is nothing left to cancel.
    run->finished = true;
    co_return plan;
  } catch (...) {
    // A failed or cancelled analysis has ended too. The flag is set first, then the original
    // exception continues to the dialogue, which picks the alert by its type.
    run->finished = true;
    throw;
  }
}

// Until cancelled or the sheet is gone: shows the service's progress and cost, then sleeps.
asio::awaitable<void> pollAnalysisProgress(Service& service, std::weak_ptr<TaskActivitySheet> sheet,
                                           platform::Clock& clock) {
  // The first pass runs without a delay, so the sheet gets real figures as soon as both reads
  // return. The loop ends when the sheet is gone or when one of the waits throws, as it does on
  // cancellation.
  for (;;) {
    auto costing = service.currentAnalysisCostSoFarUSD();
    const std::optional<double> cost = co_await std::move(costing);
    auto reading = service.currentAnalysisProgressSnapshot();
    const Service::AnalysisProgressSnapshot snapshot = co_await std::move(reading);
    // Locked after both reads, because the dialogue may have let go of the sheet while they were
    // awaited.
    const std::shared_ptr<TaskActivitySheet> shown = sheet.lock();
    if (!shown) co_return;
    // The title carries the percentage: 42 gives "Analyzing AI tags… 42%". The service's detail
    // text goes below it.
    shown->update(std::string(kAnalyzingTitle) + " " + std::to_string(snapshot.percent) + "%",
                  snapshot.detailText);
    // The cost may be absent, and it is passed on that way instead of being turned into zero.
    shown->updateCost(cost);
    auto sleeping = clock.sleep(kProgressPollInterval);
    co_await std::move(sleeping);
  }
}

}  // namespace

void AppDelegate::consolidateAITags(MenuItem* sender) {
  // Only an item the delegate's menus hold can be kept for the run; another sender stays as it is
  // and validation still disables the action while the run lasts.
  std::shared_ptr<MenuItem> item;
  // The raw sender is matched by address against the shared pointers in the menu, which yields an
  // owning reference the run can keep. If nothing matches, item stays null and the run starts
  // anyway.
  if (sender != nullptr && mainMenu_) {
    for (const std::shared_ptr<MenuItem>& candidate : mainMenu_->allItems()) {
      if (candidate.get() == sender) item = candidate;
    }
  }
  startTagConsolidation(std::move(item));
}

void AppDelegate::startTagConsolidation(std::shared_ptr<MenuItem> sender) {
  assertOnMainQueue("consolidateAITags");
  // The task handle doubles as the busy flag: it is set when the run is spawned and cleared at its
  // end. A second request in between is ignored without a message.
  if (tagConsolidationTask_) return;
  TagConsolidationService* const service = options_.tagConsolidationService;
  if (service == nullptr) {
    LogInfo("Tag consolidation is not available: no tag consolidation service", LogCategory::tags);
    return;
  }
  // Disabled only after the checks above, so an early return cannot leave the item disabled.
  if (sender) sender->setEnabled(false);
  // Captures a weak token and not the delegate, but a strong reference to the menu item, so the
  // item can be enabled again even if the delegate has gone. The service is a bare pointer and
  // must outlive the run.
  auto run = [delegate = std::weak_ptr<AppDelegate*>(liveness_), service, sender]() -> asio::awaitable<void> {
    // Nothing may escape this block: the two steps after it, enabling the item and clearing the
    // handle, have to run however the dialogue ends. A cancellation is an expected end and is not
    // logged.
    try {
      auto dialogue = runTagConsolidation(delegate, *service);
      co_await std::move(dialogue);
    } catch (const std::system_error& failure) {
      if (!isCancellation(failure))
        LogError(std::string("Tag consolidation ended: ") + failure.what(), LogCategory::tags);
    } catch (...) {
      LogError("Tag consolidation ended: " + describeException(std::current_exception()), LogCategory::tags);
    }
    if (sender) sender->setEnabled(true);
    // Clearing the handle allows the next run. It lives in the delegate, so it is touched only if
    // the delegate still exists.
    if (AppDelegate* self = liveDelegate(delegate)) self->tagConsolidationTask_.reset();
  };
  // Spawned on the main queue's executor, so the dialogue resumes there after its waits and can
  // use windows and alerts directly.
  tagConsolidationTask_ = platform::coSpawn(mainQueue_->executor(), std::move(run));
}

// The id is taken by value because a coroutine's reference parameter could dangle once the caller
// moves on. The frame keeps its own copy across the wait.
asio::awaitable<std::string> AppDelegate::setDisplayName(std::string setId) {
  const std::string id = trimWhitespaceAndNewlines(setId);
  if (id.empty()) co_return std::string(kCurrentSetFallback);
  // Copied first: nothing of the delegate is touched after the wait.
  const std::function<SetManager&()> setManager = options_.setManager;
  // Declared outside the try, so a failed listing leaves it empty and the function falls through
  // to the fallback name. The name is only displayed, so a failure is logged and does not stop the
  // run.
  std::vector<SetManager::DataSet> sets;
  try {
    // Calling setManager inside the try matters too: an empty std::function throws
    // std::bad_function_call, which the handler below also catches.
    auto listing = setManager().listSets();
    sets = co_await std::move(listing);
  } catch (const std::exception& failure) {
    LogWarning(std::string("Tag consolidation could not list the Sets: ") + failure.what(),
               LogCategory::tags);
  }
  for (const SetManager::DataSet& set : sets) {
    if (set.id == id) co_return set.name;
  }
  co_return std::string(kCurrentSetFallback);
}

asio::awaitable<std::string> AppDelegate::currentSetDisplayName() {
  // A missing key becomes an empty id, which setDisplayName answers with "Current Set".
  auto naming = setDisplayName(defaults_->string(SetManager::kCurrentSetIdKey).value_or(std::string()));
  co_return co_await std::move(naming);
}

// Runs the dialogue from start to end without keeping the delegate alive. The rule throughout:
// self may be used only until the next co_await, and afterwards it must be fetched again through
// liveDelegate and tested. A delegate that has gone ends the run quietly.
asio::awaitable<void> AppDelegate::runTagConsolidation(std::weak_ptr<AppDelegate*> delegate,
                                                       Service& service) {
  constexpr Service::Scope kScope = Service::Scope::currentSetActiveSources;
  AppDelegate* self = liveDelegate(delegate);
  // Without a presenter the dialogue cannot ask its questions, so it ends before reading the key
  // or calling the service.
  if (self == nullptr || self->options_.alertPresenter == nullptr) co_return;
  // These outlive the delegate.
  AlertPresenter& alerts = *self->options_.alertPresenter;
  platform::NotificationCenter& center = *self->center_;
  platform::Clock& clock = *self->clock_;
  const asio::any_io_executor mainExecutor = self->mainQueue_->executor();

  // 1. The key, once the run's read of it has ended.
  const OpenRouterAPIKeyStore::ReadKey read =
      co_await OpenRouterAPIKeyStore::loadAfterRead(*self->options_.keychain);
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;
  if (!read.key) {
    Alert keyAlert{Alert::Style::warning,
                   std::string(kKeyRequiredTitle),
                   std::string(kKeyRequiredMessage),
                   {std::string(kOpenAISettingsButton), std::string(AppDelegate::kCancelButton)}};
    // The result is the position of the pressed button in the alert's list: 0 is Open AI Settings,
    // 1 is Cancel. Reordering the buttons would change what the tests on the choice mean.
    auto asking = presentAwaitingChoice(alerts, std::move(keyAlert));
    const std::size_t choice = co_await std::move(asking);
    // The delegate's own observer of this notice opens the AI pane. The run ends here in either
    // case, so the user starts the command again after adding a key.
    if (choice == 0 && liveDelegate(delegate) != nullptr) center.post(quorvelShowAITab);
    co_return;
  }

  // 2. The confirmation.
  auto naming = self->currentSetDisplayName();
  const std::string setName = co_await std::move(naming);
  Alert confirmation{Alert::Style::informational,
                     std::string(kAnalyzeTitle),
                     confirmationMessage(setName),
                     {std::string(kAnalyzeButton), std::string(AppDelegate::kCancelButton)}};
  auto confirming = presentAwaitingChoice(alerts, std::move(confirmation));
  // A choice other than Analyze ends the run without a further alert. Nothing has been sent for
  // analysis yet.
  if (co_await std::move(confirming) != 0) co_return;
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;

  // 3. The analysis sheet, 4. the analysis, which its Cancel ends, and 5. the progress poll.
  std::shared_ptr<TaskActivitySheet> sheet;
  // The sheet is optional. With no window or no factory the analysis still runs, but without
  // progress or a Cancel button.
  MainWindowHandle* parent = self->sheetParentWindow();
  if (parent != nullptr && self->options_.makeTaskActivitySheet) {
    sheet = self->options_.makeTaskActivitySheet(TaskActivitySheet::Configuration{
        std::string(kSheetWindowTitle), std::string(kAnalyzingTitle), std::string(kPreparingDetail),
        /*showsCancel=*/true, /*showsCost=*/true});
  }
  // Shared between this frame, the Cancel handler and the analysis, so the signal and the flag
  // last as long as one of them needs them.
  const auto analysisRun = std::make_shared<AnalysisRun>();
  platform::TaskHandle progressTask;
  if (sheet) {
    // Gives the sheet a starting cost of zero until the first poll replaces it.
    sheet->updateCost(0.0);
    sheet->beginSheet(*parent);
    // Pressed on the main queue, where the analysis runs: the signal is emitted on its executor.
    sheet->setOnCancel([analysisRun] {
      // An asio coroutine honours terminal cancellation by default and filters out the weaker
      // types, so this type is needed for the press to take effect.
      if (!analysisRun->finished) analysisRun->signal.emit(asio::cancellation_type::terminal);
    });
    // The sheet is passed on as a weak pointer, so waiting on the service's reads does not keep it
    // alive after the dialogue drops it.
    progressTask = platform::coSpawn(mainExecutor, pollAnalysisProgress(service, sheet, clock));
  }

  // 6. The outcome; the sheet goes first in every case.
  std::optional<Service::TagConsolidationPlan> plan;
  // The failure is stored and not handled in the catch, so that the poll and the sheet are ended
  // the same way on success and on error before an alert appears.
  std::exception_ptr analysisFailure;
  try {
    // The analysis is spawned as an operation with its own cancellation slot. Cancel therefore
    // ends the analysis but not this dialogue, which receives the error here and goes on to report
    // it.
    auto analysis =
        asio::co_spawn(mainExecutor, analyzeMarkingTheEnd(service, analysisRun),
                       asio::bind_cancellation_slot(analysisRun->signal.slot(), asio::use_awaitable));
    plan = co_await std::move(analysis);
  } catch (...) {
    analysisFailure = std::current_exception();
  }
  // The poll is stopped before the sheet is closed, so it does not go on updating a sheet that has
  // ended. With no sheet the handle is still default-constructed, and cancel() has to accept that.
  progressTask.cancel();
  if (sheet) {
    sheet->endSheet();
    sheet.reset();
  }
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;

  // 7. Analysis errors, 8. nothing to propose.
  if (analysisFailure) {
    self->present(analysisFailureAlert(analysisFailure));
    co_return;
  }
  // The plan is certain to hold a value from here on, because a missing one means that an
  // exception was stored and the branch above returned.
  if (plan->proposals.empty()) {
    self->present(informationalAlert(kNoCandidatesTitle, kNoCandidatesMessage));
    co_return;
  }

  // 9. The scope must still be the one analysed.
  auto signing = service.currentScopeSignature(kScope);
  // Read afresh and compared with the signature in the plan. If the analysis covered sources x and
  // y and only x is active now, the proposals are stale and the run stops before the review.
  const Service::ScopeSignature signature = co_await std::move(signing);
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;
  if (signature.setId != plan->scopeSignature.setId ||
      signature.sourceNamespaces != plan->scopeSignature.sourceNamespaces) {
    self->present(informationalAlert(kScopeChangedTitle, kScopeChangedBeforeReviewMessage));
    co_return;
  }

  // 10. The review needs a window to be shown on.
  if (self->sheetParentWindow() == nullptr) co_return;

  // 11. The review.
  auto namingPlanSet = self->setDisplayName(plan->scopeSignature.setId);
  // Named from the plan's Set id and not from the current default, so the review shows the Set
  // that was really analysed.
  const std::string planSetName = co_await std::move(namingPlanSet);
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;
  // Asked for again after the wait, because the earlier pointer may belong to a window that has
  // since gone.
  parent = self->sheetParentWindow();
  if (parent == nullptr) co_return;
  std::unique_ptr<TagConsolidationReviewSheet> review =
      self->options_.makeTagConsolidationReviewSheet
          ? self->options_.makeTagConsolidationReviewSheet(*plan, planSetName)
          : std::make_unique<PlaceholderTagConsolidationReviewSheet>();
  // A factory may return nothing, and then there is no review to present and the run ends.
  if (!review) co_return;
  auto reviewing = review->present(*parent);
  // Two different answers mean no work: no value means the review was left without a decision and
  // ends quietly, while an empty selection was confirmed and gets its own notice.
  std::optional<TagConsolidationReviewSheet::Selection> selection = co_await std::move(reviewing);
  // The review is destroyed before the next alert is presented.
  review.reset();
  self = liveDelegate(delegate);
  if (self == nullptr || !selection) co_return;
  if (selection->empty()) {
    self->present(informationalAlert(kNoMappingsTitle, kNoMappingsMessage));
    co_return;
  }

  // 12. The second confirmation.
  Alert applyConfirmation{Alert::Style::warning,
                          std::string(kApplyTitle),
                          std::string(kApplyMessage),
                          {std::string(kApplyButton), std::string(AppDelegate::kCancelButton)}};
  auto confirmingApply = presentAwaitingChoice(alerts, std::move(applyConfirmation));
  // The last point at which the user can back out. Until here the run has only read and analysed.
  if (co_await std::move(confirmingApply) != 0) co_return;
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;

  // 13. The apply, with a sheet that cannot be cancelled.
  std::shared_ptr<TaskActivitySheet> applySheet;
  // The window is looked up again for this sheet too. Without one the apply goes ahead with no
  // sheet.
  parent = self->sheetParentWindow();
  if (parent != nullptr && self->options_.makeTaskActivitySheet) {
    applySheet = self->options_.makeTaskActivitySheet(TaskActivitySheet::Configuration{
        std::string(kSheetWindowTitle), std::string(kApplyingTitle), std::string(kApplyingDetail),
        /*showsCancel=*/false, /*showsCost=*/false});
    if (applySheet) applySheet->beginSheet(*parent);
  }
  std::optional<Service::TagConsolidationApplyResult> result;
  std::exception_ptr applyFailure;
  try {
    // Passes the signature from the analysis and not the one read before the review, so the
    // service can refuse if the scope has changed since then. The selection is moved out and must
    // not be used afterwards.
    auto applying = service.apply(std::move(*selection), kScope, plan->scopeSignature);
    result = co_await std::move(applying);
  } catch (...) {
    applyFailure = std::current_exception();
  }
  // Closed before the delegate is tested, so the sheet does not stay open when the delegate has
  // gone in the meantime.
  if (applySheet) applySheet->endSheet();
  self = liveDelegate(delegate);
  if (self == nullptr) co_return;

  // 14. The result, 15. apply errors.
  if (applyFailure) {
    // Exactly one of the two is set after the try, which is why the result can be dereferenced in
    // the other branch without a test.
    self->present(applyFailureAlert(applyFailure));
  } else {
    self->present(informationalAlert(kCompleteTitle, applyResultMessage(*result)));
  }
}

}  // namespace quorvel
