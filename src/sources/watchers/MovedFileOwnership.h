// Who owns an item after the files of a folder or vault move, stated in this one place. The folder
// and vault watchers compare each listing of the tree with the last one through it; the watcher
// batch steps apply what it reports (they only check that the disk still agrees).
//
// The rule:
//  1. A file that is still the same file (its identity and birth time unchanged, or its identity
//     moved by a rename the watcher was told of) keeps its item wherever it moves within the source: a
//     rename, or, when its size or date changed as well, a read of it at its new path that names the path it
//     came from (kSourceChangePreviousPathKey).
//  2. A file that takes the place of a file that vanished from its path:
//     - a file the watcher has known at another path for kSettledAge or longer (or since it
//       started) keeps its own item there, and the item of the file it replaced goes, as for a
//       deletion: a note moved over another;
//     - any other file (an editor's temporary file renamed over its note, a file written anew, a
//       file handed a freed number) leaves the path its item, which takes the file's identity and
//       text.
//  3. Rules 1 and 2 aside, a path that holds a file at the end of the listing keeps its item,
//     whatever number the file has now. A path whose file moved away and kept its item (rule 1)
//     holds a new item when another file stands there now, in whatever order the two were made
//     (kSourceChangeVacatedByKey). An item whose path holds no file and whose file did not move
//     goes: as a deletion, or, when its number is another file's now, as that file's abandoned path
//     (kSourceChangeAbandonedPathKey).
//  4. Where no listing saw the move (the program was stopped, the source not watched), a file found
//     on an item's number at another path is the item's file only when more than the number says
//     so (fileOnItemsNumber): its birth time is the one the item was bound to, or, where the file
//     system records no birth times or does not keep numbers across mounts, its text is the item's.
//     Otherwise it is a new file handed a freed number: a new item, and the item goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/Statement.h"
#include "sources/SourceChange.h"

namespace quorvel {

// One file as a watcher's listing saw it.
struct WatchedFile {
  std::string itemId;
  std::string path;
  DbDate modifiedAt{};
  std::int64_t fileSize = 0;
  // Where the file system records it.
  std::optional<DbDate> bornAt;
  // When a listing first saw the file; none for a file there when the watcher started.
  std::optional<std::chrono::steady_clock::time_point> firstSeenAt;
};

// A listing: one entry per identity.
using WatchedFiles = std::unordered_map<std::string, WatchedFile>;

class MovedFileOwnership {
 public:
  // Editors rename their temporary files over a note within moments of writing them.
  static constexpr std::chrono::seconds kSettledAge{60};
  // Birth times within this of each other are one: stored as seconds in a double, they come back
  // within a few hundred nanoseconds.
  static constexpr std::chrono::microseconds kSameBirth{1};
  // An item's step dates are kept in whole seconds.
  static constexpr std::chrono::seconds kStoredDateGrain{1};

  // What is known of a file found on an item's file number at another path than the item's, and of
  // the file the item was bound to.
  struct NumberEvidence {
    std::optional<DbDate> fileBornAt;
    std::optional<DbDate> boundFileBornAt;
    // When the item was last stored: all an item bound before birth times were kept has.
    std::optional<DbDate> itemLastStoredAt;
    // Whether the file system keeps file numbers across mounts.
    bool numbersKept = true;
  };
  enum class NumberVerdict { itemsFile, newFile, textDecides };

  // Rule 4. textDecides: only the file's text can tell, the item's file when it is the item's text.
  static NumberVerdict fileOnItemsNumber(const NumberEvidence& evidence);

  MovedFileOwnership() = delete;

  // The changes that take the items of the previous listing's files to the current one's, in the
  // order of `order` (the current identities), deletions last. Each carries the file's identity
  // under "itemId". Sets the current files' firstSeenAt: kept from the previous listing for the
  // same file, `now` for a file new to it, or none when `startingUp` (the watcher's first listing).
  // The renames of files the watcher was told of since the previous listing, as the path each
  // went to and the one it left.
  using SeenRenames = std::unordered_map<std::string, std::string>;

  // An identity that went from its old path to its new one by seen renames (one, or a chain) is the
  // same file moved whatever its birth time says: an overlay copies a file of its lower layer up
  // when it is renamed, keeping its number but not its birth time.
  static std::vector<SourceChange> changes(const WatchedFiles& previous, WatchedFiles& current,
                                           const std::vector<std::string>& order,
                                           std::chrono::steady_clock::time_point now, DbDate deletedAt,
                                           bool startingUp, const SeenRenames& seenRenames = {});
};

}  // namespace quorvel
