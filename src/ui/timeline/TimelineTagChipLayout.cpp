/*
 * Works out which tag chips fit between a row's title and its time, where they are drawn and hit,
 * and which one the pointer is over. The layout is calculated from text widths and frames alone;
 * the chip state caches it and drops it, together with the hovered index, on a width change or an
 * invalidation. After a drop, ensureLayout must succeed before a point finds a chip again.
 */
#include "ui/timeline/TimelineTagChipLayout.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text/TextUtils.h"
#include "database/processing/PipelineProcessingState.h"
#include "ui/timeline/TimelineItemCellLayout.h"

namespace quorvel {

namespace {

// Names of up to 18 characters stay whole; one of 19 becomes 15 plus the ellipsis, 16 in all.
constexpr std::int64_t kTagFullLength = 18;
constexpr std::int64_t kTagShortenedLength = 15;
constexpr std::string_view kTagEllipsis = "\u2026";
constexpr double kTagTitleGap = 6;
constexpr double kTagHitInset = 4;
// Smaller width changes keep the chips.
constexpr double kTagWidthTolerance = 0.5;

bool showsTagChips(const TimelineTagLayoutInput& input) {
  return input.hasLLMTags ||
         pipelineProcessingStateFrom(input.processingState) == PipelineProcessingState::complete ||
         input.isEmptyContent;
}

bool rectContains(const TimelineRect& rect, double x, double y) {
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

}  // namespace

std::string truncateTag(std::string_view name) {
  if (characterCount(name) <= kTagFullLength) return std::string(name);
  std::string shortened(characterPrefix(name, kTagShortenedLength));
  shortened += kTagEllipsis;
  return shortened;
}

std::optional<TimelineTagLayoutCache> calculateTagLayout(const TimelineTagLayoutInput& input,
                                                         const TimelineTagFontMetrics& metrics) {
  // No value means the frames have no width yet and the layout is to be tried again; the empty
  // cache returned further down is a finished answer without chips.
  if (input.titleFrameWidth <= 0 || input.timeFrameWidth <= 0) return std::nullopt;
  // A clipped title counts by its frame: text of 200 in a frame of 150 at x 20 lets chips start at
  // 20 + 150 + 6 = 176.
  const double titleWidth = std::min(input.titleTextWidth, input.titleFrameWidth);
  const double end = input.timeX - (input.hasRelevanceScore ? TimelineItemCellGeometry::kChipGapWithRing
                                                            : TimelineItemCellGeometry::kChipGapWithoutRing);
  const double startLimit = input.titleX + titleWidth + kTagTitleGap;
  const double room = std::max(0.0, end - startLimit);
  TimelineTagLayoutCache cache;
  if (room < kTimelineTagMinimumRoom) return cache;
  cache.availableWidth = room;
  if (!showsTagChips(input) || input.tags.empty()) return cache;

  const std::size_t considered = std::min(input.tags.size(), kTimelineTagMaximumCount);
  std::vector<std::string> texts;
  std::vector<double> widths;
  double running = 0;
  std::size_t drawCount = 0;
  for (std::size_t index = 0; index < considered; ++index) {
    std::string text = truncateTag(input.tags[index].name);
    const double width = metrics.charWidth * static_cast<double>(characterCount(text));
    // Every considered tag but the last must fit with its comma. With room 100, characters 6 wide
    // and commas 8, names of 5 and 6 characters take 38 and 44; a last one of 7 would add 42 and
    // pass 100, so two are drawn.
    const double share = width + (index + 1 == considered ? 0 : metrics.commaWidth);
    // Stopping here, not skipping, keeps the drawn tags a prefix, so index also fits input.tags
    // below.
    if (running + share > room) break;
    running += share;
    texts.push_back(std::move(text));
    widths.push_back(width);
    ++drawCount;
  }
  cache.tags = input.tags;
  if (drawCount == 0) return cache;

  // Set in screen coordinates: the text's box is centred on the row; the hit rectangle spans the
  // capitals with 4 points to spare above and below the box's baseline side.
  cache.textY = std::round(input.boundsHeight / 2 - metrics.boundingHeight * 0.5);
  const double hitHeight = metrics.capHeight + 2 * kTagHitInset;
  // Bounds 40, box 16 and capitals 10 give textY 12, height 18 and top 12 + 16 + 4 - 18 = 14.
  const double hitY = cache.textY + metrics.boundingHeight + kTagHitInset - hitHeight;
  double x = end - running;
  for (std::size_t index = 0; index < drawCount; ++index) {
    cache.positions.push_back({texts[index], x, widths[index], input.tags[index].isExplicit});
    // Carries the full name, so a hit on a shortened chip reports the whole tag.
    cache.tagRects.push_back({input.tags[index].name, {x, hitY, widths[index], hitHeight}});
    if (index + 1 < drawCount) x += widths[index] + metrics.commaWidth;
  }
  cache.drawCount = static_cast<std::int64_t>(drawCount);
  cache.totalWidth = running;
  return cache;
}

bool TimelineTagChipState::noteWidth(double newWidth) {
  const double oldWidth = frameWidth_;
  frameWidth_ = newWidth;
  if (!std::isfinite(newWidth) || !(std::abs(newWidth - oldWidth) > kTagWidthTolerance)) return false;
  // A width that goes from 300 to infinity and back to 300 keeps the chips.
  if (std::abs(newWidth - lastFrameWidth_) < kTagWidthTolerance) return false;
  lastFrameWidth_ = newWidth;
  dropLayout();
  needsDeferredTagLayout_ = true;
  return true;
}

void TimelineTagChipState::invalidate() { dropLayout(); }

void TimelineTagChipState::dropLayout() {
  // The hovered index points into the cached rectangles, so both go together.
  cache_.reset();
  hoveredTagIndex_.reset();
}

bool TimelineTagChipState::ensureLayout(const TimelineTagLayoutInput& input,
                                        const TimelineTagFontMetrics& metrics) {
  // A kept layout is not compared with input, so changed tags or titles need invalidate first.
  if (cache_ && !needsDeferredTagLayout_) return true;
  std::optional<TimelineTagLayoutCache> made = calculateTagLayout(input, metrics);
  needsDeferredTagLayout_ = !made.has_value();
  if (!made) return false;
  cache_ = std::move(made);
  hoveredTagIndex_.reset();
  return true;
}

std::optional<std::size_t> TimelineTagChipState::tagIndexAt(double x, double y) const {
  if (!cache_) return std::nullopt;
  for (std::size_t index = 0; index < cache_->tagRects.size(); ++index) {
    if (rectContains(cache_->tagRects[index].rect, x, y)) return index;
  }
  return std::nullopt;
}

std::optional<std::string> TimelineTagChipState::tagAt(double x, double y) const {
  const std::optional<std::size_t> index = tagIndexAt(x, y);
  if (!index) return std::nullopt;
  return cache_->tagRects[*index].tag;
}

bool TimelineTagChipState::setHoverPoint(std::optional<std::pair<double, double>> point) {
  const std::optional<std::size_t> index = point ? tagIndexAt(point->first, point->second) : std::nullopt;
  // Moves within one chip return false; no point, or no layout, clears the hover.
  if (index == hoveredTagIndex_) return false;
  hoveredTagIndex_ = index;
  return true;
}

}  // namespace quorvel
