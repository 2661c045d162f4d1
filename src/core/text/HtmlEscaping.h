// Text written into an HTML document, as element content or as a double- or single-quoted
// attribute value, that can neither open a tag nor end its attribute.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Appends text with "&", "<", ">", '"' and "'" as character references and a NUL as U+FFFD (a
// NUL would end the document for some readers).
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscaped(std::string_view text);

}  // namespace quorvel
