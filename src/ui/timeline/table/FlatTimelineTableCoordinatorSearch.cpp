// Search results and chat retrieval: both are shown by a reload built from their item headers,
// after the rows shown before are saved to come back when the presentation ends. Chat retrieval
// also numbers the cited items for its session and shows their relevance; that state and the
// header reads live in TimelineRetrievalPresentation.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <utility>

#include "ui/timeline/TimelineRetrievalPresentation.h"

namespace quorvel {

namespace {

// Starts, replaces and ends two overlays on the timeline rows, one for a search and one for chat
// citations. The call that begins an overlay copies snapshot_ and its word total aside, and the
// matching end call hands them back. In between, new input is compared with the context held in
// retrieval_. A real difference raises the context revision, so that rows built for the older
// context fail the stamp test when they arrive. The copy must be taken and the revision raised
// before a reload is scheduled.
std::vector<std::int64_t> headerItemIds(const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) {
    if (header.itemId) ids.push_back(*header.itemId);
  }
  return ids;
}

}  // namespace

std::vector<std::int64_t> FlatTimelineRowRules::dedupePreservingOrder(
    const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> ordered;
  ordered.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    // insert reports whether the id was new, so the first occurrence fixes the position: {4, 9, 4,
    // 2} becomes {4, 9, 2}.
    if (seen.insert(id).second) ordered.push_back(id);
  }
  return ordered;
}

// The result becomes the reload's forceApply. Scores can change while the items stay the same:
// going from {7: 0.5} to {7: 0.6} gives true. Ending a search gives false.
bool FlatTimelineRowRules::searchForceApply(const std::optional<SearchContext>& old,
                                                    const std::optional<SearchContext>& next) {
  if (!next) return false;
  if (!old) {
    // Relevance badges only show for semantic results that carry scores.
    return next->query.scope == SearchScope::semantic && next->similarityScoresByItemId &&
           !next->similarityScoresByItemId->empty();
  }
  return old->similarityScoresByItemId != next->similarityScoresByItemId;
}

bool FlatTimelineRowRules::searchContextChanged(const std::optional<SearchContext>& old,
                                                        const std::optional<SearchContext>& next) {
  if (old.has_value() != next.has_value()) return true;
  if (!old) return false;
  // The count is compared as well as the ids because headerItemIds skips headers without an id:
  // one header with id 1 and a pair of id 1 and no id would give equal lists.
  if (old->headers.size() != next->headers.size()) return true;
  if (old->query.normalizedText() != next->query.normalizedText()) return true;
  if (old->query.scope != next->query.scope) return true;
  if (old->similarityScoresByItemId != next->similarityScoresByItemId) return true;
  // Ids are compared in order, so the same items ranked differently count as a change.
  return headerItemIds(old->headers) != headerItemIds(next->headers);
}

// Null results end the search. Old and new context together give four cases: nothing changed, a
// search begins, it ends, or another replaces it.
void FlatTimelineTableCoordinator::updateSearchResults(std::optional<SearchResults> results) {
  assertOnMainQueue("updateSearchResults(_:)");
  std::optional<SearchContext>& searchContext = retrieval_->searchContext();
  std::optional<SearchContext> next;
  if (results) {
    next = SearchContext{std::move(results->query), std::move(results->headers),
                         std::move(results->similarityScoresByItemId)};
  }
  const bool forceApply = searchForceApply(searchContext, next);
  if (!searchContextChanged(searchContext, next)) {
    // The comparison reads just the ids of the headers, so the newer headers are kept although no
    // reload follows.
    searchContext = std::move(next);
    return;
  }
  // Must precede the stamp taken for the restore below: applySnapshotEnvelope turns away a
  // snapshot whose context revision is not the current one.
  advanceSnapshotContextRevision();
  if (!searchContext) {
    // Saved on the step from no search to a search. When a second search replaces the first,
    // snapshot_ may already hold results, so the earlier copy stays.
    cachedFullSnapshot_ = snapshot_;
    cachedFullSnapshotTotalWords_ = lastSnapshotTotalWords_;
    cachedFullSnapshotNeedsRefresh_ = false;
  } else if (!next) {
    searchContext.reset();
    const bool neededRefresh = std::exchange(cachedFullSnapshotNeedsRefresh_, false);
    clearSelectionState();
    if (cachedFullSnapshot_) {
      // The restore passes no builder commit, so completeApplication records none for these rows;
      // the hash held until now is dropped too.
      lastCommittedBuilderSectionsHash_.reset();
      // The saved rows are the full rows again, shown without a copy kept beside them.
      FlatTimelineSnapshot full = std::move(*cachedFullSnapshot_);
      cachedFullSnapshot_.reset();
      applySnapshot(std::move(full), currentSnapshotFreshnessStamp(), std::nullopt);
      lastSnapshotTotalWords_ = cachedFullSnapshotTotalWords_;
      updateStatistics(lastSnapshotTotalWords_);
      // The saved rows were marked for refresh during the search: they are put back first, and a
      // reload then brings current ones.
      if (neededRefresh) {
        scheduleReload(ReloadReason::presentation, 0, /*coalesceIfPending=*/false,
                       /*invalidateCachedFullSnapshot=*/false,
                       /*forceApply=*/true);
      }
      return;
    }
    lastCommittedBuilderSectionsHash_.reset();
  }
  searchContext = std::move(next);
  // A search that ended without saved rows gets here with no context; during bootstrapping it
  // requests no reload.
  if (!searchContext && isBootstrappingState_) return;
  scheduleReload(ReloadReason::presentation, 0, /*coalesceIfPending=*/false,
                 /*invalidateCachedFullSnapshot=*/false, forceApply);
}

