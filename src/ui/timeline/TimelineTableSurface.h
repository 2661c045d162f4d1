// The timeline's table as its coordinator sees it: the operations the coordinator performs on the
// table (rows, selection, reloads, one batch of removals and insertions, geometry, scrolling, a
// cell's look), without any window system. The Qt table view implements it; headless tests use a
// recording fake. Geometry is in points, in the table's own coordinates, origin at the top left of
// the first row. Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

class FlatTimelineTableCoordinator;

struct TimelineRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const TimelineRect&) const = default;
};

// Rows from location on, length of them.
struct TimelineRowRange {
  std::int64_t location = 0;
  std::int64_t length = 0;

  bool operator==(const TimelineRowRange&) const = default;
};

class TimelineTableSurface {
 public:
  TimelineTableSurface(const TimelineTableSurface&) = delete;
  TimelineTableSurface& operator=(const TimelineTableSurface&) = delete;

  // The coordinator keeps the table through this: it is empty once the table is gone.
  std::weak_ptr<TimelineTableSurface* const> weakReference() const { return liveness_; }

  // The table counts and reads its rows from the coordinator's snapshot from now on (held weakly).
  // Not const: showing a row fills the coordinator's caches for it.
  virtual void setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator) = 0;

  virtual std::int64_t numberOfRows() const = 0;
  virtual std::int64_t numberOfColumns() const = 0;

  // The row selected or added to the selection last; -1 when nothing is selected.
  virtual std::int64_t selectedRow() const = 0;
  // Ascending.
  virtual std::vector<std::int64_t> selectedRowIndexes() const = 0;
  // The row of the last click; -1 when none.
  virtual std::int64_t clickedRow() const = 0;
  // Without extending, the rows become the whole selection; the last of them counts as selected
  // last.
  virtual void selectRowIndexes(const std::vector<std::int64_t>& rows, bool byExtendingSelection) = 0;
  virtual void deselectAll() = 0;

  // Every row is read again from the data source; selected rows that still exist stay selected.
  virtual void reloadData() = 0;
  // One animated batch: the rows at the old indexes (descending) go, then rows appear at the new
  // indexes (ascending). Selected rows move with their rows; removed ones leave the selection.
  virtual void removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                                   const std::vector<std::int64_t>& insertedAscending) = 0;
  // The cells of these rows (ascending) in these columns are read again.
  virtual void reloadRows(const std::vector<std::int64_t>& rows,
                          const std::vector<std::int64_t>& columns) = 0;
  // The heights of rows first up to, not including, end may have changed.
  virtual void noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) = 0;

  // The part of the table the user sees.
  virtual TimelineRect visibleRect() const = 0;
  virtual TimelineRowRange rowsInRect(const TimelineRect& rect) const = 0;
  virtual TimelineRect rectOfRow(std::int64_t row) const = 0;
  virtual double boundsWidth() const = 0;
  // The height of the visible area of the scroll view around the table; none outside one.
  virtual std::optional<double> enclosingVisibleHeight() const = 0;
  // The area the table draws ahead of scrolling.
  virtual void setPreparedContentRect(const TimelineRect& rect) = 0;
  // The height of all rows (the scroll view's document height).
  virtual double boundsHeight() const = 0;
  // The width of the content area of the scroll view around the table; none outside one.
  virtual std::optional<double> enclosingContentWidth() const = 0;
  // Who sends the scroll view's scroll notices: compared with a notice's sender, never dereferenced.
  // Null outside a scroll view.
  virtual const void* enclosingScrollView() const = 0;
  // The last column takes the width left in the table.
  virtual void sizeLastColumnToFit() = 0;

  virtual void scrollRowToVisible(std::int64_t row) = 0;
  // The point comes to lie at the top left of the visible area.
  virtual void scrollToPoint(double x, double y) = 0;

  // The row's cell in column 0, if it has one, takes the emphasized look of a selected cell and is
  // drawn again.
  virtual void emphasizeCell(std::int64_t row) = 0;

 protected:
  TimelineTableSurface() : liveness_(std::make_shared<TimelineTableSurface* const>(this)) {}
  virtual ~TimelineTableSurface() = default;
  // For a table whose teardown could reach back into the coordinator: call first in its destructor.
  void invalidateWeakReferences() { liveness_.reset(); }

 private:
  std::shared_ptr<TimelineTableSurface* const> liveness_;
};

}  // namespace quorvel
