// Reloads: a request waits out its debounce, has the snapshot built away from the main queue and
// hands the result back, where it is accepted only while the generation and both revisions it was
// made under are still the coordinator's. Also the item-change coalescer and the forced reload that
// follows a restored presentation.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/strand.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/TimelineMutationCoalescer.h"
#include "ui/timeline/TimelineRetrievalPresentation.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

namespace {

// Goes in front of the text of describeException when reloadSteps logs a failed build.
constexpr std::string_view kBuildFailedPrefix = "Timeline snapshot build failed: ";

}  // namespace

// Searches the table from the top and compares values, so the order of the entries carries no
// meaning. A value with no entry is reported as "request", which is why a new reason needs its own
// pair here to be told apart in the automation log.
std::string_view toString(FlatTimelineTableCoordinatorTypes::ReloadReason reason) {
  using enum FlatTimelineTableCoordinatorTypes::ReloadReason;
  static constexpr std::pair<FlatTimelineTableCoordinatorTypes::ReloadReason, std::string_view> kNames[] = {
      {request, "request"},
      {bootstrap, "bootstrap"},
      {sources, "sources"},
      {aiTitles, "aiTitles"},
      {dateFormat, "dateFormat"},
      {itemsMutated, "itemsMutated"},
      {indexingEnded, "indexingEnded"},
      {indexingProgress, "indexingProgress"},
      {sourceActivated, "sourceActivated"},
      {presentation, "presentation"},
      {restoreReconcile, "restoreReconcile"},
      {stale, "stale"},
  };
  for (const auto& [candidate, name] : kNames) {
    if (candidate == reason) return name;
  }
  return "request";
}

// Callers that give no reason are logged as plain requests.
void FlatTimelineTableCoordinator::triggerReload(bool immediate, bool coalesceIfPending) {
  triggerReload(ReloadReason::request, immediate, coalesceIfPending);
}

void FlatTimelineTableCoordinator::triggerReload(ReloadReason reason, bool immediate,
                                                 bool coalesceIfPending) {
  // During the bootstrap the request is dropped and not remembered: no reload follows from it
  // afterwards.
  if (isBootstrappingState_) return;
  // Immediate means a debounce of 0, not a synchronous reload: the build still runs as a task on
  // the build executor and its result arrives through the main queue.
  scheduleReload(reason, immediate ? 0 : kSettleDebounceNanoseconds, coalesceIfPending,
                 /*invalidateCachedFullSnapshot=*/true, /*forceApply=*/false);
}

// Reads the query state as it is now. scheduleReload calls this when the request is made, so a
// later change of range, sources or AI titles is not in a request already waiting.
TimelineQuery FlatTimelineTableCoordinator::buildQuery() const {
  return TimelineQuery(queryState_.range, queryState_.activeSources, queryState_.useAiTitles);
}

void FlatTimelineTableCoordinator::scheduleReload(std::uint64_t debounceNanoseconds, bool coalesceIfPending,
                                                  bool invalidateCachedFullSnapshot, bool forceApply) {
  scheduleReload(ReloadReason::request, debounceNanoseconds, coalesceIfPending, invalidateCachedFullSnapshot,
                 forceApply);
}

