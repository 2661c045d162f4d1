// The digest of a day or of a daypart (a range of hours of one day), over one source or several:
// one flow for the four kinds of stored row. It serves a stored digest of the same inputs, joins an
// identical build running elsewhere, or has the online pipeline write one and stores it, unless the
// build was superseded meanwhile. A digest never creates a source: its per-source stores write only
// while the namespace has a source row.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

using Stored = KnowledgeStore::StoredSummary;

// Where one digest of a kind and scope is stored, keyed and named in log lines: a day or a daypart,
// of one source or of a namespace list.
struct DigestRows {
  // The hours, both inclusive, and part have a meaning only for a daypart, and signature only for
  // several sources. aggregateDigestOnQueue fills the struct before its first database access and
  // only reads it afterwards.
  bool daypart = false;
  std::int64_t startHour = 0;
  std::int64_t endHour = 0;
  std::string part;
  std::vector<std::string> namespaces;
  bool multi = false;
  NamespaceSignature signature;

  // Needs at least one namespace. dailySummary and daypartSummary turn an empty list away before a
  // DigestRows is made.
  const std::string& single() const { return namespaces.front(); }
  std::string mode() const { return multi ? "multi" : "single"; }

  // Takes the requested day, while get and upsert take the cache day. Items come source by source
  // in the order of namespaces, not merged by time.
  std::vector<Item> readItems(SourcesDatabase& database, SummaryService::Date day,
                              const std::string& zone) const {
    ItemStore& items = database.items();
    std::vector<Item> read;
    if (!daypart) {
      for (const std::string& ns : namespaces) {
        std::vector<Item> ofSource = items.getItemsForDay(ns, day, zone);
        read.insert(read.end(), ofSource.begin(), ofSource.end());
      }
      return read;
    }
    // Used for a single source only. With several, the test below stops at its first operand, so
    // items are kept as read, those without a row id included.
    std::set<std::int64_t> taken;
    for (const std::string& ns : namespaces) {
      // The end hour is read too: 6 to 11 makes six reads per source.
      for (std::int64_t hour = startHour; hour <= endHour; ++hour) {
        for (Item& item : items.getItemsForHour(ns, day, hour, zone)) {
          // One source's hours never overlap, yet an item without a row id cannot be cited.
          if (!multi && (!item.id || !taken.insert(*item.id).second)) continue;
          read.push_back(std::move(item));
        }
      }
    }
    return read;
  }

  // The inputs hash is no part of the lookup, so the row found may belong to other inputs. The
  // caller compares the hashes before it serves the row.
  std::optional<Stored> get(SourcesDatabase& database, SummaryService::Date cacheDay,
                            const std::string& lang) const {
    KnowledgeStore& knowledge = database.knowledge();
    if (daypart) {
      return multi ? knowledge.getMultiSourceDaypartSummary(signature.hash, cacheDay, part, lang)
                   : knowledge.getDaypartSummary(single(), cacheDay, part, lang);
    }
    return multi ? knowledge.getMultiSourceDailySummary(signature.hash, cacheDay, lang)
                 : knowledge.getDailySummary(single(), cacheDay, lang);
  }

  // The store would make an inactive source for a namespace without one (a source removed while its
  // digest was built): the source is looked up on the same write first, and nothing is written
  // without it.
  bool upsert(SourcesDatabase& database, SummaryService::Date cacheDay, const std::string& lang,
              const std::string& inputsHash, const std::string& text, std::optional<double> confidence,
              bool preserveDifferentInputs) const {
    // False from the per-source path means that nothing was written because the source has no row.
    // The multi-source rows are stored without such a look. preserveDifferentInputs goes to the
    // store unchanged; it is true only when a finished build turned out to be obsolete.
    KnowledgeStore& knowledge = database.knowledge();
    if (multi) {
      return daypart ? knowledge.upsertMultiSourceDaypartSummary(signature.hash, signature.serialized,
                                                                 cacheDay, part, lang, inputsHash, text,
                                                                 confidence, preserveDifferentInputs)
                     : knowledge.upsertMultiSourceDailySummary(signature.hash, signature.serialized, cacheDay,
                                                               lang, inputsHash, text, confidence,
                                                               preserveDifferentInputs);
    }
    if (!database.sources().sourceId(single())) return false;
    return daypart ? knowledge.upsertDaypartSummary(single(), cacheDay, part, lang, inputsHash, text,
                                                    confidence, preserveDifferentInputs)
                   : knowledge.upsertDailySummary(single(), cacheDay, lang, inputsHash, text, confidence,
                                                  preserveDifferentInputs);
  }

