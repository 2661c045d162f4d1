// Whole files read in one call. Their writing counterpart, writeFileAtomically, lives in AtomicFile.h
// and comes with this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/AtomicFile.h"

namespace quorvel::platform {

// The bytes of a regular file; throws std::system_error with the failing call's errno (ENOENT for a
// missing file, EISDIR for a folder).
std::string readWholeFile(const std::filesystem::path& file);
// The same, or nothing on any failure.
std::optional<std::string> readWholeFileIfPresent(const std::filesystem::path& file);

}  // namespace quorvel::platform
