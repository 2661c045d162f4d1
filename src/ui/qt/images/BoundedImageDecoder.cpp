/*
 * Picks one format from the leading bytes and hands them to one of three decoders: a Qt reader
 * locked to that format, libheif, or the SVG renderer working on a rewritten document. The raster
 * and HEIF paths check the size the header tells before decoding and the real size afterwards,
 * while the SVG path computes a drawing size from the limits. Failures come back as an empty
 * optional with no reason attached. No state is shared between calls; raster and HEIF bytes are
 * read in place, so they must stay alive until the call returns.
 */
#include "ui/qt/images/BoundedImageDecoder.h"

#include "platform/HeifHandles.h"
#include "ui/qt/images/SelfContainedSvg.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace quorvel {

namespace {

bool startsWith(std::string_view bytes, std::string_view signature) { return bytes.starts_with(signature); }

// Dividing instead of multiplying keeps huge sides from overflowing, and height is known to be
// positive before it divides. With maxPixels 100 and height 30 the quotient is 3, so width 3
// passes (90 pixels) and width 4 fails (120).
bool withinPixels(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  return width > 0 && height > 0 && width <= maxPixels / height;
}

// The reader's key of the format; each is a reader Qt or its image-formats plugins bring.
const char* qtFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "png";
    case ImageFormat::jpeg:
      return "jpeg";
    case ImageFormat::gif:
      return "gif";
    case ImageFormat::webp:
      return "webp";
    case ImageFormat::bmp:
      return "bmp";
    case ImageFormat::tiff:
      return "tiff";
    case ImageFormat::heif:
    case ImageFormat::svg:
      break;
  }
  // A null name marks the formats that do not go through Qt's readers; rasterImageSize() returns
  // nothing on it.
  return nullptr;
}

bool isHeif(std::string_view bytes) {
  // libheif takes the length as an int, hence the clamp. A "maybe" counts as HEIF as well, and the
  // decoding then settles it.
  const heif_filetype_result type = heif_check_filetype(
      reinterpret_cast<const std::uint8_t*>(bytes.data()),
      static_cast<int>(std::min<std::size_t>(bytes.size(), std::numeric_limits<int>::max())));
  return type == heif_filetype_yes_supported || type == heif_filetype_maybe;
}

// A reader of that format alone: neither the bytes nor a file name may make Qt pick another.
class SingleFormatReader {
 public:
  // The byte array only refers to the caller's bytes, so they must outlive this object.
  SingleFormatReader(std::string_view bytes, ImageFormat format)
      : data_(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))),
        buffer_(&data_),
        reader_() {
    buffer_.open(QIODevice::ReadOnly);
    reader_.setDevice(&buffer_);
    reader_.setFormat(qtFormatName(format));
    reader_.setAutoDetectImageFormat(false);
    reader_.setDecideFormatFromContent(false);
  }
  QImageReader& reader() { return reader_; }

 private:
  // The order of the members matters: the buffer points at the array and the reader at the buffer,
  // and destruction runs in reverse, so neither is left pointing at something gone.
  QByteArray data_;
  QBuffer buffer_;
  QImageReader reader_;
};

// A GIF is drawn on its logical screen, which its header names apart from its first frame's size
// (the one Qt's reader tells): a tiny frame on a screen of 65,535 by 65,535 pixels would pass.
bool gifScreenWithinPixels(std::string_view bytes, std::int64_t maxPixels) {
  const std::optional<QSize> screen = rasterImageSize(bytes, ImageFormat::gif);
  return screen && withinPixels(screen->width(), screen->height(), maxPixels);
}

std::optional<QImage> decodeRaster(std::string_view bytes, ImageFormat format,
                                   const ImageDecoding& decoding) {
  if (format == ImageFormat::gif && !gifScreenWithinPixels(bytes, decoding.maxPixels)) return std::nullopt;
  SingleFormatReader single(bytes, format);
  QImageReader& reader = single.reader();
  // A quarter turn swaps width and height but not their product, so the pixel bound holds either
  // way.
  reader.setAutoTransform(decoding.autoTransform);
  if (!reader.canRead()) return std::nullopt;
  // A reader that cannot tell the size first is not trusted with the decoding.
  const QSize size = reader.size();
  if (!size.isValid() || !withinPixels(size.width(), size.height(), decoding.maxPixels)) return std::nullopt;
  // The full pixel memory is needed only from here on, which is why the size checks come first.
  QImage image = reader.read();
  // Whatever a header said, what came out is held to the bound too.
  if (image.isNull() || !withinPixels(image.width(), image.height(), decoding.maxPixels)) return std::nullopt;
  return image;
}

// Decodes the primary image only. Each raw pointer goes into its owner right after the call that
// filled it succeeds, so later early returns release it; the context is declared first and
// therefore freed last.
std::optional<QImage> decodeHeif(std::string_view bytes, std::int64_t maxPixels) {
  platform::HeifContextPtr context(heif_context_alloc());
  if (!context ||
      heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
          heif_error_Ok)
    return std::nullopt;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
    return std::nullopt;
  platform::HeifHandlePtr handle(rawHandle);
  if (!withinPixels(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()),
                    maxPixels))
    return std::nullopt;
  heif_image* rawImage = nullptr;
  // Interleaved RGBA at eight bits a channel is the layout Format_RGBA8888 expects below.
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
          .code != heif_error_Ok)
    return std::nullopt;
  platform::HeifImagePtr image(rawImage);
  int stride = 0;
  // Rows may be padded beyond width * 4 bytes, so the stride has to go to QImage along with the
  // pixels.
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || !withinPixels(width, height, maxPixels)) return std::nullopt;
  // The copy owns its pixels; the decoder's go with the image.
  return QImage(pixels, width, height, stride, QImage::Format_RGBA8888).copy();
}

