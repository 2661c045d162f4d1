// The title a Markdown file gives itself in its front matter: a "title" field between a first line
// "---" and the next line "---"; and the one title rule of folder and vault files built on it.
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

// The title a file of a folder or vault source is stored under: the front-matter title when the
// file's extension is "md" in any letter case and the content has one, else the file name without
// its extension. The first index, watcher batches, reconciliation and renames all title by it, so a
// note's title never depends on the road that stored it.
std::string filesystemItemTitle(std::string_view path, std::string_view content);

}  // namespace quorvel
