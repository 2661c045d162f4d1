// Drives mounted below the root of a folder or vault source, as the source remembers them: the
// mount point's path below the root and the volume mounted there. While another volume stands at
// that path (the folder is back on its parent's device, an empty mount point, or another drive is
// mounted there) or nothing does, the drive is away: the items of the files below it are kept, the
// Sources row says so, and they meet their files again once it is back. The coordinator keeps the
// list in the source's configuration and hands it to the source's watcher; both judge by it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

struct DriveBelowRoot {
  // Below the root, without a leading slash ("Archive/drive").
  std::string relativePath;
  std::string volumeUuid;

  bool operator==(const DriveBelowRoot&) const = default;
};

class DrivesBelowRoot {
 public:
  // The key of a source's configuration that holds the list.
  static constexpr std::string_view kConfigKey = "drivesBelowRoot";

  DrivesBelowRoot() = delete;

  // The list a configuration holds; entries that are not well formed are left out.
  static std::vector<DriveBelowRoot> fromConfig(const nlohmann::json& config);
  static nlohmann::json toJson(const std::vector<DriveBelowRoot>& drives);

  // The drives mounted below the root now, as this process's mount table names them (a root that
  // is a link is the folder it leads to), each with the volume its mount point shows. Nothing when
  // the table or the root cannot be read. Blocks while it asks the disk.
  static std::vector<DriveBelowRoot> mountedBelow(const std::filesystem::path& root);

  // Whether the drive is away: the folder at its path below the root shows another volume, or is
  // not there. A folder whose volume cannot be read is not taken for away. Blocks.
  static bool isAway(const std::filesystem::path& root, const DriveBelowRoot& drive);

  // A drive that is away: its folder below the root as given, and the volume it held.
  struct Away {
    std::filesystem::path folder;
    std::string volumeUuid;

    bool operator==(const Away&) const = default;
  };
  // The drives that are away. Blocks.
  static std::vector<Away> awayDrives(const std::filesystem::path& root,
                                      const std::vector<DriveBelowRoot>& drives);
  // Their folders alone.
  static std::vector<std::filesystem::path> awayFolders(const std::filesystem::path& root,
                                                        const std::vector<DriveBelowRoot>& drives);
  // Whether a file known by this path and stable id was on a drive that is away: below its folder,
  // and on its volume where the id names one (a file saved onto the empty mount point meanwhile is
  // on the root's volume, and was never the drive's).
  static bool wasOnAwayDrive(std::string_view path, std::string_view stableId, const std::vector<Away>& away);

  // Whether the path lies below one of the folders.
  static bool liesBelow(std::string_view path, const std::vector<std::filesystem::path>& folders);
};

}  // namespace quorvel