// A request ends in one of three ways: it is dropped in favour of a pending reload, folded into
// the follow-up of the build that runs, or it replaces whatever was pending under a new
// generation. Only the last way raises reloadGeneration_ and starts a task.
void FlatTimelineTableCoordinator::scheduleReload(ReloadReason reason, std::uint64_t debounceNanoseconds,
                                                  bool coalesceIfPending, bool invalidateCachedFullSnapshot,
                                                  bool forceApply) {
  assertOnMainQueue("scheduleReload(debounce:coalesceIfPending:invalidateCachedFullSnapshot:forceApply:)");
  spLog_.event("ScheduleReload", "debounce=" + std::to_string(debounceNanoseconds) +
                                     " forceApply=" + std::string(forceApply ? "1" : "0"));
  // A pending reload stands for this request.
  if (coalesceIfPending && reloadCoalesceTask_ && !reloadCoalesceTask_->isFinished()) return;
  // runningBuild_ is set by takeBuildBaseline, after the debounce. If generation 7 is still
  // asleep, a new request therefore replaces it with generation 8; if 7 is already building in the
  // same context, the request becomes its follow-up.
  if (runningBuild_ && runningBuild_->generation == reloadGeneration_ &&
      runningBuild_->contextRevision == snapshotContextRevision_) {
    // The build that runs shows what is asked for, only older: it is finished and shown, and one
    // reload after it brings what changed meanwhile, however many requests come in until then.
    if (invalidateCachedFullSnapshot) markCachedFullSnapshotStaleIfSearching();
    // The first request creates the follow-up with its own values, and later ones are merged into
    // that same entry.
    FollowUpReload& followUp =
        followUpReload_ ? *followUpReload_
                        : followUpReload_.emplace(FollowUpReload{debounceNanoseconds, false, reason});
    // The most urgent request sets the wait: debounces of 300 and then 0 leave 0, and a later 300
    // does not raise it again.
    followUp.debounceNanoseconds = std::min(followUp.debounceNanoseconds, debounceNanoseconds);
    // Once one request has asked for a forced apply, later ones that did not cannot take it back.
    followUp.forceApply = followUp.forceApply || forceApply;
    // The latest request names the follow-up.
    followUp.reason = reason;
    return;
  }
  // Cancelling stops the old task at its next suspension or check. What it may still send to the
  // main queue is refused there because its generation no longer matches.
  if (reloadCoalesceTask_) reloadCoalesceTask_->cancel();
  reloadCoalesceTask_.reset();
  // The replaced reload cannot clean these up later, since finishReload returns early for an older
  // generation. Left in place, they would make the new reload look as if its build were already
  // running or owed a follow-up.
  runningBuild_.reset();
  followUpReload_.reset();
  buildPatches_.end();
  // Raised before the request is filled in, so that the request, the log entry and later
  // comparisons all carry the same number.
  const std::int64_t generation = ++reloadGeneration_;
  automationLog_.record(UIAutomationEvent::Kind::timelineReload,
                        {{"phase", "scheduled"},
                         {"generation", std::to_string(generation)},
                         {"debounceNs", std::to_string(debounceNanoseconds)},
                         {"forceApply", forceApply ? "1" : "0"},
                         {"reason", std::string(toString(reason))},
                         {"setId", automationCurrentSetId()}});
  // Both this path and the folding one above mark the cached full snapshot; a request dropped for
  // a pending reload returns before either.
  if (invalidateCachedFullSnapshot) markCachedFullSnapshotStaleIfSearching();

  // Everything the build needs is gathered here on the main queue, because the coroutine runs on
  // another executor and must not read the coordinator's fields from there.
  ReloadRequest request;
  request.generation = generation;
  request.debounceNanoseconds = debounceNanoseconds;
  request.forceApply = forceApply;
  request.helpDocsNamespace = helpDocsSourceNamespace_;
  // A chat context takes precedence over a search context. With neither, the override headers keep
  // their default.
  if (const auto& chatContext = retrieval_->chatContext()) {
    request.overrideHeaders = chatContext->headers;
  } else if (const auto& searchContext = retrieval_->searchContext()) {
    request.overrideHeaders = searchContext->headers;
  }
  request.query = buildQuery();
  // Remembered so that a change of context during the debounce or the build can be noticed on the
  // way back.
  request.contextRevision = snapshotContextRevision_;
  // Without a configured builder, a TimelineDataBuilder is made for this one reload.
  std::shared_ptr<const TimelineSnapshotBuilder> builder =
      builder_ ? builder_ : std::make_shared<const TimelineDataBuilder>();
  // The task holds the coordinator weakly, so a waiting reload does not prolong its life. The main
  // queue, the clock and the logger are passed by reference and have to outlive the task.
  reloadCoalesceTask_ = platform::coSpawn(asio::make_strand(buildExecutor_),
                                          Tasks::runReload(weak_from_this(), std::move(request),
                                                           std::move(builder), mainQueue_, clock_, logger_));
}

