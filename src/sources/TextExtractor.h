// Text of files that are not plain text. A PDF's text layer is read with poppler; a PDF with too
// little text per page counts as a scan and gets the placeholder that image files get, which marks
// it for text recognition later. Used by the watchers' extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class TextExtractor {
 public:
  TextExtractor() = delete;

  // Content of scanned PDFs and images until their text has been recognised.
  static constexpr std::string_view kOCRPendingPlaceholder = "[Image - OCR pending]";
  // A PDF whose text averages at most this many characters a page counts as a scan.
  static constexpr std::int64_t kScannedPDFMaxCharactersPerPage = 49;

  // The text of every page that has one, each followed by a line feed, with CR LF and lone CR turned
  // into LF and trimmed; kOCRPendingPlaceholder when that text is empty or averages at most
  // kScannedPDFMaxCharactersPerPage user-perceived characters per page. Nothing, with the debug line
  // "Could not load PDF document: <file name>", when the file cannot be opened as a PDF. Blocks the
  // calling thread.
  static std::optional<std::string> extractPDF(const std::filesystem::path& from);
};

}  // namespace quorvel
