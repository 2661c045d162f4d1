// The two rules that pick which model output survives when a duplicate item row is merged into the
// row that is kept: the AI title and the cached summary rows of each language.
#include "database/knowledge/KnowledgeStore.h"

#include <cstdint>
#include <limits>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// A missing time or confidence loses to every real one.
constexpr double kLowest = std::numeric_limits<double>::lowest();

}  // namespace

std::optional<std::string> KnowledgeStore::preferredAIString(std::optional<std::string_view> primary,
                                                             std::optional<double> primaryTS,
                                                             std::optional<std::string_view> secondary,
                                                             std::optional<double> secondaryTS) {
  std::string first = trimWhitespaceAndNewlines(primary.value_or(""));
  std::string second = trimWhitespaceAndNewlines(secondary.value_or(""));
  if (first.empty() && second.empty()) return std::nullopt;
  if (second.empty()) return first;
  if (first.empty()) return second;
  const std::int64_t firstLength = characterCount(first);
  const std::int64_t secondLength = characterCount(second);
  if (firstLength != secondLength) return firstLength > secondLength ? first : second;
  if (secondaryTS.value_or(kLowest) > primaryTS.value_or(kLowest)) return second;
  return first;
}

bool KnowledgeStore::isPreferredSummaryCandidate(const ItemStore::ItemSummarySnapshot& existing,
                                                 const ItemStore::ItemSummarySnapshot& candidate) {
  const std::int64_t existingLength = characterCount(trimmedView(existing.summary));
  const std::int64_t candidateLength = characterCount(trimmedView(candidate.summary));
  if (existingLength != candidateLength) return candidateLength > existingLength;
  const double existingConfidence = existing.confidence.value_or(kLowest);
  const double candidateConfidence = candidate.confidence.value_or(kLowest);
  if (existingConfidence != candidateConfidence) return candidateConfidence > existingConfidence;
  return candidate.updatedAt > existing.updatedAt;
}

}  // namespace quorvel
