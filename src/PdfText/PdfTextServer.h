// The loop of the PDF text reader's own process (QuorvelPdfText): poppler's text layout of a page
// takes time that grows faster than the page's words (over a minute for one page of 64,000), and
// its drawing of a page time that grows with the forms nested in it (half a minute for one page of
// 3.5 KB), and neither can be stopped inside the thread that runs it, so they run in a process the
// program can kill at its deadline. Requests and answers are frames
// (platform/DescriptorFrames.h). A request's first byte names what it asks:
// - kPdfTextRequest, then the path of a PDF: its number of pages (kPdfUnreadable for a file poppler
//   cannot open), then one frame for each page as soon as its text is laid out: the page's text as
//   poppler gives it (UTF-8, in reading order), or the length kPdfPageMissing for a page poppler
//   cannot give.
// - kPdfDrawRequest, then the first page's index and the most pages to draw (PdfDrawRange), then
//   the path: its number of pages as above, then one frame for each page of the range that the
//   document has, as soon as it is drawn for recognition (PdfPageDrawing.h): a PdfDrawnPageHead,
//   then the page's rows of grey bytes one after the other; or the length kPdfPageMissing for a
//   page that cannot be drawn.
// A document that takes the process past the memory limit its starter set ends it with
// kPdfTextOutOfMemoryStatus. After each document the memory its reading freed goes back to the
// system: the process waits for the next one.
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr char kPdfTextRequest = 't';
inline constexpr char kPdfDrawRequest = 'd';

struct PdfDrawRange {
  std::uint32_t firstPage = 0;
  std::uint32_t pageCount = 0;
};

struct PdfDrawnPageHead {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dotsPerInch = 0;
};

inline constexpr std::uint64_t kPdfUnreadable = ~std::uint64_t{0};
inline constexpr std::uint64_t kPdfPageMissing = ~std::uint64_t{0};
// No path is longer.
inline constexpr std::uint64_t kMaxPdfPathBytes = 4096;
// No request is longer: its kind, a range and the longest path.
inline constexpr std::uint64_t kMaxPdfRequestBytes = 1 + sizeof(PdfDrawRange) + kMaxPdfPathBytes;
// The exit status of a reading that could not have the memory it asked for.
inline constexpr int kPdfTextOutOfMemoryStatus = 3;

// poppler ends the process (abort) when an allocation fails; from then on such an end, told by the
// errno the failed allocation left, exits with kPdfTextOutOfMemoryStatus instead.
void exitOutOfMemoryOnAbort();

// Serves until the input ends. 0 when it ended between requests; 1 for a request cut short, too
// long or of no kind it knows, or an answer that could not be written; kPdfTextOutOfMemoryStatus.
int servePdfTexts(int input, int output);

}  // namespace quorvel
