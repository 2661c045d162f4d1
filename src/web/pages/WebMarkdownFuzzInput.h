// Arbitrary text through the Markdown pieces of the web pages (WebMarkdownPieces.h): the promises
// checked are the ones the pages rely on: the pieces cover the text in order, each within its
// bound; every piece is one element of its own; and what was rendered holds no script, no image of
// another host and no link but to the web, a mail message or the page's own site. The fuzz target
// and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::web_pages {

// The first broken promise, none when all held.
std::optional<std::string> checkMarkdownPiecesInput(std::string_view input);

}  // namespace quorvel::web_pages
