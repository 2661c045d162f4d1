// The bounded decoder: each format is read by its own reader, and only when the caller takes it;
// SVG bytes are never read as another format, and an SVG is drawn only off the window's thread,
// without the files it names (a FIFO among them) ever being opened; pixel bounds hold for the
// header's size and for the drawing.
#include "ui/qt/images/BoundedImageDecoder.h"

#include <gtest/gtest.h>

#include <QImage>

#include <future>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "support/EncodedImages.h"
#include "support/SvgReferenceTrap.h"
#include "support/TempDir.h"
#include "ui/qt/markdown/RemoteImageFetcher.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// A 3 by 2 GIF: Qt reads the format but cannot write it.
const std::string kGif(
    "GIF89a\x03\x00\x02\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x03\x00\x02\x00"
    "\x00\x02\x02\x84\x51\x00;",
    35);

// Runs the decoding on a thread of its own, as the program's workers do.
std::optional<QImage> offWindowThread(const std::function<std::optional<QImage>()>& decode) {
  return std::async(std::launch::async, decode).get();
}

class BoundedImageDecoderTest : public testing::Test {
 protected:
  BoundedImageDecoderTest() { testing_support::qtApplication(); }
  testing_support::TempDir folder;
};

TEST_F(BoundedImageDecoderTest, EachFormatIsReadOnlyByItsOwnReaderAndOnlyWhenTaken) {
  testing_support::writeTextHeic(folder / "c.heic", {"heif"});
  struct Case {
    ImageFormat format;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {ImageFormat::png, testing_support::encodedImage(3, 2, Qt::darkCyan, "PNG")},
      {ImageFormat::jpeg, testing_support::encodedImage(3, 2, Qt::darkCyan, "JPEG")},
      {ImageFormat::gif, kGif},
      {ImageFormat::webp, testing_support::encodedImage(3, 2, Qt::darkCyan, "WEBP")},
      {ImageFormat::bmp, testing_support::encodedImage(3, 2, Qt::darkCyan, "BMP")},
      {ImageFormat::tiff, testing_support::encodedImage(3, 2, Qt::darkCyan, "TIFF")},
      {ImageFormat::heif, platform::readWholeFile(folder / "c.heic")},
  };
  const ImageFormats everyRaster = kQtRasterImageFormats.with(ImageFormat::heif);
  for (const Case& example : cases) {
    const int index = static_cast<int>(example.format);
    EXPECT_EQ(imageFormatOfBytes(example.bytes, everyRaster), example.format) << index;
    const std::optional<QImage> image = decodeBoundedImage(example.bytes, {everyRaster, 1'000'000});
    ASSERT_TRUE(image) << index;
    if (example.format != ImageFormat::heif) {
      EXPECT_EQ(image->size(), QSize(3, 2)) << index;
    }
    // Every other format taken, and SVG too: the bytes still are not read.
    ImageFormats others{ImageFormat::svg};
    for (const Case& other : cases) {
      if (other.format != example.format) others = others.with(other.format);
    }
    EXPECT_EQ(imageFormatOfBytes(example.bytes, others), ImageFormat::svg) << index;
    EXPECT_FALSE(offWindowThread([&] {
      return decodeBoundedImage(example.bytes, {others, 1'000'000});
    })) << index;
  }
  EXPECT_FALSE(decodeBoundedImage("", {everyRaster, 1'000'000}));
  EXPECT_FALSE(decodeBoundedImage("\x89PNG\r\n\x1a\n but cut short", {everyRaster, 1'000'000}));
}

