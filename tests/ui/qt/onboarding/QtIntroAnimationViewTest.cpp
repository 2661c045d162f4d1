// The intro movie's Qt view under the offscreen platform, without a movie (the program ships none
// and no test needs a media backend): its rounded clipping, the video widget that keeps the aspect
// ratio, no player made, the function answered at once, and frames turned into images and back.
#include "ui/qt/onboarding/QtIntroAnimationView.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include "app/qt/QtLoopTestSupport.h"

#include <QVideoWidget>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

class QtIntroAnimationViewTest : public testing::Test {
 protected:
  QtIntroAnimationViewTest() {
    testing_support::qtApplication();
    QtIntroAnimationView::Options options;
    options.resourcesDirectory = resources.path();
    view = std::make_unique<QtIntroAnimationView>(options);
    view->resize(400, 300);
    view->show();
  }

  testing_support::TempDir resources;
  std::unique_ptr<QtIntroAnimationView> view;
};

TEST_F(QtIntroAnimationViewTest, TheRoundedFrameClipsItsCornersAndTheVideoFillsItKeepingItsAspectRatio) {
  const QRegion mask = view->mask();
  for (const QPoint& inside : {QPoint(200, 150), QPoint(200, 1), QPoint(1, 150), QPoint(398, 150)}) {
    EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
  }
  for (const QPoint& corner :
       {QPoint(0, 0), QPoint(399, 0), QPoint(0, 299), QPoint(399, 299), QPoint(4, 4)}) {
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  }
  // The mask follows the size.
  view->resize(200, 100);
  EXPECT_TRUE(view->mask().contains(QPoint(100, 50)));
  EXPECT_FALSE(view->mask().contains(QPoint(199, 99)));
  EXPECT_TRUE(view->mask().contains(QPoint(199, 50)));

  EXPECT_EQ(view->videoWidget().aspectRatioMode(), Qt::KeepAspectRatio);
  EXPECT_EQ(view->videoWidget().geometry(), view->rect());
}

TEST_F(QtIntroAnimationViewTest, WithoutAMovieTheFunctionIsCalledAtOnceWithNoImageAndNoPlayerIsMade) {
  Strings finished;
  view->setIsMuted(true);
  view->playOnce([&](std::optional<IntroImage> image) { finished.push_back(image ? "image" : "none"); });
  EXPECT_EQ(finished, (Strings{"none"}));
  EXPECT_EQ(view->mediaPlayer(), nullptr);
  EXPECT_EQ(view->audioOutput(), nullptr);

  // Ignored until stopped; then it answers again.
  view->playOnce([&](std::optional<IntroImage>) { finished.push_back("ignored"); });
  view->stop();
  view->playOnce([&](std::optional<IntroImage> image) { finished.push_back(image ? "image" : "again"); });
  EXPECT_EQ(finished, (Strings{"none", "again"}));
}

TEST(QtIntroAnimationViewImageTest, FramesBecomeImagesAndBackPixelForPixel) {
  IntroImage frame{3, 2, {}};
  for (int index = 0; index < 3 * 2 * 4; ++index) frame.rgba.push_back(static_cast<std::uint8_t>(index * 10));
  const QImage image = QtIntroAnimationView::toQImage(frame);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(3, 2));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(160, 170, 180, 190));
  const IntroImage back = QtIntroAnimationView::toIntroImage(image);
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.rgba, frame.rgba);

  // Any other format comes back as RGBA.
  QImage rgb(1, 1, QImage::Format_RGB32);
  rgb.setPixelColor(0, 0, QColor(1, 2, 3));
  EXPECT_EQ(QtIntroAnimationView::toIntroImage(rgb).rgba, (std::vector<std::uint8_t>{1, 2, 3, 255}));

  // Empty or short pixel buffers make no image; a null image no frame.
  EXPECT_TRUE(QtIntroAnimationView::toQImage(IntroImage{}).isNull());
  EXPECT_TRUE(QtIntroAnimationView::toQImage(IntroImage{2, 2, std::vector<std::uint8_t>(15)}).isNull());
  EXPECT_EQ(QtIntroAnimationView::toIntroImage(QImage()).width, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
