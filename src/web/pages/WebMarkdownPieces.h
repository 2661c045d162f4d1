// Markdown rendered by the server for the web pages: cmark-gfm (tables, strikethrough, autolinks,
// task lists), the text cut into pieces of bounded size at block boundaries, each parsed and
// written on its own, so a text of any accepted size costs time linear in it and memory bounded by
// one piece, and a browser lays out only the pieces it shows. The text comes from outside (a note
// in a watched folder), so its angle brackets are made inert before parsing (no raw HTML becomes an
// element), links keep only web, mail-message and relative addresses, and no image is loaded from
// another host: a remote image becomes a link to its address, any other non-relative image goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web_pages {

// The size a piece reaches before it ends at the next block boundary.
inline constexpr std::size_t kMarkdownPieceBytes = 64 * 1024;
// A piece with no block boundary (one long code block, one huge paragraph) ends at a line, or a
// character, within this.
inline constexpr std::size_t kMarkdownPieceHardBytes = 4 * kMarkdownPieceBytes;
// Reference definitions ("[name]: address") that every piece of a long text is given, so a link in
// one piece may name a definition in another; those past this many bytes stay in their own piece.
inline constexpr std::size_t kMarkdownSharedDefinitionBytes = 64 * 1024;

// Where the pieces of the text end: offsets in increasing order, the last one text.size(); one
// offset for a text of one piece. A piece ends before a line that starts a new top-level block
// (it follows a blank line, starts without indentation and is outside a fenced code block).
std::vector<std::size_t> markdownPieceEnds(std::string_view text);

// Appends the text's HTML, each piece inside <div class="markdown-piece">.
void appendMarkdownPiecesHTML(std::string& out, std::string_view text);

// The HTML of one piece alone (no wrapping element), with the definitions text read first.
std::string markdownPieceHTML(std::string_view piece, std::string_view sharedDefinitions = {});

}  // namespace quorvel::web_pages
