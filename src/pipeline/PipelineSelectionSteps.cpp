/*
 * Narrows a page of waiting items down to one item and the stage to run for it. nextCandidate
 * reads the page, adds queued items that it lacks, reads the facts for all of them and sorts the
 * eligible ones into a Scan with one bucket per stage. The choice then tries the front queue,
 * forced items, visible items and finally the rest; all but the queue go through a round robin
 * over namespaces. Choosing is not a pure query: it removes queue entries, drops expired requests
 * and moves the round robin on. The template helpers serve full candidates, headers and header
 * references alike.
 */
#include "pipeline/PipelineSelectionSteps.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "pipeline/PipelineCoreSteps.h"
#include "pipeline/PipelineOrchestratorState.h"
#include "pipeline/PipelinePredicateSteps.h"

namespace quorvel {

using SelectionSteps = StrictPipelineOrchestrator::SelectionSteps;
using PredicateSteps = StrictPipelineOrchestrator::PredicateSteps;
using State = PipelineOrchestratorState;

namespace {

// The path up to its last "/": "/" for a file at the root, none without a "/".
std::optional<std::string_view> namespaceParentFolder(std::string_view path) {
  // "/notes/a.md" gives "/notes", "/a.md" gives "/" and "a.md" gives nothing.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The source id in front keeps equal folders of different sources apart: source 4 with
// "notes/a.md" becomes "4::notes".
std::optional<std::string> folderNamespace(std::int64_t sourceId, std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string_view> parent = namespaceParentFolder(path);
  if (!parent || parent->empty()) return std::nullopt;
  return std::to_string(sourceId) + "::" + std::string(*parent);
}

// The round robin's order within a group: later modification first, then the larger id (none
// counting as 0).
template <class C>
bool servedBefore(const C& lhs, const C& rhs) {
  if (lhs.item.modifiedAt != rhs.item.modifiedAt) return lhs.item.modifiedAt > rhs.item.modifiedAt;
  return lhs.item.id.value_or(0) > rhs.item.id.value_or(0);
}

// A text that is blank after trimming, or that is the placeholder of a failed summary, counts as
// no summary.
bool usableSummary(const std::optional<std::string>& summaryText) {
  if (!summaryText) return false;
  const std::string_view trimmed = trimmedView(*summaryText);
  return !trimmed.empty() && !ProcessingStateStore::isMicroSummaryFailurePlaceholder(trimmed);
}

// Tags made at the very moment of the last modification still count as fresh; tags without a
// timestamp do not.
bool freshTags(const PipelineSchedulingFacts& facts, const Item& item) {
  return facts.hasLLMTags && facts.tagsLLMTimestamp && *facts.tagsLLMTimestamp >= item.modifiedAt;
}

}  // namespace

// ---- The local lane -----------------------------------------------------------------------------

asio::awaitable<std::optional<SelectionSteps::Pick<PipelineCandidate>>> SelectionSteps::nextCandidate(
    StrictPipelineOrchestrator& self, Date now, LaneLimits limits, std::optional<double>& deferInterval,
    std::set<std::int64_t> excludingItemIds) {
  // The reads come first and the decisions after them. deferInterval goes in and out: it ends as
  // the shortest retry wait met, or the caller's own value if that is shorter, so it can be set
  // even when nothing is chosen.
  State& s = self.state();
  asio::awaitable<std::vector<PipelineCandidate>> paging = readCandidatePage(self, kCandidatePageLimit);
  std::vector<PipelineCandidate> candidates = co_await std::move(paging);

  // A queued item that fell outside the page can still be chosen.
  if (!s.frontLLMQueue.empty()) {
    // Only ids missing from the page are looked up, so appending the answer does not list a page
    // item twice.
    std::vector<std::int64_t> queuedIds = frontQueueTopUpIds(self, candidates);
    if (!queuedIds.empty()) {
      asio::awaitable<std::vector<PipelineCandidate>> lookingUp =
          CoreSteps::read(self, [ids = std::move(queuedIds)](SourcesDatabase& db) {
            return db.processing().listStrictPipelineCandidatesForItemIds(ids);
          });
      std::vector<PipelineCandidate> queued = co_await std::move(lookingUp);
      std::move(queued.begin(), queued.end(), std::back_inserter(candidates));
    }
  }
  if (candidates.empty()) co_return std::nullopt;

  asio::awaitable<PipelineSchedulingFactsMap> readingFacts = readSchedulingFacts(self, candidates);
  const PipelineSchedulingFactsMap facts = co_await std::move(readingFacts);

  // From here to the answer nothing suspends: the fields changed below and the choice agree.
  Scan<PipelineCandidate> scan;
  for (PipelineCandidate& candidate : candidates) {
    const std::optional<PipelineStage> stage = readyStage(candidate.state);
    if (!stage || !candidate.item.id) continue;
    const std::int64_t itemId = *candidate.item.id;
    const auto itemFacts = facts.find(itemId);
    // An item can lack facts, for example if it went away between the two reads; it is passed over
    // and not judged on defaults.
    if (itemFacts == facts.end() || excludingItemIds.contains(itemId)) continue;
    // Changes the state as well as testing it. An item whose request has just expired sits out
    // this scan and competes as an ordinary one in the next.
    if (expireForcedRequestIfDue(self, itemId, now)) continue;
    // A model stage that can be closed from stored data counts as local work, so a manual hold
    // does not stop it.
    const bool needsModel = requiresLLM(*stage) && !canAdvanceLocally(*stage, candidate, itemFacts->second,
                                                                      kMaximumEmbeddingRetries);
    if (s.manualLLMHoldCount >= 1 && needsModel) {
      // Noted although the item is held back, so the lane limit below still judges this scan as
      // one with model work.
      scan.sawLLMWork = true;
      continue;
    }
    // Comes before the two work flags: an item waiting for its retry time must not make a full
    // lane block the others.
    if (const std::optional<double> wait =
            pendingRetryWait(itemFacts->second.controlInfo.retryNotBeforeSeconds(*stage), now)) {
      noteDeferral(deferInterval, *wait);
      continue;
    }
    if (*stage == PipelineStage::embeddings) scan.sawEmbeddingWork = true;
    if (needsModel) scan.sawLLMWork = true;
    scan.admit(std::move(candidate), itemId, *stage);
  }
  // The limits apply to the scan as a whole, not to single items, so they can be tested only after
  // the loop.
  if (laneLimitBlocks(self, scan, limits)) co_return std::nullopt;
  co_return selectFromScan(self, scan, kLocalStageOrder, now);
}

// ---- Pure tests ---------------------------------------------------------------------------------

std::optional<PipelineStage> SelectionSteps::readyStage(PipelineProcessingState state) {
  // A state that is no stage's ready state gives nothing, and the scan then leaves the item out.
  for (const PipelineStage stage : kPipelineStages) {
    if (readyState(stage) == state) return stage;
  }
  return std::nullopt;
}

// Tells whether the stage can be closed without a model or embedding run. It works from the facts
// passed in and reads neither the store nor the orchestrator's state.
bool SelectionSteps::canAdvanceLocally(PipelineStage stage, const PipelineCandidate& candidate,
                                       const PipelineSchedulingFacts& facts,
                                       std::int64_t maximumEmbeddingRetries) {
  switch (stage) {
    case PipelineStage::embeddings:
      // Any disposition from the bookkeeping test will do; which one it is makes no difference
      // here.
      return PredicateSteps::noContentDispositionForBookkeeping(candidate.item, candidate.state,
                                                                facts.controlInfo.embeddingRetryCount,
                                                                facts.hasChunks, maximumEmbeddingRetries)
          .has_value();
    case PipelineStage::summary:
      // Stricter than the later stages because the item can go straight to complete from here.
      // Chunks are required in each case; an internal source needs nothing more, while others need
      // summary, title and tags together. A good summary without a model title therefore still
      // needs the model.
      return facts.hasChunks &&
             (facts.sourceIsInternal ||
              (usableSummary(facts.summaryText) && facts.hasModelTitle && freshTags(facts, candidate.item)));
    case PipelineStage::title:
      // Unlike tags, a title is not compared with the modification time.
      return facts.hasModelTitle;
    case PipelineStage::tags:
      return freshTags(facts, candidate.item);
  }
  return false;
}

// Falls back step by step. In source 4, the filepath "notes/a.md" gives "4::notes"; with the
// filepath "a.md" and the display name "b/c.md" it is "4::b"; with no folder in either it is
// "source-4". A declared namespace is used without the source id, so items of several sources can
// share one group.
std::string SelectionSteps::namespaceFor(const Item& item) {
  if (std::optional<std::string> declared = item.metadataString("namespace");
      declared && !declared->empty()) {
    return std::move(*declared);
  }
  if (const std::optional<std::string> filepath = item.metadataString("filepath")) {
    if (std::optional<std::string> key = folderNamespace(item.sourceId, *filepath)) return std::move(*key);
  }
  if (std::optional<std::string> key = folderNamespace(item.sourceId, item.displayName))
    return std::move(*key);
  return "source-" + std::to_string(item.sourceId);
}

// Takes the key after the last one served and wraps round. Among a, b and c, b is followed by c
// and c by a; if the last key is no longer there, the turn starts again at a.
std::optional<std::string> SelectionSteps::selectNextNamespace(const std::set<std::string>& keys,
                                                               const std::optional<std::string>& last,
                                                               PipelineStage /*stage*/) {
  // A std::set of strings orders by bytes, which for UTF-8 is code-point order.
  if (keys.empty()) return std::nullopt;
  if (last) {
    if (auto found = keys.find(*last); found != keys.end()) {
      ++found;
      return found == keys.end() ? *keys.begin() : *found;
    }
  }
  return *keys.begin();
}

// ---- Shared by both lanes -----------------------------------------------------------------------

asio::awaitable<std::vector<PipelineCandidate>> SelectionSteps::readCandidatePage(
    StrictPipelineOrchestrator& self, std::int64_t limit) {
  asio::awaitable<std::vector<PipelineCandidate>> reading = CoreSteps::read(
      self, [limit](SourcesDatabase& db) { return db.processing().listStrictPipelineCandidates(limit); });
  co_return co_await std::move(reading);
}

template <class C>
asio::awaitable<PipelineSchedulingFactsMap> SelectionSteps::readSchedulingFacts(
    StrictPipelineOrchestrator& self, const std::vector<C>& list) {
  // Candidates without an id are left out, as facts are looked up by id. The settings are captured
  // by reference and must outlive the read.
  std::vector<std::int64_t> itemIds;
  itemIds.reserve(list.size());
  for (const C& candidate : list) {
    if (candidate.item.id) itemIds.push_back(*candidate.item.id);
  }
  // The language is taken inside the read, as the facts are.
  asio::awaitable<PipelineSchedulingFactsMap> reading = CoreSteps::read(
      self, [ids = std::move(itemIds), &defaults = self.state().defaults](SourcesDatabase& db) {
        return db.processing().pipelineSchedulingFacts(ids, rawValue(LanguageSettings::current(defaults)));
      });
  co_return co_await std::move(reading);
}
template <class C>
std::vector<std::int64_t> SelectionSteps::frontQueueTopUpIds(const StrictPipelineOrchestrator& self,
                                                             const std::vector<C>& list) {
  // Looks at the first places of the queue only, counting those already listed. With the queue [5,
  // 8, 9] inside that range and 8 in the list, the answer is [5, 9], still in queue order.
  const std::vector<std::int64_t>& queue = self.state().frontLLMQueue;
  std::unordered_set<std::int64_t> listed;
  for (const C& candidate : list) {
    if (candidate.item.id) listed.insert(*candidate.item.id);
  }
  std::vector<std::int64_t> ids;
  const std::size_t lookAhead = std::min(queue.size(), kFrontQueueLookAhead);
  for (std::size_t index = 0; index < lookAhead; ++index) {
    if (!listed.contains(queue[index])) ids.push_back(queue[index]);
  }
  return ids;
}

// False covers both an item that was never forced and one whose request still runs. A request is
// due at its exact expiry: made at second 100 for 30 s, it is removed at 130, together with its
// queue entry.
bool SelectionSteps::expireForcedRequestIfDue(StrictPipelineOrchestrator& self, std::int64_t itemId,
                                              Date now) {
  State& s = self.state();
  const auto forced = s.forcedLLM.find(itemId);
  if (forced == s.forcedLLM.end() || forced->second > now) return false;
  s.forcedLLM.erase(forced);
  std::erase(s.frontLLMQueue, itemId);
  return true;
}

// A retry time of 1000.5 seen at 1000 leaves a wait of 0.5; at 1000.5 or later there is none, and
// the item may be chosen.
std::optional<double> SelectionSteps::pendingRetryWait(std::optional<double> retryNotBeforeSeconds,
                                                       Date now) {
  if (!retryNotBeforeSeconds) return std::nullopt;
  const double wait = *retryNotBeforeSeconds - secondsSince1970(now);
  if (!(wait > 0)) return std::nullopt;
  return wait;
}

// Keeps the shortest wait, so that the earliest retry is not slept through: 12 followed by 5
// leaves 5.
void SelectionSteps::noteDeferral(std::optional<double>& deferInterval, double wait) {
  deferInterval = deferInterval ? std::min(*deferInterval, wait) : wait;
}

// With a model limit of 0 and an embedding limit of 2, a scan that saw both kinds is blocked,
// while one with embeddings alone goes on.
template <class C>
bool SelectionSteps::laneLimitBlocks(StrictPipelineOrchestrator& self, const Scan<C>& scan,
                                     LaneLimits limits) {
  // Model work decides alone when there is any: embeddings may still run beside it.
  const bool blocked = scan.sawLLMWork ? limits.llm < 1 : scan.sawEmbeddingWork && limits.embeddings < 1;
  if (!blocked) return false;
  // The blocked work is left on record as a pending kick, since this scan returns nothing although
  // there was something to do.
  CoreSteps::bumpKickVersion(self);
  self.state().pendingKick = true;
  return true;
}

// The front queue goes first and takes no account of stage order or namespace turns.
template <class C>
std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectFromScan(
    StrictPipelineOrchestrator& self, const Scan<C>& scan, std::span<const PipelineStage> stageOrder,
    Date now) {
  if (std::optional<Pick<C>> queued = takeFromFrontQueue(self, scan)) return queued;
  return selectByPreference(self, scan.buckets, stageOrder, now);
}

// Walks from the head and cleans up on the way. Take the queue [4, 6, 9], where 4 has no request
// left, 6 is requested but not eligible and 9 is eligible: 4 is removed, 6 is stepped over, 9 is
// returned and the queue is then [6].
template <class C>
std::optional<SelectionSteps::Pick<C>> SelectionSteps::takeFromFrontQueue(StrictPipelineOrchestrator& self,
                                                                          const Scan<C>& scan) {
  State& s = self.state();
  std::vector<std::int64_t>& queue = s.frontLLMQueue;
  std::size_t position = 0;
  while (position < queue.size()) {
    const std::int64_t itemId = queue[position];
    if (const auto eligible = scan.eligibleById.find(itemId); eligible != scan.eligibleById.end()) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
      const auto& [stage, index] = eligible->second;
      return Pick<C>{scan.buckets.at(stage)[index], stage};
    }
    if (!s.forcedLLM.contains(itemId)) {
      // Stale: its forced request is gone.
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
      continue;
    }
    // Still requested but not able to run now, for instance because of a retry wait, so it keeps
    // its place for a later scan.
    ++position;
  }
  return std::nullopt;
}

// Each pass goes through the whole stage order before the next one begins, so a forced item in a
// late stage comes before a visible one in an early stage.
template <class C>
std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectByPreference(
    StrictPipelineOrchestrator& self, const Buckets<C>& buckets, std::span<const PipelineStage> stageOrder,
    Date now) {
  State& s = self.state();
  const Filter<C> forced = [&s](const C& candidate) {
    return candidate.item.id && s.forcedLLM.contains(*candidate.item.id);
  };
  if (std::optional<Pick<C>> chosen = selectCandidate(self, buckets, stageOrder, forced)) {
    // Only the queue entry goes. The forced entry stays until it expires, so the item's later
    // stages are preferred too.
    std::erase(s.frontLLMQueue, *chosen->first.item.id);
    return chosen;
  }
  const Filter<C> visible = [&self, now](const C& candidate) {
    return isVisiblePreferred(self, candidate, now);
  };
  if (std::optional<Pick<C>> chosen = selectCandidate(self, buckets, stageOrder, visible)) return chosen;
  // An empty filter lets all candidates through.
  return selectCandidate(self, buckets, stageOrder, Filter<C>());
}

// The first stage in the order that has a passing candidate wins; later stages are not looked at,
// however recent their items are.
template <class C>
std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectCandidate(
    StrictPipelineOrchestrator& self, const Buckets<C>& buckets, std::span<const PipelineStage> stageOrder,
    const Filter<C>& filter) {
  for (const PipelineStage stage : stageOrder) {
    const auto bucket = buckets.find(stage);
    if (bucket == buckets.end() || bucket->second.empty()) continue;
    // Constructed, never assigned: a HeaderRef cannot be.
    if (filter) {
      // Filters into a copy, so the bucket stays whole for the passes that follow.
      std::vector<C> kept;
      std::copy_if(bucket->second.begin(), bucket->second.end(), std::back_inserter(kept), filter);
      if (kept.empty()) continue;
      if (std::optional<C> picked = pickCandidate(self, kept, stage))
        return Pick<C>{std::move(*picked), stage};
    } else if (std::optional<C> picked = pickCandidate(self, bucket->second, stage)) {
      return Pick<C>{std::move(*picked), stage};
    }
  }
  return std::nullopt;
}

// The turn is remembered per stage and shared by the forced, visible and ordinary passes. If
// "4::a" was served last and "4::b" also has items, "4::b" is next, whatever the number or age of
// the items in "4::a".
template <class C>
std::optional<C> SelectionSteps::pickCandidate(StrictPipelineOrchestrator& self,
                                               const std::vector<C>& candidates, PipelineStage stage) {
  std::map<PipelineStage, std::string>& lastServed = self.state().lastProcessedNamespace;
  std::map<std::string, std::vector<C>> groups = groupByNamespace(candidates);
  std::set<std::string> keys;
  // The map is already in key order, so inserting at the end is a fitting hint.
  for (const auto& entry : groups) keys.insert(keys.end(), entry.first);
  const auto last = lastServed.find(stage);
  const std::optional<std::string> next = selectNextNamespace(
      keys, last == lastServed.end() ? std::nullopt : std::optional<std::string>(last->second), stage);
  const auto group = next ? groups.find(*next) : groups.end();
  if (group == groups.end() || group->second.empty()) {
    // Forgetting the last turn makes the next choice for this stage start at the first namespace.
    lastServed.erase(stage);
    return std::nullopt;
  }
  std::vector<C>& members = group->second;
  // The smallest in serving order is the one modified last; of two with equal times, ids 5 and 9,
  // it is 9.
  const auto first = std::min_element(members.begin(), members.end(), servedBefore<C>);
  lastServed[stage] = *next;
  // Moves out of the local group, which is a copy, so the caller's bucket is not emptied.
  return std::move(*first);
}

// Copies the candidates and keeps their list order within each group.
template <class C>
std::map<std::string, std::vector<C>> SelectionSteps::groupByNamespace(const std::vector<C>& candidates) {
  std::map<std::string, std::vector<C>> groups;
  for (const C& candidate : candidates) groups[namespaceFor(candidate.item)].push_back(candidate);
  return groups;
}

// The item's path must equal the text given to promoteVisible. An expired boost that is still in
// the map does not count, not even at the exact moment of its expiry.
bool SelectionSteps::isVisiblePreferred(const StrictPipelineOrchestrator& self, const Item& item, Date now) {
  const std::map<std::string, Date>& boosts = self.state().boostedPaths;
  const auto boost = boosts.find(PredicateSteps::path(item));
  return boost != boosts.end() && boost->second > now;
}

// ---- The element types --------------------------------------------------------------------------

#define QUORVEL_SELECTION_STEPS_FOR(C)                                                                       \
  template asio::awaitable<PipelineSchedulingFactsMap> SelectionSteps::readSchedulingFacts<C>(               \
      StrictPipelineOrchestrator&, const std::vector<C>&);                                                   \
  template std::vector<std::int64_t> SelectionSteps::frontQueueTopUpIds<C>(                                  \
      const StrictPipelineOrchestrator&, const std::vector<C>&);                                             \
  template bool SelectionSteps::laneLimitBlocks<C>(StrictPipelineOrchestrator&, const Scan<C>&, LaneLimits); \
  template std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectFromScan<C>(                         \
      StrictPipelineOrchestrator&, const Scan<C>&, std::span<const PipelineStage>, Date);                    \
  template std::optional<SelectionSteps::Pick<C>> SelectionSteps::takeFromFrontQueue<C>(                     \
      StrictPipelineOrchestrator&, const Scan<C>&);                                                          \
  template std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectByPreference<C>(                     \
      StrictPipelineOrchestrator&, const Buckets<C>&, std::span<const PipelineStage>, Date);                 \
  template std::optional<SelectionSteps::Pick<C>> SelectionSteps::selectCandidate<C>(                        \
      StrictPipelineOrchestrator&, const Buckets<C>&, std::span<const PipelineStage>, const Filter<C>&);     \
  template std::optional<C> SelectionSteps::pickCandidate<C>(StrictPipelineOrchestrator&,                    \
                                                             const std::vector<C>&, PipelineStage);          \
  template std::map<std::string, std::vector<C>> SelectionSteps::groupByNamespace<C>(const std::vector<C>&);

// The template bodies are in this source file, so each element type that other sources use must be
// instantiated here; a type left out would fail at link time.
QUORVEL_SELECTION_STEPS_FOR(PipelineCandidate)
QUORVEL_SELECTION_STEPS_FOR(PipelineCandidateHeader)
QUORVEL_SELECTION_STEPS_FOR(SelectionSteps::HeaderRef)

#undef QUORVEL_SELECTION_STEPS_FOR

}  // namespace quorvel
