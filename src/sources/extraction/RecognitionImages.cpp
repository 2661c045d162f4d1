/*
 * Turns image files and drawn PDF pages into leptonica bitmaps. Loading picks a decoder by
 * extension, and both decoders compare the header's dimensions with the pixel budget before they
 * decode. Conversion is a separate step that takes over the loaded bitmap and returns one in a
 * layout recognition accepts. Drawn pages skip both steps, because their grey rows are copied
 * straight into an 8-bit bitmap.
 */
#include "sources/extraction/RecognitionImages.h"

#include "platform/HeifHandles.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <mutex>

#include <leptonica/allheaders.h>

namespace quorvel {

namespace {

// Divides instead of multiplying, so no product can overflow; the sign checks come first and also
// rule out division by zero. With a budget of 100 and a height of 30, the quotient is 3: width 3
// passes (90 pixels), width 4 does not (120).
bool withinPixelBudget(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxRecognitionPixels / height;
}

// leptonica reports every failure on standard error; the extraction logs its own lines instead.
void silenceLeptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// Sets overBudget only for an oversized header; other failures leave it as the caller set it.
PixPtr loadHeif(const std::filesystem::path& file, bool& overBudget) {
  platform::HeifContextPtr context(heif_context_alloc());
  if (!context) return nullptr;
  if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok) return nullptr;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return nullptr;
  platform::HeifHandlePtr handle(rawHandle);
  // The dimensions come from the container, before anything is decoded.
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (!withinPixelBudget(width, height)) {
    // A zero or negative size fails the budget check too, but means a broken header, not an image
    // that is too large.
    overBudget = width > 0 && height > 0;
    return nullptr;
  }

  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok) {
    return nullptr;
  }
  platform::HeifImagePtr image(rawImage);
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
  // The bitmap is allocated from the decoded size, which need not equal the header's, so the
  // budget is checked again.
  if (pixels == nullptr || !withinPixelBudget(decodedWidth, decodedHeight)) return nullptr;

  PixPtr pix(pixCreate(decodedWidth, decodedHeight, 32));
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wordsPerLine = pixGetWpl(pix.get());
  for (int y = 0; y < decodedHeight; ++y) {
    // stride counts bytes and may include padding beyond 3 * width, while wordsPerLine counts
    // 32-bit words.
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wordsPerLine;
    for (int x = 0; x < decodedWidth; ++x) {
      l_uint32 value = 0;
      // Red goes into the highest byte: (255, 0, 0) becomes 0xff000000.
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
    // The new bitmap is made before reset frees the old one.
    image.reset(pixRemoveColormap(image.get(), REMOVE_CMAP_BASED_ON_SRC));
    if (!image) return nullptr;
  }
  // Read only now, since removing the colour map can change the depth.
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

RenderedPage pageImageForRecognition(int width, int height, int dotsPerInch, std::string_view greyRows) {
  silenceLeptonica();
  // The exact size match keeps the copy loop inside greyRows: 1000 by 800 needs 800,000 bytes.
  if (!withinPixelBudget(width, height) ||
      greyRows.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return {};
  }
  PixPtr pix(pixCreate(width, height, 8));
  if (!pix) return {};
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wordsPerLine = pixGetWpl(pix.get());
  for (int y = 0; y < height; ++y) {
    const char* row = greyRows.data() + static_cast<std::ptrdiff_t>(y) * width;
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wordsPerLine;
    // leptonica keeps the leftmost pixel in a word's highest byte, so a plain memcpy would reverse
    // each group of four on little-endian machines.
    for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, static_cast<unsigned char>(row[x]));
  }
  pixSetResolution(pix.get(), dotsPerInch, dotsPerInch);
  return RenderedPage{.image = std::move(pix), .resolution = dotsPerInch};
}

}  // namespace quorvel
