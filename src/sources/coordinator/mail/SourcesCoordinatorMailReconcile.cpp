// The Mail reconcile: the requests, which keep at most one live run a namespace under a growing
// token, and the run, which removes the stored items of messages that vanished, fell before the
// source's cutoff or sit in an excluded mailbox, then records the source's sync completion. The
// run works off the main queue and asks there, before every step and write, whether it is still
// the namespace's latest run for its Set; every write also checks the run token on the write queue.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/StartupTrace.h"
#include "core/settings/MailSourceConfig.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/mail/MailMessageParsing.h"
#include "sources/mail/MailPermissionProbe.h"
#include "sources/mail/MailSourceConfigResolver.h"
#include "sources/reconcile/MailReconcileDeletionScan.h"

namespace quorvel {

namespace {

using std::chrono::system_clock;

// Each chunk is one write, so a failure or a stale run undoes or skips at most one chunk and
// leaves the earlier ones in place. With 250 deletions the chunks cover 0 to 100, 100 to 200 and
// 200 to 250, with a run check between them.
constexpr std::size_t kDeletionsPerChunk = 100;
constexpr std::string_view kChunkOperation = "mail-reconcile.delete-chunk";
constexpr std::string_view kOwnershipOperation = "mail-reconcile.delete-item.ownership";
constexpr std::string_view kDeleteItemOperation = "mail-reconcile.delete-item";
constexpr std::string_view kNoChangeCompletionOperation = "mail-reconcile.no-change-completion";
constexpr std::string_view kCompletionOperation = "mail-reconcile.completion";
constexpr std::string_view kFailedEvent = "MailReconcileFailed";

using RunBodyForTesting = decltype(SourcesCoordinatorOptions::mailReconcileRunBodyForTesting);

using StartupTraceSink =
    std::function<void(StartupTraceMark, std::string_view name, std::optional<std::string_view> detail)>;

// Stands in when the options carry no startup trace sink, so the run can call trace_ without
// testing it first.
void defaultStartupTrace(StartupTraceMark mark, std::string_view name, std::optional<std::string_view> detail) {
  switch (mark) {
    case StartupTraceMark::event:
      StartupTrace::event(name, detail);
      break;
    case StartupTraceMark::begin:
      StartupTrace::begin(name, detail);
      break;
    case StartupTraceMark::end:
      StartupTrace::end(name, detail);
      break;
  }
}

}  // namespace

// One run. Built on the main queue while the coordinator is held; afterwards it keeps the
// coordinator's collaborators, which outlive it, and the coordinator itself only weakly, so a run
// whose coordinator went away fails its next run check.
class SourcesCoordinator::MailReconcileRun {
 public:
  // Reads the coordinator's members directly, which is why requestMailReconcile builds the run on
  // the main queue. An absent token is allowed: runIsCurrent then asks for a current run token and
  // a living coordinator, and skips the latest-run test.
  MailReconcileRun(SourcesCoordinator& coordinator, std::string sourceNamespace, std::string reason,
                   std::optional<std::int64_t> token, std::string setId, SourceRunToken runToken)
      : coordinator_(coordinator.weak_from_this()),
        main_(coordinator.mainQueue_->executor()),
        utility_(coordinator.utilityExecutor()),
        database_(coordinator.database_),
        registry_(coordinator.lifecycleRegistry_),
        center_(*coordinator.center_),
        clock_(*coordinator.clock_),
        automation_(coordinator.automationLog()),
        trace_(coordinator.options_.startupTrace ? coordinator.options_.startupTrace
                                                 : StartupTraceSink(defaultStartupTrace)),
        probe_(coordinator.options_.mailPermissionProbe),
        parser_(coordinator.options_.mailMessageParser != nullptr ? *coordinator.options_.mailMessageParser
                                                                  : MailMessageParsing::programDefault()),
        namespace_(std::move(sourceNamespace)),
        reason_(std::move(reason)),
        token_(token),
        setId_(std::move(setId)),
        runToken_(std::move(runToken)) {
    // Calling an empty std::function throws, so a missing probe is replaced here and run() can
    // call it unconditionally.
    if (!probe_) probe_ = [](const std::string& path) { return mailPermissionProbe(path); };
  }

