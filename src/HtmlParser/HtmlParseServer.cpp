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
    std::uint64_t length = 0;
    bool ended = false;
    if (!platform::readExactly(input, reinterpret_cast<char*>(&length), sizeof length, ended))
      return ended ? 0 : 1;
    if (length > kMaxHtmlTreeSourceBytes) return 1;
    std::string tree;
    try {
      page.resize(static_cast<std::size_t>(length));
      if (!platform::readExactly(input, page.data(), page.size(), ended)) return 1;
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
