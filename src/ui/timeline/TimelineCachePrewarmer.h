// Turns the plain values of item rows into their render values away from the main queue, adding
// each item's chat citation number and relevance score. It keeps no state and never touches the
// coordinator or the database: everything it needs travels in its arguments, so the values cross
// threads as copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "ui/timeline/FlatTimelineSnapshot.h"

namespace quorvel {

namespace platform {
class SerialQueue;
}

class TimelineCachePrewarmer {
 public:
  // Device RGB, 0 to 1.
  struct ColorComponents {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    TimelineColor makeColor() const { return {red, green, blue, alpha}; }
    bool operator==(const ColorComponents&) const = default;
  };

  struct TagSeed {
    std::string name;
    bool isExplicit = false;
    std::optional<double> confidence;
    FlatTimelineSnapshot::TagInfo makeTagInfo() const { return {name, isExplicit, confidence}; }
    bool operator==(const TagSeed&) const = default;
  };

  struct ItemInput {
    std::int64_t rowIndex = 0;
    std::optional<std::int64_t> itemId;
    std::optional<std::string> stableUUID;
    std::string filepath;
    std::string title;
    std::string time;
    std::string icon;
    ColorComponents iconColor;
    bool isStarred = false;
    std::vector<TagSeed> tags;
    bool hasLLMTags = false;
    bool hasChunks = false;
    std::int64_t processingState = 0;
    bool hasAIPermanentFailure = false;
    bool isEmptyContent = false;
    bool hasSummary = false;
    bool operator==(const ItemInput&) const = default;
  };

  // The input's fields, then what the chat retrieval and the search add.
  struct ItemOutput : ItemInput {
    std::optional<std::int64_t> chatCitationNumber;
    std::optional<double> chatRelevanceScore;
    bool operator==(const ItemOutput&) const = default;
  };

  struct Result {
    std::int64_t generation = 0;
    // One per input, in input order.
    std::vector<ItemOutput> outputs;
  };

  // Runs on a serial queue of its own over executor.
  explicit TimelineCachePrewarmer(asio::any_io_executor executor);
  ~TimelineCachePrewarmer();
  TimelineCachePrewarmer(const TimelineCachePrewarmer&) = delete;
  TimelineCachePrewarmer& operator=(const TimelineCachePrewarmer&) = delete;

  // A citation number only while chat retrieval is shown; a relevance score whenever the map has
  // one. Resumes on the awaiting coroutine's executor. Never fails.
  asio::awaitable<Result> prewarm(std::int64_t generation, std::vector<ItemInput> inputs,
                                  bool chatContextActive,
                                  std::unordered_map<std::int64_t, std::int64_t> citationNumberByItemId,
                                  std::unordered_map<std::int64_t, double> relevanceByItemId);

  // Timeline colours are device RGB already: the components pass unchanged.
  static ColorComponents colorComponents(const TimelineColor& color) {
    return {color.red, color.green, color.blue, color.alpha};
  }
  static std::vector<TagSeed> tagSeeds(const std::vector<FlatTimelineSnapshot::TagInfo>& tags);

  // The transformation itself, on the calling thread.
  static Result compute(std::int64_t generation, std::vector<ItemInput> inputs, bool chatContextActive,
                        const std::unordered_map<std::int64_t, std::int64_t>& citationNumberByItemId,
                        const std::unordered_map<std::int64_t, double>& relevanceByItemId);

 private:
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorvel
