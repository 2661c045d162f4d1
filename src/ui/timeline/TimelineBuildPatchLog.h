// The row patches made while a snapshot build runs. A build reads the whole library and takes
// seconds on a large one; while items are processed, rows are patched all the time, so a build
// result that gave way to every patch made during it would be rebuilt forever. Instead the result
// takes the patched fields of the rows as they are shown, and a build that saw only patches noted
// here is still current. Any other in-place change (a deletion) is not noted, and leaves the build
// stale as before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/timeline/FlatTimelineSnapshot.h"

namespace quorvel {

class TimelineBuildPatchLog {
 public:
  // The fields a patch writes; every patch writes the processing state as well.
  enum Field : unsigned { title = 1U << 0, tags = 1U << 1, summary = 1U << 2, processingState = 1U << 3 };

  // A build took its baseline at the targeted revision: from now on its patches are noted.
  void begin(std::uint64_t targetedRevision);
  // Nothing is noted until the next begin.
  void end();

  // The item's row was patched, raising the targeted revision by one.
  void notePatch(std::int64_t itemId, unsigned fields);
  // Header readiness recomputed after a summary patch: it follows from the noted summaries.
  void noteReadinessUpdate();

  // Every step of the targeted revision since the baseline was noted here.
  bool covers(std::uint64_t baseline, std::uint64_t current) const;
  // Writes the noted fields of the shown rows into the built rows (shownRow gives the shown row of
  // an item, or null) and refreshes the headers' readiness when a summary was among them. Each
  // changed row gets a signature the shown row does not have, so the table redraws it.
  void overlay(std::vector<FlatTimelineSnapshot::Row>& built,
               const std::function<const FlatTimelineSnapshot::ItemRow*(std::int64_t)>& shownRow) const;

  bool isEmpty() const { return fields_.empty(); }

 private:
  std::optional<std::uint64_t> baseline_;
  std::uint64_t steps_ = 0;
  std::unordered_map<std::int64_t, unsigned> fields_;
};

}  // namespace quorvel
