// PDFs and images drawn at run time with cairo in DejaVu Sans, for the extraction tests and
// benchmarks: PDFs with a text layer of chosen texts, images of known words in the formats text
// recognition reads (PNG from cairo; JPEG, GIF, BMP, TIFF and WebP through leptonica; HEIC through
// libheif), and "scanned" PDFs whose pages are such images without any text layer.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <leptonica/allheaders.h>
#include <libheif/heif.h>

namespace quorvel::testing_support {

inline constexpr const char* kFixtureFont = "DejaVu Sans";

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

struct CairoDeleter {
  void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

inline void useFixtureFont(cairo_t* cairo, double size) {
  cairo_select_font_face(cairo, kFixtureFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cairo, size);
}

// A PDF of A4 pages with one text per page, set in 9-point lines of at most bytesPerLine bytes
// (cut between characters, not between words); an empty text is a page without any text.
inline void writeTextPdf(const std::filesystem::path& file, const std::vector<std::string>& pageTexts,
                         std::size_t bytesPerLine = 90) {
  CairoSurface surface(cairo_pdf_surface_create(file.c_str(), 595, 842));
  Cairo cairo(cairo_create(surface.get()));
  useFixtureFont(cairo.get(), 9);
  for (const std::string& text : pageTexts) {
    double y = 40;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = std::min(text.size(), start + bytesPerLine);
      // Never inside a UTF-8 sequence.
      while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
      cairo_move_to(cairo.get(), 30, y);
      cairo_show_text(cairo.get(), text.substr(start, end - start).c_str());
      start = end;
      y += 12;
      if (y > 820) {
        cairo_show_page(cairo.get());
        y = 40;
      }
    }
    cairo_show_page(cairo.get());
  }
  cairo.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("PDF not written");
}

// A deck of slides (720 by 405 points, one a page), each a single line set at fontSize points: a
// text layer as sparse as a presentation's, over text large enough to be recognised.
inline void writeSlidesPdf(const std::filesystem::path& file, const std::vector<std::string>& slides,
                           double fontSize = 28) {
  CairoSurface surface(cairo_pdf_surface_create(file.c_str(), 720, 405));
  Cairo cairo(cairo_create(surface.get()));
  useFixtureFont(cairo.get(), fontSize);
  for (const std::string& slide : slides) {
    cairo_move_to(cairo.get(), 60, 200);
    cairo_show_text(cairo.get(), slide.c_str());
    cairo_show_page(cairo.get());
  }
  cairo.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("PDF not written");
}

struct TextImageOptions {
  double fontSize = 36;
  // A transparent ground instead of white (black text either way).
  bool transparent = false;
  int margin = 24;
};

// The lines in black on white (or on nothing), one under the other; an empty list gives a blank
// image of 400 by 200 pixels.
inline CairoSurface drawTextImage(const std::vector<std::string>& lines,
                                  const TextImageOptions& options = {}) {
  double width = 400;
  double height = 200;
  if (!lines.empty()) {
    CairoSurface probe(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    Cairo measure(cairo_create(probe.get()));
    useFixtureFont(measure.get(), options.fontSize);
    double widest = 0;
    for (const std::string& line : lines) {
      cairo_text_extents_t extents;
      cairo_text_extents(measure.get(), line.c_str(), &extents);
      widest = std::max(widest, extents.x_advance);
    }
    width = widest + 2 * options.margin;
    height = static_cast<double>(lines.size()) * options.fontSize * 1.6 + 2 * options.margin;
  }
  // Even sides, which HEVC's chroma layout needs.
  const int pixelWidth = (static_cast<int>(width) + 1) / 2 * 2;
  const int pixelHeight = (static_cast<int>(height) + 1) / 2 * 2;
  CairoSurface surface(cairo_image_surface_create(
      options.transparent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, pixelWidth, pixelHeight));
  Cairo cairo(cairo_create(surface.get()));
  if (!options.transparent) {
    cairo_set_source_rgb(cairo.get(), 1, 1, 1);
    cairo_paint(cairo.get());
  }
  cairo_set_source_rgba(cairo.get(), 0, 0, 0, 1);
  useFixtureFont(cairo.get(), options.fontSize);
  double y = options.margin + options.fontSize;
  for (const std::string& line : lines) {
    cairo_move_to(cairo.get(), options.margin, y);
    cairo_show_text(cairo.get(), line.c_str());
    y += options.fontSize * 1.6;
  }
  cairo_surface_flush(surface.get());
  return surface;
}

inline void writeTextPng(const std::filesystem::path& file, const std::vector<std::string>& lines,
                         const TextImageOptions& options = {}) {
  CairoSurface surface = drawTextImage(lines, options);
  if (cairo_surface_write_to_png(surface.get(), file.c_str()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("PNG not written");
  }
}

// The image's pixels as a 32-bit leptonica image (alpha ignored).
inline PIX* pixOfSurface(cairo_surface_t* surface) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  PIX* pix = pixCreate(width, height, 32);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      pixSetRGBPixel(pix, x, y, (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff);
    }
  }
  return pix;
}

// leptonica's format numbers: IFF_JFIF_JPEG, IFF_GIF, IFF_BMP, IFF_TIFF, IFF_WEBP, IFF_PNG.
inline void writeTextImage(const std::filesystem::path& file, const std::vector<std::string>& lines,
                           int leptonicaFormat) {
  CairoSurface surface = drawTextImage(lines);
  PIX* pix = pixOfSurface(surface.get());
  const int failed = pixWrite(file.c_str(), pix, leptonicaFormat);
  pixDestroy(&pix);
  if (failed != 0) throw std::runtime_error("image not written");
}

// A HEIC (HEVC in a HEIF container) of the lines.
inline void writeTextHeic(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  CairoSurface surface = drawTextImage(lines);
  const int width = cairo_image_surface_get_width(surface.get());
  const int height = cairo_image_surface_get_height(surface.get());
  const int sourceStride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* source = cairo_image_surface_get_data(surface.get());

  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(source + static_cast<std::ptrdiff_t>(y) * sourceStride);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = plane + static_cast<std::ptrdiff_t>(y) * stride + 3 * x;
      pixel[0] = (row[x] >> 16) & 0xff;
      pixel[1] = (row[x] >> 8) & 0xff;
      pixel[2] = row[x] & 0xff;
    }
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  if (encoder == nullptr) throw std::runtime_error("no HEVC encoder");
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_encoder_set_logging_level(encoder, 0);
  heif_context_encode_image(context, image, encoder, nullptr, nullptr);
  const heif_error written = heif_context_write_to_file(context, file.c_str());
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(context);
  if (written.code != heif_error_Ok) throw std::runtime_error("HEIC not written");
}

