#include "platform/FileIdentity.h"

#include "platform/Crypto.h"
#include "platform/MountTableWatch.h"
#include "platform/SystemError.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

std::string deviceText(std::uint64_t device) {
  return std::to_string(major(static_cast<dev_t>(device))) + ":" +
         std::to_string(minor(static_cast<dev_t>(device)));
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// mountinfo writes space, tab, newline and backslash in paths as "\" and three octal digits.
std::string decodeMountInfoField(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      const bool octal =
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        decoded.push_back(
            static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    decoded.push_back(field[i]);
  }
  return decoded;
}

std::vector<std::string_view> splitOnSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t stop = line.find(' ', start);
    if (stop == std::string_view::npos) stop = line.size();
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

std::optional<MountInfoEntry> parseMountInfoLine(std::string_view line) {
  const std::vector<std::string_view> fields = splitOnSpaces(line);
  // mount id, parent id, major:minor, root, mount point, options, optional fields..., "-", type,
  // source, super options.
  if (fields.size() < 9) return std::nullopt;
  MountInfoEntry entry;
  if (!parseNumber(fields[0], entry.mountId)) return std::nullopt;
  const std::string_view device = fields[2];
  const std::size_t colon = device.find(':');
  unsigned int majorNumber = 0;
  unsigned int minorNumber = 0;
  if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), majorNumber) ||
      !parseNumber(device.substr(colon + 1), minorNumber)) {
    return std::nullopt;
  }
  entry.deviceNumber = makedev(majorNumber, minorNumber);
  entry.root = decodeMountInfoField(fields[3]);
  entry.mountPoint = decodeMountInfoField(fields[4]);
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return std::nullopt;
  entry.fileSystemType = decodeMountInfoField(fields[separator + 1]);
  entry.source = decodeMountInfoField(fields[separator + 2]);
  return entry;
}

// Everything from the descriptor's current offset to the end; the descriptor stays open.
std::string readToEnd(int fd, const fs::path& path) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot read " + path.string());
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

const MountInfoEntry* findMount(const std::vector<MountInfoEntry>& mounts,
                                const FileIdentityAttributes& attributes) {
  if (attributes.mountId) {
    for (const MountInfoEntry& mount : mounts) {
      if (mount.mountId == *attributes.mountId) return &mount;
    }
  }
  for (const MountInfoEntry& mount : mounts) {
    if (mount.deviceNumber == attributes.deviceNumber) return &mount;
  }
  return nullptr;
}

// The block devices that may carry the volume's UUID: the mount's source when it is one (this also
// covers file systems such as btrfs whose files report an anonymous device) and the mount's own
// device when it is not anonymous (major 0).
std::vector<std::pair<std::uint64_t, std::string>> blockDeviceCandidates(const MountInfoEntry& mount) {
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  if (!mount.source.empty() && mount.source.front() == '/') {
    struct stat status {};
    if (::stat(mount.source.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
      candidates.emplace_back(status.st_rdev, mount.source);
    }
  }
  const bool alreadyListed = std::any_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
    return candidate.first == mount.deviceNumber;
  });
  if (major(static_cast<dev_t>(mount.deviceNumber)) != 0 && !alreadyListed) {
    candidates.emplace_back(mount.deviceNumber, std::string());
  }
  return candidates;
}

// udev names each link after the UUID and points it at the device node; a link only needs to be
// followed, not the device opened, so this works without the rights to read the disk.
std::optional<std::string> uuidFromLinks(const fs::path& folder, std::uint64_t device) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::optional<std::string> found;
  for (const fs::directory_entry& entry : entries) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0) continue;
    if (!S_ISBLK(status.st_mode) || status.st_rdev != static_cast<dev_t>(device)) continue;
    std::string name = entry.path().filename().string();
    // Directory order is arbitrary; the smallest name keeps the answer the same on every call.
    if (!found || name < *found) found = std::move(name);
  }
  return found;
}