  // The gates come in order: still current, source row owned, configuration found, Mail data
  // readable. A run that stops at one of them has opened neither a progress generation nor a trace
  // span, so there is nothing to close.
  asio::awaitable<void> run() {
    trace_(StartupTraceMark::event, "MailReconcileRequested", reason_ + " — " + namespace_);
    if (!co_await runIsCurrent()) {
      LogInfo("[MailReconcile] dropped stale run before start for " + namespace_, LogCategory::mail);
      co_return;
    }
    if (!co_await ownsSourceRow()) {
      LogError("[MailReconcile] Source not found for namespace: " + namespace_, LogCategory::mail);
      trace_(StartupTraceMark::event, kFailedEvent, "missing source — " + namespace_);
      co_return;
    }
    // Reading the row suspended the run, and a newer request or a change of Set may have come in
    // meanwhile. The same reason stands behind the other checks that follow an await.
    if (!co_await runIsCurrent()) co_return;

    // Named before the await: the resolver reads it after suspending.
    const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
    auto resolving = MailSourceConfigResolver::resolve(namespace_, database_, clock_.wallNow(), *calendar);
    const std::optional<ResolvedMailSourceConfig> resolved = co_await std::move(resolving);
    if (!resolved) {
      LogError("[MailReconcile] Missing mail config for " + namespace_, LogCategory::mail);
      trace_(StartupTraceMark::event, kFailedEvent, "missing config — " + namespace_);
      co_return;
    }
    // A message file that cannot be read looks the same as one that is gone, so a Mail folder the
    // program lost access to would have every item of the source removed.
    if (const MailPermissionProbeResult access = probe_(resolved->config.accountPath); !access.isReadable()) {
      LogWarning("[MailReconcile] Skipping reconcile for " + namespace_ + ": Mail data is not readable (" +
                     access.logDescription() + ")",
                 LogCategory::mail);
      trace_(StartupTraceMark::event, kFailedEvent, "mail data unreadable — " + namespace_);
      co_return;
    }
    // Last check before the run becomes visible through its progress; a run superseded while the
    // configuration was resolved ends here without showing any.
    if (!co_await runIsCurrent()) co_return;

    // Must be filled before the first emitProgress, which sends it along with each update.
    displayName_ = co_await displayName();
    // Empty when the coordinator has gone, which ends the run; otherwise it holds the generation
    // that emitProgress hands back with each update of this run.
    auto begin = [this] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      return coordinator != nullptr ? std::optional(coordinator->beginReconcileProgress(namespace_)) : std::nullopt;
    };
    const std::optional<std::int64_t> generation = co_await platform::runOn(main_, std::move(begin));
    if (!generation) co_return;
    generation_ = *generation;

    const std::string traceName = "MailReconcile." + std::to_string(runToken_.sourceId);
    const std::string traceDetail = displayName_ + " — " + reason_;
    trace_(StartupTraceMark::begin, traceName, traceDetail);
    co_await reconcile(resolved->cutoffDate);
    trace_(StartupTraceMark::end, traceName, traceDetail);
  }

 private:
  // The three outcomes part ways in the callers. With applied the completion is stored; with stale
  // the run is no longer current and ends quietly; with failed the write threw, and chunks already
  // deleted still have to be announced.
  enum class WriteOutcome { applied, stale, failed };

