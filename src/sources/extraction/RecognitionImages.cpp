#include "sources/extraction/RecognitionImages.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <mutex>

#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace quorvel {

namespace {

bool withinPixelBudget(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxRecognitionPixels / height;
}

// leptonica reports every failure on standard error; the extraction logs its own lines instead.
void silenceLeptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

struct HeifContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct HeifImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

PixPtr loadHeif(const std::filesystem::path& file, bool& overBudget) {
  std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
  if (!context) return nullptr;
  if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok) return nullptr;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return nullptr;
  std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(rawHandle);
  // The dimensions come from the container, before anything is decoded.
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (!withinPixelBudget(width, height)) {
    overBudget = width > 0 && height > 0;
    return nullptr;
  }

  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok) {
    return nullptr;
  }
  std::unique_ptr<heif_image, HeifImageDeleter> image(rawImage);
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || !withinPixelBudget(decodedWidth, decodedHeight)) return nullptr;

  PixPtr pix(pixCreate(decodedWidth, decodedHeight, 32));
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wordsPerLine = pixGetWpl(pix.get());
  for (int y = 0; y < decodedHeight; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wordsPerLine;
    for (int x = 0; x < decodedWidth; ++x) {
      l_uint32 value = 0;
      composeRGBPixel(row[3 * x], row[3 * x + 1], row[3 * x + 2], &value);
      line[x] = value;
    }
  }
  return pix;
}

PixPtr loadWithLeptonica(const std::filesystem::path& file, bool& overBudget) {
  l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0, colormapped = 0;
  if (pixReadHeader(file.c_str(), &format, &width, &height, &bitsPerSample, &samplesPerPixel, &colormapped) !=
      0) {
    return nullptr;
  }
  if (!withinPixelBudget(width, height)) {
    overBudget = width > 0 && height > 0;
    return nullptr;
  }
  return PixPtr(pixRead(file.c_str()));
}

}  // namespace

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

PixPtr loadImageForRecognition(const std::filesystem::path& file, std::string_view extension,
                               bool* overBudget) {
  silenceLeptonica();
  bool over = false;
  PixPtr image =
      extension == "heic" || extension == "heif" ? loadHeif(file, over) : loadWithLeptonica(file, over);
  if (overBudget != nullptr) *overBudget = over;
  return image;
}

PixPtr imageForRecognition(PixPtr image) {
  silenceLeptonica();
  if (!image) return nullptr;
  if (pixGetColormap(image.get()) != nullptr) {
    image.reset(pixRemoveColormap(image.get(), REMOVE_CMAP_BASED_ON_SRC));
    if (!image) return nullptr;
  }
  const l_int32 depth = pixGetDepth(image.get());
  if (depth == 32 && pixGetSpp(image.get()) == 4) {
    // Transparent pixels often hold black: laid over white, text on a transparent ground stays
    // readable.
    image.reset(pixAlphaBlendUniform(image.get(), 0xffffff00));
    if (!image) return nullptr;
  } else if (depth != 1 && depth != 8 && depth != 32) {
    image.reset(pixConvertTo8(image.get(), 0));
  }
  return image;
}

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

RenderedPage renderPageForRecognition(const poppler::page& page) {
  silenceLeptonica();
  const poppler::rectf box = page.page_rect(poppler::media_box);
  const std::optional<double> scale = pageRecognitionScale(box.width(), box.height());
  if (!scale || *scale <= 0) return {};

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  const double dotsPerInch = 72.0 * *scale;
  const poppler::image drawn = renderer.render_page(&page, dotsPerInch, dotsPerInch);
  if (!drawn.is_valid() || !withinPixelBudget(drawn.width(), drawn.height())) return {};

  PixPtr pix(pixCreate(drawn.width(), drawn.height(), 8));
  if (!pix) return {};
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wordsPerLine = pixGetWpl(pix.get());
  for (int y = 0; y < drawn.height(); ++y) {
    const char* row = drawn.const_data() + static_cast<std::ptrdiff_t>(y) * drawn.bytes_per_row();
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wordsPerLine;
    for (int x = 0; x < drawn.width(); ++x) SET_DATA_BYTE(line, x, static_cast<unsigned char>(row[x]));
  }
  pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(dotsPerInch)),
                   static_cast<l_int32>(std::lround(dotsPerInch)));
  return RenderedPage{.image = std::move(pix), .resolution = static_cast<int>(std::lround(dotsPerInch))};
}

}  // namespace quorvel
