// The embedding stage's own cost per item, apart from the model: cutting a 10 MB text into
// overlapping chunks (prose with pasted images, and a text with no place to cut but the size limit,
// where every cut walks the whole kilobyte it may fall in three times), and turning the model's
// vectors into their stored form, which every chunk insert does once.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ChunkerCorpus.h"
#include "database/knowledge/ChunkStore.h"
#include "pipeline/SmartChunker.h"

namespace quorvel {
namespace {

constexpr std::size_t kVectorsPerRound = 20'000;
constexpr std::size_t kDimensions = 4'096;
// Distinct vectors cycled through: 20,000 of 4,096 floats would take 328 MB.
constexpr std::size_t kVectorPool = 64;

void chunkText(benchmark::State& state, const std::string& text) {
  const SmartChunker chunker;
  std::size_t chunks = 0;
  for (auto _ : state) {
    std::vector<Chunk> made = chunker.chunkWithOverlap(text, 1);
    chunks = made.size();
    benchmark::DoNotOptimize(made.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_ChunkTenMegabytesOfProse(benchmark::State& state) {
  static const std::string text = bench::ChunkerCorpus::prose();
  chunkText(state, text);
}
BENCHMARK(BM_ChunkTenMegabytesOfProse)->Unit(benchmark::kMillisecond);

void BM_ChunkTenMegabytesWithoutBreaks(benchmark::State& state) {
  static const std::string text = bench::ChunkerCorpus::withoutBreaks();
  chunkText(state, text);
}
BENCHMARK(BM_ChunkTenMegabytesWithoutBreaks)->Unit(benchmark::kMillisecond);

void BM_PrepareTwentyThousandVectorsForStorage(benchmark::State& state) {
  std::mt19937 random(4096);
  std::normal_distribution<float> component(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors(kVectorPool, std::vector<float>(kDimensions));
  for (std::vector<float>& vector : vectors) {
    for (float& value : vector) value = component(random);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kVectorsPerRound; ++i) {
      ChunkStore::PreparedEmbedding prepared = ChunkStore::prepareEmbeddingForStorage(
          vectors[i % kVectorPool], ChunkStore::kOnlineEmbeddingModelId);
      benchmark::DoNotOptimize(prepared.embeddingData.data());
    }
  }
  state.counters["vectors_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kVectorsPerRound),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrepareTwentyThousandVectorsForStorage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
