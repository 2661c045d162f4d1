// The digest of a day or daypart over only the items a filter kept, which the caller brings. Nothing
// is written to the database: results live in the actor's memory, at most 50 of them for at most
// 300 s each, the least recently stored or read going first, so that reopening the same filtered view
// soon after costs no model request.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// Hops to the service's queue, plans which items count and derives a key from them; the key then
// decides between a cached entry, a build already in flight and a new build. The cache is a map
// plus a vector of its keys, whose front is evicted next and whose back was stored or read last.
// Both must change together. A store or read removes the key from the vector before appending it,
// so it stands there once and erasing the first match is enough. Neither takes a lock, so this
// state must be touched on that queue.
void eraseFirst(std::vector<std::string>& order, const std::string& key) {
  const auto found = std::find(order.begin(), order.end(), key);
  if (found != order.end()) order.erase(found);
}

// Drops the creation time, which matters to the cache alone. An empty entry stays empty: the
// caller thus learns that the run was cancelled or superseded, which differs from an entry flagged
// as an error.
std::optional<SummaryService::AggregateSummaryResult> resultOf(
    const std::optional<SummaryService::FilteredAggregateCacheEntry>& entry) {
  if (!entry) return std::nullopt;
  return SummaryService::AggregateSummaryResult{entry->summary, entry->confidence, entry->isError,
                                                entry->origin};
}

}  // namespace

// ---- The cache ----------------------------------------------------------------------------------------

void SummaryServiceDigests::pruneExpiredFilteredAggregateCacheEntries(std::optional<Date> referenceNow) {
  const Date reference = referenceNow.value_or(service().now());
  // The comparison below is strict: with a TTL of 300 s, an entry aged exactly 300 s stays and one
  // aged 300.5 s goes.
  const auto ttl = std::chrono::duration<double>(filteredAggregateCacheTTL_);
  std::vector<std::string> kept;
  for (const std::string& key : filteredAggregateCacheOrder_) {
    const auto entry = filteredAggregateCache_.find(key);
    // A key without a map entry is left out of the rebuilt order; otherwise it would count towards
    // the size limit without holding a digest.
    if (entry == filteredAggregateCache_.end()) continue;
    // A negative age (the clock went back) keeps the entry.
    if (std::chrono::duration<double>(reference - entry->second.createdAt) > ttl) {
      filteredAggregateCache_.erase(entry);
      continue;
    }
    kept.push_back(key);
  }
  filteredAggregateCacheOrder_ = std::move(kept);
}

std::optional<SummaryService::FilteredAggregateCacheEntry> SummaryServiceDigests::getFilteredAggregateCache(
    const std::string& key) {
  pruneExpiredFilteredAggregateCacheEntries(std::nullopt);
  const auto entry = filteredAggregateCache_.find(key);
  if (entry == filteredAggregateCache_.end()) return std::nullopt;
  // Reading renews the place in the eviction order but not the creation time, so a digest read at
  // 299 s still expires just after 300 s.
  eraseFirst(filteredAggregateCacheOrder_, key);
  filteredAggregateCacheOrder_.push_back(key);
  return entry->second;
}

void SummaryServiceDigests::setFilteredAggregateCache(const std::string& key,
                                                      FilteredAggregateCacheEntry entry) {
  pruneExpiredFilteredAggregateCacheEntries(std::nullopt);
  filteredAggregateCache_[key] = std::move(entry);
  eraseFirst(filteredAggregateCacheOrder_, key);
  filteredAggregateCacheOrder_.push_back(key);
  // The new key is already at the back, so the oldest ones go first: with 50 entries held, a 51st
  // key pushes out the front one, while storing a known key again evicts nothing.
  while (filteredAggregateCacheOrder_.size() > filteredAggregateCacheMaxSize_) {
    filteredAggregateCache_.erase(filteredAggregateCacheOrder_.front());
    filteredAggregateCacheOrder_.erase(filteredAggregateCacheOrder_.begin());
  }
}

