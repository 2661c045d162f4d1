// The main window's pure frame rules: the default frame, the stored string and when it can be
// restored, and the small persistence decisions.
#include "app/window/MainWindowFrame.h"

#include <gtest/gtest.h>

#include <locale>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace mwf = main_window_frame;

TEST(MainWindowFrameTest, DefaultFrameIsEightyPercentAtLeastTheMinimumAndCentredOnTheScreen) {
  struct Case {
    std::optional<FrameRect> screen;
    FrameRect expected;
  };
  const std::vector<Case> cases = {
      {FrameRect{0, 0, 1440, 900}, FrameRect{144, 90, 1152, 720}},
      {FrameRect{0, 0, 900, 700}, FrameRect{50, 50, 800, 600}},
      // A second screen to the right keeps its own origin.
      {FrameRect{1440, 0, 2560, 1440}, FrameRect{1440 + 256, 144, 2048, 1152}},
      // Smaller than the minimum: the window overhangs it equally on both sides.
      {FrameRect{0, 0, 700, 500}, FrameRect{-50, -50, 800, 600}},
      // No screen: 1200 x 800 at the origin.
      {std::nullopt, FrameRect{120, 80, 960, 640}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mwf::defaultFrame(c.screen), c.expected)
        << (c.screen ? mwf::formatFrameString(*c.screen) : std::string("no screen"));
  }
}

TEST(MainWindowFrameTest, FrameStringRoundTripsWithoutLocaleAndRejectsAnythingElse) {
  // A locale that groups thousands must not reach the stored text.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_EQ(mwf::formatFrameString(FrameRect{-1920, 25, 1152, 720}), "-1920 25 1152 720");
  std::locale::global(previous);

  struct Case {
    std::string text;
    std::optional<FrameRect> expected;
  };
  const std::vector<Case> cases = {
      {"-1920 25 1152 720", FrameRect{-1920, 25, 1152, 720}},
      {"  10\t20\n300  400 \n", FrameRect{10, 20, 300, 400}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10 20 300", std::nullopt},
      {"10 20 300 400 5", std::nullopt},
      {"10 20 300 4OO", std::nullopt},
      {"10.5 20 300 400", std::nullopt},
      {"+10 20 300 400", std::nullopt},
      {"10 20 0 400", std::nullopt},
      {"10 20 300 -400", std::nullopt},
      {"99999999999 20 300 400", std::nullopt},
      // The form the platform's own autosave writes is not ours.
      {"{{0, 0}, {1152, 720}}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mwf::parseFrameString(c.text), c.expected) << '"' << c.text << '"';
}

TEST(MainWindowFrameTest, StoredFrameIsUsableOnlyWhenItParsesIsLargeEnoughAndTouchesAScreen) {
  const std::vector<FrameRect> screens = {FrameRect{0, 0, 1440, 900}, FrameRect{1440, -200, 1920, 1080}};
  struct Case {
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"100 100 1000 700", true},
      {"100 100 800 600", true},
      {"100 100 799 700", false},
      {"100 100 1000 599", false},
      {"garbage", false},
      // On the second screen only, and partly off the first.
      {"2000 -100 1000 700", true},
      {"1000 100 1000 700", true},
      // Next to the screens, touching none.
      {"3360 0 1000 700", false},
      {"-1000 0 1000 700", false},
      {"0 900 1000 700", false},
      // Far edges that would overflow a 32-bit sum.
      {"2147483000 2147483000 2000 2000", false},
  };
  for (const Case& c : cases) {
    const std::optional<FrameRect> frame = mwf::usableStoredFrame(c.text, screens);
    EXPECT_EQ(frame.has_value(), c.usable) << c.text;
    if (frame) {
      EXPECT_EQ(*frame, mwf::parseFrameString(c.text));
    }
  }
  EXPECT_FALSE(mwf::usableStoredFrame("100 100 1000 700", {}).has_value()) << "no screen at all";
}

TEST(MainWindowFrameTest, OnlyAMissingOrBlankStringMeansTheDefaultFrame) {
  struct Case {
    std::optional<std::string> stored;
    InitialFrameRestoreDecision expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, InitialFrameRestoreDecision::useDefaultFrame},
      {"", InitialFrameRestoreDecision::useDefaultFrame},
      {"   ", InitialFrameRestoreDecision::useDefaultFrame},
      {" \n\t", InitialFrameRestoreDecision::useDefaultFrame},
      // Unusable text still means restore: the caller finds it unusable and keeps it.
      {"garbage", InitialFrameRestoreDecision::restoreStoredFrame},
      {"0 0 1000 700", InitialFrameRestoreDecision::restoreStoredFrame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mwf::initialFrameRestoreDecision(c.stored), c.expected) << c.stored.value_or("(missing)");
  }
}

TEST(MainWindowFrameTest, PersistenceDecisions) {
  EXPECT_TRUE(mwf::shouldPersistFrame(true, false));
  EXPECT_FALSE(mwf::shouldPersistFrame(false, false));
  EXPECT_FALSE(mwf::shouldPersistFrame(true, true));

  const FrameRect fallback{50, 50, 800, 600};
  EXPECT_TRUE(mwf::shouldClearRestoreFallback(FrameRect{60, 50, 800, 600}, fallback, true));
  EXPECT_FALSE(mwf::shouldClearRestoreFallback(FrameRect{60, 50, 800, 600}, fallback, false));
  EXPECT_FALSE(mwf::shouldClearRestoreFallback(fallback, fallback, true));

  EXPECT_EQ(mwf::clampedInitialContentSize(FrameSize{500, 400}), (FrameSize{600, 400}));
  EXPECT_EQ(mwf::clampedInitialContentSize(FrameSize{900, 400}), (FrameSize{900, 400}));
  EXPECT_EQ(mwf::minimumContentSizeEnforcingMainWindowWidth(FrameSize{0, 0}), (FrameSize{600, 600}));
  EXPECT_EQ(mwf::minimumContentSizeEnforcingMainWindowWidth(FrameSize{900, 500}), (FrameSize{600, 500}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
