// The two rules that pick which model output survives when a duplicate item row is merged into the
// row that is kept: the AI title and the cached summary rows of each language.
#include "database/knowledge/KnowledgeStore.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "core/TextUtils.h"
#include "database/SourcesDatabase.h"

namespace quorvel {

namespace {

// A missing time or confidence loses to every real one.
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Lengths compare in user-perceived characters, so a letter with a combining accent counts once
// and text in another normalisation form does not win by its code units.
std::int64_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return unicode.countChar32();
  characters->setText(unicode);
  std::int64_t count = 0;
  for (std::int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
  return count;
}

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
