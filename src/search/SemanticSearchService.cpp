/*
 * Runs a semantic search as one coroutine: plan, optional time extraction, one embedding, chunk
 * search, then ordering and ranking of items. Chunk hits are first thinned, then folded into a
 * unique id list with scores; the headers loaded for those ids are sorted back into that order.
 * Each stage that comes up empty ends the search early. Failure reporting, time extraction and its
 * skip log default to process-wide slots behind mutexes, filled by the static install methods and
 * read at each call, so an installation also reaches service instances that already exist.
 */
#include "search/SemanticSearchService.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "ai/EmbeddingsRouter.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/PerformanceFeatureFlags.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"
#include "search/SearchDates.h"
#include "search/SemanticSearchConfig.h"
#include "search/SemanticSearchPlanning.h"

namespace quorvel {
namespace {

using LocalHelperFailureReporter =
    std::function<asio::awaitable<void>(AISubprocessError, std::string, AIOperationalMode)>;

// Guards the reporter slot below; hold it for every read or write of installedReporter(), which
// hands out a bare reference.
std::mutex& installedReporterMutex() {
  static std::mutex mutex;
  return mutex;
}

// Allocated once and never deleted, so a coroutine still running while static objects are
// destroyed at exit finds the slot intact.
LocalHelperFailureReporter& installedReporter() {
  static auto* const reporter = new LocalHelperFailureReporter();
  return *reporter;
}

// Copies the reporter under the lock and calls the copy after releasing it. Holding the mutex
// across the co_await would block installers for as long as the report runs, and a reporter that
// installs another one would deadlock. The copy also lives in this frame until the report ends,
// which matters when the reporter is a coroutine lambda whose captures sit in the function object.
asio::awaitable<void> reportToInstalled(AISubprocessError error, std::string context,
                                        AIOperationalMode mode) {
  LocalHelperFailureReporter reporter;
  {
    std::lock_guard lock(installedReporterMutex());
    reporter = installedReporter();
  }
  if (!reporter) co_return;
  auto reporting = reporter(std::move(error), std::move(context), mode);
  co_await std::move(reporting);
}

// One mutex covers both functions, so an installation replaces them as a pair. Either may be
// empty, and each reader below has its own answer to that.
struct InstalledTemporalIntentOperations {
  std::mutex mutex;
  SemanticSearchService::TemporalExtraction extraction;
  SemanticSearchService::SkippedNoKeyLogger logSkippedNoKey;
};

InstalledTemporalIntentOperations& installedTemporalIntent() {
  static auto* const installed = new InstalledTemporalIntentOperations();
  return *installed;
}

// Follows the same copy-then-call pattern as the failure reporter. With nothing installed it
// yields no intent, which search() treats like a question without a time reference: full text, no
// window.
asio::awaitable<std::optional<SearchTemporalIntent>> extractWithInstalled(
    std::string query, std::optional<std::string> chatModelId) {
  SemanticSearchService::TemporalExtraction extraction;
  {
    std::lock_guard lock(installedTemporalIntent().mutex);
    extraction = installedTemporalIntent().extraction;
  }
  if (!extraction) co_return std::nullopt;
  auto extracting = extraction(std::move(query), std::move(chatModelId));
  co_return co_await std::move(extracting);
}

// The lock is released before the logger runs, so a logger may itself install new operations. An
// empty slot falls through to the built-in line.
void logSkippedNoKeyWithInstalled(TemporalIntentSurface surface, std::optional<std::string> modelRoute) {
  SemanticSearchService::SkippedNoKeyLogger logger;
  {
    std::lock_guard lock(installedTemporalIntent().mutex);
    logger = installedTemporalIntent().logSkippedNoKey;
  }
  if (logger) {
    logger(surface, std::move(modelRoute));
  } else {
    SemanticSearchService::logSkippedNoKeyLine(surface, std::move(modelRoute));
  }
}

using Hit = ChunkStore::DenseChunkHit;
using ScoreMap = SemanticSearchService::ScoreMap;

// The ids are unique and capped at the item limit. The score map is not capped: it also holds
// items whose first hit came after the list was full.
struct SemanticOrderingResult {
  std::vector<std::int64_t> orderedItemIds;
  ScoreMap bestScoreByItemId;
};

// Scores are keyed by id, so a header without an id is still listed but has no entry here.
struct SemanticRankingResult {
  std::vector<ItemHeader> sortedHeaders;
  ScoreMap scores;
};

// Hits arrive best first, so listing items by their first hit orders them by their best score, and
// items with equal best scores keep the order of their first hits.
SemanticOrderingResult buildSemanticOrderingWorker(const std::vector<Hit>& scoredHits,
                                                   std::int64_t itemLimit) {
  // For hits (item 7, 0.9), (item 3, 0.8), (item 7, 0.6) the order becomes 7, 3 and the scores 0.9
  // and 0.8; the third hit adds no second entry for item 7.
  SemanticOrderingResult result;
  // The limit is raised to at least zero before the cast, since a negative value would turn into a
  // huge unsigned capacity. With such a limit the loop below lists no items either.
  const std::size_t capacity =
      std::min(static_cast<std::size_t>(std::max<std::int64_t>(itemLimit, 0)), scoredHits.size());
  result.orderedItemIds.reserve(capacity);
  result.bestScoreByItemId.reserve(capacity);
  for (const Hit& hit : scoredHits) {
    auto [entry, inserted] = result.bestScoreByItemId.try_emplace(hit.itemId, hit.score);
    if (!inserted) {
      // With hits sorted best first this changes nothing; it keeps the score a true maximum even
      // if a later hit scores higher, though the item's position still comes from its first hit.
      entry->second = std::max(entry->second, hit.score);
    } else if (static_cast<std::int64_t>(result.orderedItemIds.size()) < itemLimit) {
      result.orderedItemIds.push_back(hit.itemId);
    }
  }
  return result;
}

// Restores the order of orderedItemIds, so the order in which the headers were loaded does not
// matter between ranked items. Takes the headers by value and sorts them in place.
SemanticRankingResult buildSemanticRankingWorker(std::vector<ItemHeader> headers,
                                                 const std::vector<std::int64_t>& orderedItemIds,
                                                 const ScoreMap& bestScoreByItemId) {
  std::unordered_map<std::int64_t, std::size_t> rankById;
  rankById.reserve(orderedItemIds.size());
  for (std::size_t position = 0; position < orderedItemIds.size(); ++position) {
    rankById.try_emplace(orderedItemIds[position], position);
  }
  auto rankOf = [&](const ItemHeader& header) {
    // A header with no id, or with an id outside the list, gets the largest possible rank and so
    // sorts behind every ranked item.
    if (!header.itemId) return std::numeric_limits<std::size_t>::max();
    const auto found = rankById.find(*header.itemId);
    return found == rankById.end() ? std::numeric_limits<std::size_t>::max() : found->second;
  };
  std::stable_sort(headers.begin(), headers.end(), [&](const ItemHeader& a, const ItemHeader& b) {
    const std::size_t rankA = rankOf(a);
    const std::size_t rankB = rankOf(b);
    if (rankA != rankB) return rankA < rankB;
    // Reached only on equal ranks, in practice among unranked headers, where the newest comes
    // first. Equal times keep their loaded order because the sort is stable.
    return a.modifiedAt > b.modifiedAt;
  });
  SemanticRankingResult result;
  result.scores.reserve(headers.size());
  for (const ItemHeader& header : headers) {
    if (!header.itemId) continue;
    const auto found = bestScoreByItemId.find(*header.itemId);
    if (found != bestScoreByItemId.end()) result.scores[*header.itemId] = found->second;
  }
  result.sortedHeaders = std::move(headers);
  return result;
}

// Inline, or on the worker executor when the flag is on; the caller's coroutine awaits either way
// and never blocks a thread. The flag is read at every call so a change applies to the next search.
asio::awaitable<SemanticOrderingResult> buildSemanticOrdering(const std::vector<Hit>& scoredHits,
                                                              std::int64_t itemLimit,
                                                              const platform::UserDefaults& defaults,
                                                              asio::any_io_executor worker) {
  if (!PerformanceFeatureFlags::searchWorkerEnabled(defaults)) {
    co_return buildSemanticOrderingWorker(scoredHits, itemLimit);
  }
  // The closure holds a reference to the hits, so the caller must keep them alive and unchanged
  // until this coroutine finishes; search() does so by awaiting it with the hits in its own frame.
  auto work = [&scoredHits, itemLimit] { return buildSemanticOrderingWorker(scoredHits, itemLimit); };
  auto job = platform::runOn(std::move(worker), work);
  co_return co_await std::move(job);
}

// Empties the caller's headers on both paths, since they are moved into the worker function. The
// caller must not read them afterwards, and all three referenced arguments must outlive the await.
asio::awaitable<SemanticRankingResult> buildSemanticRanking(std::vector<ItemHeader>& headers,
                                                            const std::vector<std::int64_t>& orderedItemIds,
                                                            const ScoreMap& bestScoreByItemId,
                                                            const platform::UserDefaults& defaults,
                                                            asio::any_io_executor worker) {
  if (!PerformanceFeatureFlags::searchWorkerEnabled(defaults)) {
    co_return buildSemanticRankingWorker(std::move(headers), orderedItemIds, bestScoreByItemId);
  }
  auto work = [&headers, &orderedItemIds, &bestScoreByItemId] {
    return buildSemanticRankingWorker(std::move(headers), orderedItemIds, bestScoreByItemId);
  };
  auto job = platform::runOn(std::move(worker), work);
  co_return co_await std::move(job);
}

// Strong hits when there are enough of them; else the first few hits that are not plainly
// unrelated.
std::vector<Hit> keptHits(std::vector<Hit> hits) {
  // Strong hits are copied, not moved, because the second pass may still need the complete list.
  // With 12 strong hits all 12 are returned; with 4, the result is instead the first 10 hits
  // scoring at least 0.1, in their original order.
  std::vector<Hit> strong;
  for (const Hit& hit : hits) {
    if (hit.score >= SemanticSearchConfig::searchScoreThreshold()) strong.push_back(hit);
  }
  if (strong.size() >= SemanticSearchService::kStrongHitsNeeded) return strong;
  std::vector<Hit> weak;
  for (Hit& hit : hits) {
    if (weak.size() >= SemanticSearchService::kWeakHitLimit) break;
    if (hit.score >= SemanticSearchService::kWeakHitThreshold) weak.push_back(std::move(hit));
  }
  return weak;
}

// A Result rather than a TextFallback: semantic search did run and found nothing, so the caller is
// not told to search the text.
SemanticSearchService::Result emptyResult() { return {{}, ScoreMap{}, std::nullopt}; }

// Fills only the empty slots, so a caller can replace a single operation and keep the rest.
// Afterwards no slot is empty, which is why search() calls them without checking.
SemanticSearchService::Operations withDefaults(SemanticSearchService::Operations operations,
                                               platform::UserDefaults& defaults) {
  if (!operations.embed) {
    operations.embed = [](std::string text, EmbeddingPurpose purpose) {
      return EmbeddingsRouter::shared().embed(std::move(text), purpose);
    };
  }
  if (!operations.temporalExtraction) operations.temporalExtraction = &extractWithInstalled;
  if (!operations.apiKeyProvider)
    operations.apiKeyProvider = [] { return OpenRouterAPIKeyStore::loadTrimmed(); };
  if (!operations.modeProvider) {
    // Captures the settings store by reference and reads it at each call, so a mode change is seen
    // by the next read. The store must outlive the service.
    operations.modeProvider = [&defaults] { return AIOperationalModeSettings::current(defaults); };
  }
  if (!operations.missingKeyReporter) {
    // Handed to the monitor's own queue, not awaited: the search needs nothing back from it, and
    // awaiting it made a search without a key end only once a pool thread had come back to the
    // caller's queue, after the caller may have taken that queue down. The report touches only
    // the monitor, which is never destroyed.
    operations.missingKeyReporter = []() -> asio::awaitable<void> {
      OpenRouterHealthMonitor& monitor = OpenRouterHealthMonitor::shared();
      platform::coSpawn(monitor.queue(), monitor.reportMissingAPIKey());
      co_return;
    };
  }
  if (!operations.localHelperFailureReporter) {
    operations.localHelperFailureReporter = &reportToInstalled;
  }
  if (!operations.logSkippedNoKey) operations.logSkippedNoKey = &logSkippedNoKeyWithInstalled;
  return operations;
}

}  // namespace

SemanticSearchService::SemanticSearchService() : SemanticSearchService(Options{}) {}

SemanticSearchService::SemanticSearchService(Options options)
    : clock_(options.clock ? *options.clock : platform::Clock::system()),
      makeCalendar_(options.makeCalendar ? std::move(options.makeCalendar) : &makeCurrentCalendar),
      defaults_(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      workerExecutor_(options.workerExecutor ? options.workerExecutor
                                             : platform::GlobalQueue::shared().executor()) {
  // Done in the body because operations_ is declared before defaults_ and is therefore initialized
  // first; in the initializer list the reference passed here would not be bound yet.
  operations_ = withDefaults(std::move(options.operations), defaults_);
}

void SemanticSearchService::installLocalHelperFailureReporter(LocalHelperFailureReporter reporter) {
  std::lock_guard lock(installedReporterMutex());
  installedReporter() = std::move(reporter);
}

asio::awaitable<void> SemanticSearchService::reportLocalHelperFailure(AISubprocessError error,
                                                                      std::string context,
                                                                      AIOperationalMode modeAtStart) {
  auto reporting = reportToInstalled(std::move(error), std::move(context), modeAtStart);
  co_await std::move(reporting);
}

void SemanticSearchService::installTemporalIntentOperations(TemporalExtraction extraction,
                                                            SkippedNoKeyLogger logSkippedNoKey) {
  // Both slots change under one lock. Passing empty functions brings back the behaviour from
  // before any installation.
  std::lock_guard lock(installedTemporalIntent().mutex);
  installedTemporalIntent().extraction = std::move(extraction);
  installedTemporalIntent().logSkippedNoKey = std::move(logSkippedNoKey);
}

SemanticSearchService& SemanticSearchService::shared() {
  static SemanticSearchService service;
  return service;
}

// One open side is enough for a window intent: a start alone means everything from then on. An
// as-of intent needs its end, and a start it happens to carry is passed along too. Returning
// nothing makes search() drop the extraction and embed the full text.
std::optional<ModifiedAtWindow> SemanticSearchService::modifiedAtWindow(const SearchTemporalIntent& intent) {
  using Kind = ChatTemporalIntent::Kind;
  if (intent.appliesTo != ChatTemporalIntent::AppliesTo::itemModifiedAt) return std::nullopt;
  switch (intent.intent) {
    case Kind::window:
      if (!intent.start && !intent.endExclusive) return std::nullopt;
      break;
    case Kind::asOf:
      if (!intent.endExclusive) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return ModifiedAtWindow{intent.start, intent.endExclusive};
}

void SemanticSearchService::logSkippedNoKeyLine(TemporalIntentSurface surface,
                                                std::optional<std::string> modelRoute) {
  // The measured time covers only working out the route, as no extraction runs on this path.
  const auto started = std::chrono::steady_clock::now();
  // Until the model resolution exists, the route names the option a manual selection starts with.
  const std::string route =
      modelRoute ? *modelRoute
                 : "remote:chatTemporalIntent:openrouter:" + RemoteModelOption::manualDefault().storageId;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string line =
      "temporal_extraction surface=" + std::string(rawValue(surface)) +
      " mode=" + std::string(rawValue(AIOperationalModeSettings::current())) + " route=" + route +
      " intent=none applies_to=unclear window=none elapsed_ms=" + std::to_string(elapsed.count()) +
      " outcome=skipped_no_key";
  Log(line, surface == TemporalIntentSurface::chat ? LogCategory::chat : LogCategory::search);
}

// Every awaitable is named before it is awaited: g++ 12 destroys a temporary with a destructor
// inside a co_await expression twice.
asio::awaitable<SemanticSearchService::Outcome> SemanticSearchService::search(
    SearchQuery query, std::vector<std::string> namespaces, SourcesDatabase& database,
    MissingKeyHandler onMissingKey) const {
  // The calendar is dereferenced in the next statement, so a custom makeCalendar must never return
  // null.
  const std::unique_ptr<icu::Calendar> calendar = makeCalendar_();
  const SemanticSearchPlan plan = SemanticSearchPlanning::plan(query, clock_.wallNow(), *calendar);
  // Every refusal of the planner leaves under this one reason, including an empty query, parse
  // errors and a query of dates alone; the plan's own fallbackReason is not passed on.
  if (!plan.shouldUseSemantic) co_return TextFallback{std::string(kStructuredQueryReason)};

  // Mode and key are read once, before the first suspension, so the decisions about a missing key
  // below agree with each other even if the settings change meanwhile.
  const AIOperationalMode mode = operations_.modeProvider();
  const std::optional<std::string> storedKey = operations_.apiKeyProvider();
  // A stored key of nothing but whitespace counts as missing.
  const bool keyMissing = !storedKey || isBlank(*storedKey);
  const bool runExtraction = SemanticSearchPlanning::shouldRunNaturalLanguageTemporalExtraction(query, plan);

  // Online mode cannot go on without a key, so this stops before anything is embedded. The
  // monitor's reporter is awaited first, then the caller's handler if there is one.
  if (mode == AIOperationalMode::online && keyMissing) {
    auto report = operations_.missingKeyReporter();
    co_await std::move(report);
    if (onMissingKey) {
      auto told = onMissingKey(AIOperationalMode::online);
      co_await std::move(told);
    }
    co_return TextFallback{std::string(kMissingAPIKeyReason)};
  }

  // These hold as they are when no extraction runs. When it does run, the plan had no window, and
  // each branch below sets both values again.
  std::string needle = plan.needle;
  std::optional<ModifiedAtWindow> window = plan.modifiedAtWindow;
  if (runExtraction) {
    if (mode == AIOperationalMode::mixed && keyMissing) {
      // The health monitor only watches the online service, so only the caller is told.
      operations_.logSkippedNoKey(TemporalIntentSurface::search, std::nullopt);
      if (onMissingKey) {
        auto told = onMissingKey(AIOperationalMode::mixed);
        co_await std::move(told);
      }
      // In mixed mode a missing key costs only the time reading: the search continues with the
      // whole normalized text and no window.
      needle = query.normalizedText();
      window = std::nullopt;
    } else {
      // Gets the raw text, not the plan's needle, from which words without an indexed token have
      // been dropped.
      auto extraction = operations_.temporalExtraction(query.text, std::nullopt);
      const std::optional<SearchTemporalIntent> intent = co_await std::move(extraction);
      window = intent ? modifiedAtWindow(*intent) : std::nullopt;
      if (!window) {
        needle = query.normalizedText();
      } else {
        // With a window found, only the words the extractor left over are embedded. If there are
        // none, as may happen for a query like "last week", there is nothing to compare by
        // meaning, so the items modified in that window are listed without scores.
        needle = trimWhitespaceAndNewlines(intent->semanticQuery);
        if (needle.empty()) {
          auto listing = database.items().listItemHeadersModifiedAtWindow(namespaces, *window);
          std::vector<ItemHeader> listed = co_await std::move(listing);
          co_return Result{std::move(listed), std::nullopt, std::string(kDateOnlyListingReason)};
        }
      }
    }
  }

  needle = trimWhitespaceAndNewlines(needle);
  if (needle.empty()) co_return emptyResult();

  // Read again because the extraction may have been suspended for a while; the failure report
  // should name the mode in force when the embedding starts.
  const AIOperationalMode modeAtStart = operations_.modeProvider();
  std::vector<float> vector;
  std::exception_ptr failure;
  std::optional<AISubprocessError> localFailure;
  try {
    auto embedding = operations_.embed(needle, EmbeddingPurpose::query);
    vector = co_await std::move(embedding);
  } catch (const AISubprocessError& error) {
    // Keeps the exception object alive beyond the handler, so the later rethrow preserves its
    // dynamic type. Exceptions of other types are not caught here and leave the search unreported.
    failure = std::current_exception();
    localFailure.emplace(error);
  }
  // A coroutine cannot await inside a handler, so the report follows it; the same exception object
  // is thrown on.
  if (failure) {
    auto report = operations_.localHelperFailureReporter(
        *localFailure, std::string(kLocalHelperFailureContext), modeAtStart);
    co_await std::move(report);
    std::rethrow_exception(failure);
  }

  // The window is applied inside the chunk search, so the hit limit counts only chunks that
  // satisfy it.
  auto search =
      database.knowledge().chunks().denseChunkSearch(namespaces, std::move(vector), kChunkHitLimit, window);
  std::vector<Hit> found = co_await std::move(search);
  std::vector<Hit> hits = keptHits(std::move(found));
  if (hits.empty()) co_return emptyResult();

  auto orderingTask = buildSemanticOrdering(hits, kItemLimit, defaults_, workerExecutor_);
  const SemanticOrderingResult ordering = co_await std::move(orderingTask);
  if (ordering.orderedItemIds.empty()) co_return emptyResult();

  // Fewer headers than ids may come back; the ranking works from the headers that were loaded and
  // scores only those.
  auto load = database.items().loadItemHeaders(ordering.orderedItemIds, namespaces);
  std::vector<ItemHeader> headers = co_await std::move(load);
  if (headers.empty()) co_return emptyResult();

  auto rankingTask = buildSemanticRanking(headers, ordering.orderedItemIds, ordering.bestScoreByItemId,
                                          defaults_, workerExecutor_);
  SemanticRankingResult ranking = co_await std::move(rankingTask);
  co_return Result{std::move(ranking.sortedHeaders), std::move(ranking.scores), std::nullopt};
}

}  // namespace quorvel
