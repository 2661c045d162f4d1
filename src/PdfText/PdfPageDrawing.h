// How the PDF text reader's process (QuorvelPdfText) draws a page for text recognition: the media
// box on white in 8-bit grey, at twice its size in points when the bitmap then holds at most
// kMaxRecognitionPixels, else at the largest scale that does. A huge page would otherwise need
// gigabytes; a page whose drawing takes minutes (forms nested in forms) is the process's to be
// killed for, not the program's.
#pragma once

#include <cstdint>
#include <optional>

namespace poppler {
class image;
class page;
}  // namespace poppler

namespace quorvel {

inline constexpr std::int64_t kMaxRecognitionPixels = 64'000'000;

// The scale (1 = 72 dots per inch) at which a page of this size in points is drawn: 2 when the
// bitmap then holds at most kMaxRecognitionPixels, else the largest scale that keeps it there.
// Nothing when the page's doubled size is not a finite number within the range of int.
std::optional<double> pageRecognitionScale(double widthPoints, double heightPoints);

// The page drawn at pageRecognitionScale, in poppler's 8-bit grey format, with its dots per inch;
// an invalid image (and 0) when it cannot be drawn within the budget or the memory the process
// may have.
poppler::image drawPageForRecognition(const poppler::page& page, int& dotsPerInch);

}  // namespace quorvel