  // Everything between the trace span's begin and end, so that every way out closes it once.
  asio::awaitable<void> reconcile(std::optional<system_clock::time_point> cutoff) {
    co_await emitProgress(0.0, "Preparing…");
    if (!co_await runIsCurrent()) co_return;

    // The list is a snapshot. Rows may change while the scan works on it, so deleteChunk looks at
    // each row again before removing it.
    std::vector<Item> items;
    std::exception_ptr readFailure;
    try {
      auto list = [sourceNamespace = namespace_](SourcesDatabase& db) {
        return db.items().getAllItemsThrowing(sourceNamespace);
      };
      auto reading = database_.performRead(std::move(list));
      items = co_await std::move(reading);
    } catch (...) {
      readFailure = std::current_exception();
    }
    if (readFailure) {
      // An empty list here would be recorded as a sync that found nothing to remove.
      LogError("[MailReconcile] Could not read items for " + namespace_ + ": " + describeException(readFailure),
               LogCategory::mail);
      trace_(StartupTraceMark::event, kFailedEvent, "item read failed — " + namespace_);
      co_return;
    }

    // Items that came in while the Envelope Index could not be read go as their messages' files
    // would have made them go, now that it can.
    auto scan = [](std::vector<Item> items, std::optional<system_clock::time_point> cutoff,
                   const MailMessageParsing& parser) -> asio::awaitable<std::vector<MailReconcileDeletion>> {
      // The cutoff may be absent and is passed on as it is. File presence and the Envelope Index
      // lookup are handed in as functions, which keeps the decision about each item inside the
      // collector.
      co_return collectMailReconcileDeletions(
          items, cutoff, mailFilePresence,
          [&parser](const std::string& path) { return parser.lookUpEnvelopeIndexStatus(path); });
    };
    // The scan lambda has no captures: its arguments live in the coroutine's own frame and stay
    // valid after the lambda is gone. The parser goes by reference and has to outlive the run.
    const std::vector<MailReconcileDeletion> deletions =
        co_await platform::awaitOn(utility_, scan(std::move(items), cutoff, parser_));
    // The scan may take long on a large source. If the run was superseded meanwhile, its findings
    // are thrown away before anything is written.
    if (!co_await runIsCurrent()) co_return;

    // Finding nothing to remove is still a completed sync and is recorded as one. No mutation
    // notice is sent, since no item changed.
    if (deletions.empty()) {
      Log("[MailReconcile] No deletions for " + namespace_ + " (" + reason_ + ")", LogCategory::mail);
      const system_clock::time_point completedAt = clock_.wallNow();
      // Full progress is shown only once the completion is stored; with a stale or failed write
      // the last progress stays at 0.0.
      if (co_await recordCompletion(completedAt, kNoChangeCompletionOperation) == WriteOutcome::applied) {
        co_await emitProgress(1.0, "No changes detected");
      }
      co_return;
    }
    co_await deleteInChunks(deletions);
  }

