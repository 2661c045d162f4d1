// The watcher event normaliser: turns one raw, possibly redundant batch of changes of a folder or
// Obsidian source into at most one upsert, one rename and one deletion per file identity, in an
// order that does not depend on the order the watcher reported them. The batch appliers, the
// coordinator's live-change and rename handling and its reconciliation runs work on its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Statement.h"
#include "sources/SourceChange.h"

namespace quorvel {

// One coalesced upsert (added or modified) or deletion.
struct NormalizedWatcherEvent {
  // The raw change it stands for: its type, path, time and metadata.
  SourceChange asSourceChange() const;

  bool operator==(const NormalizedWatcherEvent&) const = default;

  // "stable:" and the stable id, or "path:" and the path's comparison key.
  std::string key;
  // Of the winning change.
  SourceChangeType changeType;
  // As reported, not canonicalised.
  std::string path;
  DbDate timestamp{};
  std::optional<nlohmann::json> metadata;
};

// One coalesced rename. A chain of renames of one stable id runs from the first rename's old path to
// the last rename's new path.
struct NormalizedWatcherRenameEvent {
  // The raw change: renamed(from, to), path = to, with this rename's time and metadata.
  SourceChange asSourceChange() const;

  bool operator==(const NormalizedWatcherRenameEvent&) const = default;

  // "stable:" and the stable id, or "rename:", the key of from, "->" and the key of to.
  std::string key;
  std::string from;
  std::string to;
  DbDate timestamp{};
  // The winning rename's, or, when it has none and was merged into an earlier one, the earlier's.
  std::optional<nlohmann::json> metadata;
};

struct NormalizedWatcherBatch {
  std::int64_t outputCount() const {
    return static_cast<std::int64_t>(upserts.size() + renames.size() + deletions.size());
  }

  bool operator==(const NormalizedWatcherBatch&) const = default;

  // Sorted by path key, then time, then identity key.
  std::vector<NormalizedWatcherEvent> upserts;
  // Sorted by the path keys of from and of to, then time, then identity key.
  std::vector<NormalizedWatcherRenameEvent> renames;
  // Sorted as the upserts. No identity appears in both upserts and deletions.
  std::vector<NormalizedWatcherEvent> deletions;
  std::int64_t inputCount = 0;
};

class WatcherEventNormalizer {
 public:
  WatcherEventNormalizer() = delete;

  // Pure apart from resolving symbolic links for path keys; callable on any thread. Per identity
  // the latest change survives, and among changes of one time the one with the smallest path key;
  // a deletion drops every upsert of its identity in the batch, earlier or later.
  static NormalizedWatcherBatch normalize(const std::vector<SourceChange>& changes);

  // The metadata's "itemId" when it is a string that is not blank, trimmed of white space and line
  // breaks; nothing otherwise (no metadata, another type, only spaces).
  static std::optional<std::string> stableItemId(const std::optional<nlohmann::json>& metadata);
};

}  // namespace quorvel