std::optional<std::string> uuidFromProbe(std::uint64_t device, const std::string& knownName) {
  std::string deviceName = knownName;
  if (deviceName.empty()) {
    char* name = blkid_devno_to_devname(static_cast<dev_t>(device));
    if (name == nullptr) return std::nullopt;
    deviceName = name;
    std::free(name);
  }
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
      blkid_new_probe_from_filename(deviceName.c_str()), blkid_free_probe);
  // Reading a disk usually needs rights an ordinary user lacks; that is not an error here.
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
  const char* value = nullptr;
  std::size_t length = 0;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, &length) != 0 || value == nullptr)
    return std::nullopt;
  // The reported length counts the terminating NUL.
  std::string uuid(value, ::strnlen(value, length));
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

bool hasVisibleText(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
}

}  // namespace

namespace {

// The test's call while a StatxCallForTesting lives; read on every call, so an atomic load.
std::atomic<const StatxCallForTesting::Call*> statxCallForTesting{nullptr};

int statxCall(const char* path, int flags, unsigned int mask, struct statx* answer) {
  if (const StatxCallForTesting::Call* call = statxCallForTesting.load(std::memory_order_acquire)) {
    return (*call)(AT_FDCWD, path, flags, mask, answer);
  }
  return ::statx(AT_FDCWD, path, flags, mask, answer);
}

}  // namespace

StatxCallForTesting::StatxCallForTesting(Call call) : call_(std::move(call)) {
  statxCallForTesting.store(&call_, std::memory_order_release);
}

StatxCallForTesting::~StatxCallForTesting() { statxCallForTesting.store(nullptr, std::memory_order_release); }

FileIdentityAttributes fileIdentityAttributes(const fs::path& path) {
  FileIdentityAttributes attributes;
  struct statx status {};
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  constexpr unsigned int kMask = STATX_INO | STATX_SIZE | STATX_MNT_ID | STATX_BTIME;
  const int answered = statxCall(path.c_str(), kFlags, kMask, &status);
  if (answered == 0) {
    if (status.stx_mask & STATX_INO) attributes.fileNumber = status.stx_ino;
    attributes.deviceNumber = makedev(status.stx_dev_major, status.stx_dev_minor);
    if (status.stx_mask & STATX_MNT_ID) attributes.mountId = status.stx_mnt_id;
    if (status.stx_mask & STATX_SIZE) attributes.size = static_cast<std::int64_t>(status.stx_size);
    if (status.stx_mask & STATX_BTIME) {
      attributes.bornAtNanoseconds =
          static_cast<std::int64_t>(status.stx_btime.tv_sec) * 1'000'000'000 + status.stx_btime.tv_nsec;
    }
    return attributes;
  }
  // Kernels or sandboxes without statx still answer lstat; the mount is then found by device.
  if (errno != ENOSYS && errno != EPERM) throwErrno(errno, "cannot read the attributes of " + path.string());
  struct stat plain {};
  if (::lstat(path.c_str(), &plain) != 0) throwErrno(errno, "cannot read the attributes of " + path.string());
  attributes.fileNumber = plain.st_ino;
  attributes.deviceNumber = plain.st_dev;
  attributes.size = plain.st_size;
  return attributes;
}

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    if (auto entry = parseMountInfoLine(text.substr(start, stop - start)))
      mounts.push_back(std::move(*entry));
    start = stop + 1;
  }
  return mounts;
}

std::string nameBasedVolumeUuid(const MountInfoEntry& mount) {
  // NUL separators: no source or type can run into the next field and name another mount.
  std::string name = "quorvel.volume";
  name.push_back('\0');
  name.append(mount.source).push_back('\0');
  name.append(mount.fileSystemType).push_back('\0');
  name.append(deviceText(mount.deviceNumber));
  return nameBasedUuidString(name);
}

