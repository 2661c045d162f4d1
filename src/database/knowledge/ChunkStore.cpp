// The stored vector format. Producers and consumers normalise with the same single-precision
// routine, so the dot product of a stored vector with a query vector is their cosine similarity.
#include "database/knowledge/ChunkStore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace quorvel {

namespace {

// The blob is the vector's memory image on the little-endian machines we build for; the format
// is fixed, so a big-endian build would have to swap every element.
static_assert(std::endian::native == std::endian::little, "embedding blobs are stored little-endian");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::string mismatchDescription(std::string_view expectedModelId, std::int64_t expectedDimensions,
                                std::string_view foundModelId, std::int64_t foundDimensions) {
  return "Embedding model mismatch. Expected " + std::string(expectedModelId) + " (" +
         std::to_string(expectedDimensions) + "d), found " + std::string(foundModelId) + " (" +
         std::to_string(foundDimensions) + "d). Re-embed required.";
}

}  // namespace

ChunkStore::EmbeddingSpaceMismatchError::EmbeddingSpaceMismatchError(std::string expectedModelId,
                                                                     std::int64_t expectedDimensions,
                                                                     std::string foundModelId,
                                                                     std::int64_t foundDimensions)
    : std::runtime_error(
          mismatchDescription(expectedModelId, expectedDimensions, foundModelId, foundDimensions)),
      expectedModelId(std::move(expectedModelId)),
      expectedDimensions(expectedDimensions),
      foundModelId(std::move(foundModelId)),
      foundDimensions(foundDimensions) {}

std::string_view ChunkStore::embeddingModelId(AIOperationalMode mode) {
  return mode == AIOperationalMode::mixed ? kMixedEmbeddingModelId : kOnlineEmbeddingModelId;
}

std::optional<std::vector<float>> ChunkStore::normalizeEmbeddingVector(std::span<const float> vector) {
  if (vector.empty()) return std::nullopt;
  float sumOfSquares = 0;
  for (const float element : vector) sumOfSquares += element * element;
  // NaN fails both tests; so does an all-zero vector, which has no direction. A sum that overflowed
  // would scale every element to zero while claiming a unit vector, so it is kept as given too.
  if (sumOfSquares == 0 || !(sumOfSquares >= 0) || std::isinf(sumOfSquares)) return std::nullopt;
  const float norm = std::sqrt(sumOfSquares);
  std::vector<float> normalized(vector.begin(), vector.end());
  for (float& element : normalized) element /= norm;
  return normalized;
}

ChunkStore::PreparedEmbedding ChunkStore::prepareEmbeddingForStorage(std::span<const float> embedding,
                                                                     std::string_view embeddingModelId) {
  PreparedEmbedding prepared;
  prepared.embeddingModelId = std::string(embeddingModelId);
  const std::optional<std::vector<float>> normalized = normalizeEmbeddingVector(embedding);
  const std::span<const float> stored = normalized ? std::span<const float>(*normalized) : embedding;
  prepared.embeddingNormalized = normalized ? 1 : 0;
  prepared.embeddingDimensions = static_cast<std::int32_t>(stored.size());
  prepared.embeddingData.resize(stored.size_bytes());
  if (!stored.empty()) std::memcpy(prepared.embeddingData.data(), stored.data(), stored.size_bytes());
  return prepared;
}

std::vector<float> ChunkStore::decodeEmbeddingBlob(const void* bytes, std::size_t byteCount) {
  std::vector<float> elements(bytes == nullptr ? 0 : byteCount / sizeof(float));
  if (!elements.empty()) std::memcpy(elements.data(), bytes, elements.size() * sizeof(float));
  return elements;
}

float ChunkStore::dotProduct(std::span<const float> first, std::span<const float> second) {
  const std::size_t count = std::min(first.size(), second.size());
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += first[i] * second[i];
  return sum;
}

}  // namespace quorvel
