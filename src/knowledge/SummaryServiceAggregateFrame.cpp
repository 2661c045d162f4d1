// What every digest build of the summary service stands on: the two epochs, the online build the
// day, daypart and filtered digests share, the demo library's rules, the supersession lines, the
// invalidation of stored daily digests and the waiters that let a request join a daily build already
// running elsewhere.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "ai/LLMRouter.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/PublicDemoManager.h"
#include "knowledge/SummaryService.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// Only this many leading characters of an inputs hash reach the log lines. Enough to match two
// lines about the same inputs by eye, but not the full value a stored digest is compared with.
constexpr std::size_t kInputsHashPrefixLength = 12;

}  // namespace

// Names a kind for the log lines: "day" when no hours are set, otherwise the pair in brackets, so
// hours 6 and 12 give "daypart[6-12]".
std::string SummaryService::AggregateKind::identifier() const {
  if (!hours) return "day";
  return "daypart[" + std::to_string(hours->first) + "-" + std::to_string(hours->second) + "]";
}

// ---- Epochs and clock ---------------------------------------------------------------------------------

asio::awaitable<std::uint64_t> SummaryService::invalidateAutoPrecomputeEpoch(std::string reason) {
  // The increment, the log line and the returned value share one closure on queue_, so each caller
  // gets the number its own bump produced. With the counter at 4, two concurrent calls return 5
  // and 6, never 6 twice.
  auto bump = platform::runOn(*queue_, [this, reason = std::move(reason)] {
    // Unsigned: wraps at 2^64.
    const std::uint64_t epoch = ++autoPrecomputeEpoch_;
    logger_.info("[AutoPrecomputeEpoch] invalidate epoch=" + std::to_string(epoch) + " reason=" + reason,
                 LogCategory::summaries);
    return epoch;
  });
  co_return co_await std::move(bump);
}

// Reads on the same queue as the bump. The value is a snapshot: another invalidation may run
// before the caller resumes, so a caller that needs to know whether it is still current has to
// read again and compare.
asio::awaitable<std::uint64_t> SummaryService::currentAutoPrecomputeEpoch() {
  auto reading = platform::runOn(*queue_, [this] { return autoPrecomputeEpoch_; });
  co_return co_await std::move(reading);
}

SummaryService::Date SummaryService::now() const { return clock_.wallNow(); }

// The mode is handed on exactly as the caller captured it. The current mode is not read here, as
// it may have changed while the failed work ran.
asio::awaitable<void> SummaryService::reportLocalHelperFailure(AISubprocessError error, std::string context,
                                                               AIOperationalMode modeAtStart) {
  auto reporting = localHelperFailureReporter_(std::move(error), std::move(context), modeAtStart);
  co_await std::move(reporting);
}

// ---- Supersession lines ----------------------------------------------------------------------------

void SummaryService::writeSupersessionLine(std::string_view event, const AggregateKind& kind,
                                           std::string_view mode, std::uint64_t epoch,
                                           std::optional<bool> taskCancelled, std::string_view inputsHash,
                                           bool cacheStored, Date startedAt) {
  // startedAt has to be a reading of now(), because the difference is taken against the same wall
  // clock. A start at 1000 ms and a present of 3500 ms log durationMs=2500.
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow() - startedAt).count();
  // capturedEpoch is what the build started with and currentEpoch is read as the line is written,
  // so the two together show how far the build fell behind.
  std::string line = "event=" + std::string(event) + " kind=" + kind.identifier() +
                     " mode=" + std::string(mode) + " capturedEpoch=" + std::to_string(epoch) +
                     " currentEpoch=" + std::to_string(manualEpoch_);
  // An unset value leaves the field out altogether, which keeps "not known" apart from
  // taskCancelled=false.
  if (taskCancelled) line += " taskCancelled=" + boolText(*taskCancelled);
  // substr from position 0 accepts a hash shorter than the prefix, and an empty one simply logs an
  // empty field.
  line += " inputsHashPrefix=" + std::string(inputsHash.substr(0, kInputsHashPrefixLength)) +
          " cacheStored=" + boolText(cacheStored) + " durationMs=" + std::to_string(duration);
  logger_.log(line, LogCategory::summaries);
}

void SummaryService::logIncompleteSupersession(const AggregateKind& kind, std::string_view mode,
                                               std::uint64_t epoch, std::string_view inputsHash,
                                               Date startedAt) {
  // A build whose epoch is still the current one was not superseded, so nothing is written. With
  // captured epoch 3 and manualEpoch_ 5 the line appears, with no taskCancelled field and
  // cacheStored=false.
  if (epoch == manualEpoch_) return;
  writeSupersessionLine("incomplete_supersession", kind, mode, epoch, std::nullopt, inputsHash, false,
                        startedAt);
}

