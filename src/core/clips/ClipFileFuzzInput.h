// Arbitrary bytes as one browser-clip file through the clip file reader, with the promises it keeps
// checked: a file is a clip or refused with one of the errors the reader names, and a clip's
// derived values (trimmed title, content, stable id, file name, metadata) hold what they promise.
// The fuzz target and the corpus test both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The input is the file's bytes; it is written to a file of its own under TMPDIR and read back.
// Returns the first broken promise, none when all held.
std::optional<std::string> checkClipFileInput(std::string_view input);

}  // namespace quorvel
