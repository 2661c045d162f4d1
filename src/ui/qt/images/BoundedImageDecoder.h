// The one decoder of images that come from data (notes' images, originals, remote pictures, the
// clipboard's copy): each caller names the formats it takes, the bytes' signature picks one of them
// and only that format's reader runs, so Qt never guesses (its guess would read a PNG name holding
// SVG text as SVG, whose reader opens every file the image names). Raster images are decoded only
// when their header names at most the caller's pixels; HEIF goes to libheif; SVG is drawn from its
// self-contained rewrite (SelfContainedSvg.h) at its own size within the pixels, and never on the
// window's thread, where it gives nothing: its drawing cannot be bounded in time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <QImage>
#include <QSize>

namespace quorvel {

enum class ImageFormat : std::uint8_t { png, jpeg, gif, webp, bmp, tiff, heif, svg };

// A set of formats.
class ImageFormats {
 public:
  constexpr ImageFormats() = default;
  constexpr ImageFormats(std::initializer_list<ImageFormat> formats) {
    for (ImageFormat format : formats) bits_ |= bit(format);
  }
  constexpr bool contains(ImageFormat format) const { return (bits_ & bit(format)) != 0; }
  constexpr ImageFormats with(ImageFormat format) const {
    ImageFormats more = *this;
    more.bits_ |= bit(format);
    return more;
  }

 private:
  static constexpr std::uint16_t bit(ImageFormat format) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(format));
  }
  std::uint16_t bits_ = 0;
};

// The raster formats Qt's own readers bring (WebP and TIFF through the image-formats plugins).
inline constexpr ImageFormats kQtRasterImageFormats{ImageFormat::png,  ImageFormat::jpeg, ImageFormat::gif,
                                                    ImageFormat::webp, ImageFormat::bmp,  ImageFormat::tiff};
// The largest side of an SVG drawing, whatever size the document names.
inline constexpr int kMaxSvgSide = 8192;
inline constexpr std::int64_t kMaxSvgPixels = 16'000'000;

// The format among those taken that the bytes begin as. SVG has no signature: bytes that begin as
// no other format taken are SVG when SVG is taken (the drawing then tells whether they are).
std::optional<ImageFormat> imageFormatOfBytes(std::string_view bytes, ImageFormats taken);

// The size a raster image's header names, read by that format's reader alone (for a GIF, the
// logical screen its frames are drawn on); nothing when the reader cannot tell.
std::optional<QSize> rasterImageSize(std::string_view bytes, ImageFormat format);

struct ImageDecoding {
  ImageFormats taken;
  std::int64_t maxPixels = 0;
  // Turned upright as its orientation tag says (JPEG and TIFF).
  bool autoTransform = false;
};

// The image, or nothing: bytes of no format taken, past the pixels, damaged, or SVG on the window's
// thread. Any thread.
std::optional<QImage> decodeBoundedImage(std::string_view bytes, const ImageDecoding& decoding);

// Whether the calling thread is the one that runs the window (Qt's main thread).
bool onWindowThread();

}  // namespace quorvel