// Takes the weak pointer, the request and the builder by value: they live in this coroutine's
// frame, and reloadSteps works on references to them. The shared builder stays alive until the
// build has ended, even if the coordinator is gone.
asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::runReload(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, ReloadRequest request,
    std::shared_ptr<const TimelineSnapshotBuilder> builder, platform::MainQueue& mainQueue,
    platform::Clock& clock, LogManager& logger) {
  try {
    co_await Tasks::reloadSteps(weak, request, *builder, mainQueue, clock, logger);
  } catch (const std::system_error& error) {
    // Cancelled in its sleep, a hop or the build: it ends without a word.
    if (error.code() != asio::error::operation_aborted) throw;
  }
  // On every path; a newer reload's task is left in place.
  mainQueue.post([weak, generation = request.generation] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock())
      self->finishReload(generation);
  });
}

// Sleeps, fetches a baseline on the main queue, builds on its own executor and returns to the main
// queue with the result. The coordinator may change between any two of these steps, so each visit
// to the main queue checks the request again.
asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::reloadSteps(
    const std::weak_ptr<FlatTimelineTableCoordinator>& weak, const ReloadRequest& request,
    const TimelineSnapshotBuilder& builder, platform::MainQueue& mainQueue, platform::Clock& clock,
    LogManager& logger) {
  if (request.debounceNanoseconds > 0)
    co_await clock.sleep(std::chrono::nanoseconds(request.debounceNanoseconds));
  // With a debounce of 0 there was no sleep to be interrupted, so a cancel that came early is
  // noticed here.
  if (co_await platform::isCancelled()) co_return;
  // The baseline is taken after the debounce and not with the request, so row patches made during
  // the wait already count as known. The strong pointer lives only inside the lambda; the build
  // itself does not hold the coordinator.
  auto takeBaseline = [&weak, &request]() -> std::optional<BuildBaseline> {
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    if (!self) return std::nullopt;
    return self->takeBuildBaseline(request);
  };
  const std::optional<BuildBaseline> baseline =
      co_await platform::runOn(mainQueue.executor(), std::move(takeBaseline));
  // Empty when the coordinator is gone, a newer generation exists or the context changed during
  // the wait. In the last case takeBuildBaseline has already scheduled a replacement.
  if (!baseline) co_return;

  std::optional<BuildResult> result;
  std::exception_ptr failure;
  try {
    // A help docs namespace takes the place of the query: that build gets the namespace, the
    // previous hash and the headers, but no range or sources.
    if (request.helpDocsNamespace) {
      result = co_await builder.buildHelpDocsSnapshot(
          *request.helpDocsNamespace, baseline->previousSectionsHash, request.overrideHeaders);
    } else {
      result = co_await builder.buildSnapshot(request.query, baseline->previousSectionsHash,
                                              request.overrideHeaders);
    }
  } catch (const std::system_error& error) {
    // A cancel is not a failed build: it is passed on to runReload, which swallows it, and no
    // error is logged.
    if (error.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The shown snapshot stays; the next request builds again.
    logger.error(std::string(kBuildFailedPrefix) + describeException(failure), LogCategory::timeline);
    // Ends normally, so runReload still posts finishReload and a follow-up collected during the
    // failed build is started.
    co_return;
  }
  // The build may have come to its end without noticing a cancel, so this is checked once more
  // before the hop.
  if (co_await platform::isCancelled()) co_return;
  // The generation and the context date from the request, the targeted revision from the start of
  // the build. Row patches from during the debounce thus do not make the result stale, while a
  // context change does.
  const SnapshotFreshnessStamp stamp{request.generation, request.contextRevision, baseline->targetedRevision};
  // The captured references point into this coroutine's frame, so the hop has to be awaited and
  // must not be turned into a bare post. The result holds a value here, since both failure paths
  // have left already.
  auto accept = [&weak, &result, &stamp, forceApply = request.forceApply] {
    if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock()) {
      self->acceptBuiltSnapshot(std::move(*result), stamp, forceApply);
    }
  };
  co_await platform::runOn(mainQueue.executor(), std::move(accept));
}

