// The one walk over the tree of a folder or vault source that its first index, its reconcile runs
// and its watcher's scans share, so that all three see the same files. Depth first, each folder's
// entries in the byte order of their names; hidden names are passed over; links are never followed
// (a link to a file may lead out of the source, or to a file of the source that is taken already;
// a link to a folder is not entered); a name that is not valid UTF-8 is passed over and reported
// (an item keeps its path as text); a folder below the root that cannot be listed is reported and
// the rest of the tree is still walked, and so is an entry whose kind or status cannot be read for
// any reason but its absence (in a folder that can be listed but not entered, an I/O error): it is
// unseen, not gone, and so is whatever lies below it. A root that is a link is followed (resolved
// once); links below it never are. Blocks its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Bookmark.h"
#include "platform/FileIdentity.h"

namespace quorvel {

// What stands at a source's root, against the folder the source was added with.
enum class SourceRootPresence {
  present,     // that folder (or, when none is known, any folder)
  missing,     // nothing: renamed, moved, deleted, or on a share that is not there
  notAFolder,  // a file or another entry
  otherFolder  // a folder, not that one: another put at its path, a drive mounted or not over it
};

class SourceTreeWalk {
 public:
  enum class EntryKind { file, folder, other };
  enum class End { finished, cancelled, rootUnlistable };

  struct Options {
    // Folders with these names are not entered (hidden ones never are).
    std::set<std::string> skippedFolderNames;
    // Looked at before every entry.
    const std::atomic<bool>* cancelled = nullptr;
    // Test seam: an errno that listing the folder fails with; 0 lists it.
    std::function<int(const std::filesystem::path& folder)> listErrno;
    // Test seam: an errno that reading the file's status fails with; 0 reads it.
    std::function<int(const std::filesystem::path& file)> statusErrno;
  };

  struct Visitor {
    // Every visible entry with a valid name, a folder just before its contents. Only a regular file
    // that is no link is a file; links, pipes and devices are other.
    std::function<void(const std::filesystem::directory_entry& entry, EntryKind kind)> entry;
    // A folder below the root that could not be listed, or an entry whose kind could not be read
    // (a file or a folder); nothing below it was seen.
    std::function<void(const std::filesystem::path& folder, std::error_code error)> unlistable;
    // An entry whose name is not valid UTF-8; nothing below it was seen.
    std::function<void(const std::filesystem::path& path)> invalidName;
    // When set, every file's status is read: a file whose status was read, after its entry...
    std::function<void(const std::filesystem::directory_entry& entry, const platform::FileStatus& status)>
        file;
    // ...or one that is there but whose status could not be read, or an entry whose kind could not
    // be read, besides its unlistable report (a file gone since its folder was listed is neither).
    std::function<void(const std::filesystem::path& file, std::error_code error)> unseenFile;
  };

  SourceTreeWalk() = delete;

  // rootUnlistable when the root cannot be listed (error says why); nothing was visited then.
  static End walk(const std::filesystem::path& root, const Options& options, const Visitor& visitor,
                  std::error_code* rootError = nullptr);

  // The path for a log line: as it is when valid UTF-8, else with each byte that is not part of a
  // valid sequence written as \xNN.
  static std::string printablePath(const std::string& path);
};

// Looks at a source's root for the folder it was added with. A root that is a link is the folder it
// leads to (a vault moved and linked back); one added through a link is judged by the folder the
// link led to then, whatever link stands at the path now. It remembers the device, file number and
// birth time of the folder it last found to be that one, so that the volume's UUID is read again
// only when they change. Blocks its thread; one thread at a time.
class SourceRootIdentityCheck {
 public:
  // The identity of the folder at a path; nothing when it cannot be read.
  using FolderIdentity =
      std::function<std::optional<platform::Bookmark::Identity>(const std::filesystem::path& folder)>;

  struct Look {
    SourceRootPresence presence = SourceRootPresence::present;
    // Present by its volume and number alone, with nothing to tell it from another folder handed
    // that number: no birth time on one side (a file system that keeps none, a bookmark older than
    // birth times), or a bookmark of a link that recorded the link only. Nothing may be deleted on
    // its word until its files vouch for it (holdsSourceFiles).
    bool unconfirmed = false;

    bool operator==(const Look&) const = default;
  };

  // Without an expected identity any folder at the root is taken for the source's. Test seam:
  // folderIdentity stands for the disk's answer (platform::Bookmark::identityOf when empty), as a
  // drive mounted over the root would give it.
  explicit SourceRootIdentityCheck(std::optional<platform::Bookmark::Recorded> expected = std::nullopt,
                                   FolderIdentity folderIdentity = {})
      : expected_(std::move(expected)), folderIdentity_(std::move(folderIdentity)) {}

  SourceRootPresence look(const std::filesystem::path& root) { return judge(root).presence; }
  Look judge(const std::filesystem::path& root);
  // The folder at the root becomes the one the source was added with (one recreated there, with
  // the source's files in it).
  void adopt(const std::filesystem::path& root);
  const std::optional<platform::Bookmark::Recorded>& expected() const { return expected_; }

 private:
  std::optional<platform::Bookmark::Recorded> expected_;
  FolderIdentity folderIdentity_;
  // Device, file number and birth time of the folder last found to be the expected one, and
  // whether that was unconfirmed.
  struct Vouched {
    std::uint64_t device = 0;
    std::uint64_t fileNumber = 0;
    std::optional<std::int64_t> bornAtNanoseconds;
    bool unconfirmed = false;
  };
  std::optional<Vouched> vouched_;
};

// Whether another folder standing at a source's root is the source's own, by the paths of the
// source's live items: held when most of them hold a file there (a copy put back, a restored
// backup), so that its files meet their items and the items of the paths it lacks go. One file of a
// taken type (a fresh vault, a sync client's first file) or a folder that cannot be listed (another
// volume's lost+found) makes no folder the source's, and a path whose entry cannot be looked at is
// not held. While most of the paths cannot be looked at, nothing can be told: the folder is judged
// neither way, and looked at again. Without live items there is nothing to lose, and the folder is
// taken. The one judgement the look-out for the folder and the reconcile runs make (the watchers
// report another folder and leave it to them). Blocks its thread.
enum class SourceFilesHeld { held, notHeld, cannotTell };
SourceFilesHeld holdsSourceFiles(const std::vector<std::string>& liveItemPaths);

// "folder not found", "not a folder" or "not the folder that was added"; empty for present.
std::string_view describe(SourceRootPresence presence);

}  // namespace quorvel
