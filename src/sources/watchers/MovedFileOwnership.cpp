#include "sources/watchers/MovedFileOwnership.h"

#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"

namespace quorvel {

namespace {

// One identity is the same file at two listings when its birth time is the same, or, where the
// file system records none, when its size and content date are: a file system that hands a deleted
// file's number to a new one must not make the new file the old one's.
bool isSameFile(const WatchedFile& before, const WatchedFile& now) {
  if (before.bornAt && now.bornAt) return *before.bornAt == *now.bornAt;
  return before.fileSize == now.fileSize && before.modifiedAt == now.modifiedAt;
}

// What the item holds of the file is no longer what the file holds.
bool changedSince(const WatchedFile& before, const WatchedFile& now) {
  return now.modifiedAt > before.modifiedAt || now.fileSize != before.fileSize;
}

bool isSettled(const WatchedFile& file, std::chrono::steady_clock::time_point now) {
  return !file.firstSeenAt || now - *file.firstSeenAt >= MovedFileOwnership::kSettledAge;
}

}  // namespace

MovedFileOwnership::NumberVerdict MovedFileOwnership::fileOnItemsNumber(const NumberEvidence& evidence) {
  // A move keeps a file's birth time; a file made later on a freed number has its own.
  if (evidence.fileBornAt && evidence.boundFileBornAt) {
    return std::chrono::abs(*evidence.fileBornAt - *evidence.boundFileBornAt) <= kSameBirth
               ? NumberVerdict::itemsFile
               : NumberVerdict::newFile;
  }
  // Bound before birth times were kept: a file born before the item was last stored had the number
  // then, and a number names one live file, where the file system keeps numbers.
  if (evidence.fileBornAt && evidence.numbersKept) {
    if (!evidence.itemLastStoredAt) return NumberVerdict::itemsFile;
    return *evidence.fileBornAt <= *evidence.itemLastStoredAt + kStoredDateGrain ? NumberVerdict::itemsFile
                                                                                 : NumberVerdict::newFile;
  }
  return NumberVerdict::textDecides;
}

std::vector<SourceChange> MovedFileOwnership::changes(const WatchedFiles& previous, WatchedFiles& current,
                                                      const std::vector<std::string>& order,
                                                      std::chrono::steady_clock::time_point now,
                                                      DbDate deletedAt, bool startingUp,
                                                      const SeenRenames& seenRenames) {
  std::unordered_map<std::string_view, const WatchedFile*> previousAtPath;
  previousAtPath.reserve(previous.size());
  for (const auto& [itemId, file] : previous) previousAtPath.emplace(file.path, &file);
  std::unordered_set<std::string_view> heldPaths;
  heldPaths.reserve(current.size());
  for (const auto& [itemId, file] : current) heldPaths.insert(file.path);
  // Whether the renames the watcher was told of took a file from one path to the other.
  const auto renamedAlong = [&](const std::string& from, const std::string& to) {
    std::string_view at = to;
    // A chain of renames never holds more steps than there were renames.
    for (std::size_t step = 0; step < seenRenames.size(); ++step) {
      const auto left = seenRenames.find(std::string(at));
      if (left == seenRenames.end()) return false;
      if (left->second == from) return true;
      at = left->second;
    }
    return false;
  };
  // The same file as before, also where only a rename the watcher was told of says so. A freed
  // number handed to a new file comes with no rename from the deleted file's path.
  const auto sameFile = [&](const WatchedFile& before, const WatchedFile& now) {
    if (isSameFile(before, now)) return true;
    return before.path != now.path && renamedAlong(before.path, now.path);
  };
  // Whether the file an entry of the previous listing stood for is no longer there.
  const auto isGone = [&](const WatchedFile& before) {
    const auto found = current.find(before.itemId);
    return found == current.end() || !sameFile(before, found->second);
  };
  // The file that took the place of a vanished one at its path, when there is one.
  const auto vanishedAt = [&](const WatchedFile& file) -> const WatchedFile* {
    const auto occupant = previousAtPath.find(file.path);
    if (occupant == previousAtPath.end() || occupant->second->itemId == file.itemId) return nullptr;
    return isGone(*occupant->second) ? occupant->second : nullptr;
  };
  // Whether the file is the same file as before, moved, and keeps its own item (rules 1 and 2).
  const auto keepsOwnItem = [&](const WatchedFile& file, const WatchedFile* before) {
    if (before == nullptr || before->path == file.path || !sameFile(*before, file)) return false;
    return vanishedAt(file) == nullptr || isSettled(*before, now);
  };
  // The file the path held at the previous listing when it moved elsewhere and keeps its own item
  // there (rule 1), which leaves this file at the path no item to take.
  const auto movedAwayFrom = [&](const WatchedFile& file) -> const WatchedFile* {
    const auto occupant = previousAtPath.find(file.path);
    if (occupant == previousAtPath.end() || occupant->second->itemId == file.itemId) return nullptr;
    const auto moved = current.find(occupant->second->itemId);
    if (moved == current.end() || !keepsOwnItem(moved->second, occupant->second)) return nullptr;
    return occupant->second;
  };
  // Identities of the previous listing whose items go although a file holds their path (rule 2).
  std::set<std::string> replaced;
  for (const std::string& itemId : order) {
    const WatchedFile& file = current.at(itemId);
    const auto found = previous.find(itemId);
    const WatchedFile* before = found == previous.end() ? nullptr : &found->second;
    if (!keepsOwnItem(file, before)) continue;
    if (const WatchedFile* vanished = vanishedAt(file)) replaced.insert(vanished->itemId);
  }

  std::vector<SourceChange> changes;
  for (const std::string& itemId : order) {
    WatchedFile& file = current.at(itemId);
    nlohmann::json metadata = {{"itemId", itemId}};
    const auto found = previous.find(itemId);
    const WatchedFile* before = found == previous.end() ? nullptr : &found->second;
    const bool same = before != nullptr && sameFile(*before, file);
    file.firstSeenAt = same         ? before->firstSeenAt
                       : startingUp ? std::nullopt
                                    : std::optional<std::chrono::steady_clock::time_point>(now);

    if (before != nullptr && before->path == file.path) {
      // A new file in a deleted one's place is a change of that path's file.
      if (!same || changedSince(*before, file)) {
        metadata["previousModified"] = secondsSince1970(before->modifiedAt);
        changes.push_back({SourceChangeType::modified(), file.path, file.modifiedAt, metadata});
      }
      continue;
    }
    const WatchedFile* vanished = vanishedAt(file);
    if (keepsOwnItem(file, before)) {
      metadata[std::string(kSourceChangePreviousPathKey)] = before->path;
      if (vanished != nullptr || changedSince(*before, file)) {
        // Read at its new path; moved over another file, so that it comes in whether or not its
        // item was stored yet.
        changes.push_back({SourceChangeType::modified(), file.path, file.modifiedAt, metadata});
      } else {
        changes.push_back(
            {SourceChangeType::renamed(before->path, file.path), file.path, file.modifiedAt, metadata});
      }
      continue;
    }
    // Rules 2 and 3: the path keeps its item; the item the identity left behind goes unless a file
    // holds its path now and keeps it.
    if (before != nullptr && (!heldPaths.contains(before->path) || replaced.contains(itemId))) {
      metadata[std::string(kSourceChangeAbandonedPathKey)] = before->path;
    }
    // Rule 1 before rule 3: the path's item went with its file, so this file is a new item.
    if (const WatchedFile* left = movedAwayFrom(file)) {
      metadata[std::string(kSourceChangeVacatedByKey)] = left->itemId;
    }
    changes.push_back({vanished != nullptr ? SourceChangeType::modified() : SourceChangeType::added(),
                       file.path, file.modifiedAt, metadata});
  }

  for (const auto& [itemId, file] : previous) {
    // An identity still listed stands for a file handled above; a path a file holds keeps its item,
    // unless a moved file brought its own.
    if (current.contains(itemId)) continue;
    if (heldPaths.contains(file.path) && !replaced.contains(itemId)) continue;
    LogManager::shared().logDeletion("🔍 Detected deletion: " + file.path + " (itemId: " + itemId + ")");
    changes.push_back(
        {SourceChangeType::deleted(), file.path, deletedAt, nlohmann::json{{"itemId", itemId}}});
  }
  return changes;
}

}  // namespace quorvel
