// File-name extensions as the program reads them everywhere a file's kind or name is taken from its
// path (watcher extraction and ingestion, timeline titles): the text after the last "." of the last
// path component, when that dot is neither the component's first character (a hidden name such as
// ".md") nor its last.
// "x.tar.gz" has the extension "gz" and the stem "x.tar". Letter case is kept; callers lower-case.
#pragma once

#include <string_view>

namespace quorvel {

// The text after the last "/", trailing "/" ignored; empty for a path of slashes only.
std::string_view lastPathComponent(std::string_view path);

// The extension of the last path component without its dot, or empty when it has none.
std::string_view pathExtension(std::string_view path);

// The last path component without its extension and that extension's dot.
std::string_view lastPathComponentWithoutExtension(std::string_view path);

}  // namespace quorvel
