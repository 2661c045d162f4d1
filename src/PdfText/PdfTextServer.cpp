#include "PdfText/PdfTextServer.h"

#include <malloc.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "PdfText/PdfPageDrawing.h"
#include "platform/DescriptorFrames.h"

namespace quorvel {

namespace {

// poppler's allocator prints "Out of memory" and aborts when malloc fails, and malloc leaves
// ENOMEM in errno; an assertion's abort comes with any other value. A handler that returns lets
// the abort go on.
void onAbort(int) {
  if (errno == ENOMEM) ::_exit(kPdfTextOutOfMemoryStatus);
}

// The document's page count, written first; nothing (and kPdfUnreadable written) for a file
// poppler cannot open. False when the answer could not be written.
bool openDocument(int output, const std::string& path, std::unique_ptr<poppler::document>& document,
                  int& pages) {
  document.reset(poppler::document::load_from_file(path));
  pages = document ? std::max(document->pages(), 0) : 0;
  return platform::writeLength(output, document ? static_cast<std::uint64_t>(pages) : kPdfUnreadable);
}

bool writeTexts(int output, const std::string& path) {
  std::unique_ptr<poppler::document> document;
  int pages = 0;
  if (!openDocument(output, path, document, pages)) return false;
  for (int index = 0; document && index < pages; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) {
      if (!platform::writeLength(output, kPdfPageMissing)) return false;
      continue;
    }
    const poppler::byte_array text =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (!platform::writeFrame(output, std::string_view(text.data(), text.size()))) return false;
  }
  return true;
}

// The drawing's rows as they are, without the padding poppler may leave at the end of each.
bool writeDrawing(int output, const poppler::image& drawn, int dotsPerInch) {
  const PdfDrawnPageHead head{static_cast<std::uint32_t>(drawn.width()),
                              static_cast<std::uint32_t>(drawn.height()),
                              static_cast<std::uint32_t>(dotsPerInch)};
  const std::size_t width = head.width;
  if (!platform::writeLength(output, sizeof head + width * head.height) ||
      !platform::writeAll(output, reinterpret_cast<const char*>(&head), sizeof head)) {
    return false;
  }
  for (int y = 0; y < drawn.height(); ++y) {
    const char* row = drawn.const_data() + static_cast<std::ptrdiff_t>(y) * drawn.bytes_per_row();
    if (!platform::writeAll(output, row, width)) return false;
  }
  return true;
}

bool writeDrawings(int output, const PdfDrawRange& range, const std::string& path) {
  std::unique_ptr<poppler::document> document;
  int pages = 0;
  if (!openDocument(output, path, document, pages)) return false;
  const std::int64_t end = std::min<std::int64_t>(pages, std::int64_t{range.firstPage} + range.pageCount);
  for (std::int64_t index = range.firstPage; document && index < end; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
    int dotsPerInch = 0;
    const poppler::image drawn = page ? drawPageForRecognition(*page, dotsPerInch) : poppler::image();
    const bool written = drawn.is_valid() ? writeDrawing(output, drawn, dotsPerInch)
                                          : platform::writeLength(output, kPdfPageMissing);
    if (!written) return false;
  }
  return true;
}

int serveRequests(int input, int output) {
  std::string request;
  for (;;) {
    const platform::FrameRead read = platform::readFrame(input, kMaxPdfRequestBytes, request);
    if (read != platform::FrameRead::frame) return read == platform::FrameRead::endedBetweenFrames ? 0 : 1;
    if (request.empty()) return 1;
    bool answered = false;
    if (request[0] == kPdfTextRequest) {
      answered = writeTexts(output, request.substr(1));
    } else if (request[0] == kPdfDrawRequest && request.size() >= 1 + sizeof(PdfDrawRange)) {
      PdfDrawRange range;
      std::memcpy(&range, request.data() + 1, sizeof range);
      answered = writeDrawings(output, range, request.substr(1 + sizeof range));
    }
    if (!answered) return 1;
    // A long document leaves the allocator's heap grown by what its pages held (100,000 pages:
    // about 175 MB); the process waits for the next document without it.
    ::malloc_trim(0);
  }
}

}  // namespace

void exitOutOfMemoryOnAbort() {
  struct sigaction action {};
  action.sa_handler = onAbort;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

int servePdfTexts(int input, int output) {
  try {
    return serveRequests(input, output);
  } catch (const std::bad_alloc&) {
    return kPdfTextOutOfMemoryStatus;
  }
}

}  // namespace quorvel
