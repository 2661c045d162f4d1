// The choice of the next item and stage: the local lane's next candidate from one page of ready
// items and their scheduling facts, and the machinery both lanes choose with once they have found
// the eligible work: the lane-limit check, the front queue, the forced, visible and plain passes and
// a per-stage round robin over namespace groups (an item's explicit namespace, else its source and
// parent folder), the most recently modified item first within a group. The templates work on
// candidates (with their text), on candidate headers (without it) and on references to headers.
// Nothing here writes to the database; everything runs on the orchestrator's queue. Internal to
// src/pipeline/.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/ThrottleMode.h"
#include "database/Item.h"
#include "database/processing/PipelineCandidates.h"
#include "database/processing/PipelineProcessingState.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class StrictPipelineOrchestrator::SelectionSteps {
 public:
  using Date = std::chrono::system_clock::time_point;

  // A unit of work: the item and the stage it is ready for.
  template <class C>
  using Pick = std::pair<C, PipelineStage>;
  template <class C>
  using Buckets = std::map<PipelineStage, std::vector<C>>;
  // A header of a list that outlives the choice: the online lane chooses among these, so that no
  // header is copied before it is chosen.
  struct HeaderRef {
    const Item& item;
    const PipelineCandidateHeader& header;
  };
  // Keeps a candidate; an empty filter keeps every one.
  template <class C>
  using Filter = std::function<bool(const C&)>;

  // What one scan over a list of candidates found: the eligible ones per stage, in list order, and
  // whether the work found (eligible or held back) needs a model or embeddings.
  template <class C>
  struct Scan {
    Buckets<C> buckets;
    // Where each eligible item stands: its stage and its place in that stage's bucket.
    std::map<std::int64_t, std::pair<PipelineStage, std::size_t>> eligibleById;
    bool sawLLMWork = false;
    bool sawEmbeddingWork = false;

    void admit(C candidate, std::int64_t itemId, PipelineStage stage) {
      std::vector<C>& bucket = buckets[stage];
      eligibleById[itemId] = {stage, bucket.size()};
      bucket.push_back(std::move(candidate));
    }
  };

  // One page of ready items, and at most as many front-queue entries looked up beyond it.
  static constexpr std::int64_t kCandidatePageLimit = 200;
  static constexpr std::size_t kFrontQueueLookAhead = 200;
  // The embedding retry limit of the no-content test behind canAdvanceLocally.
  static constexpr std::int64_t kMaximumEmbeddingRetries = 10;
  // The local lane finishes items before it starts new ones.
  static constexpr std::array<PipelineStage, 4> kLocalStageOrder = {
      PipelineStage::tags, PipelineStage::title, PipelineStage::summary, PipelineStage::embeddings};

  SelectionSteps() = delete;

  // ---- The local lane ---------------------------------------------------------------------------

  // The next item and stage of the local lane, or none. Candidates whose retry deadline lies after
  // now are skipped, and deferInterval becomes the shortest such wait in seconds (it is left alone
  // when none was skipped for that reason). A lane limit of 0 for the work found leaves a kick
  // behind and gives none. Reads at most three times; never writes to the database.
  static asio::awaitable<std::optional<Pick<PipelineCandidate>>> nextCandidate(
      StrictPipelineOrchestrator& self, Date now, LaneLimits limits, std::optional<double>& deferInterval,
      std::set<std::int64_t> excludingItemIds);

  // ---- Pure tests -------------------------------------------------------------------------------

  // The stage each of the four ready states waits for; none for the other states.
  static std::optional<PipelineStage> readyStage(PipelineProcessingState state);
  // Whether the stage can be settled without the local helper: embeddings of an item that will be
  // finished as having no usable text; summary of an item with chunks whose source is internal or
  // whose summary, title and tags are already stored; a stored title; tags stamped no earlier than
  // the item's last modification.
  static bool canAdvanceLocally(PipelineStage stage, const PipelineCandidate& candidate,
                                const PipelineSchedulingFacts& facts, std::int64_t maximumEmbeddingRetries);
  // The item's round-robin group: its metadata "namespace", else "<source id>::<parent folder>" of
  // its "filepath" or display name, else "source-<source id>".
  static std::string namespaceFor(const Item& item);
  // The key after last in code-point order (letter case counts: "Zeta" before "alpha"), wrapping to
  // the first; the first when last is none or gone; none for no keys. The stage plays no part.
  static std::optional<std::string> selectNextNamespace(const std::set<std::string>& keys,
                                                        const std::optional<std::string>& last,
                                                        PipelineStage stage);

  // ---- Shared by both lanes ---------------------------------------------------------------------

  // One page of ready items in the store's order, read on the pipeline's read queue; empty when the
  // read fails.
  static asio::awaitable<std::vector<PipelineCandidate>> readCandidatePage(StrictPipelineOrchestrator& self,
                                                                           std::int64_t limit);
  // The scheduling facts of the listed items that have an id, with the summary of the current Set's
  // language; items the read misses have no entry.
  template <class C>
  static asio::awaitable<PipelineSchedulingFactsMap> readSchedulingFacts(StrictPipelineOrchestrator& self,
                                                                         const std::vector<C>& list);

  // The first 200 front-queue entries not among the list's items, in queue order: what a lane
  // reads by id and appends to its page.
  template <class C>
  static std::vector<std::int64_t> frontQueueTopUpIds(const StrictPipelineOrchestrator& self,
                                                      const std::vector<C>& list);
  // When the item's forced request has expired at now, drops it and the item's front-queue
  // entries; true then.
  static bool expireForcedRequestIfDue(StrictPipelineOrchestrator& self, std::int64_t itemId, Date now);
  // The seconds from now until a retry deadline (seconds since 1970) that lies after now; none
  // for no deadline or one that has come.
  static std::optional<double> pendingRetryWait(std::optional<double> retryNotBeforeSeconds, Date now);
  // deferInterval becomes the shorter of itself and the wait.
  static void noteDeferral(std::optional<double>& deferInterval, double wait);
  // True, with kickVersion bumped and pendingKick set, when the work found may not run now: model
  // work with an llm limit below 1, or only embeddings work with an embeddings limit below 1.
  template <class C>
  static bool laneLimitBlocks(StrictPipelineOrchestrator& self, const Scan<C>& scan, LaneLimits limits);
  // The front queue, then the forced, visible and plain passes over the stages in order.
  template <class C>
  static std::optional<Pick<C>> selectFromScan(StrictPipelineOrchestrator& self, const Scan<C>& scan,
                                               std::span<const PipelineStage> stageOrder, Date now);
  // The first front-queue entry that is eligible, removed from the queue; entries no longer forced
  // are removed on the way, forced ones that are not eligible now stay.
  template <class C>
  static std::optional<Pick<C>> takeFromFrontQueue(StrictPipelineOrchestrator& self, const Scan<C>& scan);
  // Forced items first (the one chosen leaves the front queue), then visible ones, then any.
  template <class C>
  static std::optional<Pick<C>> selectByPreference(StrictPipelineOrchestrator& self,
                                                   const Buckets<C>& buckets,
                                                   std::span<const PipelineStage> stageOrder, Date now);
  // For the first stage in order whose bucket holds a candidate the filter keeps: the round robin's
  // pick among those.
  template <class C>
  static std::optional<Pick<C>> selectCandidate(StrictPipelineOrchestrator& self, const Buckets<C>& buckets,
                                                std::span<const PipelineStage> stageOrder,
                                                const Filter<C>& filter);
  // The stage's next namespace group after the one it served last, and in it the most recently
  // modified item (the larger id among equal dates); remembered for the stage. Nothing, and the
  // stage's memory forgotten, for no candidates.
  template <class C>
  static std::optional<C> pickCandidate(StrictPipelineOrchestrator& self, const std::vector<C>& candidates,
                                        PipelineStage stage);
  // The candidates by namespace key, each list in input order.
  template <class C>
  static std::map<std::string, std::vector<C>> groupByNamespace(const std::vector<C>& candidates);

  // The item's path carries a visibility boost that has not expired at now.
  static bool isVisiblePreferred(const StrictPipelineOrchestrator& self, const Item& item, Date now);
  template <class C>
  static bool isVisiblePreferred(const StrictPipelineOrchestrator& self, const C& candidate, Date now) {
    return isVisiblePreferred(self, candidate.item, now);
  }
};

}  // namespace quorvel
