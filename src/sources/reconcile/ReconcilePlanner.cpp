/*
 * Builds a reconcile plan by joining scanned files and stored rows on their stable id. Both inputs
 * are first cut down to one record per id in hash tables. One pass over the rows then yields
 * deletions, renames and modifications, a pass over the files yields additions, and each list is
 * sorted at the end. The coroutine wraps this pure step in a job on the planner's queue. The hash
 * functions at the end serve unordered containers of the three record types.
 */
#include "sources/reconcile/ReconcilePlanner.h"

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "database/sources/SourcePathUtilities.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel {

namespace {

using PlannedChange = ReconcilePlanner::PlannedChange;
using Kind = PlannedChange::Kind;

DbDate dateOf(const ReconcilePlanner::SnapshotFile& file) { return file.modified; }
DbDate dateOf(const ReconcilePlanner::DatabaseItem& item) { return item.modifiedAt; }

// The later record wins; of two equally dated ones the smaller path key, so that where the files
// are decides rather than the order of the scan; one path spelled two ways keeps the first given.
template <class Record>
bool shouldPrefer(const Record& candidate, const Record& existing) {
  // Both comparisons are strict, so a record never displaces its equal. That is what leaves the
  // first given in place when date and key both match.
  const DbDate candidateDate = dateOf(candidate);
  const DbDate existingDate = dateOf(existing);
  if (candidateDate == existingDate) {
    return SourcePathUtilities::pathComparisonKey(candidate.path) <
           SourcePathUtilities::pathComparisonKey(existing.path);
  }
  return candidateDate > existingDate;
}

// The record that currently wins for an id, and the number of records seen with that id, losers
// included.
template <class Record>
struct Kept {
  Record record;
  std::int64_t count = 0;
};

template <class Record>
using KeptTable = std::unordered_map<std::string, Kept<Record>>;

// One record per non-empty stable id, with how many records carried it.
template <class Record>
KeptTable<Record> keepOnePerStableId(const std::vector<Record>& records) {
  KeptTable<Record> table;
  table.reserve(records.size());
  for (const Record& record : records) {
    if (record.stableId.empty()) continue;
    // For an id already present try_emplace leaves the entry alone, and the code below updates it.
    // Records dated 10, 30 and 20 under one id end as the one dated 30 with count 3.
    auto [entry, inserted] = table.try_emplace(record.stableId, Kept<Record>{record, 1});
    if (inserted) continue;
    ++entry->second.count;
    if (shouldPrefer(record, entry->second.record)) entry->second.record = record;
  }
  return table;
}

// Ids in sorted order, so that the lines come out alike from run to run.
template <class Record>
void logDuplicates(const KeptTable<Record>& table, std::string_view label) {
  // Pointers into the table avoid copying records; they stay valid because the table is not
  // changed while they are in use.
  std::vector<const std::pair<const std::string, Kept<Record>>*> duplicates;
  for (const auto& entry : table) {
    if (entry.second.count >= 2) duplicates.push_back(&entry);
  }
  std::sort(duplicates.begin(), duplicates.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : duplicates) {
    const Record& kept = entry->second.record;
    LogWarning("[ReconcilePlanner] Duplicate " + std::string(label) + " stableId='" + entry->first +
                   "' count=" + std::to_string(entry->second.count) + "; keeping path='" + kept.path +
                   "' modified='" + formatInternetDateTime(dateOf(kept)) + "'.",
               LogCategory::startup);
  }
}

// Leaves fromPath and toPath empty; the rename branch of the plan fills them in afterwards.
PlannedChange change(Kind kind, std::string stableId, std::string path, DbDate timestamp,
                     bool forced = false) {
  PlannedChange planned;
  planned.kind = kind;
  planned.stableId = std::move(stableId);
  planned.path = std::move(path);
  planned.timestamp = timestamp;
  planned.forced = forced;
  return planned;
}

// Stable, by path comparison key, then timestamp, then stable id. Each key is computed once: it
// resolves symbolic links.
void sortChanges(std::vector<PlannedChange>& changes) {
  if (changes.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(changes.size());
  for (const PlannedChange& planned : changes)
    keys.push_back(SourcePathUtilities::pathComparisonKey(planned.path));
  // Indices are sorted instead of the changes, so that keys[i] keeps belonging to changes[i]
  // throughout. Keys b, a, c give the order 1, 0, 2.
  std::vector<std::size_t> order(changes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    if (changes[a].timestamp != changes[b].timestamp) return changes[a].timestamp < changes[b].timestamp;
    return changes[a].stableId < changes[b].stableId;
  });
  std::vector<PlannedChange> sorted;
  sorted.reserve(changes.size());
  // Each index occurs once in the order, so no change is moved from twice.
  for (const std::size_t index : order) sorted.push_back(std::move(changes[index]));
  changes = std::move(sorted);
}

// Mixes one more field hash into the seed. The result depends on the order of the calls, so
// swapping the id and the path of a record generally changes its hash, which a plain XOR would not
// do.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashOf(const std::string& text) { return std::hash<std::string>{}(text); }
std::size_t hashOf(DbDate date) { return std::hash<DbDate::rep>{}(date.time_since_epoch().count()); }

}  // namespace

