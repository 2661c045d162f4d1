// Whether a query can be answered by semantic search, which text to embed and which modified-time
// window its own date terms impose; and whether the online model may be asked to read a time
// reference out of it. Pure functions of the query, a reference time and a calendar.
#pragma once

#include <unicode/calendar.h>

#include <chrono>
#include <optional>
#include <string>

#include "database/ItemReadRecords.h"
#include "search/SearchQuery.h"

namespace quorvel {

struct SemanticSearchPlan {
  enum class FallbackReason { none, nonSemanticScope, emptyQuery, parseErrors, structuredQuery, dateOnly };

  bool shouldUseSemantic = false;
  // The text to embed; empty whenever shouldUseSemantic is false.
  std::string needle;
  std::optional<ModifiedAtWindow> modifiedAtWindow;
  FallbackReason fallbackReason = FallbackReason::none;

  // The plan of a refusal: no semantic search, no needle, no window.
  static SemanticSearchPlan fallback(FallbackReason reason) { return {false, {}, std::nullopt, reason}; }

  bool operator==(const SemanticSearchPlan&) const = default;
};

namespace SemanticSearchPlanning {

// Day shortcuts follow the calendar's zone; date comparisons always name whole UTC days.
SemanticSearchPlan plan(const SearchQuery& query, std::chrono::system_clock::time_point referenceDate,
                        const icu::Calendar& calendar);

// True only for a plain-text semantic query whose plan runs without a window.
bool shouldRunNaturalLanguageTemporalExtraction(const SearchQuery& query, const SemanticSearchPlan& plan);

}  // namespace SemanticSearchPlanning

}  // namespace quorvel
