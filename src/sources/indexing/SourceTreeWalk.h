// The one walk over the tree of a folder or vault source that its first index, its reconcile runs
// and its watcher's scans share, so that all three see the same files. Depth first, each folder's
// entries in the byte order of their names; hidden names are passed over; links are never followed
// (a link to a file may lead out of the source, or to a file of the source that is taken already;
// a link to a folder is not entered); a name that is not valid UTF-8 is passed over and reported
// (an item keeps its path as text); a folder below the root that cannot be listed is reported and
// the rest of the tree is still walked. Blocks its thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>

namespace quorvel {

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
  };

  struct Visitor {
    // Every visible entry with a valid name, a folder just before its contents. Only a regular file
    // that is no link is a file; links, pipes and devices are other.
    std::function<void(const std::filesystem::directory_entry& entry, EntryKind kind)> entry;
    // A folder below the root that could not be listed; nothing below it was seen.
    std::function<void(const std::filesystem::path& folder, std::error_code error)> unlistable;
    // An entry whose name is not valid UTF-8; nothing below it was seen.
    std::function<void(const std::filesystem::path& path)> invalidName;
  };

  SourceTreeWalk() = delete;

  // rootUnlistable when the root cannot be listed (error says why); nothing was visited then.
  static End walk(const std::filesystem::path& root, const Options& options, const Visitor& visitor,
                  std::error_code* rootError = nullptr);

  // The path for a log line: as it is when valid UTF-8, else with each byte that is not part of a
  // valid sequence written as \xNN.
  static std::string printablePath(const std::string& path);
};

}  // namespace quorvel
