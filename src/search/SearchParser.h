// Reads the text of the search field: words and quoted phrases, AND, OR and NOT with parentheses,
// the field prefixes title: and tag:, the filters is:, failed: and day:, and comparisons of the
// modified date with a day written yyyy-MM-dd. The search controller and the web API parse every
// committed text here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "search/SearchExpression.h"
#include "search/SearchQuery.h"

namespace quorvel {

class SearchParser {
 public:
  struct Result {
    // Whatever tree could be built; absent when no usable token was found.
    std::optional<SearchExpression> expression;
    // Every problem met: an unterminated quote first, then the grammar's errors in the order met,
    // then at most one for a token left over after the expression.
    std::vector<SearchParserError> errors;
  };

  // Parenthesised groups and NOT operands nested at once. Each level is a recursion of the parser,
  // and pasted or remote texts could otherwise run the thread out of stack; a deeper level is
  // reported as kNestingTooDeep and ends the parse.
  static constexpr int kMaxNestingDepth = 256;
  static constexpr std::string_view kNestingTooDeep = "Nesting too deep";

  // Never throws and never gives up on the whole text. A pure function of the text: it keeps no
  // state between calls, so it may run on any thread and concurrently.
  static Result parse(std::string_view text);
};

}  // namespace quorvel
