// Whether the root folder of a folder or vault source can be read now. The indexers answer a folder
// they cannot reach with an empty list, which the deletion of vanished items would take for "every
// file was removed": an unmounted disk or a folder that lost its permissions would then lose all
// its items. Index sessions and reconcile runs ask this check after their scan and before they
// repair identities or delete anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bookmark.h"

namespace quorvel {

class SourceRootCheck {
 public:
  struct Options {
    // Opens the folder for listing and closes it again: nothing when that worked, else the error's
    // text. opendir(3) when empty.
    std::function<std::optional<std::string>(const std::filesystem::path& folder)> listingError;
    // The UUID of the volume holding the folder, as the stable ids of its files name it; nothing
    // when it cannot be read. The folder's own file identity when empty.
    std::function<std::optional<std::string>(const std::filesystem::path& folder)> volumeUUID;
    // Test seam: the identity of the folder at a source's root, as a drive mounted over it would give
    // it; the disk's answer when empty. Also what the look-out for a folder that is not there asks.
    std::function<std::optional<platform::Bookmark::Identity>(const std::filesystem::path& folder)>
        folderIdentity;
  };

  explicit SourceRootCheck(Options options = {});

  // Nothing when the root is reachable; otherwise why not, as a short text: it does not exist, is
  // not a directory or cannot be opened for listing; the folder there is not the one the source was
  // added with (added, its bookmark's identities) and the scan found no file, or it does not hold
  // the source's files (holdsSourceFiles over itemPaths, the paths of the source's items), or most
  // of those paths cannot be looked at; a folder that is the one added by its number alone (no
  // birth time tells it from a folder made again there) is judged by its files the same way; or the
  // scan found no file and the source holds items whose stable ids name a volume and none of them
  // names the root's own volume (an unmounted disk leaves its empty mount point behind, a folder
  // made at its path is another folder). storedItemIds are looked at only when scannedFileCount is
  // 0, and itemPaths only when another folder, or one unconfirmed, stands at the root. Blocks while
  // it asks the disk; never throws.
  std::optional<std::string> unreachableReason(
      const std::filesystem::path& root, std::int64_t scannedFileCount,
      const std::vector<std::string>& storedItemIds,
      const std::optional<platform::Bookmark::Recorded>& added = std::nullopt,
      const std::vector<std::string>& itemPaths = {}) const;

  static constexpr std::string_view kNotTheFolderAdded =
      "the folder is not the one the source was added with and does not hold the source's files";
  static constexpr std::string_view kCannotBeTold =
      "most of the source's files cannot be looked at, so the folder cannot be told from another one";

  // The volume UUID a stable id "<volume UUID>:<file number>" or "<volume UUID>+<device>:<file
  // number>" names; nothing for any other id ("path:" ids, clip and message ids).
  static std::optional<std::string_view> volumeOf(std::string_view stableId);

 private:
  Options options_;
};

}  // namespace quorvel
