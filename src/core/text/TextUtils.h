// Folder core/text/: text helpers every library shares: Unicode trimming, case and order, tokens, regular
// expressions, escaping and front matter. It includes only platform/ and core/.
//
// Small Unicode-aware text helpers shared by every folder: trimming by the Unicode white-space
// property (which is what "white space and line breaks" means for user text), blank tests,
// lengths and cuts in user-perceived characters, and ASCII case changes for identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Removes leading and trailing code points with the Unicode White_Space property (spaces, tabs,
// line feeds, carriage returns, U+0085, no-break and ideographic spaces, line and paragraph
// separators). Invalid UTF-8 is left in place.
std::string trimWhitespaceAndNewlines(std::string_view text);
std::string_view trimmedView(std::string_view text);
// Removes leading and trailing ASCII white space only (space, and tab through carriage return): for
// protocol text, where a no-break or an ideographic space is a character like any other.
std::string_view asciiTrimmedView(std::string_view text);

// An optional "+" or "-", then ASCII digits only, within 64 bits (so "-9223372036854775808" is
// read); nothing otherwise, white space included.
std::optional<std::int64_t> signedDecimalInteger(std::string_view text);

// True when the text holds only white space and line breaks (or nothing).
bool isBlank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The code point's UTF-8 bytes appended (one that is no Unicode scalar value is written as given).
void appendUtf8(std::string& out, char32_t c);

// The number of user-perceived characters (extended grapheme clusters): a letter with combining
// accents, a flag or an emoji joined by zero-width joiners counts once, whatever its bytes or code
// points. Ill-formed UTF-8 counts as replacement characters.
std::int64_t characterCount(std::string_view text);
// The longest prefix of at most count user-perceived characters, so a cut never separates a letter
// from its accents; the whole text when it has no more, the empty prefix for a count of 0 or less.
// The text has more than count characters exactly when the prefix is shorter than it.
std::string_view characterPrefix(std::string_view text, std::int64_t count);
// The longest prefix of whole user-perceived characters that takes at most maxBytes bytes: the
// first character that would not fit ends it, so a cut never splits a character or its accents.
// Empty for a budget below 1.
std::string_view characterPrefixWithinBytes(std::string_view text, std::int64_t maxBytes);

// The number of words: the pieces left when the text is split at every code point with the
// White_Space property (which holds the line breaks U+000A to U+000D, U+0085, U+2028 and U+2029)
// and empty pieces are dropped. An empty or blank text has none.
std::int64_t wordCount(std::string_view text);
// The number of words when only a space, a line feed or a tab separates them: the maximal runs of
// user-perceived characters other than those three, so a carriage return (and a CR LF pair, one
// character) or a no-break space belongs to a word. An empty text has none.
std::int64_t spaceTabLineFeedWordCount(std::string_view text);

// The pieces between the separators, empty ones dropped: nothing for a text of separators only.
std::vector<std::string> splitOmittingEmpty(std::string_view text, char separator);

// The text on one line: characters (user-perceived) whose first code point is white space or a
// line break are dropped, and one space stands between the words they separated. No leading or
// trailing space; a blank text gives the empty text. Invalid UTF-8 bytes are kept as they are.
std::string quorvelSingleLineNormalized(std::string_view text);

// The value with exactly `decimals` digits after the point ("%.3f"), whatever the locale.
std::string fixedDecimalText(double value, int decimals);

std::string asciiLowercased(std::string_view text);
// "true" or "false", as log lines write a flag.
std::string boolText(bool value);
std::string asciiUppercased(std::string_view text);

}  // namespace quorvel