ReconcilePlanner::ReconcilePlanner(asio::any_io_executor executor, platform::Clock& clock)
    : queue_(std::string(kQueueLabel), std::move(executor)), clock_(clock) {}

// The inputs are taken by value and moved into the job, so the caller's own containers need not
// outlive the call. The clock is captured by pointer and must still exist when the job runs.
asio::awaitable<ReconcilePlanner::ReconcilePlan> ReconcilePlanner::buildPlan(
    std::vector<SnapshotFile> snapshotFiles, std::vector<DatabaseItem> dbItems,
    std::set<std::string> stableIdsNeedingHealing, double tolerance) {
  // The job holds nothing of the planner, so a job still queued when its owner goes away is harmless.
  auto job = [clock = &clock_, snapshotFiles = std::move(snapshotFiles), dbItems = std::move(dbItems),
              stableIdsNeedingHealing = std::move(stableIdsNeedingHealing), tolerance] {
    // The time is read when the job runs, not when it is queued, so a plan that waited behind
    // others dates its deletions by its own start.
    return plan(snapshotFiles, dbItems, stableIdsNeedingHealing, tolerance, clock->wallNow());
  };
  // A plan once started is finished: it is cheap and its caller's cancellation has nothing to stop.
  auto planning = platform::ignoringCancellation(platform::runOn(queue_, std::move(job)));
  co_return co_await std::move(planning);
}

