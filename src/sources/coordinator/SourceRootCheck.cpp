#include "sources/coordinator/SourceRootCheck.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/identity/FilesystemIdentity.h"
#include "sources/indexing/SourceTreeWalk.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> openForListing(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::generic_category().message(errno);
  ::closedir(listing);
  return std::nullopt;
}

// The volume part of the folder's own stable id, so that it is spelled exactly as its files' ids
// spell theirs. A link is followed first: the folder's identity is that of what it leads to.
std::optional<std::string> folderVolumeUUID(const fs::path& folder) {
  try {
    std::error_code error;
    fs::path resolved = fs::canonical(folder, error);
    if (error) resolved = folder;
    const std::string stableId = FilesystemIdentity::stableId(resolved);
    const std::optional<std::string_view> volume = SourceRootCheck::volumeOf(stableId);
    if (!volume) return std::nullopt;
    return std::string(*volume);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

SourceRootCheck::SourceRootCheck(Options options) : options_(std::move(options)) {
  if (!options_.listingError) options_.listingError = openForListing;
  if (!options_.volumeUUID) options_.volumeUUID = folderVolumeUUID;
}

std::optional<std::string> SourceRootCheck::unreachableReason(
    const fs::path& root, std::int64_t scannedFileCount, const std::vector<std::string>& storedItemIds,
    const std::optional<platform::Bookmark::Recorded>& added,
    const std::vector<std::string>& itemPaths) const {
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  if (status.type() == fs::file_type::not_found) return "does not exist";
  if (error) return "cannot be read: " + error.message();
  if (!fs::is_directory(status)) return "not a directory";
  if (const std::optional<std::string> listing = options_.listingError(root)) {
    return "cannot be listed: " + *listing;
  }
  if (added) {
    const SourceRootIdentityCheck::Look look =
        SourceRootIdentityCheck(added, options_.folderIdentity).judge(root);
    const bool other = look.presence == SourceRootPresence::otherFolder;
    // Another folder is the source's only when it holds the source's files, whatever it holds
    // besides: one note of a fresh vault is not the vault that was moved away. So is one that has
    // the number of the folder added but nothing more to tell it from a folder made again there.
    if (other && scannedFileCount == 0)
      return "no files found and the folder is not the one the source was added with";
    if (other || look.unconfirmed) {
      switch (holdsSourceFiles(itemPaths)) {
        case SourceFilesHeld::held:
          break;
        case SourceFilesHeld::notHeld:
          return std::string(kNotTheFolderAdded);
        case SourceFilesHeld::cannotTell:
          return std::string(kCannotBeTold);
      }
    }
  }
  if (scannedFileCount > 0) return std::nullopt;

  std::vector<std::string_view> volumes;
  for (const std::string& stableId : storedItemIds) {
    if (const std::optional<std::string_view> volume = volumeOf(stableId)) volumes.push_back(*volume);
  }
  // Nothing stored that a volume could vouch for: an empty folder is taken as emptied.
  if (volumes.empty()) return std::nullopt;
  const std::optional<std::string> rootVolume = options_.volumeUUID(root);
  if (rootVolume && std::find(volumes.begin(), volumes.end(), *rootVolume) != volumes.end())
    return std::nullopt;
  return "no files found and no stored item lies on the folder's volume";
}

std::optional<std::string_view> SourceRootCheck::volumeOf(std::string_view stableId) {
  if (stableId.starts_with("path:")) return std::nullopt;
  const std::size_t colon = stableId.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view volume = stableId.substr(0, colon);
  std::string_view number = stableId.substr(colon + 1);
  if (number.starts_with('-')) number.remove_prefix(1);
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A UUID holds neither; ids that do are not volume ids.
  if (volume.find(':') != std::string_view::npos || volume.find('/') != std::string_view::npos)
    return std::nullopt;
  // A file's own device after the UUID (a layer of an overlay) lies on the same volume.
  const std::string_view uuid = volume.substr(0, volume.find('+'));
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

}  // namespace quorvel
