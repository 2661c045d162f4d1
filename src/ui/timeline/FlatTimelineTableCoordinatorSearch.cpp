// Search results and chat retrieval: both are shown by a reload built from their item headers,
// after the rows shown before are saved to come back when the presentation ends. Chat retrieval
// also numbers the cited items for its session and shows their relevance.
#include "ui/timeline/FlatTimelineTableCoordinator.h"

#include <algorithm>
#include <utility>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/MainQueue.h"
#include "ui/timeline/FlatTimelineTableCoordinatorTasks.h"

namespace quorvel {

namespace {

std::vector<std::int64_t> headerItemIds(const std::vector<ItemHeader>& headers) {
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) {
    if (header.itemId) ids.push_back(*header.itemId);
  }
  return ids;
}

}  // namespace

// The first occurrence of an id fixes its place and later ones are dropped: {7, 3, 7, 5} gives {7,
// 3, 5}.
std::vector<std::int64_t> FlatTimelineTableCoordinator::dedupePreservingOrder(
    const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> ordered;
  ordered.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    if (seen.insert(id).second) ordered.push_back(id);
  }
  return ordered;
}

// Decides the forceApply flag of the reload in updateSearchResults. Between two searches a
// difference in scores sets it, and missing scores differ from an empty map; leaving a search
// never sets it.
bool FlatTimelineTableCoordinator::searchForceApply(const std::optional<SearchContext>& old,
                                                    const std::optional<SearchContext>& next) {
  if (!next) return false;
  if (!old) {
    // Relevance badges only show for semantic results that carry scores.
    return next->query.scope == SearchScope::semantic && next->similarityScoresByItemId &&
           !next->similarityScoresByItemId->empty();
  }
  return old->similarityScoresByItemId != next->similarityScoresByItemId;
}

// Builds the two id lists only when the cheaper comparisons all match. The lists are compared in
// order, so the same items ranked differently count as a change.
bool FlatTimelineTableCoordinator::searchContextChanged(const std::optional<SearchContext>& old,
                                                        const std::optional<SearchContext>& next) {
  if (old.has_value() != next.has_value()) return true;
  if (!old) return false;
  if (old->headers.size() != next->headers.size()) return true;
  if (old->query.normalizedText() != next->query.normalizedText()) return true;
  if (old->query.scope != next->query.scope) return true;
  if (old->similarityScoresByItemId != next->similarityScoresByItemId) return true;
  return headerItemIds(old->headers) != headerItemIds(next->headers);
}

void FlatTimelineTableCoordinator::updateSearchResults(std::optional<SearchResults> results) {
  assertOnMainQueue("updateSearchResults(_:)");
  std::optional<SearchContext> next;
  if (results) {
    next = SearchContext{std::move(results->query), std::move(results->headers),
                         std::move(results->similarityScoresByItemId)};
  }
  const bool forceApply = searchForceApply(searchContext_, next);
  if (!searchContextChanged(searchContext_, next)) {
    // Fields that are not compared may still differ, so the newer context is kept, without a
    // reload.
    searchContext_ = std::move(next);
    return;
  }
  advanceSnapshotContextRevision();
  // The full rows are saved only on entering a search. Between two searches snapshot_ may already
  // hold results, and saving it then would lose the rows to come back to.
  if (!searchContext_) {
    cachedFullSnapshot_ = snapshot_;
    cachedFullSnapshotTotalWords_ = lastSnapshotTotalWords_;
    cachedFullSnapshotNeedsRefresh_ = false;
  } else if (!next) {
    searchContext_.reset();
    const bool neededRefresh = std::exchange(cachedFullSnapshotNeedsRefresh_, false);
    clearSelectionState();
    if (cachedFullSnapshot_) {
      lastCommittedBuilderSectionsHash_.reset();
      // The saved rows stay saved: they are the full rows again.
      applySnapshot(*cachedFullSnapshot_, currentSnapshotFreshnessStamp(), std::nullopt);
      lastSnapshotTotalWords_ = cachedFullSnapshotTotalWords_;
      updateStatistics(lastSnapshotTotalWords_);
      // The saved rows have already been applied here; a reload follows only if they were marked
      // as needing a refresh since the search began.
      if (neededRefresh) {
        scheduleReload(0, /*coalesceIfPending=*/false, /*invalidateCachedFullSnapshot=*/false,
                       /*forceApply=*/true);
      }
      return;
    }
    lastCommittedBuilderSectionsHash_.reset();
  }
  searchContext_ = std::move(next);
  // searchContext_ is empty here only when a search ended with no saved rows; while bootstrapping,
  // that asks for no reload.
  if (!searchContext_ && isBootstrappingState_) return;
  scheduleReload(0, /*coalesceIfPending=*/false, /*invalidateCachedFullSnapshot=*/false, forceApply);
}

