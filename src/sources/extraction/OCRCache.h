// Recognised texts kept in memory for the life of the process, so an unchanged file is not
// recognised twice: 200 entries, least recently used first out. Keys name a file and its
// modification time (TextExtractor::cacheKey). Thread-safe: one lock guards the texts and their order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvel {

class OCRCache {
 public:
  static constexpr std::size_t kCapacity = 200;

  // The cache TextExtractor uses; never destroyed.
  static OCRCache& shared();

  OCRCache() = default;
  OCRCache(const OCRCache&) = delete;
  OCRCache& operator=(const OCRCache&) = delete;

  // The stored text (an empty text is a stored result); a hit makes the key the most recent.
  std::optional<std::string> lookup(const std::string& key);

  // Stores the text as the most recent, then drops the least recent keys while more than kCapacity
  // texts are held. A key stored again is listed twice, and its older listing, once it is the least
  // recent, takes the entry with it.
  void store(const std::string& key, std::string text);

  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> texts_;
  // Least recently used first; never shorter than texts_, so eviction always ends.
  std::deque<std::string> order_;
};

}  // namespace quorvel
