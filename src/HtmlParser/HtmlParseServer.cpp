#include "HtmlParser/HtmlParseServer.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "HtmlParser/HtmlTreeWire.h"

namespace quorvel {

namespace {

// A page this large leaves the allocator's heap grown by many times its size; the process lives on
// between pages, so that memory goes back to the system.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;

// The bytes, or false at the end of the input (after none of them) or on any failure.
bool readExactly(int input, char* bytes, std::size_t count, bool& endedBefore) {
  std::size_t done = 0;
  endedBefore = false;
  while (done < count) {
    const ssize_t got = ::read(input, bytes + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      endedBefore = got == 0 && done == 0;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int output, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t wrote = ::write(output, bytes, count);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    count -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

int serveHtmlParses(int input, int output) {
  std::string page;
  for (;;) {
    std::uint64_t length = 0;
    bool ended = false;
    if (!readExactly(input, reinterpret_cast<char*>(&length), sizeof length, ended)) return ended ? 0 : 1;
    if (length > kMaxHtmlTreeSourceBytes) return 1;
    page.resize(static_cast<std::size_t>(length));
    if (!readExactly(input, page.data(), page.size(), ended)) return 1;
    const std::string tree = parsedHtmlTreeWire(page);
    const std::uint64_t treeLength = tree.size();
    if (!writeAll(output, reinterpret_cast<const char*>(&treeLength), sizeof treeLength) ||
        !writeAll(output, tree.data(), tree.size())) {
      return 1;
    }
    if (page.size() >= kTrimAfterBytes) {
      std::string().swap(page);
      ::malloc_trim(0);
    }
  }
}

}  // namespace quorvel
