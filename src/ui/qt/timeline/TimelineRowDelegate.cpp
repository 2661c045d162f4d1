/*
 * Draws the rows of the timeline table and tells what lies under a point in them. Painting, tool
 * tips and hit tests ask the coordinator for a row's values each time and take the geometry from
 * the same itemLayout(), so they agree on where things are. Tag chips work differently:
 * paintItem() lays them out through chipsFor() and keeps them in chips_ by row identity, and
 * tagAt(), setHoverPoint() and isOnItemContent() only look them up. A row not painted yet
 * therefore has no chips to hit. The coordinator is held weakly; once it is gone, rows paint
 * nothing and sizeHint() falls back to a fixed height.
 */
#include "ui/qt/timeline/TimelineRowDelegate.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <utility>

#include "platform/UserDefaults.h"
#include "ui/qt/timeline/TimelineRowStyle.h"
#include "ui/qt/timeline/TimelineSymbolImages.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineHeaderCellLayout.h"
#include "ui/timeline/TimelineProcessingStatusIndicator.h"

namespace quorvel {

namespace {

constexpr std::string_view kTimelineStarSymbol = "star.fill";
// A selected item row is the accent at half strength; a cited one a faint blue.
constexpr double kSelectedItemRowAlpha = 0.5;
constexpr double kCitedItemRowAlpha = 0.18;

QRectF timelineQRect(const TimelineRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

QColor timelineQColor(const TimelineColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

// The platform colours the row looks name, in their light appearance.
QColor timelineSystemQColor(TimelineSystemColor color, double alpha = 1.0) {
  QColor result;
  // A new enumerator needs a case here, or the result stays the invalid colour that a default
  // QColor is.
  switch (color) {
    case TimelineSystemColor::red:
      result = QColor(255, 59, 48);
      break;
    case TimelineSystemColor::gray:
      result = QColor(142, 142, 147);
      break;
    case TimelineSystemColor::yellow:
      result = QColor(255, 204, 0);
      break;
    case TimelineSystemColor::green:
      result = QColor(52, 199, 89);
      break;
  }
  result.setAlphaF(static_cast<float>(alpha));
  return result;
}

// Scales the colour's own alpha instead of replacing it: a colour at 0.8 with a factor of 0.5 ends
// at 0.4, so an already translucent colour never becomes more solid for factors up to 1.
QColor timelineColorWithAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

// The row's colours as an active window shows them, whatever the window's state.
QPalette timelineActivePalette(const QStyleOptionViewItem& option) {
  QPalette palette = option.palette;
  palette.setCurrentColorGroup(QPalette::Active);
  return palette;
}

}  // namespace

TimelineRowDelegate::TimelineRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void TimelineRowDelegate::setDataSource(std::weak_ptr<FlatTimelineTableCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
  // The kept chips were laid out from the former coordinator's rows, and an identity could turn up
  // again under the new one.
  chips_.clear();
}

const platform::UserDefaults& TimelineRowDelegate::defaults() const {
  // A null defaults_ means the program's standard defaults.
  return defaults_ != nullptr ? *defaults_ : platform::UserDefaults::standard();
}

// Measured on the first call and then kept for the life of the program, so a later change of the
// tags font would not reach it. Font metrics need the application object, so the first call has to
// come after that is built.
const TimelineTagFontMetrics& TimelineRowDelegate::tagFontMetrics() {
  static const TimelineTagFontMetrics metrics = [] {
    const QFontMetricsF font(TimelineRowStyle::tagsFont());
    return TimelineTagFontMetrics{font.horizontalAdvance(QStringLiteral("W")),
                                  font.horizontalAdvance(QStringLiteral(", ")), font.height(),
                                  font.capHeight()};
  }();
  return metrics;
}

QSize TimelineRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  const double height =
      coordinator ? coordinator->heightOfRow(index.row()) : FlatTimelineTableCoordinator::kItemRowHeight;
  // The width is just the one passed in; the height is what counts. The cast cuts a fraction off,
  // so 24.9 becomes 24.
  return {option.rect.width(), static_cast<int>(height)};
}

void TimelineRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || !index.isValid()) return;
  const std::optional<FlatTimelineTableCoordinator::RowKind> kind = coordinator->rowKind(index.row());
  // The coordinator may know no such row, for example when the index is out of step with it; the
  // row is then left unpainted.
  if (!kind) return;
  // Each row draws inside itself: a title of stacked combining marks reaches far above and below
  // its line, over the rows and headers around it, which paint before or after it.
  painter->save();
  // Intersecting keeps the clip the painter already has, such as the region being repainted;
  // replacing it would allow drawing outside that.
  painter->setClipRect(option.rect, Qt::IntersectClip);
  if (*kind == FlatTimelineTableCoordinator::RowKind::item) {
    paintItem(*painter, option, index);
  } else {
    paintHeader(*painter, option, index.row(), *coordinator);
  }
  painter->restore();
}