namespace {

std::string lookUpVolumeUuid(const MountInfoEntry& mount, const VolumeUuidSources& sources) {
  for (const auto& [device, deviceName] : blockDeviceCandidates(mount)) {
    if (auto uuid = uuidFromLinks(sources.uuidLinksFolder, device); uuid && hasVisibleText(*uuid))
      return *uuid;
    if (!sources.probeBlockDevices) continue;
    if (auto uuid = uuidFromProbe(device, deviceName); uuid && hasVisibleText(*uuid)) return *uuid;
  }
  return nameBasedVolumeUuid(mount);
}

// A scan asks for the UUID of every file it meets, nearly all on one or two volumes; listing the
// udev links (and probing a disk) for each would cost more than the rest of the identity. The
// answer is kept per mount as the current table describes it: a mount that goes away or is
// replaced has another mount id, so an entry never outlives the mount it was read for.
class VolumeUuidCache {
 public:
  std::string uuid(const MountInfoEntry& mount, const VolumeUuidSources& sources) {
    Key key{mount.mountId,        mount.deviceNumber,      mount.source,
            mount.fileSystemType, sources.uuidLinksFolder, sources.probeBlockDevices};
    {
      std::lock_guard lock(mutex_);
      if (auto found = entries_.find(key); found != entries_.end()) return found->second;
    }
    std::string uuid = lookUpVolumeUuid(mount, sources);
    std::lock_guard lock(mutex_);
    // Mounts come and go over a long run; the table stays small by starting over now and then.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), uuid);
    return uuid;
  }

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string, fs::path, bool>;
  static constexpr std::size_t kMaxEntries = 256;

  std::mutex mutex_;
  std::map<Key, std::string> entries_;
};

// This process's mount table, parsed once and read again only after it changed: the kernel marks an
// open "/proc/self/mountinfo" with a priority event (POLLPRI) after every mount or unmount since
// the descriptor last looked (proc(5)). A scan asks for every file's mount; reading and parsing
// the table for each would cost more than the rest of the file's identity. Any other file (a
// test's table) is read on every call, since nothing says when it changes.
class MountTableCache {
 public:
  static constexpr const char* kProcessMountTable = "/proc/self/mountinfo";

  std::optional<MountInfoEntry> mountHolding(const FileIdentityAttributes& attributes,
                                             const fs::path& table) {
    if (table != kProcessMountTable) return found(readMountTable(table), attributes);
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      open();
    } else if (changed()) {
      reload();
    }
    if (std::optional<MountInfoEntry> mount = found(mounts_, attributes)) return mount;
    // An open table describes the mount namespace it was opened in, and marks no change made in
    // another: after the process entered a namespace of its own, a mount missing here is read from
    // a table opened anew.
    ::close(fd_);
    fd_ = -1;
    open();
    return found(mounts_, attributes);
  }

 private:
  static std::optional<MountInfoEntry> found(const std::vector<MountInfoEntry>& mounts,
                                             const FileIdentityAttributes& attributes) {
    const MountInfoEntry* mount = findMount(mounts, attributes);
    if (mount == nullptr) return std::nullopt;
    return *mount;
  }

