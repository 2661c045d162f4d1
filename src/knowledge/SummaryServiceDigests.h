// Where the summary service's digests are found again: the waiters that join a day, daypart or tag
// build running elsewhere by reading its stored row until it appears, the invalidation of stored daily
// digests, the filtered digests' memory cache, and the pure helpers that name a digest's scope and key
// a tag digest. A base of SummaryService, so each is named SummaryService::<member> wherever it is
// used; only SummaryService derives from it, and the waiters reach its database and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryServiceTypes.h"

namespace quorvel {

class SummaryService;

class SummaryServiceDigests : public SummaryServiceTypes {
 public:
  // A waiter reads again after this pause and gives up once this much time has passed.
  static constexpr std::chrono::milliseconds kCacheWaitPollInterval{150};
  static constexpr std::chrono::milliseconds kCacheWaitTimeout{2000};
  static constexpr std::size_t kFilteredAggregateCacheMaxSize = 50;
  static constexpr double kFilteredAggregateCacheTTLSeconds = 300.0;

  SummaryServiceDigests(const SummaryServiceDigests&) = delete;
  SummaryServiceDigests& operator=(const SummaryServiceDigests&) = delete;

  // ---- Stored daily digests ---------------------------------------------------------------------------

  // One write: the source's digest of the day in every language and every multi-source day and
  // daypart digest of the day whose list holds the namespace. The source's own daypart digests stay.
  asio::awaitable<void> invalidateDailySummary(std::string sourceNamespace, Date day);
  // The stored digest of the cache day and language once its inputs hash is the given one, read at
  // once and every 150 ms of the clock; nothing after 2 s. A cancelled task waits just the same.
  asio::awaitable<std::optional<CachedDigest>> waitForDailyCache(std::string sourceNamespace, Date day,
                                                                 std::string lang, std::string inputsHash);
  asio::awaitable<std::optional<CachedDigest>> waitForMultiSourceDailyCache(std::string namespacesHash,
                                                                            Date day, std::string lang,
                                                                            std::string inputsHash);

  // The namespaces in the order given, joined with ",", as the digests' log lines name them.
  static std::string joinedNamespaces(const std::vector<std::string>& namespaces);
  // "night" 0-5, "morning" 6-11, "afternoon" 12-17; every other range is stored as "evening".
  static std::string daypartName(std::int64_t startHour, std::int64_t endHour);
  asio::awaitable<std::optional<CachedDigest>> waitForDaypartCache(std::string sourceNamespace, Date day,
                                                                   std::string part, std::string lang,
                                                                   std::string inputsHash);
  asio::awaitable<std::optional<CachedDigest>> waitForMultiSourceDaypartCache(std::string namespacesHash,
                                                                              Date day, std::string part,
                                                                              std::string lang,
                                                                              std::string inputsHash);

  // ---- Tag digests --------------------------------------------------------------------------------

  asio::awaitable<std::optional<TagSections>> waitForTagCache(std::string sourceNamespace, std::int64_t tagId,
                                                              std::string lang, std::string inputsHash);
  // SHA-256 of "<id>:<whole seconds modified>" of each item joined with ";".
  static std::string tagInputsHash(const std::vector<Item>& items);
  static MarkedContext buildMarkedContext(const MicroItems& microItems);
  // The reply's sections under the recognised headings; a reply without any is all status.
  static TagSections parseTagAggregateMarkdown(std::string_view reply);
  static std::string normalizeHeading(std::string_view line);

  // ---- Filtered digests' memory cache, on the queue -------------------------------------------------

  std::size_t filteredAggregateCacheMaxSize() const { return filteredAggregateCacheMaxSize_; }
  double filteredAggregateCacheTTL() const { return filteredAggregateCacheTTL_; }
  std::map<std::string, FilteredAggregateCacheEntry>& filteredAggregateCache() {
    return filteredAggregateCache_;
  }
  std::vector<std::string>& filteredAggregateCacheOrder() { return filteredAggregateCacheOrder_; }
  // Each prunes first. A read or store moves the key to the end of the eviction order.
  std::optional<FilteredAggregateCacheEntry> getFilteredAggregateCache(const std::string& key);
  void setFilteredAggregateCache(const std::string& key, FilteredAggregateCacheEntry entry);
  // Entries older than the TTL at the reference time (now() when absent) go.
  void pruneExpiredFilteredAggregateCacheEntries(std::optional<Date> referenceNow);

 protected:
  // The filtered digest whose key is in flight, from the memory cache; nothing after 2 s.
  asio::awaitable<std::optional<FilteredAggregateCacheEntry>> waitForFilteredAggregateCache(std::string key);
  // The waiters' loop over one stored-row read.
  asio::awaitable<std::optional<CachedDigest>> waitForStoredDigest(
      std::function<std::optional<KnowledgeStore::StoredSummary>(SourcesDatabase&)> lookup,
      std::string inputsHash);

  // Actor state: on the service's queue only.
  std::size_t filteredAggregateCacheMaxSize_ = kFilteredAggregateCacheMaxSize;
  double filteredAggregateCacheTTL_ = kFilteredAggregateCacheTTLSeconds;
  std::map<std::string, FilteredAggregateCacheEntry> filteredAggregateCache_;
  std::vector<std::string> filteredAggregateCacheOrder_;

 private:
  friend class SummaryService;
  SummaryServiceDigests() = default;

  // The service this is the base of.
  SummaryService& service();
  // A waiter's pause of 150 ms of the clock, whatever the task's cancellation; an interrupted one
  // ends early without an error.
  asio::awaitable<void> pauseBeforeNextRead(asio::any_io_executor executor);
};

}  // namespace quorvel
