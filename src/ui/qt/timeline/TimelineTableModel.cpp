/*
 * Mirrors the coordinator's snapshot as a list of row identities and answers a Qt view from that
 * list. Setting a data source fills the list through a reset; later batches edit it run by run,
 * and in-place reloads overwrite single entries. New entries are read from the snapshot by index,
 * so the snapshot must already hold the new rows when a change is passed in. The list sits in a
 * gap buffer whose free slots follow the edits. Once the coordinator is gone, a reset leaves the
 * model empty and titles come back empty.
 */
#include "ui/qt/timeline/TimelineTableModel.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

namespace {

// Maximal runs of consecutive indexes, in the order the indexes come (ascending or descending);
// each as first and last index, first <= last.
std::vector<std::pair<std::int64_t, std::int64_t>> timelineModelRuns(
    const std::vector<std::int64_t>& indexes) {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  for (const std::int64_t index : indexes) {
    if (!runs.empty()) {
      // The bindings refer into the last run, so assigning to them widens it in place. Indexes 9,
      // 8, 5 give (9,9), then (8,9), then a new run (5,5).
      auto& [first, last] = runs.back();
      if (index == last + 1) {
        last = index;
        continue;
      }
      if (index == first - 1) {
        first = index;
        continue;
      }
    }
    runs.emplace_back(index, index);
  }
  return runs;
}

QString timelineRowText(const FlatTimelineSnapshot::Row& row) {
  if (const auto* day = row.day()) return QString::fromStdString(day->displayTitle);
  if (const auto* daypart = row.daypart()) return QString::fromStdString(daypart->title);
  // A row that is neither a day nor a daypart must hold an item: the pointer is used unchecked.
  return QString::fromStdString(row.item()->title);
}

}  // namespace

TimelineTableModel::TimelineTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void TimelineTableModel::setDataSource(std::weak_ptr<const FlatTimelineTableCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
  reloadAll();
}

int TimelineTableModel::rowCount(const QModelIndex& parent) const {
  // Counts the announced rows, not the snapshot's, which may already differ in the middle of a
  // batch. A valid parent has no children, since the table is flat.
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int TimelineTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant TimelineTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= shown_.size())
    return {};
  const ShownRow& row = shown_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) return shownText(static_cast<std::size_t>(index.row()), row.identity);
  if (role == kRowIdentityRole) return QString::fromStdString(row.identity);
  return {};
}

Qt::ItemFlags TimelineTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  const std::shared_ptr<const FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || !coordinator->shouldSelectRow(index.row())) return Qt::ItemIsEnabled;
  // Item rows may start a drag; which rows it takes is the coordinator's.
  if (coordinator->rowKind(index.row()) == FlatTimelineTableCoordinator::RowKind::item)
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

TimelineTableModel::ShownRow TimelineTableModel::rowFromSource(std::int64_t row) const {
  const std::shared_ptr<const FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  // The snapshot is indexed directly below, so a row outside it, or a coordinator that is gone,
  // yields an empty identity instead.
  if (!coordinator || row < 0 || static_cast<std::size_t>(row) >= coordinator->snapshot().rows.size())
    return {};
  const FlatTimelineSnapshot::Row& source = coordinator->snapshot().rows[static_cast<std::size_t>(row)];
  return {FlatTimelineTableCoordinator::identity(source)};
}

QString TimelineTableModel::shownText(std::size_t row, const std::string& identity) const {
  const std::shared_ptr<const FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  if (!coordinator) return {};
  const std::vector<FlatTimelineSnapshot::Row>& rows = coordinator->snapshot().rows;
  // An index alone is not proof of the same row. If the snapshot has lost row 2 but the model has
  // not yet, the model's row 5 is the snapshot's row 4; the identities differ here and the lookup
  // below finds it.
  if (row < rows.size() && FlatTimelineTableCoordinator::identity(rows[row]) == identity) {
    return timelineRowText(rows[row]);
  }
  // A row on its way out has no row left to read.
  const std::optional<std::int64_t> current = coordinator->shownRowIndex(identity);
  if (!current) return {};
  return timelineRowText(rows[static_cast<std::size_t>(*current)]);
}

void TimelineTableModel::ShownRows::assign(std::vector<ShownRow> rows) {
  rows_ = std::move(rows);
  // The gap starts out empty behind the last row, so every row number is also its buffer index.
  gapStart_ = gapEnd_ = rows_.size();
}

