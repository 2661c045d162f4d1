// Arbitrary bytes as a saved web page through the HTML text extraction and the clean view's
// segmenter, with the promises they keep checked: a page gives its candidates (the parser takes
// any text) unless gumbo ended its own process on it, the stored text is normalised, and the segmenter's
// blocks are numbered from "b0001" in order, trimmed, never empty, cut at the piece limit, and the same on
// every run. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is the page's bytes; the raw input also goes through the segmenter. Returns the first
// broken promise, none when all held.
std::optional<std::string> checkHtmlTextInput(std::string_view input);

}  // namespace quorvel
