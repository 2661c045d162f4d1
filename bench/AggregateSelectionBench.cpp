// The pure part of a digest's selection plan over 2,000 micro summaries of about 80 words drawn
// from a vocabulary of 3,000 words, a tenth of them near-duplicates of an earlier one (a copy with
// two words changed, starred in every other case): de-duplication by three-word shingles and
// TF-IDF cosine, then the starred-first order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knowledge/SummaryService.h"

namespace quorvel {
namespace {

constexpr std::size_t kItems = 2000;
constexpr std::size_t kWordsPerSummary = 80;
constexpr std::size_t kVocabulary = 3000;
constexpr std::size_t kDuplicateEvery = 10;

std::string word(std::size_t index) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ren", "sut", "val", "dor", "ist", "po", "ne"};
  std::string text;
  for (std::size_t rest = index + kVocabulary; rest > 0; rest /= 10) text += kSyllables[rest % 10];
  return text;
}

SummaryService::MicroItems microSummaries() {
  std::mt19937 random(20240503);
  std::uniform_int_distribution<std::size_t> pick(0, kVocabulary - 1);
  SummaryService::MicroItems items;
  items.reserve(kItems);
  for (std::size_t index = 0; index < kItems; ++index) {
    SummaryService::MicroItem item;
    item.itemId = static_cast<std::int64_t>(index + 1);
    item.title = "Item " + std::to_string(index + 1);
    item.modifiedAt = SummaryService::Date(std::chrono::seconds(1'714'723'200 + index));
    item.isStarred = index % 7 == 0;
    if (index > 0 && index % kDuplicateEvery == 0) {
      // A near-duplicate of an earlier summary: two of its words changed.
      std::string copy = items[index / 2].text;
      copy.replace(0, copy.find(' '), word(pick(random)));
      copy += " " + word(pick(random));
      item.text = std::move(copy);
      item.isStarred = (index / kDuplicateEvery) % 2 == 0;
    } else {
      for (std::size_t w = 0; w < kWordsPerSummary; ++w) item.text += (w > 0 ? " " : "") + word(pick(random));
      item.text += ".";
    }
    items.push_back(std::move(item));
  }
  return items;
}

void BM_DedupeAndOrderMicroSummaries(benchmark::State& state) {
  const SummaryService::MicroItems items = microSummaries();
  std::size_t kept = 0;
  for (auto _ : state) {
    const SummaryService::MicroItems deduped = SummaryService::dedupeMicroItems(items);
    const SummaryService::MicroItems selected = SummaryService::orderForSummary(deduped, deduped);
    kept = selected.size();
    benchmark::DoNotOptimize(selected.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_DedupeAndOrderMicroSummaries)->Unit(benchmark::kMillisecond);

// The share of the above spent cutting the texts into folded words.
void BM_TokenizeMicroSummaries(benchmark::State& state) {
  const SummaryService::MicroItems items = microSummaries();
  for (auto _ : state) {
    for (const SummaryService::MicroItem& item : items)
      benchmark::DoNotOptimize(SummaryService::tokenize(item.text));
  }
}
BENCHMARK(BM_TokenizeMicroSummaries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