  // Holds whatever sets two builds apart: kind, scope, day, daypart, language and inputs. A
  // morning digest of the namespace "mail" gives "daypart|mail|", the day key, then "|morning|en|"
  // and the hash. Were the inputs hash left out, a request could wait for a build of other items.
  std::string inflightKey(const std::string& cacheDayKey, const std::string& lang,
                          const std::string& inputsHash) const {
    std::string key = daypart ? (multi ? "multi_daypart|" : "daypart|") : (multi ? "multi_day|" : "day|");
    key += (multi ? signature.hash : single()) + "|" + cacheDayKey + "|";
    if (daypart) key += part + "|";
    return key + lang + "|" + inputsHash;
  }

  std::string skippedWarning() const {
    const std::string noun = daypart ? "Daypart summary" : "Daily summary";
    if (multi) {
      return noun + " (multi-source) skipped: OpenRouter API key not set (sources=" +
             SummaryService::joinedNamespaces(namespaces) + ").";
    }
    return noun + " skipped: OpenRouter API key not set (source=" + single() + ").";
  }

  // The line for one source's whole day names the cache day, the other three the requested day,
  // which is why both keys are passed in.
  std::string failureLine(const std::string& cacheDayKey, const std::string& requestedDayKey,
                          const std::string& error) const {
    if (daypart) {
      if (multi) {
        return "Daypart summary (multi-source) pipeline failed for day " + requestedDayKey + " part=" + part +
               " sources=" + SummaryService::joinedNamespaces(namespaces) + ": " + error;
      }
      return "Daypart summary pipeline failed for " + single() + " on " + requestedDayKey + " part=" + part +
             ": " + error;
    }
    if (multi) {
      return "Daily summary (multi-source) pipeline failed for day " + requestedDayKey +
             " with sources=" + SummaryService::joinedNamespaces(namespaces) + ": " + error;
    }
    return "Daily summary pipeline failed for " + single() + " on " + cacheDayKey + ": " + error;
  }
};

// Holds a build's in-flight key and gives it up on every way out. The keys are a set: when a second
// request that gave up waiting holds the same key, whichever ends first frees it for both.
class InflightKeyHold {
 public:
  // The set is held by reference and must outlive this object. Inserting a key that is already
  // there changes nothing.
  InflightKeyHold(std::set<std::string>& keys, std::string key) : keys_(keys), key_(std::move(key)) {
    keys_.insert(key_);
  }
  ~InflightKeyHold() { keys_.erase(key_); }
  // Not copyable, because the copy's destructor would free the key while the build it stands for
  // is still running.
  InflightKeyHold(const InflightKeyHold&) = delete;
  InflightKeyHold& operator=(const InflightKeyHold&) = delete;

 private:
  std::set<std::string>& keys_;
  std::string key_;
};

}  // namespace

std::string SummaryServiceDigests::joinedNamespaces(const std::vector<std::string>& namespaces) {
  std::string joined;
  for (std::size_t index = 0; index < namespaces.size(); ++index) {
    if (index > 0) joined += ',';
    joined += namespaces[index];
  }
  return joined;
}

