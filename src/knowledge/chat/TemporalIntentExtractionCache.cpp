/*
 * Looks up and stores readings under one mutex, with a map for the values and a list for the
 * eviction order; both must hold the same keys.
 */
#include "knowledge/chat/TemporalIntentExtractionCache.h"

#include <functional>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// The result depends on the order of the calls, so equal texts in different fields tend to hash
// differently.
void mixIntoHash(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t TemporalIntentCacheKeyHash::operator()(const TemporalIntentCacheKey& key) const {
  const std::hash<std::string_view> text;
  std::size_t seed = 0;
  mixIntoHash(seed, text(rawValue(key.surface)));
  mixIntoHash(seed, text(key.query));
  // Mixing in the count helps tell a last turn from the fields that follow it.
  mixIntoHash(seed, key.priorUserTurns.size());
  for (const std::string& turn : key.priorUserTurns) mixIntoHash(seed, text(turn));
  mixIntoHash(seed, text(key.localDate));
  mixIntoHash(seed, text(key.timeZoneIdentifier));
  mixIntoHash(seed, text(key.modelRoute));
  mixIntoHash(seed, text(key.schemaVersion));
  return seed;
}

TemporalIntentExtractionCache& TemporalIntentExtractionCache::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* const cache = new TemporalIntentExtractionCache(kSharedLimit);
  return *cache;
}

TemporalIntentExtractionCache::TemporalIntentExtractionCache(std::size_t limit) : limit_(limit) {}

std::optional<TemporalIntentCacheValue> TemporalIntentExtractionCache::value(
    const TemporalIntentCacheKey& key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void TemporalIntentExtractionCache::insert(TemporalIntentCacheValue value,
                                           const TemporalIntentCacheKey& key) {
  std::lock_guard lock(mutex_);
  const auto [entry, inserted] = values_.insert_or_assign(key, std::move(value));
  // A replaced value adds no second entry here; a duplicate would evict the key too early.
  if (inserted) order_.push_back(key);
  // With limit 2, inserting a, b, c removes a; with limit 0 the new entry leaves at once.
  while (order_.size() > limit_) {
    // The map goes first, since the key is read from the list's front.
    values_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

}  // namespace quorvel