// Polls the cache alone and doesn't look at whether the key is still in flight. A build that ends
// without storing anything therefore keeps its waiters here until the time is up.
asio::awaitable<std::optional<SummaryService::FilteredAggregateCacheEntry>>
SummaryServiceDigests::waitForFilteredAggregateCache(std::string key) {
  // As the stored-digest waiters: a cancelled task waits out its 150 ms pauses too.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto started = service().clock_.steadyNow();
  std::optional<FilteredAggregateCacheEntry> found;
  // If each pause takes exactly 150 ms and the reads no time, there are 14 reads, at 0, 150 and so
  // on to 1950 ms. The next check comes at 2100 ms and ends the loop without another read.
  while (service().clock_.steadyNow() - started < kCacheWaitTimeout) {
    found = getFilteredAggregateCache(key);
    if (found) break;
    auto pausing = pauseBeforeNextRead(executor);
    co_await std::move(pausing);
  }
  // The setting belongs to the whole chain of awaiting coroutines, not to this frame, so the
  // caller would otherwise go on with the changed one.
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return found;
}

// ---- The digests --------------------------------------------------------------------------------------

asio::awaitable<std::optional<SummaryService::AggregateSummaryResult>> SummaryService::filteredDailySummary(
    Date day, std::vector<std::string> selectedSourceNamespaces, std::vector<Item> items, bool force,
    bool suppressWorkSignals) {
  auto onQueue = platform::awaitOn(
      queue_->executor(),
      filteredAggregateSummary(AggregateKind::day(), day, std::move(selectedSourceNamespaces),
                               std::move(items), force, suppressWorkSignals));
  const std::optional<FilteredAggregateCacheEntry> entry = co_await std::move(onQueue);
  co_return resultOf(entry);
}

asio::awaitable<std::optional<SummaryService::AggregateSummaryResult>> SummaryService::filteredDaypartSummary(
    Date day, std::int64_t startHour, std::int64_t endHour, std::vector<std::string> selectedSourceNamespaces,
    std::vector<Item> items, bool force, bool suppressWorkSignals) {
  auto onQueue = platform::awaitOn(
      queue_->executor(), filteredAggregateSummary(AggregateKind::daypart(startHour, endHour), day,
                                                   std::move(selectedSourceNamespaces), std::move(items),
                                                   force, suppressWorkSignals));
  const std::optional<FilteredAggregateCacheEntry> entry = co_await std::move(onQueue);
  co_return resultOf(entry);
}