// Both ends have to match for the first three names; any other range, 18 to 23 among them, gives
// "evening". The name is part of the key of stored rows, so renaming one would leave the rows
// stored under the old name unfound.
std::string SummaryServiceDigests::daypartName(std::int64_t startHour, std::int64_t endHour) {
  if (startHour == 0 && endHour == 5) return "night";
  if (startHour == 6 && endHour == 11) return "morning";
  if (startHour == 12 && endHour == 17) return "afternoon";
  return "evening";
}

asio::awaitable<std::optional<SummaryService::CachedDigest>> SummaryServiceDigests::waitForDaypartCache(
    std::string sourceNamespace, Date day, std::string part, std::string lang, std::string inputsHash) {
  // The lookup knows scope, day, part and language only. The inputs hash goes along separately,
  // since the row found that way may also hold a digest of other inputs.
  auto waiting = waitForStoredDigest(
      [sourceNamespace = std::move(sourceNamespace), day, part = std::move(part),
       lang = std::move(lang)](SourcesDatabase& database) {
        return database.knowledge().getDaypartSummary(sourceNamespace, day, part, lang);
      },
      std::move(inputsHash));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<SummaryService::CachedDigest>>
SummaryServiceDigests::waitForMultiSourceDaypartCache(std::string namespacesHash, Date day, std::string part,
                                                      std::string lang, std::string inputsHash) {
  // The same wait for several sources, with the hash of the namespace list in place of a
  // namespace.
  auto waiting = waitForStoredDigest(
      [namespacesHash = std::move(namespacesHash), day, part = std::move(part),
       lang = std::move(lang)](SourcesDatabase& database) {
        return database.knowledge().getMultiSourceDaypartSummary(namespacesHash, day, part, lang);
      },
      std::move(inputsHash));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<SummaryService::AggregateSummaryResult>> SummaryService::dailySummary(
    Date day, std::vector<std::string> selectedSourceNamespaces, bool forceRegenerate,
    bool suppressWorkSignals) {
  // No source means no digest and no error, and the queue is not entered.
  if (selectedSourceNamespaces.empty()) co_return std::nullopt;
  // The flow runs on the executor of queue_, where it reads manualEpoch_ and changes inflightKeys_
  // without taking a lock. Calling it directly would give that up.
  auto onQueue =
      platform::awaitOn(queue_->executor(),
                        aggregateDigestOnQueue(AggregateKind::day(), day, std::move(selectedSourceNamespaces),
                                               forceRegenerate, suppressWorkSignals));
  co_return co_await std::move(onQueue);
}

asio::awaitable<std::optional<SummaryService::AggregateSummaryResult>> SummaryService::daypartSummary(
    Date day, std::int64_t startHour, std::int64_t endHour, std::vector<std::string> selectedSourceNamespaces,
    bool forceRegenerate, bool suppressWorkSignals) {
  if (selectedSourceNamespaces.empty()) co_return std::nullopt;
  // Only the four ranges of the day reach here; anything else would be read as an empty range and
  // stored as an empty "evening" over the real one.
  if (startHour < 0 || endHour > 23 || startHour > endHour) co_return std::nullopt;
  auto onQueue =
      platform::awaitOn(queue_->executor(), aggregateDigestOnQueue(AggregateKind::daypart(startHour, endHour),
                                                                   day, std::move(selectedSourceNamespaces),
                                                                   forceRegenerate, suppressWorkSignals));
  co_return co_await std::move(onQueue);
}

asio::awaitable<std::string> SummaryService::servedDigestText(std::string stored, MicroItems selected,
                                                              std::vector<Item> items) {
  // Links come before references: linkify may turn "[3]" into "[#3]", and
  // appendReferencesIfMissing adds its list only when it finds no "[#".
  auto citing = buildCitationData(std::move(selected), std::move(items));
  const CitationData citations = co_await std::move(citing);
  auto linking = linkify(std::move(stored), citations.list);
  std::string text = co_await std::move(linking);
  auto referencing = appendReferencesIfMissing(std::move(text), citations.list, kReferenceListMaxCount);
  co_return co_await std::move(referencing);
}

// Tries the cheapest answer first: the stored row, the English row for a demo scope, the fallback
// text when no remote model is available, the result of an identical build under way, and last a
// build of its own. An empty result means that the request was cancelled or superseded, not that
// the day has no items. A failed build still returns the fallback text, marked as an error.
asio::awaitable<std::optional<SummaryService::AggregateSummaryResult>> SummaryService::aggregateDigestOnQueue(
    AggregateKind kind, Date day, std::vector<std::string> namespaces, bool forceRegenerate,
    bool suppressWorkSignals) {
  // The flow looks at its task's cancellation itself, where its steps say, so that a cancelled
  // build still stores what it may, logs its supersession and posts its end: an await that threw
  // would skip them. What it awaits is still cut short by the cancellation.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The database steps below capture rows by reference. That holds because it lives in this
  // coroutine's frame and each step is awaited before the flow goes on.
  DigestRows rows;
  rows.daypart = kind.hours.has_value();
  if (rows.daypart) {
    rows.startHour = kind.hours->first;
    rows.endHour = kind.hours->second;
    rows.part = daypartName(rows.startHour, rows.endHour);
  }
  rows.multi = namespaces.size() > 1;
  rows.namespaces = namespaces;
  if (rows.multi) rows.signature = canonicalNamespaceSignature(namespaces);

  // Taken before the first database access. A later difference from manualEpoch_ shows that this
  // build was superseded while it was suspended.
  const std::uint64_t epoch = manualEpoch_;
  // Read once, so that the lookup, the build and the stored row agree on the language even if the
  // setting changes in between.
  const AILanguage lang = LanguageSettings::current(defaults_);
  const std::string langCode(rawValue(lang));
  const bool remote = isSummariesRemoteAvailable();
  auto demoChecking = isPublicDemoNamespaceScope(namespaces);
  const bool demo = co_await std::move(demoChecking);
  // Rows are looked up and stored under this day, while items are read for the requested one.
  const Date cache = cacheDay(day, demo);
  const std::string cacheDayKey = KnowledgeStore::dayKey(cache);
  const bool englishFallback = shouldUseDemoEnglishCacheFallback(demo, lang, remote);

  auto reading = read([&rows, day, zone = timeZoneId_](SourcesDatabase& database) {
    return rows.readItems(database, day, zone);
  });
  const std::vector<Item> items = co_await std::move(reading);
  auto planning = buildAggregateSelectionPlan(items, lang);
  const AggregateSelectionPlan plan = co_await std::move(planning);
  // Only the selected items are hashed, so an item that is read but not selected does not make the
  // stored digest outdated.
  const std::string inputsHash = aggregateInputsHash(plan.selected);
  std::vector<std::int64_t> ids;
  // Collects all items read, not just the selected ones; those without a row id are left out.
  for (const Item& item : items) {
    if (item.id) ids.push_back(*item.id);
  }
  auto bypassing = shouldAllowDemoCacheHashBypass(demo, std::move(ids));
  const bool bypass = co_await std::move(bypassing);

  logger_.info("[Summaries] kind=" + kind.identifier() + " mode=" + rows.mode() + " eligible=" +
                   std::to_string(plan.eligible.size()) + " deduped=" + std::to_string(plan.deduped.size()) +
                   " selected=" + std::to_string(plan.selected.size()) +
                   " starred=" + std::to_string(plan.starred.size()) +
                   " nonStarred=" + std::to_string(plan.nonStarred.size()),
               LogCategory::summaries);
  // Made up front because three ways out use its text: no remote model, nothing selected, and a
  // failed build.
  const FallbackDigest fallback = fallbackSummary(plan.selected);
  // No row is never usable. The bypass accepts a row whatever inputs it was made from.
  const auto usable = [&](const std::optional<Stored>& row) {
    return row && (row->inputsHash == inputsHash || bypass);
  };

  // A forced request skips the stored rows only. It can still join an identical build further down
  // and return that build's digest.
  if (!forceRegenerate) {
    auto storedReading = read(
        [&rows, cache, langCode](SourcesDatabase& database) { return rows.get(database, cache, langCode); });
    const std::optional<Stored> stored = co_await std::move(storedReading);
    if (usable(stored)) {
      auto serving = servedDigestText(stored->summary, plan.selected, items);
      std::string text = co_await std::move(serving);
      // Writes back when linking changed the text, so the next look finds it already linked, or
      // when the bypass served a row of other inputs, which is then stored under the current hash.
      // The confidence is carried over. The text is served whether or not the write took place.
      if (text != stored->summary || (bypass && stored->inputsHash != inputsHash)) {
        auto writing = write([&rows, cache, langCode, inputsHash, text,
                              confidence = stored->confidence](SourcesDatabase& database) {
          return rows.upsert(database, cache, langCode, inputsHash, text, confidence, false);
        });
        co_await std::move(writing);
      }
      co_return AggregateSummaryResult{std::move(text), stored->confidence, false,
                                       AIActionResultOrigin::cache};
    }
    // The English digest is served as it is and not stored under the requested language, so a real
    // digest in that language can still be built later.
    if (englishFallback) {
      auto englishReading = read([&rows, cache](SourcesDatabase& database) {
        return rows.get(database, cache, std::string(rawValue(AILanguage::en)));
      });
      const std::optional<Stored> english = co_await std::move(englishReading);
      if (usable(english)) {
        auto serving = servedDigestText(english->summary, plan.selected, items);
        std::string text = co_await std::move(serving);
        co_return AggregateSummaryResult{std::move(text), english->confidence, false,
                                         AIActionResultOrigin::cache};
      }
    }
  }

  // Nothing is stored here, so a request made once a remote model is available starts a build
  // instead of finding this fallback. The warning is left out for a day without items.
  if (!remote) {
    if (!items.empty()) logger_.warning(rows.skippedWarning(), LogCategory::summaries);
    co_return AggregateSummaryResult{appendMissingNotice(fallback.text, plan.missingCount),
                                     fallback.confidence, true, AIActionResultOrigin::error};
  }

  const std::string key = rows.inflightKey(cacheDayKey, langCode, inputsHash);
  // An identical build is under way, so this request waits for its row instead of paying for a
  // second one. If the wait ends without a digest, the flow goes on and builds for itself.
  if (inflightKeys_.contains(key)) {
    std::optional<CachedDigest> joined;
    if (!rows.multi && !rows.daypart) {
      auto waiting = waitForDailyCache(rows.single(), cache, langCode, inputsHash);
      joined = co_await std::move(waiting);
    } else if (!rows.daypart) {
      auto waiting = waitForMultiSourceDailyCache(rows.signature.hash, cache, langCode, inputsHash);
      joined = co_await std::move(waiting);
    } else if (!rows.multi) {
      auto waiting = waitForDaypartCache(rows.single(), cache, rows.part, langCode, inputsHash);
      joined = co_await std::move(waiting);
    } else {
      auto waiting =
          waitForMultiSourceDaypartCache(rows.signature.hash, cache, rows.part, langCode, inputsHash);
      joined = co_await std::move(waiting);
    }
    if (joined) {
      co_return AggregateSummaryResult{std::move(joined->summary), joined->confidence, false,
                                       AIActionResultOrigin::cache};
    }
  }
  // No co_await between the test above (when the key was free) and this insertion.
  const InflightKeyHold hold(inflightKeys_, key);
  // The wait above may have taken long, so cancellation and epoch are checked once more before any
  // build starts. The epoch is compared after the await, so a change during it is noticed too.
  // Returning here also frees the key.
  const bool cancelledBefore = co_await platform::isCancelled();
  if (cancelledBefore || manualEpoch_ != epoch) co_return std::nullopt;

  // With nothing selected there is nothing to send to a model. If items are still unprocessed, or
  // if this is not one source's daypart, the fallback with its notice is returned and not stored.
  if (plan.selected.empty()) {
    // One source's empty daypart is a digest of its own: stored, so the next look costs no build.
    if (rows.daypart && !rows.multi && plan.missingCount < 1) {
      auto writing = write([&rows, cache, langCode, inputsHash](SourcesDatabase& database) {
        return rows.upsert(database, cache, langCode, inputsHash, std::string(), std::nullopt, false);
      });
      co_await std::move(writing);
      co_return AggregateSummaryResult{std::string(), std::nullopt, false, AIActionResultOrigin::generated};
    }
    co_return AggregateSummaryResult{appendMissingNotice(fallback.text, plan.missingCount), std::nullopt,
                                     true, AIActionResultOrigin::error};
  }

  const double confidence = aggregateConfidence(plan);
  // Gives back either a digest or a failure, which the three branches below tell apart. The epoch
  // goes along with the build.
  auto building = runAggregateBuild(kind, items, plan.selected, lang, epoch, suppressWorkSignals);
  const AggregateBuild build = co_await std::move(building);

  std::optional<AggregateSummaryResult> result;
  if (build.digest) {
    const std::string text = appendMissingNotice(*build.digest, plan.missingCount);
    const bool cancelled = co_await platform::isCancelled();
    // A finished build is obsolete when its task was cancelled or the epoch moved on, even though
    // its text is complete.
    const bool obsolete = cancelled || manualEpoch_ != epoch;
    // An obsolete digest is handed to the store as well, with the flag as the last argument.
    // Whether it was written goes into the log line, and the caller gets no result for it.
    auto writing =
        write([&rows, cache, langCode, inputsHash, text, confidence, obsolete](SourcesDatabase& database) {
          return rows.upsert(database, cache, langCode, inputsHash, text, confidence, obsolete);
        });
    const bool stored = co_await std::move(writing);
    if (!obsolete) {
      result = AggregateSummaryResult{text, confidence, false, AIActionResultOrigin::generated};
    } else {
      auto logging = logCompletedObsolete(kind, rows.mode(), epoch, inputsHash, stored, build.startedAt);
      co_await std::move(logging);
    }
  } else if (isCancellationError(build.failure)) {
    // A cancelled build has no text to keep, so it is only logged: no fallback is stored and the
    // result stays empty.
    logIncompleteSupersession(kind, rows.mode(), epoch, inputsHash, build.startedAt);
  } else {
    logger_.error(
        rows.failureLine(cacheDayKey, KnowledgeStore::dayKey(day), describeException(build.failure)),
        LogCategory::summaries);
    const std::string text = appendMissingNotice(fallback.text, plan.missingCount);
    const bool cancelled = co_await platform::isCancelled();
    // The fallback is written only while this build is still the current one, so it cannot replace
    // the row of a newer build. It is stored under the same inputs hash, so a later request with
    // these inputs can find it as a stored digest unless regeneration is forced.
    if (!cancelled && manualEpoch_ == epoch) {
      auto writing = write([&rows, cache, langCode, inputsHash, text,
                            confidence = fallback.confidence](SourcesDatabase& database) {
        return rows.upsert(database, cache, langCode, inputsHash, text, confidence, false);
      });
      co_await std::move(writing);
      result = AggregateSummaryResult{text, fallback.confidence, true, AIActionResultOrigin::error};
    }
  }
  // The three branches above all come through here, so the end of work is posted for a digest, a
  // cancellation and a failure alike. The earlier returns started no build and post nothing.
  postWorkSignal(quorvelSummaryWorkEnded, suppressWorkSignals);
  co_return result;
}

}  // namespace quorvel
