// The timeline's table on Qt: one column without headers or grid, rows selected whole with the
// extended (shift and control) selection, scrolled by the pixel, and no selection painting of its
// own (the row cells show whether they are selected). It is the coordinator's TimelineTableSurface
// and owns the TimelineTableModel the coordinator's snapshot fills. Qt has no area drawn ahead of
// scrolling: the prepared rectangle is accepted and ignored. Main thread only.
#pragma once

#include <QTableView>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ui/timeline/TimelineTableSurface.h"

class QMouseEvent;

namespace quorvel {

class TimelineTableModel;

class TimelineTableView final : public QTableView, public TimelineTableSurface {
 public:
  explicit TimelineTableView(QWidget* parent = nullptr);
  ~TimelineTableView() override;

  TimelineTableModel& timelineModel() const { return *model_; }

  void setDataSource(std::weak_ptr<const FlatTimelineTableCoordinator> coordinator) override;

  std::int64_t numberOfRows() const override;
  std::int64_t numberOfColumns() const override;

  std::int64_t selectedRow() const override;
  std::vector<std::int64_t> selectedRowIndexes() const override;
  std::int64_t clickedRow() const override { return clickedRow_; }
  void selectRowIndexes(const std::vector<std::int64_t>& rows, bool byExtendingSelection) override;
  void deselectAll() override;

  void reloadData() override;
  void removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                           const std::vector<std::int64_t>& insertedAscending) override;
  void reloadRows(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns) override;
  void noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) override;

  TimelineRect visibleRect() const override;
  TimelineRowRange rowsInRect(const TimelineRect& rect) const override;
  TimelineRect rectOfRow(std::int64_t row) const override;
  double boundsWidth() const override;
  std::optional<double> enclosingVisibleHeight() const override;
  void setPreparedContentRect(const TimelineRect& rect) override;

  void scrollRowToVisible(std::int64_t row) override;
  void scrollToPoint(double x, double y) override;

  void emphasizeCell(std::int64_t row) override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // The row at a position of the table's content, or -1 past the last row.
  std::int64_t rowAtContentY(double y) const;

  TimelineTableModel* model_;
  std::int64_t clickedRow_ = -1;
};

}  // namespace quorvel