// Takes its strings by value, unlike the two plain functions above: an asio awaitable starts its
// body only when awaited, and a view taken at the call could be dangling by then.
asio::awaitable<void> SummaryService::logCompletedObsolete(AggregateKind kind, std::string mode,
                                                           std::uint64_t epoch, std::string inputsHash,
                                                           bool cacheStored, Date startedAt) {
  // Asking this_coro for the state does not throw in a cancelled task, so the cancellation can be
  // logged as a fact instead of ending the coroutine here.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  writeSupersessionLine("completed_obsolete", kind, mode, epoch, cancelled, inputsHash, cacheStored,
                        startedAt);
}

// ---- Online builds ---------------------------------------------------------------------------------

asio::awaitable<SummaryService::AggregateBuild> SummaryService::runAggregateBuild(
    AggregateKind kind, std::vector<Item> items, MicroItems selected, AILanguage lang, std::uint64_t epoch,
    bool suppressWorkSignals) {
  // Failure travels inside the result instead of being thrown, so the caller has startedAt in both
  // cases and can log a duration for a build that failed. Callers must look at failure before they
  // use digest.
  AggregateBuild build;
  build.startedAt = now();
  postWorkSignal(quorvelSummaryWorkBegan, suppressWorkSignals);
  try {
    auto running =
        runAggregatePipeline(std::move(kind), std::move(items), std::move(selected), lang, true, epoch);
    build.digest = co_await std::move(running);
  } catch (...) {
    // Keeps the exception of any type, cancellation included, for the caller to inspect or
    // rethrow. A co_await is not allowed inside a catch block, so asynchronous handling has to
    // happen after this one.
    build.failure = std::current_exception();
  }
  co_return build;
}

double SummaryService::aggregateConfidence(const AggregateSelectionPlan& plan) {
  // Confidence runs from 0.6 to 1.0 with the share of de-duplicated items that were selected: 4 of
  // 8 give 0.6 + 0.4 * 0.5 = 0.8. With one item or none, the selected count itself is the
  // coverage, which avoids 0/0: none gives 0.6, one gives 1.0.
  const double selected = static_cast<double>(plan.selected.size());
  const double deduped = static_cast<double>(plan.deduped.size());
  const double coverage = plan.deduped.size() > 1 ? selected / deduped : selected;
  return std::min(0.6 + 0.4 * coverage, 1.0);
}

// ---- Demo-library scope rules -------------------------------------------------------------------------

PublicDemoManager& SummaryService::publicDemo() const {
  // An injected manager wins over the process-wide one. The demo checks below go through this
  // accessor so that they all ask the same instance.
  return publicDemoOption_ != nullptr ? *publicDemoOption_ : PublicDemoManager::shared();
}

bool SummaryService::isSummariesRemoteAvailable() const { return llm().isSummariesRemote(); }

asio::awaitable<bool> SummaryService::isPublicDemoNamespaceScope(std::vector<std::string> sourceNamespaces) {
  auto checking = publicDemo().areSourceNamespacesInPublicDemoSet(std::move(sourceNamespaces));
  co_return co_await std::move(checking);
}

// All three conditions must hold: demo scope, no remote model to write the digest, and a language
// other than English. For English the fallback would only repeat the ordinary lookup.
bool SummaryService::shouldUseDemoEnglishCacheFallback(bool isPublicDemoScope, AILanguage language,
                                                       bool isRemoteAvailable) {
  return isPublicDemoScope && !isRemoteAvailable && language != AILanguage::en;
}

// Outside the demo scope the day passes through untouched. Inside it, the day is mapped in the
// service's time zone, so a lookup and a store must both go through here to agree on the key.
SummaryService::Date SummaryService::cacheDay(Date day, bool isPublicDemoScope) const {
  if (!isPublicDemoScope) return day;
  return PublicDemoManager::canonicalDemoCacheDate(day, timeZoneId_);
}

asio::awaitable<bool> SummaryService::shouldAllowDemoCacheHashBypass(bool isPublicDemoScope,
                                                                     std::vector<std::int64_t> scopeItemIds) {
  if (!isPublicDemoScope) co_return false;
  // Repeated ids collapse and ids below 1 are dropped before the check: {7, 7, 0} asks about 7
  // alone.
  std::set<std::int64_t> distinct;
  for (const std::int64_t id : scopeItemIds) {
    if (id >= 1) distinct.insert(id);
  }
  // With no usable id there is nothing to prove the scope is bundled, so the hash check stays in
  // force rather than passing on an empty "all".
  if (distinct.empty()) co_return false;
  auto checking =
      publicDemo().areAllBundledDemoItems(std::vector<std::int64_t>(distinct.begin(), distinct.end()));
  co_return co_await std::move(checking);
}

