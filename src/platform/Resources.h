// Where the files the program ships (help pages, the demo library, page assets) are found: the
// folder "share/quorvel" beside the program's "bin" folder once installed, else the resources
// folder of the build tree the program was built in. Services take a folder from their options
// first, so tests hand them fixtures of their own.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::platform {

// The first existing folder of the two; nothing when neither exists.
std::optional<std::filesystem::path> resourcesDirectory();

}  // namespace quorvel::platform