  bool changed() const {
    pollfd watch{fd_, POLLPRI, 0};
    for (;;) {
      const int ready = ::poll(&watch, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      // A descriptor that cannot be asked counts as changed: the table is read again.
      return ready != 0;
    }
  }

  void open() {
    fd_ = ::open(kProcessMountTable, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throwErrno(errno, std::string("cannot open ") + kProcessMountTable);
    reload();
  }

  void reload() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throwErrno(errno, std::string("cannot rewind ") + kProcessMountTable);
    mounts_ = parseMountInfo(readToEnd(fd_, kProcessMountTable));
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::vector<MountInfoEntry> mounts_;
};

}  // namespace

namespace {

std::optional<MountInfoEntry> mountHolding(const FileIdentityAttributes& attributes,
                                           const VolumeUuidSources& sources) {
  static MountTableCache mountTable;
  return mountTable.mountHolding(attributes, sources.mountInfoFile);
}

}  // namespace

FileVolume fileVolume(const FileIdentityAttributes& attributes, const VolumeUuidSources& sources) {
  const std::optional<MountInfoEntry> mount = mountHolding(attributes, sources);
  if (!mount) throwErrno(ENODEV, "no mount holds device " + deviceText(attributes.deviceNumber));
  static VolumeUuidCache cache;
  FileVolume volume{cache.uuid(*mount, sources), std::nullopt};
  if (attributes.deviceNumber != mount->deviceNumber) volume.ownDevice = attributes.deviceNumber;
  return volume;
}

std::string volumeUuidString(const FileIdentityAttributes& attributes, const VolumeUuidSources& sources) {
  return fileVolume(attributes, sources).uuid;
}

bool fileSystemKeepsFileNumbers(std::string_view fileSystemType) {
  // "fuse" and "fuseblk" as such, and "fuse.<daemon>" as the kernel names the mounts of most
  // daemons.
  if (fileSystemType == "fuse" || fileSystemType == "fuseblk" || fileSystemType.starts_with("fuse.")) {
    return false;
  }
  return fileSystemType != "cifs" && fileSystemType != "smb3" && fileSystemType != "smbfs";
}

std::optional<bool> fileNumbersKept(const fs::path& path, const VolumeUuidSources& sources) {
  try {
    const std::optional<MountInfoEntry> mount = mountHolding(fileIdentityAttributes(path), sources);
    if (!mount) return std::nullopt;
    return fileSystemKeepsFileNumbers(mount->fileSystemType);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> readFilePrefix(const fs::path& path, std::size_t maxBytes,
                                          const FileReadFunction& read) {
  // Non-blocking so that a FIFO lying in a watched folder cannot stall the caller in open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes(maxBytes, '\0');
  std::size_t total = 0;
  bool failed = false;
  while (total < maxBytes) {
    const std::size_t wanted = maxBytes - total;
    const ssize_t count =
        read ? read(fd, bytes.data() + total, wanted) : ::read(fd, bytes.data() + total, wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (count == 0) break;
    if (static_cast<std::size_t>(count) > wanted) {
      failed = true;
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

std::optional<std::int64_t> fileSize(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

namespace {

std::chrono::system_clock::time_point statxTime(const struct statx_timestamp& stamp) {
  const auto sinceEpoch = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace

std::optional<FileStatus> fileStatus(const std::filesystem::path& path, std::error_code* error) {
  const auto failed = [error](int code) -> std::optional<FileStatus> {
    if (error != nullptr) *error = std::error_code(code, std::generic_category());
    return std::nullopt;
  };
  struct statx attributes {};
  if (statxCall(path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_SIZE | STATX_MTIME | STATX_BTIME, &attributes) == 0) {
    if ((attributes.stx_mask & STATX_MTIME) == 0) return failed(ENODATA);
    FileStatus status;
    if (attributes.stx_mask & STATX_SIZE) status.size = static_cast<std::int64_t>(attributes.stx_size);
    status.modifiedAt = statxTime(attributes.stx_mtime);
    if (attributes.stx_mask & STATX_BTIME) status.bornAt = statxTime(attributes.stx_btime);
    return status;
  }
  // Kernels or sandboxes without statx still answer stat, which knows no birth time.
  if (errno != ENOSYS && errno != EPERM) return failed(errno);
  struct stat plain {};
  if (::stat(path.c_str(), &plain) != 0) return failed(errno);
  FileStatus status;
  status.size = static_cast<std::int64_t>(plain.st_size);
  status.modifiedAt =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(plain.st_mtim.tv_sec) + std::chrono::nanoseconds(plain.st_mtim.tv_nsec)));
  return status;
}

std::optional<std::chrono::system_clock::time_point> contentModificationTime(
    const std::filesystem::path& path) {
  struct statx attributes {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME, &attributes) != 0)
    return std::nullopt;
  if ((attributes.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  const auto sinceEpoch = std::chrono::seconds(attributes.stx_mtime.tv_sec) +
                          std::chrono::nanoseconds(attributes.stx_mtime.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace quorvel::platform
