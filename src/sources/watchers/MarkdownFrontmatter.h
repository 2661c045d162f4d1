// The title a Markdown file gives itself in its front matter: a "title" field between a first line
// "---" and the next line "---". The batch upserts title ".md" files with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Lines end at every line-break character (a CR LF pair leaves an empty line between). Field names
// are compared lower-cased; the value is trimmed, and one pair of matching double or single quotes
// around a value of two or more characters is removed (a lone quote stays the title). Nothing when
// there is no front matter, no title field or an empty value.
std::optional<std::string> markdownFrontmatterTitle(std::string_view content);

}  // namespace quorvel
