// The program's own icons under the offscreen platform and without an icon theme: every name the
// buttons use has a drawing that fills its size at any pixel ratio in the palette's colour of each
// mode, an unknown name has none, and the program's picture is drawn at the size asked for.
#include "ui/qt/BundledIcons.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPalette>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/qt/QtLoopTestSupport.h"
#include "support/TempDir.h"
#include "ui/qt/IconButtonChecks.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The names the buttons ask for (the toolbar, its search field, the status bar, the Summary pane,
// the original preview, the chat's message rows, the Maintenance pane and the Chat History sheet).
constexpr const char* kButtonIconNames[] = {
    "edit-copy",
    "document-open",
    "edit-find",
    "edit-clear",
    "view-fullscreen",
    "dialog-information",
    "help-about",
    "internet-group-chat",
    "edit-select-all",
    "help-contents",
    "network-offline",
    "network-wired",
    "network-vpn",
    "user-trash",
    "document-edit",
    "document-new",
    "document-export",
    "insert-link",
    "document-open-recent",
    "process-stop",
    "view-more",
    "window-close",
    "starred",
    "non-starred",
    "x-office-calendar",
    "tag",
    "accessories-dictionary",
    "text-x-generic",
};

// The share of the image's pixels that are drawn, and whether every drawn pixel has the colour.
struct Coverage {
  double drawn = 0;
  bool allOfColour = true;
};
Coverage coverage(const QImage& picture, const QColor& colour) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  Coverage result;
  int drawn = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) == 0) continue;
      ++drawn;
      // The faint edges of the shapes round too much to compare.
      if (qAlpha(pixel) < 128) continue;
      if (std::abs(qRed(pixel) - colour.red()) > 2 || std::abs(qGreen(pixel) - colour.green()) > 2 ||
          std::abs(qBlue(pixel) - colour.blue()) > 2)
        result.allOfColour = false;
    }
  }
  result.drawn = static_cast<double>(drawn) / (image.width() * image.height());
  return result;
}

class BundledIconsTest : public testing::Test {
 protected:
  QCoreApplication& application = testing_support::qtApplication();
  testing_support::EmptyIconTheme noTheme;
};

TEST_F(BundledIconsTest, EveryButtonIconIsDrawnAtEverySizeInTheModesColour) {
  const QPalette palette = QGuiApplication::palette();
  for (const char* name : kButtonIconNames) {
    const QIcon icon = bundledThemeIcon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    for (const qreal ratio : {1.0, 2.0}) {
      for (const int side : {16, 22, 48}) {
        const QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
        EXPECT_EQ(pixmap.size(), QSize(side, side) * ratio)
            << name << " drawn at its own size, not scaled up";
        const Coverage normal =
            coverage(pixmap.toImage(), palette.color(QPalette::Active, QPalette::ButtonText));
        EXPECT_GT(normal.drawn, 0.04) << name << " at " << side << "×" << ratio;
        EXPECT_LT(normal.drawn, 0.9) << name;
        EXPECT_TRUE(normal.allOfColour) << name;
      }
    }
    const Coverage disabled = coverage(icon.pixmap(QSize(16, 16), QIcon::Disabled).toImage(),
                                       palette.color(QPalette::Disabled, QPalette::ButtonText));
    EXPECT_TRUE(disabled.allOfColour) << name << " disabled";
  }
}

TEST_F(BundledIconsTest, AnUnknownNameHasNoIconAndADesktopThemesIconWins) {
  EXPECT_TRUE(bundledThemeIcon("no-such-icon-name").isNull());
  EXPECT_TRUE(bundledThemeIcon("").isNull());
  EXPECT_TRUE(bundledIcon("../quorvel").isNull());

  // A theme with a red "edit-copy" of its own.
  testing_support::TempDir themes;
  const std::filesystem::path theme = themes.path() / "red";
  std::filesystem::create_directories(theme / "16x16/actions");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Red\nDirectories=16x16/actions\n\n"
                                          "[16x16/actions]\nSize=16\nType=Fixed\n";
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString((theme / "16x16/actions/edit-copy.png").string())));
  QIcon::setThemeSearchPaths({QString::fromStdString(themes.path().string())});
  QIcon::setThemeName(QStringLiteral("red"));
  EXPECT_EQ(coverage(bundledThemeIcon("edit-copy").pixmap(16, 16).toImage(), Qt::red).drawn, 1.0);
  EXPECT_FALSE(coverage(bundledIcon("edit-copy").pixmap(16, 16).toImage(), Qt::red).allOfColour);
  // A name the theme lacks still has the program's own.
  EXPECT_GT(coverage(bundledThemeIcon("edit-find").pixmap(16, 16).toImage(), Qt::red).drawn, 0.04);
}

TEST_F(BundledIconsTest, TheProgramsPictureIsDrawnAtTheSizeAskedFor) {
  const QPixmap picture = programPicture(240, 2.0);
  EXPECT_EQ(picture.size(), QSize(480, 480));
  EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(240, 240));
  const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
  // The tile's middle is opaque; its corners, outside the rounded tile, are clear.
  EXPECT_EQ(qAlpha(image.pixel(240, 240)), 255);
  EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
  // A sharp edge: from clear to opaque within two pixels across the tile's left side (x = 8 of 128).
  const int edge = 8 * 480 / 128;
  EXPECT_EQ(qAlpha(image.pixel(edge - 2, 240)), 0);
  EXPECT_EQ(qAlpha(image.pixel(edge + 2, 240)), 255);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
