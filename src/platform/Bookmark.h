// A lasting reference to a file or folder the user chose, kept by sources between launches: a small
// versioned JSON text of the absolute path and the identity of the file there (its volume UUID and
// file number), so that a folder renamed in place is still found. Resolving marks the path as a
// scoped resource; the access counts stand in for the access grants other systems have. Linux has
// no such control, so the counts only let callers and tests check that every start was ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

// A bookmark that could not be made or resolved; code is one of Bookmark's error codes.
struct BookmarkError : std::runtime_error {
  BookmarkError(std::int64_t errorCode, const std::string& description)
      : std::runtime_error(description), code(errorCode) {}

  std::int64_t code;
};

class Bookmark {
 public:
  using Data = std::vector<std::uint8_t>;

  static constexpr std::int64_t kFormatVersion = 1;

  // Failures are thrown as BookmarkError with these codes.
  static constexpr std::int64_t kCreationFailedCode = 1;
  static constexpr std::int64_t kMalformedDataCode = 2;
  static constexpr std::int64_t kUnresolvableCode = 3;

  // The identity of an entry: the UUID of its volume, its file number there and, where the file
  // system records one, its birth time. A folder renamed in place keeps it; another folder put at its
  // path, or a drive mounted or not over it, has another; a folder made again at its path may be
  // handed its number (ext4 does), but not its birth time.
  struct Identity {
    std::string volumeUuid;
    std::uint64_t fileNumber = 0;
    // Nanoseconds since 1970; absent where the file system records none, or the bookmark is older.
    std::optional<std::int64_t> bornAtNanoseconds;

    bool operator==(const Identity&) const = default;
  };

  // How far two identities agree: numberOnly when volume and number agree but a birth time is
  // missing on either side, so that nothing tells the entry from another handed the same number.
  enum class Agreement { same, numberOnly, different };
  static Agreement agreement(const Identity& recorded, const Identity& found);

  // What a bookmark recorded: the entry at its path (the link itself, for a path that is a link)
  // and, for a link to a folder, the folder it led to when the bookmark was made.
  struct Recorded {
    // An identity alone is what a bookmark of an entry that is no link records.
    Recorded() = default;
    Recorded(Identity entryIdentity, std::optional<Identity> target = std::nullopt)  // NOLINT
        : entry(std::move(entryIdentity)), linkTarget(std::move(target)) {}

    Identity entry;
    std::optional<Identity> linkTarget;

    bool operator==(const Recorded&) const = default;
  };

  struct Resolution {
    std::filesystem::path path;
    // The file was found under another name in the folder that held it.
    bool isStale = false;

    bool operator==(const Resolution&) const = default;
  };

  Bookmark() = delete;

  // The bookmark of the entry at an absolute path (a link is described, not followed; the folder it
  // leads to is recorded beside it). Throws when the path is relative or not UTF-8 text, or when the
  // entry or its volume cannot be read.
  static Data create(const std::filesystem::path& path);

  // The path whose entry has the recorded identity: the recorded path itself when it still holds
  // that entry, or a link there that leads to it; otherwise the entry of the same identity in the recorded
  // path's folder, marked stale. Throws when the data is not a bookmark of a known version or no such entry
  // is found. The path returned is marked scoped.
  static Resolution resolve(std::span<const std::uint8_t> data);

  // The identity the bookmark recorded of its entry; nothing when the data is not a bookmark of a
  // known version.
  static std::optional<Identity> recordedIdentity(std::span<const std::uint8_t> data);
  // The identities the bookmark recorded; nothing when the data is not a bookmark of a known version.
  static std::optional<Recorded> recorded(std::span<const std::uint8_t> data);
  // What a bookmark made of the path now would record; nothing when the entry or its volume cannot be
  // read.
  static std::optional<Recorded> recordedOf(const std::filesystem::path& path);
  // The identity of the entry at the path (a link is described, not followed), as a bookmark of it
  // would record it; nothing when the entry or its volume cannot be read.
  static std::optional<Identity> identityOf(const std::filesystem::path& path);

  // On a path that a resolution marked scoped, counts one more access and answers true; on any
  // other path answers false and counts nothing.
  static bool startAccessing(const std::filesystem::path& path);
  // Ends one access counted on the path; nothing when none is open.
  static void stopAccessing(const std::filesystem::path& path);
  // The accesses started on the path and not yet ended.
  static std::int64_t accessCount(const std::filesystem::path& path);
};

}  // namespace quorvel::platform
