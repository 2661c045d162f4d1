// The HTML extraction backfill: the last step of each maintenance run takes at most one batch of
// the current Set's saved pages whose text predates the current extraction, under the pipeline's
// maintenance hold, and a per-Set flag spares the batch once nothing is left. The timeline's
// re-extraction of chosen items runs the same pass over them.
#include "maintenance/DatabaseMaintenanceController.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "maintenance/MaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/HtmlParserProcess.h"

namespace quorvel {

namespace {

constexpr std::string_view kHTMLBackfillAction = "html_extraction_backfill";

using Candidates = std::vector<HTMLExtractionBackfillCandidate>;

// The remaining figure is -1 when it was not looked up, 0 when nothing is left and 1 when at least
// one page is, because the caller's probe asks for a single candidate. It is not a full count.
std::string backfillDetails(std::int64_t processed, std::int64_t updated, std::int64_t skipped,
                            std::int64_t failed, std::int64_t remaining, std::int64_t reset) {
  return "processed=" + std::to_string(processed) + ",updated=" + std::to_string(updated) +
         ",skipped=" + std::to_string(skipped) + ",failed=" + std::to_string(failed) +
         ",remaining=" + std::to_string(remaining) + ",reset=" + std::to_string(reset);
}

// Judged by the name alone, in any letter case: "PAGE.HTM" passes, while "page.html.txt" does not,
// since its extension is ".txt".
bool hasHTMLExtension(const std::filesystem::path& file) {
  const std::string extension = asciiLowercased(file.extension().string());
  return extension == ".html" || extension == ".htm";
}

}  // namespace

// The Set's id is part of the key, so finishing one Set says nothing about another.
std::string DatabaseMaintenanceController::completionKey(std::string_view setId) {
  return std::string(kHTMLExtractionBackfillCompletedKeyPrefix) + std::string(setId);
}

// The answer holds only for the moment it was read. Callers ask again after each wait that could
// have let the user switch Sets. The id is taken by value so that the coroutine frame owns it
// while the main-queue call refers to it.
asio::awaitable<bool> DatabaseMaintenanceController::currentSetStillMatches(std::string capturedSetId) {
  auto compare = platform::runOn(mainQueue_.executor(), [this, &capturedSetId] {
    return currentSetIdentifierFromDefaults(defaults_) == capturedSetId;
  });
  co_return co_await std::move(compare);
}

// The Set is compared and the flag written in the same main-queue call, with no suspension between
// them. False means the Set had changed and nothing was written.
asio::awaitable<bool> DatabaseMaintenanceController::setCompletionFlag(std::string capturedSetId,
                                                                       bool value) {
  auto store = platform::runOn(mainQueue_.executor(), [this, &capturedSetId, value] {
    if (currentSetIdentifierFromDefaults(defaults_) != capturedSetId) return false;
    defaults_.setBool(completionKey(capturedSetId), value);
    return true;
  });
  co_return co_await std::move(store);
}

// A limit of 1 makes this a cheap probe for whether anything is left; the batch size makes it the
// work list.
asio::awaitable<Candidates> DatabaseMaintenanceController::readHTMLExtractionCandidates(std::string setId,
                                                                                        std::int64_t limit) {
  auto read = database_->performRead([&setId, limit](SourcesDatabase& database) {
    return database.processing().listHTMLExtractionBackfillCandidates(setId, limit);
  });
  co_return co_await std::move(read);
}

// Returns nothing when the Set is no longer current or a completed Set still has no candidates.
// Otherwise there is a result, also for a hold that was not granted in time.
asio::awaitable<std::optional<DatabaseMaintenanceActionResult>>
DatabaseMaintenanceController::backfillHTMLExtraction(std::string capturedSetId) {
  struct SetState {
    bool current = false;
    bool completed = false;
  };
  // Both values come from one main-queue call, so the flag belongs to the Set state seen with it.
  auto look = platform::runOn(mainQueue_.executor(), [this, &capturedSetId] {
    return SetState{currentSetIdentifierFromDefaults(defaults_) == capturedSetId,
                    defaults_.boolean(completionKey(capturedSetId))};
  });
  const SetState state = co_await std::move(look);
  if (!state.current) co_return std::nullopt;
  if (state.completed) {
    // A Set with nothing left costs this one probe, and takes no hold.
    auto probe = readHTMLExtractionCandidates(capturedSetId, 1);
    const Candidates found = co_await std::move(probe);
    auto still = currentSetStillMatches(capturedSetId);
    // A set flag is not final: pages can become candidates again later. Only an empty probe lets
    // the flag stand.
    if (!co_await std::move(still) || found.empty()) co_return std::nullopt;
    // Cleared before the batch starts, so a batch that is cut short leaves the Set open for the
    // next run.
    auto clear = setCompletionFlag(capturedSetId, false);
    if (!co_await std::move(clear)) co_return std::nullopt;
  }

  // The wall clock dates the result and the steady clock measures it. Both are read before the
  // hold is requested, so the reported duration includes the wait for it.
  const std::chrono::system_clock::time_point startedAt = clock_.wallNow();
  const std::chrono::steady_clock::time_point startedUptime = clock_.steadyNow();
  asio::awaitable<bool> acquire = pipeline_.acquireMaintenanceHold(kMaintenanceHoldTimeout);
  if (!co_await std::move(acquire))
    co_return DatabaseMaintenanceActionResult{std::string(kHTMLBackfillAction), startedAt, 0, false,
                                              "hold_timeout"};

  // These values stand if the batch leaves early, so a Set change is reported as a success with
  // this text. Only a pass that ran to its end, or an empty list whose flag was stored, replaces
  // the text.
  std::string details = "set_changed";
  bool success = true;
  HTMLBackfillSummary summary;
  // Cancellation ends the pass before its next candidate; the hold is given back all the same.
  auto batch = [&]() -> asio::awaitable<void> {
    // Checked again because waiting for the hold may have taken long enough for the Set to change.
    auto before = currentSetStillMatches(capturedSetId);
    if (!co_await std::move(before)) co_return;
    auto read = readHTMLExtractionCandidates(capturedSetId, kHTMLExtractionBackfillBatchSize);
    Candidates candidates = co_await std::move(read);
    // Candidates read for a Set that is no longer current are dropped before anything is written.
    auto afterRead = currentSetStillMatches(capturedSetId);
    if (!co_await std::move(afterRead)) co_return;
    if (candidates.empty()) {
      auto flag = setCompletionFlag(capturedSetId, true);
      if (co_await std::move(flag)) details = "no_candidates";
      co_return;
    }
    auto pass = processHTMLExtractionCandidates(std::move(candidates), capturedSetId,
                                                std::string(kHTMLExtractionBackfillResetReason));
    // Stored outside the batch, because the kick after the release depends on its reset count.
    summary = co_await std::move(pass);

    // Stays -1 if the Set changed during the pass, which keeps "not looked up" apart from "nothing
    // left".
    std::int64_t remaining = -1;
    auto afterPass = currentSetStillMatches(capturedSetId);
    if (co_await std::move(afterPass)) {
      auto probe = readHTMLExtractionCandidates(capturedSetId, 1);
      remaining = static_cast<std::int64_t>((co_await std::move(probe)).size());
      auto again = currentSetStillMatches(capturedSetId);
      // The probe was a wait too, so the Set is compared once more before it is marked complete.
      if (co_await std::move(again) && remaining == 0) {
        auto flag = setCompletionFlag(capturedSetId, true);
        co_await std::move(flag);
      }
    }
    details = backfillDetails(summary.processed, summary.updated, summary.skipped, summary.failed, remaining,
                              summary.resetCount);
    // Skipped pages do not make the action a failure; only pages counted as failed do.
    success = summary.failed == 0;
  };
  // The batch refers to this function's locals, so it has to be awaited here before any of them is
  // read or goes away.
  asio::awaitable<void> running = platform::ignoringCancellation(batch());
  co_await std::move(running);

  asio::awaitable<void> release = platform::ignoringCancellation(pipeline_.releaseMaintenanceHold());
  co_await std::move(release);
  // The reset items wait in the pending state; the release's kick may have found another hold.
  if (summary.resetCount >= 1) pipeline_.kick();

  const std::chrono::duration<double, std::milli> elapsed = clock_.steadyNow() - startedUptime;
  co_return DatabaseMaintenanceActionResult{std::string(kHTMLBackfillAction), startedAt,
                                            static_cast<std::int64_t>(std::llround(elapsed.count())), success,
                                            std::move(details)};
}

// Handles one candidate at a time and returns the counts so far if it stops early. The counts
// overlap: three folder pages without a file path, each stamped, give processed=3, updated=3 and
// skipped=3, so the parts need not add up to the total.
asio::awaitable<DatabaseMaintenanceController::HTMLBackfillSummary>
DatabaseMaintenanceController::processHTMLExtractionCandidates(Candidates candidates,
                                                               std::string capturedSetId,
                                                               std::string resetReason) {
  HTMLBackfillSummary summary;
  for (const HTMLExtractionBackfillCandidate& candidate : candidates) {
    auto cancelled = platform::isCancelled();
    if (co_await std::move(cancelled)) break;
    // Gives other work a turn between pages, so a long list does not run in one stretch.
    auto yield = platform::yieldNow();
    co_await std::move(yield);
    auto matches = currentSetStillMatches(capturedSetId);
    // Leaves before the count goes up, so processed covers only candidates taken while their Set
    // was current.
    if (!co_await std::move(matches)) break;
    ++summary.processed;

    // The item is read afresh for each candidate, because the list may be old by now. This version
    // goes along with each write below, and a write can answer that it is stale.
    auto read = database_->performRead([itemId = candidate.itemId](SourcesDatabase& database) {
      return database.items().getItemById(itemId);
    });
    const std::optional<Item> expected = co_await std::move(read);
    // The item was deleted after the list was read, so there is nothing to stamp.
    if (!expected) {
      ++summary.skipped;
      continue;
    }

    // The source type decides where the figures come from: folder items are extracted again from
    // their file, clips use what is stored, and anything else is only counted as skipped.
    if (candidate.sourceType == "folder") {
      // A reason stamped in place of new content; how it counts depends on the reason.
      auto stampTerminal = [&](std::string reason) {
        return stampTerminalHTMLMetadata(candidate, *expected, capturedSetId, std::move(reason));
      };
      if (!candidate.filepath || candidate.filepath->empty()) {
        // The page counts as skipped in either case, and also as updated if the stamp was written.
        auto stamp = stampTerminal("source_filepath_missing");
        if (co_await std::move(stamp)) ++summary.updated;
        ++summary.skipped;
        continue;
      }
      const std::filesystem::path file(*candidate.filepath);
      if (!hasHTMLExtension(file)) {
        auto stamp = stampTerminal("source_extension_not_html");
        if (co_await std::move(stamp)) ++summary.updated;
        ++summary.skipped;
        continue;
      }
      std::error_code missing;
      // With the error code, a path that cannot be examined gives false instead of throwing, and
      // is handled like a missing file.
      if (!std::filesystem::exists(file, missing)) {
        // One reading serves both the stamp and the retry time, so the two are exactly the retry
        // interval apart. A missing file gets a retry time because it may come back, unlike a
        // wrong extension.
        const std::chrono::system_clock::time_point now = clock_.wallNow();
        const auto retryAfter = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(kHTMLSourceFileMissingRetrySeconds));
        auto stamp = stampRetryableHTMLMetadata(candidate, *expected, capturedSetId, "source_file_missing",
                                                retryAfter, now);
        if (co_await std::move(stamp)) ++summary.updated;
        ++summary.skipped;
        continue;
      }
      std::optional<HTMLExtractionOutput> output;
      bool parserUnavailable = false;
      try {
        auto extracting = extractHTML_(file);
        output = co_await std::move(extracting);
      } catch (const HtmlParserUnavailable&) {
        parserUnavailable = true;
      }
      // No parser could be started: no fault of the page, which keeps its text and its stamp and is
      // taken again by a later pass.
      if (parserUnavailable) {
        ++summary.skipped;
        continue;
      }
      // Empty text is treated as a failed extraction, so it never replaces the text the item
      // already has.
      if (!output || output->canonicalText.empty()) {
        auto stamp = stampTerminal("extraction_failed");
        // Counted as failed only when the stamp was written. A refused stamp counts as skipped and
        // does not make the whole action fail.
        if (co_await std::move(stamp)) {
          ++summary.updated;
          ++summary.failed;
        } else {
          ++summary.skipped;
        }
        continue;
      }
      auto write =
          applyExtractedFolderOutput(candidate, *expected, capturedSetId, std::move(*output), resetReason);
      const HTMLCandidateMutationOutcome outcome = co_await std::move(write);
      // An update whose text came out the same is not counted as a reset, so it alone does not
      // cause a kick. A rejected output counts as both updated and skipped, like the stamps above;
      // a stale one changes nothing and is only skipped.
      switch (outcome.kind) {
        case HTMLCandidateMutationOutcome::Kind::updated:
          ++summary.updated;
          if (outcome.contentChanged) ++summary.resetCount;
          break;
        case HTMLCandidateMutationOutcome::Kind::rejected:
          ++summary.updated;
          ++summary.skipped;
          break;
        case HTMLCandidateMutationOutcome::Kind::stale:
          ++summary.skipped;
          break;
      }
    } else if (candidate.sourceType == "chrome") {
      // A clip keeps the text it was captured with; only its figures are recorded.
      HTMLExtractionOutput output = extractDiagnosticsFromSourceMetadata(
          expected->metadata ? *expected->metadata : nlohmann::json::object(), expected->content);
      // No file is opened and no parser started for a clip, and this branch never adds to the
      // failed or reset counts.
      auto stamp = stampChromeHTMLMetadata(candidate, *expected, capturedSetId, std::move(output));
      if (co_await std::move(stamp)) {
        ++summary.updated;
      } else {
        ++summary.skipped;
      }
    } else {
      ++summary.skipped;
    }
  }
  co_return summary;
}

