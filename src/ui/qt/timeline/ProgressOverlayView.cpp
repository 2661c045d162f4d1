#include "ui/qt/timeline/ProgressOverlayView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/qt/PlainText.h"

namespace quorvel {

ProgressOverlayView::ProgressOverlayView(QWidget* parent)
    : QFrame(parent),
      title_(plainTextLabel(new QLabel(this))),
      detail_(plainTextLabel(new QLabel(this))),
      bar_(new QProgressBar(this)),
      close_(new QToolButton(this)) {
  setObjectName("quorvel.timeline.progressOverlay");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  QFont titleFont = title_->font();
  titleFont.setBold(true);
  title_->setFont(titleFont);
  detail_->setEnabled(false);
  detail_->hide();
  bar_->setTextVisible(false);
  bar_->setRange(0, 0);
  close_->setText(QStringLiteral("\u00d7"));
  close_->setAutoRaise(true);
  close_->setToolTip(QStringLiteral("Close"));
  connect(close_, &QToolButton::clicked, this, [this] {
    if (onClose) onClose();
  });

  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  text->addWidget(title_);
  text->addWidget(detail_);
  text->addWidget(bar_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 8, 8);
  row->addLayout(text, 1);
  row->addWidget(close_, 0, Qt::AlignTop);
}

void ProgressOverlayView::setDismissHidden(bool hidden) { close_->setHidden(hidden); }

void ProgressOverlayView::update(const std::string& title, const std::optional<std::string>& detail,
                                 std::optional<double> percent) {
  title_->setText(QString::fromStdString(title));
  const std::string shownDetail = detail.value_or(std::string());
  detail_->setText(QString::fromStdString(shownDetail));
  detail_->setHidden(shownDetail.empty());
  if (!percent || std::isnan(*percent)) {
    bar_->setRange(0, 0);
    return;
  }
  bar_->setRange(0, 100);
  bar_->setValue(static_cast<int>(std::lround(std::clamp(*percent * 100, 0.0, 100.0))));
}

}  // namespace quorvel