void TimelineRowDelegate::paintHeader(QPainter& painter, const QStyleOptionViewItem& option, int row,
                                      FlatTimelineTableCoordinator& coordinator) const {
  const std::optional<FlatTimelineTableCoordinator::HeaderCellValues> values =
      coordinator.headerCellValues(row);
  if (!values) return;
  const bool isDay = values->kind == FlatTimelineTableCoordinator::RowKind::day;
  const QRectF rowRect = option.rect;
  const qreal scale = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const TimelineHeaderCellLook look = timelineHeaderCellLook(
      isDay ? TimelineHeaderKind::day : TimelineHeaderKind::daypart, rowRect.width(), rowRect.height(),
      values->isReady, option.state.testFlag(QStyle::State_Selected), scale);
  const QPalette palette = timelineActivePalette(option);

  painter.save();
  // From here on coordinates count from the row's top left corner, as the rectangles of the look
  // do.
  painter.translate(rowRect.topLeft());
  if (look.backgroundTintAlpha > 0) {
    painter.fillRect(QRectF(0, 0, rowRect.width(), rowRect.height()),
                     TimelineRowColor{QPalette::Base, look.backgroundTintAlpha}.resolve(palette));
  }
  const TimelineRowColor& separator =
      isDay ? TimelineRowStyle::daySeparatorColor() : TimelineRowStyle::daypartSeparatorColor();
  // Drawn after the tint, which would otherwise wash over it, and before the text.
  painter.fillRect(timelineQRect(look.separator), separator.resolve(palette));
  if (look.selectionBarOpacity > 0) {
    painter.fillRect(
        timelineQRect(look.selectionBar),
        timelineColorWithAlpha(TimelineRowStyle::accentColor().resolve(palette), look.selectionBarOpacity));
  }
  const TimelineRowColor& textColor = isDay ? TimelineRowStyle::dayColor() : TimelineRowStyle::daypartColor();
  const QRectF label = timelineQRect(look.label);
  const QString text = QString::fromStdString(values->text);
  // The fitted font has to serve for both eliding and drawing. Measured in the unfitted one, a
  // text that fits could be cut, or a text that does not could run over.
  const QFont font = TimelineRowStyle::headerFontFitting(
      isDay ? TimelineRowStyle::dayFont() : TimelineRowStyle::daypartFont(), text, label.width());
  painter.setFont(font);
  // The two alphas multiply, and then scale the colour's own: 0.9 for the text and 0.5 for the
  // label give 0.45 of it.
  painter.setPen(timelineColorWithAlpha(textColor.resolve(palette), look.textColorAlpha * look.labelAlpha));
  painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetricsF(font).elidedText(text, Qt::ElideRight, label.width()));
  painter.restore();
}

// The one source of item geometry: the same row at the same size gives painting, tool tips and hit
// tests the same rectangles. Empty when the coordinator is gone or has no item values for the row.
std::optional<TimelineRowDelegate::ItemLayout> TimelineRowDelegate::itemLayout(int row, double width,
                                                                               double height) const {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  if (!coordinator) return std::nullopt;
  std::optional<FlatTimelineTableCoordinator::ItemCellValues> values = coordinator->itemCellValues(row);
  if (!values) return std::nullopt;
  const FlatTimelineTableCoordinator::ItemRenderData& render = values->render;
  const std::string badge = timelineCitationBadgeText(render.chatCitationNumber);
  // Measured in the time font because paintItem() draws the badge in it; change both together.
  // Without a badge the width is 0.
  const double badgeWidth =
      badge.empty()
          ? 0
          : QFontMetricsF(TimelineRowStyle::timeFont()).horizontalAdvance(QString::fromStdString(badge));
  const double titleWidth =
      QFontMetricsF(TimelineRowStyle::titleFont()).horizontalAdvance(QString::fromStdString(render.title));
  TimelineItemCellGeometry geometry = timelineItemCellGeometry(
      width, height, render.isStarred, badgeWidth, titleWidth, render.chatRelevanceScore.has_value());
  // render refers into values, so nothing may read it after this move; the widths and the geometry
  // are finished before it.
  return ItemLayout{std::move(*values), titleWidth, geometry};
}

