#include "PdfText/PdfTextServer.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <string>

#include "platform/DescriptorFrames.h"

namespace quorvel {

int servePdfTexts(int input, int output) {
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

}  // namespace quorvel
