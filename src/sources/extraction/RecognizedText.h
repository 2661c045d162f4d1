// Lines of recognised text with where they stand on the image, in the normalised coordinates the
// paragraph rules are written for: 0 to 1 on both axes, origin at the lower-left corner, y growing
// upwards, whatever the image's size.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double maxY() const { return y + height; }

  bool operator==(const NormalizedRect&) const = default;
};

// A pixel box (left, top, right and bottom edges, origin at the top-left corner, y growing
// downwards) of an image of the given size, as a normalised rectangle.
NormalizedRect normalizedRectFromPixelBox(int left, int top, int right, int bottom, int imageWidth,
                                          int imageHeight);

struct RecognizedLine {
  std::string text;
  NormalizedRect boundingBox;

  bool operator==(const RecognizedLine&) const = default;
};

// One line as the recogniser reports it: its best reading, when it has one, and its box.
struct RecognizedTextObservation {
  std::optional<std::string> topCandidate;
  NormalizedRect boundingBox;
};

}  // namespace quorvel