// A PDF without a text layer whose pages each show an image of their lines, drawn at 144 dots per
// inch so that a page drawn at twice its size in points gives the image back pixel for pixel.
inline void writeScannedPdf(const std::filesystem::path& file,
                            const std::vector<std::vector<std::string>>& pages) {
  CairoSurface pdf(cairo_pdf_surface_create(file.c_str(), 100, 100));
  Cairo cairo(cairo_create(pdf.get()));
  for (const std::vector<std::string>& lines : pages) {
    CairoSurface image = drawTextImage(lines);
    const double width = cairo_image_surface_get_width(image.get()) / 2.0;
    const double height = cairo_image_surface_get_height(image.get()) / 2.0;
    cairo_pdf_surface_set_size(pdf.get(), width, height);
    cairo_save(cairo.get());
    cairo_scale(cairo.get(), 0.5, 0.5);
    cairo_set_source_surface(cairo.get(), image.get(), 0, 0);
    cairo_paint(cairo.get());
    cairo_restore(cairo.get());
    cairo_show_page(cairo.get());
  }
  cairo.reset();
  cairo_surface_finish(pdf.get());
  if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("PDF not written");
}

// A blank PDF page of the given size in points.
inline void writeBlankPdf(const std::filesystem::path& file, double widthPoints, double heightPoints) {
  CairoSurface pdf(cairo_pdf_surface_create(file.c_str(), widthPoints, heightPoints));
  Cairo cairo(cairo_create(pdf.get()));
  cairo_show_page(cairo.get());
  cairo.reset();
  cairo_surface_finish(pdf.get());
}

}  // namespace quorvel::testing_support
