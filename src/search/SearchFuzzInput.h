// Arbitrary text through the search language parser and both SQL builders behind it, with the
// promises they keep checked: the parser is a pure function of the text, and every statement built
// is made of the builders' own words alone, with one placeholder per bound value, so no byte the
// user typed reaches the SQL text. A text longer than any search road runs
// (kMaxSearchQueryCharacters) is passed over, as the roads refuse it. The fuzz target and the corpus
// test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is the text of the search field. Returns the first broken promise, none when all held.
std::optional<std::string> checkSearchInput(std::string_view input);

}  // namespace quorvel
