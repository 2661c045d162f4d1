// How many items of each day and daypart section have a summary, so that a header's readiness
// follows a summary landing in O(log n) instead of a walk of the section, which may hold every item
// of a large library on one day. Made from the rows in one pass; row positions are those of the
// rows it was made from, so the owner drops it whenever the rows' order or kinds change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/timeline/FlatTimelineSnapshot.h"

namespace quorvel {

class TimelineHeaderReadiness {
 public:
  using Row = FlatTimelineSnapshot::Row;

  struct Headers {
    std::optional<std::size_t> day;
    // None when the item sits directly under its day header.
    std::optional<std::size_t> daypart;
  };

  // Sections as the rows lay them out: a day header's runs to the next day header, a daypart
  // header's to the next daypart or day header; items count by kind alone.
  void rebuild(const std::vector<Row>& rows);
  void clear();
  bool isBuilt() const { return built_; }

  // The headers above the row; no day when there is no day header above it.
  Headers headersOf(std::size_t row) const;
  // The item row's summary flag went from before to after.
  void noteSummaryChange(std::size_t row, bool before, bool after);
  // Whether an item of the header's section has a summary; false for a row that is no header.
  bool isReady(std::size_t headerRow) const;

  // Sets every header's flag from its section, raising its signature by one only where the flag
  // changes. The rows' structure is left alone.
  static void refreshFlags(std::vector<Row>& rows);

 private:
  static std::optional<std::size_t> position(const std::vector<std::size_t>& headers, std::size_t row);

  bool built_ = false;
  // Header rows ascending, with their section's count of items with a summary at the same index.
  std::vector<std::size_t> dayRows_;
  std::vector<std::int64_t> daySummaries_;
  std::vector<std::size_t> daypartRows_;
  std::vector<std::int64_t> daypartSummaries_;
};

}  // namespace quorvel
