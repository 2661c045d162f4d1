// The model-free step of a tag consolidation analysis: folding 20,000 distinct tag texts into
// pre-groups and turning the groups with variants into proposals. One tag in twenty is a case,
// accent or spacing variant of another.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "knowledge/TagConsolidationActor.h"

namespace quorvel {
namespace {

using Actor = TagConsolidationActor;

constexpr std::int64_t kDistinctTags = 20000;

std::string baseTag(std::int64_t index) {
  static const char* const kWords[] = {
      "machine", "learning",         "caf\u00e9", "new",     "york",   "data",
      "science", "r\u00e9sum\u00e9", "open",      "source",  "deep",   "network",
      "garden",  "travel",           "music",     "history", "design", "health"};
  constexpr std::int64_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string tag = kWords[index % kWordCount];
  tag += " ";
  tag += kWords[(index / kWordCount) % kWordCount];
  tag += " " + std::to_string(index);
  return tag;
}

// The variant a tag's twin carries: upper-cased first letter, accents dropped, or spaces removed.
std::string variantOf(const std::string& tag, std::int64_t kind) {
  std::string variant = tag;
  switch (kind % 3) {
    case 0:
      variant[0] = static_cast<char>(variant[0] - 'a' + 'A');
      break;
    case 1:
      for (std::size_t at = variant.find("\u00e9"); at != std::string::npos; at = variant.find("\u00e9"))
        variant.replace(at, 2, "e");
      variant += " ";
      break;
    default:
      std::erase(variant, ' ');
      break;
  }
  return variant;
}

Actor::TagUsage usage() {
  Actor::TagUsage usageByTag;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> items(1, 50000);
  std::int64_t index = 0;
  while (static_cast<std::int64_t>(usageByTag.size()) < kDistinctTags) {
    const std::string tag = baseTag(index);
    for (int count = 0; count < 3; ++count) usageByTag[tag].insert(items(random));
    if (index % 20 == 0) usageByTag[variantOf(tag, index / 20)].insert(items(random));
    ++index;
  }
  return usageByTag;
}

void BM_DeterministicPreGroupsAndProposals(benchmark::State& state) {
  const Actor::TagUsage usageByTag = usage();
  for (auto _ : state) {
    const std::vector<Actor::PreGroup> groups = Actor::buildDeterministicPreGroups(usageByTag);
    benchmark::DoNotOptimize(Actor::buildDeterministicProposals(groups, usageByTag));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(usageByTag.size()));
}
BENCHMARK(BM_DeterministicPreGroupsAndProposals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
