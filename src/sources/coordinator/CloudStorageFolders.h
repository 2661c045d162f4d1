// The folders of the cloud file providers, below the user's home folder. A first access there may
// wait while the provider asks the user for permission or fetches files, so callers that open such
// a folder tell the user why nothing moves.
#pragma once

#include <string_view>

namespace quorvel {

// The path begins with the home folder's "Library/CloudStorage" followed by "/".
bool isUnderCloudStorage(std::string_view path);

}  // namespace quorvel
