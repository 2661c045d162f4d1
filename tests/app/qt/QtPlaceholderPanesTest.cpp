// The timeline's placeholder pane answers whether Quick Look is showing from the Quick Look window
// it was given, and from the stand-in that never shows when it was given none.
#include "app/qt/QtPlaceholderPanes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "app/qt/QtLoopTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class SwitchableQuickLook final : public QuickLookPresenting {
 public:
  bool showing = false;
  bool isShowing() const override { return showing; }
  void show(std::int64_t) override { showing = true; }
  void close() override { showing = false; }
  void updateItem(std::int64_t) override {}
};

TEST(QtTimelinePlaceholderTest, QuickLookShowingIsTheQuickLookWindowsAnswer) {
  testing_support::qtApplication();
  SwitchableQuickLook quickLook;
  QtTimelinePlaceholder pane(nullptr, quickLook);
  const TimelinePane& timeline = pane;
  EXPECT_FALSE(timeline.isQuickLookShowing());
  quickLook.show(7);
  EXPECT_TRUE(timeline.isQuickLookShowing());
  quickLook.close();
  EXPECT_FALSE(timeline.isQuickLookShowing());

  const QtTimelinePlaceholder standIn;
  EXPECT_FALSE(static_cast<const TimelinePane&>(standIn).isQuickLookShowing());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