// ---- Stored daily digests ---------------------------------------------------------------------------

SummaryService& SummaryServiceDigests::service() { return static_cast<SummaryService&>(*this); }

// Swallows only std::system_error, the type asio reports an aborted wait with. Anything else
// reaches the polling loop's caller.
asio::awaitable<void> SummaryServiceDigests::pauseBeforeNextRead(asio::any_io_executor executor) {
  // Detached: a cancelled task waits out its pause as well.
  auto pausing = platform::detachedFromCancellation(service().clock_.sleep(executor, kCacheWaitPollInterval));
  try {
    co_await std::move(pausing);
  } catch (const std::system_error&) {
    // An interrupted pause: the loop goes on.
  }
}

// Removes the namespace's own daily digest and the multi-source daily and daypart digests for that
// day in a single write call. The day goes to the store as given, without cacheDay, so a caller in
// the demo scope must pass the day the rows were stored under.
asio::awaitable<void> SummaryServiceDigests::invalidateDailySummary(std::string sourceNamespace, Date day) {
  auto writing =
      service().write([sourceNamespace = std::move(sourceNamespace), day](SourcesDatabase& database) {
        KnowledgeStore& knowledge = database.knowledge();
        knowledge.deleteDailySummary(sourceNamespace, day, std::nullopt);
        knowledge.deleteMultiSourceDailySummaries(sourceNamespace, day, std::nullopt);
        knowledge.deleteMultiSourceDaypartSummaries(sourceNamespace, day, std::nullopt, std::nullopt);
      });
  co_await std::move(writing);
}

asio::awaitable<std::optional<SummaryService::CachedDigest>> SummaryServiceDigests::waitForStoredDigest(
    std::function<std::optional<KnowledgeStore::StoredSummary>(SourcesDatabase&)> lookup,
    std::string inputsHash) {
  // A cancelled task waits just the same: otherwise its every co_await would throw, and every
  // sleep would end at once, so that it read back to back for the whole 2 s.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The steady clock measures the timeout, so a change of the system time can neither stretch nor
  // cut the wait.
  const auto started = service().clock_.steadyNow();
  std::optional<CachedDigest> found;
  // The time is checked before each read, not after the pause. With instant reads they fall at 0,
  // 150, up to 1950 ms, 14 in all, and the wait gives up at about 2100 ms. A row that is already
  // there is returned without any pause.
  while (!found && service().clock_.steadyNow() - started < kCacheWaitTimeout) {
    std::optional<KnowledgeStore::StoredSummary> row;
    try {
      // The lookup is passed as a copy and must not be moved from, since the next round calls it
      // again.
      auto reading = service().read(lookup);
      row = co_await std::move(reading);
    } catch (const std::exception&) {
      // Counts as no row.
    }
    // A row with another hash was built from other inputs. It counts as not there yet, and polling
    // goes on until a matching row replaces it or time runs out.
    if (row && row->inputsHash == inputsHash) {
      found = CachedDigest{std::move(row->summary), row->confidence};
      break;
    }
    // The pause is not bound to the task's cancellation either: it always lasts its 150 ms.
    auto pausing = pauseBeforeNextRead(executor);
    co_await std::move(pausing);
  }
  // The setting belongs to the whole coroutine thread, not to this function. Without restoring it,
  // the caller would go on ignoring cancellation after the wait.
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return found;
}

asio::awaitable<std::optional<SummaryService::CachedDigest>> SummaryServiceDigests::waitForDailyCache(
    std::string sourceNamespace, Date day, std::string lang, std::string inputsHash) {
  // The closure owns its strings because it runs once per poll, long after this call's arguments
  // were moved. It must leave them unchanged for the next round.
  auto waiting = waitForStoredDigest(
      [sourceNamespace = std::move(sourceNamespace), day, lang = std::move(lang)](SourcesDatabase& database) {
        return database.knowledge().getDailySummary(sourceNamespace, day, lang);
      },
      std::move(inputsHash));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<SummaryService::CachedDigest>>
SummaryServiceDigests::waitForMultiSourceDailyCache(std::string namespacesHash, Date day, std::string lang,
                                                    std::string inputsHash) {
  // Same wait as for a single source, but the row is found by the hash of the namespace set. That
  // hash selects the row, while inputsHash decides whether its content is the awaited one.
  auto waiting = waitForStoredDigest(
      [namespacesHash = std::move(namespacesHash), day, lang = std::move(lang)](SourcesDatabase& database) {
        return database.knowledge().getMultiSourceDailySummary(namespacesHash, day, lang);
      },
      std::move(inputsHash));
  co_return co_await std::move(waiting);
}

}  // namespace quorvel