// Gives the row's entry in chips_ with its layout brought up to date, creating it when needed. The
// reference ends with the entry, and a later call for another row may clear them all, so use it at
// once and do not keep it.
TimelineRowDelegate::RowChips& TimelineRowDelegate::chipsFor(const QModelIndex& index,
                                                             const ItemLayout& layout, double width) const {
  // Keyed by identity and not by row number, since a row's number shifts when others are inserted
  // above it.
  const std::string identity = index.data(TimelineTableModel::kRowIdentityRole).toString().toStdString();
  // At the limit the whole store is emptied, not just the oldest entry; rows get their chips back
  // as they are painted. A row that already has an entry does not set this off, so repainting kept
  // rows never empties it.
  if (chips_.size() >= kMaximumKeptRows && !chips_.contains(identity)) chips_.clear();
  RowChips& chips = chips_[identity];
  const FlatTimelineTableCoordinator::ItemRenderData& render = layout.values.render;
  ChipInputs inputs{
      render.isStarred, render.chatCitationNumber, render.chatRelevanceScore, render.title,
      render.tags,      render.hasLLMTags,         render.processingState,    render.isEmptyContent};
  // Only a real change throws the layout away, so a repaint for hovering alone can reuse it. A new
  // value that affects the chips has to join ChipInputs, or the old layout would live on.
  if (!(inputs == chips.inputs)) {
    chips.state.invalidate();
    chips.inputs = std::move(inputs);
  }
  // The width is not part of the inputs compared above, so it is reported on each call.
  chips.state.noteWidth(width);
  const TimelineItemCellGeometry& geometry = layout.geometry;
  TimelineTagLayoutInput input;
  input.tags = render.tags;
  input.hasLLMTags = render.hasLLMTags;
  input.processingState = render.processingState;
  input.isEmptyContent = render.isEmptyContent;
  input.hasRelevanceScore = render.chatRelevanceScore.has_value();
  input.titleX = geometry.title.x;
  // The title's field reaches up to the gap before the time; its text may end sooner.
  input.titleFrameWidth =
      std::max(0.0, geometry.time.x - TimelineItemCellGeometry::kTitleGap - geometry.title.x);
  input.titleTextWidth = layout.titleTextWidth;
  input.timeX = geometry.time.x;
  input.timeFrameWidth = geometry.time.width;
  input.boundsHeight = geometry.time.height;
  chips.state.ensureLayout(input, tagFontMetrics());
  return chips;
}

