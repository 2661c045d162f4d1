// The main window's frame rules, pure: the default frame for a screen, the stored frame string and
// when it can be used, and the small decisions of frame persistence. The main window controller
// applies them; the Qt layer only measures and moves the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A window rectangle in global coordinates (the Qt layer's client-area geometry), in whole points.
struct FrameRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const FrameRect&) const = default;
};

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Whether the stored frame is to be restored or the default frame used.
enum class InitialFrameRestoreDecision { restoreStoredFrame, useDefaultFrame };

namespace main_window_frame {

// The smallest frame the window takes, and the smallest stored frame worth restoring.
inline constexpr FrameSize kMinimumFrameSize{800, 600};
inline constexpr int kMinimumContentWidth = 600;
// The screen assumed when there is none.
inline constexpr FrameRect kFallbackScreen{0, 0, 1200, 800};

// 80 % of the screen (or of kFallbackScreen without one), at least kMinimumFrameSize, centred.
FrameRect defaultFrame(const std::optional<FrameRect>& mainScreen);

// Whether the two rectangles share any area.
bool overlaps(const FrameRect& a, const FrameRect& b);

// "x y w h": four integers without locale or grouping.
std::string formatFrameString(const FrameRect& frame);
// The frame of a stored string: four integers separated by white space (surrounding white space is
// ignored), width and height above 0; nothing for anything else.
std::optional<FrameRect> parseFrameString(std::string_view text);

// A stored string can be restored when it parses, is at least kMinimumFrameSize and overlaps one of
// the screens.
std::optional<FrameRect> usableStoredFrame(std::string_view text, const std::vector<FrameRect>& screens);

// A missing, empty or blank stored string means the default frame; anything else means restore.
InitialFrameRestoreDecision initialFrameRestoreDecision(const std::optional<std::string>& storedFrameString);

bool shouldPersistFrame(bool isFramePersistenceEnabled, bool isDisplayingRestoreFallback);

// Only the user moving the window away from the fallback frame ends the fallback.
bool shouldClearRestoreFallback(const FrameRect& currentFrame, const FrameRect& fallbackFrame,
                                bool isUserInitiatedFrameChange);

// The content size widened to kMinimumContentWidth, height unchanged.
FrameSize clampedInitialContentSize(const FrameSize& contentSize);

// Width kMinimumContentWidth; the height of the current minimum when above 0, else of the minimum
// frame (the Qt layer's frame is its content rectangle).
FrameSize minimumContentSizeEnforcingMainWindowWidth(const FrameSize& currentMinimumContentSize);

}  // namespace main_window_frame
}  // namespace quorvel
