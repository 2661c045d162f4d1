// The process-wide memory of temporal-intent readings, shared by the chat and the search surfaces:
// at most a fixed number of entries, the oldest insertion leaving first. Held in memory only, so it
// starts empty at every launch; a new day, zone or model route makes a new key, never a stale hit.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ai/TemporalIntent.h"

namespace quorvel {

struct TemporalIntentCacheKey {
  TemporalIntentSurface surface = TemporalIntentSurface::chat;
  // As the caller passed it, not trimmed.
  std::string query;
  // As they go into the prompt.
  std::vector<std::string> priorUserTurns;
  // "yyyy-MM-dd" of today in timeZoneIdentifier.
  std::string localDate;
  std::string timeZoneIdentifier;
  std::string modelRoute;
  std::string schemaVersion;

  bool operator==(const TemporalIntentCacheKey&) const = default;
};

struct TemporalIntentCacheKeyHash {
  std::size_t operator()(const TemporalIntentCacheKey& key) const;
};

// A chat entry never answers search, nor a search entry chat.
using TemporalIntentCacheValue = std::variant<ChatTemporalIntent, SearchTemporalIntent>;

class TemporalIntentExtractionCache {
 public:
  static constexpr std::size_t kSharedLimit = 128;

  // The program's cache of kSharedLimit entries, made on first use and never released.
  static TemporalIntentExtractionCache& shared();

  explicit TemporalIntentExtractionCache(std::size_t limit);
  TemporalIntentExtractionCache(const TemporalIntentExtractionCache&) = delete;
  TemporalIntentExtractionCache& operator=(const TemporalIntentExtractionCache&) = delete;

  // Any thread. A plain lookup: a hit does not protect an entry from eviction.
  std::optional<TemporalIntentCacheValue> value(const TemporalIntentCacheKey& key) const;
  // Any thread. A key already present keeps its place in the eviction order; past the limit the
  // keys inserted first leave.
  void insert(TemporalIntentCacheValue value, const TemporalIntentCacheKey& key);

 private:
  const std::size_t limit_;
  // Neither operation suspends, so a lock serialises them.
  mutable std::mutex mutex_;
  std::unordered_map<TemporalIntentCacheKey, TemporalIntentCacheValue, TemporalIntentCacheKeyHash> values_;
  // Keys in the order of their first insertion.
  std::vector<TemporalIntentCacheKey> order_;
};

}  // namespace quorvel
