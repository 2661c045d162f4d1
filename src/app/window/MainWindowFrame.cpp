/*
 * Computes the window's default frame, turns frames into stored text and back, and decides when a
 * stored frame may be used, saved or given up. Nothing here keeps state or touches a window;
 * results depend on the arguments and the header's constants. The restore decision only asks
 * whether the stored text is blank, so text it sends to restoring can still be refused by
 * usableStoredFrame, which parses first and then checks size and position.
 */
#include "app/window/MainWindowFrame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace quorvel::main_window_frame {

namespace {

bool isFrameSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Wide arithmetic: stored frames may hold any int, and their far edges must not overflow.
bool overlaps(const FrameRect& a, const FrameRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  // Strict comparisons: a frame at x 1200 beside a screen covering 0 to 1200 has left and right
  // both 1200, so touching edges do not count.
  return right > left && bottom > top;
}

FrameRect defaultFrame(const std::optional<FrameRect>& mainScreen) {
  const FrameRect screen = mainScreen.value_or(kFallbackScreen);
  // The fallback screen of 1200 by 800 gives 960 by 640 at (120, 80). On a screen 700 wide, 560 is
  // raised to 800 and x moves by (700 - 800) / 2 = -50, so the window sticks out equally on both
  // sides.
  const int width = std::max(kMinimumFrameSize.width, static_cast<int>(std::lround(screen.width * 0.8)));
  const int height = std::max(kMinimumFrameSize.height, static_cast<int>(std::lround(screen.height * 0.8)));
  return FrameRect{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2, width,
                   height};
}

std::string formatFrameString(const FrameRect& frame) {
  // Integer conversion by to_string never groups digits, whatever the locale.
  return std::to_string(frame.x) + " " + std::to_string(frame.y) + " " + std::to_string(frame.width) + " " +
         std::to_string(frame.height);
}

std::optional<FrameRect> parseFrameString(std::string_view text) {
  std::array<int, 4> values{};
  std::size_t count = 0;
  std::size_t position = 0;
  while (true) {
    while (position < text.size() && isFrameSpace(text[position])) ++position;
    if (position == text.size()) break;
    std::size_t end = position;
    while (end < text.size() && !isFrameSpace(text[end])) ++end;
    // A fifth word is refused before from_chars could write past the end of values.
    if (count == values.size()) return std::nullopt;
    const char* first = text.data() + position;
    const char* last = text.data() + end;
    const auto [stop, error] = std::from_chars(first, last, values[count]);
    // from_chars stops at the first character it cannot use, so "12px" parses as 12 with stop
    // short of last and is refused; a number too large for int sets error instead.
    if (error != std::errc() || stop != last) return std::nullopt;
    ++count;
    position = end;
  }
  if (count != values.size() || values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return FrameRect{values[0], values[1], values[2], values[3]};
}

std::optional<FrameRect> usableStoredFrame(std::string_view text, const std::vector<FrameRect>& screens) {
  const std::optional<FrameRect> frame = parseFrameString(text);
  if (!frame) return std::nullopt;
  if (frame->width < kMinimumFrameSize.width || frame->height < kMinimumFrameSize.height) return std::nullopt;
  const bool onScreen = std::any_of(screens.begin(), screens.end(),
                                    [&](const FrameRect& screen) { return overlaps(*frame, screen); });
  if (!onScreen) return std::nullopt;
  return frame;
}

InitialFrameRestoreDecision initialFrameRestoreDecision(const std::optional<std::string>& storedFrameString) {
  if (!storedFrameString) return InitialFrameRestoreDecision::useDefaultFrame;
  // all_of is true for an empty range, so an empty string counts as blank.
  const bool blank = std::all_of(storedFrameString->begin(), storedFrameString->end(), isFrameSpace);
  return blank ? InitialFrameRestoreDecision::useDefaultFrame
               : InitialFrameRestoreDecision::restoreStoredFrame;
}

bool shouldPersistFrame(bool isFramePersistenceEnabled, bool isDisplayingRestoreFallback) {
  return isFramePersistenceEnabled && !isDisplayingRestoreFallback;
}

bool shouldClearRestoreFallback(const FrameRect& currentFrame, const FrameRect& fallbackFrame,
                                bool isUserInitiatedFrameChange) {
  // The comparison covers size as well as position, so resizing the fallback frame ends it too.
  return isUserInitiatedFrameChange && currentFrame != fallbackFrame;
}

FrameSize clampedInitialContentSize(const FrameSize& contentSize) {
  return FrameSize{std::max(contentSize.width, kMinimumContentWidth), contentSize.height};
}

FrameSize minimumContentSizeEnforcingMainWindowWidth(const FrameSize& currentMinimumContentSize) {
  const int height =
      currentMinimumContentSize.height > 0 ? currentMinimumContentSize.height : kMinimumFrameSize.height;
  return FrameSize{kMinimumContentWidth, height};
}

}  // namespace quorvel::main_window_frame
