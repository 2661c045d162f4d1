// A file below its source's folder as the coordinator hands it out for reading or showing.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// A file below its source's folder as the folder resolves now, and the folder whose access was
// started for it (the caller ends that access once done with the file).
struct SecuredFileURL {
  std::filesystem::path url;
  std::optional<std::filesystem::path> accessURL;
  bool operator==(const SecuredFileURL&) const = default;
};

}  // namespace quorvel