std::optional<std::unordered_map<std::int64_t, double>>
FlatTimelineTableCoordinator::currentChatSimilarityScoresByItemId() const {
  // Null means there is no chat context, while an empty map means there is one without scores.
  if (!retrieval_->chatContext()) return std::nullopt;
  return retrieval_->chatContext()->similarityScoresByItemId;
}

void FlatTimelineTableCoordinator::updateChatRetrievalContext(
    const std::vector<std::int64_t>& itemIds, const std::vector<ChatSemanticCitation>& /*semanticCitations*/,
    const std::unordered_map<std::int64_t, std::int64_t>& citationNumbers, std::int64_t sessionId,
    const std::unordered_map<std::int64_t, double>& similarityScoresByItemId) {
  assertOnMainQueue(
      "updateChatRetrievalContext(itemIds:semanticCitations:citationNumbers:sessionId:"
      "similarityScoresByItemId:)");
  std::vector<std::int64_t> ordered = dedupePreservingOrder(itemIds);
  std::optional<ChatRetrievalContext>& chatContext = retrieval_->chatContext();
  const bool entering = !chatContext;
  // A copy, because chatContext refers to state inside retrieval_, on which further calls are made
  // before the comparison.
  const std::vector<std::int64_t> previousIds =
      chatContext ? chatContext->itemIds : std::vector<std::int64_t>{};
  std::unordered_map<std::int64_t, double> scores;
  if (!ordered.empty() && !similarityScoresByItemId.empty()) {
    // Keeps the scores of cited items alone, so that a stray score does not count as a change: ids
    // {5, 3, 5} with scores {5: 0.9, 8: 0.4} leave {5, 3} and {5: 0.9}.
    for (const std::int64_t id : ordered) {
      if (const auto score = similarityScoresByItemId.find(id); score != similarityScoresByItemId.end())
        scores.emplace(id, score->second);
    }
  }
  const bool sessionChanged = retrieval_->enterSession(sessionId);
  if (entering) {
    cachedChatRestoreSnapshot_ = snapshot_;
    cachedChatRestoreSnapshotTotalWords_ = lastSnapshotTotalWords_;
    beginProgrammaticSwapIfNeeded();
  }
  retrieval_->adoptCitationNumbers(citationNumbers);
  // Order counts: {5, 3} after {3, 5} is a change, and so is the same list in another session.
  const bool idsChanged = entering || sessionChanged || previousIds != ordered;
  const bool scoresChanged = !chatContext || chatContext->similarityScoresByItemId != scores;
  if (idsChanged || scoresChanged) advanceSnapshotContextRevision();

  if (idsChanged) {
    // The reload waits until this callback runs. It holds a weak pointer, so a pending read does
    // not keep the coordinator alive.
    auto onContext = [weak = weak_from_this()] {
      if (const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock()) {
        self->scheduleReload(ReloadReason::presentation, 0, /*coalesceIfPending=*/false,
                             /*invalidateCachedFullSnapshot=*/false,
                             /*forceApply=*/true);
      }
    };
    retrieval_->readContextHeaders(database(), std::move(ordered), std::move(scores), std::move(onContext));
    return;
  }

  retrieval_->readMissingCitationNumbers(database(), ordered);
  if (scoresChanged) {
    chatContext->similarityScoresByItemId = std::move(scores);
    const std::vector<std::int64_t> shown = currentFilteredItemIds();
    const std::unordered_set<std::int64_t> shownSet(shown.begin(), shown.end());
    const std::unordered_set<std::int64_t> contextSet(chatContext->itemIds.begin(),
                                                      chatContext->itemIds.end());
    // Compared as sets, so row order does not matter. If exactly the cited items are shown, new
    // scores need rebuilt caches and a redraw; a missing or extra item needs a reload.
    if (shownSet != contextSet) {
      scheduleReload(ReloadReason::presentation, 0, /*coalesceIfPending=*/false,
                     /*invalidateCachedFullSnapshot=*/false,
                     /*forceApply=*/true);
    } else {
      buildCaches(snapshot_);
      if (TimelineTableSurface* surface = table()) surface->reloadData();
    }
  }
}

void FlatTimelineTableCoordinator::restoreFromChatRetrievalMode() {
  assertOnMainQueue("restoreFromChatRetrievalMode()");
  retrieval_->cancelReads();
  // There can be saved rows without a context, since entry saves them before it starts the header
  // read; they still have to be put back.
  if (!retrieval_->chatContext() && !cachedChatRestoreSnapshot_) return;
  advanceSnapshotContextRevision();
  retrieval_->clearChat();
  beginProgrammaticSwapIfNeeded();
  finishLeave("chat", cachedChatRestoreSnapshot_, cachedChatRestoreSnapshotTotalWords_);
}

}  // namespace quorvel
