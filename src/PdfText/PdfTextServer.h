// The loop of the PDF text reader's own process (QuorvelPdfText): poppler's text layout of a page
// takes time that grows faster than the page's words (over a minute for one page of 64,000), and
// cannot be stopped inside the thread that runs it, so it runs in a process the program can kill
// at its deadline. Requests and answers are frames (platform/DescriptorFrames.h): a request is the
// path of a PDF; the answer is its number of pages (kPdfUnreadable for a file poppler cannot open),
// then one frame for each page as soon as its text is laid out: the page's text as poppler gives it
// (UTF-8, in reading order), or the length kPdfPageMissing for a page poppler cannot give. A
// document that takes the process past the memory limit its starter set ends it with
// kPdfTextOutOfMemoryStatus.
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr std::uint64_t kPdfUnreadable = ~std::uint64_t{0};
inline constexpr std::uint64_t kPdfPageMissing = ~std::uint64_t{0};
// No path is longer.
inline constexpr std::uint64_t kMaxPdfPathBytes = 4096;
// The exit status of a reading that could not have the memory it asked for.
inline constexpr int kPdfTextOutOfMemoryStatus = 3;

// poppler ends the process (abort) when an allocation fails; from then on such an end, told by the
// errno the failed allocation left, exits with kPdfTextOutOfMemoryStatus instead.
void exitOutOfMemoryOnAbort();

// Serves until the input ends. 0 when it ended between requests; 1 for a request cut short or too
// long, or an answer that could not be written; kPdfTextOutOfMemoryStatus.
int servePdfTexts(int input, int output);

}  // namespace quorvel
