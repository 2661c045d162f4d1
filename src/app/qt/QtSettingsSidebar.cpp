/*
 * Shows the settings panes as list rows whose cells carry a tinted tile, a white symbol and a
 * title. Setting the panes rebuilds the rows from scratch, and each cell then renders its symbol
 * from the icon theme or, failing that, from drawing code. The list alone tracks the current row
 * and the focus; whenever either changes it recomputes the title colour of every cell. Cells hold
 * no selection state of their own and let the mouse through to the list.
 */
#include "app/qt/QtSettingsSidebar.h"

#include "ui/qt/settings/SettingsCardView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <array>
#include <cmath>

namespace quorvel {

namespace {

// Theme icons of the freedesktop naming scheme that stand for each symbol, best first.
std::vector<const char*> themeNames(std::string_view symbolName) {
  // The order counts: the caller stops at the first name the theme has. Matching is exact, and a
  // symbol not listed here gets the general settings names at the end, just as the drawing code
  // falls back to a gear.
  if (symbolName == "tray.full") return {"mail-folder-inbox", "folder"};
  if (symbolName == "paintbrush") return {"preferences-desktop-theme", "applications-graphics"};
  if (symbolName == "sparkles") return {"starred", "emblem-favorite"};
  if (symbolName == "globe") return {"applications-internet", "network-workgroup"};
  if (symbolName == "wrench.adjustable") return {"preferences-other", "applications-system"};
  if (symbolName == "lock") return {"changes-prevent", "system-lock-screen"};
  if (symbolName == "info") return {"help-about", "dialog-information"};
  return {"preferences-system", "emblem-system"};
}

// The symbol drawn in white on a 14-unit grid.
void drawSymbol(QPainter& painter, std::string_view symbolName) {
  // Coordinates run from 0 to 14 with y pointing down, so the caller must scale the painter first.
  // Shapes start as outlines; a branch that wants a filled one sets the brush itself.
  QPen pen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  if (symbolName == "tray.full") {
    QPainterPath tray;
    tray.moveTo(1.5, 8);
    tray.lineTo(4.5, 8);
    tray.lineTo(5.5, 9.5);
    tray.lineTo(8.5, 9.5);
    tray.lineTo(9.5, 8);
    tray.lineTo(12.5, 8);
    tray.lineTo(12.5, 12.5);
    tray.lineTo(1.5, 12.5);
    tray.closeSubpath();
    painter.drawPath(tray);
    painter.drawLine(QPointF(3.5, 3), QPointF(10.5, 3));
    painter.drawLine(QPointF(3, 5.5), QPointF(11, 5.5));
  } else if (symbolName == "paintbrush") {
    // The painter keeps its own copy of the pen, so a new width takes effect only once the pen is
    // set again.
    pen.setWidthF(2.2);
    painter.setPen(pen);
    painter.drawLine(QPointF(12, 2), QPointF(6, 8));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(4, 10), 2.2, 2.2);
  } else if (symbolName == "sparkles") {
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    // A four-pointed star: tips at the radius alternate with inner corners at 0.28 of it. For the
    // larger star, radius 5 gives a waist of 1.4, so the path goes from the tip (5.5, 3.5) to the
    // corner (6.9, 7.1).
    auto star = [&painter](QPointF centre, double radius) {
      QPainterPath path;
      const double waist = radius * 0.28;
      path.moveTo(centre.x(), centre.y() - radius);
      path.lineTo(centre.x() + waist, centre.y() - waist);
      path.lineTo(centre.x() + radius, centre.y());
      path.lineTo(centre.x() + waist, centre.y() + waist);
      path.lineTo(centre.x(), centre.y() + radius);
      path.lineTo(centre.x() - waist, centre.y() + waist);
      path.lineTo(centre.x() - radius, centre.y());
      path.lineTo(centre.x() - waist, centre.y() - waist);
      path.closeSubpath();
      painter.drawPath(path);
    };
    star(QPointF(5.5, 8.5), 5);
    star(QPointF(11, 3.5), 3);
  } else if (symbolName == "globe") {
    painter.drawEllipse(QPointF(7, 7), 5.5, 5.5);
    // The same vertical radius as the circle makes this narrow ellipse meet it at the top and
    // bottom, like a meridian.
    painter.drawEllipse(QPointF(7, 7), 2.4, 5.5);
    painter.drawLine(QPointF(1.5, 7), QPointF(12.5, 7));
  } else if (symbolName == "wrench.adjustable") {
    pen.setWidthF(2.4);
    painter.setPen(pen);
    painter.drawLine(QPointF(3, 11), QPointF(8, 6));
    pen.setWidthF(1.6);
    painter.setPen(pen);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. Starting
    // at 135° and spanning 270° ends at 45°, which leaves the jaw open at the top.
    painter.drawArc(QRectF(7, 1.5, 5.5, 5.5), 135 * 16, 270 * 16);
  } else if (symbolName == "lock") {
    // The upper half of an ellipse centred on (7, 5), ending at (4, 5) and (10, 5); the two lines
    // carry it down to 6.5, where the body begins.
    painter.drawArc(QRectF(4, 1.5, 6, 7), 0, 180 * 16);
    painter.drawLine(QPointF(4, 5), QPointF(4, 6.5));
    painter.drawLine(QPointF(10, 5), QPointF(10, 6.5));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(2.5, 6.5, 9, 6.5), 1.5, 1.5);
  } else if (symbolName == "info") {
    painter.drawEllipse(QPointF(7, 7), 5.5, 5.5);
    painter.drawLine(QPointF(7, 6.5), QPointF(7, 10.5));
    painter.setBrush(Qt::white);
    // Without an outline the dot keeps its radius of 1; the 1.5 pen would add 0.75 all round.
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(7, 4.2), 1, 1);
  } else {  // a gear: the fallback for any other name
    // Eight teeth, 45° apart, run from the ring's radius of 4 out to 6. Tooth 0 goes from (11, 7)
    // to (13, 7), and the pen's half width takes it to 13.75, still inside the grid.
    for (int tooth = 0; tooth < 8; ++tooth) {
      const double angle = tooth * M_PI / 4;
      painter.drawLine(QPointF(7 + 4 * std::cos(angle), 7 + 4 * std::sin(angle)),
                       QPointF(7 + 6 * std::cos(angle), 7 + 6 * std::sin(angle)));
    }
    painter.drawEllipse(QPointF(7, 7), 4, 4);
    painter.drawEllipse(QPointF(7, 7), 1.6, 1.6);
  }
}

}  // namespace

