// A timeline table without a window system, for headless tests and benchmarks of the timeline
// coordinator: rows of one fixed height, a viewport the test places and scrolls, a selection that
// moves with inserted and removed rows as a platform table's does, and a record of every call. A
// call whose indexes do not fit the rows it is applied to is recorded in faults.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/timeline/TimelineTableSurface.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel::testing_support {

class RecordingTimelineTableSurface final : public TimelineTableSurface {
 public:
  struct Batch {
    std::vector<std::int64_t> removed;
    std::vector<std::int64_t> inserted;
    bool operator==(const Batch&) const = default;
  };

  double rowHeight = 20;
  double width = 800;
  double viewportHeight = 300;
  // The scroll view's content width.
  double contentWidth = 800;
  // Outside a scroll view the table reports no visible height of one.
  bool inScrollView = true;
  std::int64_t clickedRowIndex = -1;
  // Called after every call or user action that changed the selected rows, as a platform table's
  // selection notice; unset, nobody hears of them.
  std::function<void()> onSelectionChanged;
  // Called at the start of every batch of removals and insertions; unset, nothing happens.
  std::function<void()> onBatch;

  // The record, in call order where it matters.
  std::vector<std::string> events;
  // Removals, insertions or reloads of rows the table does not have.
  std::vector<std::string> faults;
  std::int64_t reloadDataCount = 0;
  std::vector<Batch> batches;
  std::vector<std::vector<std::int64_t>> reloadedRows;
  std::vector<std::int64_t> emphasizedRows;
  std::vector<TimelineRect> preparedRects;
  std::vector<std::pair<std::int64_t, std::int64_t>> heightChanges;
  std::vector<std::int64_t> rowsScrolledToVisible;

