#include "HtmlParser/HtmlParseServer.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "HtmlParser/HtmlTreeWire.h"
#include "platform/DescriptorFrames.h"

namespace quorvel {

namespace {

// A page this large leaves the allocator's heap grown by many times its size; the process lives on
// between pages, so that memory goes back to the system.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;

}  // namespace

int serveHtmlParses(int input, int output) {
  std::string page;
  for (;;) {
    std::string tree;
    try {
      const platform::FrameRead read = platform::readFrame(input, kMaxHtmlTreeSourceBytes, page);
      if (read != platform::FrameRead::frame) return read == platform::FrameRead::endedBetweenFrames ? 0 : 1;
      tree = parsedHtmlTreeWire(page);
    } catch (const std::bad_alloc&) {
      return kHtmlParserOutOfMemoryStatus;
    }
    if (!platform::writeFrame(output, tree)) return 1;
    if (page.size() >= kTrimAfterBytes) {
      std::string().swap(page);
      ::malloc_trim(0);
    }
  }
}

}  // namespace quorvel
