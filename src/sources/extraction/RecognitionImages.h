// Images handed to text recognition: image files decoded with leptonica (png, jpeg, gif, bmp, tiff,
// webp) or libheif (heic, heif), and PDF pages drawn with poppler. Every bitmap is kept to at most
// kMaxRecognitionPixels: a file's dimensions are read from its header before anything is decoded,
// and a page is drawn at twice its size in points only when that fits, else at the largest scale
// that does. A small file of huge dimensions or a huge page would otherwise need gigabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

struct Pix;

namespace poppler {
class page;
}

namespace quorvel {

inline constexpr std::int64_t kMaxRecognitionPixels = 64'000'000;

struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The decoded image; nothing when it cannot be read or decoded, or its header names more than
// kMaxRecognitionPixels (overBudget, when given, tells that case: such a file is never read).
// extension is lower-cased: "heic" and "heif" go to libheif, everything else to leptonica, which
// tells the format from the content.
PixPtr loadImageForRecognition(const std::filesystem::path& file, std::string_view extension,
                               bool* overBudget = nullptr);

// The image as recognition takes it: no colour map, 1, 8 or 32 bits per pixel, and transparency
// laid over white. Nothing when it cannot be converted.
PixPtr imageForRecognition(PixPtr image);

// The scale (1 = 72 dots per inch) at which a page of this size in points is drawn: 2 when the
// bitmap then holds at most kMaxRecognitionPixels, else the largest scale that keeps it there.
// Nothing when the page's doubled size is not a finite number within the range of int.
std::optional<double> pageRecognitionScale(double widthPoints, double heightPoints);

struct RenderedPage {
  PixPtr image;
  // Dots per inch of the drawing, for the recogniser.
  int resolution = 0;
};

// The page's media box drawn on white in 8-bit grey at pageRecognitionScale; no image when the page
// cannot be drawn.
RenderedPage renderPageForRecognition(const poppler::page& page);

}  // namespace quorvel
