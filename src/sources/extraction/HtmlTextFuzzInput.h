// Arbitrary bytes as a saved web page through the HTML text extraction and the clean view's
// segmenter, with the promises they keep checked. The parser's own code runs in the caller's
// process (the nesting bound, gumbo, the compact form and the program's reading of it, without the
// process between), so that its faults are found there; only an assertion of gumbo's own is taken
// as the page's failure, as the program takes it. Checked: the tree stays within the bound a page
// of its size may give and reads back, the stored text is normalised, and the segmenter's blocks
// are numbered from "b0001" in order, trimmed, never empty, cut at the piece limit, and the same
// on every run. The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is the page's bytes; the raw input also goes through the segmenter. Returns the first
// broken promise, none when all held.
std::optional<std::string> checkHtmlTextInput(std::string_view input);

}  // namespace quorvel
