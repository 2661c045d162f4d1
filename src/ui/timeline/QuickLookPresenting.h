// The floating Quick Look window as the timeline sees it: whether it is on screen, showing it for
// an item, closing it, and pointing it at another item. The window itself implements it; until it
// is there the program passes neverShowing(). Main queue only.
#pragma once

#include <cstdint>

namespace quorvel {

class QuickLookPresenting {
 public:
  virtual ~QuickLookPresenting() = default;

  virtual bool isShowing() const = 0;
  virtual void show(std::int64_t itemId) = 0;
  virtual void close() = 0;
  // Records the item; while the window is showing it moves its preview there.
  virtual void updateItem(std::int64_t itemId) = 0;

  // A window that is never on screen and ignores every request.
  static QuickLookPresenting& neverShowing();
};

}  // namespace quorvel
