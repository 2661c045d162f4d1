/*
 * Answers whether a header is ready from counts of the items with a summary beneath it. rebuild()
 * walks the rows once and leaves ascending lists of header positions with their counts alongside;
 * lookups are binary searches in those lists. noteSummaryChange() then moves single counts, which
 * stay right only if each change of a flag is reported once. refreshFlags() needs no built
 * instance: it counts with a temporary one and writes the flags into the rows.
 */
#include "ui/timeline/TimelineHeaderReadiness.h"

#include <algorithm>

namespace quorvel {

void TimelineHeaderReadiness::rebuild(const std::vector<Row>& rows) {
  clear();
  // Positions in dayRows_ and daypartRows_ of the sections being counted; kNone before the first.
  // (Plain sizes: g++ 12 takes optionals written in a loop for maybe uninitialised.)
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t day = kNone;
  std::size_t daypart = kNone;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.day() != nullptr) {
      dayRows_.push_back(i);
      daySummaries_.push_back(0);
      day = dayRows_.size() - 1;
      // A new day ends the running daypart, so items directly below the day header count for the
      // day only.
      daypart = kNone;
    } else if (row.daypart() != nullptr) {
      daypartRows_.push_back(i);
      daypartSummaries_.push_back(0);
      // A daypart before any day header belongs to no day and is never asked for.
      if (day != kNone) daypart = daypartRows_.size() - 1;
    } else if (const FlatTimelineSnapshot::ItemRow* item = row.item(); item != nullptr && item->hasSummary) {
      // An item under a daypart counts twice, once for the day and once for the daypart.
      if (day != kNone) ++daySummaries_[day];
      if (daypart != kNone) ++daypartSummaries_[daypart];
    }
  }
  built_ = true;
}

void TimelineHeaderReadiness::clear() {
  built_ = false;
  dayRows_.clear();
  daySummaries_.clear();
  daypartRows_.clear();
  daypartSummaries_.clear();
}

std::optional<std::size_t> TimelineHeaderReadiness::position(const std::vector<std::size_t>& headers,
                                                             std::size_t row) {
  // This finds the first header below the row, so the one before it is at or above the row. With
  // headers at 0, 5 and 9, row 7 gives position 1, and so does row 5 itself.
  const auto above = std::upper_bound(headers.begin(), headers.end(), row);
  if (above == headers.begin()) return std::nullopt;
  return static_cast<std::size_t>(above - headers.begin()) - 1;
}

TimelineHeaderReadiness::Headers TimelineHeaderReadiness::headersOf(std::size_t row) const {
  Headers headers;
  const std::optional<std::size_t> day = position(dayRows_, row);
  if (!day) return headers;
  headers.day = dayRows_[*day];
  // The nearest daypart may belong to an earlier day. With days at 0 and 6 and a daypart at 1, row
  // 7 belongs to day 6, and the daypart is left out because 1 is not below 6.
  if (const std::optional<std::size_t> daypart = position(daypartRows_, row);
      daypart && daypartRows_[*daypart] > *headers.day) {
    headers.daypart = daypartRows_[*daypart];
  }
  return headers;
}

void TimelineHeaderReadiness::noteSummaryChange(std::size_t row, bool before, bool after) {
  // Before a rebuild there are no counts to move, and an unchanged flag must not move one.
  if (!built_ || before == after) return;
  const std::int64_t step = after ? 1 : -1;
  const std::optional<std::size_t> day = position(dayRows_, row);
  if (!day) return;
  daySummaries_[*day] += step;
  // The same test as in headersOf(), so the step reaches the counts in which rebuild() put the
  // item.
  if (const std::optional<std::size_t> daypart = position(daypartRows_, row);
      daypart && daypartRows_[*daypart] > dayRows_[*day]) {
    daypartSummaries_[*daypart] += step;
  }
}

bool TimelineHeaderReadiness::isReady(std::size_t headerRow) const {
  for (const auto& [rows, counts] :
       {std::pair{&dayRows_, &daySummaries_}, std::pair{&daypartRows_, &daypartSummaries_}}) {
    // rebuild() puts a header into one list by its kind, so at most one search finds it; an item
    // row is in neither.
    const auto found = std::lower_bound(rows->begin(), rows->end(), headerRow);
    if (found != rows->end() && *found == headerRow)
      return (*counts)[static_cast<std::size_t>(found - rows->begin())] > 0;
  }
  return false;
}

void TimelineHeaderReadiness::refreshFlags(std::vector<Row>& rows) {
  TimelineHeaderReadiness readiness;
  readiness.rebuild(rows);
  const auto set = [&rows](std::size_t index, bool ready) {
    std::visit(
        [ready](auto& header) {
          // The visitor is compiled for every kind of row; for item rows the body is discarded,
          // and positions from the header lists never lead to one.
          if constexpr (!std::is_same_v<std::decay_t<decltype(header)>, FlatTimelineSnapshot::ItemRow>) {
            if (header.isReady == ready) return;
            header.isReady = ready;
            // A changed signature lets a comparison of rows notice the new flag.
            ++header.contentSig;
          }
        },
        rows[index].value);
  };
  for (std::size_t i = 0; i < readiness.dayRows_.size(); ++i)
    set(readiness.dayRows_[i], readiness.daySummaries_[i] > 0);
  for (std::size_t i = 0; i < readiness.daypartRows_.size(); ++i)
    set(readiness.daypartRows_[i], readiness.daypartSummaries_[i] > 0);
}

}  // namespace quorvel
