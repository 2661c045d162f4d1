// Hiding a note's leading YAML front matter when its text is shown: the web pages and the chat
// transcript's source sections show the body without the block of keys above it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The lines after a leading block fenced by two "---" lines, joined with LF and trimmed, when the
// block holds at least one key line (trimmed, not a "#" comment, with a ":" after its first
// character); otherwise the text unchanged, so text that only looks like a fence survives. LF, CR,
// U+0085, U+2028 and U+2029 each end a line (CR LF ends two).
std::string stripYAMLFrontmatterForDisplay(std::string_view text);

// The same in one pass over the text and without copying it where nothing changes: a view of the
// text itself, or of `joined` when line ends other than LF had to become LF.
std::string_view yamlFrontmatterDisplayView(std::string_view text, std::string& joined);

}  // namespace quorvel