// The document's own size, scaled down to fit the bounds.
std::optional<QSize> svgDrawingSize(QSize size, std::int64_t maxPixels) {
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  const double width = size.width();
  const double height = size.height();
  // The tighter of the pixel and side limits decides, and a drawing is never enlarged. With
  // 16,000,000 pixels allowed, 8000 by 8000 gets the scale sqrt(0.25) = 0.5 and becomes 4000 by
  // 4000; 16384 by 100 is held by its side, 8192 / 16384 = 0.5, and becomes 8192 by 50.
  const double pixels = static_cast<double>(std::min(maxPixels, kMaxSvgPixels));
  double scale = std::min(1.0, std::sqrt(pixels / (width * height)));
  scale = std::min({scale, kMaxSvgSide / width, kMaxSvgSide / height});
  // Rounding down could leave a thin drawing with no height: 16384 by 1 at scale 0.5 would give 0,
  // which is raised to 1.
  const int drawnWidth = std::max(1, static_cast<int>(std::floor(width * scale)));
  const int drawnHeight = std::max(1, static_cast<int>(std::floor(height * scale)));
  return QSize(drawnWidth, drawnHeight);
}

std::optional<QImage> drawSvg(std::string_view bytes, std::int64_t maxPixels) {
  // Checked before any parsing, so the window's thread does not even pay for the rewrite.
  if (onWindowThread()) return std::nullopt;
  const std::optional<QByteArray> document = selfContainedSvg(bytes);
  if (!document) return std::nullopt;
  QSvgRenderer renderer(*document);
  if (!renderer.isValid()) return std::nullopt;
  const std::optional<QSize> size = svgDrawingSize(renderer.defaultSize(), maxPixels);
  if (!size) return std::nullopt;
  QImage image(*size, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  // A new QImage holds uninitialised pixels, which would show wherever the SVG draws nothing.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  // Painting must end before the image is handed back, since the painter still refers to it.
  painter.end();
  return image;
}

}  // namespace

// Without an application object there is no window thread, so the answer is false and SVG drawing
// is allowed.
bool onWindowThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

std::optional<ImageFormat> imageFormatOfBytes(std::string_view bytes, ImageFormats taken) {
  struct Signature {
    ImageFormat format;
    bool (*matches)(std::string_view);
  };
  static constexpr Signature kSignatures[] = {
      {ImageFormat::png, [](std::string_view b) { return startsWith(b, "\x89PNG\r\n\x1a\n"); }},
      {ImageFormat::jpeg, [](std::string_view b) { return startsWith(b, "\xff\xd8\xff"); }},
      {ImageFormat::gif,
       [](std::string_view b) { return startsWith(b, "GIF87a") || startsWith(b, "GIF89a"); }},
      {ImageFormat::webp,
       [](std::string_view b) {
         // The length test must come first: substr(8, 4) throws when fewer than 8 bytes are there.
         return b.size() >= 12 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP";
       }},
      {ImageFormat::bmp, [](std::string_view b) { return startsWith(b, "BM"); }},
      {ImageFormat::tiff,
       [](std::string_view b) {
         using namespace std::string_view_literals;
         // The sv suffix keeps the zero bytes. As a plain C string "MM\0*" would end after "MM"
         // and match far too much.
         return startsWith(b, "II*\0"sv) || startsWith(b, "MM\0*"sv) || startsWith(b, "II+\0"sv) ||
                startsWith(b, "MM\0+"sv);
       }},
      {ImageFormat::heif, isHeif},
  };
  // A format outside the taken set is skipped even when its signature fits. PNG bytes with only
  // JPEG and SVG taken thus come out as SVG, and the SVG step has to refuse them.
  for (const Signature& signature : kSignatures) {
    if (taken.contains(signature.format) && signature.matches(bytes)) return signature.format;
  }
  if (taken.contains(ImageFormat::svg) && !bytes.empty()) return ImageFormat::svg;
  return std::nullopt;
}

std::optional<QSize> rasterImageSize(std::string_view bytes, ImageFormat format) {
  if (qtFormatName(format) == nullptr) return std::nullopt;
  if (format == ImageFormat::gif) {
    if (bytes.size() < 10) return std::nullopt;
    // char may be signed, so without the cast a byte such as 0xFF would become -1 and spoil the
    // sum.
    const auto at = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    // The sides are little-endian 16-bit numbers at offsets 6 and 8: bytes 0x40 0x01 give 64 + 256
    // = 320. A zero side is returned as it is; decodeRaster() refuses it through withinPixels().
    return QSize(at(6) | (at(7) << 8), at(8) | (at(9) << 8));
  }
  SingleFormatReader single(bytes, format);
  if (!single.reader().canRead()) return std::nullopt;
  const QSize size = single.reader().size();
  if (!size.isValid()) return std::nullopt;
  return size;
}

// A maxPixels left at its default of 0 refuses every raster and HEIF image, as no positive width
// fits.
std::optional<QImage> decodeBoundedImage(std::string_view bytes, const ImageDecoding& decoding) {
  const std::optional<ImageFormat> format = imageFormatOfBytes(bytes, decoding.taken);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::heif:
      return decodeHeif(bytes, decoding.maxPixels);
    case ImageFormat::svg:
      return drawSvg(bytes, decoding.maxPixels);
    default:
      return decodeRaster(bytes, *format, decoding);
  }
}

}  // namespace quorvel