// Runs on the main queue just before the build. It turns a waiting reload into a running one and
// fixes the state the result will be measured against.
std::optional<FlatTimelineTableCoordinator::BuildBaseline> FlatTimelineTableCoordinator::takeBuildBaseline(
    const ReloadRequest& request) {
  if (request.generation != reloadGeneration_) return std::nullopt;
  // A result made for the old context would be refused on its return, so the build is not even
  // begun. The replacement raises the generation, which makes this task's finishReload a no-op.
  if (request.contextRevision != snapshotContextRevision_) {
    schedulePostSettleReload();
    return std::nullopt;
  }
  runningBuild_ = RunningBuild{request.generation, request.contextRevision};
  // Recording starts at the same revision the baseline carries; acceptBuiltSnapshot later asks
  // whether the patches recorded since then cover the whole gap.
  buildPatches_.begin(targetedPresentationRevision_);
  return BuildBaseline{targetedPresentationRevision_, lastCommittedBuilderSectionsHash_};
}

// Runs for a reload that was accepted, refused, failed or cancelled, but acts only for the current
// generation. A replaced task must not clear the state of its successor.
void FlatTimelineTableCoordinator::finishReload(std::int64_t generation) {
  if (generation != reloadGeneration_) return;
  reloadCoalesceTask_.reset();
  // Has to be cleared before the follow-up is scheduled: scheduleReload would otherwise take the
  // finished build for a running one and fold the follow-up into it again.
  runningBuild_.reset();
  buildPatches_.end();
  // Taken out of the member first, because scheduleReload resets followUpReload_ while it sets up
  // the new reload.
  if (const std::optional<FollowUpReload> followUp = std::exchange(followUpReload_, std::nullopt)) {
    // The cached full snapshot was already marked, where needed, when the requests were folded in,
    // so it is not marked again here.
    scheduleReload(followUp->reason, followUp->debounceNanoseconds, /*coalesceIfPending=*/false,
                   /*invalidateCachedFullSnapshot=*/false, followUp->forceApply);
  }
}

// Does not coalesce with a pending reload: the pending task is the very one that has just been
// found stale, and the request would be lost with it.
void FlatTimelineTableCoordinator::schedulePostSettleReload() {
  scheduleReload(ReloadReason::stale, kSettleDebounceNanoseconds, /*coalesceIfPending=*/false,
                 /*invalidateCachedFullSnapshot=*/true,
                 /*forceApply=*/false);
}

