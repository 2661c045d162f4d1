#include "ui/qt/onboarding/OnboardingPageStyle.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace quorvel::OnboardingPageStyle {

QColor toneColor(OnboardingTone tone, const QPalette& palette) {
  switch (tone) {
    case OnboardingTone::green:
      return QColor(52, 199, 89);
    case OnboardingTone::red:
      return QColor(255, 59, 48);
    case OnboardingTone::secondary:
      break;
  }
  QColor secondary = palette.color(QPalette::Active, QPalette::WindowText);
  secondary.setAlphaF(0.5);
  return secondary;
}

void applyTone(QLabel& label, OnboardingTone tone) {
  QPalette palette = label.palette();
  const QColor colour = toneColor(tone, QPalette());
  palette.setColor(QPalette::WindowText, colour);
  label.setPalette(palette);
}

void applyStatus(QLabel& label, const OnboardingStatusText& status) {
  label.setText(qtText(status.text));
  applyTone(label, status.tone);
}

QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* makeLabel(std::string_view text, int pointSize, bool semibold, bool wraps, QWidget* parent) {
  auto* label = new QLabel(qtText(text), parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setWordWrap(wraps);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QVBoxLayout* makeCenteredColumn(QWidget& page, int spacing, int sideMargin, int maxWidth,
                                int verticalMargin) {
  auto* outer = new QVBoxLayout(&page);
  outer->setContentsMargins(sideMargin, verticalMargin, sideMargin, verticalMargin);
  outer->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* column = new QWidget(&page);
  if (maxWidth > 0) column->setMaximumWidth(maxWidth);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  row->addWidget(column, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  return layout;
}

}  // namespace quorvel::OnboardingPageStyle
