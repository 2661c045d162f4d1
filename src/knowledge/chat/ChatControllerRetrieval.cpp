// The chat controller's retrieval: the question's embedding, the dense search over the library or
// over the allowed items, the strictness threshold, and the session's chunk cache and context items.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/EmbeddingsRouter.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/EmbeddingPurpose.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/chat/ChatController.h"
#include "search/SemanticSearchConfig.h"

namespace quorvel {
namespace {

// Above this many allowed items the search runs over the namespaces and filters afterwards, which
// keeps the item-id statement's parameter list bounded.
constexpr std::size_t kMaxItemIdSearchCount = 1000;
// The fallback of a strict list shorter than this keeps up to this many hits of at least 0.1.
constexpr std::size_t kRetrievalFallbackCount = 10;
constexpr double kRetrievalFallbackScore = 0.1;
// A date range widens the search up to this many hits.
constexpr std::int64_t kMaxRangeSearchLimit = 400;

}  // namespace

// A helper failure is reported before it reaches the caller; any other exception leaves at once,
// unreported. The handler only stores the failure, because C++ does not allow co_await inside a
// catch block.
asio::awaitable<std::vector<float>> ChatController::embedQuery(std::string question) {
  assertOnQueue("embedQuery(_:)");
  // Read before the embedding starts, so a report names the mode in force when the question was
  // sent, even if the setting changes during the wait.
  const AIOperationalMode mode = AIOperationalModeSettings::current(defaults_);
  std::optional<AISubprocessError> helperFailure;
  std::exception_ptr thrown;
  try {
    auto embedding = embeddings_.embed(std::move(question), EmbeddingPurpose::query);
    co_return co_await std::move(embedding);
  } catch (const AISubprocessError& error) {
    helperFailure = error;
    // Holds on to the exception in flight, so that the rethrow after the report keeps its dynamic
    // type, which the copy in helperFailure might not.
    thrown = std::current_exception();
  }
  auto reporting = localHelperFailureReporter_(*helperFailure, "chat query embedding", mode);
  co_await std::move(reporting);
  // The very object the router threw.
  std::rethrow_exception(thrown);
}

// Picks one of three searches: the windowed one when the plan has a window, the one by item ids
// for a small allowed set, or the one over namespaces. The last two then share scoring, filtering,
// the date boost and the final cut to chunkLimit.
asio::awaitable<ChatController::Hits> ChatController::retrieveDenseHits(
    std::vector<std::string> namespaces, std::vector<float> embedding, std::int64_t chunkLimit,
    std::optional<std::set<std::int64_t>> allowedSet, ChatTemporalRetrievalPlan temporalPlan,
    std::optional<ModifiedAtRange> modifiedAtRange, std::int64_t anchorCount) {
  assertOnQueue("retrieveDenseHits(namespaces:embedding:chunkLimit:allowedSet:temporalPlan:)");
  // A missing set means no restriction, while an empty set allows nothing, so the answer is known
  // without a search.
  if (allowedSet && allowedSet->empty()) co_return Hits{};
  if (temporalPlan.usesWindow()) {
    auto windowed = retrieveWindowedDenseHits(std::move(namespaces), std::move(embedding), chunkLimit,
                                              std::move(allowedSet), std::move(temporalPlan));
    co_return co_await std::move(windowed);
  }

  const std::int64_t searchLimit = denseChunkSearchLimit(chunkLimit, modifiedAtRange);
  Hits raw;
  bool searchNamespaces = true;
  if (allowedSet && allowedSet->size() <= kMaxItemIdSearchCount) {
    // A set iterates in ascending order.
    std::vector<std::int64_t> itemIds(allowedSet->begin(), allowedSet->end());
    bool mismatch = false;
    try {
      // The embedding is copied here, not moved, because the namespace search below needs it again
      // after a mismatch.
      auto byItems = denseSearchItemIds(std::move(itemIds), embedding, searchLimit);
      raw = co_await std::move(byItems);
    } catch (const ChunkStore::EmbeddingSpaceMismatchError&) {
      // Only a flag is set, since the second search has to be awaited outside the handler. Other
      // exceptions go on to the caller.
      mismatch = true;
    }
    searchNamespaces = mismatch;
  }
  if (searchNamespaces) {
    auto byNamespaces =
        denseSearchNamespaces(std::move(namespaces), std::move(embedding), searchLimit, std::nullopt);
    raw = co_await std::move(byNamespaces);
  }

  // The namespace search does not get the allowed set, so this filter is what enforces it there.
  // Without a set, the hits pass through.
  Hits kept = filterHits(scoreDenseHits(raw), allowedSet);
  auto boosting = boostHitsByModifiedAtIfNeeded(std::move(kept), modifiedAtRange, anchorCount);
  Hits boosted = co_await std::move(boosting);
  // A negative limit converted to size_t would become huge and switch the cut off, so it is raised
  // to zero first. The cut comes last, so the boost sees the whole widened list.
  if (chunkLimit < 0) chunkLimit = 0;
  if (boosted.size() > static_cast<std::size_t>(chunkLimit))
    boosted.resize(static_cast<std::size_t>(chunkLimit));
  co_return boosted;
}

// Widens the search only when a date range is given. A base of 30 becomes 120; 150 would give 600
// and is held at 400; 500 stays 500, because the result never falls below the base.
std::int64_t ChatController::denseChunkSearchLimit(std::int64_t baseLimit,
                                                   const std::optional<ModifiedAtRange>& modifiedAtRange) {
  if (baseLimit < 1 || !modifiedAtRange) return baseLimit;
  // Four times a base of at most 400 cannot overflow; a larger base stays as it is.
  const std::int64_t widened = baseLimit >= kMaxRangeSearchLimit ? kMaxRangeSearchLimit : baseLimit * 4;
  return std::max(baseLimit, std::min(widened, kMaxRangeSearchLimit));
}

asio::awaitable<ChatController::Hits> ChatController::denseSearchItemIds(std::vector<std::int64_t> itemIds,
                                                                         std::vector<float> embedding,
                                                                         std::int64_t limit) {
  auto search =
      database_.knowledge().chunks().denseChunkSearch(std::move(itemIds), std::move(embedding), limit);
  co_return co_await std::move(search);
}

asio::awaitable<ChatController::Hits> ChatController::denseSearchNamespaces(
    std::vector<std::string> namespaces, std::vector<float> embedding, std::int64_t limit,
    std::optional<ModifiedAtWindow> modifiedAtWindow) {
  auto search = database_.knowledge().chunks().denseChunkSearch(std::move(namespaces), std::move(embedding),
                                                                limit, std::move(modifiedAtWindow));
  co_return co_await std::move(search);
}

// Returns the hits that reach the configured threshold if there are at least ten. Otherwise it
// starts again from the full list and takes the first ten with a score of 0.1 or more: with 3
// strict hits among 40, up to ten come back. Nothing is sorted here, so the order of the input
// decides which ones are taken.
ChatController::Hits ChatController::scoreDenseHits(const Hits& hits) const {
  Hits strict;
  for (const Hit& hit : hits) {
    // Read per hit, so a change of the setting applies at once.
    if (hit.score >= SemanticSearchConfig::scoreThreshold(defaults_)) strict.push_back(hit);
  }
  if (strict.size() >= kRetrievalFallbackCount) return strict;
  Hits fallback;
  for (const Hit& hit : hits) {
    if (fallback.size() == kRetrievalFallbackCount) break;
    if (hit.score >= kRetrievalFallbackScore) fallback.push_back(hit);
  }
  return fallback;
}

ChatController::Hits ChatController::filterHits(Hits hits,
                                                const std::optional<std::set<std::int64_t>>& allowedSet) {
  if (!allowedSet) return hits;
  std::erase_if(hits, [&](const Hit& hit) { return allowedSet->count(hit.itemId) == 0; });
  return hits;
}

// Returns the chunks in the order of the given ids, loading only those the cache lacks. For 7, 3,
// 7 with 3 cached, only 7 is loaded, once, and the result is 7, 3, 7.
asio::awaitable<ChatController::Hits> ChatController::chunkHits(std::vector<std::int64_t> chunkIds) {
  assertOnQueue("chunkHits(for:)");
  if (chunkIds.empty()) co_return Hits{};
  std::vector<std::int64_t> missing;
  std::set<std::int64_t> missingSeen;
  for (const std::int64_t id : chunkIds) {
    if (chunkCache_.count(id) == 0 && missingSeen.insert(id).second) missing.push_back(id);
  }
  if (!missing.empty()) {
    auto loading = database_.knowledge().chunks().loadChunks(std::move(missing));
    const Hits loaded = co_await std::move(loading);
    // The result below is read from the cache alone, so the loaded chunks must be registered
    // first.
    registerHits(loaded);
  }
  Hits hits;
  hits.reserve(chunkIds.size());
  for (const std::int64_t id : chunkIds) {
    const auto cached = chunkCache_.find(id);
    // An id that the load did not deliver is skipped, so the result can be shorter than the list
    // of ids.
    if (cached != chunkCache_.end()) hits.push_back(cached->second);
  }
  co_return hits;
}

// Seed chunks come before expansion chunks, and a chunk in both lists keeps its seed position. The
// two loads run one after the other, so the second finds in the cache what the first has loaded.
asio::awaitable<ChatController::Hits> ChatController::gatherCombinedHits() {
  assertOnQueue("gatherCombinedHits()");
  auto seeding = chunkHits(seedChunkIds_);
  const Hits seed = co_await std::move(seeding);
  auto expanding = chunkHits(expansionChunkIds_);
  const Hits expansion = co_await std::move(expanding);
  Hits combined;
  std::set<std::int64_t> placed;
  for (const Hits* list : {&seed, &expansion}) {
    for (const Hit& hit : *list) {
      if (placed.insert(hit.chunkId).second) combined.push_back(hit);
    }
  }
  co_return combined;
}

// A chunk registered again replaces its cached entry, score included, so later chunkHits calls
// return the latest version.
void ChatController::registerHits(const Hits& hits) {
  for (const Hit& hit : hits) chunkCache_.insert_or_assign(hit.chunkId, hit);
}

// Adds to the session's items and never removes any. The score kept per item is its highest so
// far: 0.4, then 0.7, then 0.5 leaves 0.7.
void ChatController::updateContextItems(const Hits& hits) {
  for (const Hit& hit : hits) {
    sessionContextItemIds_.insert(hit.itemId);
    const auto best = bestScoreByItemId_.find(hit.itemId);
    if (best == bestScoreByItemId_.end()) {
      bestScoreByItemId_.emplace(hit.itemId, hit.score);
    } else if (hit.score > best->second) {
      best->second = hit.score;
    }
  }
}

}  // namespace quorvel
