// The clean-up every extracted HTML text goes through, shared by the extractor's candidates and by
// TextExtractor's normalisation of stored texts.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// CR LF and lone CR become LF, no-break spaces become spaces, every run of spaces and tabs becomes
// one space except the indentation that opens a line after a line feed, every run of three or more
// line feeds becomes two, and white space and line breaks are trimmed from both ends.
std::string normalizeExtractedText(std::string_view text);

}  // namespace quorvel
