/*
 * Builds a header and a grid of tiles, and passes a clicked tile's action to the host's callback.
 * Each tile resolves its colours into a stored look whenever its hover, press or palette changes,
 * and painting only reads that look. The grid places its tiles by hand: columnsFor decides how
 * many fit, and both the height reported to the layout and the positions derive from it, so the
 * two agree for a given width. Qt's parent ownership frees the widgets, so the stored pointers are
 * plain ones.
 */
#include "ui/qt/SourceLauncherView.h"

#include <QEnterEvent>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/timeline/TimelineSymbolImages.h"

namespace quorvel {

namespace {

constexpr int kCornerRadius = 10;
constexpr int kChipCornerRadius = 9;
constexpr int kIconSize = 18;
constexpr int kContentInset = 10;
constexpr int kGapAfterChip = 8;
constexpr int kTitlePixelSize = 12;

QColor withAlpha(QColor color, float alpha) {
  color.setAlphaF(alpha);
  return color;
}

}  // namespace

SourceLauncherTileButton::SourceLauncherTileButton(SourceLaunchAction action, QWidget* parent)
    : QAbstractButton(parent),
      action_(action),
      iconSymbol_(shownSymbolName(sourceLaunchActionText(action).systemSymbolName)) {
  // The same text entry supplies the label, the accessible name and the tool tip, so they cannot
  // drift apart.
  const SourceLaunchActionText text = sourceLaunchActionText(action);
  setObjectName(QString::fromStdString(accessibilityIdentifier(action)));
  setText(settingsText(text.title));
  setAccessibleName(settingsText(text.title));
  setToolTip(settingsText(text.caption));
  setFixedSize(kSize, kSize);
  setFont(SettingsCardMetrics::font(kTitlePixelSize, QFont::DemiBold));
  // Pressing and releasing change the highlight, which the look follows.
  connect(this, &QAbstractButton::pressed, this, [this] { updateAppearance(); });
  connect(this, &QAbstractButton::released, this, [this] { updateAppearance(); });
  // Resolves the look once now, so that the first paint has colours before any event arrives.
  updateAppearance();
}

QColor SourceLauncherTileButton::chipColor(SourceLaunchAction action) {
  const SourceLaunchChipColor chip = quorvel::chipColor(action);
  return QColor(chip.red, chip.green, chip.blue);
}

std::string SourceLauncherTileButton::shownSymbolName(std::string_view systemSymbolName) {
  // Checked once in the constructor through this method, so painting can rely on the stored name.
  return std::string(TimelineSymbolImages::has(systemSymbolName) ? systemSymbolName : kFallbackSymbolName);
}

void SourceLauncherTileButton::setHovering(bool hovering) {
  hovering_ = hovering;
  updateAppearance();
}

void SourceLauncherTileButton::updateAppearance() {
  const QPalette& colours = palette();
  const QColor accent = colours.color(QPalette::Highlight);
  // Being pressed wins over hovering for the background; the border below follows hovering alone.
  if (isDown()) {
    look_.background = withAlpha(accent, 0.14f);
  } else if (hovering_) {
    look_.background = withAlpha(accent, 0.08f);
  } else {
    look_.background = SettingsCardMetrics::cardBackground(colours);
  }
  look_.border = withAlpha(colours.color(QPalette::Mid), hovering_ ? 0.95f : 0.65f);
  update();
}

void SourceLauncherTileButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // Hovering shows only in the active window, as pointer tracking does in the key window.
  if (isActiveWindow()) setHovering(true);
}

void SourceLauncherTileButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  // Cleared whether or not the window is active, so a tile does not stay highlighted after the
  // pointer has left it.
  if (hovering_) setHovering(false);
}

void SourceLauncherTileButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // The look holds finished colours, not palette roles, so it would keep the old ones after a
  // theme change without this.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) updateAppearance();
}

void SourceLauncherTileButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  QPainterPath outline;
  // The half-pixel inset puts the centre of the 1-wide border on pixel centres, which keeps the
  // line crisp and inside the widget.
  outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
  painter.fillPath(outline, look_.background);
  painter.setPen(QPen(look_.border, 1));
  painter.drawPath(outline);

  // The chip and the title, centred as one block.
  const QFontMetrics metrics(font());
  // With a text height of 16 the block is 34 + 8 + 16 = 58 high and starts at (88 - 58) / 2 = 15.
  const int blockHeight = kChipSize + kGapAfterChip + metrics.height();
  const int top = (height() - blockHeight) / 2;
  const QRectF chip((width() - kChipSize) / 2.0, top, kChipSize, kChipSize);
  QPainterPath chipPath;
  chipPath.addRoundedRect(chip, kChipCornerRadius, kChipCornerRadius);
  painter.fillPath(chipPath, chipColor(action_));
  const QRectF icon(chip.center().x() - kIconSize / 2.0, chip.center().y() - kIconSize / 2.0, kIconSize,
                    kIconSize);
  TimelineSymbolImages::paint(painter, icon, iconSymbol_, Qt::white);

  const QRect titleRect(kContentInset, top + kChipSize + kGapAfterChip, width() - 2 * kContentInset,
                        metrics.height());
  painter.setPen(palette().color(QPalette::WindowText));
  // The title gets 88 - 2 × 10 = 68 pixels; a longer one ends in an ellipsis.
  painter.drawText(titleRect, Qt::AlignCenter, metrics.elidedText(text(), Qt::ElideRight, titleRect.width()));
}