  // Deletes chunk by chunk, announcing each chunk after its write, then records the completion
  // once at the end. If it leaves early, no completion is recorded, though the chunks already
  // written stay deleted.
  asio::awaitable<void> deleteInChunks(const std::vector<MailReconcileDeletion>& deletions) {
    const std::size_t count = deletions.size();
    // Counts rows really deleted, whereas the progress text counts rows worked through. If 3 of
    // 250 rows are passed over, progress reaches "Removing 250/250" and the final text says 247.
    std::int64_t removed = 0;
    for (std::size_t start = 0; start < count; start += kDeletionsPerChunk) {
      if (!co_await runIsCurrent()) co_return;
      // The clamp sizes the last chunk: for 250 deletions and a start of 200, end is min(250, 300)
      // = 250, so the iterators stay inside the vector.
      const std::size_t end = std::min(count, start + kDeletionsPerChunk);
      const std::vector<MailReconcileDeletion> chunk(deletions.begin() + static_cast<std::ptrdiff_t>(start),
                                                     deletions.begin() + static_cast<std::ptrdiff_t>(end));
      // Two results must be kept apart: no value means the write was refused as stale, while an
      // empty vector means it went through but all rows of the chunk were passed over.
      std::optional<std::vector<MailReconcileDeletion>> applied;
      // The exception is carried out of the handler because C++ does not allow co_await inside a
      // catch block, and the failure path has to await a notice.
      std::exception_ptr failure;
      try {
        // Capturing the chunk by reference works because it lives in this coroutine's frame, which
        // stays suspended until the write has finished.
        auto deleting = database_.performWriteThrowing([this, &chunk] { return deleteChunk(chunk); });
        applied = co_await std::move(deleting);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // The failed chunk was rolled back whole; the earlier ones stand and are announced.
        LogError("Mail reconcile deletion persistence failed namespace=" + namespace_ + ": " +
                     describeException(failure),
                 LogCategory::database);
        // If the third chunk fails after two full ones, this announces 200. A failure in the first
        // chunk gives 0, which the method turns into no notice at all.
        co_await publishAppliedDeletionCount(removed);
        co_return;
      }
      // A refused write ends the run without a total; the chunks before it have had their item
      // notices already.
      if (!applied) co_return;
      removed += static_cast<std::int64_t>(applied->size());
      // Looks at the run token alone. A run merely superseded by a newer Mail token still
      // announces the rows it has just deleted, which the newer run may no longer find in the
      // store; the fuller check after the announcement then stops it.
      if (!runTokenIsCurrent()) co_return;
      co_await announceDeletions(std::move(*applied));
      if (!co_await runIsCurrent()) co_return;
      // Deleting fills the range from 0.9 to 0.99. With 250 deletions the steps are 0.936, 0.972
      // and 0.99. The cap keeps 1.0 back until the completion has been recorded.
      const double percent =
          std::min(0.99, 0.9 + 0.09 * static_cast<double>(end) / static_cast<double>(count));
      co_await emitProgress(percent, "Removing " + std::to_string(end) + "/" + std::to_string(count) + " items…");
    }

    // Taken after the last chunk, so the recorded time covers the whole of the removal.
    const system_clock::time_point completedAt = clock_.wallNow();
    switch (co_await recordCompletion(completedAt, kCompletionOperation)) {
      case WriteOutcome::failed:
        // The rows are gone even though the completion could not be stored, so listeners still
        // have to learn of the change.
        co_await publishAppliedDeletionCount(removed);
        co_return;
      case WriteOutcome::stale:
        co_return;
      case WriteOutcome::applied:
        break;
    }
    const std::string removedText = std::to_string(removed);
    Log("[MailReconcile] Removed " + removedText + " items for " + namespace_ + " (" + reason_ + ")",
        LogCategory::mail);
    co_await emitProgress(1.0, "Removed " + removedText + " items");
    co_await publishAppliedDeletionCount(removed);
  }

  // Write queue: one strict savepoint for the chunk, one nested savepoint a row; rows gone, marked
  // deleted or moved to another source since the scan are passed over. Nothing when stale.
  std::optional<std::vector<MailReconcileDeletion>> deleteChunk(const std::vector<MailReconcileDeletion>& chunk) {
    // Filled inside the savepoint but returned only after it has closed. If a row throws, the
    // exception leaves this function and takes the half-filled list with it, so rolled-back rows
    // are never announced.
    std::vector<MailReconcileDeletion> deleted;
    const SourceMutationResult<void> result = database_.performSourceMutation(
        runToken_, registry_, std::nullopt, /*requireActive=*/true, kChunkOperation, [&] {
          database_.withStrictMutationSavepoint(kChunkOperation, [&] {
            for (const MailReconcileDeletion& entry : chunk) {
              if (!database_.items().visibleItemBelongsToSourceForMutationThrowing(entry.rowId, runToken_.sourceId,
                                                                                  kOwnershipOperation)) {
                continue;
              }
              database_.withStrictMutationSavepoint(kDeleteItemOperation, [&] {
                database_.items().deleteItemWithArtifactsThrowing(entry.rowId, kDeleteItemOperation);
              });
              // Reached only when the row's own savepoint ended without throwing, so the list
              // matches what was removed.
              deleted.push_back(entry);
            }
          });
        });
    if (!result.isApplied()) return std::nullopt;
    return deleted;
  }

