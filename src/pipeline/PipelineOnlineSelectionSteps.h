// The online lane's choice of work: one list of candidate headers per dispatch pass, read wider when
// sources held by a cost warning crowd out the rest, and the next item and stage for each free slot
// from that list, without any suspension. The choice itself is the local lane's machinery
// (SelectionSteps) over headers, with the stages in their own order: embeddings first. Runs on the
// orchestrator's queue; never writes to the database. Internal to src/pipeline/.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/PipelineProcessingState.h"
#include "pipeline/PipelineSelectionSteps.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::OnlineSelectionSteps {
 public:
  using Date = std::chrono::system_clock::time_point;
  using Header = PipelineCandidateHeader;
  using Pick = SelectionSteps::Pick<PipelineCandidateHeader>;
  // Reads a page of at most limit headers in the store's order.
  using HeaderFetch = std::function<asio::awaitable<std::vector<Header>>(std::int64_t limit)>;

  // New items are embedded (and so become searchable) before older ones are finished.
  static constexpr std::array<PipelineStage, 4> kOnlineStageOrder = {
      PipelineStage::embeddings, PipelineStage::summary, PipelineStage::title, PipelineStage::tags};
  // The first page holds twice the online limit, within these bounds.
  static constexpr std::int64_t kCandidateLimitFloor = 200;
  static constexpr std::int64_t kCandidateLimitCeiling = 1000;
  // A filtered page this long (or as long as the free slots) is worth dispatching from.
  static constexpr std::int64_t kMinimumUsefulCap = 50;
  // The widest read, in first pages.
  static constexpr std::int64_t kWidestReadFactor = 4;

  OnlineSelectionSteps() = delete;

  // How many headers a pass reads first under the online limit: twice the limit, at least 200 and
  // at most 1000.
  static std::int64_t candidateLimit(std::int64_t onlineLimit);

  // The pass's headers without those of held sources: a first page of candidateLimit headers (at
  // least 1); when held sources took so much of it that fewer than the minimum useful count remain,
  // pages of twice the size up to four first pages, at most three reads in all. Unfiltered when
  // nothing is held.
  static asio::awaitable<std::vector<Header>> onlineCandidateHeadersForDispatch(
      StrictPipelineOrchestrator& self, std::int64_t candidateLimit, std::int64_t availableSlots,
      std::set<std::int64_t> heldSourceIds);
  // The same over any page reader.
  static asio::awaitable<std::vector<Header>> widenedCandidateHeaders(std::int64_t candidateLimit,
                                                                      std::int64_t availableSlots,
                                                                      std::set<std::int64_t> heldSourceIds,
                                                                      HeaderFetch fetch);

  // Appends the headers of the first 200 front-queue entries missing from the list, read by id.
  static asio::awaitable<void> appendFrontQueueHeaders(StrictPipelineOrchestrator& self,
                                                       std::vector<Header>& headers);
  // Drops, in place, the headers whose item's source is held; the rest keep their order.
  static void removeHeldSourceHeaders(std::vector<Header>& headers,
                                      const std::set<std::int64_t>& heldSourceIds);

  // The next item and stage from the list, or none. Skips, in this order: headers in no ready
  // state, of a held source, without an id or excluded; model stages while a manual hold is held;
  // items whose forced request expired at now (the request and its front-queue entries are dropped);
  // embeddings given up for good; stages whose retry time lies after now (deferInterval becomes the
  // shortest such wait in seconds). A lane limit of 0 for the work found leaves a kick behind and
  // gives none.
  static std::optional<Pick> nextOnlineCandidate(StrictPipelineOrchestrator& self,
                                                 const std::vector<Header>& headers, Date now,
                                                 LaneLimits limits, std::optional<double>& deferInterval,
                                                 const std::set<std::int64_t>& excludingItemIds,
                                                 const std::set<std::int64_t>& heldSourceIds);
};

}  // namespace quorvel
