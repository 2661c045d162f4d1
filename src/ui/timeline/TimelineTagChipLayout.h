// The tag chips of an item row: a run of tag names set against the end of the free space after
// the title, each a hit target that adds its tag to the search. The layout is made once per row
// width and set of values from font values measured once (the tag font is fixed pitch, so a chip
// is its character count times the width of one character) and kept until something moves the
// chips or changes their room. Coordinates are points in the row's own frame, origin at its top
// left, y growing downwards. Main queue, like the row that keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/TimelineTableSurface.h"

namespace quorvel {

// Measured once in the tag font.
struct TimelineTagFontMetrics {
  // The width of "W".
  double charWidth = 0;
  // The width of ", ".
  double commaWidth = 0;
  // The height of the font's bounding box.
  double boundingHeight = 0;
  double capHeight = 0;
};

struct TimelineTagLayoutCache {
  struct Position {
    // Possibly shortened.
    std::string tag;
    double x = 0;
    double width = 0;
    bool isExplicit = false;
    bool operator==(const Position&) const = default;
  };
  struct TagRect {
    // The full tag name.
    std::string tag;
    TimelineRect rect;
    bool operator==(const TagRect&) const = default;
  };

  // The tags the layout was made for; empty when nothing could be laid out.
  std::vector<FlatTimelineSnapshot::TagInfo> tags;
  // 0 when under the minimum room.
  double availableWidth = 0;
  std::int64_t drawCount = 0;
  std::vector<Position> positions;
  double totalWidth = 0;
  std::vector<TagRect> tagRects;
  // The top of the chips' text.
  double textY = 0;

  bool operator==(const TimelineTagLayoutCache&) const = default;
};

struct TimelineTagLayoutInput {
  std::vector<FlatTimelineSnapshot::TagInfo> tags;
  bool hasLLMTags = false;
  std::int64_t processingState = 0;
  bool isEmptyContent = false;
  bool hasRelevanceScore = false;
  double titleX = 0;
  double titleFrameWidth = 0;
  // The title's text width in its font.
  double titleTextWidth = 0;
  double timeX = 0;
  double timeFrameWidth = 0;
  double boundsHeight = 0;
};

// Below this much room no chips are drawn.
inline constexpr double kTimelineTagMinimumRoom = 40;
// At most this many tags are considered.
inline constexpr std::size_t kTimelineTagMaximumCount = 32;

// A name of more than 18 characters becomes its first 15 and "…".
std::string truncateTag(std::string_view name);

// None while the title or the time field has no width yet: the layout has to be made later.
std::optional<TimelineTagLayoutCache> calculateTagLayout(const TimelineTagLayoutInput& input,
                                                         const TimelineTagFontMetrics& metrics);

// One row's chip layout across width changes, with the chip under the pointer.
class TimelineTagChipState {
 public:
  // A width step of 0.5 points or less, or one that ends within 0.5 points of the width the layout
  // was last dropped for, keeps the layout; a width that is not finite is ignored. True when the
  // layout was dropped.
  bool noteWidth(double newWidth);
  // Drops the layout and the hover, as any change that moves the chips does.
  void invalidate();
  // Makes the layout when there is none (or one is owed); true when one is stored now.
  bool ensureLayout(const TimelineTagLayoutInput& input, const TimelineTagFontMetrics& metrics);

  const std::optional<TimelineTagLayoutCache>& layout() const { return cache_; }
  bool needsDeferredTagLayout() const { return needsDeferredTagLayout_; }
  double lastFrameWidth() const { return lastFrameWidth_; }
  // The index of the first chip whose hit rectangle holds the point.
  std::optional<std::size_t> tagIndexAt(double x, double y) const;
  // The full name of the chip under the point, for a click.
  std::optional<std::string> tagAt(double x, double y) const;
  // True when the hovered chip changed and the row has to be drawn again.
  bool setHoverPoint(std::optional<std::pair<double, double>> point);
  std::optional<std::size_t> hoveredTagIndex() const { return hoveredTagIndex_; }

 private:
  void dropLayout();

  std::optional<TimelineTagLayoutCache> cache_;
  bool needsDeferredTagLayout_ = false;
  double frameWidth_ = 0;
  double lastFrameWidth_ = 0;
  std::optional<std::size_t> hoveredTagIndex_;
};

}  // namespace quorvel
