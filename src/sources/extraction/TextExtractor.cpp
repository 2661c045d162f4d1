#include "sources/extraction/TextExtractor.h"

#include <algorithm>
#include <memory>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "sources/extraction/PdfTextProcess.h"

namespace quorvel {

namespace {

constexpr std::string_view kCouldNotLoadPDF = "Could not load PDF document: ";

// A page's text as the reader gave it, in reading order. poppler ends every page with a line break
// and a form feed (its page separator); they are not part of the page's text, and left in they
// would count as characters and put blank lines between pages.
std::string pageText(std::string text) {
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

std::optional<std::vector<std::string>> TextExtractor::pdfTextLayerPages(const std::filesystem::path& from) {
  PdfTextProcess& reader = PdfTextProcess::shared();
  // A bomb, or a document past its deadline, would take the reader as long again to give up on.
  std::optional<std::vector<std::optional<std::string>>> read = reader.givenUpLayer(from);
  if (read) {
    LogDebug("The text layer of " + from.filename().string() +
             " is not read again: the reader gave up on it, after " + std::to_string(read->size()) +
             " pages");
  } else {
    std::optional<PdfTextProcess::Document> document = reader.read(from);
    if (!document) return std::nullopt;
    read = std::move(document->pages);
  }
  std::vector<std::string> pages;
  pages.reserve(read->size());
  for (std::optional<std::string>& page : *read) {
    pages.push_back(page ? trimWhitespaceAndNewlines(withLineFeeds(pageText(std::move(*page))))
                         : std::string());
  }
  return pages;
}

std::optional<std::string> TextExtractor::extractPDF(const std::filesystem::path& from) {
  std::optional<PdfTextProcess::Document> document = PdfTextProcess::shared().read(from);
  if (!document) {
    LogDebug(std::string(kCouldNotLoadPDF) + from.filename().string());
    return std::nullopt;
  }
  // A reader past a deadline or its data limit: the document is read as one without a text layer.
  if (document->cutShort()) return std::string(kOCRPendingPlaceholder);

  const int pageCount = document->pageCount;
  std::string joined;
  for (std::optional<std::string>& page : document->pages) {
    // A page poppler cannot give has no text.
    if (!page) continue;
    const std::string text = pageText(std::move(*page));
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
