/*
 * Keeps the map of texts and the list of their keys in step under one lock: a hit moves its key to
 * the back, a store adds one there, and eviction takes from the front.
 */
#include "sources/extraction/OCRCache.h"

#include <algorithm>
#include <utility>

namespace quorvel {

OCRCache& OCRCache::shared() {
  static OCRCache* cache = new OCRCache();
  return *cache;
}

std::optional<std::string> OCRCache::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = texts_.find(key);
  if (found == texts_.end()) return std::nullopt;
  // Walks the list from its front; of a key listed twice, the older listing moves.
  const auto listed = std::find(order_.begin(), order_.end(), key);
  if (listed != order_.end()) order_.erase(listed);
  order_.push_back(key);
  return found->second;
}

void OCRCache::store(const std::string& key, std::string text) {
  std::lock_guard lock(mutex_);
  texts_[key] = std::move(text);
  order_.push_back(key);
  while (texts_.size() > kCapacity && !order_.empty()) {
    texts_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t OCRCache::size() {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

}  // namespace quorvel
