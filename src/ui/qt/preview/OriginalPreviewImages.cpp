#include "ui/qt/preview/OriginalPreviewImages.h"

#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <QVBoxLayout>

#include <libheif/heif.h>

namespace quorvel {

namespace {

bool withinOriginalPreviewPixelBudget(qint64 width, qint64 height) {
  return width > 0 && height > 0 && width <= kMaxOriginalPreviewImagePixels / height;
}

struct PreviewHeifContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct PreviewHeifHandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct PreviewHeifImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

std::optional<QImage> decodeOriginalPreviewHeif(std::string_view data) {
  const heif_filetype_result type =
      heif_check_filetype(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()));
  if (type == heif_filetype_no || type == heif_filetype_yes_unsupported) return std::nullopt;
  std::unique_ptr<heif_context, PreviewHeifContextDeleter> context(heif_context_alloc());
  if (!context ||
      heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr).code !=
          heif_error_Ok)
    return std::nullopt;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
    return std::nullopt;
  std::unique_ptr<heif_image_handle, PreviewHeifHandleDeleter> handle(rawHandle);
  if (!withinOriginalPreviewPixelBudget(heif_image_handle_get_width(handle.get()),
                                        heif_image_handle_get_height(handle.get())))
    return std::nullopt;
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
          .code != heif_error_Ok)
    return std::nullopt;
  std::unique_ptr<heif_image, PreviewHeifImageDeleter> image(rawImage);
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || !withinOriginalPreviewPixelBudget(width, height)) return std::nullopt;
  // The copy owns its pixels; the decoder's go with the image.
  return QImage(pixels, width, height, stride, QImage::Format_RGBA8888).copy();
}

}  // namespace

std::optional<QImage> decodeOriginalPreviewImage(std::string_view data) {
  if (data.empty()) return std::nullopt;
  QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  if (reader.canRead()) {
    const QSize size = reader.size();
    // A reader that cannot tell the size first is not trusted with the decoding.
    if (!size.isValid() || !withinOriginalPreviewPixelBudget(size.width(), size.height()))
      return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
  }
  return decodeOriginalPreviewHeif(data);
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

QSize OriginalImageView::displayedImageSize() const {
  const int available = std::max(1, viewport()->width() - 2 * kPadding);
  if (image_.width() <= 0) return {};
  const qint64 height = static_cast<qint64>(image_.height()) * available / image_.width();
  return {available, static_cast<int>(std::max<qint64>(1, height))};
}

void OriginalImageView::layOutImage() {
  const QSize size = displayedImageSize();
  if (imageLabel_->pixmap().size() != size)
    imageLabel_->setPixmap(
        QPixmap::fromImage(image_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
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
