// The timeline's row style: the fonts' families, exact sizes, weights and fixed-pitch requests, the
// colours' palette roles and opacities resolved against a palette, and one object per member for the
// whole run.
#include "ui/qt/timeline/TimelineRowStyle.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPalette>

#include <functional>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"

// The system fonts come through fontconfig, which keeps its configuration in memory it never
// frees; not a leak of ours. One definition for the whole program: further files of it add none.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class TimelineRowStyleTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
};

TEST_F(TimelineRowStyleTest, AHeaderTooLongForItsRowIsSetSmallerUntilItFits) {
  const QString day = QStringLiteral("Thursday, 31. December 2026");
  for (const QFont* font : {&TimelineRowStyle::dayFont(), &TimelineRowStyle::daypartFont()}) {
    SCOPED_TRACE(font->pointSizeF());
    const qreal needed = QFontMetricsF(*font).horizontalAdvance(day);
    const qreal smallest = font->pointSizeF() * TimelineRowStyle::kSmallestHeaderScale;
    struct Case {
      qreal width;
      bool fits;
    };
    // Room enough; a row of a narrow window (the width a default window's timeline gives the
    // label); a row too narrow for any size.
    for (const Case& c : {Case{needed + 1, true}, Case{needed * 0.8, true}, Case{needed * 0.3, false}}) {
      SCOPED_TRACE(c.width);
      const QFont fitted = TimelineRowStyle::headerFontFitting(*font, day, c.width);
      EXPECT_EQ(fitted.family(), font->family());
      EXPECT_EQ(fitted.weight(), font->weight());
      EXPECT_LE(fitted.pointSizeF(), font->pointSizeF());
      EXPECT_GE(fitted.pointSizeF(), smallest - 0.5);
      EXPECT_EQ(QFontMetricsF(fitted).horizontalAdvance(day) <= c.width, c.fits);
      if (c.width > needed) {
        EXPECT_EQ(fitted.pointSizeF(), font->pointSizeF());
      }
    }
  }
}

TEST_F(TimelineRowStyleTest, FontsHaveTheirExactSizesWeightsAndFamilies) {
  struct Case {
    const char* name;
    std::function<const QFont&()> font;
    qreal pointSize;
    int weight;
    bool fixedPitch;
  };
  const std::vector<Case> cases = {
      {"dayFont", TimelineRowStyle::dayFont, 19.5, QFont::DemiBold, false},
      {"daypartFont", TimelineRowStyle::daypartFont, 16.25, QFont::Medium, false},
      {"titleFont", TimelineRowStyle::titleFont, 13, QFont::Normal, false},
      {"timeFont", TimelineRowStyle::timeFont, 11, QFont::Normal, false},
      {"tagsFont", TimelineRowStyle::tagsFont, 11, QFont::Normal, true},
  };
  const QString general = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QFont& font = c.font();
    EXPECT_DOUBLE_EQ(font.pointSizeF(), c.pointSize);
    EXPECT_EQ(font.weight(), c.weight);
    EXPECT_EQ(font.family(), c.fixedPitch ? fixed : general);
    // The request, not the match: which family fontconfig picks depends on the fonts installed.
    EXPECT_EQ(font.fixedPitch(), c.fixedPitch);
    if (c.fixedPitch) {
      EXPECT_EQ(font.styleHint(), QFont::TypeWriter);
    }
    EXPECT_EQ(&c.font(), &font) << "one object per member";
  }
}

TEST_F(TimelineRowStyleTest, ColoursFollowThePaletteTheyAreResolvedAgainst) {
  struct Case {
    const char* name;
    std::function<const TimelineRowColor&()> color;
    QPalette::ColorRole role;
    qreal alpha;
  };
  const std::vector<Case> cases = {
      {"titleColor", TimelineRowStyle::titleColor, QPalette::Text, 1.0},
      {"timeColor", TimelineRowStyle::timeColor, QPalette::Text, 0.5},
      {"dayColor", TimelineRowStyle::dayColor, QPalette::Highlight, 1.0},
      {"daypartColor", TimelineRowStyle::daypartColor, QPalette::Text, 0.5},
      {"tagsExplicitColor", TimelineRowStyle::tagsExplicitColor, QPalette::Text, 1.0},
      {"tagsLLMColor", TimelineRowStyle::tagsLLMColor, QPalette::Text, 0.5},
      {"daySeparatorColor", TimelineRowStyle::daySeparatorColor, QPalette::Text, 0.1},
      {"daypartSeparatorColor", TimelineRowStyle::daypartSeparatorColor, QPalette::Text, 0.26},
  };
  QPalette light;
  light.setColor(QPalette::Text, QColor(20, 20, 20));
  light.setColor(QPalette::Highlight, QColor(0, 100, 220));
  QPalette dark;
  dark.setColor(QPalette::Text, QColor(240, 240, 240));
  dark.setColor(QPalette::Highlight, QColor(200, 80, 0));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimelineRowColor& color = c.color();
    EXPECT_EQ(color.role, c.role);
    EXPECT_DOUBLE_EQ(color.alpha, c.alpha);
    for (const QPalette* palette : {&light, &dark}) {
      const QColor resolved = color.resolve(*palette);
      EXPECT_EQ(resolved.rgb(), palette->color(c.role).rgb());
      EXPECT_NEAR(resolved.alphaF(), c.alpha, 1.0 / 255);
    }
    EXPECT_EQ(&c.color(), &color) << "one object per member";
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
