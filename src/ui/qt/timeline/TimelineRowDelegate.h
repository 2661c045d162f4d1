// Paints every row of the timeline's table, day and daypart headers and items alike, with QPainter
// from the coordinator's row values and the Qt-free row layouts: no widget per row. It also keeps
// what a row's cell would hold between paints, the tag chip layout and the chip under the pointer,
// per row identity and width, and answers the hit tests of the chips and the relevance ring's tool
// tip. A row is drawn selected from the view's selection alone, so it keeps its look in a window
// that is not active. Main thread only.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QStyledItemDelegate>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/timeline/TimelineItemCellLayout.h"
#include "ui/timeline/TimelineTagChipLayout.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

class TimelineRowDelegate final : public QStyledItemDelegate {
 public:
  // Past this many rows the kept chip layouts are dropped, as a table drops the cells it no
  // longer shows; a row made again lays its chips out anew.
  static constexpr std::size_t kMaximumKeptRows = 2048;

  explicit TimelineRowDelegate(QObject* parent = nullptr);

  // Held weakly; painting fills the coordinator's caches of the rows shown.
  void setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator);
  // Where the relevance thresholds are read; the standard store when null.
  void setDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The relevance ring's percentage while the pointer is over the ring; nothing elsewhere.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The full name of the chip under a point of the row (in the row's own coordinates), from the
  // chip layout last painted; none off the chips or before the row was painted.
  std::optional<std::string> tagAt(const QModelIndex& index, QPointF pointInRow) const;
  // The chip under the point becomes the row's hovered one (none clears it); true when that
  // changed and the row has to be painted again.
  bool setHoverPoint(const QModelIndex& index, std::optional<QPointF> pointInRow);
  // The row's kept chip state; null before the row was painted.
  const TimelineTagChipState* chipState(const QModelIndex& index) const;
  // Whether a point of an item row (in the row's own coordinates, the row rowSize large) is on what
  // the row draws: its icon, star, badge, title and chips (those last painted), or its relevance
  // ring and time; false on the empty stretch between them, around them and on header rows.
  bool isOnItemContent(const QModelIndex& index, QPointF pointInRow, QSizeF rowSize) const;

  // The tag font's values the chip layout is made from, measured once.
  static const TimelineTagFontMetrics& tagFontMetrics();

 private:
  // What the chip layout was made from: any change lays the chips out again, as a cell
  // configured with other values or reused for another row would.
  struct ChipInputs {
    bool isStarred = false;
    std::optional<std::int64_t> citationNumber;
    std::optional<double> chatRelevanceScore;
    std::string title;
    std::vector<FlatTimelineSnapshot::TagInfo> tags;
    bool hasLLMTags = false;
    std::int64_t processingState = 0;
    bool isEmptyContent = false;
    bool operator==(const ChipInputs&) const = default;
  };
  struct RowChips {
    ChipInputs inputs;
    TimelineTagChipState state;
  };
  struct ItemLayout {
    FlatTimelineTableCoordinator::ItemCellValues values;
    double titleTextWidth = 0;
    TimelineItemCellGeometry geometry;
  };

  std::optional<ItemLayout> itemLayout(int row, double width, double height) const;
  void paintHeader(QPainter& painter, const QStyleOptionViewItem& option, int row,
                   FlatTimelineTableCoordinator& coordinator) const;
  void paintItem(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
  // The row's chip state, brought up to date with its values and width, with its layout made.
  RowChips& chipsFor(const QModelIndex& index, const ItemLayout& layout, double width) const;
  const platform::UserDefaults& defaults() const;

  std::weak_ptr<FlatTimelineTableCoordinator> coordinator_;
  platform::UserDefaults* defaults_ = nullptr;
  mutable std::unordered_map<std::string, RowChips> chips_;
};

}  // namespace quorvel
