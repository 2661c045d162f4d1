#include "PdfText/PdfTextServer.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/DescriptorFrames.h"

namespace quorvel {

namespace {

// poppler's allocator prints "Out of memory" and aborts when malloc fails, and malloc leaves
// ENOMEM in errno; an assertion's abort comes with any other value. A handler that returns lets
// the abort go on.
void onAbort(int) {
  if (errno == ENOMEM) ::_exit(kPdfTextOutOfMemoryStatus);
}

int serveRequests(int input, int output) {
  std::string path;
  for (;;) {
    const platform::FrameRead read = platform::readFrame(input, kMaxPdfPathBytes, path);
    if (read != platform::FrameRead::frame) return read == platform::FrameRead::endedBetweenFrames ? 0 : 1;
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document) {
      if (!platform::writeLength(output, kPdfUnreadable)) return 1;
      continue;
    }
    const int pages = document->pages();
    if (!platform::writeLength(output, static_cast<std::uint64_t>(pages < 0 ? 0 : pages))) return 1;
    for (int index = 0; index < pages; ++index) {
      const std::unique_ptr<poppler::page> page(document->create_page(index));
      if (!page) {
        if (!platform::writeLength(output, kPdfPageMissing)) return 1;
        continue;
      }
      const poppler::byte_array text =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      if (!platform::writeFrame(output, std::string_view(text.data(), text.size()))) return 1;
    }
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
