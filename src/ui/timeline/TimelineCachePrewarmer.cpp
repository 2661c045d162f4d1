/*
 * Carries the fields of item rows over into outputs and looks up a citation number and a relevance
 * score for each by item id. prewarm packs its arguments into one closure and runs it on the
 * object's serial queue, while compute does the work there or for a direct caller. The generation
 * passes through unchanged, so a result can be matched to its request.
 */
#include "ui/timeline/TimelineCachePrewarmer.h"

#include <utility>

#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

TimelineCachePrewarmer::TimelineCachePrewarmer(asio::any_io_executor executor)
    : queue_(std::make_unique<platform::SerialQueue>("timeline.prewarm", std::move(executor))) {}

// Defined here because deleting the queue needs the complete SerialQueue type, which the class's
// header only declares.
TimelineCachePrewarmer::~TimelineCachePrewarmer() = default;

std::vector<TimelineCachePrewarmer::TagSeed> TimelineCachePrewarmer::tagSeeds(
    const std::vector<FlatTimelineSnapshot::TagInfo>& tags) {
  std::vector<TagSeed> seeds;
  seeds.reserve(tags.size());
  for (const FlatTimelineSnapshot::TagInfo& tag : tags)
    seeds.push_back({tag.name, tag.isExplicit, tag.confidence});
  return seeds;
}

TimelineCachePrewarmer::Result TimelineCachePrewarmer::compute(
    std::int64_t generation, std::vector<ItemInput> inputs, bool chatContextActive,
    const std::unordered_map<std::int64_t, std::int64_t>& citationNumberByItemId,
    const std::unordered_map<std::int64_t, double>& relevanceByItemId) {
  Result result{generation, {}};
  result.outputs.reserve(inputs.size());
  for (ItemInput& input : inputs) {
    // The input is moved into the base part of the output and is spent afterwards, so the id is
    // read from output below.
    ItemOutput output{std::move(input), std::nullopt, std::nullopt};
    if (output.itemId) {
      if (chatContextActive) {
        const auto number = citationNumberByItemId.find(*output.itemId);
        if (number != citationNumberByItemId.end()) output.chatCitationNumber = number->second;
      }
      const auto score = relevanceByItemId.find(*output.itemId);
      if (score != relevanceByItemId.end()) output.chatRelevanceScore = score->second;
    }
    result.outputs.push_back(std::move(output));
  }
  return result;
}

asio::awaitable<TimelineCachePrewarmer::Result> TimelineCachePrewarmer::prewarm(
    std::int64_t generation, std::vector<ItemInput> inputs, bool chatContextActive,
    std::unordered_map<std::int64_t, std::int64_t> citationNumberByItemId,
    std::unordered_map<std::int64_t, double> relevanceByItemId) {
  // The closure owns its data, and mutable lets it move the inputs on; in a const closure the same
  // std::move would copy them.
  auto work = [generation, inputs = std::move(inputs), chatContextActive,
               citations = std::move(citationNumberByItemId),
               relevance = std::move(relevanceByItemId)]() mutable {
    return compute(generation, std::move(inputs), chatContextActive, citations, relevance);
  };
  auto onQueue = platform::runOn(queue_->executor(), std::move(work));
  co_return co_await std::move(onQueue);
}

}  // namespace quorvel
