/*
 * Mounts found under a source's root become pairs of relative path and volume UUID, which go to
 * and from JSON and are later compared with what each path shows, to tell which drives are away.
 * awayDrives asks the disk once per drive, and its result can then serve wasOnAwayDrive for many
 * files, which only compares text. The functions share no state, and a volume or mount table that
 * cannot be read gives an empty or "not away" answer instead of an exception.
 */
#include "sources/watchers/DrivesBelowRoot.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/FileIdentity.h"
#include "platform/MountTableWatch.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// toJson writes these keys and fromConfig looks them up; if one were renamed, entries already
// stored would be skipped as malformed.
constexpr std::string_view kDrivePathKey = "path";
constexpr std::string_view kDriveVolumeKey = "volumeUUID";

// The UUID of the volume the entry at the path shows (a mount point shows what is mounted there);
// nothing when it cannot be read, ENOENT kept apart as "not there".
std::optional<std::string> driveVolumeAt(const fs::path& path, bool& missing) {
  missing = false;
  try {
    return platform::volumeUuidString(platform::fileIdentityAttributes(path));
  } catch (const std::system_error& error) {
    // "Not a directory" counts as missing too: for Archive/drive it means that Archive is now a
    // plain file. Other errors, such as a refused permission, leave the flag false.
    missing =
        error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::not_a_directory;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A relative path that stays below the root: not empty, no "..", no leading slash.
bool staysBelowDriveRoot(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  // Compared part by part, so a name like "a..b" passes, while "a/../b" is refused even though it
  // would stay below the root.
  for (const fs::path& part : fs::path(relative)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::vector<DriveBelowRoot> DrivesBelowRoot::fromConfig(const nlohmann::json& config) {
  std::vector<DriveBelowRoot> drives;
  if (!config.is_object()) return drives;
  const auto list = config.find(kConfigKey);
  if (list == config.end() || !list->is_array()) return drives;
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto path = entry.find(kDrivePathKey);
    const auto volume = entry.find(kDriveVolumeKey);
    if (path == entry.end() || !path->is_string() || volume == entry.end() || !volume->is_string()) continue;
    DriveBelowRoot drive{path->get<std::string>(), volume->get<std::string>()};
    if (!staysBelowDriveRoot(drive.relativePath) || drive.volumeUuid.empty()) continue;
    // Only an equal pair is a duplicate; one path with two different volumes keeps both entries,
    // in the order of the list.
    if (std::find(drives.begin(), drives.end(), drive) == drives.end()) drives.push_back(std::move(drive));
  }
  return drives;
}

nlohmann::json DrivesBelowRoot::toJson(const std::vector<DriveBelowRoot>& drives) {
  nlohmann::json list = nlohmann::json::array();
  for (const DriveBelowRoot& drive : drives) {
    list.push_back(
        {{std::string(kDrivePathKey), drive.relativePath}, {std::string(kDriveVolumeKey), drive.volumeUuid}});
  }
  return list;
}

std::vector<DriveBelowRoot> DrivesBelowRoot::mountedBelow(const fs::path& root) {
  std::error_code error;
  // Mount points are compared with the root's real path. With /link leading to /data, a mount at
  // /data/Archive/drive is stored as "Archive/drive".
  const fs::path resolved = fs::canonical(root, error);
  if (error) return {};
  std::vector<platform::MountInfoEntry> mounts;
  try {
    mounts = platform::mountsBelow(platform::readMountTable(), resolved);
  } catch (const std::exception&) {
    return {};
  }
  // One drive per mount point: the one mounted last there is the one its path shows.
  std::map<std::string, bool> seen;
  std::vector<DriveBelowRoot> drives;
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    // Marked before the volume is read, so when that read fails, an earlier mount hidden at the
    // same point is not tried in its place.
    if (!seen.emplace(mount->mountPoint, true).second) continue;
    bool missing = false;
    const std::optional<std::string> volume = driveVolumeAt(mount->mountPoint, missing);
    if (!volume) continue;
    const std::string relative = fs::path(mount->mountPoint).lexically_relative(resolved).string();
    if (!staysBelowDriveRoot(relative)) continue;
    drives.push_back({relative, *volume});
  }
  // The walk ran backwards through the table; sorting by path makes the result independent of the
  // mount order.
  std::sort(drives.begin(), drives.end(),
            [](const DriveBelowRoot& a, const DriveBelowRoot& b) { return a.relativePath < b.relativePath; });
  return drives;
}

bool DrivesBelowRoot::isAway(const fs::path& root, const DriveBelowRoot& drive) {
  bool missing = false;
  const std::optional<std::string> volume = driveVolumeAt(root / drive.relativePath, missing);
  // For a remembered volume A: reading A gives false, reading B gives true, a missing path gives
  // true, and any other failure gives false.
  return volume ? *volume != drive.volumeUuid : missing;
}

std::vector<DrivesBelowRoot::Away> DrivesBelowRoot::awayDrives(const fs::path& root,
                                                               const std::vector<DriveBelowRoot>& drives) {
  std::vector<Away> away;
  for (const DriveBelowRoot& drive : drives) {
    // Joined to the root as given, not to its resolved form, because liesBelow compares text: file
    // paths must spell the root the same way.
    if (isAway(root, drive)) away.push_back({root / drive.relativePath, drive.volumeUuid});
  }
  return away;
}

std::vector<fs::path> DrivesBelowRoot::awayFolders(const fs::path& root,
                                                   const std::vector<DriveBelowRoot>& drives) {
  std::vector<fs::path> folders;
  for (Away& drive : awayDrives(root, drives)) folders.push_back(std::move(drive.folder));
  return folders;
}

bool DrivesBelowRoot::wasOnAwayDrive(std::string_view path, std::string_view stableId,
                                     const std::vector<Away>& away) {
  // "<volume UUID>:<number>", or "<volume UUID>+<device>:<number>" on a layer of an overlay; an id of
  // a file whose identity could not be read names no volume, and is not taken for another's.
  const bool namesVolume = !stableId.starts_with("path:") && stableId.find(':') != std::string_view::npos;
  return std::any_of(away.begin(), away.end(), [&](const Away& drive) {
    if (!liesBelow(path, {drive.folder})) return false;
    // Without a volume in the id, the path alone decides.
    if (!namesVolume) return true;
    const std::string_view uuid = drive.volumeUuid;
    // The character after the UUID must end it: for "AB", the ids "AB:12" and "AB+3:12" match and
    // "ABC:12" does not. The size check keeps the index in range.
    return stableId.size() > uuid.size() && stableId.starts_with(uuid) &&
           (stableId[uuid.size()] == ':' || stableId[uuid.size()] == '+');
  });
}

bool DrivesBelowRoot::liesBelow(std::string_view path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [path](const fs::path& folder) {
    const std::string& prefix = folder.native();
    // Below /r/a lies /r/a/x, but neither /r/ab/x nor /r/a itself. The folder must not end in a
    // slash, or the separator would be looked for one place too far.
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
  });
}

}  // namespace quorvel