void TimelineRowDelegate::paintItem(QPainter& painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
  const QRectF rowRect = option.rect;
  const std::optional<ItemLayout> layout = itemLayout(index.row(), rowRect.width(), rowRect.height());
  if (!layout) return;
  const FlatTimelineTableCoordinator::ItemRenderData& render = layout->values.render;
  const TimelineItemCellGeometry& geometry = layout->geometry;
  const QPalette palette = timelineActivePalette(option);
  const TimelineItemReadinessLook readiness = timelineItemReadinessLook(render.processingState);
  // Comes before any drawing of tags, as it brings the layout read further down up to date.
  RowChips& chips = chipsFor(index, *layout, rowRect.width());

  painter.save();
  painter.translate(rowRect.topLeft());
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRectF bounds(0, 0, rowRect.width(), rowRect.height());
  // Selection wins: a row both selected and cited gets the accent fill alone, not the two on top
  // of each other.
  if (option.state.testFlag(QStyle::State_Selected)) {
    painter.fillRect(bounds, timelineColorWithAlpha(TimelineRowStyle::accentColor().resolve(palette),
                                                    kSelectedItemRowAlpha));
  } else if (layout->values.citationHighlighted) {
    painter.fillRect(bounds,
                     timelineColorWithAlpha(timelineQColor(timelineSystemBlueColor()), kCitedItemRowAlpha));
  }

  painter.setOpacity(readiness.iconAlpha);
  TimelineSymbolImages::paint(painter, timelineQRect(geometry.icon), render.icon,
                              timelineQColor(render.iconColor));
  // Only the icon is faded by readiness. Without this reset the star, the texts and the dot would
  // fade along with it.
  painter.setOpacity(1);
  if (render.isStarred) {
    TimelineSymbolImages::paint(painter, timelineQRect(geometry.star), kTimelineStarSymbol,
                                timelineSystemQColor(TimelineSystemColor::yellow));
  }

  constexpr int kLineFlags = Qt::AlignVCenter | Qt::TextSingleLine;
  const std::string badge = timelineCitationBadgeText(render.chatCitationNumber);
  painter.setFont(TimelineRowStyle::timeFont());
  if (!badge.empty()) {
    painter.setPen(TimelineRowStyle::secondaryLabelColor().resolve(palette));
    // TextDontClip lets the last glyph show whole even when the rectangle is a hair narrower than
    // the drawn text.
    painter.drawText(timelineQRect(geometry.citation), Qt::AlignLeft | Qt::TextDontClip | kLineFlags,
                     QString::fromStdString(badge));
  }
  painter.setPen(TimelineRowStyle::timeColor().resolve(palette));
  painter.drawText(timelineQRect(geometry.time), Qt::AlignRight | kLineFlags,
                   QString::fromStdString(render.time));

  const QRectF title = timelineQRect(geometry.title);
  painter.setFont(TimelineRowStyle::titleFont());
  painter.setPen((readiness.titleInSecondaryColor ? TimelineRowStyle::secondaryLabelColor()
                                                  : TimelineRowStyle::titleColor())
                     .resolve(palette));
  // The field is as wide as the text when it fits: a hair more keeps measuring noise from eliding it.
  painter.drawText(
      title.adjusted(0, 0, 0.5, 0), Qt::AlignLeft | kLineFlags,
      QFontMetricsF(TimelineRowStyle::titleFont())
          .elidedText(QString::fromStdString(render.title), Qt::ElideRight, title.width() + 0.5));

  // There is nothing to draw when no layout was made or when it has room for no chip.
  if (const std::optional<TimelineTagLayoutCache>& chipLayout = chips.state.layout();
      chipLayout && chipLayout->drawCount > 0) {
    const QFont& plain = TimelineRowStyle::tagsFont();
    QFont underlined = plain;
    underlined.setUnderline(true);
    // Drawing text at a point takes the baseline, not the top of the line: a textY of 5 and an
    // ascent of 11 give 16.
    const double baseline = chipLayout->textY + QFontMetricsF(plain).ascent();
    const std::optional<std::size_t> hovered = chips.state.hoveredTagIndex();
    for (std::size_t i = 0; i < chipLayout->positions.size(); ++i) {
      const TimelineTagLayoutCache::Position& chip = chipLayout->positions[i];
      painter.setPen(
          (chip.isExplicit ? TimelineRowStyle::tagsExplicitColor() : TimelineRowStyle::tagsLLMColor())
              .resolve(palette));
      // hovered is an optional; when it is empty the comparison is false for each index, so no tag
      // is underlined.
      painter.setFont(hovered == i ? underlined : plain);
      painter.drawText(QPointF(chip.x, baseline), QString::fromStdString(chip.tag));
      // The comma follows each tag but the last and starts where the chip ends. It goes back to
      // the plain font so that the underline of a hovered tag stops at the tag, and keeps that
      // tag's colour.
      if (i + 1 < chipLayout->positions.size()) {
        painter.setFont(plain);
        painter.drawText(QPointF(chip.x + chip.width, baseline), QStringLiteral(", "));
      }
    }
  }

  if (geometry.relevanceRing && render.chatRelevanceScore) {
    const TimelineSystemColor ringColor = chatRelevanceColor(*render.chatRelevanceScore, defaults());
    painter.setPen(QPen(timelineSystemQColor(ringColor), 1.5));
    painter.setBrush(Qt::NoBrush);
    // Half of the 1.5 wide stroke, 0.75, falls outside the ellipse, so pulling the rectangle in by
    // 1 on each side keeps the ring within its place. A rectangle 16 wide holds an ellipse 14
    // wide.
    painter.drawEllipse(timelineQRect(*geometry.relevanceRing).adjusted(1, 1, -1, -1));
  }
  if (const std::optional<TimelineSystemTint> dot = color(timelineProcessingStatusStyle(
          render.processingState, render.hasChunks, render.hasAIPermanentFailure))) {
    // The ring's pen may still be set and would outline the dot. A status without a tint draws no
    // dot at all.
    painter.setPen(Qt::NoPen);
    painter.setBrush(timelineSystemQColor(dot->color, dot->alpha));
    painter.drawEllipse(timelineQRect(geometry.dot));
  }
  painter.restore();
}

