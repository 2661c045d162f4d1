// A raw batch of a folder or Obsidian source applied in full: normalised, then upserts, renames and
// deletions in that order, with one combined result.
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "sources/watchers/WatcherBatchStepSupport.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"

namespace quorvel {

namespace {

using Result = WatcherFilesystemNormalizedBatchApplyResult;
using Outcome = SourceMutationResult<Result>;

// Awaits one step; a part-way failure of it comes back as the combined partial error, carrying
// everything this call wrote before it and the step's own error unchanged.
template <class StepValue, class Merge>
asio::awaitable<SourceMutationResult<StepValue>> runStep(
    asio::awaitable<SourceMutationResult<StepValue>> step, const Result& soFar, Merge merge) {
  // Exactly one of three things happens below: `outcome` is filled, `partial` is filled, or an
  // exception of another type leaves the function untouched. `partial` therefore doubles as the
  // failure flag.
  std::optional<Result> partial;
  std::exception_ptr underlying;
  std::optional<SourceMutationResult<StepValue>> outcome;
  try {
    outcome.emplace(co_await std::move(step));
  } catch (const WatcherPartialApplyError<StepValue>& error) {
    // `soFar` refers to the `result` in `applyAll`, whose frame stays alive while it is suspended
    // on this step. Working on a copy leaves that running total unchanged.
    partial.emplace(soFar);
    merge(*partial, error.partial);
    underlying = error.underlying;
  }
  // Past this check `outcome` must hold a value, so the dereference below is valid. A stale
  // outcome is not an error here and is returned like any other.
  if (partial) throw WatcherPartialApplyError<Result>(std::move(*partial), underlying);
  co_return std::move(*outcome);
}

// Takes the request by value so that the coroutine frame owns it; its fields are read again after
// each suspension.
asio::awaitable<Outcome> applyAll(WatcherFilesystemNormalizedBatchApplyRequest request) {
  Result result;
  // Any other source type counts as applied with a default result: nothing is normalised and no
  // step runs.
  if (request.sourceType != "folder" && request.sourceType != "obsidian") co_return Outcome::applied(result);
  NormalizedWatcherBatch batch = WatcherEventNormalizer::normalize(request.changes);

  // An empty group skips its step and leaves its part of `result` at the default, so a batch that
  // normalises to nothing ends as applied.
  if (!batch.upserts.empty()) {
    // The initialisers are positional and must follow the field order of the request type. Only
    // the change list is moved, because the later steps read the other `request` fields again.
    WatcherFilesystemBatchApplyRequest upserts{request.database,
                                               request.sourceId,
                                               request.sourceNamespace,
                                               request.sourceType,
                                               request.supportedExtensions,
                                               request.runToken,
                                               request.lifecycleRegistry,
                                               std::move(batch.upserts),
                                               request.reading,
                                               {},
                                               request.failedChanges};
    // An asio awaitable is lazy: nothing runs until the `co_await` below.
    auto step = runStep(
        WatcherFilesystemBatchApplier::applyUpserts(std::move(upserts)), result,
        [](Result& into, const WatcherFilesystemBatchApplyResult& partial) { into.upsertResult = partial; });
    SourceMutationResult<WatcherFilesystemBatchApplyResult> applied = co_await std::move(step);
    if (applied.isStale()) co_return Outcome::stale();
    result.upsertResult = std::move(applied).value();
  }

  if (!batch.renames.empty()) {
    // Unlike the upsert and deletion requests, this one takes no source type, so the argument
    // lists are not interchangeable.
    WatcherFilesystemRenameApplyRequest renames{
        request.database,          request.sourceId,         request.sourceNamespace, request.runToken,
        request.lifecycleRegistry, std::move(batch.renames), request.failedChanges};
    auto step = runStep(WatcherFilesystemBatchApplier::applyRenames(std::move(renames)), result,
                        [](Result& into, std::int64_t partial) { into.renamedCount = partial; });
    SourceMutationResult<std::int64_t> applied = co_await std::move(step);
    // Stale ends the whole batch: deletions are not attempted, and the outcome is returned without
    // the upsert result gathered above.
    if (applied.isStale()) co_return Outcome::stale();
    result.renamedCount = applied.value();
  }

  if (!batch.deletions.empty()) {
    WatcherFilesystemDeletionApplyRequest deletions{request.database,
                                                    request.sourceId,
                                                    request.sourceType,
                                                    request.runToken,
                                                    request.lifecycleRegistry,
                                                    std::move(batch.deletions),
                                                    /*allowGlobalFilepathFallback=*/false,
                                                    request.failedChanges};
    auto step = runStep(WatcherFilesystemBatchApplier::applyDeletions(std::move(deletions)), result,
                        [](Result& into, const WatcherFilesystemDeletionApplyResult& partial) {
                          // If upserts finish, 3 renames succeed and this step then fails
                          // part-way, the thrown error holds the full upsert result, a
                          // `renamedCount` of 3 and this partial deletion result.
                          into.deletionResult = partial;
                        });
    SourceMutationResult<WatcherFilesystemDeletionApplyResult> applied = co_await std::move(step);
    if (applied.isStale()) co_return Outcome::stale();
    result.deletionResult = std::move(applied).value();
  }

  co_return Outcome::applied(std::move(result));
}

}  // namespace

asio::awaitable<SourceMutationResult<WatcherFilesystemNormalizedBatchApplyResult>>
WatcherFilesystemBatchApplier::applyNormalizedBatch(WatcherFilesystemNormalizedBatchApplyRequest request) {
  // The wrapper goes around the whole sequence, not around single steps, so it sees one awaitable
  // for all three.
  auto running = watcher_batch::withCancellationAsResult(applyAll(std::move(request)));
  co_return co_await std::move(running);
}

}  // namespace quorvel