QPixmap settingsSymbolPixmap(std::string_view symbolName, int size, qreal devicePixelRatio) {
  // The pixmap is allocated in device pixels: size 14 at a ratio of 1.5 gives 21 × 21. Setting the
  // ratio before the painter opens lets all later drawing use the 14 logical units.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined, and the tinting below depends on the alpha outside the
  // icon being zero.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const char* name : themeNames(symbolName)) {
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (icon.isNull()) continue;
    icon.paint(&painter, QRect(0, 0, size, size));
    // Tinted white: the icon's shape, in white.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies the white by the alpha already painted, so a half-covered edge pixel
    // becomes half-transparent white. In the default mode this would fill the whole square.
    painter.fillRect(QRect(0, 0, size, size), Qt::white);
    return pixmap;
  }
  // Reached only when the theme has none of the names. The scale maps the 14-unit grid to the
  // requested size, for example by 2 for size 28.
  painter.scale(size / 14.0, size / 14.0);
  drawSymbol(painter, symbolName);
  return pixmap;
}

namespace {

// The coloured tile behind a symbol, corner radius 5.
class IconTile : public QWidget {
 public:
  // A plain field that triggers no repaint, so whoever changes it must call update().
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect(), 5, 5);
  }
};

}  // namespace

QtSettingsSidebarCell::QtSettingsSidebarCell(QWidget* parent)
    : QWidget(parent), iconContainer_(new IconTile), iconView_(new QLabel), titleLabel_(new QLabel) {
  iconContainer_->setFixedSize(kTileSize, kTileSize);
  // Installing the layout makes the symbol label a child of the tile, which then owns it. A
  // 14-pixel symbol centred in the 20-pixel tile leaves 3 pixels on each side.
  auto* tileLayout = new QHBoxLayout(iconContainer_);
  tileLayout->setContentsMargins(0, 0, 0, 0);
  tileLayout->addWidget(iconView_, 0, Qt::AlignCenter);
  iconView_->setFixedSize(kSymbolSize, kSymbolSize);

  QFont font = titleLabel_->font();
  font.setPixelSize(13);
  titleLabel_->setFont(font);
  // Keeps a title containing markup characters from being interpreted as rich text.
  titleLabel_->setTextFormat(Qt::PlainText);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 4, 0);
  layout->setSpacing(8);
  layout->addWidget(iconContainer_, 0, Qt::AlignVCenter);
  layout->addWidget(titleLabel_, 1, Qt::AlignVCenter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QtSettingsSidebarCell::configure(const SettingsPaneDescriptor& descriptor) {
  // The cast holds because the constructor always creates an IconTile here. The member is typed as
  // QWidget since the tile class is private to this source file.
  static_cast<IconTile*>(iconContainer_)->color =
      QColor(descriptor.iconColor.red, descriptor.iconColor.green, descriptor.iconColor.blue);
  iconContainer_->update();
  iconView_->setPixmap(settingsSymbolPixmap(descriptor.symbolName, kSymbolSize, devicePixelRatioF()));
  // The label shows only a picture, so the title is what assistive technology can read for it.
  iconView_->setAccessibleName(settingsText(descriptor.title));
  titleLabel_->setText(settingsText(descriptor.title));
}

QColor QtSettingsSidebarCell::tileColor() const { return static_cast<IconTile*>(iconContainer_)->color; }

void QtSettingsSidebarCell::setEmphasized(bool emphasized) {
  // Choosing a palette role rather than a fixed colour lets the title follow palette changes.
  titleLabel_->setForegroundRole(emphasized ? QPalette::HighlightedText : QPalette::WindowText);
}

QtSettingsSidebar::QtSettingsSidebar(QWidget* parent) : QListWidget(parent) {
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setViewportMargins(0, 10, 0, 10);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"));
  // The new row number is ignored, because the row left behind has to be updated as well.
  connect(this, &QListWidget::currentRowChanged, this, [this] { updateEmphasis(); });
}

void QtSettingsSidebar::setPanes(const std::vector<SettingsPaneDescriptor>& panes) {
  panes_ = panes;
  clear();
  for (const SettingsPaneDescriptor& descriptor : panes_) {
    // Constructing the item with the list as parent appends it, so it must exist in the list
    // before its cell can be attached.
    auto* item = new QListWidgetItem(this);
    // Only the height matters here; in this vertical list the rows are stretched to the viewport's
    // width.
    item->setSizeHint(QSize(0, kRowHeight));
    auto* cell = new QtSettingsSidebarCell;
    cell->configure(descriptor);
    setItemWidget(item, cell);
  }
  updateEmphasis();
}

void QtSettingsSidebar::selectRow(int row) {
  // With nothing selected currentRow() is -1, so row 0 passes; in an empty list every row is
  // rejected.
  if (row < 0 || row >= count() || row == currentRow()) return;
  setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

QtSettingsSidebarCell* QtSettingsSidebar::cell(int row) const {
  return qobject_cast<QtSettingsSidebarCell*>(itemWidget(item(row)));
}

void QtSettingsSidebar::focusInEvent(QFocusEvent* event) {
  // The base class goes first, as its handling may itself make a row current.
  QListWidget::focusInEvent(event);
  updateEmphasis();
}

void QtSettingsSidebar::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  updateEmphasis();
}

void QtSettingsSidebar::updateEmphasis() {
  for (int row = 0; row < count(); ++row) {
    // The cell is null for a row whose widget is not attached yet, hence the check. If the current
    // row moves from 1 to 3 in a focused list, 1 loses the colour and 3 gains it; without focus no
    // row has it.
    if (QtSettingsSidebarCell* rowCell = cell(row)) rowCell->setEmphasized(row == currentRow() && hasFocus());
  }
}

}  // namespace quorvel
