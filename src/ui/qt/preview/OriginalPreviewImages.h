// The images of the original preview: the bytes decoded as PNG, JPEG, GIF, WebP, BMP, TIFF, HEIC or
// HEIF by the bounded decoder (never as SVG, whatever the file's name); and the view that shows one,
// scaled to its width in a vertical scroll area that starts at the top. An image whose header
// names more than kMaxOriginalPreviewImagePixels is not decoded at all: a small file of huge
// dimensions would otherwise need gigabytes. Main queue, except the decoding (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QImage>
#include <QScrollArea>

#include "ui/qt/markdown/ScrollEventGateAttachment.h"

class QLabel;

namespace quorvel {

inline constexpr std::int64_t kMaxOriginalPreviewImagePixels = 64'000'000;

// Nothing for bytes that are no image, cannot be decoded or are above the pixel budget.
std::optional<QImage> decodeOriginalPreviewImage(std::string_view data);

class OriginalImageView final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kPadding = 12;

  // scrollResetToken tells one presentation from the next.
  OriginalImageView(QImage image, int scrollResetToken, const ScrollEventGateAttachment::Services& services,
                    QWidget* parent = nullptr);

  int scrollResetToken() const { return scrollResetToken_; }
  const QImage& image() const { return image_; }
  // The image as drawn now, at the width available.
  QSize displayedImageSize() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void layOutImage();

  QImage image_;
  int scrollResetToken_;
  ScrollEventGateAttachment::Services services_;
  QLabel* imageLabel_ = nullptr;
};

}  // namespace quorvel
