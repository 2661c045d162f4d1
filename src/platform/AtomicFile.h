// Whole-file writes that never leave a half-written file under the target's name: the bytes go to a
// fresh file beside it, which is then renamed over the target, so a reader or a crash finds the old
// file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::platform {

// Writes bytes to a new file (of the mode, never through a link) in the target's folder, flushes it
// to disk and renames it to target, replacing a file of that name. The folder must exist. Throws
// std::system_error with the failing call's errno; the temporary file is removed on every failure.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

}  // namespace quorvel::platform