bool TimelineRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
  const std::shared_ptr<FlatTimelineTableCoordinator> coordinator = coordinator_.lock();
  // Headers, missing rows and other kinds of event go to the base class; below this test it is an
  // item row asking for a tool tip.
  if (event == nullptr || event->type() != QEvent::ToolTip || !coordinator || !index.isValid() ||
      coordinator->rowKind(index.row()) != FlatTimelineTableCoordinator::RowKind::item) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const std::optional<ItemLayout> layout = itemLayout(index.row(), option.rect.width(), option.rect.height());
  if (layout && layout->geometry.relevanceRing && layout->values.render.chatRelevanceScore) {
    // The geometry counts from the row's corner while the event's position is in the view's
    // coordinates, so the ring is moved to where the row stands.
    const QRectF ring = timelineQRect(*layout->geometry.relevanceRing).translated(option.rect.topLeft());
    if (ring.contains(event->pos())) {
      // Given the ring's rectangle, Qt closes the tip once the mouse leaves the ring, even if it
      // stays in the same row.
      QToolTip::showText(
          event->globalPos(),
          QString::fromStdString(chatRelevancePercentString(*layout->values.render.chatRelevanceScore)),
          view != nullptr ? view->viewport() : nullptr, ring.toAlignedRect());
      return true;
    }
  }
  // Anywhere else on an item row there is no tip, and one still showing from elsewhere is taken
  // down.
  QToolTip::hideText();
  event->ignore();
  return false;
}

std::optional<std::string> TimelineRowDelegate::tagAt(const QModelIndex& index, QPointF pointInRow) const {
  const TimelineTagChipState* state = chipState(index);
  if (state == nullptr) return std::nullopt;
  return state->tagAt(pointInRow.x(), pointInRow.y());
}

// A row without kept chips has nothing to hover, which gives false. An absent point is passed on
// as an empty one, for a pointer that has left the row.
bool TimelineRowDelegate::setHoverPoint(const QModelIndex& index, std::optional<QPointF> pointInRow) {
  const auto found = chips_.find(index.data(TimelineTableModel::kRowIdentityRole).toString().toStdString());
  if (found == chips_.end()) return false;
  std::optional<std::pair<double, double>> point;
  if (pointInRow) point = std::pair{pointInRow->x(), pointInRow->y()};
  return found->second.state.setHoverPoint(point);
}

// Only x decides; the height of the point within the row is ignored. Content is two spans with a
// gap between. With the icon at 20, the title ending at 180, the last tag at 240 and the time from
// 400 to 450, x = 240 and x = 430 are on content while x = 300 is not.
bool TimelineRowDelegate::isOnItemContent(const QModelIndex& index, QPointF pointInRow,
                                          QSizeF rowSize) const {
  if (!index.isValid()) return false;
  const std::optional<ItemLayout> layout = itemLayout(index.row(), rowSize.width(), rowSize.height());
  if (!layout) return false;
  const TimelineItemCellGeometry& geometry = layout->geometry;
  double leadingEnd = geometry.title.x + geometry.title.width;
  if (const TimelineTagChipState* chips = chipState(index); chips != nullptr && chips->layout()) {
    // The largest right edge is taken, so tags only ever extend the span; without a kept layout it
    // ends with the title.
    for (const TimelineTagLayoutCache::TagRect& tag : chips->layout()->tagRects)
      leadingEnd = std::max(leadingEnd, tag.rect.x + tag.rect.width);
  }
  const double x = pointInRow.x();
  if (x >= geometry.icon.x && x <= leadingEnd) return true;
  // A relevance ring, when there is one, opens the trailing span in place of the time.
  const double trailingStart = geometry.relevanceRing ? geometry.relevanceRing->x : geometry.time.x;
  return x >= trailingStart && x <= geometry.time.x + geometry.time.width;
}

// Looks up and never lays out, so asking about a row cannot add an entry. The pointer leads into
// chips_ and must not be kept across a paint, which may clear the store.
const TimelineTagChipState* TimelineRowDelegate::chipState(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  const auto found = chips_.find(index.data(TimelineTableModel::kRowIdentityRole).toString().toStdString());
  return found == chips_.end() ? nullptr : &found->second.state;
}

}  // namespace quorvel
