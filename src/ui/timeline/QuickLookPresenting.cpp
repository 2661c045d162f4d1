/*
 * Supplies one shared presenter that does nothing, made on the first call, so callers can hold a
 * reference and need no null check.
 */
#include "ui/timeline/QuickLookPresenting.h"

namespace quorvel {

namespace {

class NeverShowingQuickLook final : public QuickLookPresenting {
 public:
  bool isShowing() const override { return false; }
  void show(std::int64_t /*itemId*/) override {}
  void close() override {}
  void updateItem(std::int64_t /*itemId*/) override {}
};

}  // namespace

QuickLookPresenting& QuickLookPresenting::neverShowing() {
  static NeverShowingQuickLook stand_in;
  return stand_in;
}

}  // namespace quorvel
