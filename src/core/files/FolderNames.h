// The one check every name that comes from data (a Set id, above all) passes before it is joined
// to a folder path: BrowserClipsSafety's per-Set folders, and the folders the Set deletion removes.
#pragma once

#include <string_view>

namespace quorvel {

// False for a name that could leave the parent folder or name it: empty, holding "/" or NUL, or
// starting with "." (so also "." and ".."). The name is checked as given; callers trim first when
// their ids are trimmed.
bool isSafeFolderName(std::string_view name);

}  // namespace quorvel