void TimelineTableModel::ShownRows::moveGapTo(std::size_t row) {
  // Without a gap nothing moves (and no row is moved onto itself).
  if (gapSize() == 0) {
    gapStart_ = gapEnd_ = row;
    return;
  }
  if (row < gapStart_) {
    // Source and target can overlap with the target higher, so the copy runs from the back. With
    // the gap at 5 to 8 and row 3, slots 3 and 4 move to 6 and 7 and the gap becomes 3 to 6.
    std::move_backward(rows_.begin() + static_cast<std::ptrdiff_t>(row),
                       rows_.begin() + static_cast<std::ptrdiff_t>(gapStart_),
                       rows_.begin() + static_cast<std::ptrdiff_t>(gapEnd_));
    gapEnd_ -= gapStart_ - row;
    gapStart_ = row;
  } else if (row > gapStart_) {
    const std::size_t count = row - gapStart_;
    // The mirror case moves rows down, so a front-to-back copy is the right order for an overlap.
    std::move(rows_.begin() + static_cast<std::ptrdiff_t>(gapEnd_),
              rows_.begin() + static_cast<std::ptrdiff_t>(gapEnd_ + count),
              rows_.begin() + static_cast<std::ptrdiff_t>(gapStart_));
    gapStart_ = row;
    gapEnd_ += count;
  }
}

void TimelineTableModel::ShownRows::erase(std::size_t first, std::size_t end) {
  // With the gap at end, the doomed rows lie directly before it and their numbers equal their
  // buffer indexes. They are emptied to release their strings, then the gap is widened down over
  // them.
  moveGapTo(end);
  for (std::size_t row = first; row < end; ++row) rows_[row] = ShownRow{};
  gapStart_ = first;
}

void TimelineTableModel::ShownRows::insert(std::size_t first, std::vector<ShownRow> rows) {
  if (gapSize() < rows.size()) {
    // A new buffer with room for these rows and some more, its gap where they go.
    const std::size_t extra = rows.size() + size() / 8 + 64;
    std::vector<ShownRow> grown;
    grown.reserve(size() + extra);
    for (std::size_t row = 0; row < first; ++row) grown.push_back(std::move((*this)[row]));
    grown.resize(first + extra);
    for (std::size_t row = first; row < size(); ++row) grown.push_back(std::move((*this)[row]));
    // The loops above read the old buffer through the old gap bounds, so the buffer and both
    // bounds are replaced only after the last row has been moved over.
    rows_ = std::move(grown);
    gapStart_ = first;
    gapEnd_ = first + extra;
  } else {
    moveGapTo(first);
  }
  // Filling from the front leaves the gap just after the new rows, where the next ascending run
  // needs it or has to move it only forward.
  for (ShownRow& row : rows) rows_[gapStart_++] = std::move(row);
}

void TimelineTableModel::reloadAll() {
  beginResetModel();
  std::vector<ShownRow> rows;
  if (const std::shared_ptr<const FlatTimelineTableCoordinator> coordinator = coordinator_.lock()) {
    const std::size_t count = coordinator->snapshot().rows.size();
    rows.reserve(count);
    for (std::size_t row = 0; row < count; ++row)
      rows.push_back(rowFromSource(static_cast<std::int64_t>(row)));
  }
  shown_.assign(std::move(rows));
  endResetModel();
}

bool TimelineTableModel::removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                                             const std::vector<std::int64_t>& insertedAscending) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> removed = timelineModelRuns(removedDescending);
  const std::vector<std::pair<std::int64_t, std::int64_t>> inserted = timelineModelRuns(insertedAscending);
  // The rows after the batch are the coordinator's rows as they are now.
  if (removed.size() + inserted.size() > kMostRunSignals) {
    reloadAll();
    return true;
  }
  // Descending runs keep the indexes of the runs still to go valid.
  for (const auto& [first, last] : removed) {
    beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
    shown_.erase(static_cast<std::size_t>(first), static_cast<std::size_t>(last + 1));
    endRemoveRows();
  }
  // Ascending runs at their new indexes: every row before a run is already where it ends up, so
  // the run's rows are those of the new snapshot at the same indexes.
  for (const auto& [first, last] : inserted) {
    beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
    std::vector<ShownRow> rows;
    rows.reserve(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t row = first; row <= last; ++row) rows.push_back(rowFromSource(row));
    shown_.insert(static_cast<std::size_t>(first), std::move(rows));
    endInsertRows();
  }
  return false;
}

void TimelineTableModel::reloadRows(const std::vector<std::int64_t>& rows) {
  for (const auto& [first, last] : timelineModelRuns(rows)) {
    // A run reaching past the shown rows is skipped whole, not cut short.
    if (first < 0 || static_cast<std::size_t>(last) >= shown_.size()) continue;
    for (std::int64_t row = first; row <= last; ++row)
      shown_[static_cast<std::size_t>(row)] = rowFromSource(row);
    // The row count is unchanged, so no begin and end pair is needed. Naming no roles tells views
    // that all of them may have changed.
    Q_EMIT dataChanged(index(static_cast<int>(first), 0), index(static_cast<int>(last), columnCount() - 1));
  }
}

}  // namespace quorvel
