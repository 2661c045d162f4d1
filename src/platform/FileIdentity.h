// What a file's identity on Linux is made of: its serial number and device from statx, the UUID of
// the volume that device belongs to, and a prefix of its bytes read without trusting one read() to
// deliver everything. Folder sources build their stable file ids and fingerprints on these.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct statx;

namespace quorvel::platform {

struct FileIdentityAttributes {
  std::uint64_t fileNumber = 0;          // st_ino; 0 when the file system gives none
  std::uint64_t deviceNumber = 0;        // st_dev
  std::optional<std::uint64_t> mountId;  // the mount holding the file, when the kernel reports it
  std::int64_t size = 0;
  // When the entry was made, in nanoseconds since 1970, where the file system records it: ext4
  // hands a folder made again at a path the number of the one deleted there, but not its birth time.
  std::optional<std::int64_t> bornAtNanoseconds;
};

// The attributes of the entry at the path itself: a symbolic link is described, not followed, so
// that a link and its target, both seen in a folder, never share one identity. Throws
// std::system_error in the generic category with the errno (ENOENT for a missing file).
FileIdentityAttributes fileIdentityAttributes(const std::filesystem::path& path);

// One line of /proc/self/mountinfo, octal escapes decoded.
struct MountInfoEntry {
  std::uint64_t mountId = 0;
  std::uint64_t deviceNumber = 0;  // the mount's major:minor as a dev_t
  std::string root;
  std::string mountPoint;
  std::string fileSystemType;
  std::string source;

  bool operator==(const MountInfoEntry&) const = default;
};

// Every well-formed line of the text; malformed lines are skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// A deterministic UUID (SHA-256 cut to 16 bytes, version 5 and RFC 4122 variant bits, lower case)
// named by the mount's source, file-system type and device number. It stands in for the volume
// UUID on file systems that have none (overlayfs, tmpfs) and stays the same across restarts of the
// program for as long as the mount does. Two mounts present at the same time never share a device
// number, so they never share this UUID.
std::string nameBasedVolumeUuid(const MountInfoEntry& mount);

// Where volume UUIDs are looked up; tests point these at their own files.
struct VolumeUuidSources {
  std::filesystem::path mountInfoFile = "/proc/self/mountinfo";
  std::filesystem::path uuidLinksFolder = "/dev/disk/by-uuid";
  bool probeBlockDevices = true;  // ask libblkid when the links do not name the device
};

// The UUID of the volume holding a file: the file system's own UUID, as udev's links or libblkid
// report it, when the file lies on a block device that has one and can be read; otherwise
// nameBasedVolumeUuid() of its mount. Throws std::system_error when the mount table cannot be read
// or names no mount for the file.
std::string volumeUuidString(const FileIdentityAttributes& attributes, const VolumeUuidSources& sources = {});

// What a file's number is unique within: the volume (its UUID, as volumeUuidString gives it) and,
// when the file reports a device of its own that is not its mount's, that device. The layers of an
// overlay on two file systems each report their own device under the overlay's one mount, and hand
// out the same numbers; so do the subvolumes of one btrfs mount.
struct FileVolume {
  std::string uuid;
  std::optional<std::uint64_t> ownDevice;

  bool operator==(const FileVolume&) const = default;
};

// Throws as volumeUuidString does.
FileVolume fileVolume(const FileIdentityAttributes& attributes, const VolumeUuidSources& sources = {});

// Whether a file system of this type (as the mount table names it) keeps each file's number for as
// long as the file lives, across unmounts and remounts. FUSE file systems do not: their daemon makes
// numbers up, and many hand them out afresh at every mount (unionfs-fuse, sshfs); nor do SMB
// clients, which number files themselves where the server gives no numbers. On such a file system
// a file's number alone does not say which file it is.
bool fileSystemKeepsFileNumbers(std::string_view fileSystemType);

// Whether the file system holding the entry at the path (a link is described, not followed) keeps
// its file numbers; nothing when the entry or its mount cannot be read.
std::optional<bool> fileNumbersKept(const std::filesystem::path& path, const VolumeUuidSources& sources = {});

// Has read(2)'s contract: the bytes read (possibly fewer than asked), 0 at end of file, or -1 with
// errno set.
using FileReadFunction = std::function<ssize_t(int fd, void* buffer, std::size_t count)>;

// Up to maxBytes from the start of the file, reading until that many bytes or end of file, since a
// single read may return fewer. Interrupted reads are retried. Nothing when the file cannot be
// opened or a read fails; an empty string for an empty file. The default reader is read(2).
std::optional<std::string> readFilePrefix(const std::filesystem::path& path, std::size_t maxBytes,
                                          const FileReadFunction& read = {});

// The size of the file the path leads to (links followed); nothing when it cannot be read.
std::optional<std::int64_t> fileSize(const std::filesystem::path& path);

// What a folder scan reads of each file the path leads to (links followed): its size, when its
// content last changed and, where the file system records it, when the file was made (nanoseconds
// kept). A rename keeps all three; a new file that is handed a deleted file's number gets a birth
// time of its own.
struct FileStatus {
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modifiedAt;
  std::optional<std::chrono::system_clock::time_point> bornAt;  // absent where not recorded

  bool operator==(const FileStatus&) const = default;
};

// Nothing when the file's attributes cannot be read; then, when asked, why (ENOENT when nothing is
// there, EACCES when a folder on the way may not be entered, ...).
std::optional<FileStatus> fileStatus(const std::filesystem::path& path, std::error_code* error = nullptr);

// Test seam: the statx(2) call that fileIdentityAttributes and fileStatus read with. While one of
// these lives, both ask its call instead (same arguments and contract), so that a test can answer
// as a file system that hands a deleted entry's number on, or records no birth times, would; the
// system's call is back once it ends. One at a time, made and ended while no other thread reads.
class StatxCallForTesting {
 public:
  using Call =
      std::function<int(int directory, const char* path, int flags, unsigned int mask, struct ::statx* answer)>;

  explicit StatxCallForTesting(Call call);
  ~StatxCallForTesting();
  StatxCallForTesting(const StatxCallForTesting&) = delete;
  StatxCallForTesting& operator=(const StatxCallForTesting&) = delete;

 private:
  Call call_;
};

// When the content of the file the path leads to last changed (links followed, nanoseconds kept);
// nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> contentModificationTime(
    const std::filesystem::path& path);

}  // namespace quorvel::platform
