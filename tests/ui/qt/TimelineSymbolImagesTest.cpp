// The symbol table of the timeline's rows: every symbol name the sources give their items has an
// entry of its own, an unknown name is shown as "doc.text", and where the theme has no icon (the
// offscreen platform has no theme) the glyph is drawn in the tint.
#include "ui/qt/timeline/TimelineSymbolImages.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// One test queries the table that maps a symbol name to its entry, the other draws each glyph into
// an image and counts pixels, so a wrong entry and a wrong colour fail separately. Both need the
// Qt application that SetUp brings up before icons or painters are used. Lookups hand out
// references, and the tests hold one while asking for further names.
class TimelineSymbolImagesTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
};

TEST_F(TimelineSymbolImagesTest, EverySourceSymbolHasItsOwnEntryAndUnknownNamesFallBack) {
  struct Case {
    const char* name;
    TimelineSymbolGlyph glyph;
  };
  const std::vector<Case> cases = {
      {"doc", TimelineSymbolGlyph::document},
      {"doc.text", TimelineSymbolGlyph::document},
      {"doc.plaintext", TimelineSymbolGlyph::document},
      {"doc.richtext", TimelineSymbolGlyph::document},
      {"globe", TimelineSymbolGlyph::globe},
      {"photo", TimelineSymbolGlyph::photo},
      {"play.circle.fill", TimelineSymbolGlyph::play},
      {"antenna.radiowaves.left.and.right", TimelineSymbolGlyph::antenna},
      {"envelope", TimelineSymbolGlyph::envelope},
      {"book", TimelineSymbolGlyph::book},
      {"star.fill", TimelineSymbolGlyph::star},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimelineSymbolImage& image = TimelineSymbolImages::image(c.name);
    EXPECT_EQ(image.symbolName, c.name);
    EXPECT_EQ(image.glyph, c.glyph);
    EXPECT_FALSE(image.themeIconName.isEmpty());
  }
  const TimelineSymbolImage& unknown = TimelineSymbolImages::image("no.such.symbol");
  EXPECT_EQ(unknown.symbolName, "doc.text");
  EXPECT_EQ(unknown.themeIconName, TimelineSymbolImages::image("doc.text").themeIconName);
  EXPECT_EQ(&TimelineSymbolImages::image("no.such.symbol"), &unknown) << "kept per name";
}

TEST_F(TimelineSymbolImagesTest, WithoutAThemeIconEachGlyphIsDrawnInTheTint) {
  const QColor tint(200, 40, 40);
  for (const char* name : {"doc.text", "globe", "photo", "play.circle.fill",
                           "antenna.radiowaves.left.and.right", "envelope", "book", "star.fill"}) {
    SCOPED_TRACE(name);
    // A theme icon could bring its own colours, and the pixel counts below would then say nothing
    // about the drawn glyph. A failure ends the whole test, not only this name.
    ASSERT_TRUE(TimelineSymbolImages::image(name).themeIcon.isNull())
        << "the offscreen platform has no theme";
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    // At ratio 2 the 32 by 32 pixels measure 16 by 16 in painter units, so the rectangle passed to
    // paint covers the whole image.
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      TimelineSymbolImages::paint(painter, QRectF(0, 0, 16, 16), name, tint);
    }
    int inked = 0;
    int offTint = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Faint edge pixels are skipped because premultiplied storage rounds their colour: red 200
        // comes back as 199 at alpha 128, but as 170 at alpha 3, far outside the tolerance of 8.
        if (pixel.alpha() < 128) continue;
        ++inked;
        if (std::abs(pixel.red() - tint.red()) > 8 || std::abs(pixel.green() - tint.green()) > 8) ++offTint;
      }
    }
    // Without this minimum, a glyph that draws nothing would pass the tint check.
    EXPECT_GT(inked, 20);
    EXPECT_EQ(offTint, 0);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
