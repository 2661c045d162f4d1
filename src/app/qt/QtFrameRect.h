// A Qt rectangle as the window code's frame, in the same global coordinates.
#pragma once

#include <QRect>

#include "app/window/MainWindowFrame.h"

namespace quorvel {

inline FrameRect frameRectOf(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

}  // namespace quorvel