SourceLauncherTileGrid::SourceLauncherTileGrid(bool centred, QWidget* parent)
    : QWidget(parent), centred_(centred) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void SourceLauncherTileGrid::addTile(QWidget* tile) {
  tile->setParent(this);
  tiles_.push_back(tile);
  // One more tile changes the size hint, so the layout has to ask again; placing at once also
  // covers the case where no resize follows.
  updateGeometry();
  placeTiles();
}

int SourceLauncherTileGrid::columnsFor(int width) const {
  // A row of n tiles takes n × 96 - 8, having no gap after its last tile, so one gap is added
  // before dividing. A width of 568 gives 576 / 96 = 6, while 567 gives 5.
  const int fit = (width + kSpacing) / (SourceLauncherTileButton::kSize + kSpacing);
  // The inner max keeps the upper bound at 1 for an empty grid, as clamp needs bounds in order.
  return std::clamp(fit, 1, std::max(1, static_cast<int>(tiles_.size())));
}

QSize SourceLauncherTileGrid::sizeHint() const {
  const int count = static_cast<int>(tiles_.size());
  // The width of a single row: six tiles ask for 6 × 88 + 5 × 8 = 568.
  const int width = count * SourceLauncherTileButton::kSize + std::max(0, count - 1) * kSpacing;
  return {width, heightForWidth(width)};
}

QSize SourceLauncherTileGrid::minimumSizeHint() const {
  // The narrowest form is a single column, so the minimum height is that of all tiles stacked.
  return {SourceLauncherTileButton::kSize, heightForWidth(SourceLauncherTileButton::kSize)};
}

int SourceLauncherTileGrid::heightForWidth(int width) const {
  if (tiles_.empty()) return 0;
  const int columns = columnsFor(width);
  // Rounds up, so a part-filled last row counts: six tiles at width 400 make 4 columns and 2 rows,
  // 184 high.
  const int rows = (static_cast<int>(tiles_.size()) + columns - 1) / columns;
  return rows * SourceLauncherTileButton::kSize + (rows - 1) * kSpacing;
}

void SourceLauncherTileGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeTiles();
}

void SourceLauncherTileGrid::placeTiles() {
  const int columns = columnsFor(width());
  const int count = static_cast<int>(tiles_.size());
  const int step = SourceLauncherTileButton::kSize + kSpacing;
  for (int index = 0; index < count; ++index) {
    const int row = index / columns;
    const int column = index % columns;
    // A centred launcher centres each row, the last one too.
    const int inRow = std::min(columns, count - row * columns);
    // At width 400 with six tiles, the first row is 4 × 96 - 8 = 376 wide and starts at 12; the
    // second holds two, is 184 wide and starts at 108.
    const int rowWidth = inRow * step - kSpacing;
    const int left = centred_ ? std::max(0, (width() - rowWidth) / 2) : 0;
    tiles_[static_cast<std::size_t>(index)]->move(left + column * step, row * step);
  }
}

SourceLauncherView::SourceLauncherView(const std::string& title, const std::string& subtitle,
                                       ContentAlignment alignment, QWidget* parent)
    : QWidget(parent) {
  const bool centred = alignment == ContentAlignment::centered;
  const Qt::Alignment textAlignment = centred ? Qt::AlignHCenter : Qt::AlignLeft;

  title_ = plainTextLabel(new QLabel(QString::fromStdString(title), this));
  title_->setFont(SettingsCardMetrics::font(14, QFont::DemiBold));
  title_->setAlignment(textAlignment);

  subtitle_ = plainTextLabel(new QLabel(QString::fromStdString(subtitle), this));
  subtitle_->setFont(SettingsCardMetrics::font(11, QFont::Normal));
  subtitle_->setWordWrap(true);
  subtitle_->setAlignment(textAlignment);
  SettingsCardMetrics::makeSecondary(subtitle_);

  grid_ = new SourceLauncherTileGrid(centred, this);
  // The order of this list becomes the order of the tiles, both in the grid and in tileButtons.
  for (SourceLaunchAction action : kAllSourceLaunchActions) {
    auto* tile = new SourceLauncherTileButton(action, grid_);
    tile->setEnabled(launchersEnabled_);
    // The lambda captures the action by value, as the loop variable is gone by the time of a
    // click.
    connect(tile, &QAbstractButton::clicked, this, [this, action] { tileSelected(action); });
    tiles_.push_back(tile);
    grid_->addTile(tile);
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  auto* header = new QVBoxLayout();
  header->setSpacing(3);
  header->addWidget(title_);
  header->addWidget(subtitle_);
  outer->addLayout(header);
  // The tile rows.
  outer->addWidget(grid_);
}

void SourceLauncherView::setLaunchersEnabled(bool enabled) {
  // Kept beside the tiles' own state, so that launchersEnabled answers without asking a tile.
  launchersEnabled_ = enabled;
  for (SourceLauncherTileButton* tile : tiles_) tile->setEnabled(enabled);
}

void SourceLauncherView::tileSelected(SourceLaunchAction action) {
  // Calling an empty std::function would throw, so an unset callback is skipped.
  if (onSelectAction) onSelectAction(action);
}

}  // namespace quorvel
