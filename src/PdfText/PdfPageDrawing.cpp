#include "PdfText/PdfPageDrawing.h"

#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace quorvel {

std::optional<double> pageRecognitionScale(double widthPoints, double heightPoints) {
  const double doubledWidth = std::max(widthPoints * 2, 1.0);
  const double doubledHeight = std::max(heightPoints * 2, 1.0);
  if (!std::isfinite(doubledWidth) || !std::isfinite(doubledHeight) || doubledWidth > INT_MAX ||
      doubledHeight > INT_MAX) {
    return std::nullopt;
  }
  // The drawing may round each side up by a pixel; the budget allows for it.
  auto pixelsAt = [&](double scale) {
    return (std::max(widthPoints * scale, 1.0) + 1) * (std::max(heightPoints * scale, 1.0) + 1);
  };
  const double budget = static_cast<double>(kMaxRecognitionPixels);
  if (pixelsAt(2) <= budget) return 2.0;
  // The pixel count grows with the scale, so halving the interval finds the largest scale that
  // fits; 64 halvings are as close as a double gets.
  double fits = 0;
  double tooLarge = 2;
  for (int step = 0; step < 64; ++step) {
    const double middle = (fits + tooLarge) / 2;
    if (pixelsAt(middle) <= budget) {
      fits = middle;
    } else {
      tooLarge = middle;
    }
  }
  return fits;
}

poppler::image drawPageForRecognition(const poppler::page& page, int& dotsPerInch) {
  dotsPerInch = 0;
  const poppler::rectf box = page.page_rect(poppler::media_box);
  const std::optional<double> scale = pageRecognitionScale(box.width(), box.height());
  if (!scale || *scale <= 0) return {};

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  const double resolution = 72.0 * *scale;
  poppler::image drawn = renderer.render_page(&page, resolution, resolution);
  if (!drawn.is_valid() || drawn.width() <= 0 || drawn.height() <= 0 ||
      drawn.width() > kMaxRecognitionPixels / drawn.height()) {
    return {};
  }
  // poppler draws the crop box, turned as the page says; a page whose bitmap it could not have
  // the memory for it draws as one white pixel, which is no drawing of the page.
  const poppler::rectf crop = page.page_rect(poppler::crop_box);
  const auto near = [&](int pixels, double points) { return std::abs(pixels - points * *scale) <= 2; };
  if (!(near(drawn.width(), crop.width()) && near(drawn.height(), crop.height())) &&
      !(near(drawn.width(), crop.height()) && near(drawn.height(), crop.width()))) {
    return {};
  }
  dotsPerInch = static_cast<int>(std::lround(resolution));
  return drawn;
}

}  // namespace quorvel