// Gives an entry flagged as an error, with the fallback text, when no digest could be made, and
// nothing when the task was cancelled or the manual epoch moved on. A cache hit is returned
// without either check.
asio::awaitable<std::optional<SummaryService::FilteredAggregateCacheEntry>>
SummaryService::filteredAggregateSummary(AggregateKind kind, Date day, std::vector<std::string> namespaces,
                                         std::vector<Item> items, bool force, bool suppressWorkSignals) {
  // As the day's flow: the steps look at the task's cancellation themselves.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Taken before the work that can suspend, so a bump during planning, waiting or building shows
  // up later as a different number.
  const std::uint64_t epoch = manualEpoch_;
  const AILanguage lang = LanguageSettings::current(defaults_);
  const std::string langCode(rawValue(lang));
  const NamespaceSignature signature = canonicalNamespaceSignature(namespaces);
  const std::string dayKey = KnowledgeStore::dayKey(day);
  const bool remote = isSummariesRemoteAvailable();
  auto planning = buildAggregateSelectionPlan(items, lang);
  const AggregateSelectionPlan plan = co_await std::move(planning);
  // Covers the selected items only: a change among items the plan left out gives the same hash,
  // and so the same key.
  const std::string inputsHash = aggregateInputsHash(plan.selected);
  const std::string identifier = kind.identifier();

  logger_.info("[Summaries] kind=" + identifier + " mode=filtered eligible=" +
                   std::to_string(plan.eligible.size()) + " deduped=" + std::to_string(plan.deduped.size()) +
                   " selected=" + std::to_string(plan.selected.size()) +
                   " starred=" + std::to_string(plan.starred.size()) +
                   " nonStarred=" + std::to_string(plan.nonStarred.size()),
               LogCategory::summaries);
  // A change of range, sources, day, language or selected items leads to another key. Outdated
  // digests thus need no explicit invalidation; they are no longer looked up and leave by age or
  // eviction.
  const std::string key =
      "filtered|" + identifier + "|" + signature.hash + "|" + dayKey + "|" + langCode + "|" + inputsHash;
  const FallbackDigest fallback = fallbackSummary(plan.selected);

  // A forced run neither reads the cache nor joins a build in flight. Dropping the old entry first
  // also keeps other calls from being served it while the new build runs.
  if (force) {
    filteredAggregateCache_.erase(key);
    eraseFirst(filteredAggregateCacheOrder_, key);
  } else {
    if (std::optional<FilteredAggregateCacheEntry> cached = getFilteredAggregateCache(key)) co_return cached;
    if (inflightKeys_.contains(key)) {
      auto waiting = waitForFilteredAggregateCache(key);
      std::optional<FilteredAggregateCacheEntry> joined = co_await std::move(waiting);
      // When the wait brings nothing, control falls through and this call builds the digest
      // itself, even if the other build is still running.
      if (joined) co_return joined;
    }
  }

  // This result is not cached, so a later call tests the availability again instead of getting the
  // fallback for the rest of the TTL.
  if (!remote) {
    if (!items.empty()) {
      logger_.warning("Filtered " + identifier + " summary skipped: OpenRouter API key not set (sources=" +
                          joinedNamespaces(namespaces) + ").",
                      LogCategory::summaries);
    }
    co_return FilteredAggregateCacheEntry{appendMissingNotice(fallback.text, plan.missingCount),
                                          fallback.confidence, true, AIActionResultOrigin::error, now()};
  }

  // No co_await between the tests above (when the key was free) and this insertion.
  inflightKeys_.insert(key);
  const bool cancelledBefore = co_await platform::isCancelled();
  // Last look before the costly build. The key has to be released on this exit and the next, or
  // later unforced calls for it would wait out the full 2 s whenever the cache has no entry.
  if (cancelledBefore || manualEpoch_ != epoch) {
    inflightKeys_.erase(key);
    co_return std::nullopt;
  }
  // With nothing selected there is nothing to ask the model. The entry carries no confidence, and
  // it isn't cached.
  if (plan.selected.empty()) {
    inflightKeys_.erase(key);
    co_return FilteredAggregateCacheEntry{appendMissingNotice(fallback.text, plan.missingCount), std::nullopt,
                                          true, AIActionResultOrigin::error, now()};
  }

  auto building = runAggregateBuild(kind, items, plan.selected, lang, epoch, suppressWorkSignals);
  const AggregateBuild build = co_await std::move(building);

  std::optional<FilteredAggregateCacheEntry> result;
  if (build.digest) {
    FilteredAggregateCacheEntry entry{appendMissingNotice(*build.digest, plan.missingCount),
                                      aggregateConfidence(plan), false, AIActionResultOrigin::generated,
                                      now()};
    const bool cancelled = co_await platform::isCancelled();
    // Stored even when this caller no longer wants it: the key names the inputs, so the finished
    // digest still serves waiters and later calls. If the epoch was 4 at the start and is 5 now,
    // the digest is kept and logged as obsolete, and the caller gets nothing.
    setFilteredAggregateCache(key, entry);
    if (cancelled || manualEpoch_ != epoch) {
      auto logging = logCompletedObsolete(kind, "filtered", epoch, inputsHash, true, build.startedAt);
      co_await std::move(logging);
    } else {
      result = std::move(entry);
    }
  } else if (isCancellationError(build.failure)) {
    logIncompleteSupersession(kind, "filtered", epoch, inputsHash, build.startedAt);
  } else {
    logger_.error("Filtered " + identifier + " summary pipeline failed for day " + dayKey +
                      " sources=" + joinedNamespaces(namespaces) + ": " + describeException(build.failure),
                  LogCategory::summaries);
    FilteredAggregateCacheEntry entry{appendMissingNotice(fallback.text, plan.missingCount),
                                      kFallbackConfidence, true, AIActionResultOrigin::error, now()};
    // Awaited before the epoch is compared, so nothing can suspend between that comparison and the
    // store.
    const bool cancelled = co_await platform::isCancelled();
    if (!cancelled && manualEpoch_ == epoch) {
      // The failure is cached too: for up to 300 s the same view gets this fallback without
      // another request, and waiters stop polling. A forced call gets past it.
      setFilteredAggregateCache(key, entry);
      result = std::move(entry);
    }
  }
  // All three outcomes of the build meet here, so the end of work is signalled once for each; the
  // returns before the build don't signal it.
  postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
  // Released after the store. Were it released before, a call arriving in between could find
  // neither entry nor key and start a second build of the same digest.
  inflightKeys_.erase(key);
  co_return result;
}

}  // namespace quorvel