// The handles are dropped once cancelled, so a second call finds nothing to cancel. The handlers
// also check chatContextGeneration_ and do not rely on cancelling alone.
void FlatTimelineTableCoordinator::cancelChatTasks() {
  if (chatContextBuildTask_) chatContextBuildTask_->cancel();
  if (chatCitationBuildTask_) chatCitationBuildTask_->cancel();
  chatContextBuildTask_.reset();
  chatCitationBuildTask_.reset();
}

// Numbers follow header order, and a number once given stays: with 4 as the next number and item 9
// already numbered 2, headers 9, 12, 15 give 12 the number 4 and 15 the number 5.
void FlatTimelineTableCoordinator::numberChatHeaders(const std::vector<ItemHeader>& headers) {
  for (const ItemHeader& header : headers) {
    if (!header.itemId || chatCitationNumberByItemId_.contains(*header.itemId)) continue;
    chatCitationNumberByItemId_[*header.itemId] = chatCitationNextNumber_++;
  }
}

// The ids and the handler are taken by value because the coroutine outlives the call that spawns
// it, and the weak pointer lets the coordinator go while a read is pending. Without ids nothing is
// read, yet onHeaders still runs with an empty list, so an empty retrieval gets its context too.
asio::awaitable<void> FlatTimelineTableCoordinator::Tasks::readChatHeaders(
    std::weak_ptr<FlatTimelineTableCoordinator> weak, SourcesDatabase& database,
    std::vector<std::int64_t> itemIds,
    std::function<void(FlatTimelineTableCoordinator&, std::vector<ItemHeader>)> onHeaders) {
  std::vector<ItemHeader> headers;
  if (!itemIds.empty()) {
    auto read = database.performRead(
        [ids = std::move(itemIds)](SourcesDatabase& db) { return db.items().getItemHeadersByIdsRead(ids); });
    headers = co_await std::move(read);
  }
  // Back on the main queue; the caller's check of its generation decides whether it still counts.
  if (co_await platform::isCancelled()) co_return;
  const std::shared_ptr<FlatTimelineTableCoordinator> self = weak.lock();
  if (!self) co_return;
  onHeaders(*self, std::move(headers));
}

