/*
 * Reads pages of candidate headers from the store through `CoreSteps::read`, filters out those of
 * held sources, and picks one item and stage at a time from the resulting vector. Reading and
 * picking are separate: the page readers and the front-queue append are coroutines that may
 * suspend, while `nextOnlineCandidate` is a plain function working on headers already in memory.
 * Eligibility helpers and the final choice come from `SelectionSteps`; this code supplies the
 * header list, the filters and the stage order.
 */
#include "pipeline/PipelineOnlineSelectionSteps.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"

namespace quorvel {

using OnlineSelectionSteps = StrictPipelineOrchestrator::OnlineSelectionSteps;
using SelectionSteps = StrictPipelineOrchestrator::SelectionSteps;

namespace {

bool anyHeaderOfHeldSource(const std::vector<PipelineCandidateHeader>& headers,
                           const std::set<std::int64_t>& heldSourceIds) {
  return std::any_of(headers.begin(), headers.end(), [&heldSourceIds](const PipelineCandidateHeader& header) {
    return heldSourceIds.contains(header.item.sourceId);
  });
}

asio::awaitable<std::vector<PipelineCandidateHeader>> readOnlineHeaderPage(StrictPipelineOrchestrator& self,
                                                                           std::int64_t limit) {
  // Counted per page, not per pass, so a pass that widens twice adds three.
  ++self.state().onlineCandidateHeaderReadCountForTesting;
  auto reading = StrictPipelineOrchestrator::CoreSteps::read(self, [limit](SourcesDatabase& db) {
    return db.processing().listStrictPipelineCandidateHeaders(limit);
  });
  co_return co_await std::move(reading);
}

}  // namespace

std::int64_t OnlineSelectionSteps::candidateLimit(std::int64_t onlineLimit) {
  // Halved first so that no limit, however large, overflows the doubling.
  if (onlineLimit >= kCandidateLimitCeiling / 2) return kCandidateLimitCeiling;
  // A limit of 40 doubles to 80 and is raised to 200; 300 gives 600; 499 gives 998, and from 500
  // on the ceiling has already been returned.
  return std::max(2 * onlineLimit, kCandidateLimitFloor);
}

asio::awaitable<std::vector<PipelineCandidateHeader>> OnlineSelectionSteps::onlineCandidateHeadersForDispatch(
    StrictPipelineOrchestrator& self, std::int64_t candidateLimit, std::int64_t availableSlots,
    std::set<std::int64_t> heldSourceIds) {
  // The lambda is not itself a coroutine: it hands `self` and the limit on as arguments, so the
  // awaitable it returns does not depend on the closure. `self` is held by reference and must
  // outlive the whole read.
  HeaderFetch fetch = [&self](std::int64_t limit) { return readOnlineHeaderPage(self, limit); };
  auto reading =
      widenedCandidateHeaders(candidateLimit, availableSlots, std::move(heldSourceIds), std::move(fetch));
  co_return co_await std::move(reading);
}

// Takes the held ids and the reader by value, so both stay in the coroutine's frame across its
// suspensions.
asio::awaitable<std::vector<PipelineCandidateHeader>> OnlineSelectionSteps::widenedCandidateHeaders(
    std::int64_t candidateLimit, std::int64_t availableSlots, std::set<std::int64_t> heldSourceIds,
    HeaderFetch fetch) {
  const std::int64_t first = std::max<std::int64_t>(candidateLimit, 1);
  // With a first page of 200 and 8 free slots, 50 headers are enough; with 80 free slots, 80 are
  // needed. A first page below 50 lowers the bar to its own size, unless more slots are free.
  const std::int64_t minimumUseful = std::max(availableSlots, std::min(first, kMinimumUsefulCap));
  auto reading = fetch(first);
  std::vector<Header> headers = co_await std::move(reading);
  if (heldSourceIds.empty()) co_return headers;

  // Must be asked before the removal, which erases the evidence. A short page without held sources
  // is returned as it is, since holding did not shorten it.
  const bool crowded = anyHeaderOfHeldSource(headers, heldSourceIds);
  removeHeldSourceHeaders(headers, heldSourceIds);
  if (!crowded || static_cast<std::int64_t>(headers.size()) >= minimumUseful) co_return headers;

  // Each read starts from the top of the store's order again, so a held source with many ready
  // items cannot starve the others of the page.
  const std::int64_t widest = kWidestReadFactor * first;
  // From a first page of 200 the reads ask for 400 and then 800, where `limit` reaches `widest`
  // and the loop ends even if too few headers remain.
  std::int64_t limit = first;
  do {
    limit = std::min(widest, 2 * limit);
    auto widening = fetch(limit);
    headers = co_await std::move(widening);
    removeHeldSourceHeaders(headers, heldSourceIds);
  } while (static_cast<std::int64_t>(headers.size()) < minimumUseful && limit < widest);
  co_return headers;
}

// Appended headers are not filtered by held source here, so `nextOnlineCandidate` has to test the
// source again. The caller's vector is changed after a suspension and must stay alive until then.
asio::awaitable<void> OnlineSelectionSteps::appendFrontQueueHeaders(StrictPipelineOrchestrator& self,
                                                                    std::vector<Header>& headers) {
  if (self.state().frontLLMQueue.empty()) co_return;
  std::vector<std::int64_t> queuedIds = SelectionSteps::frontQueueTopUpIds(self, headers);
  if (queuedIds.empty()) co_return;
  auto lookingUp = CoreSteps::read(self, [ids = std::move(queuedIds)](SourcesDatabase& db) {
    return db.processing().listStrictPipelineCandidateHeadersForItemIds(ids);
  });
  std::vector<Header> queued = co_await std::move(lookingUp);
  std::move(queued.begin(), queued.end(), std::back_inserter(headers));
}

void OnlineSelectionSteps::removeHeldSourceHeaders(std::vector<Header>& headers,
                                                   const std::set<std::int64_t>& heldSourceIds) {
  if (heldSourceIds.empty()) return;
  std::erase_if(headers, [&heldSourceIds](const Header& header) {
    return heldSourceIds.contains(header.item.sourceId);
  });
}

std::optional<OnlineSelectionSteps::Pick> OnlineSelectionSteps::nextOnlineCandidate(
    StrictPipelineOrchestrator& self, const std::vector<Header>& headers, Date now, LaneLimits limits,
    std::optional<double>& deferInterval, const std::set<std::int64_t>& excludingItemIds,
    const std::set<std::int64_t>& heldSourceIds) {
  if (headers.empty()) return std::nullopt;
  const PipelineOrchestratorState& s = self.state();
  SelectionSteps::Scan<SelectionSteps::HeaderRef> scan;
  for (const Header& header : headers) {
    const std::optional<PipelineStage> stage = SelectionSteps::readyStage(header.state);
    if (!stage || heldSourceIds.contains(header.item.sourceId) || !header.item.id) continue;
    const std::int64_t itemId = *header.item.id;
    // Excluding the ids already picked lets repeated calls over one list yield different items.
    if (excludingItemIds.contains(itemId)) continue;
    // Every model stage is model work here: the online lane never asks whether stored output
    // could settle it.
    const bool needsModel = requiresLLM(*stage);
    // Before the expiry test: a held model stage keeps its forced request, expired or not.
    if (s.manualLLMHoldCount >= 1 && needsModel) {
      // The stage counts as work seen for the lane limit check below, though it is never admitted
      // to the scan.
      scan.sawLLMWork = true;
      continue;
    }
    if (SelectionSteps::expireForcedRequestIfDue(self, itemId, now)) continue;
    const std::optional<double> retryNotBefore = header.retryNotBeforeSeconds(*stage);
    // Given up for good: no deadline to wait for either.
    if (*stage == PipelineStage::embeddings && EmbeddingTerminalFailure::isTerminalRetry(retryNotBefore))
      continue;
    if (const std::optional<double> wait = SelectionSteps::pendingRetryWait(retryNotBefore, now)) {
      // The wait is noted even if another item is picked, so a caller can get both a pick and a
      // deferral. A waiting item sets neither work flag.
      SelectionSteps::noteDeferral(deferInterval, *wait);
      continue;
    }
    if (needsModel) {
      scan.sawLLMWork = true;
    } else {
      scan.sawEmbeddingWork = true;
    }
    scan.admit(SelectionSteps::HeaderRef{header.item, header}, itemId, *stage);
  }
  // Checked only after the loop, because it depends on the kinds of work seen across the whole
  // list.
  if (SelectionSteps::laneLimitBlocks(self, scan, limits)) return std::nullopt;
  std::optional<SelectionSteps::Pick<SelectionSteps::HeaderRef>> chosen =
      SelectionSteps::selectFromScan(self, scan, kOnlineStageOrder, now);
  if (!chosen) return std::nullopt;
  return Pick{chosen->first.header, chosen->second};
}

}  // namespace quorvel