  void setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator) override {
    dataSource_ = std::move(coordinator);
  }

  std::int64_t numberOfRows() const override { return rowCount_; }
  std::int64_t numberOfColumns() const override { return 1; }

  std::int64_t selectedRow() const override {
    if (selected_.count(lastSelected_) > 0) return lastSelected_;
    return selected_.empty() ? -1 : *selected_.rbegin();
  }
  std::vector<std::int64_t> selectedRowIndexes() const override {
    return std::vector<std::int64_t>(selected_.begin(), selected_.end());
  }
  std::int64_t clickedRow() const override { return clickedRowIndex; }
  void selectRowIndexes(const std::vector<std::int64_t>& rows, bool byExtendingSelection) override {
    events.push_back(byExtendingSelection ? "extendSelection" : "select");
    const std::set<std::int64_t> before = selected_;
    if (!byExtendingSelection) selected_.clear();
    for (const std::int64_t row : rows) {
      if (row >= 0 && row < rowCount_) selected_.insert(row);
    }
    lastSelected_ = rows.empty() ? -1 : rows.back();
    noteSelectionChange(before);
  }
  void deselectAll() override {
    events.push_back("deselectAll");
    const std::set<std::int64_t> before = selected_;
    selected_.clear();
    lastSelected_ = -1;
    noteSelectionChange(before);
  }

  void reloadData() override {
    events.push_back("reloadData");
    ++reloadDataCount;
    const std::shared_ptr<const FlatTimelineTableCoordinator> source = dataSource_.lock();
    rowCount_ = source ? static_cast<std::int64_t>(source->snapshot().rows.size()) : 0;
    std::erase_if(selected_, [this](std::int64_t row) { return row >= rowCount_; });
  }
  void removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                           const std::vector<std::int64_t>& insertedAscending) override {
    events.push_back("batch");
    batches.push_back({removedDescending, insertedAscending});
    if (onBatch) onBatch();
    std::int64_t previous = rowCount_;
    for (const std::int64_t row : removedDescending) {
      if (row < 0 || row >= previous)
        fault("removal " + std::to_string(row) + " of " + std::to_string(rowCount_));
      previous = row;
      moveSelection(row, -1);
      --rowCount_;
    }
    previous = -1;
    for (const std::int64_t row : insertedAscending) {
      if (row <= previous || row > rowCount_) {
        fault("insertion " + std::to_string(row) + " into " + std::to_string(rowCount_));
      }
      previous = row;
      moveSelection(row, +1);
      ++rowCount_;
    }
  }
  void reloadRows(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns) override {
    events.push_back("reloadRows");
    if (columns != std::vector<std::int64_t>{0})
      fault("reload of " + std::to_string(columns.size()) + " columns");
    for (const std::int64_t row : rows) {
      if (row < 0 || row >= rowCount_)
        fault("reload of row " + std::to_string(row) + " of " + std::to_string(rowCount_));
    }
    reloadedRows.push_back(rows);
  }
  void noteHeightOfRowsChanged(std::int64_t first, std::int64_t end) override {
    heightChanges.emplace_back(first, end);
  }

  TimelineRect visibleRect() const override { return {0, scrollY_, width, viewportHeight}; }
  TimelineRowRange rowsInRect(const TimelineRect& rect) const override {
    if (rowCount_ == 0 || rect.height <= 0) return {0, 0};
    const auto first =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(rect.y / rowHeight)), 0, rowCount_);
    const auto end = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil((rect.y + rect.height) / rowHeight)), 0, rowCount_);
    return {first, std::max<std::int64_t>(end - first, 0)};
  }
  TimelineRect rectOfRow(std::int64_t row) const override {
    return {0, static_cast<double>(row) * rowHeight, width, rowHeight};
  }
  double boundsWidth() const override { return width; }
  std::optional<double> enclosingVisibleHeight() const override {
    if (!inScrollView) return std::nullopt;
    return viewportHeight;
  }
  void setPreparedContentRect(const TimelineRect& rect) override { preparedRects.push_back(rect); }
  double boundsHeight() const override { return static_cast<double>(rowCount_) * rowHeight; }
  std::optional<double> enclosingContentWidth() const override {
    if (!inScrollView) return std::nullopt;
    return contentWidth;
  }
  const void* enclosingScrollView() const override { return inScrollView ? &scrollViewIdentity_ : nullptr; }
  void sizeLastColumnToFit() override { events.push_back("sizeLastColumnToFit"); }

  void scrollRowToVisible(std::int64_t row) override {
    rowsScrolledToVisible.push_back(row);
    const TimelineRect rect = rectOfRow(row);
    if (rect.y < scrollY_) {
      scrollTo(rect.y);
    } else if (rect.y + rect.height > scrollY_ + viewportHeight) {
      scrollTo(rect.y + rect.height - viewportHeight);
    }
  }
  void scrollToPoint(double /*x*/, double y) override {
    events.push_back("scroll");
    scrollTo(y);
  }

  void emphasizeCell(std::int64_t row) override { emphasizedRows.push_back(row); }

  // The test's own scrolling.
  void scrollTo(double y) {
    const double maxY = std::max(0.0, static_cast<double>(rowCount_) * rowHeight - viewportHeight);
    scrollY_ = std::clamp(y, 0.0, maxY);
  }
  double scrollY() const { return scrollY_; }
  // Past either end, as elastic scrolling would show.
  void overscrollTo(double y) { scrollY_ = y; }
  // The test's own selection, as a user's click would make it.
  void userSelects(std::vector<std::int64_t> rows) {
    const std::set<std::int64_t> before = selected_;
    selected_ = std::set<std::int64_t>(rows.begin(), rows.end());
    lastSelected_ = rows.empty() ? -1 : rows.back();
    noteSelectionChange(before);
  }
  void clearRecord() {
    events.clear();
    reloadDataCount = 0;
    batches.clear();
    reloadedRows.clear();
    emphasizedRows.clear();
    preparedRects.clear();
    heightChanges.clear();
    rowsScrolledToVisible.clear();
  }

 private:
  void fault(std::string what) { faults.push_back(std::move(what)); }
  void noteSelectionChange(const std::set<std::int64_t>& before) {
    if (onSelectionChanged && before != selected_) onSelectionChanged();
  }
  // Rows at and below row move by delta; a removed row leaves the selection.
  void moveSelection(std::int64_t row, std::int64_t delta) {
    std::set<std::int64_t> moved;
    for (const std::int64_t selected : selected_) {
      if (delta < 0 && selected == row) continue;
      moved.insert(selected >= row + (delta < 0 ? 1 : 0) ? selected + delta : selected);
    }
    selected_ = std::move(moved);
    if (delta < 0 && lastSelected_ == row) {
      lastSelected_ = -1;
    } else if (lastSelected_ >= row + (delta < 0 ? 1 : 0)) {
      lastSelected_ += delta;
    }
  }

  std::weak_ptr<const FlatTimelineTableCoordinator> dataSource_;
  std::int64_t rowCount_ = 0;
  double scrollY_ = 0;
  char scrollViewIdentity_ = 0;
  std::set<std::int64_t> selected_;
  std::int64_t lastSelected_ = -1;
};

}  // namespace quorvel::testing_support
