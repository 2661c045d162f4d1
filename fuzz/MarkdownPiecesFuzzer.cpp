// libFuzzer's entry for the Markdown pieces of the web pages: each input is one note's text. A
// broken promise aborts, which the fuzzer reports with the input that caused it. Seeds:
// tests/fixtures/fuzz/markdown-pieces/.
#include "web/pages/WebMarkdownFuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> failure = quorvel::web_pages::checkMarkdownPiecesInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (failure) {
    std::fprintf(stderr, "MarkdownPieces fuzzer: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
