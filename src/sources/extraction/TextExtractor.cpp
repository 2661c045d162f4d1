#include "sources/extraction/TextExtractor.h"

#include <algorithm>
#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kCouldNotLoadPDF = "Could not load PDF document: ";

// A page's text in reading order. poppler ends every page with a line break and a form feed (its
// page separator); they are not part of the page's text, and left in they would count as
// characters and put blank lines between pages.
std::string pageText(const poppler::page& page) {
  const poppler::byte_array bytes =
      page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// CR LF and lone CR become LF.
std::string withLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> TextExtractor::extractPDF(const std::filesystem::path& from) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(from.string()));
  if (!document) {
    LogDebug(std::string(kCouldNotLoadPDF) + from.filename().string());
    return std::nullopt;
  }

  const int pageCount = document->pages();
  std::string joined;
  for (int index = 0; index < pageCount; ++index) {
    // A page poppler cannot give has no text.
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const std::string text = pageText(*page);
    if (text.empty()) continue;
    joined += text;
    joined += '\n';
  }

  std::string text = trimWhitespaceAndNewlines(withLineFeeds(joined));
  const std::int64_t pages = std::max(pageCount, 1);
  if (!text.empty() && characterCount(text) / pages > kScannedPDFMaxCharactersPerPage) return text;
  return std::string(kOCRPendingPlaceholder);
}

}  // namespace quorvel
