// A search query as the search field hands it over: the text, parsed, in a scope, without options.
// For the search tests and the search benchmarks alike.
#pragma once

#include <string>
#include <utility>

#include "search/SearchParser.h"
#include "search/SearchQuery.h"

namespace quorvel::testing_support {

inline SearchQuery parsedSearchQuery(const std::string& text, SearchScope scope) {
  SearchParser::Result parsed = SearchParser::parse(text);
  return SearchQuery{text, scope, SearchOptions::empty(), std::move(parsed.expression),
                     std::move(parsed.errors)};
}

}  // namespace quorvel::testing_support
