// The outcome of one committed search as the search controller publishes it to the timeline: the
// query as executed, the headers found in display order and what the semantic and fuzzy passes did.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/ItemHeader.h"
#include "search/SearchQuery.h"

namespace quorvel {

struct SearchResults {
  // What the fuzzy title pass did for one text search.
  struct FuzzyInfo {
    // Fuzzy matching was switched on for this search.
    bool enabled = false;
    // The fuzzy pass actually ran.
    bool applied = false;
    // The user-facing sentence saying why it did not run.
    std::optional<std::string> skippedReason;
    // Items the fuzzy pass added beyond the strict results.
    std::int64_t addedResultCount = 0;

    bool operator==(const FuzzyInfo&) const = default;
  };

  // As executed: a semantic search that fell back to text carries scope full.
  SearchQuery query;
  // In display order.
  std::vector<ItemHeader> headers;
  // Semantic results only: each listed item's best similarity, by item row id.
  std::optional<std::unordered_map<std::int64_t, double>> similarityScoresByItemId;
  // Only when the fuzzy option was on for a text search in scope titles, full or deep.
  std::optional<FuzzyInfo> fuzzyInfo;
  // Wall-clock seconds the search took.
  double executionDuration = 0;
  // When the results were produced.
  std::chrono::system_clock::time_point timestamp{};
};

}  // namespace quorvel
