/*
 * Draws the rounded cards, separators and rows that settings panes are built from. A card keeps
 * its rows in an inner stack and puts a separator between neighbours; a row wraps one content
 * widget with insets and a least height. Colours are worked out from the widget's palette during
 * painting, so a palette change needs no more than a repaint.
 */
#include "ui/qt/settings/SettingsCardView.h"

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

namespace SettingsCardMetrics {

// Judges by contrast, not by a theme name: white text (1.0) on a black window (0.0) is dark. Equal
// lightness counts as light.
bool isDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

QColor cardBackground(const QPalette& palette) {
  return isDark(palette) ? QColor(44, 44, 46) : QColor(Qt::white);
}

// The text colour at a tenth of its opacity, so the line is dark on a light theme and light on a
// dark one.
QColor separatorColor(const QPalette& palette) {
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(0.1f);
  return color;
}

// Starts from a copy of the application font, so the family follows the application while the size
// is fixed in pixels.
QFont font(int pixelSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

// Chooses a palette role instead of a colour, so the label follows a change of theme.
void makeSecondary(QLabel* label) { label->setForegroundRole(QPalette::PlaceholderText); }

void configureWrapping(QLabel* label) {
  label->setWordWrap(true);
  label->setMaximumWidth(kNestedLabelWrapWidth);
  // Read after setWordWrap, which marks the policy as height-for-width. Changing this copy keeps
  // that mark; a fresh policy would lose it, and wrapped lines could be cut off.
  QSizePolicy policy = label->sizePolicy();
  policy.setHorizontalPolicy(QSizePolicy::Preferred);
  label->setSizePolicy(policy);
}

}  // namespace SettingsCardMetrics

namespace {

// A rounded rectangle inset half a pixel, so a one-pixel border lies on whole pixels.
QPainterPath cardOutline(const QRect& bounds, int radius) {
  QPainterPath path;
  // For bounds 100 wide the path runs from 0.5 to 99.5, and the one-pixel pen covers 0 to 1 and 99
  // to 100.
  path.addRoundedRect(QRectF(bounds).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  return path;
}

}  // namespace

SettingsCardView::SettingsCardView(const std::vector<QWidget*>& rows, QWidget* parent)
    : QWidget(parent), stack_(new SettingsStackView(0, this)) {
  auto* layout = new QVBoxLayout(this);
  // Rows paint no background, so the border drawn below them stays visible.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(stack_);
  // As tall as its rows need, never stretched.
  QSizePolicy policy = sizePolicy();
  // Fixed holds the card to its size hint, so spare height in a pane goes elsewhere.
  policy.setVerticalPolicy(QSizePolicy::Fixed);
  setSizePolicy(policy);
  setRows(rows);
}

const std::vector<QWidget*>& SettingsCardView::arrangedSubviews() const { return stack_->arrangedSubviews(); }

// Takes ownership of rows. Old widgets missing from the new list, the old separators among them,
// are deleted, while a row found in both lists is kept and added again. Three rows give five
// arranged subviews, so an index into arrangedSubviews() is not a row index.
void SettingsCardView::setRows(const std::vector<QWidget*>& rows) {
  for (QWidget* old : stack_->takeAll()) {
    if (std::find(rows.begin(), rows.end(), old) == rows.end()) delete old;
  }
  for (QWidget* row : rows) {
    if (!stack_->arrangedSubviews().empty()) stack_->addArrangedSubview(new SettingsCardSeparator, true);
    stack_->addArrangedSubview(row, true);
  }
}

void SettingsCardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(SettingsCardMetrics::separatorColor(palette()), 1));
  painter.setBrush(SettingsCardMetrics::cardBackground(palette()));
  painter.drawPath(cardOutline(rect(), SettingsCardMetrics::kCornerRadius));
}

void SettingsCardView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

namespace {

class CardSeparatorLine : public QWidget {
 public:
  CardSeparatorLine() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), SettingsCardMetrics::separatorColor(palette()));
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
  }
};

}  // namespace

