// Where the files the program ships (help pages, the demo library, page assets, helper programs)
// are found: the folders "share/quorvel" and "libexec/quorvel" beside the program's "bin" folder
// once installed, else those of the build tree the program was built in. Services take a folder from their
// options first, so tests hand them fixtures of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// The first existing folder of the two; nothing when neither exists.
std::optional<std::filesystem::path> resourcesDirectory();

// A helper program the program ships (the HTML parser's process): in "libexec/quorvel" beside the
// program's "bin" folder (the build tree lays the main program out alike), else in that folder of
// the build tree the program was built in, which is where the test programs find it. Nothing when
// neither holds it.
std::optional<std::filesystem::path> helperProgramPath(std::string_view name);
// The places helperProgramPath looks in, in its order: what a missing program's message names.
std::vector<std::filesystem::path> helperProgramCandidates(std::string_view name);

}  // namespace quorvel::platform