// Works on its arguments alone, apart from logging, and so needs no planner instance. Records with
// an empty stable id have dropped out before the comparison: such a row is never planned for
// deletion, nor such a file for addition.
ReconcilePlanner::ReconcilePlan ReconcilePlanner::plan(const std::vector<SnapshotFile>& snapshotFiles,
                                                       const std::vector<DatabaseItem>& dbItems,
                                                       const std::set<std::string>& stableIdsNeedingHealing,
                                                       double tolerance, DbDate planningTime) {
  const KeptTable<SnapshotFile> files = keepOnePerStableId(snapshotFiles);
  const KeptTable<DatabaseItem> rows = keepOnePerStableId(dbItems);
  logDuplicates(files, "snapshot");
  logDuplicates(rows, "DB");

  ReconcilePlan result;
  // Ids already in the modified list. A file that is newer and also needs healing is planned once,
  // by the date test, and so keeps forced false.
  std::unordered_set<std::string> modifiedIds;
  modifiedIds.reserve(rows.size());
  for (const auto& [stableId, keptRow] : rows) {
    const DatabaseItem& row = keptRow.record;
    const auto found = files.find(stableId);
    if (found == files.end()) {
      // A row without a file ends here, even when its id is among those needing healing: there is
      // nothing to read again.
      result.deleted.push_back(change(Kind::deleted, stableId, row.path, planningTime));
      continue;
    }
    const SnapshotFile& file = found->second.record;
    // Exact: a change of letter case alone is a rename.
    if (file.path != row.path) {
      // A rename does not end the row's turn. A file that was moved and also edited appears in
      // both the renamed and the modified list, the latter under its new path.
      PlannedChange renamed = change(Kind::renamed, stableId, file.path, file.modified);
      renamed.fromPath = row.path;
      renamed.toPath = file.path;
      result.renamed.push_back(std::move(renamed));
    }
    // In seconds, as the tolerance is given; a file up to the tolerance newer counts as unchanged.
    const double newerBy = std::chrono::duration<double>(file.modified - row.modifiedAt).count();
    // With a tolerance of 1, a file 0.5 seconds newer is left alone and one 2 seconds newer is
    // modified. An older file gives a negative difference, which does not exceed a tolerance of
    // zero or more.
    if (newerBy > tolerance && modifiedIds.insert(stableId).second) {
      result.modified.push_back(change(Kind::modified, stableId, file.path, file.modified));
    }
    // The insert comes last in the condition, so an id is recorded only once it is known to need
    // healing.
    if (!stableIdsNeedingHealing.empty() && stableIdsNeedingHealing.contains(stableId) &&
        modifiedIds.insert(stableId).second) {
      result.modified.push_back(change(Kind::modified, stableId, file.path, file.modified, true));
    }
  }
  // Ids present on both sides were settled in the loop above; what remains are files without a
  // row.
  for (const auto& [stableId, keptFile] : files) {
    if (rows.contains(stableId)) continue;
    result.added.push_back(change(Kind::added, stableId, keptFile.record.path, keptFile.record.modified));
  }

  // The hash tables are walked in an unspecified order, so without sorting equal inputs could give
  // differently ordered plans.
  sortChanges(result.added);
  sortChanges(result.modified);
  sortChanges(result.deleted);
  sortChanges(result.renamed);
  return result;
}

std::string_view toString(ReconcilePlanner::PlannedChange::Kind kind) {
  switch (kind) {
    case Kind::added:
      return "added";
    case Kind::modified:
      return "modified";
    case Kind::deleted:
      return "deleted";
    case Kind::renamed:
      return "renamed";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of the
  // four.
  return "added";
}

std::optional<ReconcilePlanner::PlannedChange::Kind> plannedChangeKindFromString(std::string_view raw) {
  // Searching through toString keeps the two directions in step. The match is exact, so "Added"
  // gives nothing.
  for (const Kind kind : {Kind::added, Kind::modified, Kind::deleted, Kind::renamed}) {
    if (toString(kind) == raw) return kind;
  }
  return std::nullopt;
}

}  // namespace quorvel

// Covers the same fields as the defaulted equality, so equal records hash alike. A field added to
// the struct may be left out here without breaking that rule, but a field that equality ignores
// must not be hashed.
std::size_t std::hash<quorvel::ReconcilePlanner::SnapshotFile>::operator()(
    const quorvel::ReconcilePlanner::SnapshotFile& file) const noexcept {
  using namespace quorvel;
  return combine(combine(hashOf(file.stableId), hashOf(file.path)), hashOf(file.modified));
}

std::size_t std::hash<quorvel::ReconcilePlanner::DatabaseItem>::operator()(
    const quorvel::ReconcilePlanner::DatabaseItem& item) const noexcept {
  using namespace quorvel;
  return combine(combine(hashOf(item.stableId), hashOf(item.path)), hashOf(item.modifiedAt));
}

std::size_t std::hash<quorvel::ReconcilePlanner::PlannedChange>::operator()(
    const quorvel::ReconcilePlanner::PlannedChange& change) const noexcept {
  using namespace quorvel;
  // The kind seeds the hash, so an addition and a deletion of one path normally differ.
  std::size_t seed = static_cast<std::size_t>(change.kind);
  seed = combine(seed, hashOf(change.stableId));
  seed = combine(seed, hashOf(change.path));
  seed = combine(seed, hashOf(change.timestamp));
  // An absent path contributes 0 but still takes its turn in the mixing, so a value held in
  // fromPath is not mixed like the same value held in toPath.
  seed = combine(seed, change.fromPath ? hashOf(*change.fromPath) : 0);
  seed = combine(seed, change.toPath ? hashOf(*change.toPath) : 0);
  return combine(seed, change.forced ? 1 : 0);
}