// The inset is on the left alone: the line starts at kSeparatorInset and runs to the card's right
// edge.
SettingsCardSeparator::SettingsCardSeparator(QWidget* parent)
    : QWidget(parent), line_(new CardSeparatorLine) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(SettingsCardMetrics::kSeparatorInset, 0, 0, 0);
  layout->addWidget(line_);
  setFixedHeight(1);
}

SettingsCardRow::SettingsCardRow(const QString& title, const std::optional<QString>& subtitle,
                                 const std::vector<QWidget*>& controls, int minHeight) {
  auto* titleLabel = plainTextLabel(new QLabel(title));
  titleLabel->setFont(SettingsCardMetrics::font(13));

  auto* textColumn = new QWidget;
  auto* textLayout = new QVBoxLayout(textColumn);
  textLayout->setContentsMargins(0, 0, 0, 0);
  textLayout->setSpacing(2);
  textLayout->addWidget(titleLabel);
  if (subtitle) {
    auto* subtitleLabel = plainTextLabel(new QLabel(*subtitle));
    subtitleLabel->setFont(SettingsCardMetrics::font(11));
    SettingsCardMetrics::makeSecondary(subtitleLabel);
    SettingsCardMetrics::configureWrapping(subtitleLabel);
    textLayout->addWidget(subtitleLabel);
  }

  auto* strip = new QHBoxLayout;
  strip->setSpacing(8);
  for (QWidget* control : controls) {
    // Controls keep their size; the text gives way first.
    QSizePolicy policy = control->sizePolicy();
    // Overwrites the horizontal policy the caller gave the control: its size hint becomes its
    // least width. The vertical policy is kept.
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    control->setSizePolicy(policy);
    strip->addWidget(control, 0, Qt::AlignVCenter);
  }

  content_ = new QWidget;
  auto* contentLayout = new QHBoxLayout(content_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(8);
  // Stretch 1 gives the text column the spare width and so pushes the controls to the right edge.
  contentLayout->addWidget(textColumn, 1, Qt::AlignVCenter);
  contentLayout->addLayout(strip);
  installRowConstraints(minHeight, SettingsCardMetrics::kRowVerticalPadding);
}

SettingsCardRow::SettingsCardRow(QWidget* content, int minHeight, int verticalPadding) : content_(content) {
  installRowConstraints(minHeight, verticalPadding);
}

SettingsCardRow* SettingsCardRow::withContent(QWidget* content, int minHeight, int verticalPadding) {
  return new SettingsCardRow(content, minHeight, verticalPadding);
}

// The trailing stretch takes the spare width, so the content keeps its natural width at the left;
// withContent lets it fill the row instead.
SettingsCardRow* SettingsCardRow::withNaturalSizeContent(QWidget* content, int minHeight) {
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return new SettingsCardRow(holder, minHeight, SettingsCardMetrics::kRowVerticalPadding);
}

// Both constructors call this last, because it needs content_ to be set; adding it to the layout
// makes it a child of the row.
void SettingsCardRow::installRowConstraints(int minHeight, int verticalPadding) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(SettingsCardMetrics::kRowHorizontalInset, verticalPadding,
                             SettingsCardMetrics::kRowHorizontalInset, verticalPadding);
  layout->setSpacing(0);
  layout->addWidget(content_, 0, Qt::AlignVCenter);
  // In a Qt layout an explicit minimum height replaces the one worked out from the content, so a
  // caller with tall content must pass a larger minHeight or the row may be squeezed below its
  // needs.
  setMinimumHeight(minHeight);
  QSizePolicy policy = sizePolicy();
  policy.setVerticalPolicy(QSizePolicy::Minimum);
  setSizePolicy(policy);
}

ScopeBackgroundView::ScopeBackgroundView(QWidget* parent) : QWidget(parent) {}

QColor ScopeBackgroundView::backgroundColor() const {
  QColor color = palette().color(QPalette::WindowText);
  color.setAlphaF(static_cast<float>(kTintAlpha));
  return color;
}

void ScopeBackgroundView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // There is no outline, so the fill can use the whole rectangle without the half-pixel inset of
  // the cards.
  painter.setPen(Qt::NoPen);
  painter.setBrush(backgroundColor());
  painter.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
}

void ScopeBackgroundView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

}  // namespace quorvel
