// Text written into an HTML document, as element content or as a double- or single-quoted
// attribute value, that can neither open a tag nor end its attribute; and the character references
// of text taken out of one, read back.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Appends text with "&", "<", ">", '"' and "'" as character references and a NUL as U+FFFD (a
// NUL would end the document for some readers).
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscaped(std::string_view text);

// The text with its character references replaced by what they stand for: numeric ones ("&#233;",
// "&#xE9;", the semicolon optional) as HTML reads them, named ones of HTML 4 and "&apos;" only with
// their semicolon. Anything else stays as written; each reference is read once ("&amp;lt;" gives
// "&lt;"). Linear in the text's length.
std::string decodeHtmlCharacterReferences(std::string_view text);

// The text with "&lt;" and "&gt;" turned back into "<" and ">", and nothing else read: the Markdown
// readers give the parser those two brackets as references (so that no raw HTML becomes an
// element), and code, which keeps references verbatim, is shown as it was written through this.
std::string restoreAngleBrackets(std::string_view text);

}  // namespace quorvel