void FlatTimelineTableCoordinator::updateChatRetrievalContext(
    const std::vector<std::int64_t>& itemIds, const std::vector<ChatSemanticCitation>& /*semanticCitations*/,
    const std::unordered_map<std::int64_t, std::int64_t>& citationNumbers, std::int64_t sessionId,
    const std::unordered_map<std::int64_t, double>& similarityScoresByItemId) {
  assertOnMainQueue(
      "updateChatRetrievalContext(itemIds:semanticCitations:citationNumbers:sessionId:"
      "similarityScoresByItemId:)");
  std::vector<std::int64_t> ordered = dedupePreservingOrder(itemIds);
  // chatContext_ is set only when the headers arrive, so another call before that still counts as
  // entering.
  const bool entering = !chatContext_;
  const std::vector<std::int64_t> previousIds =
      chatContext_ ? chatContext_->itemIds : std::vector<std::int64_t>{};
  // Scores for ids outside the retrieval are left out, so a change in those alone triggers
  // nothing.
  std::unordered_map<std::int64_t, double> scores;
  if (!ordered.empty() && !similarityScoresByItemId.empty()) {
    for (const std::int64_t id : ordered) {
      if (const auto score = similarityScoresByItemId.find(id); score != similarityScoresByItemId.end())
        scores.emplace(id, score->second);
    }
  }
  const bool sessionChanged = sessionId != chatCitationSessionId_;
  // Comes before the given numbers are taken over below; clearing afterwards would wipe them.
  if (sessionChanged) {
    chatCitationSessionId_ = sessionId;
    chatCitationNumberByItemId_.clear();
    chatCitationNextNumber_ = 1;
    chatHighlightedItemIds_.clear();
  }
  if (entering) {
    cachedChatRestoreSnapshot_ = snapshot_;
    cachedChatRestoreSnapshotTotalWords_ = lastSnapshotTotalWords_;
    beginProgrammaticSwapIfNeeded();
  }
  if (!citationNumbers.empty()) {
    // The given numbers replace the old map whole, and counting goes on above the largest: {5: 1,
    // 8: 3} makes the next number 4.
    chatCitationNumberByItemId_ = citationNumbers;
    std::int64_t largest = 0;
    for (const auto& [id, number] : citationNumbers) largest = std::max(largest, number);
    chatCitationNextNumber_ = largest + 1;
  }
  const bool idsChanged = entering || sessionChanged || previousIds != ordered;
  const bool scoresChanged = !chatContext_ || chatContext_->similarityScoresByItemId != scores;
  if (idsChanged || scoresChanged) advanceSnapshotContextRevision();

  if (idsChanged) {
    cancelChatTasks();
    const std::uint64_t generation = ++chatContextGeneration_;
    // ordered and scores are captured by copy, so moving ordered into the read below leaves the
    // handler's list whole. Until the handler runs, the previous chatContext_ stays in place.
    auto onHeaders = [generation, ordered, scores](FlatTimelineTableCoordinator& self,
                                                   std::vector<ItemHeader> headers) {
      if (self.chatContextGeneration_ != generation) return;
      self.numberChatHeaders(headers);
      self.chatContext_ = ChatRetrievalContext{ordered, std::move(headers), scores};
      self.scheduleReload(0, /*coalesceIfPending=*/false, /*invalidateCachedFullSnapshot=*/false,
                          /*forceApply=*/true);
    };
    chatContextBuildTask_ = platform::coSpawn(
        mainQueue_.executor(),
        Tasks::readChatHeaders(weak_from_this(), database(), std::move(ordered), std::move(onHeaders)));
    return;
  }

  // The ids are unchanged, but the given numbers may not cover them all. Headers are read just to
  // number the rest; an id for which no header comes back stays unnumbered.
  std::vector<std::int64_t> missing;
  for (const std::int64_t id : ordered) {
    if (!chatCitationNumberByItemId_.contains(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    if (chatCitationBuildTask_) chatCitationBuildTask_->cancel();
    const std::uint64_t generation = chatContextGeneration_;
    // The token lets a newer read for numbers replace an older one without bumping
    // chatContextGeneration_, which would also void a context read.
    const std::uint64_t token = ++chatCitationReadToken_;
    // The numbers show when the rows' render data is next built; nothing is redrawn here.
    auto onHeaders = [generation, token](FlatTimelineTableCoordinator& self,
                                         std::vector<ItemHeader> headers) {
      if (self.chatContextGeneration_ != generation || self.chatCitationReadToken_ != token) return;
      self.numberChatHeaders(headers);
    };
    chatCitationBuildTask_ = platform::coSpawn(
        mainQueue_.executor(),
        Tasks::readChatHeaders(weak_from_this(), database(), std::move(missing), std::move(onHeaders)));
  }
  if (scoresChanged) {
    // chatContext_ is set here: without it idsChanged would be true and the method would have
    // returned above.
    chatContext_->similarityScoresByItemId = std::move(scores);
    const std::vector<std::int64_t> shown = currentFilteredItemIds();
    const std::unordered_set<std::int64_t> shownSet(shown.begin(), shown.end());
    const std::unordered_set<std::int64_t> contextSet(chatContext_->itemIds.begin(),
                                                      chatContext_->itemIds.end());
    // Compared as sets, so order does not matter: shown 3, 7 equals context 7, 3. The rows then
    // stand, and only their caches and drawing are renewed.
    if (shownSet != contextSet) {
      scheduleReload(0, /*coalesceIfPending=*/false, /*invalidateCachedFullSnapshot=*/false,
                     /*forceApply=*/true);
    } else {
      buildCaches(snapshot_);
      if (TimelineTableSurface* surface = table()) surface->reloadData();
    }
  }
}

void FlatTimelineTableCoordinator::restoreFromChatRetrievalMode() {
  assertOnMainQueue("restoreFromChatRetrievalMode()");
  // Cancelling and bumping the generation come before the early return, so a header read still
  // under way cannot bring the chat context back.
  cancelChatTasks();
  ++chatContextGeneration_;
  // Leaving before the first headers arrive finds no chatContext_ but does find saved rows, so
  // only the absence of both means there is nothing to leave.
  if (!chatContext_ && !cachedChatRestoreSnapshot_) return;
  advanceSnapshotContextRevision();
  chatContext_.reset();
  chatCitationSessionId_ = 0;
  chatCitationNumberByItemId_.clear();
  chatCitationNextNumber_ = 1;
  chatHighlightedItemIds_.clear();
  beginProgrammaticSwapIfNeeded();
  finishLeave("chat", cachedChatRestoreSnapshot_, cachedChatRestoreSnapshotTotalWords_);
}

}  // namespace quorvel