  // Both completion writes: "last_scan_completed" and, when the source has a stored configuration,
  // its lastSyncAt, in one strict write.
  asio::awaitable<WriteOutcome> recordCompletion(system_clock::time_point completedAt, std::string_view operation) {
    // Checked here and again after the configuration read, because that read suspends the run just
    // before the write.
    if (!co_await runIsCurrent()) co_return WriteOutcome::stale;
    auto readConfig = [sourceNamespace = namespace_](SourcesDatabase& db) {
      return db.sources().getMailConfig(sourceNamespace);
    };
    auto reading = database_.performRead(std::move(readConfig));
    // Read afresh instead of reusing the configuration resolved at the start, so changes stored
    // while the scan and the deletions ran are carried into the write.
    std::optional<MailSourceConfig> config = co_await std::move(reading);
    if (config) config->lastSyncAt = completedAt;
    if (!co_await runIsCurrent()) co_return WriteOutcome::stale;

    // The references stay good while the awaiting frame is suspended. The operation name is a
    // view, which is fine because both callers pass constants with static lifetime.
    auto record = [this, completedAt, &config, operation] {
      return database_.performSourceMutation(runToken_, registry_, std::nullopt, /*requireActive=*/true, operation,
                                             [&] {
                                               database_.sources().recordSourceSyncCompletionAtomically(
                                                   runToken_.sourceId, completedAt, config, operation);
                                             });
    };
    std::optional<SourceMutationResult<void>> recorded;
    try {
      auto recording = database_.performWriteThrowing(std::move(record));
      recorded.emplace(co_await std::move(recording));
    } catch (...) {
      LogError("Mail reconcile completion persistence failed namespace=" + namespace_ + ": " +
                   describeException(std::current_exception()),
               LogCategory::database);
      co_return WriteOutcome::failed;
    }
    // A write that did not throw may still have been refused by the token check, and that counts
    // as stale, not as failed.
    co_return recorded->isApplied() ? WriteOutcome::applied : WriteOutcome::stale;
  }

  // The run works off the main queue, so it takes the registry's lock for the length of this one
  // question; isCurrentLocked relies on the caller holding it.
  bool runTokenIsCurrent() const {
    const std::lock_guard guard(registry_.lock());
    return registry_.isCurrentLocked(runToken_);
  }

