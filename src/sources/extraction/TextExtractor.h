// Text of files that are not plain text: the text of saved web pages, the text layer of PDFs, and
// text recognised in images and scanned PDFs. A PDF with too little text per page counts as a scan
// and gets the placeholder that image files get, which marks it for text recognition later.
// Extraction reports failure by returning nothing together with a log line; it throws only when
// the PDF text reader it reads through cannot be started, which is no fault of the file. Used by
// the watchers, the source coordinator, the pipeline, maintenance and the web clipper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sources/extraction/HTMLExtractionOutput.h"
#include "sources/extraction/RecognizedText.h"

namespace quorvel {

class TextExtractor {
 public:
  TextExtractor() = delete;

  // Content of scanned PDFs and images until their text has been recognised.
  static constexpr std::string_view kOCRPendingPlaceholder = "[Image - OCR pending]";
  // A PDF whose text averages at most this many characters a page counts as a scan.
  static constexpr std::int64_t kScannedPDFMaxCharactersPerPage = 49;
  // Pages of a scanned PDF that are recognised; later pages are left out.
  static constexpr int kMaxOCRPages = 20;
  // Larger image files are not loaded at all (50 MiB).
  static constexpr std::int64_t kMaxOCRImageBytes = 52'428'800;

  // --- PDF text layer ---

  // The text of every page that has one, each followed by a line feed, with CR LF and lone CR turned
  // into LF and trimmed; kOCRPendingPlaceholder when that text is empty or averages at most
  // kScannedPDFMaxCharactersPerPage user-perceived characters per page, and when the reader was cut
  // short (a page's layout or the whole document past its deadline, or the reader past its data
  // limit: PdfTextProcess): such a PDF is read as a scan. Nothing, with the
  // debug line "Could not load PDF document: <file name>", when the file cannot be opened as a PDF.
  // Throws PdfTextUnavailable (a std::system_error) when no PDF text reader can be started. Blocks
  // the calling thread: never call it on the main thread.
  static std::optional<std::string> extractPDF(const std::filesystem::path& from);

  // The text layer of each page as far as the reader got (all of them unless it was cut short), each
  // with CR LF and lone CR turned into LF and trimmed, empty for a page without text; nothing when
  // the file cannot be opened as a PDF. A file the reader already cut short, unchanged since, is
  // not read again: what it read then is given (PdfTextProcess::givenUpLayer). Throws
  // PdfTextUnavailable; blocks as extractPDF does.
  static std::optional<std::vector<std::string>> pdfTextLayerPages(const std::filesystem::path& from);

  // --- Saved web pages ---

  // Reads the file (UTF-8 only) and extracts its text through BackgroundHTMLExtractor. Nothing,
  // with a warning naming the file, when it cannot be read, parsed, or yields no text. Awaitable
  // from any executor; resumes there.
  static asio::awaitable<std::optional<HTMLExtractionOutput>> extractHTMLOutput(std::filesystem::path from);

  // The output for texts already extracted: the normalised full candidate as the text, the figures
  // of both candidates as diagnostics. Nothing when the full candidate normalises to empty. A text
  // obtained some other way passes no visible candidate, 0 and kHTMLExtractionEngineVersion.
  static std::optional<HTMLExtractionOutput> fullHTMLExtraction(
      std::optional<std::string_view> fullCandidate, std::optional<std::string_view> visibleCandidate,
      std::int64_t excludedNodeCount, std::int64_t engineVersion);

  // Trimmed, then cleaned as every extracted HTML text is (line breaks, no-break spaces, runs of
  // spaces and blank lines); empty for an absent or blank text.
  static std::string normalizeHTMLExtractionText(std::optional<std::string_view> text);

  // Records in item metadata (a JSON object; null counts as empty) how the text was obtained: the
  // "htmlExtraction..." keys and "htmlExtracted". No output records mode "full_capture_empty".
  // Keys of earlier engine versions are removed; other keys are left alone. Applying it twice
  // gives the same metadata.
  static void applyFullHTMLExtractionMetadata(nlohmann::json& metadata,
                                              const std::optional<HTMLExtractionOutput>& output);

  // --- Text recognition ---

  // processOCR on the shared pool. Awaitable from any executor; resumes there.
  static asio::awaitable<std::optional<std::string>> processOCRAsync(std::filesystem::path url);

  // By the file's extension, in any letter case: "pdf" to extractOCRFromPDF; "png", "jpg", "jpeg",
  // "gif", "bmp", "tiff", "tif", "heic", "heif" and "webp" to extractOCR; anything else gives
  // nothing. Blocks the calling thread; throws what extractOCRFromPDF throws.
  static std::optional<std::string> processOCR(const std::filesystem::path& url);

  // The recognised text of an image, possibly empty; empty too for a file over kMaxOCRImageBytes,
  // past the pixel budget, or whose bytes read but do not decode, none of which changes while the
  // file does not: such an image is one without text. Nothing when the file cannot be measured or
  // read now, or cannot be converted or recognised (each with its debug line). Recognised results,
  // empty ones included, are cached by file and modification time.
  static std::optional<std::string> extractOCR(const std::filesystem::path& from);

  // The recognised text of the first kMaxOCRPages pages merged with the PDF's text layer
  // (mergeRecognizedWithTextLayer); possibly empty, which is not cached; nothing when the PDF
  // cannot be opened. The pages are drawn in the PDF text reader's own process under its deadlines
  // and data limit (PdfTextProcess::drawPages): a page past them contributes nothing. Throws
  // PdfTextUnavailable when no reader can be started: the PDF is recognised once one can.
  static std::optional<std::string> extractOCRFromPDF(const std::filesystem::path& from);

  // The text of a PDF read as a scan, which never drops what its text layer holds: each page with
  // text under a "--- Page N ---" header, holding the page's recognised text and after it the
  // page's layer text when that has a word recognition did not find (the layer alone for the pages
  // past those recognised); when recognition found no text at all, the layer's text of the whole
  // document, its pages one after the other. recognized holds the first pages, layer every page
  // the reader gave (pdfTextLayerPages).
  static std::string mergeRecognizedWithTextLayer(const std::vector<std::string>& recognized,
                                                  const std::vector<std::string>& layer);

  // "<path>_<modification time in seconds since 1970>", the time in the shortest decimal that reads
  // back the same, with at least one digit after the point ("1700000000.0"). Nothing when the
  // file's attributes cannot be read: such a file is never cached.
  static std::optional<std::string> cacheKey(const std::filesystem::path& url);
  static std::optional<std::string> getCachedOCR(const std::filesystem::path& url);
  // Does nothing without a text or a key.
  static void setCachedOCR(const std::optional<std::string>& text, const std::filesystem::path& url);

  // The best reading of each observation that has one, joined as joinRecognizedLinesWithParagraphDetection
  // does.
  static std::string joinObservationsWithParagraphDetection(
      const std::vector<RecognizedTextObservation>& observations);
  // The lines, trimmed and without empty ones, top to bottom (left to right within 0.001 of the
  // same top), joined by line feeds, with a blank line where the gap above a line is well over the
  // page's usual line gap (1.8 times the median, at least 0.015). Two lines are always joined by
  // one line feed.
  static std::string joinRecognizedLinesWithParagraphDetection(std::vector<RecognizedLine> lines);
  // The middle value (mean of the middle two for an even count); 0 for none.
  static double median(std::vector<double> values);
};

}  // namespace quorvel
