// TextExtractor's joining of recognised lines into text with paragraph breaks.
#include "sources/extraction/TextExtractor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// Tops closer than this count as one row, read left to right.
constexpr double kSameRowTolerance = 0.001;
// A gap must exceed this multiple of the median gap to break a paragraph.
constexpr double kParagraphGapFactor = 1.8;
// A floor in the boxes' normalised units, so that in tightly set text small differences in spacing
// don't split a paragraph.
constexpr double kMinimumParagraphGap = 0.015;

std::string joinedByLineFeeds(const std::vector<RecognizedLine>& lines) {
  std::string text;
  for (const RecognizedLine& line : lines) {
    if (!text.empty()) text += '\n';
    text += line.text;
  }
  return text;
}

}  // namespace

std::string TextExtractor::joinObservationsWithParagraphDetection(
    const std::vector<RecognizedTextObservation>& observations) {
  std::vector<RecognizedLine> lines;
  lines.reserve(observations.size());
  for (const RecognizedTextObservation& observation : observations) {
    if (!observation.topCandidate) continue;
    lines.push_back(
        RecognizedLine{.text = *observation.topCandidate, .boundingBox = observation.boundingBox});
  }
  return joinRecognizedLinesWithParagraphDetection(std::move(lines));
}

// Trims and sorts the lines, then measures the gap above each one against the median gap to choose
// between a line break and a blank line.
std::string TextExtractor::joinRecognizedLinesWithParagraphDetection(std::vector<RecognizedLine> lines) {
  std::vector<RecognizedLine> kept;
  kept.reserve(lines.size());
  for (RecognizedLine& line : lines) {
    // Trimmed before the gaps are measured, so a line of mere white space neither adds an empty
    // row nor splits a real gap in two.
    line.text = trimWhitespaceAndNewlines(line.text);
    if (!line.text.empty()) kept.push_back(std::move(line));
  }
  if (kept.empty()) return {};

  // The tolerance makes this order intransitive (a ~ b and b ~ c, yet a before c). std::sort may
  // then run past the range; stable_sort's insertion and merge steps never leave it.
  std::stable_sort(kept.begin(), kept.end(), [](const RecognizedLine& a, const RecognizedLine& b) {
    // y grows upwards in these boxes: maxY is a line's top edge, and the larger top comes first.
    const double topA = a.boundingBox.maxY();
    const double topB = b.boundingBox.maxY();
    if (std::abs(topA - topB) > kSameRowTolerance) return topA > topB;
    return a.boundingBox.minX() < b.boundingBox.minX();
  });
  // Two lines have a single gap, which is its own median and can't exceed 1.8 times itself.
  if (kept.size() < 3) return joinedByLineFeeds(kept);

  std::vector<double> gaps(kept.size(), 0);
  std::vector<double> positiveGaps;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // gaps[i] is the space above line i. Pieces of one row overlap vertically and give a negative
    // value, which stays out of the median.
    gaps[i] = kept[i - 1].boundingBox.minY() - kept[i].boundingBox.maxY();
    if (gaps[i] > 0) positiveGaps.push_back(gaps[i]);
  }
  const double typicalGap = median(positiveGaps);
  if (positiveGaps.empty() || !(typicalGap > 0)) return joinedByLineFeeds(kept);
  // Gaps of 0.01, 0.01 and 0.04 have the median 0.01 and the threshold 0.018, so only the last
  // starts a paragraph. With a median of 0.005 the product is 0.009 and the floor of 0.015
  // applies.
  const double threshold = std::max(kParagraphGapFactor * typicalGap, kMinimumParagraphGap);

  std::string text = kept.front().text;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    text += gaps[i] >= 0 && gaps[i] > threshold ? "\n\n" : "\n";
    text += kept[i].text;
  }
  return text;
}

// Takes its own copy because it sorts. An even count averages the middle two: 0.01, 0.02, 0.04,
// 0.05 gives 0.03.
double TextExtractor::median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

}  // namespace quorvel
