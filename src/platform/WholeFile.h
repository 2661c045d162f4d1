// Whole files: read in one call, and written so that no half-written file is ever left under the
// target's name: the bytes go to a fresh file beside it, which is then renamed over the target, so a
// reader or a crash finds the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Writes bytes to a new file (of the mode, never through a link) in the target's folder, flushes it
// to disk and renames it to target, replacing a file of that name. The folder must exist. Throws
// std::system_error with the failing call's errno; the temporary file is removed on every failure.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// The bytes of a regular file; throws std::system_error with the failing call's errno (ENOENT for a
// missing file, EISDIR for a folder).
std::string readWholeFile(const std::filesystem::path& file);
// The same, or nothing on any failure.
std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file);

}  // namespace quorvel::platform