// Main queue only. Decides whether a finished build may be shown, merges in row patches made
// meanwhile, picks the rows for the summary view and then either applies them or just updates the
// bookkeeping.
void FlatTimelineTableCoordinator::acceptBuiltSnapshot(BuildResult result, SnapshotFreshnessStamp stamp,
                                                       bool forceApply) {
  assertOnMainQueue("acceptBuiltSnapshot(_:stamp:forceApply:)");
  // A newer reload is on its way.
  if (stamp.reloadGeneration != reloadGeneration_) return;
  // Here the running build's context differs from the current one as well, so scheduleReload does
  // not fold the request but starts a new generation.
  if (stamp.contextRevision != snapshotContextRevision_) {
    schedulePostSettleReload();
    return;
  }
  // Targeted changes touched shown rows while the build ran, so its rows may be older than the
  // table's. For a build begun at revision 5 with the table now at 7, the recorded patches must
  // account for all of 5 to 7.
  if (stamp.targetedRevision != targetedPresentationRevision_) {
    if (!buildPatches_.covers(stamp.targetedRevision, targetedPresentationRevision_)) {
      // Generation and context still match, so this usually becomes the running build's follow-up,
      // and finishReload starts it once the task ends.
      schedulePostSettleReload();
      return;
    }
    // Only row patches happened meanwhile: the result takes them over instead of being rebuilt.
    buildPatches_.overlay(result.snapshot.rows,
                          [this](std::int64_t itemId) -> const FlatTimelineSnapshot::ItemRow* {
                            // Looked up by item id, since the shown row and the built row of an
                            // item need not have the same index. An item the table does not show
                            // yields null.
                            const std::optional<std::int64_t> row = rowIndexForItemId(itemId);
                            return row ? snapshot_.rows[static_cast<std::size_t>(*row)].item() : nullptr;
                          });
    // The rows now contain the patches, so the stamp may claim the current revision; with the old
    // one it would describe the result as it was before the overlay.
    stamp.targetedRevision = targetedPresentationRevision_;
  }
  buildPatches_.end();
  const std::int64_t hash = result.sectionsHash;
  const std::int64_t totalWords = result.totalWords;
  FlatTimelineSnapshot shown;
  std::int64_t displayedTotalWords = totalWords;
  std::optional<FlatTimelineSnapshot> restore;
  bool summaryRowsChosen = false;
  // In a summary view the table shows a selection, and the full snapshot is set aside for the way
  // back. Outside it, restore stays empty and the full snapshot is shown.
  if (summaryViewContext_) {
    if (std::optional<std::vector<Row>> rows = summaryRows(*summaryViewContext_, result.snapshot.rows)) {
      FlatTimelineSnapshot filtered;
      filtered.rows = std::move(*rows);
      // The filtered snapshot starts out empty and does not inherit this flag from the built one.
      filtered.hasChanges = true;
      const std::int64_t allItems = countItemRows(result.snapshot);
      // An estimate by share of item rows, headers not counted: 1000 words with 5 of 20 items
      // shown gives 250. Multiplying first keeps the integer division from cutting the share to 0,
      // and an empty snapshot avoids the division.
      displayedTotalWords = allItems == 0 ? 0 : totalWords * countItemRows(filtered) / allItems;
      shown = std::move(filtered);
      summaryRowsChosen = true;
    } else {
      // A copy, because the same snapshot is moved into restore below.
      shown = result.snapshot;
    }
    restore = std::move(result.snapshot);
  } else {
    shown = std::move(result.snapshot);
  }

  // Rows are applied if nothing was committed yet, the hash differs, the table is empty or the
  // request forces it. With an equal hash and none of the others, the shown rows stay untouched.
  const bool apply = !lastCommittedBuilderSectionsHash_ || hash != *lastCommittedBuilderSectionsHash_ ||
                     snapshot_.rows.empty() || forceApply;
  if (apply) {
    // The hash and the word totals travel with the rows as one commit, so they can be recorded
    // together with the snapshot they belong to.
    applySnapshot(std::move(shown), stamp,
                  BuilderSnapshotCommit{hash, displayedTotalWords, std::move(restore), totalWords});
  } else {
    // The shown rows stay, but the snapshot for leaving the summary view is replaced by the newer
    // one.
    if (restore) refreshSummaryRestoreSnapshot(std::move(*restore), totalWords);
    if (summaryRowsChosen) {
      lastSnapshotTotalWords_ = displayedTotalWords;
      updateStatistics(displayedTotalWords);
    }
    // A result that changed nothing is announced too, so whoever waits for the reload learns that
    // it is over.
    notifySnapshotApplied();
  }
  // While the user scrolls or updates are frozen the token is kept; handleScrollEnd or
  // finishAfterScrollCoalesce releases it then.
  if (scroll_.programmaticSwapToken && !isScrolling_ && !freezeUIUpdates_) endProgrammaticSwapIfNeeded();
}

// Records what the table now shows. The hash becomes the previous hash of the next build and the
// one acceptBuiltSnapshot compares with, so it must stand for rows really committed. The new rows
// have to be in snapshot_ already, because updateStatistics counts them there.
void FlatTimelineTableCoordinator::commitBuilderSnapshot(const BuilderSnapshotCommit& commit) {
  lastCommittedBuilderSectionsHash_ = commit.sectionsHash;
  if (commit.summaryRestoreSnapshot) {
    refreshSummaryRestoreSnapshot(*commit.summaryRestoreSnapshot, commit.summaryRestoreTotalWords);
  }
  lastSnapshotTotalWords_ = commit.displayedTotalWords;
  updateStatistics(commit.displayedTotalWords);
}

void FlatTimelineTableCoordinator::refreshSummaryRestoreSnapshot(FlatTimelineSnapshot snapshot,
                                                                 std::int64_t totalWords) {
  cachedSummaryRestoreSnapshot_ = std::move(snapshot);
  cachedSummaryRestoreSnapshotTotalWords_ = totalWords;
}

