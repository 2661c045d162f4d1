/*
 * Coalesces a batch in one pass over changes sorted by time and path key. Each change is given an
 * identity, a stable id if it has one and otherwise its path key or pair of path keys, and
 * competes for that identity's place in one of three maps: upserts, renames or deletions.
 * Deletions then strike out upserts of the same identity, and each map is flattened into a sorted
 * list, since hash map order is unspecified. The entries point at key strings owned by the
 * PathKeys object in normalize, so they must not outlive it.
 */
#include "sources/watchers/WatcherEventNormalizer.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text/TextUtils.h"
#include "database/sources/SourcePathUtilities.h"

namespace quorvel {

namespace {

constexpr std::string_view kItemIdKey = "itemId";
// The prefixes keep the kinds of identity apart: a stable id "/a" gives "stable:/a" and a path key
// "/a" gives "path:/a", so the two cannot collide in a map.
constexpr std::string_view kStableKeyPrefix = "stable:";
constexpr std::string_view kPathKeyPrefix = "path:";
constexpr std::string_view kRenameKeyPrefix = "rename:";
constexpr std::string_view kRenameKeySeparator = "->";

// Each distinct path's comparison key, computed once per batch: a key resolves symbolic links
// through the file system, and the sorts and comparisons below would otherwise ask for the same
// path's key many times over.
class PathKeys {
 public:
  // The reference stays valid for the life of this object (map nodes do not move).
  const std::string& of(const std::string& path) {
    auto [entry, inserted] = keys_.try_emplace(path);
    // Later requests reuse this key, so a path keeps one key for the whole batch even if a
    // symbolic link changes meanwhile.
    if (inserted) entry->second = SourcePathUtilities::pathComparisonKey(path);
    return entry->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

// An upsert or deletion with the path key it is compared by.
struct EventEntry {
  NormalizedWatcherEvent event;
  const std::string* pathKey;
};

// A rename with the path keys of its old and new paths.
struct RenameEntry {
  NormalizedWatcherRenameEvent rename;
  const std::string* fromKey;
  const std::string* toKey;
};

// The stable id takes precedence over the path: changes with id "n1" at /a.md and /b.md share
// "stable:n1" and leave one winner. A change at /a.md without an id is keyed by path and does not
// meet them.
std::string upsertOrDeleteKey(const SourceChange& change, const std::string& pathKey) {
  if (auto stable = WatcherEventNormalizer::stableItemId(change.metadata)) {
    return std::string(kStableKeyPrefix) + *stable;
  }
  return std::string(kPathKeyPrefix) + pathKey;
}

// Without a stable id the pair of paths is the identity, so /a to /b and then /b to /c stay two
// renames, while with a shared id they become one chain.
std::string renameKey(const SourceChange& change, const std::string& fromKey, const std::string& toKey) {
  if (auto stable = WatcherEventNormalizer::stableItemId(change.metadata)) {
    return std::string(kStableKeyPrefix) + *stable;
  }
  std::string key(kRenameKeyPrefix);
  key += fromKey;
  key += kRenameKeySeparator;
  key += toKey;
  return key;
}

// The later change wins; at the same time the smaller path key, and at equal keys the one already
// held, so the walk over the sorted input keeps the first of equals.
bool shouldReplace(const EventEntry& existing, const EventEntry& candidate) {
  if (existing.event.timestamp != candidate.event.timestamp) {
    return candidate.event.timestamp > existing.event.timestamp;
  }
  return *candidate.pathKey < *existing.pathKey;
}

// Ties are settled by the new path's key, whereas the input is sorted by the change's own path, so
// at equal times a later candidate can still win here.
bool shouldReplace(const RenameEntry& existing, const RenameEntry& candidate) {
  if (existing.rename.timestamp != candidate.rename.timestamp) {
    return candidate.rename.timestamp > existing.rename.timestamp;
  }
  return *candidate.toKey < *existing.toKey;
}

void keepWinner(std::unordered_map<std::string, EventEntry>& map, EventEntry candidate) {
  auto found = map.find(candidate.event.key);
  if (found == map.end()) {
    // A copy, because the entry keeps its own key for the final sort and the output.
    std::string key = candidate.event.key;
    map.emplace(std::move(key), std::move(candidate));
  } else if (shouldReplace(found->second, candidate)) {
    found->second = std::move(candidate);
  }
}

void keepWinner(std::unordered_map<std::string, RenameEntry>& map, RenameEntry candidate) {
  auto found = map.find(candidate.rename.key);
  if (found == map.end()) {
    std::string key = candidate.rename.key;
    map.emplace(std::move(key), std::move(candidate));
    return;
  }
  RenameEntry& existing = found->second;
  if (!shouldReplace(existing, candidate)) return;
  // Equal keys without a stable id mean the same two path keys, so there is no chain to join and
  // the later rename replaces the earlier one whole.
  if (!candidate.rename.key.starts_with(kStableKeyPrefix)) {
    existing = std::move(candidate);
    return;
  }
  // The same file moved again: one rename from where the chain began to where it ended.
  existing.rename.to = std::move(candidate.rename.to);
  // The key pointer has to move together with the new path, as the next tie-break and the final
  // sort read it. With /a to /b at time 1 and /b to /c at time 2, the entry ends as /a to /c at
  // time 2; from, fromKey and the identity key stay as they were.
  existing.toKey = candidate.toKey;
  existing.rename.timestamp = candidate.rename.timestamp;
  if (candidate.rename.metadata) existing.rename.metadata = std::move(candidate.rename.metadata);
}

std::vector<NormalizedWatcherEvent> sortedEvents(std::unordered_map<std::string, EventEntry>& map) {
  std::vector<EventEntry*> entries;
  entries.reserve(map.size());
  for (auto& [key, entry] : map) entries.push_back(&entry);
  // Identity keys are unique within the map, so the last field settles every tie and the plain,
  // unstable sort gives one fixed order.
  std::sort(entries.begin(), entries.end(), [](const EventEntry* a, const EventEntry* b) {
    return std::tie(*a->pathKey, a->event.timestamp, a->event.key) <
           std::tie(*b->pathKey, b->event.timestamp, b->event.key);
  });
  std::vector<NormalizedWatcherEvent> events;
  events.reserve(entries.size());
  // Moves the events out of the map, which must not be read for its entries afterwards.
  for (EventEntry* entry : entries) events.push_back(std::move(entry->event));
  return events;
}

std::vector<NormalizedWatcherRenameEvent> sortedRenames(std::unordered_map<std::string, RenameEntry>& map) {
  std::vector<RenameEntry*> entries;
  entries.reserve(map.size());
  for (auto& [key, entry] : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const RenameEntry* a, const RenameEntry* b) {
    // The old path leads, so renames out of one path stand next to each other.
    return std::tie(*a->fromKey, *a->toKey, a->rename.timestamp, a->rename.key) <
           std::tie(*b->fromKey, *b->toKey, b->rename.timestamp, b->rename.key);
  });
  std::vector<NormalizedWatcherRenameEvent> renames;
  renames.reserve(entries.size());
  for (RenameEntry* entry : entries) renames.push_back(std::move(entry->rename));
  return renames;
}

}  // namespace

SourceChange NormalizedWatcherEvent::asSourceChange() const {
  return SourceChange{changeType, path, timestamp, metadata};
}

SourceChange NormalizedWatcherRenameEvent::asSourceChange() const {
  return SourceChange{SourceChangeType::renamed(from, to), to, timestamp, metadata};
}

std::optional<std::string> WatcherEventNormalizer::stableItemId(
    const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object() || metadata->empty()) return std::nullopt;
  const auto found = metadata->find(kItemIdKey);
  if (found == metadata->end() || !found->is_string()) return std::nullopt;
  // Trimming happens before the id becomes part of a key, so "n1" and " n1\n" count as the same
  // item.
  std::string trimmed = trimWhitespaceAndNewlines(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

NormalizedWatcherBatch WatcherEventNormalizer::normalize(const std::vector<SourceChange>& changes) {
  NormalizedWatcherBatch batch;
  // Counts the raw changes before coalescing: three edits of one file give an inputCount of 3 and
  // an outputCount of 1.
  batch.inputCount = static_cast<std::int64_t>(changes.size());
  if (changes.empty()) return batch;

  PathKeys keys;
  struct Sorted {
    // Points into the caller's vector to avoid copying metadata during the sort; a change is
    // copied only when it becomes a candidate.
    const SourceChange* change;
    const std::string* pathKey;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(changes.size());
  for (const SourceChange& change : changes) sorted.push_back({&change, &keys.of(change.path)});
  // Stable, so changes with equal time and path key keep their reported order, and the first of
  // them holds its place in keepWinner.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    return std::tie(a.change->timestamp, *a.pathKey) < std::tie(b.change->timestamp, *b.pathKey);
  });

  std::unordered_map<std::string, EventEntry> upserts;
  std::unordered_map<std::string, RenameEntry> renames;
  std::unordered_map<std::string, EventEntry> deletions;
  for (const auto& [change, pathKey] : sorted) {
    switch (change->type.kind) {
      case SourceChangeType::Kind::added:
      case SourceChangeType::Kind::modified:
      case SourceChangeType::Kind::deleted: {
        EventEntry candidate{{upsertOrDeleteKey(*change, *pathKey), change->type, change->path,
                              change->timestamp, change->metadata},
                             pathKey};
        // Deletions have a map of their own, so they compete with one another on time but never
        // with upserts.
        keepWinner(change->type.kind == SourceChangeType::Kind::deleted ? deletions : upserts,
                   std::move(candidate));
        break;
      }
      case SourceChangeType::Kind::renamed: {
        // A rename's identity and final order come from its from and to; the change's path only
        // decided when it is visited.
        const std::string& fromKey = keys.of(change->type.from);
        const std::string& toKey = keys.of(change->type.to);
        RenameEntry candidate{{renameKey(*change, fromKey, toKey), change->type.from, change->type.to,
                               change->timestamp, change->metadata},
                              &fromKey,
                              &toKey};
        keepWinner(renames, std::move(candidate));
        break;
      }
    }
  }

  // Has to wait until all changes are collected, because a deletion also removes upserts later
  // than itself. Erasing an absent key does nothing. Only equal identities match: a deletion keyed
  // "stable:n1" leaves an upsert keyed by path alone, and renames are not touched.
  for (const auto& [key, deletion] : deletions) upserts.erase(key);

  batch.upserts = sortedEvents(upserts);
  batch.renames = sortedRenames(renames);
  batch.deletions = sortedEvents(deletions);
  return batch;
}

}  // namespace quorvel