  // The run token, then on the main queue (with a Mail token) whether this is still the namespace's
  // latest run for its Set. A coordinator let go here is let go on the main queue.
  asio::awaitable<bool> runIsCurrent() const {
    // The cheap test comes first and spares a stale run the hop to the main queue.
    if (!runTokenIsCurrent()) co_return false;
    auto check = [this] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      if (coordinator == nullptr) return false;
      return !token_ || coordinator->isMailReconcileRunCurrent(namespace_, *token_, setId_);
    };
    // The answer describes the moment of the hop and may be outdated once the run resumes. That is
    // why the writes test the run token again on the write queue.
    co_return co_await platform::runOn(main_, std::move(check));
  }

  // The row of the token's source is the token's namespace and Set, and active.
  asio::awaitable<bool> ownsSourceRow() const {
    // A token without an owning Set cannot be matched to a row, so it counts as not owned and no
    // read is made.
    const std::optional<std::string> owningSetId = runToken_.owningSetId();
    if (!owningSetId) co_return false;
    auto readRow = [sourceId = runToken_.sourceId](SourcesDatabase& db) {
      return db.sources().getSourceInfo(sourceId);
    };
    auto reading = database_.performRead(std::move(readRow));
    const std::optional<SourceStore::SourceInfo> row = co_await std::move(reading);
    co_return row && row->sourceNamespace == runToken_.sourceNamespace && row->setId == *owningSetId &&
        row->isActive;
  }

  // Falls back to the namespace when the coordinator has gone. The inner coroutine holds the
  // coordinator strongly across its await, so it cannot vanish halfway through the lookup.
  asio::awaitable<std::string> displayName() const {
    auto lookup = [](std::weak_ptr<SourcesCoordinator> weak, std::string sourceNamespace) -> asio::awaitable<std::string> {
      const std::shared_ptr<SourcesCoordinator> coordinator = weak.lock();
      if (coordinator == nullptr) co_return sourceNamespace;
      co_return co_await coordinator->sourceDisplayName(sourceNamespace);
    };
    co_return co_await platform::awaitOn(main_, lookup(coordinator_, namespace_));
  }

  // Does no run check of its own: callers check or write first, and the generation tells the
  // coordinator which run the update belongs to. Nothing is emitted once the coordinator has gone.
  asio::awaitable<void> emitProgress(double percent, std::string detail) const {
    auto emit = [this, percent, &detail] {
      if (const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock()) {
        coordinator->emitReconcileProgress(namespace_, displayName_, generation_, percent, detail);
      }
    };
    co_await platform::runOn(main_, std::move(emit));
  }

  // Posts one notice a deleted row, in deletion order, within a single hop to the main queue. It
  // depends on the caller passing only rows whose chunk has been written.
  asio::awaitable<void> announceDeletions(std::vector<MailReconcileDeletion> deleted) const {
    auto announce = [this, &deleted] {
      if (coordinator_.expired()) return;
      for (const MailReconcileDeletion& entry : deleted) {
        center_.post(quorvelItemDeleted, itemDeletedUserInfo(entry.stableItemId, entry.filepath, namespace_));
      }
    };
    co_await platform::runOn(main_, std::move(announce));
  }

  // Sends one notice for the whole run, on top of the notices for single items. A zero count sends
  // nothing, and neither does a run that has been superseded, even if it deleted rows.
  asio::awaitable<void> publishAppliedDeletionCount(std::int64_t count) const {
    if (count <= 0) co_return;
    if (!co_await runIsCurrent()) co_return;
    auto publish = [this, count] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      if (coordinator == nullptr) return;
      postItemsMutated(namespace_, runToken_, ItemsMutationReason::reconcile, count,
                       /*requiresSnapshotReload=*/true, coordinator->currentSetIdentifier(), registry_, center_,
                       automation_);
    };
    co_await platform::runOn(main_, std::move(publish));
  }

  const std::weak_ptr<SourcesCoordinator> coordinator_;
  const asio::any_io_executor main_;
  const asio::any_io_executor utility_;
  SourcesDatabase& database_;
  SourceLifecycleRegistry& registry_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;
  UIAutomationEventLog& automation_;
  const StartupTraceSink trace_;
  std::function<MailPermissionProbeResult(const std::string&)> probe_;
  const MailMessageParsing& parser_;
  const std::string namespace_;
  const std::string reason_;
  // Compared with the namespace's latest token in isMailReconcileRunCurrent; empty means that no
  // such comparison is made.
  const std::optional<std::int64_t> token_;
  const std::string setId_;
  const SourceRunToken runToken_;

  // Both fields below are set in run() before the first progress update and do not change
  // afterwards, so the queued lambdas can read them through this.
  std::string displayName_;
  std::int64_t generation_ = 0;
};

