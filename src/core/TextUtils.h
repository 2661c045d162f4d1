// Small Unicode-aware text helpers shared by every folder: trimming by the Unicode white-space
// property (which is what "white space and line breaks" means for user text), blank tests and
// ASCII case changes for identifiers.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Removes leading and trailing code points with the Unicode White_Space property (spaces, tabs,
// line feeds, carriage returns, U+0085, no-break and ideographic spaces, line and paragraph
// separators). Invalid UTF-8 is left in place.
std::string trimWhitespaceAndNewlines(std::string_view text);
std::string_view trimmedView(std::string_view text);

// True when the text holds only white space and line breaks (or nothing).
bool isBlank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

}  // namespace quorvel
