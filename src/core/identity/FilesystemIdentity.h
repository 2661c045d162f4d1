// Identities of files in folder and vault sources: a stable id "<volume UUID>:<file number>" that
// survives renames and moves within a volume, and the two facts identity repair falls back on when
// it no longer matches: the path below the source root and a fingerprint of size and first bytes.
// Used by the watchers and indexers, index sessions and reconciliation.
#pragma once

#include "platform/FileIdentity.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class FilesystemIdentity {
 public:
  enum class IdentityErrorKind { missingInode, missingVolumeUUID };

  struct IdentityError : std::runtime_error {
    explicit IdentityError(IdentityErrorKind errorKind);
    IdentityErrorKind kind;
  };

  struct Fingerprint {
    std::int64_t size = 0;
    std::string sha256Hex;  // 64 lower-case hex digits of the first kFingerprintPrefixBytes

    bool operator==(const Fingerprint&) const = default;
  };

  // The volume part of the stable id for a file's attributes (volumePart), or nothing when the
  // volume reports no UUID. Throws what the platform throws when it cannot be read.
  using VolumeUUIDResolver =
      std::function<std::optional<std::string>(const platform::FileIdentityAttributes&)>;

  static constexpr std::size_t kFingerprintPrefixBytes = 131072;

  FilesystemIdentity() = delete;

  // The volume's UUID, followed, for a file that reports a device of its own other than its
  // mount's (a layer of an overlay, a btrfs subvolume), by "+" and that device as
  // "<major>.<minor>": a file number names one file only within its device.
  static std::string volumePart(const platform::FileVolume& volume);

  // The volume part (trimmed of white space and line breaks, letter case as reported), ":" and the
  // file number in decimal as a signed 64-bit integer. Throws std::system_error when the file's
  // attributes or its volume cannot be read (ENOENT for a missing file), IdentityError
  // missingInode when the file has no number and missingVolumeUUID when the UUID is absent or
  // blank.
  static std::string stableId(const std::filesystem::path& fileURL);
  static std::string stableId(const std::filesystem::path& fileURL, const VolumeUUIDResolver& volumeUUID);
  // The stable id, or "path:" followed by the path when it cannot be read, so that a file whose
  // volume or number is unknown still has an id. Never throws.
  static std::string stableIdWithPathFallback(const std::filesystem::path& fileURL);
  static std::string stableIdWithPathFallback(const std::filesystem::path& fileURL,
                                              const VolumeUUIDResolver& volumeUUID);

  // The file's path below the root: "." and ".." resolved, "\" read as "/", no leading "/", trimmed
  // of white space and line breaks, in NFC. Paths are compared as written: letter case counts and
  // links are not followed. Nothing when the file is not below the root, is the root itself, or
  // nothing remains.
  static std::optional<std::string> normalizedRelativePath(const std::filesystem::path& fileURL,
                                                           const std::filesystem::path& rootURL);

  // The file's size and the SHA-256 of its first kFingerprintPrefixBytes (all of it when shorter),
  // computed on every call. A size that cannot be read counts as 0. Nothing when the file cannot be
  // opened or read, or is empty. Never throws.
  static std::optional<Fingerprint> lazyFingerprint(const std::filesystem::path& fileURL);
  static std::optional<Fingerprint> lazyFingerprint(const std::filesystem::path& fileURL,
                                                    const platform::FileReadFunction& read);
};

std::string_view toString(FilesystemIdentity::IdentityErrorKind kind);

}  // namespace quorvel
