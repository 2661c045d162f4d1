// Files written so that no half-written file is ever seen under the target's name: the bytes go to
// a fresh hidden file beside the target, reach the disk, and only then take the target's name. A
// reader, or the next launch after a crash, finds the old file or the new one, never a part, and a
// folder scan that skips hidden names never meets the temporary file.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::platform {

// Writes bytes to a new file in the target's folder, named "." + the target's name + ".tmp-" + 12
// random hex digits, created exclusively (never an existing file, never through a link) with the
// mode; flushes it to disk, renames it over target (replacing a file of that name) and flushes the
// folder. The folder must exist. Throws std::system_error with the failing call's errno; the
// temporary file is removed on every failure, and the target is then left as it was.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

}  // namespace quorvel::platform
