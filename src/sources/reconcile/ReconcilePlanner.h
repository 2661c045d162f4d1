// Compares what a scan of a folder or vault source found with the rows the database holds for it
// and plans the changes that bring the rows in line: additions, files to read again, deletions and
// moves. Files and rows are paired by stable id alone, so a moved file keeps its row. An actor owned
// by the source coordinator: every plan of every source runs on its one queue, one at a time. It
// reads neither the database nor any file's content and only logs duplicate stable ids.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Statement.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace platform {
class Clock;
}

class ReconcilePlanner {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.reconcile-planner";

  // One file the scan found; an empty stable id means the file has no identity.
  struct SnapshotFile {
    std::string stableId;
    std::string path;
    DbDate modified{};
    bool operator==(const SnapshotFile&) const = default;
  };

  // One stored row of the source; an empty stable id means the row has no identity.
  struct DatabaseItem {
    std::string stableId;
    std::string path;
    DbDate modifiedAt{};
    bool operator==(const DatabaseItem&) const = default;
  };

  struct PlannedChange {
    enum class Kind { added, modified, deleted, renamed };

    Kind kind = Kind::added;
    std::string stableId;
    // Where the change applies; for a rename the new path.
    std::string path;
    // The file's modification date; for a deletion the moment of planning.
    DbDate timestamp{};
    // A rename's stored path and path on disk; absent for the other kinds.
    std::optional<std::string> fromPath;
    std::optional<std::string> toPath;
    // A modification planned only because the stable id needs healing, not because the file is newer.
    bool forced = false;
    bool operator==(const PlannedChange&) const = default;
  };

  // Each list holds its own kind only, in path-key order, then timestamp, then stable id.
  struct ReconcilePlan {
    std::vector<PlannedChange> added;
    std::vector<PlannedChange> modified;
    std::vector<PlannedChange> deleted;
    std::vector<PlannedChange> renamed;
    bool operator==(const ReconcilePlan&) const = default;
  };

  // The queue is a strand over the executor (the global queue in the program); deletions are dated
  // by the clock's wall time.
  ReconcilePlanner(asio::any_io_executor executor, platform::Clock& clock);
  ReconcilePlanner(const ReconcilePlanner&) = delete;
  ReconcilePlanner& operator=(const ReconcilePlanner&) = delete;

  // Files newer than their row by more than the tolerance (seconds) are modified; ids needing
  // healing are re-read even when unchanged. Of several files or rows with one stable id the latest
  // wins (equal dates: the smaller path comparison key, then the first given). Runs on the planner's
  // queue and resumes on the caller's executor; cannot fail. The planner must outlive the call.
  asio::awaitable<ReconcilePlan> buildPlan(std::vector<SnapshotFile> snapshotFiles,
                                           std::vector<DatabaseItem> dbItems,
                                           std::set<std::string> stableIdsNeedingHealing, double tolerance);

 private:
  // Deletions are dated planningTime.
  static ReconcilePlan plan(const std::vector<SnapshotFile>& snapshotFiles,
                            const std::vector<DatabaseItem>& dbItems,
                            const std::set<std::string>& stableIdsNeedingHealing, double tolerance,
                            DbDate planningTime);

  platform::SerialQueue queue_;
  platform::Clock& clock_;
};

// "added", "modified", "deleted", "renamed".
std::string_view toString(ReconcilePlanner::PlannedChange::Kind kind);
// Nothing for any other text.
std::optional<ReconcilePlanner::PlannedChange::Kind> plannedChangeKindFromString(std::string_view raw);

}  // namespace quorvel

template <>
struct std::hash<quorvel::ReconcilePlanner::SnapshotFile> {
  std::size_t operator()(const quorvel::ReconcilePlanner::SnapshotFile& file) const noexcept;
};
template <>
struct std::hash<quorvel::ReconcilePlanner::DatabaseItem> {
  std::size_t operator()(const quorvel::ReconcilePlanner::DatabaseItem& item) const noexcept;
};
template <>
struct std::hash<quorvel::ReconcilePlanner::PlannedChange> {
  std::size_t operator()(const quorvel::ReconcilePlanner::PlannedChange& change) const noexcept;
};
