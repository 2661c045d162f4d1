/*
 * Decodes preview images within a format list and a pixel budget, and shows one fitted to the
 * viewport's width. Each resize computes the target size anew and scales from the full image kept
 * in the view, so repeated resizing adds no blur.
 */
#include "ui/qt/preview/OriginalPreviewImages.h"

#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/qt/images/BoundedImageDecoder.h"

namespace quorvel {

std::optional<QImage> decodeOriginalPreviewImage(std::string_view data) {
  // The formats an image item's file may have, whatever its name says.
  return decodeBoundedImage(
      data, {kQtRasterImageFormats.with(ImageFormat::heif), kMaxOriginalPreviewImagePixels, true});
}

OriginalImageView::OriginalImageView(QImage image, int scrollResetToken,
                                     const ScrollEventGateAttachment::Services& services, QWidget* parent)
    : QScrollArea(parent),
      image_(std::move(image)),
      scrollResetToken_(scrollResetToken),
      services_(services) {
  setObjectName(QStringLiteral("originalImageView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(false);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  imageLabel_ = new QLabel;
  imageLabel_->setObjectName(QStringLiteral("originalImageLabel"));
  imageLabel_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  imageLabel_->setAlignment(Qt::AlignCenter);
  setWidget(imageLabel_);
  ScrollEventGateAttachment::attach(
      *this, ScrollStateController::Source::originalPreviewDeclarativeScrollView, services_);
  layOutImage();
}

// Small images are enlarged as well. In a viewport 824 wide, 800 remain between the paddings, so a
// 4000 by 3000 image is shown at 800 by 600.
QSize OriginalImageView::displayedImageSize() const {
  const int available = std::max(1, viewport()->width() - 2 * kPadding);
  if (image_.width() <= 0) return {};
  // Multiplied in 64 bits because height times width can exceed an int, and before dividing to
  // keep the precision.
  const qint64 height = static_cast<qint64>(image_.height()) * available / image_.width();
  return {available, static_cast<int>(std::max<qint64>(1, height))};
}

void OriginalImageView::layOutImage() {
  const QSize size = displayedImageSize();
  // Smooth scaling is costly, so it is skipped when the size is unchanged, as when only the height
  // of the view changes.
  if (imageLabel_->pixmap().size() != size)
    imageLabel_->setPixmap(
        QPixmap::fromImage(image_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  // The label's contents margins take the padding out again, leaving exactly the image's size for
  // the pixmap.
  imageLabel_->resize(size + QSize(2 * kPadding, 2 * kPadding));
}

void OriginalImageView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layOutImage();
}

void OriginalImageView::hideEvent(QHideEvent* event) {
  // A new gate ends the lease of the old one at once.
  ScrollEventGateAttachment::attach(
      *this, ScrollStateController::Source::originalPreviewDeclarativeScrollView, services_);
  QScrollArea::hideEvent(event);
}

}  // namespace quorvel
