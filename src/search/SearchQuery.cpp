/*
 * Maps search scopes to and from their text forms and derives small values from a query. One table
 * holds each scope's raw value and label; the forward lookups share a single finder over it, and
 * the exact reverse lookup scans the same rows, so both directions agree. The user-facing reader
 * folds its input first, settles the aliases, then falls through to the exact lookup.
 */
#include "search/SearchQuery.h"

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quorvel {

namespace {

struct ScopeInfo {
  SearchScope scope;
  std::string_view raw;
  std::string_view displayName;
};

constexpr std::array<ScopeInfo, 5> kScopeTable = {{
    {SearchScope::semantic, "semantic", "Semantic"},
    {SearchScope::titles, "titles", "Titles"},
    {SearchScope::tags, "tags", "Tags"},
    {SearchScope::full, "full", "Summary"},
    {SearchScope::deep, "deep", "Content"},
}};

const ScopeInfo& infoFor(SearchScope scope) {
  for (const ScopeInfo& info : kScopeTable) {
    if (info.scope == scope) return info;
  }
  // Row 3 is full, so a value outside the enumerators reads as full; reordering the table changes
  // this fallback.
  return kScopeTable[3];
}

}  // namespace

std::string_view rawValue(SearchScope scope) { return infoFor(scope).raw; }

std::string_view toString(SearchScope scope) { return infoFor(scope).raw; }

std::string_view displayName(SearchScope scope) { return infoFor(scope).displayName; }

std::optional<SearchScope> searchScopeFromRawValue(std::string_view raw) {
  for (const ScopeInfo& info : kScopeTable) {
    if (info.raw == raw) return info.scope;
  }
  return std::nullopt;
}

std::optional<SearchScope> searchScopeFromUserFacingRaw(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::string folded = unicodeLowercased(trimmedView(*raw));
  // Read from users and storage, the tags scope is folded into full.
  if (folded == "tags" || folded == "summary" || folded == "full") return SearchScope::full;
  if (folded == "content" || folded == "deep") return SearchScope::deep;
  // Only "semantic" and "titles" can still match here: " Titles " folds to "titles" and gives
  // titles.
  return searchScopeFromRawValue(folded);
}

std::string SearchQuery::normalizedText() const { return trimWhitespaceAndNewlines(text); }

SearchQuery SearchQuery::updatingScope(SearchScope newScope) const {
  SearchQuery copy = *this;
  copy.scope = newScope;
  return copy;
}

}  // namespace quorvel