// Ignores the passed total and counts the item rows shown, so in a summary view totalNotes_ is the
// number of selected items.
void FlatTimelineTableCoordinator::updateStatistics(std::int64_t /*totalWords*/) {
  totalNotes_ = countItemRows(snapshot_);
}

// Sets a mark only; the cached snapshot itself stays. Without a search context nothing happens.
void FlatTimelineTableCoordinator::markCachedFullSnapshotStaleIfSearching() {
  if (retrieval_->searchContext()) cachedFullSnapshotNeedsRefresh_ = true;
}

// The cached full snapshot is kept as long as a search context exists. Its mark is cleared with
// it, so a later cache does not start out as stale.
void FlatTimelineTableCoordinator::releaseFullSnapshotUnlessSearching() {
  if (retrieval_->searchContext()) return;
  cachedFullSnapshot_.reset();
  cachedFullSnapshotNeedsRefresh_ = false;
}

// A stamp taken now passes the checks of acceptBuiltSnapshot until one of the three counters
// moves.
FlatTimelineTableCoordinator::SnapshotFreshnessStamp
FlatTimelineTableCoordinator::currentSnapshotFreshnessStamp() const {
  return SnapshotFreshnessStamp{reloadGeneration_, snapshotContextRevision_, targetedPresentationRevision_};
}

// Made on first use and owned by the coordinator, so the reference lasts no longer than that. The
// callback holds the coordinator weakly; a strong pointer would form a cycle with the owned
// coalescer.
TimelineMutationCoalescer& FlatTimelineTableCoordinator::mutationCoalescerForItemsMutated() {
  if (!mutationCoalescer_) {
    const std::weak_ptr<FlatTimelineTableCoordinator> weak = weak_from_this();
    // What changed does not matter here: any burst means one rebuild.
    mutationCoalescer_ = std::make_unique<TimelineMutationCoalescer>(
        kSettleDebounceNanoseconds,
        [weak](const TimelineMutationCoalescer::MutationIntent&) {
          if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock()) {
            // This reload waits out a settle debounce of its own after the coalescer has fired. It
            // replaces a reload that is still waiting, so changes arriving in a row push the build
            // back, while a build already running gets a follow-up.
            self->triggerReload(ReloadReason::itemsMutated, /*immediate=*/false, /*coalesceIfPending=*/false);
          }
        },
        TimelineMutationCoalescer::Options{&mainQueue_, &clock_});
  }
  return *mutationCoalescer_;
}

// Posted instead of run at once, so the restore in progress can finish first. The token identifies
// the latest call: after two calls in a row, the first post finds a higher token and returns.
void FlatTimelineTableCoordinator::schedulePostRestoreReconcileReload() {
  const std::int64_t token = ++pendingPostRestoreReconcileToken_;
  automationLog_.record(UIAutomationEvent::Kind::modeRestore, {{"phase", "reconcile-scheduled"},
                                                               {"token", std::to_string(token)},
                                                               {"setId", automationCurrentSetId()}});
  mainQueue_.post([weak = weak_from_this(), token] {
    const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
    // A second call, or the discarding of the restore snapshots, cancels this one.
    if (!self || self->pendingPostRestoreReconcileToken_ != token) return;
    if (TimelineTableSurface* table = self->table()) {
      const TimelineRowRange visible = table->rowsInRect(table->visibleRect());
      if (visible.length > 0 && visible.location >= 0) {
        const std::int64_t lo = std::max<std::int64_t>(visible.location, 0);
        // The end is exclusive and cut to the rows the table has: a visible range of 20 rows from
        // 95 in a table of 100 becomes 95 to 100.
        const std::int64_t hi = std::min(visible.location + visible.length, table->numberOfRows());
        if (lo < hi) table->noteHeightOfRowsChanged(lo, hi);
      }
    }
    // Forced because the built rows may have the hash last committed, and an unforced reload would
    // then leave the restored table as it is.
    self->scheduleReload(ReloadReason::restoreReconcile, 0, /*coalesceIfPending=*/false,
                         /*invalidateCachedFullSnapshot=*/false, /*forceApply=*/true);
  });
}

}  // namespace quorvel
