// Files written so that no half-written file is ever seen under the target's name: the bytes go to
// a fresh hidden file beside the target, reach the disk, and only then take the target's name. A
// reader, or the next launch after a crash, finds the old file or the new one, never a part, and a
// folder scan that skips hidden names never meets the temporary file.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::platform {

// How the finished file takes the target's name.
enum class AtomicFilePlacement {
  // Over whatever file or link has the name.
  replace,
  // Only while nothing has the name: checked and taken in one step by the file system, so a file
  // that appears meanwhile is never overwritten; the write then fails with EEXIST.
  noReplace,
};

// Writes bytes to a new file in the target's folder, named "." + the target's name (cut at a whole
// UTF-8 character where the whole would pass 255 bytes) + ".tmp-" + 12 random hex digits, created
// exclusively (never an existing file, never through a link) with the mode; flushes it to disk,
// gives it the target's name as placement says and flushes the folder.
// The folder must exist. Throws std::system_error with the failing call's errno; the temporary
// file is removed on every failure, and the target is then left as it was.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600,
                         AtomicFilePlacement placement = AtomicFilePlacement::replace);

// Gives the existing file at from the name to, only while nothing has that name: checked and taken
// in one step, as noReplace places a written file, then flushes the folder. Both names must be on
// one file system. Throws std::system_error with the failing call's errno (EEXIST when the name is
// taken); the file then keeps its old name.
void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel::platform
