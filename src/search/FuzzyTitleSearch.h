// The fuzzy title pass of search: the trigram index supplies a bounded, BM25-ranked list of
// candidates, and each is scored in memory by an edit-distance similarity of its title or AI title
// to the query. The search controller runs it beside the strict search; the scoring helpers are
// pure and exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemHeader.h"

namespace quorvel {

class SourcesDatabase;

// Items of the namespaces whose title or AI title resembles the text, best match first, at most
// limit of them (at least one when limit is below 1). Each header carries the item's title, never
// its AI title. The fuzzy query is built on the calling task; an empty namespace list or a text
// without letters or numbers gives an empty list before any wait. Then it awaits the start-up and
// the fuzzy index's readiness and makes one read on the user-interface read queue. Never throws:
// every failure gives an empty list.
asio::awaitable<std::vector<ItemHeader>> searchFuzzyTitleItems(SourcesDatabase& db, std::string queryText,
                                                               std::vector<std::string> namespaces,
                                                               std::int64_t limit);

namespace fuzzy {

// Candidates fetched per requested result, and the bounds of that number.
inline constexpr std::int64_t kCandidatesPerResult = 10;
inline constexpr std::int64_t kFewestCandidates = 400;
inline constexpr std::int64_t kMostCandidates = 4000;
inline constexpr std::size_t kTrigramLength = 3;
inline constexpr double kTokenWeight = 0.8;
inline constexpr double kWholeTextWeight = 0.2;
// A candidate that contains the whole query scores at least this.
inline constexpr double kContainmentFloor = 0.98;
inline constexpr double kMultiTokenThreshold = 0.78;
inline constexpr double kSingleTokenThreshold = 0.72;

// What one search matches with, built once from the query text.
struct FuzzyMatchQuery {
  std::string normalizedText;
  // In text order, duplicates kept.
  std::vector<std::string> tokens;
  // The quoted trigram terms joined by " OR ": the MATCH text for title_fuzzy_index.
  std::string matchExpression;

  bool operator==(const FuzzyMatchQuery&) const = default;
};

// Lower-cased, NFC text whose runs of letters and numbers are joined by single spaces; every other
// character (by its first code point) separates runs. UTF-8 in and out.
std::string normalizeFuzzyText(std::string_view text);
// The normalized text split at spaces, empty pieces dropped.
std::vector<std::string> fuzzyTokens(std::string_view normalizedText);
// Sorted distinct terms: each token shorter than three characters whole, else each run of three
// consecutive characters of it; no term spans two tokens.
std::vector<std::string> fuzzyTrigramTerms(const std::vector<std::string>& tokens);
// Nothing when the text has no token or no term.
std::optional<FuzzyMatchQuery> buildFuzzyMatchQuery(std::string_view queryText);
// Unit-cost edit distance over user-perceived characters; canonically equivalent ones are equal.
std::int64_t levenshteinDistance(std::string_view a, std::string_view b);
// 1 for equal texts, 0 when one is empty, else 1 - distance / longer length, within [0, 1].
double normalizedLevenshteinSimilarity(std::string_view a, std::string_view b);
// 0.8 x mean best token similarity + 0.2 x whole-text similarity, raised to 0.98 when the normalized
// candidate contains the normalized query; 0 for a candidate without tokens.
double fuzzyCandidateScore(const std::vector<std::string>& queryTokens, std::string_view queryNormalized,
                           std::string_view candidateText);
// The score a candidate needs: 0.78 for more than one query token, else 0.72.
double fuzzySimilarityThreshold(const std::vector<std::string>& queryTokens);
// Ten per requested result, within 400 and 4000.
std::int64_t fuzzyCandidateCount(std::int64_t limit);

}  // namespace fuzzy

}  // namespace quorvel
