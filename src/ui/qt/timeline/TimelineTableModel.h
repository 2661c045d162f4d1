// The timeline's rows as a Qt item model of one column, read from the coordinator's snapshot. The
// model keeps its own list of the rows it has announced, by identity, changed only between a begin
// and an end signal, so its row count and data move in step with every signal pair, as Qt's views
// require, while the coordinator's snapshot is already the new one. A row's text is read from the
// coordinator's row of that identity when asked for: the model keeps no second copy of the titles. Row
// changes arrive as whole-table resets, one batch of removals (descending runs) and insertions (ascending
// runs; a batch of many runs as one reset), and reloads of rows in place (dataChanged). Main thread
// only.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class FlatTimelineTableCoordinator;

class TimelineTableModel final : public QAbstractTableModel {
 public:
  // The row's identity ("D:…", "P:…", "I:…"), a string.
  static constexpr int kRowIdentityRole = Qt::UserRole + 1;

  explicit TimelineTableModel(QObject* parent = nullptr);

  // Read on every reset, insertion and reload; held weakly.
  void setDataSource(std::weak_ptr<const FlatTimelineTableCoordinator> coordinator);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // The display role is the row's title (the day's, the daypart's or the item's).
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // Every row is enabled; it is selectable when the coordinator lets it be (only item rows while
  // the help documents are shown).
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Every row again, as one reset.
  void reloadAll();
  // Rows at old indexes go (descending), then rows appear at new indexes (ascending), each
  // contiguous run as one signal pair; past kMostRunSignals runs, one reset instead: a view answers
  // each pair with a pass over all its rows. True when it was a reset.
  bool removeAndInsertRows(const std::vector<std::int64_t>& removedDescending,
                           const std::vector<std::int64_t>& insertedAscending);
  // A reset costs a view about as much as this many pairs of range signals.
  static constexpr std::size_t kMostRunSignals = 32;
  // The rows (ascending) are read again, one dataChanged per contiguous run.
  void reloadRows(const std::vector<std::int64_t>& rows);

 private:
  struct ShownRow {
    std::string identity;
  };

  // The announced rows in a gap buffer: removals come in descending runs and insertions in
  // ascending ones, so the gap sweeps once down and once up through a batch, and a batch of many
  // runs costs about one pass over the rows instead of one per run.
  class ShownRows {
   public:
    void assign(std::vector<ShownRow> rows);
    std::size_t size() const { return rows_.size() - gapSize(); }
    ShownRow& operator[](std::size_t row) { return rows_[row < gapStart_ ? row : row + gapSize()]; }
    const ShownRow& operator[](std::size_t row) const {
      return rows_[row < gapStart_ ? row : row + gapSize()];
    }
    // Rows first up to, not including, end go.
    void erase(std::size_t first, std::size_t end);
    // The rows come in at first, in order.
    void insert(std::size_t first, std::vector<ShownRow> rows);

   private:
    std::size_t gapSize() const { return gapEnd_ - gapStart_; }
    void moveGapTo(std::size_t row);

    std::vector<ShownRow> rows_;
    std::size_t gapStart_ = 0;
    std::size_t gapEnd_ = 0;
  };

  ShownRow rowFromSource(std::int64_t row) const;
  // The title of the shown row: the coordinator's row at the same index while the two are in step,
  // else (between the signals of a batch) the coordinator's row of the same identity.
  QString shownText(std::size_t row, const std::string& identity) const;

  std::weak_ptr<const FlatTimelineTableCoordinator> coordinator_;
  ShownRows shown_;
};

}  // namespace quorvel