// Starts a run and returns its handle, whose completion can be awaited. Superseding works in two
// parts: raising the token makes older runs stale, and cancelling asks the running one to stop.
platform::TaskHandle SourcesCoordinator::requestMailReconcile(std::string sourceNamespace, std::string reason,
                                                              std::optional<std::string> setIdSnapshot) {
  assertOnMain("requestMailReconcile");
  // The Set is fixed at the time of the request. If the user changes Sets later,
  // currentSetIdentifier no longer matches and the run stops at its next check.
  const std::string setId = trimWhitespaceAndNewlines(setIdSnapshot.value_or(currentSetIdentifier()));
  std::optional<SourceRunToken> runToken =
      lifecycleRegistry_.token(sourceNamespace, setId, SourceRunDomain::ingestion);
  // Without a run token there is nothing to reconcile under. The caller still gets a handle that
  // completes, and neither the counter nor a running task is touched.
  if (!runToken) {
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    return platform::coSpawn(mainQueue_->executor(), nothing());
  }
  // A namespace seen for the first time gets an entry of 0, so its first run has token 1 and the
  // next 2. The cleanup at the end of a run removes the task but leaves the counter, so a finished
  // run's token is not handed out again.
  std::int64_t& latest = reconciliation_.mailReconcileTokenByNamespace[sourceNamespace];
  const std::int64_t token = latest + 1;
  latest = token;
  if (const auto running = reconciliation_.mailReconcileTaskByNamespace.find(sourceNamespace);
      running != reconciliation_.mailReconcileTaskByNamespace.end()) {
    running->second.cancel();
  }

  auto body = [](std::weak_ptr<SourcesCoordinator> weak, asio::any_io_executor main,
                 std::string sourceNamespace, std::string reason, std::int64_t token, std::string setId,
                 SourceRunToken runToken, RunBodyForTesting runBodyForTesting) -> asio::awaitable<void> {
    // A superseded run stops at its own next check, never as an exception out of a hop.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto make = [&]() -> std::optional<MailReconcileRun> {
      const std::shared_ptr<SourcesCoordinator> coordinator = weak.lock();
      if (coordinator == nullptr) return std::nullopt;
      return MailReconcileRun(*coordinator, sourceNamespace, reason, token, setId, runToken);
    };
    // The run now stays put in this coroutine's frame until it is done. Its methods hand lambdas
    // that capture this to other queues, so it must not be moved or destroyed before they finish.
    std::optional<MailReconcileRun> run = co_await platform::runOn(main, std::move(make));
    if (!run) co_return;
    if (runBodyForTesting) {
      auto standIn = runBodyForTesting(sourceNamespace, reason, token, setId);
      co_await std::move(standIn);
    } else {
      auto running = run->run();
      co_await std::move(running);
    }
    auto forget = [&] {
      const std::shared_ptr<SourcesCoordinator> coordinator = weak.lock();
      if (coordinator == nullptr) return;
      const auto latest = coordinator->reconciliation_.mailReconcileTokenByNamespace.find(sourceNamespace);
      // Suppose run 1 ends after request 2 has stored its task. The latest token is then 2, so run
      // 1 leaves the entry alone; erasing it would leave request 3 with no handle to cancel run 2.
      if (latest != coordinator->reconciliation_.mailReconcileTokenByNamespace.end() && latest->second == token) {
        coordinator->reconciliation_.mailReconcileTaskByNamespace.erase(sourceNamespace);
      }
    };
    co_await platform::runOn(main, std::move(forget));
  };
  platform::TaskHandle task = platform::coSpawn(
      utilityExecutor(), body(weak_from_this(), mainQueue_->executor(), sourceNamespace, std::move(reason),
                              token, setId, std::move(*runToken), options_.mailReconcileRunBodyForTesting));
  // Stored before the task can forget itself: the erasing step has to run on the main queue, which
  // this method occupies until it returns.
  reconciliation_.mailReconcileTaskByNamespace[sourceNamespace] = task;
  return task;
}

// Belongs on the main queue, where the maps and the active namespaces are changed. With a latest
// token of 3, a run holding 2 is stale; so is a run whose source was deactivated or whose Set is
// no longer current.
bool SourcesCoordinator::isMailReconcileRunCurrent(const std::string& sourceNamespace, std::int64_t token,
                                                   const std::string& setIdSnapshot) const {
  const auto latest = reconciliation_.mailReconcileTokenByNamespace.find(sourceNamespace);
  if (latest == reconciliation_.mailReconcileTokenByNamespace.end() || latest->second != token) return false;
  if (!activeSourceNamespaces_.contains(sourceNamespace)) return false;
  return currentSetIdentifier() == setIdSnapshot;
}

}  // namespace quorvel
