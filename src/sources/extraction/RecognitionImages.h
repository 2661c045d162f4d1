// Images handed to text recognition: image files decoded with leptonica (png, jpeg, gif, bmp, tiff,
// webp) or libheif (heic, heif), and PDF pages as the PDF text reader's process drew them
// (PdfText/PdfPageDrawing.h). Every bitmap is kept to at most kMaxRecognitionPixels: a file's
// dimensions are read from its header before anything is decoded, and a page is drawn at twice its
// size in points only when that fits, else at the largest scale that does. A small file of huge
// dimensions or a huge page would otherwise need gigabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "PdfText/PdfPageDrawing.h"

struct Pix;

namespace quorvel {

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

struct RenderedPage {
  PixPtr image;
  // Dots per inch of the drawing, for the recogniser.
  int resolution = 0;
};

// A drawn page's rows of 8-bit grey (width bytes each, top to bottom) as an image for recognition;
// no image when the rows are not width by height bytes or past kMaxRecognitionPixels.
RenderedPage pageImageForRecognition(int width, int height, int dotsPerInch, std::string_view greyRows);

}  // namespace quorvel