TEST_F(BoundedImageDecoderTest, TheHeadersSizeIsHeldToThePixelsBeforeDecoding) {
  const std::string png = testing_support::encodedImage(300, 200, Qt::darkCyan, "PNG");
  EXPECT_TRUE(decodeBoundedImage(png, {kQtRasterImageFormats, 60'000}));
  EXPECT_FALSE(decodeBoundedImage(png, {kQtRasterImageFormats, 59'999}));
  EXPECT_EQ(rasterImageSize(png, ImageFormat::png), QSize(300, 200));
  EXPECT_EQ(rasterImageSize(png, ImageFormat::jpeg), std::nullopt);
  // A GIF's frame of 3 by 2 on a logical screen of 23,299 by 512 pixels is drawn at the screen's.
  std::string wideScreen = kGif;
  wideScreen.replace(6, 4, std::string("\x03\x5b\x00\x02", 4));
  EXPECT_EQ(rasterImageSize(wideScreen, ImageFormat::gif), QSize(23299, 512));
  EXPECT_FALSE(decodeBoundedImage(wideScreen, {kQtRasterImageFormats, 1'000'000}));
  EXPECT_TRUE(decodeBoundedImage(kGif, {kQtRasterImageFormats, 6}));
}

// The bytes of a file named photo.png, or of an answer that says it is a PNG, are SVG naming a FIFO
// and a picture elsewhere: read for a raster format, nothing is drawn and nothing opened.
TEST_F(BoundedImageDecoderTest, SvgBytesAreNeverReadAsAnotherFormat) {
  testing_support::SvgReferenceTrap trap;
  ASSERT_TRUE(trap.ready());
  const ImageFormats everyRaster = kQtRasterImageFormats.with(ImageFormat::heif);
  EXPECT_FALSE(decodeBoundedImage(trap.svg(), {everyRaster, 64'000'000}));
  EXPECT_FALSE(offWindowThread([&] { return decodeBoundedImage(trap.svg(), {everyRaster, 64'000'000}); }));
  EXPECT_FALSE(offWindowThread([&] { return RemoteImageFetcher::decode(trap.svg(), "image/png"); }));
  EXPECT_FALSE(trap.anythingOpened());
}

TEST_F(BoundedImageDecoderTest, AnSvgIsDrawnOffTheWindowThreadWithoutWhatItNames) {
  testing_support::SvgReferenceTrap trap;
  ASSERT_TRUE(trap.ready());
  const ImageDecoding svg{{ImageFormat::svg}, 64'000'000};
  EXPECT_FALSE(decodeBoundedImage(trap.svg(), svg)) << "never on the window's thread";
  EXPECT_FALSE(RemoteImageFetcher::decode(trap.svg(), "image/svg+xml"));
  const std::optional<QImage> drawn = offWindowThread([&] { return decodeBoundedImage(trap.svg(), svg); });
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(testing_support::SvgReferenceTrap::showsOnlyItsOwnSquare(*drawn));
  const std::optional<QImage> remote =
      offWindowThread([&] { return RemoteImageFetcher::decode(trap.svg(), "image/svg+xml"); });
  ASSERT_TRUE(remote);
  EXPECT_TRUE(testing_support::SvgReferenceTrap::showsOnlyItsOwnSquare(*remote));
  EXPECT_FALSE(trap.anythingOpened());
}

TEST_F(BoundedImageDecoderTest, AnSvgIsDrawnAtItsOwnSizeWithinTheBounds) {
  const auto drawnSize = [](const std::string& size, std::int64_t maxPixels) -> QSize {
    const std::string document = "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size +
                                 "><rect width=\"100%\" height=\"100%\" fill=\"red\"/></svg>";
    const std::optional<QImage> image = offWindowThread([&] {
      return decodeBoundedImage(document, {{ImageFormat::svg}, maxPixels});
    });
    return image ? image->size() : QSize();
  };
  EXPECT_EQ(drawnSize("width=\"40\" height=\"30\"", 64'000'000), QSize(40, 30));
  EXPECT_EQ(drawnSize("viewBox=\"0 0 50 20\"", 64'000'000), QSize(50, 20));
  // Huge sizes are drawn smaller, in proportion: within a side and within the pixels.
  EXPECT_EQ(drawnSize("width=\"100000\" height=\"1000\"", 64'000'000), QSize(kMaxSvgSide, 81));
  const QSize square = drawnSize("width=\"100000\" height=\"100000\"", 64'000'000);
  EXPECT_LE(std::int64_t{square.width()} * square.height(), kMaxSvgPixels);
  EXPECT_EQ(square.width(), square.height());
  const QSize small = drawnSize("width=\"400\" height=\"100\"", 10'000);
  EXPECT_EQ(small, QSize(200, 50));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