// Problems come back as a text in the result's error field. The ids 7, 3, 7 and -1 become 3 and 7,
// so requested is 2 and not 4.
asio::awaitable<HTMLReextractResult> DatabaseMaintenanceController::reextractHTMLForItemIds(
    std::vector<std::int64_t> itemIds) {
  std::vector<std::int64_t> ids;
  std::copy_if(itemIds.begin(), itemIds.end(), std::back_inserter(ids),
               [](std::int64_t id) { return id > 0; });
  // std::unique removes only neighbouring duplicates, so the ids have to be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  HTMLReextractResult result;
  result.requested = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) {
    result.error = "no_item_ids";
    co_return result;
  }
  std::string setId = currentSetIdentifierFromDefaults(defaults_);
  if (setId.empty()) {
    result.error = "no_current_set";
    co_return result;
  }
  // Checked before the pass is started, because the coroutine below uses the pointer without a
  // check of its own.
  if (database_ == nullptr) {
    result.error = std::string(kUnavailableError);
    co_return result;
  }
  asio::awaitable<HTMLReextractResult> running =
      platform::ignoringCancellation(reextractHTMLForCurrentSet(std::move(ids), std::move(setId)));
  co_return co_await std::move(running);
}

// Differs from the backfill in that it neither reads nor writes the Set's completion flag, and
// works on the given items only. It expects ids without duplicates, a Set id that is not empty and
// a database.
asio::awaitable<HTMLReextractResult> DatabaseMaintenanceController::reextractHTMLForCurrentSet(
    std::vector<std::int64_t> itemIds, std::string setId) {
  HTMLReextractResult result;
  result.requested = static_cast<std::int64_t>(itemIds.size());
  // The targeted form: the items' earlier stamps do not keep them out.
  auto read = database_->performRead([&itemIds, &setId](SourcesDatabase& database) {
    return database.processing().listHTMLExtractionBackfillCandidates(
        itemIds, setId, static_cast<std::int64_t>(itemIds.size()));
  });
  Candidates candidates = co_await std::move(read);
  // No HTML item among them: nothing to hold the pipeline for.
  if (candidates.empty()) co_return result;

  asio::awaitable<bool> acquire = pipeline_.acquireMaintenanceHold(kMaintenanceHoldTimeout);
  if (!co_await std::move(acquire)) {
    // Nothing has been changed at this point; requested is already filled in, so the caller still
    // sees how many items were asked for.
    result.error = "hold_timeout";
    co_return result;
  }
  // The reset reason is what tells this pass apart from the one in a maintenance run.
  auto pass =
      processHTMLExtractionCandidates(std::move(candidates), setId, std::string(kHTMLReextractResetReason));
  const HTMLBackfillSummary summary = co_await std::move(pass);
  asio::awaitable<void> release = pipeline_.releaseMaintenanceHold();
  co_await std::move(release);
  // Kicked only after the hold is released, and only if some item's content changed and has to be
  // processed again.
  if (summary.resetCount >= 1) pipeline_.kick();

  // Processed can be lower than requested: ids that are not HTML candidates were left out of the
  // list, and the pass stops early on cancellation or a Set change.
  result.processed = summary.processed;
  result.updated = summary.updated;
  result.skipped = summary.skipped;
  result.failed = summary.failed;
  result.resetCount = summary.resetCount;
  co_return result;
}

}  // namespace quorvel
