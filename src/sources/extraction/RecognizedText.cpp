/*
 * Converts a pixel box to fractions of the image size, flipping the y axis.
 */
#include "sources/extraction/RecognizedText.h"

namespace quorvel {

NormalizedRect normalizedRectFromPixelBox(int left, int top, int right, int bottom, int imageWidth,
                                          int imageHeight) {
  if (imageWidth <= 0 || imageHeight <= 0) return {};
  const double width = imageWidth;
  const double height = imageHeight;
  // With height 200, top 20 and bottom 50 give y 0.75 and height 0.15.
  return NormalizedRect{.x = left / width,
                        .y = 1.0 - bottom / height,
                        .width = (right - left) / width,
                        .height = (bottom - top) / height};
}

}  // namespace quorvel
