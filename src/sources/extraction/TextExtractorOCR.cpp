// TextExtractor's text recognition of images and scanned PDFs, with its cache.
#include "sources/extraction/TextExtractor.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/files/PathExtension.h"
#include "core/text/TextUtils.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/WholeFile.h"
#include "sources/extraction/OCRCache.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/RecognitionImages.h"
#include "sources/extraction/TextRecognizer.h"

namespace quorvel {

namespace {

constexpr std::array<std::string_view, 10> kImageExtensions = {"png",  "jpg", "jpeg", "gif",  "bmp",
                                                               "tiff", "tif", "heic", "heif", "webp"};
constexpr std::int64_t kBytesPerMB = 1'048'576;

std::string lowercasedExtension(const std::filesystem::path& file) {
  return asciiLowercased(pathExtension(file.native()));
}

// Seconds since 1970 in the shortest fixed-point decimal that reads back as the same double, with
// at least one digit after the point; the locale plays no part.
std::string timestampText(double seconds) {
  std::array<char, 400> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(seconds);
  std::string text(buffer.data(), end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A merged text this long is not kept in the cache, whose 200 entries would hold that much each.
constexpr std::size_t kLargestCachedText = std::size_t{1} << 20;

// The drawn page's recognised text, or nothing when it shows no text.
std::string recognizePage(const PdfTextProcess::DrawnPage& page, int index) {
  RenderedPage rendered = pageImageForRecognition(page.width, page.height, page.dotsPerInch, page.pixels);
  if (!rendered.image) return {};
  const TextRecognizer::Result result =
      TextRecognizer::shared().recognize(rendered.image.get(), rendered.resolution);
  const int pageNumber = index + 1;
  if (!result.succeeded) {
    LogDebug("OCR failed for PDF page " + std::to_string(pageNumber) + ": " + result.errorDescription);
    return {};
  }
  return TextExtractor::joinObservationsWithParagraphDetection(result.observations);
}

std::vector<std::string> wordsOf(std::string_view text) {
  return splitOmittingEmpty(quorvelSingleLineNormalized(text), ' ');
}

// Whether every word of the layer's page is among the words recognised on it.
bool recognitionHoldsEveryWord(std::string_view recognized, std::string_view layer) {
  std::vector<std::string> found = wordsOf(recognized);
  std::sort(found.begin(), found.end());
  for (const std::string& word : wordsOf(layer)) {
    if (!std::binary_search(found.begin(), found.end(), word)) return false;
  }
  return true;
}

// The layer's pages as the reader gave them; nothing (with its line) when no reader could be
// started: the recognised text then stands alone, as it did before the layer was read again.
std::vector<std::string> textLayerForRecognition(const std::filesystem::path& from, const std::string& name) {
  try {
    return TextExtractor::pdfTextLayerPages(from).value_or(std::vector<std::string>());
  } catch (const std::system_error& unavailable) {
    LogWarning(
        "The text layer of " + name + " could not be read beside its recognised text: " + unavailable.what(),
        LogCategory::pdf);
    return {};
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> TextExtractor::processOCRAsync(std::filesystem::path url) {
  auto recognize = [url = std::move(url)] { return processOCR(url); };
  auto job = platform::runOn(platform::GlobalQueue::shared().executor(), std::move(recognize));
  co_return co_await std::move(job);
}

std::optional<std::string> TextExtractor::processOCR(const std::filesystem::path& url) {
  const std::string extension = lowercasedExtension(url);
  if (extension == "pdf") return extractOCRFromPDF(url);
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end()) {
    return extractOCR(url);
  }
  return std::nullopt;
}

std::optional<std::string> TextExtractor::extractOCR(const std::filesystem::path& from) {
  const std::string name = from.filename().string();
  LogDebug("OCR starting for: " + name);
  if (std::optional<std::string> cached = getCachedOCR(from)) {
    LogDebug("OCR cache hit for: " + name);
    return cached;
  }

  struct stat attributes {};
  if (::stat(from.c_str(), &attributes) != 0) {
    LogDebug("Could not get file attributes for OCR: " + name);
    return std::nullopt;
  }
  const std::int64_t size = attributes.st_size;
  if (size > kMaxOCRImageBytes) {
    // Never loaded while it does not change, as one past the pixel budget below.
    LogDebug("Image too large for OCR (" + std::to_string(size / kBytesPerMB) + "MB): " + name);
    return std::string();
  }

  bool overBudget = false;
  PixPtr loaded = loadImageForRecognition(from, lowercasedExtension(from), &overBudget);
  if (overBudget) {
    // Its size never changes while the file does not: read as an image without text, as a PDF
    // whose pages cannot be drawn is, it leaves the recognition queue instead of waiting there.
    LogDebug("Image too large for OCR (more than " + std::to_string(kMaxRecognitionPixels) +
             " pixels): " + name);
    return std::string();
  }
  if (!loaded) {
    // A file that reads to its end but does not decode (damaged, cut short, not an image, or
    // refused by its decoder's own limits) gives the same answer at every try while it does not
    // change: an image without text, as one past the budget. One the system will not read now is
    // read again later.
    if (const std::error_code readError = platform::readThroughFile(from)) {
      LogDebug("Could not load image for OCR: " + name + " (" + readError.message() + ")");
      return std::nullopt;
    }
    LogDebug("Could not decode image for OCR: " + name);
    return std::string();
  }
  PixPtr image = imageForRecognition(std::move(loaded));
  if (!image) {
    LogDebug("Could not convert image to CGImage: " + name);
    return std::nullopt;
  }
  const TextRecognizer::Result result = TextRecognizer::shared().recognize(image.get());
  image.reset();
  if (!result.succeeded) {
    LogDebug("OCR failed for " + name + ": " + result.errorDescription);
    return std::nullopt;
  }
  std::string text = joinObservationsWithParagraphDetection(result.observations);
  if (text.empty()) LogDebug("No text detected in image: " + name);

  setCachedOCR(text, from);
  LogDebug("OCR extracted " + std::to_string(characterCount(text)) + " characters from: " + name);
  return text;
}

std::optional<std::string> TextExtractor::extractOCRFromPDF(const std::filesystem::path& from) {
  const std::string name = from.filename().string();
  if (std::optional<std::string> cached = getCachedOCR(from)) {
    LogDebug("OCR cache hit for PDF: " + name);
    return cached;
  }
  // Each page is recognised as soon as the reader's process has drawn it, while it draws the next.
  std::vector<std::string> recognized;
  const std::optional<PdfTextProcess::Drawing> drawing = PdfTextProcess::shared().drawPages(
      from, kMaxOCRPages, [&](int index, std::optional<PdfTextProcess::DrawnPage> page) {
        recognized.resize(std::max(recognized.size(), static_cast<std::size_t>(index) + 1));
        if (page) recognized[static_cast<std::size_t>(index)] = recognizePage(*page, index);
      });
  if (!drawing) {
    LogDebug("Could not load PDF for OCR: " + name);
    return std::nullopt;
  }

  std::string text = mergeRecognizedWithTextLayer(recognized, textLayerForRecognition(from, name));
  if (text.empty()) {
    LogDebug("No text detected in scanned PDF: " + name);
    return text;
  }
  if (text.size() <= kLargestCachedText) setCachedOCR(text, from);
  LogDebug("OCR extracted " + std::to_string(characterCount(text)) + " characters from PDF: " + name);
  return text;
}

std::string TextExtractor::mergeRecognizedWithTextLayer(const std::vector<std::string>& recognized,
                                                        const std::vector<std::string>& layer) {
  const bool recognizedAny = std::any_of(recognized.begin(), recognized.end(),
                                         [](const std::string& page) { return !page.empty(); });
  std::string merged;
  if (!recognizedAny) {
    for (const std::string& page : layer) {
      if (page.empty()) continue;
      merged += page;
      merged += '\n';
    }
    return trimWhitespaceAndNewlines(merged);
  }
  const std::size_t pages = std::max(recognized.size(), layer.size());
  for (std::size_t index = 0; index < pages; ++index) {
    std::string block = index < recognized.size() ? recognized[index] : std::string();
    const std::string_view layerText =
        index < layer.size() ? std::string_view(layer[index]) : std::string_view();
    if (!layerText.empty() && (index >= recognized.size() || !recognitionHoldsEveryWord(block, layerText))) {
      if (!block.empty()) block += '\n';
      block += layerText;
    }
    if (block.empty()) continue;
    merged += "--- Page " + std::to_string(index + 1) + " ---\n" + block + "\n\n";
  }
  return trimWhitespaceAndNewlines(merged);
}

std::optional<std::string> TextExtractor::cacheKey(const std::filesystem::path& url) {
  struct stat attributes {};
  if (::stat(url.c_str(), &attributes) != 0) return std::nullopt;
  const double modified =
      static_cast<double>(attributes.st_mtim.tv_sec) + static_cast<double>(attributes.st_mtim.tv_nsec) / 1e9;
  return url.string() + "_" + timestampText(modified);
}

std::optional<std::string> TextExtractor::getCachedOCR(const std::filesystem::path& url) {
  const std::optional<std::string> key = cacheKey(url);
  if (!key) return std::nullopt;
  return OCRCache::shared().lookup(*key);
}

void TextExtractor::setCachedOCR(const std::optional<std::string>& text, const std::filesystem::path& url) {
  if (!text) return;
  const std::optional<std::string> key = cacheKey(url);
  if (!key) return;
  OCRCache::shared().store(*key, *text);
}

}  // namespace quorvel
